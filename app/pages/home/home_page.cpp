// The home page's state, the power button, the connect flow and the poll.

#include "app/pages/home/home_page.h"

#include <QDebug>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/desktop/desktop_services.h"
#include "app/features/desktop/desktop_tray.h"
#include "app/localization/translations.h"
#include "app/pages/home/home_free_entry.h"
#include "app/pages/home/home_page_internal.h"
#include "app/pages/home/operation_notices.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/api_backoff.h"
#include "app/services/app_action_events.h"
#include "app/services/autofix_trigger.h"
#include "app/services/client_diagnostics.h"
#include "app/services/connection_check.h"
#include "app/services/connection_events.h"
#include "app/services/free_analytics.h"
#include "app/services/free_pair_fallback.h"
#include "app/services/free_vpn_connection.h"
#include "app/services/home_card_dismissals.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/russia_protocol_policy/russia_protocol_policy.h"
#include "app/services/service_rights.h"
#include "app/services/split_exit_notice.h"
#include "app/services/suspended_notice_dismissals.h"
#include "app/services/translate.h"
#include "app/services/vpn_connection_history/vpn_connection_history.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "app/utils/link_pages.h"
#include "app/widgets/snack_bars.h"

namespace tolvan::app {

using services::MyAPI;
using vpn::ConnectionStatus;
using vpn::VPNProtocolType;
using namespace std::chrono_literals;

// The names go into the trace lines and are compared nowhere here. The off state leaves the switch
// by break, so a value outside the enum also reads as "disconnect".
std::string valueName(ConnectState state) {
  switch (state) {
    case ConnectState::connecting:
      return "connecting";
    case ConnectState::connect:
      return "connect";
    case ConnectState::disconnecting:
      return "disconnecting";
    case ConnectState::disconnect:
      break;
  }
  return "disconnect";
}

HomePage::Ms HomePage::connectCallLimit(VPNProtocolType protocol) {
  // Three minutes for tolvanOrvix and 75 seconds for the other protocols. callConnect hands this
  // to the attempt as the limit of the manager's call.
  return protocol == VPNProtocolType::tolvanOrvix ? Ms{180'000} : Ms{75'000};
}

// Taken before a suspension and compared after it, so that a flow started under one account does
// not write its result onto the screen of another.
AccountSnapshot AccountSnapshot::capture() {
  return {MyAPI::accountRevision().value(), MyAPI::accessTokenOwner(MyAPI::accessToken),
          MyAPI::auth()};
}

// The three parts must match together: a changed revision, token owner or sign-in state is enough
// to make the snapshot stale.
bool AccountSnapshot::isCurrent() const {
  return MyAPI::accountRevision().value() == revision &&
         MyAPI::accessTokenOwner(MyAPI::accessToken) == owner && MyAPI::auth() == signedIn;
}

namespace home {

// An unknown status counts as off here. Callers for which that would be wrong deal with it first:
// followConnectStart keeps the ring connecting, and checkInitialVpnStatus leaves the ring as it
// was.
ConnectState stateOf(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::connected:
      return ConnectState::connect;
    case ConnectionStatus::connecting:
      return ConnectState::connecting;
    case ConnectionStatus::disconnecting:
      return ConnectState::disconnecting;
    case ConnectionStatus::disconnected:
    case ConnectionStatus::unknown:
      break;
  }
  return ConnectState::disconnect;
}

// Durations on this page use the manager's clock, the same source that the watchdog and the spare
// clock below are given, so their times can be compared.
std::chrono::milliseconds now() {
  return MyVPN::clock().now();
}

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

void trace(const QString& line) {
  MyVPN::trace(line);
}

// An empty check counts as passed, which lets callers without an ownership condition pass none.
bool holds(const Check& test) {
  return !test || test();
}

std::string wireId(VPNProtocolType protocol) {
  return vpn::backendName(protocol);
}

}  // namespace home

using namespace home;

namespace {
// The tray callback below is a plain lambda that must return a task; this gives it one to return
// when the page is gone.
async::Task<> nothingToDo() {
  co_return;
}
}  // namespace

HomePageState::HomePageState(QObject* parent) : QObject(parent) {
  // Replaces the default probes as a whole, before initState starts the loads that consult them.
  if (HomeProbes::live) probes = HomeProbes::live();
  connect(this, &HomePageState::snackBarRequested, &SnackBars::instance(), &SnackBars::show);
  // The page's texts are made here in the current language: a new one
  // rebuilds them at once.
  connect(&Translations::instance(), &Translations::localeChanged, this, &HomePageState::changed);
  // Whatever announces changed also announces trialChanged, so code that alters trial data needs
  // just update().
  connect(this, &HomePageState::changed, this, &HomePageState::trialChanged);
}

HomePageState::~HomePageState() {
  dispose();
}

void HomePageState::initState() {
  // A second call would register the listeners again and overwrite the ids that dispose needs to
  // remove the first ones.
  if (started_) return;
  started_ = true;
  // The listeners hold the life flag weakly. Both an expired pointer and a flag set to false mean
  // the page is gone, and the flag is tested before a member is touched.
  std::weak_ptr<bool> life = life_;
  revisionListener_ = MyVPN::connectionRevision().addListener([this, life](const int&) {
    if (auto alive = life.lock(); alive && *alive) async::detach(checkInitialVpnStatus());
  });
  accountListener_ = MyAPI::accountRevision().addListener([this, life](const int&) {
    if (auto alive = life.lock(); alive && *alive) onAccountChanged();
  });
  // The tray gets two callbacks: one runs an action, the other names the object its dialogs open
  // over. After disposal the second answers null, which dispose relies on to recognise its own
  // binding.
  if (DesktopTray::supported()) {
    DesktopTray::instance().bind(
        [this, life](std::string action) -> async::Task<> {
          auto alive = life.lock();
          if (!alive || !*alive) return nothingToDo();
          return trayAction(std::move(action));
        },
        [this, life]() -> QObject* {
          auto alive = life.lock();
          return alive && *alive ? dialogContext_ : nullptr;
        });
  }
  refreshListener_ = services::ActiveServicesCacheService::instance().refreshRequests.addListener(
      [this, life](const int&) {
        if (auto alive = life.lock(); alive && *alive) onServicesChanged();
      });
  rightsListener_ = services::ServiceRights::missing().addListener([this, life](const QString&) {
    if (auto alive = life.lock(); alive && *alive) update();
  });
  async::detach(services::ServiceRights::load());
  splitExitListener_ = services::SplitExitNotice::unavailable().addListener(
      [this, life](const services::SplitExitNotice::Map&) {
        if (auto alive = life.lock(); alive && *alive) showSplitExitNotice();
      });
  // The new number retires a poll loop started earlier: runPollTimer compares its own number after
  // each sleep and ends on a mismatch.
  const int generation = ++pollGeneration_;
  async::detach(runPollTimer(generation));
  async::detach(loadProtocolCatalog());
  async::detach(RussiaProtocolPolicy::load());
  installListeners();
  // Detached like the loads around it, so initState returns before the stored state is back. The
  // steps that depend on one another are ordered inside restoreThenLoad.
  async::detach(restoreThenLoad());
  async::detach(loadTrialOffer());
  nopay().attach();
}

async::Task<> HomePageState::loadProtocolCatalog() {
  // A local copy of the shared flag outlives the page, so it can still be read after a suspension.
  // The coroutines here use this pattern: after co_await they test the flag before they touch a
  // member.
  auto life = life_;
  // Sampled before the request, because the comparison below looks for a change made while the
  // request ran.
  const bool coreWasDown = orvix::OrvixVPNProtocol::nativeUnavailable();
  services::DataOrFailure<models::VpnProtocolCatalog> answer;
  if (probes.protocolCatalog) {
    answer = co_await probes.protocolCatalog();
  } else {
    answer = co_await MyAPI::getProtocolCatalog();
  }
  if (!*life) co_return;
  // The catalogue's request probes the tunnel core first: a core found missing
  // takes its protocol off the page, also when the catalogue itself failed.
  if (orvix::OrvixVPNProtocol::nativeUnavailable() != coreWasDown) {
    syncSelectedProtocolWithService();
    update();
  }
  // A failed answer leaves the ids of an earlier catalogue in place instead of clearing them.
  if (!answer.isSuccess() || !answer.data) co_return;
  const auto unique = answer.data->canonicalProtocols();
  catalogAvailableIds_ = models::catalogAvailableIds(unique);
  catalogIpv6UnsupportedIds_ = models::catalogIpv6UnsupportedIds(unique);
  update();
}

async::Task<> HomePageState::trayAction(std::string action) {
  auto life = life_;
  if (!*life) co_return;
  // Every tray word acts on the home page: close what is open above it.
  if (NavigatorState* navigator = qelNavigatorKey().currentState()) navigator->popToFirst();
  if (action == "vpn" || action.rfind("vpn_", 0) == 0) {
    // The ring may lag behind the real tunnel, and the words below are matched against its state,
    // so the live status is read first.
    co_await syncLiveTunnelStatus();
    if (!*life) co_return;
    // The plain "vpn" word is a toggle and presses in every state. The named words press only in
    // the state they were offered for: "vpn_connect" that arrives while the ring is already
    // connecting does nothing, where a blind press would cancel the attempt.
    const bool press = action == "vpn" ||
                       (action == "vpn_disconnect" && connectState_ == ConnectState::connect) ||
                       (action == "vpn_cancel" && connectState_ == ConnectState::connecting) ||
                       (action == "vpn_connect" && connectState_ == ConnectState::disconnect);
    if (press) pressConnectButton();
    co_return;
  }
  // Emitted before the target opens, and for words that match none of the branches below too.
  Q_EMIT trayNavigation(QString::fromStdString(action));
  if (action == "choose") {
    sheet_.animateTo(0.6, 300);
  } else if (action == "settings") {
    // The tray's own settings, not the settings hub.
    PageSpec page{QUrl(QStringLiteral("qrc:/Tolvan/Pages/DesktopTrayPage.qml")), {}};
    const QString route = QStringLiteral("Tray Settings");
    // A page that fails to open is traced and goes no further; the tray's task still ends
    // normally.
    try {
      auto pushing = pushRoute(route, std::move(page));
      co_await std::move(pushing);
    } catch (const std::exception& e) {
      home::trace(home::q(std::string("tray: settings not opened: ") + e.what()));
    }
  } else if (action == "inbox") {
    co_await openBarPage(routes::kAnnouncements);
  } else if (action == "help") {
    PageSpec page{QUrl(QStringLiteral("qrc:/Tolvan/Pages/SupportPage.qml")),
                  {{"source", "appSupport"},
                   {"initialMessage", QString()},
                   {"initialCategory", "connection"}}};
    const QString route = QStringLiteral("Support Page");
    try {
      auto pushing = pushRoute(route, std::move(page));
      co_await std::move(pushing);
    } catch (const std::exception& e) {
      home::trace(home::q(std::string("tray: support not opened: ") + e.what()));
    }
  }
}

async::Task<> HomePageState::restoreThenLoad() {
  auto life = life_;
  // Not awaited: a slow token refresh must not hold back the restoring of local state.
  async::detach(MyAPI::ensureFreshToken());
  // History and preferred protocol come before the service steps. The status check and the launch
  // connect come last, because they read the selected service and protocol that the steps between
  // them settle.
  co_await VpnConnectionHistory::instance().load();
  co_await MyVPN::loadPreferredProtocol();
  if (!*life) co_return;
  // Services already in the list are refreshed early; with an empty list this step is skipped.
  if (!services_.empty() && revalidateServices) revalidateServices(false);
  co_await MyVPN::restoreActiveService();
  if (!*life) co_return;
  if (!services_.empty()) {
    // A selection that already exists is kept; the first service is a fallback for having none.
    if (!selectedService_) selectedService_ = services_.front();
    syncSelectedProtocolWithService();
    update();
  }
  co_await checkInitialVpnStatus();
  if (!*life) co_return;
  co_await autoConnectAtLaunchIfOnDemand();
}

async::Task<> HomePageState::autoConnectAtLaunchIfOnDemand() {
  auto life = life_;
  // Asked before the other conditions are tested. A launch that follows an in-app update
  // reconnects whatever the On Demand setting says.
  const bool afterUpdate = probes.consumeReconnectAfterUpdate
                               ? co_await probes.consumeReconnectAfterUpdate()
                               : co_await AppUpdater::instance().consumeReconnectAfterUpdate();
  if (!*life || connectState_ != ConnectState::disconnect || !MyAPI::auth() || services_.empty() ||
      !selectedService_)
    co_return;
  const bool onDemand = afterUpdate ? false : co_await KillSwitchSettings::isEnabled();
  if (!*life) co_return;
  // With neither reason to connect, the launch falls back to the tunnel the user last wanted, if
  // there is one to restore.
  if (!afterUpdate && !onDemand) {
    co_await restoreDesiredVpnAtLaunch();
    co_return;
  }
  // The state is tested again, since the user or a switch may have acted while the setting was
  // being read.
  if (switching_ || connectState_ != ConnectState::disconnect || !selectedService_ ||
      !MyVPN::canConnect(*selectedService_, selectedProtocol_))
    co_return;
  const std::string name = vpn::valueName(selectedProtocol_);
  trace(afterUpdate ? q("launch: reconnecting after an in-app update (" + name + ")")
                    : q("launch: On Demand on and no tunnel, auto-connecting " + name));
  co_await connect_();
}

async::Task<> HomePageState::restoreDesiredVpnAtLaunch() {
  auto life = life_;
  // Kept to reject a target that was read for one account and arrives after a change to another.
  const int revision = MyAPI::accountRevision().value();
  if (!probes.desiredRestoreTarget) co_return;
  const auto target = co_await probes.desiredRestoreTarget();
  if (!target || !*life || MyAPI::accountRevision().value() != revision ||
      connectState_ != ConnectState::disconnect || switching_ || attempts_.inFlight())
    co_return;
  const VPNProtocolType protocol = target->first;
  const std::string serviceId = target->second;
  const auto found =
      std::find_if(services_.begin(), services_.end(),
                   [&serviceId](const models::ActiveService& s) { return s.id == serviceId; });
  // The target is given up when its service has left the list or can no longer use that protocol;
  // no other service is tried in its place.
  if (found == services_.end() || !MyVPN::canConnect(*found, protocol)) co_return;
  trace(q("launch: restoring " + vpn::valueName(protocol) + " on " + serviceId +
          ": stopped without the customer"));
  // The connect arguments carry just the protocol. The service comes from the selection, so it has
  // to be set before connect_ runs, and the manager's own protocol is set to match.
  selectedService_ = *found;
  selectedProtocol_ = protocol;
  update();
  MyVPN::selectedProtocol_ = protocol;
  ConnectArgs args;
  args.protocol = protocol;
  co_await connect_(std::move(args));
}

QString HomePageState::missingRights() const {
  return services::ServiceRights::missing().value();
}

void HomePageState::dispose() {
  // The destructor calls this too, so a repeated call must do nothing. The flag falls before the
  // clean-up below, which makes callbacks that arrive meanwhile stand aside.
  if (!*life_) return;
  *life_ = false;
  // Ends the poll loop at its next wake-up, and marks the tunnel poll as not running.
  ++pollGeneration_;
  tunnelPollGeneration_ = 0;
  dropAutofixWindow();
  if (nopay_) nopay_->detach();
  // The listener ids are valid only after initState; a page that was never started has nothing to
  // remove.
  if (started_) {
    MyVPN::connectionRevision().removeListener(revisionListener_);
    MyAPI::accountRevision().removeListener(accountListener_);
    services::SplitExitNotice::unavailable().removeListener(splitExitListener_);
    services::ServiceRights::missing().removeListener(rightsListener_);
    services::ActiveServicesCacheService::instance().refreshRequests.removeListener(
        refreshListener_);
    removeListeners();
    services::HomeCardDismissals::instance().revision.removeListener(cardsListener_);
    services::SuspendedNoticeDismissals::instance().revision.removeListener(
        suspendedDismissListener_);
    // With the life flag down, this page's own context callback answers null. A context that is
    // not null therefore comes from a binding made by somebody else, which must stay.
    if (DesktopTray::instance().bound() && DesktopTray::instance().context() == nullptr)
      DesktopTray::instance().unbind();
  }
  if (DesktopTray::supported()) DesktopTray::instance().homeGone();
}

async::Task<> HomePageState::runPollTimer(int generation) {
  auto life = life_;
  while (true) {
    // Sleeps first, so the first tick comes one interval after the start. The test follows the
    // sleep, because disposal or a newer loop may have come during it.
    co_await MyVPN::sleep(HomePage::pollIntervalForTesting.value_or(HomePage::pollInterval));
    if (!*life || pollGeneration_ != generation) co_return;
    // The tick's requests count as background work.
    services::ClientDiagnostics::background([this] { servicesPollTick(); });
  }
}

TunnelHealthWatchdog& HomePageState::tunnelHealth() {
  // Built on first use and kept, so the watchdog's memory of earlier probes lasts as long as the
  // page.
  if (!tunnelHealth_) {
    std::weak_ptr<bool> life = life_;
    TunnelHealthWatchdog::Settings s;
    s.probe = [this] { return tunnelTrafficProbe(); };
    s.hasNetwork = [this] { return deviceHasNetwork("tunnel_health"); };
    s.isConnected = [this, life] {
      auto alive = life.lock();
      return alive && *alive && connectState_ == ConnectState::connect;
    };
    // Tells the watchdog that the tunnel is being worked on: an attempt is in flight or a
    // configuration is still being applied.
    s.busy = [this] { return attempts_.inFlight() || MyVPN::openConfigurationApplies > 0; };
    s.now = [] { return home::now(); };
    s.sleep = [](std::chrono::milliseconds d) { return MyVPN::sleep(d); };
    tunnelHealth_ = std::make_unique<TunnelHealthWatchdog>(std::move(s));
  }
  return *tunnelHealth_;
}

OfflineSpareClock& HomePageState::offlineSpare() {
  // 360,000 ms is six minutes, measured on the same clock as the rest of the page.
  if (!offlineSpare_)
    offlineSpare_ = std::make_unique<OfflineSpareClock>(360'000ms, [] { return home::now(); });
  return *offlineSpare_;
}

// --- What QML shows.

QStringList HomePageState::serviceNames() const {
  QStringList names;
  // A service without a location is shown by its id, so the names stay in step with the indexes of
  // services_.
  for (const auto& s : services_) names << q(s.location.empty() ? s.id : s.location);
  return names;
}

int HomePageState::selectedIndex() const {
  if (!selectedService_) return -1;
  for (size_t i = 0; i < services_.size(); ++i)
    if (services_[i].id == selectedService_->id) return static_cast<int>(i);
  return -1;
}

QString HomePageState::selectedServiceName() const {
  if (!selectedService_) return {};
  return q(selectedService_->location.empty() ? selectedService_->id : selectedService_->location);
}

std::optional<models::ActiveService> HomePageState::runningService() const {
  // The service whose tunnel is up may differ from the selected one. An id that is no longer in
  // the list yields nothing, apart from the free case below.
  const std::string& id = MyVPN::activeServiceId;
  if (id.empty()) return std::nullopt;
  for (const auto& s : services_)
    if (s.id == id) return s;
  // A free tunnel can run under an id other than that of its list entry. An active "free:7"
  // without an exact match is shown as the "free:saved" entry.
  if (id.starts_with("free:"))
    for (const auto& s : services_)
      if (s.id == kFreeSavedServiceId) return s;
  return std::nullopt;
}

int HomePageState::headingIndex() const {
  // The running service takes precedence over the selection; the selection is used when nothing
  // runs or the running service is not listed.
  if (const auto running = runningService())
    for (size_t i = 0; i < services_.size(); ++i)
      if (services_[i].id == running->id) return static_cast<int>(i);
  return selectedIndex();
}

QString HomePageState::headingServiceName() const {
  const auto running = runningService();
  const std::optional<models::ActiveService>& shown = running ? running : selectedService_;
  if (!shown) return {};
  return q(shown->location.empty() ? shown->id : shown->location);
}

QString HomePageState::protocolName() const {
  return q(vpn::displayName(selectedProtocol_));
}

void HomePageState::setServices(std::vector<models::ActiveService> services) {
  services_ = std::move(services);
  // Records the account under which this list was stored.
  servicesLoadedUnder_ = AccountSnapshot::capture();
  servicesLoading_ = false;
  if (selectedService_) {
    // The selection is a copy, so it is replaced by the new object with the same id. With "b"
    // selected, a new list of "a" and "c" leaves it empty here, and the next step picks "a".
    const std::string id = selectedService_->id;
    selectedService_.reset();
    for (const auto& s : services_)
      if (s.id == id) selectedService_ = s;
  }
  if (!selectedService_ && !services_.empty()) selectedService_ = services_.front();
  syncSelectedProtocolWithService();
  update();
}

void HomePageState::selectServiceAt(int index) {
  // The index comes from QML and may refer to a list that has since shrunk; one out of range is
  // ignored.
  if (index < 0 || index >= static_cast<int>(services_.size())) return;
  async::detach(selectService(services_[static_cast<size_t>(index)]));
}

void HomePageState::showNotice(const QString& text, std::optional<std::string> blocked) {
  // A reason in `blocked` ties the notice to that reason, and noticeText then shows it just while
  // the reason holds. Without one the notice stays until it is dropped or replaced.
  notice_ = text;
  noticeBlocked_ = std::move(blocked);
  update();
}

void HomePageState::dropNotice() {
  notice_.clear();
  noticeBlocked_.reset();
}

QString HomePageState::noticeText() const {
  // Hides the text without erasing it. A notice for "please_select_location" goes blank once a
  // service is selected, and would show again if the selection were lost before dropNotice runs.
  if (noticeBlocked_ && ringBlockedReason() != noticeBlocked_) return {};
  return notice_;
}

std::optional<std::string> HomePageState::ringBlockedReason() const {
  // A block exists in the off state alone. In the other states a press stops, cancels or waits, so
  // there is nothing to refuse.
  if (connectState_ != ConnectState::disconnect) return std::nullopt;
  if (!selectedService_) return "please_select_location";
  if (MyVPN::canConnect(*selectedService_, selectedProtocol_)) return std::nullopt;
  return MyVPN::connectBlockedReasonKey(*selectedService_, selectedProtocol_);
}

void HomePageState::onSignedOut() {
  servicesLoading_ = false;
  // The selection goes together with the list, so the screen shows nothing of the old account
  // while the tunnel is still being stopped.
  selectedService_.reset();
  services_.clear();
  update();
  // A tunnel still coming up belongs to the account that left as much as one
  // that is up: stop both, or the next user finds it running.
  if (connectState_ == ConnectState::connect || connectState_ == ConnectState::connecting) {
    DisconnectArgs args;
    args.source = DisconnectSource::app;
    async::detach(disconect_(std::move(args)));
  }
}

std::string HomePageState::tunnelServiceId() const {
  // The id of the running tunnel wins over the selection, which the user may have moved since.
  if (!MyVPN::activeServiceId.empty()) return MyVPN::activeServiceId;
  return selectedService_ ? selectedService_->id : std::string();
}

std::string HomePageState::kind() const {
  return wireId(selectedProtocol_);
}

void HomePageState::reportPowerBlocked(const std::string& reason, const std::string& action) {
  nlohmann::ordered_json props;
  props["action"] = action;
  props["reason"] = reason;
  // The id is left out when no service is selected, as in a guest's press.
  if (selectedService_) props["service_id"] = selectedService_->id;
  props["kind"] = kind();
  services::AppActionEvents::send("ui_action", std::move(props));
}

// --- The power button.

void HomePageState::pressConnectButton() {
  // The user's own press decides; an updater's waiting request goes.
  updaterReconnectUntilMs_.reset();
  // The ring's press and the tray's words come through here alike, so both meet the same refusals.
  async::detach(pressConnectButton_());
}

async::Task<> HomePageState::pressConnectButton_() {
  auto life = life_;
  // The gates below run in a fixed order: the test, the sign-in, a running switch, the loading
  // list, the empty list, the refusals. Those that refuse the press clear ringPressed_ and update,
  // or the ring would stay drawn as pressed.
  if (nopay().ringTapped()) {
    // The test took the press.
    ringPressed_ = false;
    update();
    co_return;
  }
  if (!MyAPI::auth()) {
    ringPressed_ = false;
    update();
    reportPowerBlocked("guest", "power_button_guest");
    co_await nopay().guestRing();
    co_return;
  }
  // A new press by the user gives the automatic retry back and tells the health watchdog that this
  // session was asked for by hand.
  stuckRetryUsed_ = false;
  tunnelHealth().userConnected();
  // During a switch a press means stop, but just while the new tunnel is coming up. The flag is
  // set before the stop, so the switch can see it as soon as it resumes.
  if (switching_ && connectState_ == ConnectState::connecting) {
    trace(QStringLiteral("button: stop during a switch"));
    switchOverriddenByButton_ = true;
    co_await disconect_();
    co_return;
  }
  if (switching_) {
    trace(QStringLiteral("button: tap ignored, switch in progress"));
    ringPressed_ = false;
    update();
    co_return;
  }
  // Tested before the empty list: a list still loading may be empty as well, and the press would
  // then lead to adding a server.
  if (servicesLoading_) {
    trace(QStringLiteral("button: tap ignored, services still loading"));
    reportPowerBlocked("services_loading");
    ringPressed_ = false;
    update();
    co_return;
  }
  trace(q("button: tap, state=" + valueName(connectState_)));
  if (services_.empty()) {
    co_await addNewServer_(false);
    co_return;
  }
  // A service that came up since it was last asked answers this call, and
  // one that refused this user may admit them now (a session now active).
  if (connectState_ == ConnectState::disconnect &&
      (services::ServiceRights::serviceAway() || services::ServiceRights::refused())) {
    co_await services::ServiceRights::askAgain();
    if (!*life) co_return;
  }
  // The refusal has already been shown when this returns true. The test is limited to the off
  // state, so a missing right does not prevent stopping a tunnel.
  if (connectState_ == ConnectState::disconnect && ringRefusesConnect()) co_return;
  sheet_.jumpTo(0.1);
  switch (connectState_) {
    case ConnectState::connect: {
      // With On Demand active the press does not stop the tunnel; the user gets an explanation
      // instead.
      const bool killSwitch = probes.killSwitchEnabled ? co_await probes.killSwitchEnabled()
                                                       : co_await KillSwitchSettings::isEnabled();
      if (!*life) co_return;
      if (killSwitch) {
        showNotice(tr_("connect_on_demand_disconnect_warning_body"));
        ringPressed_ = false;
        update();
        co_return;
      }
      co_await disconect_();
      co_return;
    }
    case ConnectState::connecting:
      reportPowerBlocked("user_tap", "connect_cancelled");
      co_await disconect_();
      co_return;
    case ConnectState::disconnect:
      co_await connectFromRing();
      co_return;
    // A stop is already under way, and the press adds nothing to it.
    case ConnectState::disconnecting:
      co_return;
  }
}

// The ring's refusals of a connect from the off state: a missing right, or
// no service the selected protocol can connect.
bool HomePageState::ringRefusesConnect() {
  // Without the network right no protocol can set up a tunnel: say so
  // rather than start an attempt that fails on its routes.
  if (!missingRights().isEmpty()) {
    // The three traces tell apart a service that does not answer, one that refuses this user and a
    // right the program lacks; the screen shows the text from missingRights in each case.
    trace(services::ServiceRights::serviceAway()
              ? QStringLiteral("button: connect refused, no service answers")
          : services::ServiceRights::refused()
              ? QStringLiteral("button: connect refused, the service refuses this user")
              : QStringLiteral("button: connect refused, the program lacks its network right"));
    ringPressed_ = false;
    setHomeError(missingRights());
    update();
    return true;
  }
  if (!selectedService_ || !MyVPN::canConnect(*selectedService_, selectedProtocol_)) {
    ringPressed_ = false;
    // Raises the sheet to the height the tray's "choose" action uses, so the user can pick another
    // service.
    sheet_.jumpTo(0.6);
    const std::optional<std::string> reason = ringBlockedReason();
    trace(q("button: cannot connect (" + reason.value_or("unknown") + ")"));
    reportPowerBlocked(reason.value_or("unknown"));
    // The notice is bound to its reason, so it disappears once the user has removed the obstacle.
    if (reason) showNotice(tr_(*reason), reason);
    update();
    return true;
  }
  return false;
}

// A press in the off state: the tunnel of the selected service already up
// is adopted, else the attempt starts.
async::Task<> HomePageState::connectFromRing() {
  auto life = life_;
  // The selection is present here: ringRefusesConnect has returned false, which it does not do
  // without one.
  const std::string selectedId = selectedService_->id;
  bool adopted = false;
  // The status is asked just when the active tunnel belongs to the selected service; a tunnel of
  // another service must not be adopted.
  if (MyVPN::activeServiceId == selectedId) {
    const ConnectionStatus status = co_await MyVPN::status();
    adopted = status == ConnectionStatus::connected;
  }
  if (!*life) co_return;
  if (adopted) {
    trace(QStringLiteral("button: tunnel already up for this VPN, adopting"));
    ringPressed_ = false;
    connectState_ = ConnectState::connect;
    // An adopted tunnel may run over another protocol than the one on the page, so the page takes
    // the manager's.
    if (MyVPN::selectedProtocol_) selectedProtocol_ = *MyVPN::selectedProtocol_;
    update();
    co_return;
  }
  ConnectArgs args;
  // Marks the attempt as the user's own, which is what allows the retry through the free pair in
  // showConnectRefused.
  args.userInitiated = true;
  co_await connect_(std::move(args));
}

// --- The connect.

// What the page shows of an attempt: the origin of its errors and the
// ring's state before it.
struct HomePageState::ShownConnect {
  // Shared through a pointer, because the cancel and restore callbacks may run after the coroutine
  // step that created them has ended.
  ConnectAttemptPtr attempt;
  HomeErrorOrigin origin;
  // Written by showConnectBegun before the ring changes; admitConnect uses it to decide whether an
  // offline watch is wanted.
  ConnectState previous = ConnectState::disconnect;
};

async::Task<> HomePageState::connect_(ConnectArgs args) {
  // One attempt runs through four steps: shown, admitted with a service, called, then followed or
  // refused. The steps after the first return early when the attempt is no longer theirs.
  if (!beginConnectAttempt(args)) co_return;
  auto shown = std::make_shared<ShownConnect>();
  shown->origin = HomeErrorOrigin{AccountSnapshot::capture()};
  reconnectingInPlace_ = false;
  const AccountSnapshot account = AccountSnapshot::capture();
  // Read before the arguments are moved into the attempt, since the trace below still needs it.
  const VPNProtocolType protocol = args.protocol.value_or(selectedProtocol_);
  shown->attempt = attempts_.begin(std::move(args), [account] { return account.isCurrent(); });
  // An attempt is not started while another call runs. The ring is released, and the running
  // attempt keeps the screen.
  if (!shown->attempt) {
    trace(q("connect: " + vpn::valueName(protocol) + " skipped, a call is already running"));
    if (ringPressed_) {
      ringPressed_ = false;
      update();
    }
    co_return;
  }
  showConnectBegun(shown);
  std::optional<models::ActiveService> service = co_await admitConnect(shown);
  if (!service) co_return;
  const bool called = co_await callConnect(shown, *service);
  if (!called) co_return;
  // The answer has three cases: false is a refusal, true is acceptance, and none means the call
  // gave no verdict. The last goes on as well, and the tunnel's status then decides.
  if (shown->attempt->answer && !*shown->attempt->answer) {
    co_await showConnectRefused(shown, *service);
    co_return;
  }
  co_await followConnectStart(shown);
}

bool HomePageState::beginConnectAttempt(const ConnectArgs& args) {
  if (!holds(args.isCurrent)) return false;
  // A connect for a given service is valid just while that service is still selected; otherwise it
  // would bring up a tunnel the page does not show.
  if (args.service && (!selectedService_ || selectedService_->id != args.service->id)) return false;
  // A connect without an ownership check is a flow of its own and makes older flows stale. One
  // with a check belongs to a running flow, which must not invalidate itself.
  if (!args.isCurrent) ++flowSeq_;
  return true;
}

void HomePageState::showConnectCancelled(const ShownConnect& shown) {
  connectPending_ = false;
  ringPressed_ = false;
  // The ring shows disconnecting, not off, because the withdrawn attempt is still being wound up.
  connectState_ = ConnectState::disconnecting;
  setHomeError(tr_("connection_timeout_please_try_again"), shown.origin);
  update();
}

// The ring shows the attempt, which claims the next tunnel operation; a
// caller that can time the attempt out is given its cancel.
void HomePageState::showConnectBegun(const std::shared_ptr<ShownConnect>& shown) {
  const ConnectAttemptPtr& a = shown->attempt;
  connectPending_ = true;
  // Has to come before the ring turns to connecting, or the earlier state would be lost.
  shown->previous = connectState_;
  ringPressed_ = false;
  connectState_ = ConnectState::connecting;
  dropStaleSwitchError();
  // What earlier flows would still say is past: this connect speaks now.
  setHomeError(std::nullopt, shown->origin);
  dropNotice();
  // Moves the limit that setHomeError tests. If an older flow began at 100 and this one at 250,
  // the older flow's late error is dropped. The maximum keeps the limit from moving back.
  homeErrorSince_ = std::max(homeErrorSince_, shown->origin.began);
  killSwitchBlocked_ = false;
  update();
  attempts_.claim(a);
  if (!a->args.onPendingAttempt) return;
  // The screen changes only if the attempt really was withdrawn; a cancel that comes too late
  // leaves it alone.
  const auto cancel = [this, shown, cancelled = attempts_.admissionCancel(a)] {
    if (cancelled()) showConnectCancelled(*shown);
  };
  const auto pending = [a] { return a->admissionPending; };
  a->args.onPendingAttempt(cancel, pending);
}

// The service to connect, fresh from the API unless the caller gave it;
// none when the attempt ends here.
async::Task<std::optional<models::ActiveService>> HomePageState::admitConnect(
    std::shared_ptr<ShownConnect> shown) {
  auto life = life_;
  const ConnectAttemptPtr a = shown->attempt;
  const Check attemptTest = attempts_.attemptCheck(a);
  // The exits without a service release the attempt while the page lives, otherwise later attempts
  // would find a call still running.
  if (!attemptTest()) {
    a->admissionPending = false;
    attempts_.release(*a);
    co_return std::nullopt;
  }
  // The offline watch is for connects from the off state. It runs beside the reading of the
  // service, so a device without a network need not wait for the full limits.
  if (shown->previous == ConnectState::disconnect) {
    const std::function<void()> restore = [this, shown, life, attemptTest] {
      // Once the apply has been opened the ring is no longer put back from here, since the
      // manager's call then decides the state.
      if (shown->attempt->apply || !*life || !attemptTest()) return;
      connectState_ = shown->previous;
      setHomeError(tr_("connect_no_internet"), shown->origin);
      update();
    };
    async::detach(watchOfflineDuringConnect(a, attemptTest, attempts_.stop(a),
                                            ConnectAttempts::ownIntent(a),
                                            ConnectAttempts::ownOperation(a), restore));
  }
  std::optional<models::ActiveService> service = a->args.service;
  if (!service && !selectedService_) {
    a->admissionPending = false;
    attempts_.release(*a);
    co_return std::nullopt;
  }
  if (!service) {
    // C++ does not allow co_await inside a catch block, so the exception is kept and dealt with
    // after it.
    std::exception_ptr failure;
    try {
      service = co_await freshServiceForConnect(attemptTest);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A failure is passed on just while this attempt still owns the operation. One that has been
      // overtaken ends quietly, because its error would concern a screen that now shows something
      // else.
      const bool current = *life && attempts_.operation() == a->start && attemptTest();
      if (*life) attempts_.release(*a);
      if (current) std::rethrow_exception(failure);
      // If the offline watch is stopping this attempt, its stop is waited for, so connect_ does
      // not return while that stop is still running.
      if (a->offlineAbort) co_await *a->offlineAbort;
      co_return std::nullopt;
    }
  }
  a->admissionPending = false;
  if (!*life) co_return std::nullopt;
  // The read may have taken seconds, and a newer operation or a lost owner in that time ends the
  // attempt before the manager is called.
  if (!(attempts_.operation() == a->start && attemptTest())) {
    attempts_.release(*a);
    if (a->offlineAbort) co_await *a->offlineAbort;
    co_return std::nullopt;
  }
  trace(q("connect: " + vpn::valueName(a->protocol) + " for " + service->id));
  co_return service;
}

// The manager's connect under the protocol's call limit; a caller that can
// time the attempt out may withdraw the connect the apply still holds.
async::Task<bool> HomePageState::callConnect(std::shared_ptr<ShownConnect> shown,
                                             models::ActiveService service) {
  const ConnectAttemptPtr a = shown->attempt;
  // Opens the second phase. The caller's cancel from the admission phase no longer fits, so a new
  // pair of callbacks replaces it below.
  attempts_.openApply(a);
  if (a->args.onPendingAttempt) {
    const auto cancel = [this, shown, cancelled = attempts_.pendingConnectCancel(a)] {
      if (cancelled()) showConnectCancelled(*shown);
    };
    const auto pending = [a] { return a->pendingCancellable; };
    a->args.onPendingAttempt(cancel, pending);
  }
  co_return co_await attempts_.call(a, std::move(service), HomePage::connectCallLimit(a->protocol));
}

// The manager refused: a free service may take its pair's other route,
// else the home error says why.
async::Task<> HomePageState::showConnectRefused(std::shared_ptr<ShownConnect> shown,
                                                models::ActiveService service) {
  auto life = life_;
  const ConnectAttemptPtr a = shown->attempt;
  const std::string name = vpn::valueName(a->protocol);
  const auto& result = MyVPN::lastConnectResult;
  // A newer attempt already owns the ring and its messages, so nothing is written here, not even
  // the off state.
  if (result && result->reason() == vpn::ConnectResultReason::superseded) {
    trace(q("connect: " + name + " superseded by a newer attempt, leaving the screen to it"));
    co_return;
  }
  const std::string detail = result ? result->detail().value_or("") : std::string();
  trace(q("connect: " + name + " failed: " + (detail.empty() ? std::string("-") : detail)));
  // The retry calls connect_, which can be refused and arrive here again. The flag lets that inner
  // refusal skip this block, so there is one retry and no recursion.
  if (a->args.userInitiated && service.isFree() && !freePairRetryRunning_) {
    const Check retryTest = [this, life, a, owner = attempts_.ownerCheck(a)] {
      return *life && attempts_.operation() == a->start && owner();
    };
    // The copy fixes the protocol and service of the failed attempt, so a selection changed
    // meanwhile does not redirect the retry.
    auto again = std::make_shared<ConnectArgs>(a->args);
    again->protocol = a->protocol;
    again->service = service;
    again->userInitiated = true;
    const std::function<async::Task<bool>()> connectAgain = [this, again] {
      return connectAgainThroughPair(again);
    };
    freePairRetryRunning_ = true;
    std::optional<bool> tookOver;
    try {
      tookOver = co_await services::FreePairFallback::retryOnHome(detail, retryTest, connectAgain);
    } catch (...) {
      // The flag must fall on a throw as well, or later refusals would get no retry.
      if (*life) freePairRetryRunning_ = false;
      throw;
    }
    if (!*life) co_return;
    freePairRetryRunning_ = false;
    // Tests whether there is a result, not what it is: a retry that ran and failed has shown its
    // own error through connect_. An empty result means no retry took place, and the refusal is
    // reported below.
    if (tookOver) co_return;
  }
  if (detail.rfind("free_error:", 0) == 0) {
    failFreeConnect(detail, shown->origin, a->args.service ? a->args.service : selectedService_);
    co_return;
  }
  const bool permission = detail.find("VPN_PERMISSION_DENIED") != std::string::npos;
  std::optional<MacSysextIssue> sysext = macSysextIssueOf(detail);
  // The general failed case brings no special help on the screen, so it is shown as an ordinary
  // error.
  if (sysext == MacSysextIssue::failed) sysext.reset();
  connectPending_ = false;
  ringPressed_ = false;
  connectState_ = ConnectState::disconnect;
  // A refusal text from the rights service is preferred to the text derived from the detail, being
  // the more exact cause.
  const QString refused = services::ServiceRights::refusalText(detail);
  setHomeError(refused.isEmpty() ? connectFailureText(detail, service) : refused, shown->origin,
               permission, sysext);
  update();
  announceConnectFailure();
}

// The manager took the connect: the ring shows the tunnel's state, the
// health checks start once it is up, and a tunnel still coming up is watched.
async::Task<> HomePageState::followConnectStart(std::shared_ptr<ShownConnect> shown) {
  auto life = life_;
  const ConnectAttemptPtr a = shown->attempt;
  const Check attemptTest = attempts_.attemptCheck(a);
  // The status comes from the tunnel itself, because an accepted call does not yet mean that the
  // tunnel is up.
  const ConnectionStatus status = co_await MyVPN::status(attemptTest, true);
  if (!*life || attempts_.operation() != a->start || !attemptTest()) co_return;
  // Without a verdict from the call, a tunnel that is down is the failure. After an accepted call
  // the same status is shown as it is, with no error.
  if (!a->answer && status == ConnectionStatus::disconnected) {
    connectPending_ = false;
    ringPressed_ = false;
    connectState_ = ConnectState::disconnect;
    setHomeError(tr_("connection_error_check_internet"), shown->origin);
    update();
    announceConnectFailure();
    co_return;
  }
  trace(q("connect: " + vpn::valueName(a->protocol) +
          " started, tunnel=" + vpn::valueName(status)));
  ringPressed_ = false;
  // stateOf would turn unknown into off; right after a started connect the ring stays connecting
  // and the watch below finds out.
  connectState_ = status == ConnectionStatus::unknown ? ConnectState::connecting : stateOf(status);
  if (connectState_ == ConnectState::connect) {
    // Runs before tunnelCameUp, because it may recognise the switch error by the home error text
    // that tunnelCameUp clears.
    dropSwitchErrorIfTunnelReplaced();
    tunnelCameUp();
  }
  update();
  // The manager announces the new tunnel while this call still runs, so the
  // status check of that announcement stood aside: start the health checks.
  if (connectState_ == ConnectState::connect && !tunnelPollRunning()) {
    tunnelHealth().sessionStarted();
    startTunnelPoll();
    async::detach(verifyTunnelHealth());
  }
  // The watch gets the attempt's own checks and stop, so when it gives up it can stop this tunnel
  // and not one that has replaced it.
  if (status == ConnectionStatus::connecting || status == ConnectionStatus::unknown) {
    WatchArgs watch;
    watch.isCurrent = attemptTest;
    watch.ownerCurrent = attempts_.ownerCheck(a);
    watch.capturedStop = attempts_.stop(a);
    watch.onOwnIntent = ConnectAttempts::ownIntent(a);
    watch.onOwnOperation = ConnectAttempts::ownOperation(a);
    watch.onPendingAttempt = a->args.onPendingAttempt;
    co_await waitForConnection(std::move(watch));
  }
}

async::Task<services::DataOrFailure<std::vector<models::ActiveService>>>
HomePageState::readActiveServices(services::ScopePtr scope, Check requestTest) {
  if (probes.readActiveServices) return probes.readActiveServices(std::move(scope), requestTest);
  return MyAPI::getActiveServices(std::move(scope), true, std::move(requestTest));
}

async::Task<models::ActiveService> HomePageState::freshServiceForConnect(Check isCurrent) {
  using services::ActiveServicesCacheService;
  using Read = services::DataOrFailure<std::vector<models::ActiveService>>;
  const auto ownershipLost = [] { return services::StateError("Autofix ownership changed"); };
  // Requires a selected service, which is copied below; admitConnect has ended the attempt before
  // this if there was none.
  if (!holds(isCurrent)) throw ownershipLost();
  auto life = life_;
  // A copy, since the selection can change during the read. It is also the answer when the read
  // times out or does not contain the service.
  const models::ActiveService captured = *selectedService_;
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  const AccountSnapshot account = AccountSnapshot::capture();
  // The request number and the cache counter show whether another list load or refresh happened
  // meanwhile; its result would be newer than this one.
  const int requestSeq = servicesRequestSeq_;
  const auto cacheCounterNow = [] {
    return ActiveServicesCacheService::instance().refreshRequests.value();
  };
  const int cacheCounter = cacheCounterNow();
  // Shared with the request's check. It is switched off after the wait, so a read that outlives
  // its limit sees that its result is no longer wanted.
  auto active = std::make_shared<bool>(true);
  const auto unchanged = [this, account, requestSeq, cacheCounter, cacheCounterNow] {
    return MyAPI::accountRevision().value() == account.revision &&
           MyAPI::accessTokenOwner(MyAPI::accessToken) == account.owner &&
           servicesRequestSeq_ == requestSeq && cacheCounterNow() == cacheCounter;
  };
  const Check requestTest = [active, life, isCurrent, unchanged] {
    return *active && *life && holds(isCurrent) && unchanged();
  };
  // The wait is 2.5 seconds when the tolvanOrvix protocol or split tunnelling is in use and the
  // service allows "tolvan-orvix", otherwise 8 seconds. Another protocol without split tunnelling
  // thus waits up to 8,000 ms.
  const bool core = selectedProtocol_ == VPNProtocolType::tolvanOrvix || captured.splitTunneling;
  const auto limit = core && captured.allowsVpnProtocol("tolvan-orvix") ? 2'500ms : 8'000ms;
  const auto started = now();
  auto read = readActiveServices(scope, requestTest);
  const std::optional<Read> answer = co_await withLimit<Read>(std::move(read), limit);
  *active = false;
  // Taken once after the wait and used on both paths: a lost owner throws, while a mere timeout
  // goes on with the cached service.
  const bool owned = holds(isCurrent) && scope->isCurrentNativeSession();
  if (!answer) {
    if (!owned) throw ownershipLost();
    trace(q("fresh services: read timed out after " + std::to_string(limit.count()) +
            "ms, using the cached service"));
    co_return captured;
  }
  trace(q("fresh services: " + std::string(answer->isSuccess() ? "ok" : "failed") + " in " +
          std::to_string((now() - started).count()) + "ms"));
  if (!owned) throw ownershipLost();
  if (*life && MyAPI::auth() && unchanged() && answer->isSuccess()) {
    const std::vector<models::ActiveService> list =
        answer->data.value_or(std::vector<models::ActiveService>());
    const auto entry = std::find_if(list.begin(), list.end(), [&](const models::ActiveService& s) {
      return s.id == captured.id;
    });
    // A degraded list, or one without this service, does not replace the stored list; the connect
    // goes on with the captured copy.
    if (ActiveServicesCacheService::isResponseDegraded(list, services_) || entry == list.end())
      co_return captured;
    const models::ActiveService fresh = *entry;
    const std::optional<std::string> running =
        MyVPN::activeServiceId.empty() ? std::nullopt
                                       : std::optional<std::string>(MyVPN::activeServiceId);
    // The order shown to the user is rebuilt from the history, and the running service is
    // considered for pinning.
    services_ = VpnConnectionHistory::instance().sorted(
        list, MyVPN::pinnedServiceId(running, services_, MyVPN::splitTunnelActive));
    selectedService_ = fresh;
    // Outdates reads that started earlier: their own comparison of the number fails, so they
    // cannot put an older list over this one.
    ++servicesRequestSeq_;
    co_await ActiveServicesCacheService::instance().save(services_);
    if (*life && holds(isCurrent)) update();
    co_return fresh;
  }
  // The fresh answer could not be used, but the list may have been renewed by another load; its
  // entry is preferred to the older copy.
  for (const auto& s : services_)
    if (s.id == captured.id) co_return s;
  co_return captured;
}

async::Task<bool> HomePageState::connectAgainThroughPair(std::shared_ptr<ConnectArgs> args) {
  trace(QStringLiteral("connect: FREE single route failed, retrying through the RU entry"));
  co_await connect_(*args);
  // connect_ returns nothing, so the outcome is read from the manager. Success also requires an
  // active id that begins with "free:", which rules out a different service having come up.
  const auto& result = MyVPN::lastConnectResult;
  co_return result &&
      result->reason() ==
          vpn::ConnectResultReason::success&& MyVPN::activeServiceId.rfind("free:", 0) == 0;
}

async::Task<> HomePageState::watchOfflineDuringConnect(ConnectAttemptPtr a, Check attemptTest,
                                                       PreparedStop stop, Adopt adoptIntent,
                                                       Adopt adoptOperation,
                                                       std::function<void()> restore) {
  auto life = life_;
  const bool offline = co_await services::ConnectionCheck::definitelyOffline();
  // The finding may arrive late. It counts just for the same operation while the ring still shows
  // connecting.
  if (!offline || !*life || attempts_.operation() != a->start || !attemptTest() ||
      connectState_ != ConnectState::connecting)
    co_return;
  auto done = async::Completer<>::create();
  // Published before the stop begins, so that admitConnect can wait for it.
  a->offlineAbort = done;
  try {
    co_await abortConnectOffline(stop, attemptTest, adoptIntent, adoptOperation, restore);
  } catch (...) {
    // Completed on the failure path as well, otherwise an admitConnect waiting for it would never
    // resume.
    done->complete();
    throw;
  }
  done->complete();
}

async::Task<> HomePageState::abortConnectOffline(PreparedStop stop, Check isCurrent,
                                                 Adopt adoptIntent, Adopt adoptOperation,
                                                 std::function<void()> restore) {
  auto life = life_;
  // The origin is taken before the stop, so its message is dropped if a newer connect or another
  // account follows.
  const HomeErrorOrigin origin{AccountSnapshot::capture()};
  if (!*life || !holds(isCurrent)) co_return;
  trace(QStringLiteral("connect: no internet at all, stopping the attempt"));
  services::AutofixTrigger::markOffline();
  // The stop is bound to this attempt through its check and prepared stop, which keeps it from
  // acting for a later one.
  DisconnectArgs args = ownedAppStop(isCurrent, stop, adoptIntent, adoptOperation);
  bool failed = false;
  try {
    co_await disconect_(std::move(args));
  } catch (...) {
    failed = true;
  }
  if (!*life) co_return;
  if (failed) {
    if (!holds(isCurrent)) co_return;
    setHomeError(tr_("disconnect_stop_unconfirmed"), origin);
    update();
    restore();
    co_return;
  }
  if (!holds(isCurrent)) co_return;
  // The stop may end without the ring being off; then the restore callback puts the earlier state
  // back where it still may.
  if (connectState_ == ConnectState::disconnect) {
    setHomeError(tr_("connect_no_internet"), origin);
    update();
    announceConnectFailure();
  } else {
    restore();
  }
}

void HomePageState::failFreeConnect(const std::string& detail, const HomeErrorOrigin& origin,
                                    std::optional<models::ActiveService> service) {
  // Without a recorded error the reason is cut from the detail: "free_error:" is 11 characters
  // long, so "free_error:busy" gives "busy".
  const services::FreeVpnError error = services::FreeVpnConnection::lastError.value_or(
      services::FreeVpnError{q(detail.substr(11)), QString(), std::nullopt});
  connectPending_ = false;
  nlohmann::ordered_json props;
  props["placement"] = "home";
  props["reason"] = error.reason.toStdString();
  services::FreeAnalytics::track("free_connect_failed", std::move(props));
  ringPressed_ = false;
  connectState_ = ConnectState::disconnect;
  setHomeError(error.describe(), origin);
  update();
  announceConnectFailure();
  // The problem is shown on its own, after the ring and the error are settled, so the connect does
  // not wait for the user.
  if (service) async::detach(showFreeProblem(error, std::move(*service)));
}

std::string connectFailureKey(const std::string& detail) {
  const auto has = [&](const char* text) { return detail.find(text) != std::string::npos; };
  // The first match wins, so the order matters. A system extension issue without a text of its own
  // falls through to the tests below.
  if (const auto issue = macSysextIssueOf(detail))
    if (auto key = macSysextErrorKey(*issue)) return *key;
  if (has("VPN_PERMISSION_DENIED")) return "vpn_permission_denied";
  if (has("ROUTES_NOT_APPLIED")) return "orvix_routes_not_applied";
  // These markers must stand at the start of the detail, while the ones tested with has() may
  // appear anywhere in it.
  if (detail.rfind("LINUX_DAEMON_NOT_RUNNING", 0) == 0) return "linux_daemon_not_running";
  if (detail.rfind("LINUX_DAEMON_ACCESS_DENIED", 0) == 0) return "linux_daemon_access_denied";
  if (MyVPN::isPreviousStopPending(detail)) return "connect_previous_stop_unconfirmed";
  // A company service that cannot connect says why; the network is not to blame.
  if (detail.rfind("Company access or routing policy is unavailable", 0) == 0)
    return "connect_company_policy_unavailable";
  if (detail.rfind("Company activity notice was not accepted", 0) == 0)
    return "connect_company_notice_declined";
  // Every carrier to the node failed while the window itself reached the
  // service: the node is what did not answer (or turned the dials away),
  // not the user's network.
  if (has("(carrier failure: refused)")) return "connect_node_refused";
  // Must come after the test for refused, whose text also contains this prefix and would otherwise
  // be reported as unanswered.
  if (has("(carrier failure: ")) return "connect_node_unanswered";
  return "connection_error_check_internet";
}

QString nodeText(const std::string& key, const std::optional<models::ActiveService>& service) {
  std::string node =
      service ? servicePlaceName(*service, Translations::instance().locale().toStdString())
              : std::string();
  // The place name comes first and the label second; with both empty the other overload uses a
  // text that names no node.
  if (node.empty() && service) node = service->label;
  return nodeText(key, node);
}

QString nodeText(const std::string& key, const std::string& node) {
  // The key with the suffix is a text of its own: "connect_node_refused" becomes
  // "connect_node_refused_unnamed".
  if (node.empty()) return app::tr(q(key + "_unnamed"));
  return app::tr(q(key), {{"node", q(node)}});
}

QString connectFailureText(const std::string& detail,
                           const std::optional<models::ActiveService>& service) {
  const std::string key = connectFailureKey(detail);
  // Just these two texts have a place for the node's name; the others are translated as they are.
  if (key != "connect_node_unanswered" && key != "connect_node_refused") return tr_(key);
  return nodeText(key, service);
}

namespace {
std::string reconnectReasonKey(const std::optional<std::string>& lastError) {
  // A missing error counts as unanswered, the weaker of the two statements.
  const bool refused = lastError && lastError->find("refused") != std::string::npos;
  return refused ? "reconnecting_node_refused" : "reconnecting_node_unanswered";
}
}  // namespace

QString reconnectReasonText(const std::optional<std::string>& lastError,
                            const std::optional<models::ActiveService>& service) {
  return nodeText(reconnectReasonKey(lastError), service);
}

QString reconnectReasonText(const std::optional<std::string>& lastError, const std::string& node) {
  return nodeText(reconnectReasonKey(lastError), node);
}

// --- Home errors.

void HomePageState::setHomeError(std::optional<QString> text, std::optional<HomeErrorOrigin> origin,
                                 bool vpnPermissionDenied,
                                 std::optional<MacSysextIssue> macSysext) {
  // A message from another account, or from a flow older than the current limit, is dropped
  // without a trace. This covers clearing too: an old flow cannot remove a newer error. A call
  // without an origin skips both tests.
  if (origin && !origin->isCurrent()) return;
  if (origin && origin->began < homeErrorSince_) return;
  if (!text) {
    homeError_.reset();
    homeErrorOrigin_.reset();
    homeErrorPermissionDenied_ = false;
    homeErrorMacSysext_.reset();
    // The number moves on clearing as well, so code that remembered it can tell that its error has
    // gone.
    ++homeErrorSeq_;
    return;
  }
  // The same text for the same account keeps its number and counts as one continuing error. An
  // error without an origin does not meet this and gets a new number.
  const bool same = homeError_ == text && homeErrorOrigin_ && homeErrorOrigin_->isCurrent() &&
                    origin && homeErrorOrigin_->account.revision == origin->account.revision &&
                    homeErrorOrigin_->account.owner == origin->account.owner;
  if (!same) ++homeErrorSeq_;
  // The error is newer than a notice under it, which must not show again once it goes.
  dropNotice();
  homeError_ = text;
  homeErrorOrigin_ = origin;
  homeErrorPermissionDenied_ = vpnPermissionDenied;
  homeErrorMacSysext_ = macSysext;
}

void HomePageState::tunnelCameUp() {
  if (homeError_) trace(QStringLiteral("home error cleared: the tunnel is up"));
  // A fresh origin marks the moment the tunnel came up. Once it becomes the limit below, errors of
  // flows that began earlier are dropped, though they may finish later.
  const HomeErrorOrigin up{AccountSnapshot::capture()};
  setHomeError(std::nullopt, up);
  dropNotice();
  homeErrorSince_ = up.began;
}

void HomePageState::announceConnectFailure() {
  if (!homeError_) return;
  trace(QStringLiteral("connect failed: ") + *homeError_);
  if (DesktopTray::supported()) DesktopTray::instance().connectFailed(*homeError_);
}

bool HomePageState::isStopFailedText(const std::optional<QString>& text) const {
  // Compares the translated texts, because the home error keeps the text and not its key.
  return text && (*text == tr_("protocol_switch_stop_failed") ||
                  *text == tr_("service_switch_stop_failed"));
}

bool HomePageState::stopFailedTargetReached() const {
  // A service target decides alone when there is one. A protocol target counts just if it differs
  // from the starting protocol, since the old tunnel would match it otherwise.
  if (switchTargetServiceId_) return MyVPN::activeServiceId == *switchTargetServiceId_;
  return switchTargetProtocol_ && switchTargetProtocol_ != switchFromProtocol_ &&
         switchTargetProtocol_ == MyVPN::activeProtocolType();
}

void HomePageState::dropStaleSwitchError() {
  // Both forms are cleared: the stored key, and the home error when it holds one of the two stop
  // texts. Other home errors stay.
  switchStopError_.reset();
  if (isStopFailedText(homeError_)) setHomeError(std::nullopt);
}

void HomePageState::dropSwitchErrorIfTunnelReplaced() {
  const bool keyed = switchStopError_ && (*switchStopError_ == "protocol_switch_stop_failed" ||
                                          *switchStopError_ == "service_switch_stop_failed");
  if (!keyed && !isStopFailedText(homeError_)) return;
  if (connectState_ == ConnectState::disconnect) {
    // Having seen the tunnel down proves that the old one ended. A later connected state then
    // drops the error. Without that sighting, the new tunnel must match the switch's target, or it
    // may be the old one still running.
    stopErrorSawDisconnect_ = true;
  } else if (connectState_ == ConnectState::connect &&
             (stopErrorSawDisconnect_ || stopFailedTargetReached())) {
    dropStaleSwitchError();
  }
}

// --- The poll.

void HomePageState::servicesPollTick() {
  // The token is kept fresh in the background too, unlike the status and service checks below.
  if (MyAPI::auth()) async::detach(MyAPI::keepTokenFresh());
  if (!inBackground_) async::detach(syncLiveTunnelStatus());
  if (inBackground_ || !MyAPI::auth()) return;
  // Services without a configured protocol may still be being set up; the policy decides from
  // their ids and the time whether to poll fast.
  std::set<std::string> unconfigured;
  for (const auto& s : services_)
    if (!vpn::VPNProtocolFactory::hasAnyConfiguredProtocol(s)) unconfigured.insert(s.id);
  const bool provisioning = pollPolicy_.provisioningFast(unconfigured, now());
  const bool forced = fastPollTicks_ > 0;
  // Forced ticks are used up one by one and skip both the count and the back-off below.
  if (forced) --fastPollTicks_;
  if (!forced && !provisioning) {
    ++ticksSinceRevalidate_;
    // An ordinary refresh comes on the sixth tick, or on the sixtieth while the app is inactive.
    // If the back-off then refuses, the count is not reset, so the next tick asks again.
    if (ticksSinceRevalidate_ < (appInactive_ ? 60 : 6)) return;
    if (!services::ApiBackoff::instance().allow()) return;
  }
  ticksSinceRevalidate_ = 0;
  if (revalidateServices) revalidateServices(false);
}

void HomePageState::onServicesChanged() {
  // The next twelve foreground ticks of a signed-in user refresh without waiting, so a change
  // still in progress on the server shows soon.
  fastPollTicks_ = 12;
  pollPolicy_.resetSuspendedCheck();
  if (revalidateServices) revalidateServices(true);
}

// --- The launch status check and every change of the connection.

async::Task<> HomePageState::checkInitialVpnStatus() {
  // A switch drives the ring itself; a status read in the middle would show the gap between two
  // tunnels as a disconnect.
  if (switching_) co_return;
  auto life = life_;
  const HomeErrorOrigin origin{AccountSnapshot::capture()};
  // These values describe the moment the question is asked. If one of them has changed when the
  // answer arrives, a newer action owns the ring and the answer is thrown away.
  const int op = attempts_.operation();
  const int intent = MyVPN::intentRevision;
  const std::optional<std::string> selectedId =
      selectedService_ ? std::optional<std::string>(selectedService_->id) : std::nullopt;
  const VPNProtocolType protocol = selectedProtocol_;
  const int sw = switchSeq_;
  const Check current = [this, life, origin, op, intent, selectedId, protocol, sw] {
    if (!*life || !origin.isCurrent() || switching_) return false;
    const std::optional<std::string> id =
        selectedService_ ? std::optional<std::string>(selectedService_->id) : std::nullopt;
    return attempts_.operation() == op && MyVPN::intentRevision == intent && id == selectedId &&
           selectedProtocol_ == protocol && switchSeq_ == sw;
  };
  const ConnectionStatus status = co_await MyVPN::status(current, true);
  if (!current()) co_return;
  const bool blocked = co_await MyVPN::isKillSwitchBlocked();
  // Tested again, because the second question suspends as well.
  if (!current()) co_return;
  if (status == ConnectionStatus::unknown) {
    // An unknown status says nothing about the tunnel, so the ring stays and just the block flag
    // is brought up to date.
    killSwitchBlocked_ = blocked;
    update();
    co_return;
  }
  // Read before the new state is applied, so the disconnect below is recorded for the tunnel that
  // ended.
  const std::string tunnelId = tunnelServiceId();
  const ConnectState before = connectState_;
  connectState_ = displayedTunnelState(status);
  dropSwitchErrorIfTunnelReplaced();
  followTunnelStartedBySystem(status);
  killSwitchBlocked_ = blocked;
  // While a tunnel is up or changing, the page shows the protocol it really uses; in the off state
  // the user's choice stays.
  if (connectState_ != ConnectState::disconnect && MyVPN::selectedProtocol_)
    selectedProtocol_ = *MyVPN::selectedProtocol_;
  update();
  // Recorded on the change to off alone, so repeated checks of a tunnel that is down add no
  // further records.
  if (before != ConnectState::disconnect && connectState_ == ConnectState::disconnect)
    services::AutofixTrigger::recordDisconnected(tunnelId);
  armConnectingWatchdog();
  // With an attempt in flight the health checks are left to followConnectStart, and a poll already
  // running is not started twice.
  if (connectState_ == ConnectState::connect && !tunnelPollRunning() && !attempts_.inFlight()) {
    tunnelHealth().sessionStarted();
    startTunnelPoll();
    async::detach(verifyTunnelHealth());
  }
}

}  // namespace tolvan::app
