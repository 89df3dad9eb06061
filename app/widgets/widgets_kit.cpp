/*
 * Gives QML plain-typed access to the kit's rules, and adds helpers that build asset URLs and work
 * on the live item tree. The wrappers turn optionals and enums into numbers that QML can hold. The
 * scrolling and tab order helpers keep no state: they read item properties at the time of the call
 * and change the items directly. Opening the review page runs as a detached coroutine that reports
 * back only on failure.
 */
#include "app/widgets/widgets_kit.h"

#include <QColor>
#include <QFileInfo>

#include <QPointer>
#include <algorithm>
#include <optional>

#include "app/localization/translations.h"
#include "app/services/client_diagnostics.h"
#include "app/services/outbound_links.h"
#include "app/utils/tv_device.h"
#include "app/widgets/kit_rules.h"

namespace tolvan::app {

// One object, built on first use, serves the whole process.
WidgetsKit& WidgetsKit::instance() {
  static WidgetsKit kit;
  return kit;
}

void WidgetsKit::recordUiAction(const QString& control) const {
  services::ClientDiagnostics::record("ui_action",
                                      {{"action", "activate"}, {"control", control.toStdString()}});
}

double WidgetsKit::productTitleRoom(double lineWidth, double badgeWidth) const {
  return tolvan::app::productTitleRoom(lineWidth, badgeWidth).value_or(-1);
}

QString WidgetsKit::installLabel(const QString& id) const {
  // The qualified name reaches the free function; a bare one would find this member and recurse
  // without end. The wrappers of the same shape below rely on this too.
  return tolvan::app::installLabel(id);
}
QString WidgetsKit::platformLabel(const QString& id) const {
  return tolvan::app::platformLabel(id);
}
double WidgetsKit::easeOut(double t) const {
  return tolvan::app::easeOut(t);
}
double WidgetsKit::appBarInset(double topPadding, double extra) const {
  return tolvan::app::appBarInset(topPadding, extra);
}
double WidgetsKit::tvContentWidth(double screenWidth, double maxWidth) const {
  return tvShellContentWidth(screenWidth, maxWidth);
}
double WidgetsKit::tvPaddingIncrease(double screenHeight) const {
  return tvShellPaddingIncrease(screenHeight);
}
// The kind arrives from QML as a plain int, and a value other than Simple gives the circle.
QString WidgetsKit::backgroundImage(int kind) const {
  return asset(primaryBackgroundImage(kind == BgTypes::Simple ? BgType::simple : BgType::circle));
}
QString WidgetsKit::bgTypeText(int kind) const {
  return tolvan::app::bgTypeText(kind == BgTypes::Simple ? BgType::simple : BgType::circle);
}

// The path must come without a leading slash, as the prefix already ends in one.
QString WidgetsKit::asset(const QString& path) const {
  return QStringLiteral("qrc:/") + path;
}

QString WidgetsKit::assetIfPresent(const QString& path) const {
  // QFileInfo finds resources under ":/", while QML wants the "qrc:/" form of the same path.
  // isFile() also turns down a directory.
  return !path.isEmpty() && QFileInfo(QStringLiteral(":/") + path).isFile() ? asset(path)
                                                                            : QString();
}

QString WidgetsKit::tinted(const QString& path, const QColor& color) const {
  if (!color.isValid()) return asset(path);
  return QStringLiteral("image://tint/%1/%2").arg(color.name(QColor::HexArgb).mid(1), path);
}

bool WidgetsKit::contains(QQuickItem* ancestor, QQuickItem* item) const {
  if (ancestor == nullptr || item == nullptr) return false;
  // isAncestorOf() is false for the item itself, so equality is tested separately.
  return ancestor == item || ancestor->isAncestorOf(item);
}

void WidgetsKit::reveal(QQuickItem* item) const {
  // The ring's glow reaches this far beyond the control.
  constexpr qreal kMargin = 16;
  if (item == nullptr) return;
  // Goes from the innermost flickable outwards, so each outer one maps the item to where the inner
  // scroll has just put it.
  for (QQuickItem* up = item->parentItem(); up != nullptr; up = up->parentItem()) {
    // Matching the class name also catches derived views such as ListView.
    if (!up->inherits("QQuickFlickable")) continue;
    auto* content = up->property("contentItem").value<QQuickItem*>();
    // An item fixed to the flickable itself, outside its content, does not move with scrolling.
    if (content == nullptr || !content->isAncestorOf(item)) continue;
    const QRectF r = item->mapRectToItem(content, item->boundingRect());
    const qreal view = up->height();
    const qreal y = up->property("contentY").toReal();
    qreal to = y;
    // The top edge wins when item and margins cannot both fit. Otherwise the nearest edge decides:
    // with view 400, y 100 and an item from 480 to 520, the bottom needs 536, so contentY becomes
    // 136.
    if (r.height() + 2 * kMargin >= view || r.top() - kMargin < y)
      to = r.top() - kMargin;
    else if (r.bottom() + kMargin > y + view)
      to = r.bottom() + kMargin - view;
    const qreal origin = up->property("originY").toReal();
    // A view's origin need not be 0. The max keeps last from falling below origin when the content
    // is shorter than the view, as std::clamp requires ordered bounds.
    const qreal last = origin + std::max<qreal>(0, up->property("contentHeight").toReal() - view);
    to = std::clamp(to, origin, last);
    // Adding 1 to both sides is needed because qFuzzyCompare is unreliable near zero.
    if (!qFuzzyCompare(to + 1, y + 1)) up->setProperty("contentY", to);
  }
}

void WidgetsKit::keepTabOrder(QQuickItem* item) const {
  if (item == nullptr || item->parentItem() == nullptr) return;
  const auto indexOf = [](const QQuickItem* at) -> std::optional<int> {
    const QVariant index = at->property("index");
    // Children that are not delegates have no index and must not count as row 0.
    if (!index.isValid()) return std::nullopt;
    return index.toInt();
  };
  const std::optional<int> own = indexOf(item);
  if (!own) return;
  QQuickItem* next = nullptr;
  int nextIndex = 0;
  for (QQuickItem* sibling : item->parentItem()->childItems()) {
    const std::optional<int> index = sibling == item ? std::nullopt : indexOf(sibling);
    // Keeps the smallest index above the item's own: for row 4 among 9, 6, 5 and 3 it settles on
    // 5.
    if (!index || *index <= *own || (next != nullptr && *index >= nextIndex)) continue;
    next = sibling;
    nextIndex = *index;
  }
  if (next != nullptr) item->stackBefore(next);
}

// Both dated steps derive from firstCharge, so reminder and charge cannot drift apart. The local
// using makes the bare tr mean the app's translation, not QObject::tr.
QVariantList WidgetsKit::trialSteps(const QDateTime& firstCharge, const QString& price,
                                    const QString& period) const {
  const QString locale = Translations::instance().locale();
  auto step = [](const QString& head, const QString& body, const char* color) {
    return QVariantMap{{"head", head}, {"body", body}, {"color", QString::fromLatin1(color)}};
  };
  using tolvan::app::tr;
  const QVariantMap charge{{"price", price}, {"period", period}};
  return {step(tr("trial_promise_today"), tr("trial_promise_today_what"), "#4cd787"),
          step(trialTimelineDate(trialReminderDate(firstCharge), locale),
               tr("trial_promise_remind_what"), "#8fa9ff"),
          step(trialTimelineDate(firstCharge, locale), tr("trial_promise_charge_what", charge),
               "#ffc56b")};
}

void TrustpilotReviewCardState::open() {
  // The pointer is a parameter, not a capture: a coroutine copies parameters into its frame, while
  // captures would die with the lambda when open() returns. QPointer turns null if the card is
  // destroyed meanwhile.
  auto run = [](QPointer<TrustpilotReviewCardState> self) -> async::Task<> {
    bool opened = false;
    try {
      const QString address = QString::fromLatin1(trustpilotProfileUri);
      auto launched = launchUrl(address, LaunchMode::externalApplication);
      opened = co_await launched;
    } catch (...) {
      // A launch that throws is reported just like one that returns false.
      opened = false;
    }
    // Only a card still shown hears of the failure.
    if (!opened && self) Q_EMIT self->failed();
  };
  async::detach(run(QPointer<TrustpilotReviewCardState>(this)));
}

}  // namespace tolvan::app
