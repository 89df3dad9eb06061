/*
 * Maps build words, names and phases to designs, colours, translation keys and finished status
 * texts. Phases reach StatusTexts as strings: its methods parse them with phaseFromName(), pick a
 * key or a literal and, for some texts, uppercase the result unless the language runs right to
 * left. Two shared objects hold the chosen design and whether motion may run; they signal only
 * real changes, so listeners such as the ring art are not woken for nothing.
 */
#include "app/widgets/home/status_design.h"

#include <array>
#include <string>
#include <utility>

#include "app/localization/app_language.h"
#include "app/localization/app_locale.h"
#include "app/services/app_lifecycle.h"
#include "app/services/translate.h"

#ifndef TOLVAN_STATUS_DESIGN
// A build can define either word beforehand. The fallback passes through the same parsers, so the
// constructor and resetForTest() need no separate case for an unset word.
#define TOLVAN_STATUS_DESIGN ""
#endif
#ifndef TOLVAN_CONNECT_LABEL
#define TOLVAN_CONNECT_LABEL ""
#endif

namespace tolvan::app {

namespace {

// One name for each design, used in both directions, so names must stay unique. The count must
// match the entries: a larger one would leave a pair with a null name.
constexpr std::array<std::pair<VpnStatusDesign, const char*>, 13> kDesignNames{{
    {VpnStatusDesign::ring, "ring"},
    {VpnStatusDesign::capsule, "capsule"},
    {VpnStatusDesign::accent, "accent"},
    {VpnStatusDesign::halo, "halo"},
    {VpnStatusDesign::arc, "arc"},
    {VpnStatusDesign::header, "header"},
    {VpnStatusDesign::gearA, "gearA"},
    {VpnStatusDesign::gearB, "gearB"},
    {VpnStatusDesign::gearC, "gearC"},
    {VpnStatusDesign::jelly, "jelly"},
    {VpnStatusDesign::liquid, "liquid"},
    {VpnStatusDesign::globe, "globe"},
    {VpnStatusDesign::current, "current"},
}};

std::string normalized(std::string_view word) {
  const QString text = QString::fromUtf8(word.data(), qsizetype(word.size())).trimmed().toLower();
  return text.toStdString();
}

QString trKey(const QString& key) {
  return services::tr(key);
}

// Arabic and Urdu script has no capitals, so the text is returned as it is, including any Latin
// letters in it.
QString upperUnlessRtl(const QString& text) {
  return rightToLeftLanguage(AppLocale::code()) ? text : text.toUpper();
}

}  // namespace

QString designName(VpnStatusDesign design) {
  for (const auto& [d, name] : kDesignNames)
    if (d == design) return QString::fromLatin1(name);
  return {};
}

std::optional<VpnStatusDesign> designFromName(const QString& name) {
  for (const auto& [d, n] : kDesignNames)
    if (name == QLatin1String(n)) return d;
  return std::nullopt;
}

QString phaseName(ConnectLabelPhase phase) {
  switch (phase) {
    case ConnectLabelPhase::connecting:
      return QStringLiteral("connecting");
    case ConnectLabelPhase::on:
      return QStringLiteral("on");
    case ConnectLabelPhase::disconnecting:
      return QStringLiteral("disconnecting");
    case ConnectLabelPhase::off:
      break;
  }
  return QStringLiteral("off");
}

ConnectLabelPhase phaseFromName(const QString& name) {
  if (name == QLatin1String("connecting")) return ConnectLabelPhase::connecting;
  if (name == QLatin1String("on")) return ConnectLabelPhase::on;
  if (name == QLatin1String("disconnecting")) return ConnectLabelPhase::disconnecting;
  // An unknown or empty name counts as off, so callers such as setPhase() need no error path.
  return ConnectLabelPhase::off;
}

QString variantName(ConnectLabelVariant variant) {
  switch (variant) {
    case ConnectLabelVariant::a:
      return QStringLiteral("a");
    case ConnectLabelVariant::b:
      return QStringLiteral("b");
    case ConnectLabelVariant::c:
      return QStringLiteral("c");
    case ConnectLabelVariant::off:
      break;
  }
  return QStringLiteral("off");
}

// Several words may lead to one design: Gear-A with stray spaces becomes gear-a and gives gearA,
// while g gives jelly. These words differ from designName(), which writes gearA. A word missing
// from the table gives gearC.
VpnStatusDesign parseStatusDesign(std::string_view word) {
  static const std::array<std::pair<const char*, VpnStatusDesign>, 24> table{{
      {"ring", VpnStatusDesign::ring},       {"a", VpnStatusDesign::ring},
      {"capsule", VpnStatusDesign::capsule}, {"b", VpnStatusDesign::capsule},
      {"accent", VpnStatusDesign::accent},   {"c", VpnStatusDesign::accent},
      {"halo", VpnStatusDesign::halo},       {"d", VpnStatusDesign::halo},
      {"arc", VpnStatusDesign::arc},         {"e", VpnStatusDesign::arc},
      {"header", VpnStatusDesign::header},   {"f", VpnStatusDesign::header},
      {"gear-a", VpnStatusDesign::gearA},    {"gear-b", VpnStatusDesign::gearB},
      {"gear-c", VpnStatusDesign::gearC},    {"jelly", VpnStatusDesign::jelly},
      {"g", VpnStatusDesign::jelly},         {"liquid", VpnStatusDesign::liquid},
      {"h", VpnStatusDesign::liquid},        {"globe", VpnStatusDesign::globe},
      {"i", VpnStatusDesign::globe},         {"current", VpnStatusDesign::current},
      {"classic", VpnStatusDesign::current}, {"before", VpnStatusDesign::current},
  }};
  const std::string key = normalized(word);
  for (const auto& [w, design] : table)
    if (key == w) return design;
  return VpnStatusDesign::gearC;
}

// An empty word and the plain yes words choose b, while any other unlisted word gives off; a
// mistyped variant therefore ends as off, not as b.
ConnectLabelVariant parseConnectLabel(std::string_view word) {
  const std::string key = normalized(word);
  if (key == "a") return ConnectLabelVariant::a;
  if (key == "c") return ConnectLabelVariant::c;
  if (key.empty() || key == "b" || key == "on" || key == "true" || key == "1")
    return ConnectLabelVariant::b;
  return ConnectLabelVariant::off;
}

bool hidesConnectLabel(VpnStatusDesign design) {
  switch (design) {
    case VpnStatusDesign::ring:
    case VpnStatusDesign::capsule:
    case VpnStatusDesign::accent:
    case VpnStatusDesign::current:
      return false;
    // A design added to the enum hides the label until it is listed above; greenRingWhenOn()
    // defaults the other way, to false.
    default:
      return true;
  }
}

bool greenRingWhenOn(VpnStatusDesign design) {
  switch (design) {
    case VpnStatusDesign::ring:
    case VpnStatusDesign::halo:
    case VpnStatusDesign::jelly:
    case VpnStatusDesign::liquid:
    case VpnStatusDesign::globe:
      return true;
    default:
      return false;
  }
}

QColor phaseColor(ConnectLabelPhase phase) {
  if (phase == ConnectLabelPhase::on) return QColor(0x3D, 0xDC, 0x84);
  if (phase == ConnectLabelPhase::off) return QColor(0xFF, 0xB4, 0x54);
  return QColor(0x9D, 0xB8, 0xF2);
}

QColor gearColor(ConnectLabelPhase phase) {
  if (phase == ConnectLabelPhase::on) return QColor(0x3D, 0xDC, 0x84);
  if (phase == ConnectLabelPhase::off) return QColor(0xE8, 0xB2, 0x5E);
  return QColor(0x7C, 0x9A, 0xF2);
}

// Anything but connecting gives the disconnecting key, so callers must sort out on and off first,
// as phaseTextKey() does.
QString busyTextKey(ConnectLabelPhase phase) {
  return phase == ConnectLabelPhase::connecting
             ? QStringLiteral("connect_label_busy_connecting")
             : QStringLiteral("connect_label_busy_disconnecting");
}

QString phaseTextKey(ConnectLabelPhase phase) {
  if (phase == ConnectLabelPhase::on) return QStringLiteral("vpn_status_protected");
  if (phase == ConnectLabelPhase::off) return QStringLiteral("vpn_status_not_protected");
  return busyTextKey(phase);
}

bool rightToLeftLanguage(const QString& languageCode) {
  // Cuts the region after either separator, so a canonical code of ar-EG or ur_PK is compared as
  // ar or ur.
  const QString code = canonicalLanguageCode(languageCode).section('-', 0, 0).section('_', 0, 0);
  return code == QLatin1String("ar") || code == QLatin1String("ur");
}

// Fractions of a second are dropped and a negative time shows as 0:00. 3725900 ms gives 3725 s,
// which is 1 hour, 2 minutes and 5 seconds: 1:02:05; 65000 ms gives 1:05. Hours are not wrapped
// into days.
QString connectedClockText(std::chrono::milliseconds elapsed) {
  const long long total = elapsed.count() < 0 ? 0 : elapsed.count() / 1000;
  const long long hours = total / 3600;
  const long long minutes = (total % 3600) / 60;
  const long long seconds = total % 60;
  const auto two = [](long long v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
  if (hours == 0) return QString::number(minutes) + ':' + two(seconds);
  return QString::number(hours) + ':' + two(minutes) + ':' + two(seconds);
}

VpnStatusDesignFlag::VpnStatusDesignFlag()
    : design_(parseStatusDesign(TOLVAN_STATUS_DESIGN)),
      variant_(parseConnectLabel(TOLVAN_CONNECT_LABEL)) {}

VpnStatusDesignFlag& VpnStatusDesignFlag::instance() {
  static VpnStatusDesignFlag flag;
  return flag;
}

// Both fields are set before the one signal, so a listener never sees a new design with an old
// variant.
void VpnStatusDesignFlag::setForTest(VpnStatusDesign design, ConnectLabelVariant variant) {
  if (design == design_ && variant == variant_) return;
  design_ = design;
  variant_ = variant;
  Q_EMIT changed();
}

void VpnStatusDesignFlag::resetForTest() {
  setForTest(parseStatusDesign(TOLVAN_STATUS_DESIGN), parseConnectLabel(TOLVAN_CONNECT_LABEL));
}

MotionSetting& MotionSetting::instance() {
  static MotionSetting setting;
  return setting;
}

// Applies the present state by hand before listening, so live_ is right from the start and not
// only after the next change. Values other than hidden and paused count as live.
MotionSetting::MotionSetting() {
  auto& state = services::AppLifecycle::instance().state();
  const auto follow = [this](const std::string& value) {
    setLive(value != "hidden" && value != "paused");
  };
  follow(state.value());
  lifecycleListener_ = state.addListener(follow);
}

// The listener holds a pointer to this object, so it must be removed before the object goes.
MotionSetting::~MotionSetting() {
  services::AppLifecycle::instance().state().removeListener(lifecycleListener_);
}

// Shares changed() with setAnimationsDisabled(); the ring art takes either as a cue to decide anew
// whether to run.
void MotionSetting::setLive(bool live) {
  if (live == live_) return;
  live_ = live;
  Q_EMIT changed();
}

void MotionSetting::setAnimationsDisabled(bool disabled) {
  if (disabled == disabled_) return;
  disabled_ = disabled;
  Q_EMIT changed();
}

StatusTexts& StatusTexts::instance() {
  static StatusTexts texts;
  return texts;
}

QColor StatusTexts::phaseColor(const QString& phase) const {
  // The prefix is needed: inside the class the plain name finds this method, which hides the free
  // function.
  return app::phaseColor(phaseFromName(phase));
}

QColor StatusTexts::gearColor(const QString& phase) const {
  return app::gearColor(phaseFromName(phase));
}

QString StatusTexts::busyText(const QString& phase) const {
  return trKey(busyTextKey(phaseFromName(phase)));
}

QString StatusTexts::phaseText(const QString& phase) const {
  return trKey(phaseTextKey(phaseFromName(phase)));
}

// The on and off words are literals that bypass translation; only the busy text is looked up.
QString StatusTexts::gearWord(const QString& phase) const {
  const ConnectLabelPhase p = phaseFromName(phase);
  if (p == ConnectLabelPhase::on) return upperUnlessRtl(QStringLiteral("VPN ON"));
  if (p == ConnectLabelPhase::off) return upperUnlessRtl(QStringLiteral("VPN OFF"));
  return upperUnlessRtl(busyText(phase));
}

QString StatusTexts::gearStateWord(const QString& phase) const {
  const ConnectLabelPhase p = phaseFromName(phase);
  if (p == ConnectLabelPhase::on) return QStringLiteral("ON");
  if (p == ConnectLabelPhase::off) return QStringLiteral("OFF");
  return upperUnlessRtl(busyText(phase));
}

double StatusTexts::gearLetterSpacing(const QString& design) const {
  // Letters of Arabic script join, and added spacing would pull them apart.
  if (rightToLeft()) return 0;
  return design == QLatin1String("gearB") ? 3.2 : 1.8;
}

QString StatusTexts::capsuleText(const QString& phase, const QString& country,
                                 const QString& address) const {
  const ConnectLabelPhase p = phaseFromName(phase);
  if (isBusy(p)) return busyText(phase);
  if (p == ConnectLabelPhase::off)
    return trKey(QStringLiteral("vpn_status_not_protected")) + QStringLiteral(" · ") +
           trKey(QStringLiteral("vpn_status_real_ip_visible"));
  // Collecting the parts in a list leaves no stray separator where country or address is empty:
  // Spain without an address gives the protected text, one dot and Spain.
  QStringList parts{trKey(QStringLiteral("vpn_status_protected"))};
  if (!country.isEmpty()) parts << country;
  if (!address.isEmpty()) parts << address;
  return parts.join(QStringLiteral(" · "));
}

QString StatusTexts::blockTitle(const QString& phase) const {
  const ConnectLabelPhase p = phaseFromName(phase);
  if (p == ConnectLabelPhase::on) return trKey(QStringLiteral("connect_label_c_title_on"));
  if (p == ConnectLabelPhase::off) return trKey(QStringLiteral("connect_label_c_title_off"));
  return busyText(phase);
}

QString StatusTexts::blockSubline(const QString& phase, const QString& country,
                                  double connectedMs) const {
  const ConnectLabelPhase p = phaseFromName(phase);
  if (p == ConnectLabelPhase::off) return trKey(QStringLiteral("connect_label_c_sub_off"));
  if (isBusy(p)) return trKey(QStringLiteral("connect_label_c_sub_busy"));
  // Reached only in on. The cast drops part milliseconds; Spain with 65000 gives Spain · 1:05.
  const QString clock = connectedClockText(std::chrono::milliseconds(qint64(connectedMs)));
  return country.isEmpty() ? clock : country + QStringLiteral(" · ") + clock;
}

QString StatusTexts::arcText(const QString& phase, const QString& country) const {
  const ConnectLabelPhase p = phaseFromName(phase);
  QString text;
  if (p == ConnectLabelPhase::on)
    text = country.isEmpty()
               ? trKey(QStringLiteral("vpn_status_protected"))
               : trKey(QStringLiteral("vpn_status_protected")) + QStringLiteral(" · ") + country;
  else
    text = phaseText(phase);
  // Only the on text carries the country, and it is uppercased along with the status.
  return upperUnlessRtl(text);
}

bool StatusTexts::rightToLeft() const {
  return rightToLeftLanguage(AppLocale::code());
}

}  // namespace tolvan::app
