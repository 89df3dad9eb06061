// The home page's listeners on the app's singletons and the hooks it
// installs in global places; each is removed again when the page goes, a
// hook only while it still holds this page's callback.

#include <QDateTime>
#include <QDebug>

#include "app/features/assistant/qel_controller.h"
#include "app/features/assistant/qel_navigation.h"
#include "app/features/business/business_state.h"
#include "app/features/desktop/desktop_services.h"
#include "app/features/links/referral_links.h"
#include "app/features/notifications/reminder_scheduler.h"
#include "app/features/notifications/reminders.h"
#include "app/features/support/announcements.h"
#include "app/features/vpn/network_wake_watch.h"
#include "app/localization/translations.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/home_page_internal.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/api_backoff.h"
#include "app/services/autofix_trigger.h"
#include "app/services/client_diagnostics.h"
#include "app/services/corporate_activity_notice.h"
#include "app/services/incoming_speed_limits.h"
#include "app/services/my_api.h"
#include "app/services/new_service_watch.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/purchased_service_intent.h"
#include "app/services/split_exit_notice.h"
#include "app/services/start_diagnostics.h"
#include "app/services/store_review.h"
#include "app/services/vpn_connection_history/vpn_connection_history.h"
#include "app/widgets/app_dialogs.h"
#include "app/widgets/home/status_design.h"

namespace tolvan::app {

using services::MyAPI;
using namespace home;
using namespace std::chrono_literals;

namespace {
// Connects the page to app-wide notifiers and hooks and holds its reactions to them.
// installListeners stores a removal for each listener and registers the hooks under this page's
// pointer; removeListeners undoes both. Callbacks added through listen hold life_ weakly and do
// nothing once the page has ended, and coroutines that touch the page after a wait test life_
// first. Network events start a delayed tunnel check that a newer event replaces, and an account
// change resets the page's account data before new loads begin.
constexpr auto kNetworkCheckDelay = 20s;

// The badge is written again once the inbox fetch ends, unless the page went
// or the account changed meanwhile: like every step of the load, it runs only
// while its checks hold.
async::Task<> refreshNotificationsThenBadge(std::function<bool()> stillCurrent) {
  co_await ServerNotifications::refresh();
  if (!stillCurrent()) co_return;
  co_await AppBadge::assertNow();
}

QString currentOwner() {
  return MyAPI::accessTokenOwner(MyAPI::accessToken);
}

// Lets a hook return a finished "no" once the page has gone. The hooks hand back a task and are
// not coroutines themselves: a lambda coroutine reads its captures through the lambda object,
// which may be destroyed before it resumes.
async::Task<bool> nothingSelected() {
  co_return false;
}
}  // namespace

// Two tests are needed: the lock fails once the flag is freed, and the value is false when the
// page has ended but a running coroutine still holds the flag. The notifier is kept by reference,
// so it must live until its removal has run.
template <typename T, typename F>
void HomePageState::listen(ValueNotifier<T>& notifier, F onChange) {
  std::weak_ptr<bool> life = life_;
  const int id = notifier.addListener([life, onChange](const T&) {
    if (auto alive = life.lock(); alive && *alive) onChange();
  });
  listenerRemovals_.push_back([&notifier, id] { notifier.removeListener(id); });
}

void HomePageState::installListeners() {
  // This is a Qt signal and not a ValueNotifier, so it cannot go through listen; its disconnect
  // joins the same removal list.
  const QMetaObject::Connection design = connect(
      &VpnStatusDesignFlag::instance(), &VpnStatusDesignFlag::changed, this, [this] { update(); });
  listenerRemovals_.push_back([design] { QObject::disconnect(design); });
  TrialOfferAnalytics::screenView(QStringLiteral("home"));
  listen(services::ApiBackoff::instance().revision, [this] { onNetworkBack(); });
  listen(NetworkWakeWatch::instance().events, [this] { onNetworkOrWake(); });
  listen(AppUpdater::instance().reconnectRequests, [this] { onUpdaterReconnect(); });
  listen(BusinessState::instance().changes, [this] { update(); });
  BusinessState::instance().start();
  services::StoreReview::instance().setMomentCheck(this, [this] { return storeReviewMoment(); });
  services::CorporateActivityNotice::setPrompt(this, [this](QString company, int days) {
    return askCorporateActivityNotice(company, days);
  });
  listen(orvix::OrvixVPNProtocol::corporateKeyRevoked, [this] { onCorporateDeviceRevoked(); });
  listen(services::SplitExitNotice::unavailable(), [this] { update(); });
  listen(VpnConnectionHistory::instance().changes, [this] { onConnectionHistoryChanged(); });
  auto& intent = services::PurchasedServiceIntent::instance();
  // Listening starts before load(), so a change that loading raises reaches the page.
  listen(intent.changes, [this] { onPurchasedServiceIntentChanged(); });
  async::detach(intent.load());
  async::detach(services::NewServiceWatch::instance().load());
  listen(services::AutofixTrigger::revision(), [this] { update(); });
  listen(services::IncomingSpeedLimits::instance().limits, [this] { update(); });
  async::detach(services::IncomingSpeedLimits::instance().refresh());
  auto& splitDismissals = services::SplitExitDismissals::instance();
  listen(splitDismissals.revision(), [this] { update(); });
  async::detach(splitDismissals.load());
  listen(services::SplitMissingExitsWatch::instance().revision(), [this] { update(); });

  std::weak_ptr<bool> life = life_;
  // The first hook takes only an id, and the account scope is captured when it is called. The
  // second carries the caller's own scope and check, which keep guarding the selection until it is
  // done.
  VpnOpenAction::install(
      this,
      [this, life](QString id) -> async::Task<bool> {
        auto alive = life.lock();
        if (!alive || !*alive) return nothingSelected();
        return selectVpnFromPush(id.toStdString());
      },
      [this, life](QString id, services::ScopePtr scope, Check isCurrent) -> async::Task<bool> {
        auto alive = life.lock();
        if (!alive || !*alive) return nothingSelected();
        return selectOwnedVpnFromPush(id.toStdString(), std::move(scope), std::move(isCurrent));
      });
  QelController::installHomeHooks(
      this,
      [this, life](models::ActiveService service, vpn::VPNProtocolType protocol, Check origin,
                   std::function<void(Check)> onOwnership,
                   std::function<void(std::function<void()>)> onPendingCancellation) {
        auto alive = life.lock();
        if (!alive || !*alive) return nothingSelected();
        return switchProtocolForQel(std::move(service), protocol, std::move(origin),
                                    std::move(onOwnership), std::move(onPendingCancellation));
      },
      [this, life]() -> std::optional<std::string> {
        auto alive = life.lock();
        if (!alive || !*alive) return std::nullopt;
        return selectedServiceIdForQel();
      });
  async::detach(loadAnnouncements());
  async::detach(offerStoreRestore());
}

void HomePageState::removeListeners() {
  for (auto& remove : listenerRemovals_) remove();
  listenerRemovals_.clear();
  // A sleeping runNetworkCheck cannot be cancelled directly. Raising the number makes it stop when
  // it wakes: it holds 4, say, and finds 5.
  ++networkCheckSeq_;
  networkCheckArmed_ = false;
  services::StoreReview::instance().clearMomentCheck(this);
  services::CorporateActivityNotice::clearPrompt(this);
  VpnOpenAction::clear(this);
  QelController::clearHomeHooks(this);
}

// --- What each listener does.

void HomePageState::onAccountChanged() {
  // An error that belongs to the account still in use stays; only one with an outdated origin is
  // removed.
  if (homeErrorOrigin_ && !homeErrorOrigin_->isCurrent()) {
    setHomeError(std::nullopt);
    update();
  }
  async::detach(offerStoreRestore());
  vpnSourceFilter_ = "all";
  services::IncomingSpeedLimits::instance().clear();
  // Offer and dismissal are both reset before the load, so a dismissal under the previous account
  // does not hide the next one's offer.
  trialOffer_.reset();
  trialOfferDismissed_ = false;
  async::detach(loadTrialOffer());
  // Signing out ends in this branch, so no list or limits are requested without an account. The
  // flags below are set after onSignedOut(), so they stand whatever it wrote.
  if (!MyAPI::auth()) {
    servicesFetched_ = false;
    onSignedOut();
    servicesLoading_ = true;
    userSelectedService_ = false;
    update();
    async::detach(services::PurchasedServiceIntent::instance().forget());
    async::detach(ReminderScheduler::clearAccountState());
    Announcements::clear();
    ReminderLog::clear();
    async::detach(ReferralLinks::reset());
    return;
  }
  // The services cache in memory may still hold the account that left, so
  // a new account waits for its own list instead of being seeded from it.
  if (services_.empty()) {
    servicesLoading_ = true;
    update();
  }
  // revalidateServices is a callback that may be unset, hence the test before the call.
  if (revalidateServices) revalidateServices(true);
  async::detach(services::IncomingSpeedLimits::instance().refresh());
  async::detach(loadAnnouncements());
}

// Runs its steps one after another and stops at the first check that finds the page gone, the
// account scope outdated or the user signed out. The check holds copies only, so it can be handed
// on to the badge refresh.
async::Task<> HomePageState::loadAnnouncements() {
  auto life = life_;
  const ReminderAccountScope scope = ReminderAccount::capture();
  const auto stillCurrent = [life, scope] { return *life && scope.isCurrent() && MyAPI::auth(); };
  if (!stillCurrent()) co_return;
  async::detach(ReferralLinks::attachIfPending());
  co_await ReminderLog::restore(scope);
  if (!stillCurrent()) co_return;
  co_await Announcements::restore();
  if (!stillCurrent()) co_return;
  co_await Announcements::refresh();
  if (!stillCurrent()) co_return;
  co_await ServerNotifications::restore();
  if (!stillCurrent()) co_return;
  // The inbox fetch is detached so that the popup below does not wait for it. The badge is written
  // now from what was restored, and once more when the fetch ends.
  async::detach(refreshNotificationsThenBadge(stillCurrent));
  async::detach(AppBadge::assertNow());
  // After the next frame.
  co_await MyVPN::sleep(0ms);
  if (!stillCurrent()) co_return;
  co_await maybeShowAnnouncementPopup(qelNavigatorKey().currentState());
}

void HomePageState::onNetworkBack() {
  if (inBackground_ || !MyAPI::auth()) return;
  // This counts as a revalidation of its own, so the tick count starts over.
  ticksSinceRevalidate_ = 0;
  if (revalidateServices)
    services::ClientDiagnostics::background([this] { revalidateServices(false); });
}

void HomePageState::onNetworkOrWake() {
  const NetworkWakeEventPtr event = NetworkWakeWatch::instance().events.value();
  if (!event) return;
  // Noted before the tests below, so events that lead to no check are recorded as well.
  async::detach(TunnelNetworkCheck::noteEvent());
  const QString trigger = event->name();
  // networkChanged has to stay on the left: it must hear of the event even when the tunnel is not
  // connected, and || would skip it in second place.
  if (!tunnelHealth().networkChanged(trigger.toStdString()) ||
      connectState_ != ConnectState::connect)
    return;
  trace(QStringLiteral("tunnel health: ") + trigger +
        QStringLiteral(", recovery re-armed; checking the tunnel in 20 s"));
  // A check still pending belongs to an earlier event. Arming allows runNetworkCheck to store the
  // new one once it has begun.
  pendingNetworkCheck_.reset();
  networkCheckArmed_ = true;
  std::optional<qint64> asleep;
  // Whole seconds only, with the fraction cut off: 90.9 s becomes 90.
  if (event->asleep)
    asleep = std::chrono::duration_cast<std::chrono::seconds>(*event->asleep).count();
  async::detach(runNetworkCheck(++networkCheckSeq_, trigger, asleep));
}

// Each event gets its own number, and only the latest survives the delay. If event 7 comes at 0 s
// and event 8 at 10 s, number 7 wakes at about 20 s, sees 8 and leaves, and the check for 8 goes
// ahead at about 30 s.
async::Task<> HomePageState::runNetworkCheck(int seq, QString trigger,
                                             std::optional<qint64> asleepSeconds) {
  auto life = life_;
  auto check = co_await TunnelNetworkCheck::begin(trigger, asleepSeconds);
  if (!*life || networkCheckSeq_ != seq) co_return;
  if (networkCheckArmed_) pendingNetworkCheck_ = check;
  co_await MyVPN::sleep(kNetworkCheckDelay);
  // A newer event or the page's end cancelled this timer.
  if (!*life || networkCheckSeq_ != seq) co_return;
  networkCheckArmed_ = false;
  std::optional<std::string> skipped;
  // The state is read after the delay, since the tunnel may have dropped or begun connecting
  // meanwhile. An attempt in flight is tested first, so it is reported as connecting whatever the
  // state says.
  if (attempts_.inFlight() || connectState_ == ConnectState::connecting) {
    skipped = "connecting";
  } else if (connectState_ != ConnectState::connect) {
    skipped = "not_connected";
  }
  if (!skipped) {
    co_await verifyTunnelHealth(false, check);
    co_return;
  }
  // Cleared only if it is still this check, so that another one stored there is kept. finish()
  // still runs, so a skipped check reports its reason too.
  if (pendingNetworkCheck_ == check) pendingNetworkCheck_.reset();
  co_await check->finish("none", wireId(selectedProtocol_), "unknown", skipped);
}

// Wraps the inspection so that a check passed in is finished with its outcome, even if the page
// ended meanwhile; without one there is nothing to report.
async::Task<> HomePageState::verifyTunnelHealth(bool settle,
                                                std::shared_ptr<TunnelNetworkCheck> networkCheck) {
  auto life = life_;
  auto outcome = std::make_shared<HealthOutcome>();
  outcome->check = networkCheck;
  // Read before the inspection, so the report names the protocol selected at its start even if the
  // selection changes during the wait.
  const std::string protocol = wireId(selectedProtocol_);
  co_await inspectTunnelHealth(settle, outcome);
  if (!networkCheck) co_return;
  if (*life && pendingNetworkCheck_ == networkCheck) pendingNetworkCheck_.reset();
  co_await networkCheck->finish(outcome->action, protocol, outcome->result);
}

// Call it only while a request is waiting, because the deadline is read without a test. The
// request is cleared before it is acted on, and one past its deadline is dropped.
void HomePageState::takeUpdaterReconnect() {
  const bool due = QDateTime::currentMSecsSinceEpoch() <= *updaterReconnectUntilMs_;
  updaterReconnectUntilMs_.reset();
  if (due) onUpdaterReconnect();
}

void HomePageState::onUpdaterReconnect() {
  // The updater's own disconnect may not have reached this page yet: the
  // request waits for it, half a minute at most.
  if (connectState_ == ConnectState::connect || connectState_ == ConnectState::disconnecting) {
    // Only the first request sets the deadline. A repeat 20 s later does not extend it, so the
    // wait still ends 30 s after the first.
    if (!updaterReconnectUntilMs_)
      updaterReconnectUntilMs_ = QDateTime::currentMSecsSinceEpoch() + 30'000;
    return;
  }
  updaterReconnectUntilMs_.reset();
  // The waiting request was cleared above, so a reconnect refused here is not tried again later.
  if (connectState_ != ConnectState::disconnect || !MyAPI::auth() || !selectedService_ ||
      switching_ || !MyVPN::canConnect(*selectedService_, selectedProtocol_))
    return;
  trace(QStringLiteral("update: install did not start, reconnecting"));
  async::detach(connect_());
}

void HomePageState::onCorporateDeviceRevoked() {
  const auto& revoked = orvix::OrvixVPNProtocol::corporateKeyRevoked.value();
  // The revocation must match the signed-in owner and the selected service, and that service must
  // be corporate. One for another service leaves the page as it is.
  if (!revoked || !selectedService_ || revoked->owner != currentOwner() ||
      revoked->service.toStdString() != selectedService_->id || !selectedService_->isCorporate())
    return;
  setHomeError(tr_("corporate_device_revoked"), HomeErrorOrigin{AccountSnapshot::capture()});
  update();
}

void HomePageState::onConnectionHistoryChanged() {
  auto& history = VpnConnectionHistory::instance();
  auto& intent = services::PurchasedServiceIntent::instance();
  const std::optional<QString> pending = intent.pendingFor(currentOwner());
  const std::optional<std::string> last = history.lastConnectedServiceId();
  // A purchase has served its purpose once its service is the last one connected, so it stops
  // steering the selection.
  if (pending && last && pending->toStdString() == *last) async::detach(intent.forget(*pending));
  // An empty id means no service is running and is passed on as none, so that pinning does not
  // look for a service with an empty id.
  const std::optional<std::string> running =
      MyVPN::activeServiceId.empty() ? std::nullopt
                                     : std::optional<std::string>(MyVPN::activeServiceId);
  services_ = history.sorted(services_,
                             MyVPN::pinnedServiceId(running, services_, MyVPN::splitTunnelActive));
  update();
}

void HomePageState::onPurchasedServiceIntentChanged() {
  const std::optional<QString> pending =
      services::PurchasedServiceIntent::instance().pendingFor(currentOwner());
  if (!pending) return;
  // Both flags are cleared before the empty-list test, so they are already right when the list
  // arrives later.
  userSelectedService_ = false;
  servicesFailedAfterPurchase_ = false;
  if (services_.empty()) return;
  // The just-bought service becomes the selection once it is listed.
  ensureSelectedService();
  syncSelectedProtocolWithService();
  update();
}

async::Task<> HomePageState::offerStoreRestore() {
  auto life = life_;
  if (!MyAPI::auth()) co_return;
  // After the next frame.
  co_await MyVPN::sleep(0ms);
  // Tested again because the user may have signed out, or the page ended, during the wait.
  if (!*life || !MyAPI::auth()) co_return;
  co_await StoreRestoreOffer::maybeOffer();
}

async::Task<bool> HomePageState::askCorporateActivityNotice(QString company, int retentionDays) {
  using services::CorporateActivityNotice;
  // Without a window to show it in, nothing is acknowledged.
  if (!dialogContext_) co_return false;
  const bool russian = Translations::instance().locale().startsWith(QLatin1String("ru"));
  ConfirmDialogOptions options;
  options.cancelText = russian ? QStringLiteral("Отмена") : QStringLiteral("Cancel");
  // A press beside the dialog must not close it, so the user has to deal with the notice itself.
  options.closesOnPressOutside = false;
  const QString title = CorporateActivityNotice::promptTitle(russian, company);
  trace(QStringLiteral("company activity notice shown: ") + title);
  const QString accept =
      russian ? QStringLiteral("Понятно, подключить") : QStringLiteral("Understood, connect");
  const std::optional<bool> answer = co_await showAppConfirmDialog(
      dialogContext_, CorporateActivityNotice::promptBody(russian, retentionDays),
      QStringLiteral("corporate-activity-notice-accept"), accept, title, options);
  // A dialog that ends without an answer counts as a refusal.
  co_return answer.value_or(false);
}

bool HomePageState::storeReviewMoment() const {
  if (!mounted() || inBackground_ || appInactive_ || trialWelcomeShown()) return false;
  // Only while the home page is the route on top.
  const NavigatorState* navigator = qelNavigatorKey().currentState();
  // Depth 1 is the home page alone, and anything above it means another route covers it. With no
  // navigator yet, nothing can be on top, so the moment is allowed.
  return !navigator || navigator->depth() <= 1;
}

}  // namespace tolvan::app
