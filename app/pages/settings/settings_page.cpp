/*
 * Runs the settings hub: separate detached coroutines read the account record, the notification,
 * control pipe and battery saver switches, the core mode, the e-mail change state and gift access,
 * and report through changed(). shown() starts these reads, and a new account revision repeats the
 * account and gift ones. Each read keeps a copy of life_ and checks it after its wait, since the
 * page may be gone by then. The account record is static and tied to a revision number, so it
 * survives the page but is shown just for the revision it was fetched under. Sign-out and account
 * deletion both finish in afterSignOut().
 */
#include "app/pages/settings/settings_page.h"

#include <QDebug>
#include <QMetaObject>
#include <QPointer>
#include <chrono>

#include "app/features/account/account_routes.h"
#include "app/features/assistant/qel_navigation.h"
#include "app/features/business/business_pages.h"
#include "app/features/business/business_state.h"
#include "app/features/desktop/desktop_tray.h"
#include "app/features/gift/gift_pages.h"
#include "app/features/notifications/notification_settings.h"
#include "app/localization/app_language.h"
#include "app/localization/translations.h"
#include "app/pages/settings/sharing_pages.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/app_action_events.h"
#include "app/services/cli_control_server.h"
#include "app/services/cli_control_settings.h"
#include "app/services/client_identity.h"
#include "app/services/my_api.h"
#include "app/services/orvix/orvix_canary.h"
#include "app/services/translate.h"
#include "app/services/trial_offer_analytics.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "app/utils/my_navigator.h"
#include "app/widgets/snack_bars.h"
#include "platform/async/timeout.h"

namespace tolvan::app {

using services::AppActionEvents;
using services::MyAPI;

namespace {

const QString kPages = QStringLiteral("qrc:/Tolvan/Pages/");

// key is compared with the argument of open(), route names the pushed page and file is appended to
// kPages. Keys must be unique, because open_() stops at the first match.
struct Destination {
  QString key;
  QString route;
  QString file;
};

// Each destination's route name and page file; the sharing page, the gifts
// and the notifications have their own openers.
const std::vector<Destination>& destinations() {
  static const std::vector<Destination> table{
      {"subscriptions", "Subscriptions Page", "RecurringSubscriptionPage.qml"},
      {"history", "Service History Page", "ServiceHistoryPage.qml"},
      {"devices", "Devices Page", "DevicesPage.qml"},
      {"external", "External Server Page", "ExternalServerImportPage.qml"},
      {"referral", "Referral Page", "ReferralPage.qml"},
      {"language", "Change Language Page", "ChangeLanguagePage.qml"},
      {"tray", "Tray Settings", "DesktopTrayPage.qml"},
      {"support", "Support Page", "SupportPage.qml"},
      {"about", "About Page", "AboutPage.qml"},
      {"local-dns", "Local DNS", "LocalDnsPage.qml"},
  };
  return table;
}

}  // namespace

SettingsPageState::SettingsPageState(QObject* parent) : QObject(parent) {
  // destroyed is emitted from the QObject base destructor, when life_ itself is already gone. The
  // lambda therefore holds its own copy of the pointer, and coroutines still waiting see the flag
  // turn false.
  connect(this, &QObject::destroyed, [life = life_] { *life = false; });
  companyListener_ =
      BusinessState::instance().changes.addListener([this](int) { Q_EMIT changed(); });
  revisionListener_ = MyAPI::accountRevision().addListener([this](int) { onAccountRevision(); });
  notificationsListener_ = NotificationSettingsStore::revision().addListener(
      [this](int) { async::detach(loadNotifications_()); });
  // Translations signals a language change here, and changed() makes QML read the translated
  // labels again.
  localeConnection_ = connect(&Translations::instance(), &Translations::localeChanged, this,
                              &SettingsPageState::changed);
}

// The three listeners hold a bare this in objects that outlive the page, so they have to be
// removed by hand. The locale connection has the page as its receiver, and Qt cuts it on
// destruction.
SettingsPageState::~SettingsPageState() {
  BusinessState::instance().changes.removeListener(companyListener_);
  MyAPI::accountRevision().removeListener(revisionListener_);
  NotificationSettingsStore::revision().removeListener(notificationsListener_);
}

QString SettingsPageState::versionLabel(const QString& version) {
  const qsizetype plus = version.indexOf(QLatin1Char('+'));
  // "1.4.0+212" has its plus at 5 in 9 characters and is split. "1.4.0" gives -1, "+212" gives 0
  // and "1.4.0+" gives 5, its last index, so these three come back unchanged.
  if (plus <= 0 || plus == version.size() - 1) return version;
  return version.left(plus) + QStringLiteral(" (") + version.mid(plus + 1) + QLatin1Char(')');
}

QString SettingsPageState::versionBadge(const QString& version) {
  // "1.4.0+212" becomes "v1.4.0". "+212" has nothing before the plus and gives no badge, although
  // versionLabel() would return it as it is.
  const QString before = version.section(QLatin1Char('+'), 0, 0).trimmed();
  return before.isEmpty() ? QString() : QStringLiteral("v") + before;
}

QString SettingsPageState::aboutSubtitleFor(const QString& version) {
  // A blank version would leave a hole in the translated sentence, so the subtitle without a
  // version is used then.
  const QString label = versionLabel(version).trimmed();
  if (label.isEmpty()) return services::tr(QStringLiteral("about_app_subtitle"));
  return Translations::instance().t(QStringLiteral("about_app_subtitle_version"),
                                    {{QStringLiteral("version"), label}});
}

QString SettingsPageState::languageLabelFor(const QString& locale) {
  // The locale is cut down to its language and brought to the canonical code first, because the
  // table is compared by exact code.
  const QString code = canonicalLanguageCode(primaryLanguage(locale));
  for (const auto& language : appLanguages())
    if (language.code == code) return language.nativeName;
  return code.toUpper();
}

QString SettingsPageState::subscriptionsBadgeFor(std::optional<int> services) {
  // Nothing in memory and an empty list look the same here, so a count of 0 is never shown.
  if (!services || *services <= 0) return services::tr(QStringLiteral("settings_badge_subscriptions"));
  return Translations::instance().t(QStringLiteral("settings_badge_active_vpns"),
                                    {{QStringLiteral("count"), *services}});
}

QString SettingsPageState::orvixModeBadgeLabel(const QString& mode) {
  if (mode == QLatin1String("u1")) return QStringLiteral("ORVIX 1");
  if (mode == QLatin1String("u2")) return QStringLiteral("ORVIX 2");
  return QStringLiteral("Auto");
}

bool SettingsPageState::batterySaverRow() const {
  // QML reads this row as a constant property, so a replacement has to be set before the page is
  // bound.
  if (batterySaverOffered) return batterySaverOffered();
  return vpn::VPNProtocolFactory::isProtocolSupportedOnCurrentPlatform(
      vpn::VPNProtocolType::tolvanOrvix);
}

bool SettingsPageState::companyEntry() const {
  return MyAPI::auth() && BusinessState::instance().entryVisible();
}

// The order of the checks decides. With revision 7 both cached and fetched, a failed reload gives
// "failed" although the card for 7 is still held; while that reload runs, accountFailed_ is false
// and the card stays visible.
QString SettingsPageState::accountPhase() const {
  if (!MyAPI::auth()) return QStringLiteral("guest");
  const int revision = MyAPI::accountRevision().value();
  if (accountFailed_ && fetchedRevision_ == revision) return QStringLiteral("failed");
  if (cachedAccount_ && cachedRevision_ == revision) return QStringLiteral("card");
  return QStringLiteral("loading");
}

QVariantMap SettingsPageState::account() const {
  // A record from an earlier revision may belong to another account, so it is held back until
  // loadAccount_() has stored one for the current revision.
  if (!cachedAccount_ || cachedRevision_ != MyAPI::accountRevision().value()) return {};
  const auto& info = *cachedAccount_;
  return {{"email", QString::fromStdString(info.email)},
          {"clientId", QString::fromStdString(info.clientId)},
          {"currency", QString::fromStdString(info.currency)},
          {"credits", QString::fromStdString(info.totalCredits)}};
}

QString SettingsPageState::subscriptionsBadge() const {
  const auto& cache = services::ActiveServicesCacheService::instance();
  return subscriptionsBadgeFor(cache.hasSaved() ? std::optional<int>(int(cache.saved().size()))
                                                : std::nullopt);
}

QString SettingsPageState::languageLabel() const {
  return languageLabelFor(Translations::instance().locale());
}

QString SettingsPageState::aboutSubtitle() const {
  return aboutSubtitleFor(services::ClientIdentity::version);
}

QString SettingsPageState::aboutVersionBadge() const {
  return versionBadge(services::ClientIdentity::version);
}

bool SettingsPageState::trayRow() const {
  return DesktopTray::supported();
}

void SettingsPageState::openAccounts() {
  // The callback may run after this page or the target has gone, so it captures a guarded copy of
  // the pointer instead of this.
  QPointer<QObject> target = target_;
  // Before a switch changes the account, home lets go of the old one's list and tunnel.
  async::detach(openBusinessPage([target] {
    if (target) QMetaObject::invokeMethod(target, "onSignedOut");
  }));
}

void SettingsPageState::setSignedOutTarget(QObject* target) {
  if (target_ == target) return;
  target_ = target;
  Q_EMIT changed();
}

bool SettingsPageState::signedIn() const {
  return MyAPI::auth();
}

// May run many times: the account record is skipped when it was already requested for this
// revision, while the other reads are made again. An error left from an earlier visit is cleared
// first.
void SettingsPageState::shown() {
  qDebug().noquote() << QStringLiteral("[settings] page shown");
  services::TrialOfferAnalytics::screenView(QStringLiteral("settings"));
  error_.clear();
  async::detach(loadAccount_());
  async::detach(loadNotifications_());
  async::detach(loadCliControl_());
  if (batterySaverRow()) async::detach(loadBatterySaver_());
  async::detach(loadOrvixMode_());
  async::detach(loadEmailChange_());
  async::detach(loadGiftAccess_());
}

void SettingsPageState::onAccountRevision() {
  fetchedRevision_.reset();
  accountFailed_ = false;
  accountError_.clear();
  // The old record goes before loadAccount_() starts, because that call emits changed() and QML
  // would read the account at once.
  if (cachedRevision_ != MyAPI::accountRevision().value()) cachedAccount_.reset();
  async::detach(loadAccount_());
  // Another account may not be sold gifts: no until its own answer.
  canBuyGifts_ = false;
  async::detach(loadGiftAccess_());
  Q_EMIT changed();
}

async::Task<> SettingsPageState::loadGiftAccess_() {
  // Numbers the checks: if check 1 answers after check 2 has started, 1 no longer equals 2 and its
  // answer is dropped.
  const int generation = ++giftAccessGeneration_;
  const int revision = MyAPI::accountRevision().value();
  if (!giftPurchaseCheck) co_return;
  auto life = life_;
  auto checking = giftPurchaseCheck();
  const bool allowed = co_await std::move(checking);
  // An answer for a closed page, a later check or another account changes nothing.
  if (!*life || generation != giftAccessGeneration_ || MyAPI::accountRevision().value() != revision)
    co_return;
  if (allowed == canBuyGifts_) co_return;
  canBuyGifts_ = allowed;
  Q_EMIT changed();
}

async::Task<> SettingsPageState::loadAccount_() {
  if (!MyAPI::auth()) co_return;
  const int revision = MyAPI::accountRevision().value();
  if (fetchedRevision_ == revision) co_return;
  // Marked before the wait, so a second call made while the fetch runs returns above instead of
  // fetching twice.
  fetchedRevision_ = revision;
  accountFailed_ = false;
  auto life = life_;
  Q_EMIT changed();
  auto fetch = accountInfo ? accountInfo() : MyAPI::getAccountInfo();
  const auto result = co_await std::move(fetch);
  // If the fetch began at revision 5 and the account is now at 6, the reply is for the old one and
  // is dropped; onAccountRevision() has already asked for 6.
  if (!*life || MyAPI::accountRevision().value() != revision) co_return;
  if (result.isSuccess() && result.data) {
    cachedAccount_ = *result.data;
    cachedRevision_ = revision;
    accountError_.clear();
  } else {
    // fetchedRevision_ stays set after a failure, so the fetch is not repeated by the next
    // shown(); reloadAccount() or a new revision starts another.
    accountFailed_ = true;
    accountError_ = result.message.value_or(services::tr(QStringLiteral("unexpected_error")));
  }
  Q_EMIT changed();
}

void SettingsPageState::reloadAccount() {
  // Without this reset loadAccount_() would return at once, as the revision counts as fetched. The
  // cached record is kept, so a card already on screen stays there meanwhile.
  fetchedRevision_.reset();
  accountFailed_ = false;
  async::detach(loadAccount_());
}

async::Task<> SettingsPageState::loadNotifications_() {
  auto life = life_;
  std::optional<ReminderAccountScope> scope;
  // Starts from the current value, so unreadable settings leave the pill as it is and raise no
  // signal.
  bool enabled = notificationsEnabled_;
  try {
    const NotificationSettings settings = co_await NotificationSettingsStore::load(scope);
    enabled = settings.enabled;
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[settings] notification settings unreadable: ")
                       << e.what();
  }
  if (!*life || enabled == notificationsEnabled_) co_return;
  notificationsEnabled_ = enabled;
  Q_EMIT changed();
}

async::Task<> SettingsPageState::loadCliControl_() {
  auto life = life_;
  const bool stored = co_await services::CliControlSettings::isEnabled();
  if (!*life) co_return;
  // A stored yes is not enough: if the pipe did not start, the switch shows off.
  cliControl_ = stored && services::CliControlServer::instance().started();
  Q_EMIT changed();
}

void SettingsPageState::setCliControl(bool enabled) {
  async::detach(setCliControl_(enabled));
}

async::Task<> SettingsPageState::setCliControl_(bool enabled) {
  auto life = life_;
  // Kept as an optional, so a value not read yet goes back to unread after a failure; the pipe's
  // own roll-back treats it as off.
  const std::optional<bool> previous = cliControl_;
  // The pipe changes before the choice is stored, so a refused change leaves the stored preference
  // untouched.
  const bool applied = co_await services::CliControlServer::instance().applySetting(enabled);
  if (!applied) {
    if (!*life) co_return;
    cliControl_ = previous;
    error_ = services::tr(QStringLiteral("cli_control_failed"));
    Q_EMIT changed();
    co_return;
  }
  // There is no check of life before this write: the pipe has already switched, and the stored
  // choice must follow even if the page closed meanwhile.
  const bool saved = co_await services::CliControlSettings::setEnabled(enabled);
  if (!*life) co_return;
  if (saved) {
    AppActionEvents::setting("cli_control", enabled);
    cliControl_ = enabled;
    error_.clear();
    Q_EMIT changed();
    co_return;
  }
  // The pipe follows the stored preference again.
  co_await services::CliControlServer::instance().applySetting(previous.value_or(false));
  if (!*life) co_return;
  cliControl_ = previous;
  error_ = services::tr(QStringLiteral("unexpected_error"));
  Q_EMIT changed();
}

async::Task<> SettingsPageState::loadBatterySaver_() {
  auto life = life_;
  const bool on = co_await orvix::OrvixCanary::batterySaver();
  // A read that finishes during a change would overwrite the new position and end the applying
  // state too early, so it is dropped.
  if (!*life || batterySaver_.applying) co_return;
  batterySaver_ = {on, false, batterySaver_.note};
  Q_EMIT changed();
}

void SettingsPageState::setBatterySaver(bool on) {
  async::detach(setBatterySaver_(on));
}

async::Task<> SettingsPageState::setBatterySaver_(bool on) {
  // One change at a time: a second one would take the unconfirmed position as its value to go back
  // to.
  if (batterySaver_.applying) co_return;
  auto life = life_;
  const std::optional<bool> before = batterySaver_.enabled;
  // The switch moves at once and shows as applying; before holds the position to restore if the
  // store fails.
  batterySaver_ = {on, true, std::nullopt};
  Q_EMIT changed();
  const bool stored = co_await orvix::OrvixCanary::setBatterySaver(on);
  if (!*life) co_return;
  if (!stored) {
    batterySaver_ = {before, false, std::nullopt};
    error_ = services::tr(QStringLiteral("unexpected_error"));
    Q_EMIT changed();
    co_return;
  }
  // The flag is stored by now, so if applying it throws, this default stands and the note says
  // that it takes effect at the next connection.
  OrvixSettingApply outcome = OrvixSettingApply::nextConnect;
  try {
    auto applying = applyBatterySaver ? applyBatterySaver() : MyVPN::applyOrvixStartSetting();
    outcome = co_await std::move(applying);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[settings] battery saver not applied: ") << e.what();
  }
  if (!*life) co_return;
  // An outcome other than these two leaves the note unset, and then no snackbar appears either.
  std::optional<QString> note;
  if (outcome == OrvixSettingApply::nextConnect)
    note = services::tr(QStringLiteral("battery_saver_next_connect"));
  else if (outcome == OrvixSettingApply::reconnected)
    note = services::tr(on ? QStringLiteral("battery_saver_reconnected")
                           : QStringLiteral("battery_saver_reconnected_off"));
  batterySaver_ = {on, false, note};
  Q_EMIT changed();
  if (note)
    SnackBars::instance().show(*note, QStringLiteral("battery-saver-snackbar"),
                               QStringLiteral("snackbar_message"), QStringLiteral("info"));
}

void SettingsPageState::reloadOrvixMode() {
  async::detach(loadOrvixMode_());
}

async::Task<> SettingsPageState::loadOrvixMode_() {
  auto life = life_;
  const std::string stored = co_await orvix::OrvixCanary::diagnosticMode();
  const QString mode = QString::fromStdString(stored);
  // The page starts at "auto", so a stored "auto" raises no signal on the first read.
  if (!*life || mode == orvixMode_) co_return;
  orvixMode_ = mode;
  Q_EMIT changed();
}

void SettingsPageState::signOut() {
  async::detach(signOut_());
}

void SettingsPageState::openNotifications(QObject* navigatorObject) {
  auto* navigator = qobject_cast<NavigatorState*>(navigatorObject);
  if (!navigator) return;
  // The page spec is made inside: g++ 12 can destroy an aggregate passed by
  // value to a coroutine twice.
  async::detach([](QPointer<NavigatorState> navigator,
                   QPointer<SettingsPageState> self) -> async::Task<> {
    // The pointers are parameters and not captures: a coroutine copies its parameters into its own
    // frame, while the lambda object is gone once the statement ends.
    if (!navigator) co_return;
    PageSpec page{QUrl(kPages + QStringLiteral("NotificationsPage.qml")), {}};
    co_await MyNavigator::pushToRight(navigator, QStringLiteral("Notifications Page"),
                                      std::move(page));
    // The push returns when the notifications page closes, and the user may have changed the
    // switch there, so the pill is read again.
    if (self) co_await self->loadNotifications_();
  }(navigator, this));
}

async::Task<> SettingsPageState::signOut_() {
  // signingOut_ turns away a second tap while the first sign-out is still waiting.
  if (signingOut_ || !MyAPI::auth()) co_return;
  auto life = life_;
  signingOut_ = true;
  error_.clear();
  Q_EMIT changed();
  // The event is capped so that a slow backend never holds up the sign-out.
  try {
    // Recorded before logout(), while the session the event belongs to still exists. A throw from
    // it is logged and the sign-out goes on.
    auto logged = AppActionEvents::record("logout", nlohmann::ordered_json::object());
    co_await async::timeout(std::move(logged), std::chrono::seconds(3));
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[settings] logout event not recorded: ") << e.what();
  }
  // The server ends the session first; the push token, the tunnel identity
  // and the stored tokens go here after it.
  auto result = co_await MyAPI::logout();
  // After a failed call, also one without a code, the result of endSessionHere() replaces the
  // server's, so success below means the session ended by either way. With "auth_superseded" the
  // failure stays and the caches are left alone.
  if (!result.isSuccess()) {
    qDebug().noquote() << QStringLiteral("[settings] sign-out failed on the server: ") +
                              result.code.value_or(QStringLiteral("-"));
    // An account change meanwhile is not ours to end.
    if (result.code != QLatin1String("auth_superseded")) result = co_await MyAPI::endSessionHere();
  }
  if (result.isSuccess()) {
    // Both caches are shared beyond this page, so they are emptied before the life check, even if
    // the page has closed.
    co_await services::ActiveServicesCacheService::instance().clear();
    cachedAccount_.reset();
  }
  if (!*life) co_return;
  signingOut_ = false;
  if (!result.isSuccess()) {
    error_ = result.message.value_or(QString());
    Q_EMIT changed();
    co_return;
  }
  afterSignOut();
}

// Runs one callback at most: onSignedOut wins over the target. The target's method is called by
// name, so it must be a slot or invokable. The signals come after the callback has been called.
void SettingsPageState::afterSignOut() {
  if (onSignedOut)
    onSignedOut();
  else if (target_)
    QMetaObject::invokeMethod(target_, "onSignedOut");
  Q_EMIT changed();
  Q_EMIT signedOut();
}

async::Task<QVariant> SettingsPageState::push(QString route, PageSpec page) {
  if (pushPage) {
    auto pushed = pushPage(std::move(route), std::move(page));
    co_return co_await std::move(pushed);
  }
  NavigatorState* navigator = qelNavigatorKey().currentState();
  // Without a navigator nothing opens, and the caller gets an invalid QVariant, as from a page
  // closed without a result.
  if (!navigator) co_return QVariant();
  auto pushed = MyNavigator::pushToRight(navigator, std::move(route), std::move(page));
  co_return co_await std::move(pushed);
}

void SettingsPageState::openGifts(const QString& place) {
  // can_buy is the last answer of the gift check, and false until one has arrived for this
  // account.
  AppActionEvents::send("gift_entry_clicked",
                        {{"place", place.toStdString()}, {"can_buy", canBuyGifts_}}, true);
  async::detach([](QPointer<SettingsPageState> self) -> async::Task<> {
    if (!self) co_return;
    PageSpec page = gift_routes::giftsPage();
    co_await self->push(gift_routes::kGifts, std::move(page));
  }(this));
}

void SettingsPageState::openSharing() {
  async::detach(openSharingPage(false, std::nullopt));
}

void SettingsPageState::open(const QString& destination) {
  async::detach(open_(destination));
}

// The key is taken by value because the coroutine may still run when the caller's string is gone.
// The table entry can be held by reference across the push, as the table is static.
async::Task<> SettingsPageState::open_(QString destination) {
  for (const auto& d : destinations()) {
    if (d.key != destination) continue;
    PageSpec page{QUrl(kPages + d.file), {}};
    if (d.key == QLatin1String("support"))
      page.properties = {{"source", "appSupport"}, {"initialMessage", QString()},
                         {"initialCategory", "connection"}};
    co_await push(d.route, std::move(page));
    co_return;
  }
  qDebug().noquote() << QStringLiteral("[settings] no destination ") + destination;
}

void SettingsPageState::signIn() {
  async::detach(signIn_());
}

async::Task<> SettingsPageState::signIn_() {
  auto life = life_;
  auto pushed = account::push(account::kLoginRoute);
  const QVariant result = co_await std::move(pushed);
  if (!*life) co_return;
  // A login page closed without success gives no true, and the card is then left as it is.
  if (result.typeId() == QMetaType::Bool && result.toBool()) reloadAccount();
}

QString SettingsPageState::emailChangeSource() const {
  return emailChange_ && emailChange_->typoFix ? QStringLiteral("typo_banner")
                                               : QStringLiteral("profile");
}

async::Task<> SettingsPageState::loadEmailChange_() {
  // Counted as in loadGiftAccess_(): of several overlapping reads, the one started last is the one
  // that counts.
  const int generation = ++emailChangeGeneration_;
  if (!emailChangeState || !MyAPI::auth()) co_return;
  auto life = life_;
  std::optional<services::EmailChangeResult<services::EmailChangeState>> result;
  try {
    auto reading = emailChangeState();
    result = co_await std::move(reading);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[settings] e-mail change state unread: ") << e.what();
    co_return;
  }
  if (!*life || generation != emailChangeGeneration_) co_return;
  emailChange_ = result->data;
  // Worked out anew for each reply, so the entry hidden by "not_supported" returns after a later
  // reply without it. Other failures do not hide it.
  emailChangeUnsupported_ =
      result->failure && result->failure->errorCode == QLatin1String("not_supported");
  Q_EMIT changed();
  // shown() and a closed change page both read the state again, so this flag keeps the event to
  // one per page object.
  if (emailChange_ && emailChange_->typoFix && !typoOfferReported_) {
    typoOfferReported_ = true;
    AppActionEvents::send("email_change_typo_offer_shown",
                          {{"source", "typo_banner"},
                           {"confirm", services::emailChangeConfirmName(emailChange_->confirm)},
                           {"typo_fix", true}});
  }
}

void SettingsPageState::openEmailChange() {
  async::detach(openEmailChange_());
}

async::Task<> SettingsPageState::openEmailChange_() {
  auto life = life_;
  // Read once before the push, so the event and the opened page get the same source even if the
  // state changes in between.
  const QString source = emailChangeSource();
  if (source == QLatin1String("typo_banner")) {
    nlohmann::ordered_json props{{"source", source.toStdString()}};
    if (emailChange_) props["confirm"] = services::emailChangeConfirmName(emailChange_->confirm);
    props["typo_fix"] = emailChange_ && emailChange_->typoFix;
    AppActionEvents::send("email_change_typo_offer_clicked", std::move(props));
  }
  auto pushed = account::push(account::kEmailChangeRoute, {{"source", source}});
  const QVariant result = co_await std::move(pushed);
  if (!*life) co_return;
  if (result.typeId() == QMetaType::Bool && result.toBool()) {
    // The cached record still has the old address and its revision may be unchanged, so it is
    // dropped here to make the card show loading instead of the old e-mail.
    cachedAccount_.reset();
    reloadAccount();
    Q_EMIT accountChanged();
  }
  Q_EMIT changed();
  // Read again even when the page was cancelled, because the typo offer may have changed while it
  // was open.
  co_await loadEmailChange_();
}

void SettingsPageState::openDeleteAccount() {
  async::detach(openDeleteAccount_());
}

async::Task<> SettingsPageState::openDeleteAccount_() {
  auto life = life_;
  auto pushed = account::push(account::kDeleteAccountRoute);
  const QVariant result = co_await std::move(pushed);
  if (!*life) co_return;
  if (result.typeId() == QMetaType::Bool && result.toBool()) {
    // The deletion page has answered true, so there is no logout() call: the record is dropped and
    // the sign-out callback runs before the page is asked to close.
    cachedAccount_.reset();
    afterSignOut();
    Q_EMIT closeWith(true);
  } else {
    Q_EMIT changed();
  }
}

void SettingsPageState::resetCacheForTesting() {
  cachedAccount_.reset();
  // Back to the starting value, so the record and its revision are reset together and the next
  // page starts without a card.
  cachedRevision_ = -1;
}

}  // namespace tolvan::app
