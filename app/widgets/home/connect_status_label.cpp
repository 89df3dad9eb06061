/*
 * Holds the connection label's inputs and derives its texts and colours from them each time a
 * property is read. The setters for variant, phase and everySecond go through sync, which keeps
 * the connection start and the timer in step before it emits changed. The timer emits the same
 * signal once a second, so bindings read the elapsed time again without a stored counter. The
 * button colours come from connectButtonLook, a pure function of palette, phase and danger
 * styling.
 */
#include "app/widgets/home/connect_status_label.h"

#include <QDateTime>
#include <QVariantMap>
#include <algorithm>

#include "app/services/translate.h"

namespace tolvan::app {

namespace {
QString trKey(const char* key) {
  return services::tr(QString::fromLatin1(key));
}
// The translation of `key` with its named arguments ("{city}") filled in.
QString trWith(const char* key, const QVariantMap& args) {
  QString text = trKey(key);
  for (auto it = args.begin(); it != args.end(); ++it)
    text.replace(QStringLiteral("{") + it.key() + QStringLiteral("}"), it.value().toString());
  return text;
}
// fromRgb ignores the alpha byte, so each palette colour is opaque.
QColor rgb(QRgb value) {
  return QColor::fromRgb(value);
}
}  // namespace

const ConnectLabelPalette& ConnectLabelPalette::dark() {
  // The values fill the struct by position, so their order must stay that of the fields in
  // ConnectLabelPalette; the light palette depends on the same order.
  static const ConnectLabelPalette p{rgb(0xFFFFFFFF), rgb(0xFFB4C4E4), rgb(0xFF3DDC84),
                                     rgb(0xFFFFB454), rgb(0xFF9DB8F2), rgb(0xFF13233F),
                                     rgb(0xFF1D3257), rgb(0xFF7F9ACB), rgb(0xFFFFFFFF),
                                     rgb(0xFF4265E8), rgb(0xFFFF8A80)};
  return p;
}

const ConnectLabelPalette& ConnectLabelPalette::light() {
  static const ConnectLabelPalette p{rgb(0xFF0E192D), rgb(0xFF45567A), rgb(0xFF0B6B38),
                                     rgb(0xFF8A4B00), rgb(0xFF2A4C9A), rgb(0xFFFFFFFF),
                                     rgb(0xFFE3EAF7), rgb(0xFF45567A), rgb(0xFF0E192D),
                                     rgb(0xFF3553CF), rgb(0xFFB3261E)};
  return p;
}

QColor ConnectLabelPalette::phaseColor(ConnectLabelPhase phase) const {
  if (phase == ConnectLabelPhase::on) return onColor;
  if (phase == ConnectLabelPhase::off) return offColor;
  return busyColor;
}

ConnectButtonLook connectButtonLook(const ConnectLabelPalette& palette, ConnectLabelPhase phase,
                                    bool danger) {
  // Busy is decided first, so danger styling has no effect while the phase is changing.
  if (isBusy(phase)) {
    QColor text = palette.quietTextColor;
    text.setAlphaF(0.8f);
    return {palette.quietFillColor, text, QColor()};
  }
  if (phase == ConnectLabelPhase::on) {
    if (danger) return {Qt::transparent, palette.dangerColor, palette.dangerColor};
    return {Qt::transparent, palette.textColor, palette.outlineColor};
  }
  if (danger) return {palette.quietFillColor, palette.quietTextColor, palette.outlineColor};
  return {palette.primaryColor, Qt::white, QColor()};
}

// Returned by reference: assigning a function here changes the time source for every label at
// once.
std::function<qint64()>& ConnectStatusLabelState::clock() {
  static std::function<qint64()> now = [] { return QDateTime::currentMSecsSinceEpoch(); };
  return now;
}

ConnectStatusLabelState::ConnectStatusLabelState(QObject* parent) : QObject(parent) {
  tick_.setInterval(1000);
  connect(&tick_, &QTimer::timeout, this, &ConnectStatusLabelState::changed);
}

// A name other than a, b or c selects the off variant, because next starts there and no test
// changes it.
void ConnectStatusLabelState::setVariant(const QString& name) {
  ConnectLabelVariant next = ConnectLabelVariant::off;
  if (name == QLatin1String("a")) next = ConnectLabelVariant::a;
  if (name == QLatin1String("b")) next = ConnectLabelVariant::b;
  if (name == QLatin1String("c")) next = ConnectLabelVariant::c;
  variant_ = next;
  sync();
}

void ConnectStatusLabelState::setPhase(const QString& name) {
  phase_ = phaseFromName(name);
  sync();
}

void ConnectStatusLabelState::setEverySecond(bool on) {
  everySecond_ = on;
  sync();
}

void ConnectStatusLabelState::sync() {
  const bool on = phase_ == ConnectLabelPhase::on;
  // The start is taken once on entering on and kept through later calls, so changing the variant
  // does not restart the clock. Any other phase clears it, and the next connection counts from 0.
  if (!on)
    connectedSince_.reset();
  else if (!connectedSince_)
    connectedSince_ = clock()();
  const bool tick = on && (variant_ == ConnectLabelVariant::c || everySecond_);
  // The active check matters because start() on a running QTimer restarts its interval; repeated
  // property changes would otherwise keep delaying the next tick.
  if (tick && !tick_.isActive())
    tick_.start();
  else if (!tick)
    tick_.stop();
  Q_EMIT changed();
}

const ConnectLabelPalette& ConnectStatusLabelState::palette() const {
  return darkTheme_ ? ConnectLabelPalette::dark() : ConnectLabelPalette::light();
}

// Busy phases take their text from busyTextKey, as the other text getters do, so the variants
// agree on the wording while connecting.
QString ConnectStatusLabelState::lineText() const {
  if (isBusy(phase_)) return services::tr(busyTextKey(phase_));
  if (phase_ == ConnectLabelPhase::off) return trKey("connect_label_a_off");
  if (location_.isEmpty()) return trKey("connect_label_a_on_nocity");
  return trWith("connect_label_a_on", {{QStringLiteral("city"), location_}});
}

QString ConnectStatusLabelState::statusLineText() const {
  if (isBusy(phase_)) return services::tr(busyTextKey(phase_));
  return phase_ == ConnectLabelPhase::on ? trKey("connect_label_status_on")
                                         : trKey("connect_label_status_off");
}

QString ConnectStatusLabelState::cardTitle() const {
  if (isBusy(phase_)) return services::tr(busyTextKey(phase_));
  return phase_ == ConnectLabelPhase::on ? trKey("connect_label_c_title_on")
                                         : trKey("connect_label_c_title_off");
}

// Without a start, now is subtracted from itself and gives 0. The lower bound covers a system
// clock set back: a start of 5000 and a now of 4000 give 0, not -1000.
double ConnectStatusLabelState::connectedMs() const {
  const qint64 now = clock()();
  return double(std::max<qint64>(now - connectedSince_.value_or(now), 0));
}

QString ConnectStatusLabelState::elapsedText() const {
  return connectedClockText(std::chrono::milliseconds(qint64(connectedMs())));
}

QString ConnectStatusLabelState::cardSubtitle() const {
  if (isBusy(phase_)) return trKey("connect_label_c_sub_busy");
  if (phase_ == ConnectLabelPhase::off) return trKey("connect_label_c_sub_off");
  if (location_.isEmpty())
    return trWith("connect_label_c_sub_on_nocity", {{QStringLiteral("time"), elapsedText()}});
  return trWith("connect_label_c_sub_on",
                {{QStringLiteral("city"), location_}, {QStringLiteral("time"), elapsedText()}});
}

QString ConnectStatusLabelState::buttonText() const {
  if (isBusy(phase_)) return services::tr(busyTextKey(phase_));
  return phase_ == ConnectLabelPhase::on ? trKey("connect_label_action_disconnect")
                                         : trKey("connect_label_action_connect");
}

QColor ConnectStatusLabelState::buttonFill(bool danger) const {
  return connectButtonLook(palette(), phase_, danger).fill;
}

QColor ConnectStatusLabelState::buttonTextColor(bool danger) const {
  return connectButtonLook(palette(), phase_, danger).text;
}

QColor ConnectStatusLabelState::buttonOutline(bool danger) const {
  const QColor outline = connectButtonLook(palette(), phase_, danger).outline;
  // QML receives a real transparent colour in place of the invalid QColor that connectButtonLook
  // uses for no outline.
  return outline.isValid() ? outline : QColor(Qt::transparent);
}

QColor ConnectStatusLabelState::statusLineColor() const {
  // darkStatusColor_ forces the dark palette for this line whatever the theme; otherwise it
  // follows darkTheme_.
  return (darkStatusColor_ ? ConnectLabelPalette::dark() : palette()).phaseColor(phase_);
}

}  // namespace tolvan::app
