/*
 * Paints the gift card's ground and decor and supplies the colours, glyphs, texts and dates that
 * go with them. GiftBackdrop and GiftDecor only store properties; their paint() hands these to the
 * free paint functions, which take everything from their arguments. GiftCardModel builds its texts
 * from its fields and the table that setLang() loads in the background. Design names and status
 * strings are the keys shared by these parts, and an unknown one ends in a default branch instead
 * of an error.
 */
#include "app/features/gift/gift_card_view.h"

#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/features/gift/gift_card_strings.h"
#include "app/features/gift/gift_records.h"
#include "app/localization/app_language.h"
#include "app/localization/app_locale.h"
#include "app/localization/translations.h"
#include "app/models/checkout_money.h"
#include "app/utils/service_dates.h"
#include "platform/async/task.h"

namespace tolvan::app {

namespace {

// A small generator of our own: the pattern must be the same on every
// machine and in every run, which std's distributions do not promise.
class DecorRandom {
 public:
  // A xorshift state of zero stays zero for ever, so a zero seed is replaced by a fixed non-zero
  // one.
  explicit DecorRandom(quint32 seed) : state_(seed ? seed : 0x9E3779B9u) {}
  double next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    // Dropping the low 8 bits leaves a 24-bit number, and dividing by 2^24 puts the result in [0,
    // 1): at most 16777215 / 16777216, never 1.
    return static_cast<double>(state_ >> 8) / static_cast<double>(1u << 24);
  }

 private:
  quint32 state_;
};

}  // namespace

GiftStatusLook giftStatusLook(const QString& status) {
  static const std::map<QString, GiftStatusLook> looks{
      {"pending_payment", {QColor(0xF2, 0xC4, 0x6D), "gift_status_pending"}},
      {"paid", {QColor(0x7F, 0xD1, 0xA3), "gift_status_paid"}},
      {"activated", {QColor(0xAF, 0x8A, 0xDF), "gift_status_activated"}},
      {"expired", {QColor(0x9A, 0xB0, 0xD6), "gift_status_expired"}},
      {"refund_requested", {QColor(0xF2, 0xC4, 0x6D), "gift_status_refund_requested"}},
      {"refunded", {QColor(0x9A, 0xB0, 0xD6), "gift_status_refunded"}},
      {"canceled", {QColor(0x9A, 0xB0, 0xD6), "gift_status_canceled"}},
  };
  const auto it = looks.find(status);
  if (it != looks.end()) return it->second;
  // A status missing from the table still gets a colour and a label, so callers need no check of
  // their own.
  return {QColor(0x9A, 0xB0, 0xD6), QStringLiteral("gift_status_unknown")};
}

QStringList giftDesignColors(const QString& design) {
  if (design == QLatin1String("party")) return {"#4B2A8C", "#C2407F", "#F29A4A"};
  if (design == QLatin1String("winter")) return {"#0D2F5C", "#1F6FB0", "#7FC8EE"};
  if (design == QLatin1String("heart")) return {"#4A1240", "#B0305F", "#F07A92"};
  return {"#13245A", "#3B4FC4", "#8B6BE8"};
}

QString giftDesignBadge(const QString& design) {
  if (design == QLatin1String("party")) return QStringLiteral("\u2605");
  if (design == QLatin1String("winter")) return QStringLiteral("\u2744");
  if (design == QLatin1String("heart")) return QStringLiteral("\u2665");
  return QStringLiteral("\u2726");
}

quint32 giftDecorSeed(const QString& design) {
  quint32 hash = 2166136261u;
  for (const char c : design.toUtf8()) {
    // The unsigned cast matters for bytes above 127: a signed char would be sign-extended and flip
    // the upper 24 bits of the hash as well.
    hash ^= static_cast<unsigned char>(c);
    // Relies on 32-bit unsigned wrap-around; a wider type would give other seeds and so another
    // pattern for each design.
    hash *= 16777619u;
  }
  return hash & 0xFFFFu;
}

void paintGiftDecor(QPainter& painter, const QSizeF& size, const QString& design, bool compact) {
  // The order of the next() calls is part of the look. Each item draws five numbers (x, side, y,
  // size, opacity) and "party" a sixth for its angle, so adding, dropping or moving a call shifts
  // everything after it.
  DecorRandom random(giftDecorSeed(design));
  const double w = size.width();
  const double h = size.height();
  const int count = compact ? 10 : 26;
  static const QColor party[] = {QColor(0xFF, 0xE0, 0x7A), QColor(0x7A, 0xF0, 0xFF),
                                 QColor(0xFF, 0x9B, 0xD2), QColor(Qt::white)};
  painter.setRenderHint(QPainter::Antialiasing);
  for (int i = 0; i < count; ++i) {
    // Items lie in the outer fifths only. With a width of 300, x is 0 to 60, and about half of the
    // items are mirrored to 240 to 300, which keeps the middle clear.
    double x = random.next() * w * 0.2;
    if (random.next() < 0.5) x = w - x;
    const double y = random.next() * h;
    // The size unit runs from 1.2 to 3.2 when compact and from 2 to 6 otherwise; the shapes below
    // scale with it.
    const double z = (compact ? 1.2 : 2.0) + random.next() * (compact ? 2 : 4);
    const double o = 0.12 + random.next() * 0.28;
    QColor white(Qt::white);
    white.setAlphaF(o);
    painter.save();
    if (design == QLatin1String("party")) {
      // The colours are taken in turn, not drawn at random. The raised opacity runs from 0.37 to
      // 0.65, against 0.12 to 0.40 for the white shapes.
      QColor c = party[i % 4];
      c.setAlphaF(std::min(1.0, o + 0.25));
      // Moving the origin before rotating turns the piece about its own centre. The save and
      // restore around each item keep these transforms from adding up over the loop.
      painter.translate(x, y);
      painter.rotate(random.next() * 180.0);
      painter.setPen(Qt::NoPen);
      painter.setBrush(c);
      painter.drawRoundedRect(QRectF(-1.2 * z, -0.5 * z, 2.4 * z, z), 1, 1);
    } else if (design == QLatin1String("winter")) {
      painter.setPen(QPen(white, 1.2));
      // Three lines through one centre, 60 degrees apart, make a six-armed flake with arms 1.4 * z
      // long.
      for (const double degrees : {0.0, 60.0, 120.0}) {
        const double a = degrees * std::numbers::pi / 180.0;
        const double dx = std::cos(a) * 1.4 * z;
        const double dy = std::sin(a) * 1.4 * z;
        painter.drawLine(QPointF(x - dx, y - dy), QPointF(x + dx, y + dy));
      }
    } else if (design == QLatin1String("heart")) {
      const double k = 1.3 * z;
      // The heart starts at its bottom tip, runs up the left lobe to the notch at y - 0.4k and
      // comes back down the right lobe to the tip.
      QPainterPath path(QPointF(x, y + 0.9 * k));
      path.cubicTo(x - 1.6 * k, y - 0.2 * k, x - 0.6 * k, y - 1.3 * k, x, y - 0.4 * k);
      path.cubicTo(x + 0.6 * k, y - 1.3 * k, x + 1.6 * k, y - 0.2 * k, x, y + 0.9 * k);
      painter.fillPath(path, white);
    } else {
      const double k = 1.8 * z;
      // Each side is a curve whose control point is the centre, so the sides bend inwards and
      // leave a star with four points.
      QPainterPath path(QPointF(x, y - k));
      path.quadTo(x, y, x + k, y);
      path.quadTo(x, y, x, y + k);
      path.quadTo(x, y, x - k, y);
      path.quadTo(x, y, x, y - k);
      painter.fillPath(path, white);
    }
    painter.restore();
  }
}

void paintGiftGradient(QPainter& painter, const QSizeF& size, const QString& design,
                       qreal radius, qreal borderWidth, const QColor& borderColor) {
  const QStringList colors = giftDesignColors(design);
  const QRectF area(QPointF(0, 0), size);
  QLinearGradient gradient(area.topLeft(), area.bottomRight());
  gradient.setColorAt(0, QColor(colors.value(0)));
  gradient.setColorAt(0.5, QColor(colors.value(1)));
  gradient.setColorAt(1, QColor(colors.value(2)));
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath ground;
  ground.addRoundedRect(area, radius, radius);
  painter.fillPath(ground, gradient);
  if (borderWidth > 0) {
    painter.setPen(QPen(borderColor, borderWidth));
    painter.setBrush(Qt::NoBrush);
    // The pen is centred on its path, so half the width is taken off each side to keep the stroke
    // inside the area. A width of 2 with radius 16 gives an inset of 1 and radius 15; the radius
    // is held at 0 or more.
    const qreal inset = borderWidth / 2;
    painter.drawRoundedRect(area.adjusted(inset, inset, -inset, -inset),
                            std::max<qreal>(0, radius - inset), std::max<qreal>(0, radius - inset));
  }
  painter.restore();
}

GiftBackdrop::GiftBackdrop(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

// The common end of the four setters, reached only after a real change, so assigning the same
// value again costs no repaint.
void GiftBackdrop::set() {
  Q_EMIT changed();
  update();
}

void GiftBackdrop::setDesign(const QString& design) {
  if (design == design_) return;
  design_ = design;
  set();
}

void GiftBackdrop::setRadius(qreal radius) {
  if (radius == radius_) return;
  radius_ = radius;
  set();
}

void GiftBackdrop::setBorderWidth(qreal width) {
  if (width == borderWidth_) return;
  borderWidth_ = width;
  set();
}

void GiftBackdrop::setBorderColor(const QColor& color) {
  if (color == borderColor_) return;
  borderColor_ = color;
  set();
}

void GiftBackdrop::paint(QPainter* painter) {
  paintGiftGradient(*painter, size(), design_, radius_, borderWidth_, borderColor_);
}

GiftDecor::GiftDecor(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void GiftDecor::setDesign(const QString& design) {
  if (design == design_) return;
  design_ = design;
  Q_EMIT designChanged();
  update();
}

void GiftDecor::setCompact(bool compact) {
  if (compact == compact_) return;
  compact_ = compact;
  // Both properties name designChanged as their notify signal, so it is sent for the form too.
  Q_EMIT designChanged();
  update();
}

void GiftDecor::paint(QPainter* painter) {
  paintGiftDecor(*painter, size(), design_, compact_);
}

GiftCardModel::GiftCardModel(QObject* parent) : QObject(parent) {}

// A load may still be running. The flag turns false before the members go, and setLang()'s
// coroutine reads it before touching the model.
GiftCardModel::~GiftCardModel() { *life_ = false; }

void GiftCardModel::setLang(const QString& lang) {
  if (lang == lang_) return;
  lang_ = lang;
  // Sent before the load as well, because lang and rightToLeft have already changed; the second
  // signal comes with the texts.
  Q_EMIT changed();
  std::weak_ptr<bool> alive = life_;
  // The lambda captures nothing: its arguments are copied into the coroutine's frame, while
  // captures would vanish with the temporary lambda at the first suspension.
  async::detach([](GiftCardModel* self, std::weak_ptr<bool> alive, QString wanted) -> async::Task<void> {
    const std::optional<QVariantMap> strings = co_await GiftCardStrings::load(wanted);
    const auto life = alive.lock();
    // The life tests must come first, since self is a raw pointer. If "fr" and then "de" are set
    // quickly, the "fr" answer finds lang_ at "de" and is dropped.
    if (!life || !*life || self->lang_ != wanted) co_return;
    // A failed load stores an empty optional, which also removes the former language's texts and
    // brings in the app's own.
    self->strings_ = strings;
    Q_EMIT self->changed();
  }(this, alive, lang));
}

QString GiftCardModel::text(const QString& key, const QVariantMap& values) const {
  return GiftCardStrings::text(strings_, key, values);
}

QString GiftCardModel::badge() const { return text(QStringLiteral("gift_card_badge")); }

QString GiftCardModel::term() const {
  return GiftCardStrings::term(strings_, lang_, termMonths_);
}

QString GiftCardModel::forLine() const {
  // A name made only of spaces counts as no name, which drops the whole line instead of showing it
  // with a gap.
  const QString name = recipientName_.trimmed();
  return name.isEmpty() ? QString()
                        : text(QStringLiteral("gift_card_for"), {{QStringLiteral("name"), name}});
}

QString GiftCardModel::fromLine() const {
  const QString name = senderName_.trimmed();
  return name.isEmpty() ? QString()
                        : text(QStringLiteral("gift_card_from"), {{QStringLiteral("name"), name}});
}

QString GiftCardModel::note() const {
  // Preview wins over unpaid when both are set.
  if (preview_) return text(QStringLiteral("gift_card_preview_note"));
  if (unpaid_) return text(QStringLiteral("gift_card_unpaid_note"));
  return text(QStringLiteral("gift_card_paid_note"));
}

QString GiftKit::statusColor(const QString& status) const {
  return giftStatusLook(status).color.name();
}

QString GiftKit::statusKey(const QString& status) const { return giftStatusLook(status).labelKey; }

QString GiftKit::planLabel(int months) const { return utils::planDurationLabel(months); }

QString GiftKit::formatCode(const QString& code) const { return GiftCode::format(code); }

QString GiftKit::appLanguage() const { return AppLocale::code(); }

QVariantList GiftKit::cardLanguages() const {
  QVariantList out;
  for (const QString& code : GiftCardStrings::languages()) {
    // The code itself serves as the name when the app's language list has no entry for it.
    QString name = code;
    for (const AppLanguage& l : appLanguages())
      if (l.code == code) name = l.nativeName;
    out.push_back(QVariantMap{{"code", code}, {"name", name}});
  }
  return out;
}

// "jelly" has no branch of its own in the colour, badge and decor functions; it is their default.
QStringList GiftKit::designs() const { return {"jelly", "party", "winter", "heart"}; }

QString giftDateText(const std::optional<QDateTime>& at, bool withTime) {
  if (!at || !at->isValid()) return {};
  // The moment is shown in the device's time zone. The date follows the app's language, the time
  // is 24-hour whatever the language.
  const QDateTime local = at->toLocalTime();
  QString text = formatSkeleton(local, AppLocale::code(), "yMMMd");
  if (withTime) text += u' ' + local.time().toString(QStringLiteral("HH:mm"));
  return text;
}

}  // namespace tolvan::app
