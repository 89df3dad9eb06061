/*
 * Holds the state of three app pages: the language choice, the about page with its links, and the
 * desktop tray. The classes keep little themselves: they read shared singletons such as
 * Translations and DesktopTray and emit changed() so that the page reads its values again. Slow
 * work runs in detached coroutines, and those that use the page after an await first check life_
 * or a QPointer. Tray switches go through DesktopTray, while the alerts switch is loaded from and
 * saved to NotificationSettingsStore.
 */
#include "app/pages/settings/app_pages.h"

#include <QDebug>
#include <QUrl>

#include "app/features/desktop/desktop_tray.h"
#include "app/features/notifications/reminder_scheduler.h"
#include "app/localization/app_language.h"
#include "app/localization/translations.h"
#include "app/services/api_deployment.h"
#include "app/services/app_action_events.h"
#include "app/services/client_identity.h"
#include "app/services/outbound_links.h"
#include "app/services/site_endpoint.h"

namespace tolvan::app {

namespace {

QString settingText(const QString& key) {
  return Translations::instance().t(key);
}

QString sitePrefix() {
  return websiteLocalePrefix(ChangeLanguagePageState::currentCode());
}

// The service's social profiles.
QString socialUrl(const QString& which) {
  // Built once, on the first call. An unknown key gives an empty string, which openSocial() takes
  // as nothing to open.
  static const QMap<QString, QString> links{
      {"telegram", "https://t.me/TolvanVPN"},
      {"instagram", "https://www.instagram.com/tolvanvpn"},
      {"facebook", "https://www.facebook.com/tolvanvpn"},
      {"x", "https://x.com/tolvanvpn"},
      {"linkedin", "https://www.linkedin.com/company/tolvanvpn"}};
  return links.value(which);
}

}  // namespace

// --- the language

ChangeLanguagePageState::ChangeLanguagePageState(QObject* parent) : QObject(parent) {
  connect(&Translations::instance(), &Translations::localeChanged, this,
          &ChangeLanguagePageState::changed);
}

QString ChangeLanguagePageState::currentCode() {
  return codeOf(Translations::instance().locale());
}

// Reduces a full locale to the code form used by the language list, so that the current language
// can be found there by plain comparison.
QString ChangeLanguagePageState::codeOf(const QString& locale) {
  return canonicalLanguageCode(primaryLanguage(locale));
}

QVariantList ChangeLanguagePageState::languages() const {
  QVariantList list;
  const QString current = currentCode();
  for (const auto& l : appLanguagesAlphabetical())
    list << QVariantMap{{"code", l.code}, {"name", l.nativeName}, {"flag", l.flagCountry},
                        {"current", l.code == current}};
  return list;
}

void ChangeLanguagePageState::choose(const QString& code) {
  // Must be read before setLocale(), because currentCode() follows the active locale and would
  // equal the new code afterwards.
  const bool changedLanguage = code != currentCode();
  // A refused locale leaves everything as it was: no reminder refresh, no event and no signal.
  if (!Translations::instance().setLocale(code)) return;
  ReminderScheduler::refresh();
  // Choosing the language already in use still refreshes the reminders but is not reported as a
  // changed setting.
  if (changedLanguage) services::AppActionEvents::setting("language", code.toStdString());
  Q_EMIT changed();
}

// --- about

AboutPageState::AboutPageState(QObject* parent) : QObject(parent) {
  // destroyed is emitted from the QObject destructor, when the members of this class are already
  // gone. The lambda therefore captures its own copy of the pointer and not this.
  connect(this, &QObject::destroyed, [life = life_] { *life = false; });
}

void AboutPageState::start() {
  // The page is passed as a parameter, not captured: parameters are copied into the coroutine
  // frame, while captures would die with the temporary lambda at the first suspension. The
  // QPointer turns null if the page is destroyed meanwhile.
  async::detach([](QPointer<AboutPageState> self) -> async::Task<> {
    const services::PackageInfo info = co_await services::ClientIdentity::readPackage();
    if (!self) co_return;
    // Version "1.4" with build "27" reads "1.4 (27)"; without a build number it is just "1.4".
    self->version_ = info.buildNumber.isEmpty()
                         ? info.version
                         : info.version + QStringLiteral(" (") + info.buildNumber + QLatin1Char(')');
    Q_EMIT self->changed();
  }(this));
}

QString AboutPageState::versionLine() const {
  return settingText(QStringLiteral("version")) + QLatin1Char(' ') + version_;
}

QString AboutPageState::officialHost() const {
  return services::ApiDeployment::current().siteHost;
}

QString AboutPageState::mirrorHost() const {
  return services::ApiDeployment::current().coreWebDomain;
}

QString AboutPageState::officialUrl() const {
  return QStringLiteral("https://") + officialHost() + sitePrefix();
}

QString AboutPageState::mirrorUrl() const {
  return QStringLiteral("https://") + mirrorHost() + sitePrefix();
}

QString AboutPageState::sitePage(const QString& path) {
  return sitePageFor(Translations::instance().locale(), path);
}

// Takes the locale as an argument, so the address can be worked out for a language other than the
// active one.
QString AboutPageState::sitePageFor(const QString& locale, const QString& path) {
  return services::SiteEndpoint::url(websiteLocalePrefix(ChangeLanguagePageState::codeOf(locale)) + path);
}

QString AboutPageState::mailtoUrl() {
  // Each value encoded: a translation with "&", "#" or blanks would break the query.
  const auto encoded = [](const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); };
  // A subject of "Help & support" becomes "Help%20%26%20support", and a greeting "Hello" gives the
  // body "Hello%2C".
  return QStringLiteral("mailto:") + services::ApiDeployment::current().supportEmail +
         QStringLiteral("?subject=") + encoded(settingText(QStringLiteral("support"))) +
         QStringLiteral("&body=") +
         encoded(settingText(QStringLiteral("hello")) + QLatin1Char(','));
}

// The quiet way to open a link: a failure returns false, with at most a log line and no alert. The
// canOpen and open hooks replace the system launcher when set. No member is used after the await,
// so life_ is not needed here.
async::Task<bool> AboutPageState::openIfAble_(QString url) {
  const bool able = canOpen ? canOpen(url) : canLaunchUrl(url);
  if (!able) co_return false;
  try {
    auto pending = open ? open(url) : launchUrl(url);
    co_return co_await std::move(pending);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[URL LAUNCH] ") + url + QStringLiteral(" failed: ") << e.what();
  }
  co_return false;
}

// The way to open a link that tells the user about failure, through alert(). The url is taken by
// value because the coroutine runs on after its caller has returned.
async::Task<> AboutPageState::launch_(QString url) {
  auto life = life_;
  const QString head = QStringLiteral("Failed to launch URL:\n") + url + QStringLiteral("\n\n");
  const bool able = canOpen ? canOpen(url) : canLaunchUrl(url);
  if (!able) {
    Q_EMIT alert(QStringLiteral("Error"),
                 head + QStringLiteral("Reason: cannot handle this URL on the device.\n\n"
                                       "This may be due to:\n• Missing browser app\n"
                                       "• Android security restrictions\n• URL format issue"));
    co_return;
  }
  // The external launcher, then the platform's default: both are the desktop's
  // launcher here, and there is no in-app web view to fall back on.
  for (const char* mode : {"external application", "platform default"}) {
    // Reset for each attempt. An exception leaves it false, so a throwing launcher counts as a
    // plain failure and the next attempt still runs.
    bool opened = false;
    try {
      auto pending = open ? open(url) : launchUrl(url);
      opened = co_await std::move(pending);
    } catch (const std::exception& e) {
      qDebug().noquote() << QStringLiteral("[URL LAUNCH] ") + url + QStringLiteral(" ") +
                                QString::fromLatin1(mode) + QStringLiteral(": ") << e.what();
    }
    qDebug().noquote() << QStringLiteral("[URL LAUNCH] ") + url + QStringLiteral(" ") +
                              QString::fromLatin1(mode) + (opened ? QStringLiteral(": opened")
                                                                  : QStringLiteral(": not opened"));
    // Checked after the log lines, which use only locals. A second attempt would read the open
    // hook and the final alert is a signal of this object, so both need a living page.
    if (opened || !*life) co_return;
  }
  qDebug().noquote() << QStringLiteral("[URL LAUNCH] ") + url + QStringLiteral(" in-app web view: none");
  Q_EMIT alert(QStringLiteral("Error"),
               head + QStringLiteral("Reason: All launch modes failed.\n\nPlease check:\n"
                                     "• Internet connection\n• Browser app installed\n"
                                     "• AndroidManifest.xml queries configuration"));
}

void AboutPageState::openOfficial() {
  async::detach(launch_(officialUrl()));
}

void AboutPageState::openMirror() {
  async::detach(launch_(mirrorUrl()));
}

void AboutPageState::openSitePage(const QString& path) {
  async::detach(openIfAble_(sitePage(path)));
}

void AboutPageState::openSupportBot() {
  async::detach(openIfAble_(services::ApiDeployment::current().supportBotUrl));
}

void AboutPageState::openMail() {
  async::detach(openIfAble_(mailtoUrl()));
}

void AboutPageState::openSocial(const QString& which) {
  const QString url = socialUrl(which);
  if (!url.isEmpty()) async::detach(launch_(url));
}

// --- the tray

DesktopTrayPageState::DesktopTrayPageState(QObject* parent) : QObject(parent) {
  connect(this, &QObject::destroyed, [life = life_] { *life = false; });
  // These listeners hold a bare this and are not Qt connections, so nothing drops them
  // automatically. The returned handles are kept for the destructor to remove them.
  trayListener_ = DesktopTray::instance().changes.addListener([this](int) { Q_EMIT changed(); });
  // A new revision of the stored notification settings triggers a fresh load, which keeps the
  // alerts row in step with changes made elsewhere.
  revisionListener_ = NotificationSettingsStore::revision().addListener(
      [this](int) { async::detach(loadNotifications_()); });
}

DesktopTrayPageState::~DesktopTrayPageState() {
  DesktopTray::instance().changes.removeListener(trayListener_);
  NotificationSettingsStore::revision().removeListener(revisionListener_);
}

void DesktopTrayPageState::start() {
  async::detach(loadNotifications_());
}

async::Task<> DesktopTrayPageState::loadNotifications_() {
  auto life = life_;
  // Left empty, so the settings are loaded for no particular account. saveAlerts_() does the same
  // and so works on the same settings.
  const std::optional<ReminderAccountScope> scope;
  const NotificationSettings loaded = co_await NotificationSettingsStore::load(scope);
  if (!*life) co_return;
  notifications_ = loaded;
  Q_EMIT changed();
}

// Builds the rows from the live tray settings on every call. A disabled row still shows its stored
// value: with autostart off, tray_start_hidden may read true but cannot be switched.
QVariantList DesktopTrayPageState::rows() const {
  const DesktopTray& tray = DesktopTray::instance();
  const auto& s = tray.settings();
  const bool free = !tray.applying();
  // The setting alone is not enough, the icon must really be visible. Hiding the window on close,
  // on minimize or at start would otherwise leave no icon to bring it back with. The tray_icon row
  // does not depend on this, so the icon can still be turned off.
  const bool iconUp = s.icon && tray.iconShown();
  const auto row = [](const char* key, const char* hint, bool value, bool enabled) {
    return QVariantMap{{"key", QString::fromLatin1(key)},
                       {"hint", hint ? QString::fromLatin1(hint) : QString()},
                       {"value", value},
                       {"enabled", enabled}};
  };
  return {row("tray_icon", nullptr, s.icon, free),
          row("tray_close", "tray_close_hint", s.close, free && iconUp),
          row("tray_minimize", nullptr, s.minimize, free && iconUp),
          row("tray_autostart", nullptr, s.autostart, free && tray.autostartSupported()),
          row("tray_start_hidden", "tray_start_hidden_hint", s.startHidden,
              free && iconUp && s.autostart),
          row("tray_alerts", "tray_alerts_hint", notifications_.connectionAlerts, !savingAlerts_)};
}

bool DesktopTrayPageState::iconUnavailable() const {
  const DesktopTray& tray = DesktopTray::instance();
  return tray.settings().icon && !tray.iconShown();
}

bool DesktopTrayPageState::startupUnsupported() const {
  return !DesktopTray::instance().autostartSupported();
}

QString DesktopTrayPageState::error() const {
  return DesktopTray::instance().errorText();
}

void DesktopTrayPageState::setRow(const QString& key, bool value) {
  // Alerts belong to the notification settings and not to the tray, so they take their own path
  // and have their own busy flag.
  if (key == QLatin1String("tray_alerts")) {
    async::detach(saveAlerts_(value));
    return;
  }
  DesktopTray& tray = DesktopTray::instance();
  const auto& s = tray.settings();
  // Starts as a full copy, and copyWith() replaces one field by position: icon, close, minimize,
  // autostart, start hidden. A nullopt keeps the field before it in that order. An unknown key
  // applies the settings unchanged.
  services::DesktopTraySettings next = s;
  if (key == QLatin1String("tray_icon")) next = s.copyWith(value);
  if (key == QLatin1String("tray_close")) next = s.copyWith(std::nullopt, value);
  if (key == QLatin1String("tray_minimize")) next = s.copyWith(std::nullopt, std::nullopt, value);
  if (key == QLatin1String("tray_autostart"))
    next = s.copyWith(std::nullopt, std::nullopt, std::nullopt, value);
  if (key == QLatin1String("tray_start_hidden"))
    next = s.copyWith(std::nullopt, std::nullopt, std::nullopt, std::nullopt, value);
  // The tray's own notifications redraw the rows; a failure shows as its error.
  async::detach([](services::DesktopTraySettings next) -> async::Task<> {
    co_await DesktopTray::instance().apply(next);
  }(next));
}

async::Task<> DesktopTrayPageState::saveAlerts_(bool value) {
  auto life = life_;
  // Disables the alerts row until the save has ended, so a second toggle cannot start from the
  // page in between.
  savingAlerts_ = true;
  Q_EMIT changed();
  const std::optional<ReminderAccountScope> scope;
  // Loads the stored settings again and changes one field, so that the other notification settings
  // are written back as they are and not from the page's older copy.
  NotificationSettings current = co_await NotificationSettingsStore::load(scope);
  current.connectionAlerts = value;
  const bool saved = co_await NotificationSettingsStore::save(current, false, scope);
  // The save has finished by now, so closing the page early does not lose the choice; only the
  // redraw and the failure message are skipped.
  if (!*life) co_return;
  savingAlerts_ = false;
  Q_EMIT changed();
  if (!saved) Q_EMIT snack(settingText(QStringLiteral("tray_operation_failed")));
}

void DesktopTrayPageState::quit() {
  async::detach(DesktopTray::instance().quit());
}

}  // namespace tolvan::app
