// The home page's flows over the real connection manager with scripted
// engines and a hand-driven clock: the connect call's limits, the connect
// watchdog, stops from outside the app, health checks, switches, the
// assistant's switch and the poll's pace.

#include "app/pages/home/home_page.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/services/support/scoped_process_state.h"

#include "app/pages/home/home_page_internal.h"
#include "app/pages/settings/server_settings_page.h"
#include "app/services/active_services_cache_service.h"
#include "platform/sys/secure_store.h"

#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>
#include <fstream>

#include "app/features/assistant/qel_controller.h"
#include "app/features/assistant/qel_device_actions.h"
#include "app/features/assistant/qel_navigation.h"
#include "app/features/assistant/qel_trigger.h"
#include "app/features/assistant/qel_voice_engine.h"
#include "app/features/autofix/autofix_network.h"
#include "app/features/business/business_state.h"
#include "app/features/desktop/desktop_services.h"
#include "app/features/desktop/desktop_tray.h"
#include "app/features/links/referral_links.h"
#include "app/features/notifications/reminders.h"
#include "app/features/support/announcements.h"
#include "app/features/vpn/network_wake_watch.h"
#include "app/localization/app_locale.h"
#include "app/localization/translations.h"
#include "app/pages/home/home_autofix.h"
#include "app/pages/home/home_status.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/api_backoff.h"
#include "app/services/app_action_events.h"
#include "app/services/autofix_trigger.h"
#include "app/services/client_diagnostics.h"
#include "app/services/connection_check.h"
#include "app/services/free_pair_fallback.h"
#include "app/services/free_vpn_connection.h"
#include "app/services/my_api.h"
#include "app/services/new_service_watch.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/purchased_service_intent.h"
#include "app/services/russia_protocol_policy/russia_protocol_policy.h"
#include "app/services/service_rights.h"
#include "app/services/shared_preferences.h"
#include "app/services/split_exit_notice.h"
#include "app/services/start_diagnostics.h"
#include "app/services/store_review.h"
#include "app/services/vpn_connection_history/vpn_connection_history.h"
#include "app/utils/qml_urls.h"
#include "app/widgets/widgets_module.h"
#include "tests/app/services/my_vpn/my_vpn_test_support.h"
#include "tests/app/services/orvix_driver/orvix_channel_fake.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/test_server.h"

namespace tolvan::app::testing {
namespace {

using namespace std::chrono_literals;
using services::AppActionEvents;

// An engine whose status after a successful connect the test chooses.
struct HomeEngine {
  ConnectionStatus state = ConnectionStatus::disconnected;
  ConnectionStatus afterConnect = ConnectionStatus::connected;
  bool stops = true;
  bool hangConnect = false;
  // Answers of the next connects, before any success.
  std::vector<ConnectResult> failures;
  std::function<void()> onConnect;
  int connectCalls = 0;
  int disconnectCalls = 0;
  std::vector<milliseconds> connectTimes;
  std::vector<std::shared_ptr<async::Completer<>>> hung;
};

class HomeDriver : public vpn::VPNProtocol {
 public:
  HomeDriver(VPNProtocolType type, std::shared_ptr<HomeEngine> engine)
      : type_(type), engine_(std::move(engine)) {}
  VPNProtocolType type() const override { return type_; }
  async::Task<ConnectResult> connect(std::string, std::vector<std::string>) override {
    return connect_(engine_);
  }
  async::Task<bool> disconnect() override {
    ++engine_->disconnectCalls;
    if (engine_->stops) engine_->state = ConnectionStatus::disconnected;
    return answer(engine_->stops);
  }
  async::Task<ConnectionStatus> status() override { return read(engine_); }

 private:
  static async::Task<bool> answer(bool value) { co_return value; }
  static async::Task<ConnectionStatus> read(std::shared_ptr<HomeEngine> e) { co_return e->state; }
  static async::Task<ConnectResult> connect_(std::shared_ptr<HomeEngine> e) {
    ++e->connectCalls;
    e->connectTimes.push_back(MyVPN::clock().now());
    if (e->onConnect) e->onConnect();
    if (!e->failures.empty()) {
      const ConnectResult failed = e->failures.front();
      e->failures.erase(e->failures.begin());
      co_return failed;
    }
    if (e->hangConnect) {
      auto never = async::Completer<>::create();
      e->hung.push_back(never);
      co_await *never;
    }
    e->state = e->afterConnect;
    co_return ConnectResult::success;
  }
  VPNProtocolType type_;
  std::shared_ptr<HomeEngine> engine_;
};

// A page push that answers at once, and one that answers when `held` completes.
async::Task<QVariant> noAnswer() {
  co_return QVariant();
}
async::Task<QVariant> heldAnswer(std::shared_ptr<async::Completer<QVariant>> held) {
  co_return co_await *held;
}

class HomePageTest : public MyVPNTest {
 protected:
  void SetUp() override {
    MyVPNTest::SetUp();
    ::tolvan::testing::clearRecordedEvents();
    MyVPN::driverFactory = [this](VPNProtocolType type) -> DriverPtr {
      if (!vpn::VPNProtocolFactory::isProtocolSupportedOnCurrentPlatform(type)) return nullptr;
      return std::make_shared<HomeDriver>(type, homeEngine(type));
    };
    MyVPN::traceObserver = [this](const QString& line) {
      traces.push_back(line.toStdString());
      traceTimes[line.toStdString()] = time.now;
    };
    MyVPN::neighbours().desiredForget = [this](std::string reason) { forgotten.push_back(reason); };
    services::AutofixTrigger::now = [this] { return time.now; };
    barsWatch = QObject::connect(
        &SnackBars::instance(), &SnackBars::shown,
        [this](const QString& text, const QString& key, const QString& reason,
               const QString& severity, const QString& actionLabel, const QString& actionKey,
               const QString& serviceId, int serial) {
          bars.push_back({text, key, reason, severity, actionLabel, actionKey, serviceId, serial});
        });
    // A failure an earlier test left must not hold back this one's requests.
    services::ApiBackoff::instance().reset({});
    setLinks({{"eth0", "up"}});
    // Fresh lists are cached: into this test's folder, not the user's.
    services::ActiveServicesCacheService::install(
        {[p = cacheDir_.path()] { return std::optional<QString>(p); },
         std::make_shared<sys::MemorySecureStore>()});
    signIn();
  }
  void TearDown() override {
    QObject::disconnect(barsWatch);
    page.reset();
    services::ActiveServicesCacheService::install({});
    services::ConnectionCheck::resetForTesting();
    services::AutofixTrigger::resetForTesting();
    services::FreePairFallback::resetForTesting();
    RussiaProtocolPolicy::resetForTesting();
    services::ServiceRights::resetForTesting();
    AppLocale::reset();
    // The page's start began the company data's loads and its account watch:
    // a later case's sign-in would send its reads to that case's server.
    BusinessState::instance().resetForTesting();
    MyVPNTest::TearDown();
    services::MyAPI::resetForTesting();
  }

  std::shared_ptr<HomeEngine>& homeEngine(VPNProtocolType type) {
    auto& e = homeEngines[type];
    if (!e) e = std::make_shared<HomeEngine>();
    return e;
  }
  // A page whose fresh service reads answer from `freshRead`.
  void freshPage() {
    page = std::make_unique<HomePageState>();
    page->probes.readActiveServices = [this](services::ScopePtr, Check) {
      ++freshReads;
      return freshRead ? freshRead() : answerWith(page->services());
    };
    page->probes.protocolCatalog = [this] {
      return catalogAnswer(std::make_shared<const models::VpnProtocolCatalog>(catalog));
    };
  }
  static async::Task<services::DataOrFailure<models::VpnProtocolCatalog>> catalogAnswer(
      std::shared_ptr<const models::VpnProtocolCatalog> catalog) {
    co_return services::DataOrFailure<models::VpnProtocolCatalog>::success(*catalog);
  }
  HomePageState& open(std::vector<models::ActiveService> services = {wireGuardService()},
                      bool start = true) {
    freshPage();
    page->setServices(std::move(services));
    if (start) page->initState();
    time.settle();
    return *page;
  }
  // Fires every timer due up to `target` and leaves the clock there.
  void advanceTo(milliseconds target) {
    VirtualTime::settle();
    while (!time.timers.empty() && time.timers.begin()->first <= target) time.step();
    time.now = std::max(time.now, target);
    VirtualTime::settle();
  }
  void advance(milliseconds by) { advanceTo(time.now + by); }
  // Runs the clock until `done` holds, at most `limit` further.
  bool runUntil(const std::function<bool()>& done, milliseconds limit = 3'600'000ms) {
    const milliseconds end = time.now + limit;
    VirtualTime::settle();
    while (!done()) {
      if (time.timers.empty() || time.timers.begin()->first > end) return false;
      time.step();
    }
    return true;
  }
  // The device's interfaces and their operational states: those up (or of
  // unknown state, as TUN devices report) count as addressed. The name
  // lookups of the offline check answer while a device link is up.
  void setLinks(const std::vector<std::pair<std::string, std::string>>& links) {
    QStringList up;
    for (const auto& [name, state] : links)
      if (state == "up" || state == "unknown") up.append(QString::fromStdString(name));
    auto& platform = services::ConnectionCheck::platform();
    platform.interfaceNames = [up]() -> async::Task<QStringList> { co_return up; };
    platform.resolve = [up](QString) -> async::Task<bool> {
      co_return services::ConnectionCheck::hasDeviceLink(up);
    };
    platform.egressTrace = []() -> async::Task<std::optional<services::ConnectionTrace>> {
      co_return std::nullopt;
    };
    platform.apiReachable = []() -> async::Task<std::optional<QString>> { co_return std::nullopt; };
    platform.reconnectHoldLive = [] { return false; };
  }
  using Read = services::DataOrFailure<std::vector<models::ActiveService>>;
  static async::Task<Read> answerWith(std::vector<models::ActiveService> list) {
    co_return Read::success(std::move(list));
  }
  static async::Task<Read> hangingRead(std::shared_ptr<async::Completer<>> never) {
    co_await *never;
    co_return Read::success({});
  }
  void connectByPress() {
    page->pressConnectButton();
    ASSERT_TRUE(runUntil([&] { return page->connectState_ == ConnectState::connect; }, 60'000ms));
  }
  std::vector<nlohmann::ordered_json> events(const std::string& name) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : ::tolvan::testing::recordedActions())
      if (e.name == name) out.push_back(e.properties);
    return out;
  }

  std::unique_ptr<HomePageState> page;
  std::map<VPNProtocolType, std::shared_ptr<HomeEngine>> homeEngines;
  std::map<std::string, milliseconds> traceTimes;
  std::vector<std::string> forgotten;
  // The window's snack bars shown, in order.
  struct ShownBar {
    QString text, key, reason, severity, actionLabel, actionKey, serviceId;
    int serial;
  };
  std::vector<ShownBar> bars;
  QMetaObject::Connection barsWatch;
  // What the fresh service read before a connect answers; empty: the page's own list.
  std::function<async::Task<Read>()> freshRead;
  int freshReads = 0;
  models::VpnProtocolCatalog catalog = services::MyAPI::builtInProtocolCatalog();
  QTemporaryDir cacheDir_;
};

models::ActiveService coreService(const std::string& id = "svc-core") {
  return vpn::fixtures::service(
      Json{{"id", id},
           {"protocol_id", "tolvan-orvix"},
           {"protocols",
            Json::array(
                {entry("tolvan-orvix", {{"config_json", b64(vpn::fixtures::orvixEnvelope())}}),
                 entry("wireguard", {{"peer1_conf", b64(vpn::fixtures::wireGuardConfig())}})})}});
}

TEST_F(HomePageTest, PressConnectsAndASecondPressDisconnects) {
  open();
  EXPECT_EQ(page->selectedProtocol_, T::wireguard);
  connectByPress();
  EXPECT_EQ(MyVPN::activeServiceId, "svc-1");
  EXPECT_TRUE(traced("connect: wireguard for svc-1"));
  EXPECT_FALSE(page->homeError_);

  page->pressConnectButton();
  ASSERT_TRUE(runUntil([&] { return page->connectState_ == ConnectState::disconnect; }, 60'000ms));
  EXPECT_EQ(homeEngine(T::wireguard)->state, ConnectionStatus::disconnected);
  EXPECT_FALSE(page->homeError_);
}

// A program started without its network right: a connect the service refuses
// shows the service's own words and leaves nothing for the repair card, and
// once the service has said so at start the home page shows it and a press
// starts no connect at all.
TEST_F(HomePageTest, WithoutTheNetworkRightHomeSaysWhatIsMissingAndConnectsAreRefused) {
  const std::string said =
      "Tolvan VPN was started without network administration rights (CAP_NET_ADMIN).";
  open();
  EXPECT_EQ(page->missingRights(), QString());
  homeEngine(T::wireguard)->failures = {
      ConnectResult(vpn::ConnectResultReason::unknown, "NET_ADMIN_REQUIRED: " + said)};
  page->pressConnectButton();
  ASSERT_TRUE(runUntil([&] { return page->homeError_.has_value(); }, 60'000ms));
  EXPECT_EQ(page->connectState_, ConnectState::disconnect);
  EXPECT_EQ(page->homeErrorText(), QString::fromStdString(said));
  EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, 1);
  EXPECT_EQ(services::AutofixTrigger::lastProtocolFor("svc-1"), std::nullopt);
  EXPECT_NE(page->homeCard(), QStringLiteral("autofix"));

  services::ServiceRights::missing().setValue(QString::fromStdString(said));
  EXPECT_EQ(page->missingRights(), QString::fromStdString(said));
  page->setHomeError(std::nullopt);
  page->pressConnectButton();
  time.settle();
  EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, 1) << "no attempt without the right";
  EXPECT_EQ(page->connectState_, ConnectState::disconnect);
  EXPECT_EQ(page->homeErrorText(), QString::fromStdString(said));
}

// The power button's rules in the states where a press must not simply
// connect or disconnect.
TEST_F(HomePageTest, APressWhileConnectingCancelsTheConnect) {
  homeEngine(T::wireguard)->afterConnect = ConnectionStatus::connecting;
  open();
  page->pressConnectButton();
  ASSERT_TRUE(runUntil([&] { return page->connectState_ == ConnectState::connecting; }, 10'000ms));
  page->pressConnectButton();
  // Well before the connect watchdog's own stop at 30 s.
  ASSERT_TRUE(runUntil([&] { return homeEngine(T::wireguard)->disconnectCalls > 0; }, 5'000ms));
  ASSERT_TRUE(runUntil([&] { return page->connectState_ == ConnectState::disconnect; }, 5'000ms));
  EXPECT_EQ(homeEngine(T::wireguard)->state, ConnectionStatus::disconnected);
  EXPECT_EQ(events("ui_action").back()["action"], "connect_cancelled");
}

TEST_F(HomePageTest, TheKillSwitchKeepsAConnectedTunnelUp) {
  open();
  page->probes.killSwitchEnabled = []() -> async::Task<bool> { co_return true; };
  connectByPress();
  page->pressConnectButton();
  advance(10'000ms);
  EXPECT_EQ(page->connectState_, ConnectState::connect);
  EXPECT_EQ(homeEngine(T::wireguard)->disconnectCalls, 0);
  EXPECT_EQ(homeEngine(T::wireguard)->state, ConnectionStatus::connected);
  EXPECT_EQ(page->noticeText(), home::tr_("connect_on_demand_disconnect_warning_body"));
}

TEST_F(HomePageTest, ASecondConnectWhileOneRunsIsSkipped) {
  homeEngine(T::wireguard)->hangConnect = true;
  open();
  page->pressConnectButton();
  ASSERT_TRUE(runUntil([&] { return homeEngine(T::wireguard)->connectCalls == 1; }, 10'000ms));
  const int intent = MyVPN::intentRevision;
  ConnectArgs again;
  again.userInitiated = true;
  async::detach(page->connect_(again));
  time.settle();
  EXPECT_EQ(MyVPN::intentRevision, intent) << "the second call reached the manager";
  for (auto& h : homeEngine(T::wireguard)->hung) h->complete();
  ASSERT_TRUE(runUntil([&] { return page->connectState_ == ConnectState::connect; }, 60'000ms));
  advance(10'000ms);
  EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, 1);
  EXPECT_EQ(homeEngine(T::wireguard)->disconnectCalls, 0);
}

TEST_F(HomePageTest, ATunnelAlreadyUpForTheSelectedServiceIsAdopted) {
  open();
  // The selected service's tunnel runs, and the page has not seen it yet.
  homeEngine(T::wireguard)->state = ConnectionStatus::connected;
  MyVPN::activeDriver = MyVPN::createDriver(T::wireguard);
  MyVPN::activeServiceId = "svc-1";
  page->connectState_ = ConnectState::disconnect;
  page->pressConnectButton();
  advance(10'000ms);
  EXPECT_EQ(page->connectState_, ConnectState::connect);
  EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, 0) << "a second tunnel was started";
  EXPECT_EQ(homeEngine(T::wireguard)->disconnectCalls, 0);
}

TEST_F(HomePageTest, PressesThatDoNotConnect) {
  // A guest's press is reported and goes on to the sign-up page, once while it is open.
  open();
  services::MyAPI::accessToken.reset();
  std::vector<QString> pushed;
  auto signUpOpen = async::Completer<QVariant>::create();
  page->pushPage = [&](QString route, PageSpec) {
    pushed.push_back(route);
    return heldAnswer(signUpOpen);
  };
  page->pressConnectButton();
  time.settle();
  page->pressConnectButton();
  time.settle();
  EXPECT_EQ(page->connectState_, ConnectState::disconnect);
  EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, 0);
  ASSERT_EQ(events("ui_action").size(), 2u);
  EXPECT_EQ(
      events("ui_action")[0].dump(),
      R"({"action":"power_button_guest","reason":"guest","service_id":"svc-1","kind":"wireguard"})");
  EXPECT_EQ(pushed, std::vector<QString>{"Sign Up Page"});
  signUpOpen->complete(QVariant());
  time.settle();
  page->pressConnectButton();
  time.settle();
  EXPECT_EQ(pushed.size(), 2u) << "a tap after the page closed opens it again";
  page->pushPage = nullptr;

  // Signed in while the list still loads: refused with its reason.
  signIn();
  freshPage();
  page->pressConnectButton();
  time.settle();
  EXPECT_TRUE(traced("button: tap ignored, services still loading"));
  EXPECT_EQ(events("ui_action").back()["reason"], "services_loading");
  EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, 0);
}

TEST_F(HomePageTest, ConnectCallWaitsLongerForTheCore) {
  struct Case {
    models::ActiveService service;
    T protocol;
    milliseconds limit;
    const char* trace;
  };
  for (const Case& c :
       {Case{wireGuardService(), T::wireguard, 75'000ms, "connect: wireguard call exceeded 75s"},
        Case{coreService(), T::tolvanOrvix, 180'000ms,
             "connect: tolvanOrvix call exceeded 180s"}}) {
    SCOPED_TRACE(c.trace);
    homeEngines.clear();
    MyVPN::resetForTesting();
    time.install();
    MyVPN::driverFactory = [this](VPNProtocolType type) -> DriverPtr {
      return std::make_shared<HomeDriver>(type, homeEngine(type));
    };
    MyVPN::traceObserver = [this](const QString& line) {
      traces.push_back(line.toStdString());
      traceTimes[line.toStdString()] = time.now;
    };
    homeEngine(c.protocol)->hangConnect = true;
    open({c.service}, false);
    page->selectedProtocol_ = c.protocol;
    const milliseconds start = time.now;
    ConnectArgs args;
    args.userInitiated = true;
    auto flow = page->connect_(args);
    ASSERT_TRUE(runUntil([&] { return traced(c.trace); }, c.limit + 1'000ms));
    EXPECT_EQ(traceTimes[c.trace] - start, c.limit);
    // The engine never came up: the button is off with the internet hint.
    ASSERT_TRUE(runUntil([&] { return flow.isReady(); }, 120'000ms));
    EXPECT_EQ(page->connectState_, ConnectState::disconnect);
    EXPECT_EQ(page->homeError_, home::tr_("connection_error_check_internet"));
    for (auto& h : homeEngine(c.protocol)->hung) h->complete();
    time.settle();
    page.reset();
  }
}

TEST(HomeConnectFailure, DetailsMapToTheirHomeErrorKeys) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"x VPN_PERMISSION_DENIED y", "vpn_permission_denied"},
      {"ROUTES_NOT_APPLIED: table 52", "orvix_routes_not_applied"},
      {"LINUX_DAEMON_NOT_RUNNING: no", "linux_daemon_not_running"},
      {"no LINUX_DAEMON_NOT_RUNNING", "connection_error_check_internet"},
      {"LINUX_DAEMON_ACCESS_DENIED", "linux_daemon_access_denied"},
      {"Company access or routing policy is unavailable: Corporate API is not available on this "
       "server",
       "connect_company_policy_unavailable"},
      {"Company activity notice was not accepted", "connect_company_notice_declined"},
      {"", "connection_error_check_internet"},
      {"orvix: start tunnel: context deadline exceeded (carrier failure: socket)",
       "connect_node_unanswered"},
      {"orvix: start tunnel: context deadline exceeded (carrier failure: timeout)",
       "connect_node_unanswered"},
      // Reset or unreachable: the node turned the dials away, it did not keep silent.
      {"orvix: start tunnel: context deadline exceeded (carrier failure: refused)",
       "connect_node_refused"},
      {"orvix: start tunnel: context deadline exceeded", "connection_error_check_internet"},
  };
  for (const auto& [detail, key] : cases) EXPECT_EQ(connectFailureKey(detail), key) << detail;
}

// While the tunnel reconnects by itself, home names the node's place and
// tells a refusal from silence by the core's last carrier error.
TEST(HomeConnectFailure, AReconnectSaysWhetherTheNodeIsSilentOrRefuses) {
  tolvan::testing::ScopedTranslations texts;
  ASSERT_TRUE(Translations::instance().useLocale("en"));
  models::ActiveService named = coreService("s1");
  named.location = "Frankfurt";
  named.cityNames.clear();
  const struct {
    std::optional<std::string> lastError;
    std::optional<models::ActiveService> service;
    const char* text;
  } cases[] = {
      {std::nullopt, named, "The VPN server in Frankfurt does not answer. Reconnecting…"},
      {"ORVIX_RETRY_NETWORK:timeout", named, "The VPN server in Frankfurt does not answer. Reconnecting…"},
      {"ORVIX_RETRY_NETWORK:refused", named,
       "The VPN server in Frankfurt refuses the connection. Reconnecting…"},
      {"ORVIX_RETRY_NETWORK:refused", std::nullopt,
       "The VPN server refuses the connection. Reconnecting…"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reconnectReasonText(c.lastError, c.service).toStdString(), c.text)
        << c.lastError.value_or("-");
  EXPECT_EQ(connectFailureText("x (carrier failure: refused)", named).toStdString(),
            "The VPN server in Frankfurt refused the connection. Try again in a moment or choose "
            "another location.");
}

// A connect whose tunnel stays "connecting": the watchdog stops it at its
// limit, retries once per press and reports "connect_stuck" both times.
TEST_F(HomePageTest, StuckConnectIsStoppedAtTheLimitAndRetriedOncePerPress) {
  struct Case {
    bool split;
    milliseconds limit;
    const char* trace;
  };
  for (const Case c : {Case{false, 30'000ms, "connect watchdog: stuck 30s, stopping"},
                       Case{true, 90'000ms, "connect watchdog: stuck 90s, stopping"}}) {
    SCOPED_TRACE(c.trace);
    ::tolvan::testing::clearRecordedEvents();
    traces.clear();
    homeEngines.clear();
    homeEngine(T::wireguard)->afterConnect = ConnectionStatus::connecting;
    // The engine comes up as the split tunnel (the manager's flag).
    homeEngine(T::wireguard)->onConnect = [split = c.split] { MyVPN::splitTunnelActive = split; };
    open();
    page->pressConnectButton();
    ASSERT_TRUE(runUntil([&] { return page->watchingConnection_; }, 10'000ms));
    const milliseconds watchStart = time.now;
    ASSERT_TRUE(runUntil([&] { return traced(c.trace); }, c.limit + 5'000ms));
    EXPECT_EQ(traceTimes[c.trace] - watchStart, c.limit);
    ASSERT_TRUE(runUntil([&] { return events("connect_stuck").size() == 2; }, 600'000ms));
    ASSERT_TRUE(
        runUntil([&] { return !page->watchingConnection_ && !page->attempts_.inFlight(); }));
    const auto stuck = events("connect_stuck");
    EXPECT_EQ(stuck[0]["retried"], true);
    EXPECT_EQ(stuck[1]["retried"], false);
    EXPECT_EQ(stuck[0]["waited_sec"], c.limit.count() / 1000);
    EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, 2);
    EXPECT_EQ(page->connectState_, ConnectState::disconnect);
    advance(600'000ms);
    EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, 2);
    page.reset();
    MyVPN::splitTunnelActive = false;
  }
}

TEST_F(HomePageTest, WatchPollsEveryHalfSecondWithinItsBudget) {
  homeEngine(T::wireguard)->afterConnect = ConnectionStatus::connecting;
  open();
  page->pressConnectButton();
  ASSERT_TRUE(runUntil([&] { return page->watchingConnection_; }, 10'000ms));
  // The tunnel comes up after 12 s: the watch ends there and the button is on.
  const milliseconds start = time.now;
  advance(12'000ms);
  EXPECT_EQ(page->connectState_, ConnectState::connecting);
  homeEngine(T::wireguard)->state = ConnectionStatus::connected;
  ASSERT_TRUE(runUntil([&] { return page->connectState_ == ConnectState::connect; }, 1'000ms));
  EXPECT_LE(time.now - start, 12'500ms);
  EXPECT_FALSE(page->watchingConnection_);
  EXPECT_TRUE(page->tunnelPollRunning());
  EXPECT_TRUE(events("connect_stuck").empty());
}

TEST_F(HomePageTest, StopOutsideTheAppIsActedOnAtTheSecondPoll) {
  open();
  connectByPress();
  advanceTo(time.now + 5'000ms - (time.now % 5'000ms));
  homeEngine(T::wireguard)->state = ConnectionStatus::disconnected;
  advance(5'000ms);
  EXPECT_EQ(page->connectState_, ConnectState::connect);
  EXPECT_TRUE(forgotten.empty());
  advance(5'000ms);
  EXPECT_EQ(page->connectState_, ConnectState::disconnect);
  EXPECT_EQ(forgotten, std::vector<std::string>{"stopped_outside_app"});
  EXPECT_TRUE(traced("live tunnel: stopped outside the app"));
  ASSERT_EQ(events("disconnected").size(), 1u);
  EXPECT_EQ(events("disconnected")[0]["source"], "system");
  EXPECT_FALSE(page->homeError_);
  EXPECT_FALSE(page->tunnelPollRunning());
}

TEST_F(HomePageTest, SelfReconnectShowsConnectingAndRestores) {
  open();
  connectByPress();
  homeEngine(T::wireguard)->state = ConnectionStatus::connecting;
  advance(10'000ms);
  EXPECT_EQ(page->connectState_, ConnectState::connecting);
  EXPECT_TRUE(page->reconnectingInPlace_);
  homeEngine(T::wireguard)->state = ConnectionStatus::connected;
  advance(5'000ms);
  EXPECT_EQ(page->connectState_, ConnectState::connect);
  EXPECT_FALSE(page->reconnectingInPlace_);
  EXPECT_EQ(events("tunnel_reconnecting").size(), 1u);
  EXPECT_EQ(events("tunnel_restored").size(), 1u);
}

// A tunnel that redials by itself says why under the ring, and tells a node
// that refuses from one that does not answer by the core's own words (the
// quality sample keeps only their category).
TEST_F(HomePageTest, ASelfReconnectSaysWhetherTheNodeRefusesOrIsSilent) {
  tolvan::testing::ScopedTranslations texts;
  ASSERT_TRUE(Translations::instance().useLocale("en"));
  const struct {
    const char* quality;
    const char* words;
  } cases[] = {
      {R"({"live":true,"carriers":0})", "does not answer. Reconnecting…"},
      {R"({"live":true,"carriers":0,"last_error":"ORVIX_RETRY_NETWORK:refused"})",
       "refuses the connection. Reconnecting…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quality);
    homeEngines.clear();
    open({coreService()});
    page->probes.readOrvixQuality = [quality = std::string(c.quality)]()
        -> async::Task<std::optional<std::string>> { co_return quality; };
    connectByPress();
    homeEngine(T::tolvanOrvix)->state = ConnectionStatus::connecting;
    const auto shown = [&] { return page->homeError_ ? page->homeError_->toStdString() : ""; };
    EXPECT_TRUE(runUntil([&] { return shown().find(c.words) != std::string::npos; }, 15'000ms))
        << shown();
    page->dispose();
    run(MyVPN::disconnect());
  }
}

// A tunnel that reconnects by itself is checked after three minutes and
// judged by the connect watchdog half a minute later: the waits a user gets,
// which only the outage roads shorten.
TEST_F(HomePageTest, ALongReconnectIsCheckedAfterThreeMinutesAndJudgedHalfAMinuteLater) {
  open();
  connectByPress();
  homeEngine(T::wireguard)->state = ConnectionStatus::connecting;
  const std::string began = "live tunnel: reconnecting by itself";
  ASSERT_TRUE(runUntil([&] { return traced(began); }, 15'000ms));
  const std::string check =
      "live tunnel: reconnecting by itself for 180s, checking whether traffic flows";
  ASSERT_TRUE(runUntil([&] { return traced(check); }, 200'000ms)) << Json(traces).dump();
  EXPECT_EQ(traceTimes[check] - traceTimes[began], 180'000ms);
  // The fake tunnel's counters move: the watchdog leaves it alone.
  const std::string verdict =
      "connect watchdog: still connecting, but traffic passes the tunnel — leaving the tunnel "
      "alone";
  ASSERT_TRUE(runUntil([&] { return traced(verdict); }, 60'000ms)) << Json(traces).dump();
  EXPECT_EQ(traceTimes[verdict] - traceTimes[check], 30'000ms);
}

TEST_F(HomePageTest, SignOutStopsATunnelStillConnecting) {
  homeEngine(T::wireguard)->afterConnect = ConnectionStatus::connecting;
  open();
  page->pressConnectButton();
  ASSERT_TRUE(runUntil([&] { return page->watchingConnection_; }, 10'000ms));
  services::MyAPI::accessToken.reset();
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  ASSERT_TRUE(runUntil([&] { return page->connectState_ == ConnectState::disconnect; }, 60'000ms));
  EXPECT_EQ(homeEngine(T::wireguard)->disconnectCalls, 1);
  EXPECT_EQ(homeEngine(T::wireguard)->state, ConnectionStatus::disconnected);
  EXPECT_TRUE(page->services().empty());
}

// A reset that asks for a stop stops only a tunnel that the button or the
// engines still show; then the list is read again under the selection.
TEST_F(HomePageTest, ResetStopsOnlyATunnelThatStillShows) {
  open();
  const int readsBefore = freshReads;
  bool done = false;
  const auto reset = [&]() -> async::Task<> {
    co_await page->resetRuntimeServicesAndReload(true);
    done = true;
  };
  async::detach(reset());
  ASSERT_TRUE(runUntil([&] { return done; }, 60'000ms));
  EXPECT_EQ(homeEngine(T::wireguard)->disconnectCalls, 0) << "button and status both say off";
  EXPECT_EQ(freshReads, readsBefore + 1);
  EXPECT_TRUE(page->userSelectedService_) << "the reload keeps the selection";

  connectByPress();
  done = false;
  async::detach(reset());
  ASSERT_TRUE(runUntil([&] { return done; }, 60'000ms));
  EXPECT_EQ(homeEngine(T::wireguard)->disconnectCalls, 1);
  EXPECT_EQ(page->connectState_, ConnectState::disconnect);
}

// At launch: On Demand or an update reconnects the selected service; else a
// VPN that stopped without the customer is restored; else nothing connects.
TEST_F(HomePageTest, LaunchReconnectsOnlyWhenAskedTo) {
  struct Case {
    const char* name = "";
    bool onDemand;
    bool afterUpdate;
    bool desired;
    const char* trace;
    int connects;
  };
  for (const Case& c : {
           Case{"on demand", true, false, false,
                "launch: On Demand on and no tunnel, auto-connecting wireguard", 1},
           Case{"update", false, true, false,
                "launch: reconnecting after an in-app update (wireguard)", 1},
           Case{"desired", false, false, true,
                "launch: restoring wireguard on svc-2: stopped without the customer", 1},
           Case{"nothing", false, false, false, "", 0},
       }) {
    SCOPED_TRACE(c.name);
    homeEngines.clear();
    traces.clear();
    SharedPreferences* prefs = run(SharedPreferences::getInstance());
    run(prefs->setBool("kill_switch_enabled", c.onDemand));
    freshPage();
    page->setServices({wireGuardService("svc-1"), wireGuardService("svc-2")});
    page->probes.consumeReconnectAfterUpdate =
        [afterUpdate = c.afterUpdate]() -> async::Task<bool> { co_return afterUpdate; };
    page->probes.desiredRestoreTarget =
        [desired = c.desired]() -> async::Task<std::optional<std::pair<T, std::string>>> {
      if (!desired) co_return std::nullopt;
      co_return std::make_pair(T::wireguard, std::string("svc-2"));
    };
    page->initState();
    advance(10'000ms);
    EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, c.connects);
    if (c.connects > 0) {
      EXPECT_TRUE(traced(c.trace));
      EXPECT_EQ(page->connectState_, ConnectState::connect);
      EXPECT_EQ(MyVPN::activeServiceId, c.desired ? "svc-2" : "svc-1");
      run(MyVPN::disconnect());
    }
    page.reset();
  }
}

TEST_F(HomePageTest, ASignedInPageThatNothingFilledReadsTheAccountsServicesOnce) {
  freshRead = [] { return answerWith({wireGuardService("svc-1"), wireGuardService("svc-2")}); };
  open({});
  page->startServiceList();
  time.settle();
  EXPECT_EQ(freshReads, 1);
  ASSERT_TRUE(page->selectedService());
  EXPECT_EQ(page->selectedService()->id, "svc-1");
  EXPECT_FALSE(page->servicesLoading());
}

TEST_F(HomePageTest, TunnelStartedElsewhereIsSelectedAndFollowedAfterAResume) {
  open({wireGuardService("svc-1"), wireGuardService("svc-2")});
  ASSERT_EQ(page->selectedService()->id, "svc-1");
  // Another part of the app brings up the second service's tunnel.
  EXPECT_TRUE(run(MyVPN::connectService(wireGuardService("svc-2"))));
  ASSERT_TRUE(runUntil([&] { return page->connectState_ == ConnectState::connect; }, 10'000ms));
  EXPECT_EQ(page->selectedService()->id, "svc-2");
  EXPECT_TRUE(traced("tunnel up for svc-2 without a tap, ticking it instead of svc-1"));

  // Hidden: the poll rests; the tunnel stops meanwhile; a resume reads it.
  run(page->didChangeAppLifecycleState(HomePageState::AppLifecycle::hidden));
  homeEngine(T::wireguard)->state = ConnectionStatus::disconnected;
  advance(20'000ms);
  EXPECT_EQ(page->connectState_, ConnectState::connect);
  run(page->didChangeAppLifecycleState(HomePageState::AppLifecycle::resumed));
  EXPECT_EQ(page->connectState_, ConnectState::disconnect);
  EXPECT_FALSE(page->inBackground_);
}

// Health: a check every 120 s; the first dead verdict reconnects, the next
// one gives up with the retry 120 s ahead.
TEST_F(HomePageTest, DeadTunnelReconnectsOnceThenGivesUp) {
  int probes = 0;
  open();
  page->probes.trafficProbe = [&]() -> async::Task<bool> {
    ++probes;
    co_return true;
  };
  page->probes.networkFingerprint = []() -> async::Task<std::optional<std::string>> {
    co_return std::string("eth0:192.0.2.7");
  };
  connectByPress();
  const milliseconds connectedAt = time.now;
  ASSERT_TRUE(runUntil([&] { return probes == 1; }, 10'000ms));
  EXPECT_TRUE(events("tunnel_no_traffic").empty());

  // The next check is 120 s later; from then on traffic is gone.
  bool alive = false;
  page->probes.trafficProbe = [&]() -> async::Task<bool> {
    ++probes;
    co_return alive;
  };
  ASSERT_TRUE(runUntil([&] { return probes == 2; }, 130'000ms));
  EXPECT_EQ(time.now - connectedAt, 120'000ms);
  ASSERT_TRUE(runUntil([&] { return !events("tunnel_no_traffic").empty(); }, 10'000ms));
  EXPECT_EQ(events("tunnel_no_traffic")[0]["action"], "reconnect");
  EXPECT_EQ(events("tunnel_no_traffic")[0]["trigger"], "dead");
  EXPECT_TRUE(traced("tunnel health: connected but no traffic — reconnecting (dead)"));
  ASSERT_FALSE(bars.empty());
  EXPECT_EQ(bars.back().text, home::tr_("tunnel_dead_recovering"));
  EXPECT_EQ(bars.back().reason, "tunnel_health_warning");
  EXPECT_EQ(bars.back().severity, "warning");
  EXPECT_TRUE(bars.back().actionLabel.isEmpty()) << "it closes by itself";
  ASSERT_TRUE(runUntil([&] { return homeEngine(T::wireguard)->connectCalls == 2; }, 60'000ms));
  ASSERT_TRUE(runUntil([&] { return page->connectState_ == ConnectState::connect; }, 60'000ms));

  ASSERT_TRUE(runUntil([&] { return events("tunnel_no_traffic").size() == 2; }, 300'000ms));
  const auto gaveUp = events("tunnel_no_traffic")[1];
  EXPECT_EQ(gaveUp["action"], "gave_up");
  EXPECT_EQ(gaveUp["next_retry_sec"], 120);
  EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, 2);
  // The give-up's bar stays, offering autofix; its action opens the wizard once.
  const ShownBar gaveUpBar = bars.back();
  EXPECT_EQ(gaveUpBar.text, home::tr_("tunnel_dead_gave_up"));
  EXPECT_EQ(gaveUpBar.actionLabel, home::tr_("autofix_card_button"));
  EXPECT_EQ(gaveUpBar.actionKey, "tunnel-dead-autofix");
  EXPECT_EQ(gaveUpBar.serviceId.toStdString(), MyVPN::activeServiceId);
  // The give-up is remembered: the tunnel still up, the autofix card offers the repair.
  const std::string id = page->selectedService()->id;
  EXPECT_EQ(services::AutofixTrigger::localReason(id), services::AutofixTriggerReason::tunnelDead);
  EXPECT_EQ(page->homeCard(), "autofix");
  EXPECT_FALSE(page->autofixCardConnect());
  SnackBars::instance().act(gaveUpBar.serial);
  SnackBars::instance().act(gaveUpBar.serial);
  ASSERT_EQ(events("autofix_opened").size(), 1u);
  EXPECT_EQ(events("autofix_opened")[0]["entry"], "snackbar");
}

TEST_F(HomePageTest, SwitchWithTheTunnelOffChangesOnlyTheSelection) {
  auto service = vpn::fixtures::service(vpn::fixtures::fullService());
  open({service});
  const T from = page->selectedProtocol_;
  ASSERT_NE(from, T::wireguard);
  auto flow = page->switchProtocol(T::wireguard);
  run(std::move(flow));
  EXPECT_EQ(page->selectedProtocol_, T::wireguard);
  EXPECT_EQ(MyVPN::selectedProtocol_, T::wireguard);
  EXPECT_EQ(MyVPN::preferredProtocol, T::wireguard);
  EXPECT_FALSE(page->switching_);
  ASSERT_EQ(events("protocol_switched").size(), 1u);
  EXPECT_EQ(events("protocol_switched")[0]["by"], "user");
  EXPECT_EQ(events("protocol_switched")[0]["to"], "wireguard");
  for (auto& [type, e] : homeEngines) {
    EXPECT_EQ(e->connectCalls, 0);
    EXPECT_EQ(e->disconnectCalls, 0);
  }
}

TEST_F(HomePageTest, OldTunnelThatWillNotStopNotesTheStopFailedKey) {
  struct Case {
    bool move;
    const char* key;
  };
  for (const Case c :
       {Case{false, "protocol_switch_stop_failed"}, Case{true, "service_switch_stop_failed"}}) {
    SCOPED_TRACE(c.key);
    MyVPN::resetForTesting();
    time.install();
    MyVPN::driverFactory = [this](VPNProtocolType type) -> DriverPtr {
      return std::make_shared<HomeDriver>(type, homeEngine(type));
    };
    homeEngines.clear();
    auto first = vpn::fixtures::service(vpn::fixtures::fullService());
    open({first, wireGuardService("svc-2")});
    page->selectedProtocol_ = T::wireguard;
    connectByPress();
    homeEngine(T::wireguard)->stops = false;
    // The old tunnel's stop is not confirmed within 15 s: the flow fails.
    if (c.move) {
      EXPECT_THROW(run(page->selectService(page->services()[1])), services::StateError);
    } else {
      EXPECT_THROW(run(page->switchProtocol(T::openvpn)), services::StateError);
    }
    EXPECT_EQ(page->switchStopError_, c.key);
    EXPECT_EQ(page->homeError_, home::tr_(c.key));
    EXPECT_EQ(page->connectState_, ConnectState::connect);
    EXPECT_FALSE(page->switching_);
    EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, 1);
    EXPECT_EQ(homeEngine(T::openvpn)->connectCalls, 0);
    page.reset();
  }
}

TEST_F(HomePageTest, AssistantSwitchRefusalsAndSuccess) {
  auto shared = wireGuardService("svc-shared");
  shared.vpnTier = "shared";
  open({coreService("svc-a"), shared});
  // Another protocol than the core one on a shared service is refused.
  EXPECT_FALSE(run(page->switchProtocolForQel(shared, T::wireguard)));
  EXPECT_EQ(page->selectedService()->id, "svc-a");
  // While a switch runs, refused at once.
  page->switching_ = true;
  EXPECT_FALSE(run(page->switchProtocolForQel(page->services()[0], T::wireguard)));
  page->switching_ = false;

  // A switch that ends with the tunnel up answers true; the pending cancel
  // afterwards finds nothing pending.
  std::function<void()> cancel;
  Check ownership;
  const bool ok = run(page->switchProtocolForQel(
      page->services()[0], T::wireguard, {}, [&](Check c) { ownership = std::move(c); },
      [&](std::function<void()> f) { cancel = std::move(f); }));
  EXPECT_TRUE(ok);
  EXPECT_EQ(page->connectState_, ConnectState::connect);
  EXPECT_EQ(MyVPN::preferredProtocol, T::wireguard);
  ASSERT_TRUE(cancel);
  cancel();
  time.settle();
  EXPECT_EQ(page->connectState_, ConnectState::connect);
  EXPECT_EQ(page->selectedServiceIdForQel(), std::optional<std::string>("svc-a"));
}

// The assistant's switch as the workspace wires it, over this page's hook
// and the real connection manager, on the test's clock.
async::Task<void> sleepOn(VirtualTime* time, milliseconds wait) {
  auto done = async::Completer<>::create();
  time->timers.emplace(time->now + wait, [done] { done->complete(); });
  co_await *done;
}
async::Task<std::optional<std::vector<models::ActiveService>>> servicesAfter(
    VirtualTime* time, milliseconds wait, std::vector<models::ActiveService> list) {
  if (wait > 0ms) co_await sleepOn(time, wait);
  co_return list;
}

TEST_F(HomePageTest, AssistantSwitchThroughTheHomePageHook) {
  struct Case {
    const char* name = "";
    bool connectedFirst = true;
    bool staleError = false;       // an error shown before the switch
    bool originGoesStale = false;  // the action stops being current while it connects
    bool secondCapture = false;    // someone else reports ownership too
    bool noHomePage = false;
    milliseconds loadTakes = 0ms;
    bool connectHangs = false;
    bool configurationFails = false;  // the switch cannot load the new protocol's configuration
    std::optional<QelProtocolFailure> outcome{};
    int wireGuardConnects = 1;
  };
  const Case cases[] = {
      {.name = "switches the connected tunnel"},
      {.name = "connects after an old error", .connectedFirst = false, .staleError = true},
      {.name = "origin stale mid-switch",
       .originGoesStale = true,
       .outcome = QelProtocolFailure::failed},
      {.name = "a second capture", .secondCapture = true, .outcome = QelProtocolFailure::failed},
      {.name = "no home page",
       .noHomePage = true,
       .outcome = QelProtocolFailure::failed,
       .wireGuardConnects = 0},
      {.name = "the budget runs out",
       .loadTakes = 200'000ms,
       .connectHangs = true,
       .outcome = QelProtocolFailure::failed},
      // The old tunnel stays up, but over the old protocol: no success.
      {.name = "the configuration does not load",
       .configurationFails = true,
       .outcome = QelProtocolFailure::failed,
       .wireGuardConnects = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    homeEngines.clear();
    MyVPN::resetForTesting();
    time.install();
    MyVPN::driverFactory = [this](VPNProtocolType type) -> DriverPtr {
      return std::make_shared<HomeDriver>(type, homeEngine(type));
    };
    open({coreService("svc-a")});
    if (c.connectedFirst) {
      page->selectedProtocol_ = T::tolvanOrvix;
      connectByPress();
      ASSERT_EQ(MyVPN::activeProtocolType(), T::tolvanOrvix);
    }
    if (c.staleError) page->setHomeError(home::tr_("connect_no_internet"));
    auto wireGuard = homeEngine(T::wireguard);
    bool origin = true;
    if (c.originGoesStale) wireGuard->onConnect = [&] { origin = false; };
    wireGuard->hangConnect = c.connectHangs;
    if (c.noHomePage) page->dispose();
    // Only a summary: the configuration comes from a fetch this test leaves out.
    if (c.configurationFails) {
      auto summary = coreService("svc-a");
      summary.configurationSummary = true;
      page->setServices({summary});
    }

    int cancels = 0;
    QelSetProtocolSteps steps;
    steps.selectedServiceId = []() -> std::optional<std::string> {
      const auto& hook = QelController::selectedServiceHook();
      return hook ? hook() : std::nullopt;
    };
    steps.canUse = [](const models::ActiveService& s, VPNProtocolType p) {
      const auto offered = MyVPN::availableProtocolsForService(s);
      return std::find(offered.begin(), offered.end(), p) != offered.end() &&
             MyVPN::canConnect(s, p);
    };
    steps.originCurrent = [&] { return origin; };
    steps.loadServices = [this, &c] { return servicesAfter(&time, c.loadTakes, page->services()); };
    steps.parameters = {{"protocol", "wireguard"}, {"service_id", "svc-a"}};
    steps.readStatus = [](Check check) { return MyVPN::status(std::move(check), true); };
    if (const auto& hook = QelController::protocolSwitchHook()) {
      steps.switchProtocol = [&, hook](models::ActiveService s, VPNProtocolType p, Check current,
                                       std::function<void(Check)> owned,
                                       std::function<void(std::function<void()>)> pending) {
        std::function<void(Check)> reportOwner = owned;
        if (c.secondCapture)
          reportOwner = [owned](Check check) {
            owned(check);
            owned(check);
          };
        std::function<void(std::function<void()>)> counted = [&cancels,
                                                              pending](std::function<void()> f) {
          pending([&cancels, f] {
            ++cancels;
            f();
          });
        };
        return hook(std::move(s), p, std::move(current), reportOwner, counted);
      };
    }
    const QelClock clock{[this] { return time.now; },
                         [this](milliseconds wait) { return sleepOn(&time, wait); }};
    const milliseconds start = time.now;
    const std::optional<QelProtocolFailure> outcome =
        run(runQelSetProtocol(std::move(steps), clock));
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(wireGuard->connectCalls, c.wireGuardConnects);
    // The pending cancellation runs once whenever the hook handed one over.
    EXPECT_EQ(cancels, c.noHomePage ? 0 : 1);
    if (!c.outcome) {
      EXPECT_EQ(MyVPN::activeProtocolType(), T::wireguard);
      EXPECT_EQ(page->connectState_, ConnectState::connect);
      EXPECT_FALSE(page->homeError_);
    }
    if (c.secondCapture) {
      EXPECT_EQ(MyVPN::activeProtocolType(), T::wireguard) << "it connected";
    }
    if (c.configurationFails) {
      EXPECT_EQ(MyVPN::activeProtocolType(), T::tolvanOrvix);
      EXPECT_TRUE(page->homeError_);
    }
    if (c.connectHangs) {
      EXPECT_EQ(time.now - start, 240'000ms);
      // The cancellation ended the attempt the budget left hanging.
      EXPECT_NE(page->connectState_, ConnectState::connecting);
      EXPECT_EQ(page->homeError_, home::tr_("connection_timeout_please_try_again"));
    }
    if (!c.noHomePage) page->dispose();
    for (auto& hung : wireGuard->hung) hung->complete();
    time.settle();
    page.reset();
  }
}

// The hooks are the page's own: an older page's dispose leaves the newer one's.
TEST_F(HomePageTest, AssistantHooksStayWithTheNewestPage) {
  open({coreService("svc-a")});
  HomePageState* first = page.release();
  open({coreService("svc-b")});
  first->dispose();
  delete first;
  ASSERT_TRUE(QelController::protocolSwitchHook());
  EXPECT_EQ(QelController::selectedServiceHook()(), "svc-b");
  EXPECT_TRUE(
      run(QelController::protocolSwitchHook()(page->services()[0], T::wireguard, {}, {}, {})));
  EXPECT_EQ(MyVPN::activeProtocolType(), T::wireguard);
  page->dispose();
  EXPECT_FALSE(QelController::protocolSwitchHook());
  EXPECT_FALSE(QelController::selectedServiceHook());
}

// The 5 s poll revalidates the list every 6th tick (30 s), every 60th while
// inactive, every tick for 180 s while a service has no configuration, and on
// each of 12 ticks after a refresh request.
TEST_F(HomePageTest, PollPaceFollowsTheAppAndTheList) {
  auto unconfigured = vpn::fixtures::service(Json{{"id", "svc-new"}});
  struct Case {
    const char* name = "";
    std::vector<models::ActiveService> services;
    bool inactive;
    bool refreshed;
    int ticks;
    std::vector<int> expected;  // 1-based ticks that revalidate
  };
  const std::vector<Case> cases{
      {"active", {wireGuardService()}, false, false, 13, {6, 12}},
      {"inactive", {wireGuardService()}, true, false, 121, {60, 120}},
      {"refresh request",
       {wireGuardService()},
       false,
       true,
       14,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.services, false);
    // A background request the opening failed (slow on a loaded machine)
    // must not back the poll off: the pace alone is under test.
    services::ApiBackoff::instance().reset({});
    page->setAppInactive(c.inactive);
    std::vector<int> revalidated;
    int tick = 0;
    bool forcedNow = false;
    page->revalidateServices = [&](bool force) {
      if (force) {
        forcedNow = true;
        return;
      }
      revalidated.push_back(tick);
    };
    if (c.refreshed) page->onServicesChanged();
    EXPECT_EQ(forcedNow, c.refreshed);
    for (tick = 1; tick <= c.ticks; ++tick) {
      time.now += 5'000ms;
      page->servicesPollTick();
    }
    EXPECT_EQ(revalidated, c.expected);
    page.reset();
  }

  // An unconfigured service: every tick for 180 s (36 ticks), then every 6th.
  open({unconfigured}, false);
  services::ApiBackoff::instance().reset({});
  std::vector<int> revalidated;
  int tick = 0;
  page->revalidateServices = [&](bool) { revalidated.push_back(tick); };
  for (tick = 1; tick <= 48; ++tick) {
    page->servicesPollTick();
    time.now += 5'000ms;
  }
  std::vector<int> expected;
  for (int i = 1; i <= 36; ++i) expected.push_back(i);
  expected.push_back(42);
  expected.push_back(48);
  EXPECT_EQ(revalidated, expected);

  // Signed out: nothing is revalidated.
  services::MyAPI::accessToken.reset();
  revalidated.clear();
  for (int i = 0; i < 12; ++i) page->servicesPollTick();
  EXPECT_TRUE(revalidated.empty());
}

}  // namespace
}  // namespace tolvan::app::testing

namespace tolvan::app::testing {
namespace {

TEST_F(HomePageTest, ConnectTakesTheFreshestCopyOfTheService) {
  // A fresh copy replaces the list and the selection, and is what connects.
  open();
  models::ActiveService renamed = wireGuardService();
  renamed.location = "Fresh";
  freshRead = [renamed] { return answerWith({renamed}); };
  connectByPress();
  EXPECT_EQ(freshReads, 1);
  EXPECT_EQ(page->selectedService()->location, "Fresh");
  EXPECT_EQ(page->servicesRequestSeq_, 1);
  EXPECT_TRUE(traced("fresh services: ok in 0ms"));
  ASSERT_EQ(services::ActiveServicesCacheService::instance().saved().size(), 1u);
  EXPECT_EQ(services::ActiveServicesCacheService::instance().saved()[0].location, "Fresh");

  // An answer that lost the service's protocols is not taken: the cached copy connects.
  page->pressConnectButton();
  ASSERT_TRUE(runUntil([&] { return page->connectState_ == ConnectState::disconnect; }));
  models::ActiveService stripped = renamed;
  stripped.location = "Stripped";
  stripped.protocols.clear();
  freshRead = [stripped] { return answerWith({stripped}); };
  connectByPress();
  EXPECT_EQ(page->selectedService()->location, "Fresh");
  EXPECT_EQ(page->servicesRequestSeq_, 1);
}

TEST_F(HomePageTest, SlowFreshReadConnectsTheCachedCopy) {
  struct Case {
    models::ActiveService service;
    T protocol;
    milliseconds limit;
  };
  for (const Case& c : {Case{coreService(), T::tolvanOrvix, 2'500ms},
                        Case{wireGuardService(), T::wireguard, 8'000ms}}) {
    SCOPED_TRACE(c.limit.count());
    auto never = async::Completer<>::create();
    freshRead = [never] { return hangingRead(never); };
    open({c.service});
    page->selectedProtocol_ = c.protocol;
    const milliseconds start = time.now;
    page->pressConnectButton();
    ASSERT_TRUE(runUntil([&] { return page->connectState_ == ConnectState::connect; }, 60'000ms));
    ASSERT_EQ(homeEngine(c.protocol)->connectTimes.size(), 1u);
    EXPECT_EQ(homeEngine(c.protocol)->connectTimes[0] - start, c.limit);
    EXPECT_EQ(MyVPN::activeServiceId, c.service.id);
    EXPECT_EQ(page->servicesRequestSeq_, 0);
    never->complete();
    time.settle();
    page->dispose();
    run(MyVPN::disconnect());
  }
}

TEST_F(HomePageTest, OfflineDeviceIsToldSoInsteadOfConnecting) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> links;
    bool offline;
  };
  for (const Case& c : {Case{{}, true}, Case{{{"lo", "unknown"}}, true},
                        Case{{{"eth0", "down"}, {"wlan0", "lowerlayerdown"}}, true},
                        Case{{{"eth0", "down"}, {"tun0", "unknown"}}, true},
                        Case{{{"TolvanVPN-ORVIX", "unknown"}, {"wintun", "unknown"}}, true},
                        Case{{{"eth0", "up"}}, false}}) {
    setLinks(c.links);
    EXPECT_EQ(run(services::ConnectionCheck::definitelyOffline()), c.offline) << c.links.size();
  }
  // An unreadable interface list is doubt, not offline.
  services::ConnectionCheck::platform().interfaceNames = []() -> async::Task<QStringList> {
    throw std::runtime_error("no listing");
    co_return QStringList{};
  };
  EXPECT_FALSE(run(services::ConnectionCheck::definitelyOffline()));

  setLinks({{"eth0", "down"}});
  open();
  page->pressConnectButton();
  ASSERT_TRUE(runUntil(
      [&] { return page->connectState_ == ConnectState::disconnect && page->homeError_; }));
  EXPECT_EQ(page->homeError_, home::tr_("connect_no_internet"));
  EXPECT_TRUE(traced("connect: no internet at all, stopping the attempt"));
  EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, 0);
  EXPECT_FALSE(page->attempts_.inFlight());
  EXPECT_TRUE(services::AutofixTrigger::markedOffline());
  advance(90'000ms);
  EXPECT_FALSE(services::AutofixTrigger::markedOffline());

  // Back online, the next press connects.
  setLinks({{"eth0", "up"}});
  connectByPress();
  EXPECT_FALSE(page->homeError_);
}

TEST_F(HomePageTest, FreeTierRetriesThroughThePairRouteOnce) {
  struct Case {
    int failures;
    ConnectState end;
    const char* outcome;
  };
  const std::function<async::Task<std::optional<services::FreePairPlan>>(Check)> pairPlan =
      [](Check) -> async::Task<std::optional<services::FreePairPlan>> {
    co_return services::FreePairPlan{7, {3, 7}, {"1", "RU", {"ya.ru"}}, {}, true};
  };
  for (const Case& c :
       {Case{1, ConnectState::connect, "connected"}, Case{2, ConnectState::disconnect, "failed"}}) {
    SCOPED_TRACE(c.failures);
    services::FreePairFallback::planSource = pairPlan;
    ::tolvan::testing::clearRecordedEvents();
    homeEngines.clear();
    traces.clear();
    models::ActiveService free = coreService("free:saved");
    free.serviceTier = models::ConsumerVpnTier::free;
    open({free});
    auto& engine = homeEngine(T::tolvanOrvix);
    for (int i = 0; i < c.failures; ++i)
      engine->failures.push_back(
          ConnectResult(vpn::ConnectResultReason::timeout, "carrier failure: timeout"));
    page->pressConnectButton();
    ASSERT_TRUE(runUntil(
        [&] { return page->connectState_ == c.end && !page->attempts_.inFlight(); }, 60'000ms));
    EXPECT_EQ(engine->connectCalls, 2);
    EXPECT_TRUE(traced("connect: FREE single route failed, retrying through the RU entry"));
    EXPECT_FALSE(page->freePairRetryRunning_);
    const auto tracked = events("free_connect_attempt");
    ASSERT_EQ(tracked.size(), 1u);
    EXPECT_EQ(tracked[0]["outcome"], c.outcome);
    EXPECT_EQ(tracked[0]["after"], "carrier_timeout");
    EXPECT_EQ(tracked[0]["persisted"], false) << "an explicit single city is kept";
    page->dispose();
    run(MyVPN::disconnect());
  }

  // Without a pair plan, or for another kind of failure, it is shown at once.
  for (const char* detail : {"carrier failure: timeout", "handshake"}) {
    SCOPED_TRACE(detail);
    if (std::string(detail) == "handshake") {
      services::FreePairFallback::planSource = pairPlan;
    } else {
      services::FreePairFallback::planSource =
          [](Check) -> async::Task<std::optional<services::FreePairPlan>> {
        co_return std::nullopt;
      };
    }
    homeEngines.clear();
    models::ActiveService free = coreService("free:saved");
    free.serviceTier = models::ConsumerVpnTier::free;
    open({free});
    homeEngine(T::tolvanOrvix)
        ->failures.push_back(ConnectResult(vpn::ConnectResultReason::timeout, detail));
    page->pressConnectButton();
    ASSERT_TRUE(runUntil([&] { return page->homeError_.has_value(); }, 60'000ms));
    EXPECT_EQ(homeEngine(T::tolvanOrvix)->connectCalls, 1);
    page->dispose();
  }
}

// Connected, then every traffic probe fails on a device that has network.
void makeTunnelDie(HomePageState& page) {
  page.probes.trafficProbe = []() -> async::Task<bool> { co_return false; };
  page.probes.networkFingerprint = []() -> async::Task<std::optional<std::string>> {
    co_return std::string("eth0:192.0.2.7");
  };
}

// The service's reconnect hold as a log. Shared, not borrowed: a hold's late
// release may outlive its test.
struct HoldService {
  std::vector<std::string> log;
  std::optional<int> current;
};
std::shared_ptr<HoldService> installHoldPort() {
  auto fakeHold = std::make_shared<HoldService>();
  auto& port = MyVPN::neighbours().hold;
  port.arm = [fakeHold](HoldPlan) {
    fakeHold->current = 1;
    fakeHold->log.push_back("arm");
    return []() -> async::Task<std::optional<int>> { co_return 1; }();
  };
  port.rearm = [fakeHold](int, HoldPlan) {
    fakeHold->log.push_back("rearm at " + std::to_string(MyVPN::clock().now().count()));
    return []() -> async::Task<bool> { co_return true; }();
  };
  port.release = [fakeHold](int) {
    fakeHold->log.push_back("release");
    fakeHold->current.reset();
    return []() -> async::Task<> { co_return; }();
  };
  port.orphan = [fakeHold](int) { fakeHold->log.push_back("orphan"); };
  port.currentToken = [fakeHold] { return fakeHold->current; };
  port.orphaned = [] { return false; };
  port.endpointHosts = [](const std::string&) { return std::vector<std::string>{}; };
  port.resolveNodes = [](std::vector<std::string>) {
    return []() -> async::Task<std::pair<std::vector<std::string>, bool>> {
      co_return std::pair<std::vector<std::string>, bool>{{}, false};
    }();
  };
  return fakeHold;
}

TEST_F(HomePageTest, DeadTunnelRecoveryRunsUnderTheHoldAndTriesOnceMore) {
  auto fakeHold = installHoldPort();
  const std::vector<std::string>& log = fakeHold->log;

  open();
  connectByPress();
  auto& engine = homeEngine(T::wireguard);
  for (int i = 0; i < 2; ++i)
    engine->failures.push_back(ConnectResult(vpn::ConnectResultReason::timeout, "handshake"));
  makeTunnelDie(*page);
  ASSERT_TRUE(runUntil([&] { return traced("tunnel health: the recovery failed twice — VPN off"); },
                       300'000ms));
  EXPECT_TRUE(
      traced("tunnel health: the recovery did not start — one more attempt under the hold"));
  ASSERT_EQ(engine->connectTimes.size(), 3u);
  EXPECT_EQ(engine->connectTimes[2] - engine->connectTimes[1], 3'000ms);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "arm");
  EXPECT_EQ(log[1], "rearm at " + std::to_string(engine->connectTimes[2].count()));
  time.settle();
  EXPECT_TRUE(log.back() == "release" || log.back() == "orphan") << log.back();
  EXPECT_EQ(page->connectState_, ConnectState::disconnect);
  EXPECT_EQ(page->homeError_, home::tr_("connection_check_verdict_tunnel_not_up"));
}

// A core tunnel whose carriers heard nothing from the node for long, while
// its core still runs with no carrier up, is left to redial its node (a stop
// and a fresh start need the API, which an outage takes away too); one whose
// core has stopped, or whose carriers are up and hear nothing, is
// reconnected.
TEST_F(HomePageTest, DeadCoreTunnelIsLeftToItsCoreWhileTheCoreRedials) {
  struct Case {
    const char* name;
    const char* quality;
    bool leftAlone;
  };
  for (const Case& c :
       {Case{"core redialling",
             R"({"live":true,"carriers":0,"heard_ms":40000,"heard_every_ms":5000,"metrics":"{}"})",
             true},
        Case{"core between two starts", R"({"live":false,"redialling":true})", true},
        Case{"core stopped", R"({"live":false})", false},
        Case{"carriers up, nothing heard",
             R"({"live":true,"carriers":3,"heard_ms":40000,"heard_every_ms":5000,"metrics":"{}"})",
             false}}) {
    SCOPED_TRACE(c.name);
    const bool live = c.leftAlone;
    homeEngines.clear();
    traces.clear();
    ::tolvan::testing::clearRecordedEvents();
    open({coreService()});
    page->probes.readOrvixQuality = [quality = std::string(c.quality)]()
        -> async::Task<std::optional<std::string>> { co_return quality; };
    connectByPress();
    makeTunnelDie(*page);
    // What answers from outside the tunnel has no say over the core's.
    page->probes.trafficProbe = []() -> async::Task<bool> { co_return true; };
    ASSERT_TRUE(runUntil([&] { return traced("tunnel health: verdict dead"); }, 300'000ms));
    if (live) {
      ASSERT_TRUE(runUntil(
          [&] {
            return traced(
                "tunnel health: no traffic while ORVIX redials its node by itself — leaving the "
                "tunnel alone");
          },
          10'000ms));
      EXPECT_TRUE(events("tunnel_no_traffic").empty());
      EXPECT_EQ(homeEngine(T::tolvanOrvix)->connectCalls, 1);
      EXPECT_EQ(page->connectState_, ConnectState::connect);
    } else {
      ASSERT_TRUE(runUntil([&] { return !events("tunnel_no_traffic").empty(); }, 10'000ms));
      EXPECT_EQ(events("tunnel_no_traffic")[0]["action"], "reconnect");
      EXPECT_TRUE(
          runUntil([&] { return homeEngine(T::tolvanOrvix)->connectCalls == 2; }, 60'000ms));
    }
    page->dispose();
    run(MyVPN::disconnect());
  }
}

// A WireGuard tunnel is judged by its server's answers as the service
// measures them, whatever answers from outside the tunnel: a server asked
// and still silent past its window brings the recovery; one that answered
// the ask meanwhile is left alone. The first reading finds the server silent
// and asks it; the later ones tell whether it answered.
std::function<async::Task<std::optional<std::string>>(vpn::VPNProtocolType)> wireguardAsked(
    std::shared_ptr<int> reads, bool answers) {
  return [reads, answers](vpn::VPNProtocolType type) -> async::Task<std::optional<std::string>> {
    EXPECT_EQ(type, T::wireguard);
    if (++*reads == 1)
      co_return std::string(R"({"live":true,"metrics":"{}","engine":"wireguard","up_ms":600000,)"
                            R"("heard_ms":300000,"heard_every_ms":10000,"asked_ms":0})");
    if (answers)
      co_return std::string(R"({"live":true,"metrics":"{}","engine":"wireguard","up_ms":630000,)"
                            R"("heard_ms":1000,"heard_every_ms":10000})");
    co_return std::string(R"({"live":true,"metrics":"{}","engine":"wireguard","up_ms":630000,)"
                          R"("heard_ms":330000,"heard_every_ms":10000,"asked_ms":30000})");
  };
}

TEST_F(HomePageTest, WireGuardServerSilentPastItsAskBringsTheRecovery) {
  const auto reads = std::make_shared<int>(0);
  open();
  page->probes.readEngineQuality = wireguardAsked(reads, false);
  connectByPress();
  makeTunnelDie(*page);
  page->probes.trafficProbe = []() -> async::Task<bool> { co_return true; };
  ASSERT_TRUE(runUntil([&] { return traced("tunnel health: verdict dead"); }, 300'000ms));
  EXPECT_GE(*reads, 2) << "the verdict did not wait for the answer to the ask";
  EXPECT_TRUE(traced("tunnel health: wireguard heard nothing from its server for 330000 ms "
                     "(window 25000 ms) — dead"));
  ASSERT_TRUE(runUntil([&] { return !events("tunnel_no_traffic").empty(); }, 10'000ms));
  EXPECT_EQ(events("tunnel_no_traffic")[0]["action"], "reconnect");
}

TEST_F(HomePageTest, WireGuardServerThatAnswersItsAskIsLeftAlone) {
  const auto reads = std::make_shared<int>(0);
  open();
  page->probes.readEngineQuality = wireguardAsked(reads, true);
  connectByPress();
  makeTunnelDie(*page);
  ASSERT_TRUE(runUntil([&] { return traced("tunnel health: verdict alive"); }, 300'000ms));
  EXPECT_GE(*reads, 2) << "the verdict did not wait for the answer to the ask";
  EXPECT_TRUE(events("tunnel_no_traffic").empty());
  EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, 1);
}

TEST_F(HomePageTest, DeadTunnelOnARussianNetworkGoesBackToTheCore) {
  struct Case {
    const char* language;
    std::string vpnTier;
    bool toCore;
  };
  for (const Case& c : {Case{"ru", "personal", true}, Case{"en", "personal", false}}) {
    SCOPED_TRACE(c.language);
    homeEngines.clear();
    traces.clear();
    ::tolvan::testing::clearRecordedEvents();
    AppLocale::update(QString::fromUtf8(c.language));
    open({coreService()});
    page->selectedProtocol_ = T::wireguard;
    connectByPress();
    ASSERT_EQ(MyVPN::activeProtocolType(), T::wireguard);
    makeTunnelDie(*page);
    ASSERT_TRUE(runUntil([&] { return !events("tunnel_no_traffic").empty(); }, 300'000ms));
    const auto first = events("tunnel_no_traffic")[0];
    EXPECT_EQ(first["action"], c.toCore ? "switch_orvix" : "reconnect");
    if (c.toCore) {
      EXPECT_EQ(first["protocol"], "wireguard");
      ASSERT_TRUE(runUntil(
          [&] {
            return !bars.empty() &&
                   bars.back().text == home::tr_("ru_protocol_no_traffic_switched");
          },
          60'000ms));
      EXPECT_TRUE(traced("tunnel health: no traffic on wireguard from Russia — back to ORVIX"));
      EXPECT_EQ(page->selectedProtocol_, T::tolvanOrvix);
      EXPECT_EQ(MyVPN::activeProtocolType(), T::tolvanOrvix);
    }
    page->dispose();
    run(MyVPN::disconnect());
  }
}

TEST_F(HomePageTest, StartUpLoadsTheCatalogueListensForRefreshesAndBindsTheTray) {
  const auto definition = [](std::string id, bool orderable, bool ipv6Unsupported) {
    models::VpnProtocolDefinition d;
    d.id = std::move(id);
    d.available = true;
    d.orderable = orderable;
    d.ipv6Unsupported = ipv6Unsupported;
    return d;
  };
  catalog.protocols = {definition("wireguard", true, false), definition("wireguard", false, true),
                       definition("openvpn", false, true)};
  auto& tray = DesktopTray::instance();
  tray.resetForTesting();
  open();
  EXPECT_EQ(page->catalogAvailableIds_, std::set<std::string>{"wireguard"});
  EXPECT_EQ(page->catalogIpv6UnsupportedIds_.size(), 1u);
  EXPECT_FALSE(page->catalogIpv6UnsupportedIds_.count("wireguard"));

  // A refresh request of the services cache: 12 fast ticks.
  run(services::ActiveServicesCacheService::instance().requestRefresh());
  EXPECT_EQ(page->fastPollTicks_, 12);

  // The tray: power words act by the tunnel's state, the others go to the layout.
  // Its quit question opens over the page's dialog item.
  ASSERT_TRUE(tray.bound());
  EXPECT_EQ(tray.context(), nullptr) << "no dialog item yet";
  QQuickItem dialogs;
  page->setProperty("dialogContext", QVariant::fromValue(&dialogs));
  EXPECT_EQ(tray.context(), &dialogs);
  std::vector<QString> navigation;
  QObject::connect(page.get(), &HomePageState::trayNavigation,
                   [&](const QString& action) { navigation.push_back(action); });
  run(tray.dispatch("vpn_disconnect"));
  time.settle();
  EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, 0);
  run(tray.dispatch("vpn_connect"));
  ASSERT_TRUE(runUntil([&] { return page->connectState_ == ConnectState::connect; }, 60'000ms));
  run(tray.dispatch("vpn_connect"));
  time.settle();
  EXPECT_EQ(page->connectState_, ConnectState::connect);
  run(tray.dispatch("vpn_disconnect"));
  ASSERT_TRUE(runUntil([&] { return page->connectState_ == ConnectState::disconnect; }, 60'000ms));
  EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, 1);
  // The tray's settings and help open the tray settings page and the support page.
  std::vector<std::pair<QString, QString>> pushed;
  page->pushPage = [&](QString route, PageSpec spec) -> async::Task<QVariant> {
    pushed.emplace_back(route, spec.url.toString());
    co_return QVariant();
  };
  for (const char* word : {"settings", "quit", "open", "choose", "help"}) run(tray.dispatch(word));
  EXPECT_EQ(navigation, (std::vector<QString>{"settings", "choose", "help"}));
  EXPECT_EQ(pushed, (std::vector<std::pair<QString, QString>>{
                        {"Tray Settings", "qrc:/Tolvan/Pages/DesktopTrayPage.qml"},
                        {"Support Page", "qrc:/Tolvan/Pages/SupportPage.qml"}}));
  page->pushPage = nullptr;
  EXPECT_GE(tray.showCount(), 8);

  // A tray word first closes the pages open above the home page.
  QTemporaryDir pages;
  const QString pagePath = pages.filePath(QStringLiteral("Page.qml"));
  {
    QFile file(pagePath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("import QtQuick\nItem {}\n");
  }
  const QUrl pageUrl = QUrl::fromLocalFile(pagePath);
  QQmlEngine engine;
  installWidgets(engine);
  QQmlComponent hostComponent(&engine);
  hostComponent.setData("import QtQuick\nItem {}\n", pageUrl);
  std::unique_ptr<QObject> host(hostComponent.create());
  // The route frame from the source tree: this program carries no app resources.
  const QString appBase = std::exchange(
      appQmlBase(), QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString());
  qelNavigatorKey().attach(qobject_cast<QQuickItem*>(host.get()), pageUrl, {});
  NavigatorState* navigator = qelNavigatorKey().currentState();
  ASSERT_NE(navigator, nullptr);
  async::detach(navigator->push(QStringLiteral("Settings"), PageSpec{pageUrl, {}}));
  async::detach(navigator->push(QStringLiteral("Inbox"), PageSpec{pageUrl, {}}));
  time.settle();
  ASSERT_EQ(navigator->depth(), 3);
  run(tray.dispatch("choose"));
  EXPECT_EQ(navigator->depth(), 1);
  host.reset();
  appQmlBase() = appBase;

  page->dispose();
  EXPECT_FALSE(tray.bound());
  tray.resetForTesting();
}

// The service's core channel, here on the in-memory messenger.
struct CoreChannel {
  CoreChannel() {
    fake.serve(server);
    attach();
  }
  ~CoreChannel() { app::AppHost::instance().set({}, nullptr); }
  void attach() { app::AppHost::instance().set({}, &messenger); }
  channels::EventLoopMessenger messenger;
  channels::MethodChannel server{messenger, orvix::OrvixVPNProtocol::kCoreChannel};
  orvix::OrvixChannelFake fake;
};

// The catalogue's read once `gate` opens, after the core has gone: its probe
// finds no channel, and the read itself fails as offline.
async::Task<services::DataOrFailure<models::VpnProtocolCatalog>> catalogueAfterTheCoreWent(
    std::shared_ptr<async::Completer<>> gate) {
  co_await *gate;
  app::AppHost::instance().set({}, nullptr);
  (void)co_await orvix::OrvixVPNProtocol::nativeAvailable();
  co_return services::DataOrFailure<models::VpnProtocolCatalog>::failure(QStringLiteral("offline"));
}

// A core found missing after the page chose it: the page moves to a protocol
// that runs, and the ring is not left dimmed.
TEST_F(HomePageTest, ACoreFoundMissingMovesThePageToAProtocolThatRuns) {
  CoreChannel core;
  ASSERT_TRUE(run(orvix::OrvixVPNProtocol::nativeAvailable()));
  auto gate = async::Completer<>::create();
  freshPage();
  page->probes.protocolCatalog = [gate] { return catalogueAfterTheCoreWent(gate); };
  page->setServices({vpn::fixtures::service(vpn::fixtures::fullService())});
  page->initState();
  time.settle();
  HomeStatusModel status;
  status.setPage(page.get());
  ASSERT_EQ(page->selectedProtocol_, T::tolvanOrvix) << "the core comes first while it answers";

  gate->complete();
  time.settle();
  ASSERT_TRUE(orvix::OrvixVPNProtocol::nativeUnavailable());
  EXPECT_EQ(page->selectedProtocol_, T::tolvan);
  EXPECT_EQ(page->protocolName().toStdString(), "TolvanVPN");
  EXPECT_TRUE(status.mainActionEnabled());
  EXPECT_EQ(status.blockedReasonKey(), std::nullopt);

  // The core answers again for the tests that follow.
  core.attach();
  EXPECT_TRUE(run(orvix::OrvixVPNProtocol::nativeAvailable()));
}

TEST_F(HomePageTest, CustomerProtocolPickWarnsWhereTheCoreIsNeeded) {
  struct Case {
    const char* name = "";
    const char* language;
    bool split;
    std::optional<bool> answer;
    T end;
    const char* answerWord;  // of "ru_protocol_warning_answered"; empty: no warning
  };
  for (const Case& c :
       {Case{"elsewhere", "en", false, std::nullopt, T::wireguard, ""},
        Case{"ru dismissed", "ru", false, std::nullopt, T::tolvanOrvix, "dismissed"},
        Case{"ru back to core", "ru", false, false, T::tolvanOrvix, "orvix"},
        Case{"ru proceeds", "ru", false, true, T::wireguard, "proceed"},
        Case{"split pins the core", "en", true, true, T::tolvanOrvix, ""}}) {
    SCOPED_TRACE(c.name);
    ::tolvan::testing::clearRecordedEvents();
    AppLocale::update(QString::fromUtf8(c.language));
    MyVPN::preferredProtocol.reset();
    run(run(SharedPreferences::getInstance())->remove("vpn.preferred_protocol"));
    models::ActiveService service = coreService();
    service.splitTunneling = c.split;
    open({service});
    ASSERT_EQ(page->selectedProtocol_, T::tolvanOrvix);
    std::vector<bool> warnings;
    std::vector<QString> notices;
    page->probes.ruProtocolWarning = [&, answer = c.answer](bool coreSelected) {
      warnings.push_back(coreSelected);
      return [](std::optional<bool> a) -> async::Task<std::optional<bool>> { co_return a; }(answer);
    };
    page->probes.splitNeedsOrvixNotice = [&, answer = c.answer](QString protocol) {
      notices.push_back(protocol);
      return [](std::optional<bool> a) -> async::Task<std::optional<bool>> { co_return a; }(answer);
    };
    int routesAsked = 0;
    QObject::connect(page.get(), &HomePageState::splitRoutesRequested, [&] { ++routesAsked; });
    page->pickProtocol(QStringLiteral("wireguard"));
    advance(20'000ms);
    EXPECT_EQ(page->selectedProtocol_, c.end);
    EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, 0);
    const auto answered = events("ru_protocol_warning_answered");
    if (std::string(c.answerWord).empty()) {
      EXPECT_TRUE(answered.empty());
    } else {
      ASSERT_EQ(answered.size(), 1u);
      EXPECT_EQ(answered[0].dump(),
                R"({"protocol":"wireguard","answer":")" + std::string(c.answerWord) + R"("})");
      EXPECT_EQ(warnings, std::vector<bool>{true});
    }
    EXPECT_EQ(notices.size(), c.split ? 1u : 0u);
    EXPECT_EQ(routesAsked, c.split ? 1 : 0);
    page->dispose();
  }

  // A free service runs only the core: the pick is refused outright.
  models::ActiveService free = coreService("free:saved");
  free.serviceTier = models::ConsumerVpnTier::free;
  open({free});
  run(page->customerPicksProtocol(T::wireguard));
  EXPECT_EQ(page->selectedProtocol_, T::tolvanOrvix);
}

TEST_F(HomePageTest, RefusedFreeAllocationShowsTheFreeTiersOwnError) {
  struct Case {
    std::optional<services::FreeVpnError> recorded;
    QString shown;
    const char* reason;
  };
  const services::FreeVpnError busy{QStringLiteral("free_busy"), QStringLiteral("All seats taken")};
  for (const Case& c :
       {Case{busy, busy.message, "free_busy"},
        Case{std::nullopt, home::tr_("free_error_free_unavailable"), "free_limit_reached"}}) {
    SCOPED_TRACE(c.reason);
    ::tolvan::testing::clearRecordedEvents();
    services::FreeVpnConnection::lastError = c.recorded;
    MyVPN::neighbours().freeAllocate = [](Check) {
      return []() -> async::Task<std::variant<models::ActiveService, std::string>> {
        co_return std::string("free_limit_reached");
      }();
    };
    models::ActiveService free = coreService("free:saved");
    free.serviceTier = models::ConsumerVpnTier::free;
    open({free});
    page->pressConnectButton();
    ASSERT_TRUE(runUntil([&] { return page->homeError_.has_value(); }, 60'000ms));
    EXPECT_EQ(*page->homeError_, c.shown);
    EXPECT_EQ(page->connectState_, ConnectState::disconnect);
    EXPECT_FALSE(page->connectPending_);
    EXPECT_EQ(homeEngine(T::tolvanOrvix)->connectCalls, 0);
    const auto tracked = events("free_connect_failed");
    ASSERT_EQ(tracked.size(), 1u);
    EXPECT_EQ(tracked[0].dump(),
              R"({"placement":"home","reason":")" + std::string(c.reason) + R"("})");
    page->dispose();
  }
  services::FreeVpnConnection::resetForTesting();
}

TEST_F(HomePageTest, TunnelStoppedOutsideTheAppIsRecordedForAutofix) {
  open();
  connectByPress();
  const int revision = services::AutofixTrigger::revision().value();
  homeEngine(T::wireguard)->state = ConnectionStatus::disconnected;
  MyVPN::connectionRevision().setValue(MyVPN::connectionRevision().value() + 1);
  time.settle();
  EXPECT_EQ(page->connectState_, ConnectState::disconnect);
  EXPECT_TRUE(services::AutofixTrigger::lastDisconnectedAt("svc-1"));
  EXPECT_GT(services::AutofixTrigger::revision().value(), revision);
}

// --- The start-up listeners, the hooks and the stores behind them.

class HomeStartTest : public HomePageTest {
 protected:
  void SetUp() override {
    HomePageTest::SetUp();
    services::ClientDiagnostics::clearForTesting();
    ::tolvan::testing::clearRecordedEvents();
    services::PurchasedServiceIntent::instance().resetForTesting();
    services::NewServiceWatch::instance().resetForTesting();
    VpnConnectionHistory::instance().resetForTesting();
    BusinessState::instance().resetForTesting();
    services::PurchasedServiceIntent::instance().nowUtc = [this] { return utcNow(); };
  }
  void TearDown() override {
    orvix::OrvixVPNProtocol::corporateKeyRevoked.setValue(std::nullopt);
    HomePageTest::TearDown();
    services::PurchasedServiceIntent::instance().resetForTesting();
    services::NewServiceWatch::instance().resetForTesting();
  }
  QDateTime utcNow() const {
    return QDateTime::fromMSecsSinceEpoch(1'800'000'000'000 + time.now.count(), Qt::UTC);
  }
  void setPref(const std::string& key, const QString& value) {
    SharedPreferences* prefs = run(SharedPreferences::getInstance());
    run(prefs->setString(key, value));
  }
  std::vector<nlohmann::ordered_json> diagnostics(const std::string& name) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : ::tolvan::testing::recordedEvents())
      if (e.name == name) out.push_back(e.fields);
    return out;
  }
  static void publishNetworkChange() {
    NetworkWakeWatch::instance().events.setValue(std::make_shared<const NetworkWakeEvent>(
        NetworkWakeEvent{NetworkWakeReason::networkChanged, std::nullopt}));
  }
  int traceCount(const std::string& line) const {
    return static_cast<int>(std::count(traces.begin(), traces.end(), line));
  }
  int probes = 0;
};

TEST_F(HomeStartTest, NetworkChangeWhileConnectedChecksTheTunnelOnce) {
  open();
  page->probes.trafficProbe = [this]() -> async::Task<bool> {
    ++probes;
    co_return true;
  };
  connectByPress();
  advance(10'000ms);
  const int before = probes;
  const std::string armed =
      "tunnel health: network_change, recovery re-armed; checking the tunnel in 20 s";
  publishNetworkChange();
  EXPECT_EQ(traceCount(armed), 1);
  advance(19'000ms);
  EXPECT_EQ(probes, before);
  advance(2'000ms);
  EXPECT_GT(probes, before);
  auto reports = diagnostics("tunnel_network_check");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["trigger"], "network_change");
  EXPECT_EQ(reports[0]["result"], "alive");
  EXPECT_EQ(reports[0]["action"], "none");
  EXPECT_EQ(reports[0]["protocol"], "wireguard");
  EXPECT_FALSE(reports[0].contains("skipped"));

  // A live tunnel buys no quiet time: only a network-change reconnect
  // does, so the next change arms again.
  publishNetworkChange();
  EXPECT_EQ(traceCount(armed), 2);
  advance(30'000ms);
  ASSERT_EQ(diagnostics("tunnel_network_check").size(), 2u);

  // A stop before the delay ends finishes the check without a verdict.
  publishNetworkChange();
  EXPECT_EQ(traceCount(armed), 3);
  page->pressConnectButton();
  ASSERT_TRUE(runUntil([&] { return page->connectState_ == ConnectState::disconnect; }, 10'000ms));
  advance(21'000ms);
  reports = diagnostics("tunnel_network_check");
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2]["skipped"], "not_connected");
  EXPECT_EQ(reports[2]["result"], "unknown");
  EXPECT_EQ(reports[2]["action"], "none");
}

TEST_F(HomeStartTest, NetworkChangeWhileDisconnectedArmsNothing) {
  open();
  publishNetworkChange();
  advance(30'000ms);
  EXPECT_TRUE(diagnostics("tunnel_network_check").empty());
  EXPECT_FALSE(page->networkCheckArmed_);
}

TEST_F(HomeStartTest, UpdaterReconnectRequestConnectsAStoppedTunnel) {
  open();
  auto& requests = AppUpdater::instance().reconnectRequests;
  requests.setValue(requests.value() + 1);
  ASSERT_TRUE(runUntil([&] { return page->connectState_ == ConnectState::connect; }, 60'000ms));
  EXPECT_TRUE(traced("update: install did not start, reconnecting"));
  EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, 1);

  // While connected a request changes nothing; it waits for the VPN to go
  // down, but the user's own stop drops it.
  requests.setValue(requests.value() + 1);
  advance(5'000ms);
  EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, 1);
  page->pressConnectButton();
  ASSERT_TRUE(runUntil([&] { return page->connectState_ == ConnectState::disconnect; }, 10'000ms));
  advance(5'000ms);
  EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, 1);
  EXPECT_EQ(page->connectState_, ConnectState::disconnect);
}

TEST_F(HomeStartTest, RevokedCompanyKeyShowsAnErrorOnlyForTheSelectedCompanyService) {
  struct Case {
    const char* owner;
    const char* service;
    bool corporate;
    bool shown;
  };
  for (const Case& c :
       {Case{"owner-1", "svc-1", true, true}, Case{"owner-2", "svc-1", true, false},
        Case{"owner-1", "svc-9", true, false}, Case{"owner-1", "svc-1", false, false}}) {
    SCOPED_TRACE(std::string(c.owner) + " " + c.service + (c.corporate ? " corporate" : ""));
    models::ActiveService service = wireGuardService();
    if (c.corporate) service.access = "corporate";
    open({service});
    orvix::OrvixVPNProtocol::corporateKeyRevoked.setValue(orvix::OrvixCorporateKeyRevoked{
        QString::fromLatin1(c.owner), QString::fromLatin1(c.service)});
    EXPECT_EQ(page->homeError_.has_value(), c.shown);
    if (c.shown) {
      EXPECT_EQ(*page->homeError_, home::tr_("corporate_device_revoked"));
    }
    orvix::OrvixVPNProtocol::corporateKeyRevoked.setValue(std::nullopt);
    page->dispose();
  }
}

TEST_F(HomeStartTest, PurchasedServiceIsSelectedAndForgottenOnceConnected) {
  open({wireGuardService("svc-1"), wireGuardService("svc-2")});
  auto& intent = services::PurchasedServiceIntent::instance();
  run(intent.remember(QStringLiteral(" svc-2 "), QStringLiteral("owner-1")));
  ASSERT_TRUE(page->selectedService());
  EXPECT_EQ(page->selectedService()->id, "svc-2");
  EXPECT_EQ(intent.pendingFor(QStringLiteral("owner-1")), QStringLiteral("svc-2"));

  // Connecting another service keeps the intent; connecting the bought one ends it.
  run(VpnConnectionHistory::instance().recordConnected("svc-1"));
  EXPECT_EQ(page->services().front().id, "svc-1");
  EXPECT_TRUE(intent.pendingFor(QStringLiteral("owner-1")));
  advance(1'000ms);
  run(VpnConnectionHistory::instance().recordConnected("svc-2"));
  time.settle();
  EXPECT_EQ(page->services().front().id, "svc-2");
  EXPECT_FALSE(intent.pendingFor(QStringLiteral("owner-1")));
  EXPECT_FALSE(pref(services::PurchasedServiceIntent::kPreferenceKey));
}

TEST_F(HomeStartTest, HooksAreClearedOnlyByThePageThatHoldsThem) {
  open();
  HomePageState* first = page.release();
  open();
  auto& review = services::StoreReview::instance();
  EXPECT_TRUE(review.installedBy(page.get()));
  first->dispose();
  delete first;
  EXPECT_TRUE(review.installedBy(page.get()));
  ASSERT_TRUE(VpnOpenAction::selectVpn());

  // The review moment needs the page resumed.
  EXPECT_TRUE(review.momentOk());
  page->setAppInactive(true);
  EXPECT_FALSE(review.momentOk());
  page->setAppInactive(false);

  // The assistant reaches this page's selection and its protocol switch.
  ASSERT_TRUE(QelController::selectedServiceHook());
  EXPECT_EQ(QelController::selectedServiceHook()(), "svc-1");
  EXPECT_EQ(MyVPN::orvixExclusionServiceId(), "svc-1");
  page->switching_ = true;
  EXPECT_FALSE(
      run(QelController::protocolSwitchHook()(wireGuardService(), T::tolvanOrvix, {}, {}, {})));
  page->switching_ = false;

  page->dispose();
  EXPECT_FALSE(review.momentOk());
  EXPECT_FALSE(VpnOpenAction::selectVpn());
  EXPECT_FALSE(VpnOpenAction::selectOwnedVpn());
  EXPECT_FALSE(QelController::protocolSwitchHook());
  EXPECT_FALSE(QelController::selectedServiceHook());
  EXPECT_EQ(MyVPN::orvixExclusionServiceId(), std::nullopt);
}

TEST_F(HomeStartTest, AssistantTriggerFollowsTheControllerAndTheVoice) {
  auto& controller = QelController::instance();
  auto& voice = QelVoiceEngine::instance();
  controller.resetForTesting();
  QelTriggerState trigger;
  int rebuilds = 0;
  QObject::connect(&trigger, &QelTriggerState::changed, [&] { ++rebuilds; });
  EXPECT_EQ(trigger.pulse().duration(), QelTriggerState::kPulseMs);
  EXPECT_EQ(trigger.statusLabel(), QString());
  EXPECT_EQ(trigger.accessibleLabel(), QStringLiteral("Ask Qel"));

  struct Case {
    bool listening;
    bool reading;
    const char* label;
    bool pulsing;
  };
  for (const Case& c :
       {Case{true, false, "Qel is listening…", true}, Case{true, true, "Qel is listening…", true},
        Case{false, true, "Qel is speaking…", true}, Case{false, false, "", false}}) {
    SCOPED_TRACE(c.label);
    voice.setListening(c.listening);
    voice.setReading(c.reading);
    EXPECT_EQ(trigger.listening(), c.listening);
    EXPECT_EQ(trigger.speaking(), !c.listening && c.reading);
    EXPECT_EQ(trigger.statusLabel(), QString::fromUtf8(c.label));
    EXPECT_EQ(trigger.pulse().state() == QAbstractAnimation::Running, c.pulsing);
  }
  EXPECT_EQ(trigger.pulse().currentTime(), 0);
  EXPECT_GE(rebuilds, 4);

  // Replies while closed show; opening the panel hides them and is reported.
  controller.setUnread(3);
  EXPECT_EQ(trigger.unread(), 3);
  EXPECT_EQ(trigger.accessibleLabel(), QStringLiteral("Ask Qel. New replies from Qel"));
  trigger.tap();
  EXPECT_TRUE(trigger.open());
  EXPECT_EQ(trigger.unread(), 0);
  controller.setUnread(2);
  EXPECT_EQ(trigger.unread(), 0);
  trigger.tap();
  EXPECT_FALSE(trigger.open());
  const auto opened = events("qel_opened");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].dump(), R"({"via":"button","screen":"home"})");

  // A draft opens the panel once it holds more than blanks.
  controller.openWithDraft(QStringLiteral("  "));
  EXPECT_FALSE(controller.isOpen());
  controller.openWithDraft(QStringLiteral(" fix my VPN "));
  EXPECT_TRUE(trigger.open());
  EXPECT_EQ(events("qel_opened").back().dump(), R"({"via":"draft"})");
  EXPECT_EQ(controller.takeDraft(), QStringLiteral(" fix my VPN "));
  EXPECT_EQ(controller.takeDraft(), std::nullopt);
  controller.resetForTesting();
}

TEST_F(HomeStartTest, PushSelectsTheOneOwnedServiceOfTheFreshList) {
  models::ActiveService guest = wireGuardService("svc-g");
  guest.access = "guest";
  open({wireGuardService("svc-1")});
  freshRead = [guest] {
    return answerWith({wireGuardService("svc-1"), wireGuardService("svc-2"), guest});
  };
  EXPECT_TRUE(run(VpnOpenAction::selectVpn()(QStringLiteral("svc-2"))));
  EXPECT_EQ(page->selectedService()->id, "svc-2");
  EXPECT_EQ(page->services().size(), 3u);
  EXPECT_TRUE(page->userSelectedService_);
  // A guest service or one not listed is not selected.
  EXPECT_FALSE(run(VpnOpenAction::selectVpn()(QStringLiteral("svc-g"))));
  EXPECT_FALSE(run(VpnOpenAction::selectVpn()(QStringLiteral("svc-7"))));
  EXPECT_EQ(page->selectedService()->id, "svc-2");
  // A stale scope answers false before any read.
  const int reads = freshReads;
  auto scope = services::MyAPI::captureAccountRequestScope();
  signIn("owner-2");
  EXPECT_FALSE(
      run(VpnOpenAction::selectOwnedVpn()(QStringLiteral("svc-1"), scope, [] { return true; })));
  EXPECT_EQ(freshReads, reads);
}

TEST_F(HomeStartTest, SignOutEmptiesThePageAndForgetsThePurchase) {
  open();
  run(services::PurchasedServiceIntent::instance().remember(QStringLiteral("svc-1"),
                                                            QStringLiteral("owner-1")));
  page->setHomeError(QStringLiteral("old"), HomeErrorOrigin{AccountSnapshot::capture()});
  services::MyAPI::accessToken.reset();
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  time.settle();
  EXPECT_FALSE(page->homeError_);
  EXPECT_TRUE(page->services().empty());
  EXPECT_FALSE(page->selectedService());
  EXPECT_TRUE(page->servicesLoading_);
  EXPECT_FALSE(services::PurchasedServiceIntent::instance().pendingFor(QString()));
}

// A slow flow's error (a services reload, a connect that gave up) may land
// after the tunnel came up: it is no longer shown. A clear by a flow of its
// own (the services fetch a connect runs) leaves a connect's word alone.
TEST_F(HomeStartTest, AnErrorLivesAsLongAsItsCauseAndNeverReplacesALaterWord) {
  open();
  const HomeErrorOrigin connect{AccountSnapshot::capture()};
  const HomeErrorOrigin fetch{AccountSnapshot::capture()};
  page->setHomeError(std::nullopt, fetch);
  page->setHomeError(QStringLiteral("did not answer"), connect);
  EXPECT_EQ(page->homeError_, QStringLiteral("did not answer"));

  // The tunnel came up: the error goes, and no earlier flow brings one back.
  page->tunnelCameUp();
  EXPECT_FALSE(page->homeError_);
  page->setHomeError(QStringLiteral("no protocol here"), fetch);
  page->setHomeError(QStringLiteral("timed out"), connect);
  EXPECT_FALSE(page->homeError_);
  // A flow that begins afterwards speaks again.
  page->setHomeError(QStringLiteral("refused"), HomeErrorOrigin{AccountSnapshot::capture()});
  EXPECT_EQ(page->homeError_, QStringLiteral("refused"));
}

// A notice lives as long as its cause. The ring's word that it cannot
// connect goes once the service can connect; any notice goes under a newer
// error, never to show again when that error goes, and at a connect's start.
TEST_F(HomeStartTest, ANoticeLivesAsLongAsItsCause) {
  open({vpn::fixtures::service({{"id", "svc-1"},
                                {"protocols", vpn::fixtures::Json::array()},
                                {"provisioning", {{"eta_seconds", 900}}}})});
  page->pressConnectButton();
  time.settle();
  EXPECT_EQ(page->noticeText(), home::tr_("server_is_being_configured_please_wait"));
  page->setServices({wireGuardService()});
  EXPECT_TRUE(page->noticeText().isEmpty()) << page->noticeText().toStdString();

  page->showNotice(QStringLiteral("routes failed"));
  page->setHomeError(QStringLiteral("did not answer"), HomeErrorOrigin{AccountSnapshot::capture()});
  page->setHomeError(std::nullopt, HomeErrorOrigin{AccountSnapshot::capture()});
  EXPECT_TRUE(page->noticeText().isEmpty()) << page->noticeText().toStdString();

  page->showNotice(QStringLiteral("routes failed"));
  connectByPress();
  EXPECT_TRUE(page->noticeText().isEmpty()) << page->noticeText().toStdString();
}

// The inbox feed comes from a local backend; the pages of earlier tests may
// still have fetches of their own under way, so each check counts this
// page's work only.
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::ServerReply;
using tolvan::testing::ServerRequest;
using tolvan::testing::TestPki;
using tolvan::testing::TestServer;

// The inbox feed from a local backend that only this test's page reaches;
// the pages of earlier tests may still have fetches of their own under way.
struct InboxBackend {
  explicit InboxBackend(std::function<void()> onFetch = {}) : onInboxFetch(std::move(onFetch)) {
    TestPki::instance().trustInDefaultConfiguration();
    server.handler = [this](const ServerRequest& r) {
      if (r.path == "/api/announcements")
        return ServerReply::json(
            200, {{"status", "success"},
                  {"data", {{"announcements", nlohmann::json::array()}, {"unread", 0}}}});
      if (r.path != "/api/notifications") return ServerReply::json(404, {{"status", "error"}});
      if (onInboxFetch) onInboxFetch();
      return ServerReply::json(
          200, {{"status", "success"},
                {"data", {{"notifications", nlohmann::json::array()}, {"unread", 3}}}});
    };
    api.emplace(QStringList{server.base() + "/api"});
    ServerNotifications::resetForTesting();
  }
  ~InboxBackend() { ServerNotifications::resetForTesting(); }
  static bool fetched() {
    return QTest::qWaitFor([] { return ServerNotifications::unread().value() == 3; }, 30'000);
  }

  TestServer server;
  std::optional<ApiBaseOverride> api;
  std::function<void()> onInboxFetch;
};

TEST_F(HomeStartTest, AnnouncementsLoadForTheSignedInAccountAndClearAtSignOut) {
  InboxBackend backend;
  signIn();
  const int logs = ReminderLog::restores(), feeds = Announcements::restores(),
            fetches = Announcements::refreshes(), inbox = ServerNotifications::restores(),
            inboxFetches = ServerNotifications::refreshes(), badges = AppBadge::asserted(),
            popups = AnnouncementPopup::asked(), referrals = ReferralLinks::attachAsked();
  open();
  advance(1ms);
  EXPECT_EQ(ReminderLog::restores(), logs + 1);
  EXPECT_EQ(ReminderLog::restoredOwner(), QStringLiteral("owner-1"));
  EXPECT_EQ(Announcements::restores(), feeds + 1);
  EXPECT_EQ(Announcements::refreshes(), fetches + 1);
  // The feed's fetch is a real request: the inbox follows once it answered.
  const auto settled = [&](const std::function<bool()>& done) {
    return QTest::qWaitFor(
        [&] {
          advance(0ms);
          return done();
        },
        30'000);
  };
  EXPECT_TRUE(settled([&] { return ServerNotifications::restores() == inbox + 1; }));
  EXPECT_EQ(ServerNotifications::refreshes(), inboxFetches + 1);
  // The second badge follows the inbox fetch, a real request.
  ASSERT_TRUE(backend.fetched());
  EXPECT_TRUE(QTest::qWaitFor([&] { return AppBadge::asserted() == badges + 2; }, 30'000));
  EXPECT_TRUE(settled([&] { return AnnouncementPopup::asked() == popups + 1; }));
  EXPECT_EQ(ReferralLinks::attachAsked(), referrals + 1);

  // Sign-out forgets the account's reminders, feed and referral mark.
  SharedPreferences* prefs = run(SharedPreferences::getInstance());
  run(prefs->setBool(ReferralLinks::kAttachedOnceKey, true));
  const int clears = Announcements::clears();
  const int generation = ReminderAccount::generation();
  services::MyAPI::accessToken.reset();
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  advance(1ms);
  EXPECT_EQ(Announcements::clears(), clears + 1);
  EXPECT_EQ(ReminderAccount::generation(), generation + 1);
  EXPECT_FALSE(prefs->containsKey(ReferralLinks::kAttachedOnceKey));
  EXPECT_EQ(ReminderLog::restores(), logs + 1);

  // A page that starts signed out loads nothing.
  page->dispose();
  open();
  advance(1ms);
  EXPECT_EQ(ReminderLog::restores(), logs + 1);
  EXPECT_EQ(AnnouncementPopup::asked(), popups + 1);
}

// The badge after the inbox fetch belongs to the load that asked for it: a
// page that went while the fetch ran writes none.
TEST_F(HomeStartTest, APageThatWentDuringTheInboxFetchWritesNoBadge) {
  InboxBackend backend([&] { page->dispose(); });
  signIn();
  const int badges = AppBadge::asserted();
  open();
  advance(1ms);
  // The announcement feed's fetch comes first, a real request.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        advance(0ms);
        return AppBadge::asserted() == badges + 1;
      },
      30'000));
  // The account still holds: the feed is taken, and only the badge is left out.
  ASSERT_TRUE(backend.fetched());
  EXPECT_EQ(backend.server.count("/api/notifications"), 1);
  EXPECT_EQ(AppBadge::asserted(), badges + 1);
}

TEST_F(HomeStartTest, StartShowsTheServicesPrimedIntoTheCache) {
  run(services::ActiveServicesCacheService::instance().save(
      {wireGuardService("svc-1"), wireGuardService("svc-2")}));
  freshPage();
  page->initState();
  page->startServiceList();
  EXPECT_EQ(page->services().size(), 2u);
  EXPECT_FALSE(page->servicesLoading_);
  ASSERT_TRUE(page->selectedService());
  EXPECT_EQ(page->selectedService()->id, "svc-1");
  page->dispose();
  run(services::ActiveServicesCacheService::instance().save({}));
}

TEST_F(HomeStartTest, PollAndNetworkBackReloadTheListAsBackgroundWork) {
  // The page's own requests get answers here: a failed one would hold the
  // poll's reload back for 30 s of real time, whenever it came.
  InboxBackend backend;
  signIn();
  services::ApiBackoff::instance().reset({});
  open();
  std::vector<bool> background;
  page->revalidateServices = [&](bool) {
    background.push_back(services::ClientDiagnostics::inBackground());
  };
  advance(30'000ms);
  ASSERT_EQ(background.size(), 1u);
  page->ticksSinceRevalidate_ = 4;
  auto& backoff = services::ApiBackoff::instance();
  backoff.revision.setValue(backoff.revision.value() + 1);
  EXPECT_EQ(page->ticksSinceRevalidate_, 0);
  EXPECT_EQ(background, (std::vector<bool>{true, true}));
  // Outside those the list reload is the user's own.
  page->onServicesChanged();
  EXPECT_EQ(background.back(), false);
}

TEST_F(HomeStartTest, NewServiceWatchOffersEachNewServiceOnceAcrossRestarts) {
  auto& watch = services::NewServiceWatch::instance();
  qint64 nowMs = 1'000;
  watch.nowMs = [&nowMs] { return nowMs; };
  watch.observe("o", {"a"});
  EXPECT_EQ(watch.candidate("o", {"a"}), std::nullopt);
  nowMs = 5'000;
  watch.observe("o", {"a", "c", "b"});
  EXPECT_EQ(watch.candidate("o", {"b", "c"}), "b");
  EXPECT_EQ(watch.candidate("x", {"b"}), std::nullopt);
  nowMs = 5'000 + services::NewServiceWatch::kOfferWindowMs;
  EXPECT_EQ(watch.candidate("o", {"c"}), "c");
  nowMs += 1;
  EXPECT_EQ(watch.candidate("o", {"c"}), std::nullopt);
  nowMs = 6'000;
  watch.markOffered("o", "b");
  EXPECT_EQ(watch.candidate("o", {"b", "c"}), "c");
  time.settle();
  EXPECT_EQ(pref(services::NewServiceWatch::kPreferenceKey),
            QStringLiteral(R"({"o":{"baseline":true,"known":["a","b","c"],)"
                           R"("appeared":{"c":5000,"b":5000},"offered":["b"]}})"));

  // A restart reads it back; the user's choice ends every offer.
  watch.resetForTesting();
  watch.nowMs = [&nowMs] { return nowMs; };
  run(watch.load());
  EXPECT_EQ(watch.candidate("o", {"b", "c"}), "c");
  watch.customerChose("o");
  EXPECT_EQ(watch.candidate("o", {"b", "c"}), std::nullopt);
}

TEST_F(HomeStartTest, NewServiceWatchReadsLeniently) {
  auto& watch = services::NewServiceWatch::instance();
  // An owner seen before the load keeps its state; a bad "known" ends the load.
  watch.observe("kept", {"z"});
  setPref(services::NewServiceWatch::kPreferenceKey,
          QStringLiteral(R"({"p":{"baseline":1,"known":[1,"x"],"appeared":{"x":"5","y":7}},)"
                         R"("kept":{"baseline":true,"known":["k"]},"n":5,)"
                         R"("bad":{"known":"x"},"late":{"baseline":true}})"));
  run(watch.load());
  const auto& owners = watch.owners();
  ASSERT_TRUE(owners.count("p"));
  EXPECT_FALSE(owners.at("p").baseline);
  EXPECT_EQ(owners.at("p").known, (std::set<std::string>{"1", "x"}));
  ASSERT_EQ(owners.at("p").appeared.size(), 1u);
  EXPECT_EQ(owners.at("p").appeared[0], (std::pair<std::string, qint64>{"y", 7}));
  EXPECT_EQ(owners.at("kept").known, std::set<std::string>{"z"});
  EXPECT_FALSE(owners.count("n"));
  EXPECT_FALSE(owners.count("bad"));
  EXPECT_FALSE(owners.count("late"));
}

TEST_F(HomeStartTest, PurchasedServiceIntentCountsThreeDaysForItsOwner) {
  auto& intent = services::PurchasedServiceIntent::instance();
  run(intent.remember(QStringLiteral("  "), QStringLiteral("owner-1")));
  EXPECT_FALSE(intent.pendingFor(QString()));
  run(intent.remember(QStringLiteral("svc-9"), QStringLiteral("owner-1")));
  const QDateTime at = utcNow();
  EXPECT_EQ(intent.pendingFor(QStringLiteral("owner-1")), QStringLiteral("svc-9"));
  EXPECT_EQ(intent.pendingFor(QString()), QStringLiteral("svc-9"));
  EXPECT_FALSE(intent.pendingFor(QStringLiteral("owner-2")));
  intent.nowUtc = [at] { return at.addSecs(259'200); };
  EXPECT_TRUE(intent.pendingFor(QStringLiteral("owner-1")));
  intent.nowUtc = [at] { return at.addMSecs(259'200'001); };
  EXPECT_FALSE(intent.pendingFor(QStringLiteral("owner-1")));
  intent.nowUtc = [at] { return at; };
  run(intent.forget(QStringLiteral("svc-other")));
  EXPECT_TRUE(intent.pendingFor(QStringLiteral("owner-1")));

  // A restart reads the stored record back.
  const auto stored = nlohmann::json::parse(
      pref(services::PurchasedServiceIntent::kPreferenceKey).value_or(QString()).toStdString());
  EXPECT_EQ(stored["service_id"], "svc-9");
  EXPECT_EQ(stored["owner"], "owner-1");
  intent.resetForTesting();
  intent.nowUtc = [at] { return at; };
  run(intent.load());
  EXPECT_EQ(intent.pendingFor(QStringLiteral("owner-1")), QStringLiteral("svc-9"));
  run(intent.forget());
  EXPECT_FALSE(intent.pendingFor(QStringLiteral("owner-1")));
  EXPECT_FALSE(pref(services::PurchasedServiceIntent::kPreferenceKey));
}

TEST_F(HomeStartTest, UpdateReconnectFlagIsConsumedOnceWhileFresh) {
  struct Case {
    std::optional<qint64> ageMs;
    bool answer;
  };
  auto& updater = AppUpdater::instance();
  constexpr qint64 now = 2'000'000'000'000;
  updater.useClock(
      std::make_shared<services::ManualStoreClock>(QDateTime::fromMSecsSinceEpoch(now)));
  for (const Case& c : {Case{std::nullopt, false}, Case{100'000, true}, Case{899'999, true},
                        Case{900'000, false}, Case{-5'000, false}}) {
    SCOPED_TRACE(c.ageMs.value_or(-1));
    SharedPreferences* prefs = run(SharedPreferences::getInstance());
    if (c.ageMs) run(prefs->setInt(AppUpdater::kReconnectAfterKey, now - *c.ageMs));
    EXPECT_EQ(run(updater.consumeReconnectAfterUpdate()), c.answer);
    EXPECT_FALSE(prefs->containsKey(AppUpdater::kReconnectAfterKey));
    EXPECT_FALSE(run(updater.consumeReconnectAfterUpdate()));
  }
  updater.useClock(services::StoreClock::system());
}

// --- Repair flows: the reconnect run, the check window and the advice.

class HomeRepairTest : public HomePageTest {
 protected:
  void connectedPage(bool traffic = true) {
    open();
    page->probes.trafficProbe = [this]() -> async::Task<bool> {
      ++trafficProbes;
      co_return trafficPasses;
    };
    trafficPasses = traffic;
    connectByPress();
  }
  std::optional<bool> reconnect(OwnerPtr owner, AutofixReconnectArgs args = {}) {
    args.onUnknown = [this](std::string reason) { unknown.push_back(reason); };
    return time.run(page->autofixReconnect(std::move(owner), std::move(args)));
  }
  bool trafficPasses = true;
  int trafficProbes = 0;
  std::vector<std::string> unknown;
};

TEST_F(HomeRepairTest, RetryableConnectFailures) {
  for (const char* fatal :
       {"VPN_PERMISSION_DENIED", "NET_ADMIN_REQUIRED: no right", "system_extension blocked",
        "Local device key unavailable",
        "orvix_device_key_unavailable", "not signed in", "cannot create the tunnel interface",
        "open: Device or resource busy", "bind: address already in use"})
    EXPECT_FALSE(HomePageState::autofixRetryable(fatal)) << fatal;
  for (const char* retry : {"", "handshake timeout", "orvix_node_not_ready"})
    EXPECT_TRUE(HomePageState::autofixRetryable(retry)) << retry;
}

// A check reconnect stops the running tunnel, connects it again and checks
// that traffic passes; no traffic gives false and is remembered.
TEST_F(HomeRepairTest, CheckReconnectStopsConnectsAndVerifies) {
  connectedPage();
  QString snack;
  QObject::connect(page.get(), &HomePageState::snackBarRequested,
                   [&](const QString& text, const QString&) { snack = text; });
  const int stops = homeEngine(T::wireguard)->disconnectCalls;
  auto result = time.run(page->checkReconnect());
  ASSERT_EQ(result, std::optional<bool>(true));
  EXPECT_GT(homeEngine(T::wireguard)->disconnectCalls, stops);
  EXPECT_GE(homeEngine(T::wireguard)->connectCalls, 2);
  EXPECT_TRUE(traced("check reconnect: result=true"));
  EXPECT_EQ(snack, home::tr_("connection_check_reconnect_ok"));
  EXPECT_EQ(page->connectState_, ConnectState::connect);
  EXPECT_FALSE(services::AutofixTrigger::of("svc-1").deadInSession());

  trafficPasses = false;
  result = time.run(page->checkReconnect());
  EXPECT_EQ(result, std::optional<bool>(false));
  EXPECT_TRUE(services::AutofixTrigger::of("svc-1").deadInSession());
  EXPECT_EQ(services::AutofixTrigger::of("svc-1").lastProtocol, "wireguard");
  EXPECT_EQ(snack, home::tr_("connection_check_reconnect_failed"));
}

// An owner made before the user pressed the button has lost its say: the run
// gives no verdict and leaves the tunnel alone.
TEST_F(HomeRepairTest, RunOfAnOwnerOvertakenByAPressStops) {
  open();
  auto owner = HomeAutofixOwner::create(*page);
  connectByPress();
  const int connects = homeEngine(T::wireguard)->connectCalls;
  EXPECT_EQ(reconnect(owner), std::nullopt);
  EXPECT_EQ(unknown, std::vector<std::string>{"not current at start"});
  EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, connects);
  // The press was a flow of its own: the owner's context is gone too.
  EXPECT_TRUE(
      traced("autofix reconnect: stopped (not current at start), context=false, intent=false"));
  AutofixReconnectArgs args;
  args.resyncFirst = true;
  EXPECT_EQ(reconnect(owner, args), std::nullopt);
  EXPECT_EQ(unknown.back(), "context changed at start");

  // An owner made after the press, whose caller no longer wants the run.
  auto later = HomeAutofixOwner::create(*page);
  args.resyncFirst = false;
  args.wanted = [] { return false; };
  EXPECT_EQ(reconnect(later, args), std::nullopt);
  EXPECT_EQ(unknown.back(), "not current at start");
  EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, connects);
  // Another account ends the owner for good.
  signIn("owner-2");
  EXPECT_FALSE(owner->resync());
}

// An autofix run retries a retryable failure every 10 s; a fatal detail, a
// given protocol or a check reconnect give false at the first failure.
TEST_F(HomeRepairTest, AutofixRunRetriesOnlyWhatIsWorthIt) {
  open();
  auto& engine = homeEngine(T::wireguard);
  engine->failures = {ConnectResult(vpn::ConnectResultReason::timeout, "handshake timeout"),
                      ConnectResult(vpn::ConnectResultReason::timeout, "handshake timeout")};
  auto owner = HomeAutofixOwner::create(*page);
  EXPECT_EQ(reconnect(owner), std::optional<bool>(true));
  ASSERT_EQ(engine->connectTimes.size(), 3u);
  EXPECT_GE(engine->connectTimes[1] - engine->connectTimes[0], 10'000ms);
  EXPECT_GE(engine->connectTimes[2] - engine->connectTimes[1], 10'000ms);

  struct Case {
    const char* detail;
    bool check;
    std::optional<std::string> protocol;
  };
  for (const Case& c : {Case{"bind: address already in use", false, std::nullopt},
                        Case{"handshake timeout", true, std::nullopt},
                        Case{"handshake timeout", false, std::string("wireguard")}}) {
    SCOPED_TRACE(c.detail);
    time.run(page->disconect_());
    engine->connectTimes.clear();
    engine->failures = {ConnectResult(vpn::ConnectResultReason::timeout, c.detail)};
    auto o = HomeAutofixOwner::create(
        *page, c.check ? DisconnectSource::checkReconnect : DisconnectSource::autofix);
    AutofixReconnectArgs args;
    args.protocol = c.protocol;
    EXPECT_EQ(reconnect(o, args), std::optional<bool>(false));
    EXPECT_EQ(engine->connectTimes.size(), 1u);
  }
}

TEST_F(HomeRepairTest, StopByAnotherSourceDuringTheConnectGivesNoVerdict) {
  open();
  auto& engine = homeEngine(T::wireguard);
  // Someone else stops the VPN while it comes up: a new intent and a stop.
  engine->onConnect = [] {
    ++MyVPN::lastStopRevision_;
    ++MyVPN::intentRevision;
  };
  auto owner = HomeAutofixOwner::create(*page);
  EXPECT_EQ(reconnect(owner), std::nullopt);
  EXPECT_EQ(unknown, std::vector<std::string>{"stopped by another source during connect"});
}

// The stop for a check opens the window: the VPN is off under a check hold;
// a run inside it keeps the window from expiring and closes it once; a window
// left alone expires after 110 s, fails a timed phase and brings the VPN back.
TEST_F(HomeRepairTest, CheckWindowHoldsExpiresAndClosesOnce) {
  auto fakeHold = installHoldPort();
  connectedPage();
  // The controller first: each new owner makes older ones stale.
  auto controller = page->createOwnedAutofixController(*page->selectedService());
  OwnerPtr owner = HomeAutofixOwner::create(*page);
  owner->controller = controller;
  controller->setPhase(AutofixPhase::checking);
  ASSERT_TRUE(time.run(page->autofixStopForCheck(owner)));
  EXPECT_TRUE(traced("autofix: VPN stopped for the check"));
  EXPECT_TRUE(traced("autofix: VPN off for the check, rest of the device held"));
  ASSERT_TRUE(page->autofixWindowOpenFor(*owner));
  EXPECT_EQ(page->connectState_, ConnectState::disconnect);
  WindowPtr window = page->autofixOffWindow_;

  // Two closes are one close: one hold release.
  const milliseconds opened = time.now;
  ASSERT_TRUE(runUntil([&] { return window->closed; }, 200'000ms));
  EXPECT_EQ(time.now - opened, HomePage::autofixWindowLimit);
  EXPECT_EQ(controller->error, std::optional<std::string>("timeout"));
  EXPECT_EQ(controller->phase(), AutofixPhase::failed);
  time.run(page->autofixCloseWindow(window, true));
  EXPECT_TRUE(traced("autofix: the check ran out of time, bringing the VPN back"));
  EXPECT_TRUE(traced("autofix: bringing the VPN back"));
  EXPECT_EQ(std::count(traces.begin(), traces.end(), "autofix: releasing the hold"), 1);
  EXPECT_FALSE(page->autofixOffWindow_);
  ASSERT_TRUE(runUntil([&] { return page->connectState_ == ConnectState::connect; }, 60'000ms));

  // A controller waiting for the user (`ready`) is not failed at expiry.
  auto waiting = page->createOwnedAutofixController(*page->selectedService());
  OwnerPtr second = HomeAutofixOwner::create(*page);
  second->controller = waiting;
  waiting->setPhase(AutofixPhase::ready);
  ASSERT_TRUE(time.run(page->autofixStopForCheck(second)));
  WindowPtr readyWindow = page->autofixOffWindow_;
  ASSERT_TRUE(readyWindow);
  ASSERT_TRUE(runUntil([&] { return readyWindow->closed; }, 200'000ms));
  EXPECT_EQ(waiting->phase(), AutofixPhase::ready);
  EXPECT_FALSE(waiting->error);

  // A reconnect run inside the window: no expiry while it works.
  ASSERT_TRUE(runUntil([&] { return page->connectState_ == ConnectState::connect; }, 60'000ms));
  OwnerPtr third = HomeAutofixOwner::create(*page);
  ASSERT_TRUE(time.run(page->autofixStopForCheck(third)));
  WindowPtr runWindow = page->autofixOffWindow_;
  ASSERT_TRUE(runWindow);
  EXPECT_EQ(reconnect(third), std::optional<bool>(true));
  EXPECT_TRUE(runWindow->closed);
  EXPECT_TRUE(traced("autofix: reconnect over, state=connect"));
  EXPECT_EQ(page->connectState_, ConnectState::connect);
}

// A dead tunnel measured by the check is not brought back; a closing phase
// closes the window.
// A repair that offers a plan to buy opens that plan's checkout: the
// subscription page for the offered package, where the catalogue lists it.
TEST_F(HomeRepairTest, AnOfferedPlanOpensItsCheckout) {
  open();
  models::VpnPackage offered;
  offered.id = "p-ams";
  offered.rawCityId = "ams";
  models::VpnCountry netherlands;
  netherlands.id = "40";
  netherlands.packages = {offered};
  const auto scope = services::MyAPI::captureAccountRequestScope();
  services::MyAPI::rememberFullPackageList(scope, {netherlands});
  std::vector<std::pair<QString, QVariantMap>> pushed;
  page->pushPage = [&](QString route, PageSpec spec) -> async::Task<QVariant> {
    pushed.emplace_back(route, spec.properties);
    co_return QVariant();
  };
  models::AutofixPurchase purchase;
  purchase.packageId = "p-ams";
  time.run(page->openAutofixCheckout(HomeAutofixOwner::create(*page), purchase));
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].first, "Subscription Page");
  EXPECT_EQ(pushed[0].second.value("packageId"), "p-ams");
  EXPECT_EQ(pushed[0].second.value("groupId"), "40");
  EXPECT_EQ(pushed[0].second.value("cityId"), "ams");
  page->pushPage = nullptr;
}

TEST_F(HomeRepairTest, DeadTunnelStaysOffAfterTheCheck) {
  auto fakeHold = installHoldPort();
  connectedPage();
  auto controller = page->createOwnedAutofixController(*page->selectedService());
  OwnerPtr owner = HomeAutofixOwner::create(*page);
  owner->controller = controller;
  ASSERT_TRUE(time.run(page->autofixStopForCheck(owner)));
  WindowPtr window = page->autofixOffWindow_;
  ASSERT_TRUE(window);
  AutofixNetworkFacts dead;
  dead.wasConnected = true;
  dead.tunnelInternet = false;
  controller->facts = dead;
  page->autofixPhaseChanged(owner);  // still idle: stays open
  EXPECT_FALSE(window->closed);
  controller->setPhase(AutofixPhase::noInternet);
  page->autofixPhaseChanged(owner);
  ASSERT_TRUE(runUntil([&] { return window->closed; }, 60'000ms));
  EXPECT_TRUE(traced("autofix: closing the window, restore=false"));
  time.settle();
  EXPECT_EQ(page->connectState_, ConnectState::disconnect);
}

TEST_F(HomeRepairTest, ForcedStopAndRestoreStepAside) {
  connectedPage();
  OwnerPtr owner = HomeAutofixOwner::create(*page);
  MyVPN::activeServiceId = "svc-other";
  EXPECT_FALSE(time.run(page->autofixForceStop(owner)));
  EXPECT_TRUE(traced("autofix: force stop refused, another VPN is up"));
  MyVPN::activeServiceId = "svc-1";
  EXPECT_TRUE(time.run(page->autofixForceStop(owner)));
  EXPECT_EQ(page->connectState_, ConnectState::disconnect);

  // A tunnel came up meanwhile (started elsewhere): no return needed.
  page->connectState_ = ConnectState::connect;
  time.run(page->autofixRestoreConnect(owner, true));
  EXPECT_TRUE(traced("autofix: no return of the VPN needed, state=connect"));
  // After an account change the restore steps aside.
  signIn("owner-2");
  time.run(page->autofixRestoreConnect(owner, true));
  EXPECT_TRUE(traced("autofix: no return of the VPN, another flow took over"));
}

// The check's location advice opens the change-location page: to move the
// selected service under the scope it was loaded with, or, with no service
// at all, to order a first one.
TEST_F(HomeRepairTest, LocationAdviceOpensTheChangeLocationPage) {
  auto shared = wireGuardService("svc-shared");
  shared.vpnTier = "shared";
  open({wireGuardService(), shared});
  struct Push {
    QString route;
    QVariantMap properties;
  };
  std::vector<Push> pushes;
  page->pushPage = [&](QString route, PageSpec spec) {
    pushes.push_back({route, spec.properties});
    return noAnswer();
  };
  const auto advise = [&](ConnectionCheckAdvice advice) {
    time.run(page->applyConnectionCheckAdvice(advice));
  };
  // Not loaded under any scope yet: no move.
  advise(ConnectionCheckAdvice::changeLocation);
  EXPECT_TRUE(pushes.empty());

  const services::ScopePtr loaded = MyAPI::captureAccountRequestScope();
  page->recordOperationSnapshot(page->services(), MyAPI::accountRevision().value(),
                                MyAPI::accessTokenOwner(MyAPI::accessToken), loaded);
  advise(ConnectionCheckAdvice::chooseVpn);  // services exist: nothing
  EXPECT_TRUE(pushes.empty());
  advise(ConnectionCheckAdvice::changeLocation);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].route, "Change Location Page");
  EXPECT_EQ(pushes[0].properties.value("serviceId").toString(), "svc-1");
  EXPECT_EQ(pushes[0].properties.value("freePosition").toString(), "hidden");
  EXPECT_FALSE(pushes[0].properties.value("offerFree").toBool());
  EXPECT_EQ(pushes[0].properties.value("accountScope").value<services::ScopePtr>(), loaded);

  // A shared service is not moved.
  time.run(page->selectService(shared));
  advise(ConnectionCheckAdvice::changeLocation);
  EXPECT_EQ(pushes.size(), 1u);
  // Nor one loaded under an account that is gone.
  time.run(page->selectService(page->services()[0]));
  signIn("owner-2");
  advise(ConnectionCheckAdvice::changeLocation);
  EXPECT_EQ(pushes.size(), 1u);

  page->setServices({});
  advise(ConnectionCheckAdvice::chooseVpn);
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[1].route, "Change Location Page");
  EXPECT_TRUE(pushes[1].properties.value("serviceId").toString().isEmpty());
  const auto fresh = pushes[1].properties.value("accountScope").value<services::ScopePtr>();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->isCurrent());
}

// The split-exit notice shows once per distinct set of unavailable exits,
// only while connected, with the exits' city names when all are known.
TEST_F(HomeRepairTest, SplitExitNoticeOncePerSetOfExits) {
  auto exit = wireGuardService("svc-exit");
  exit.cityNames = {{"en", "Riga"}};
  open({wireGuardService(), exit});
  services::SplitExitNotice::report("svc-1", {"svc-exit"});
  page->showSplitExitNotice();
  EXPECT_TRUE(page->splitExitNoticeShown_.empty());  // not connected
  connectByPress();
  page->showSplitExitNotice();
  EXPECT_EQ(page->splitExitNoticeShown_, "svc-1:svc-exit");
  EXPECT_EQ(page->noticeText(),
            Translations::instance().t("split_exit_unavailable_named", {{"0", "Riga"}}));
  EXPECT_TRUE(traced("split: running without exit(s) svc-exit"));
  page->showSplitExitNotice();  // the same set: once
  EXPECT_EQ(std::count(traces.begin(), traces.end(), "split: running without exit(s) svc-exit"), 1);

  services::SplitExitNotice::report("svc-1", {});
  page->showSplitExitNotice();
  EXPECT_TRUE(page->splitExitNoticeShown_.empty());
  // The notifier itself brings the notice (the page listens from its start).
  services::SplitExitNotice::report("svc-1", {"svc-exit", "svc-gone"});
  EXPECT_EQ(page->noticeText(), home::tr_("split_exit_unavailable"));
  services::SplitExitNotice::report("svc-1", {});
}

// The callbacks the trial holds reach the page's own flows: the sign-in and
// sign-up pages with a reload after them, adding a location, and connecting
// the first own VPN, or the one just bought.
TEST_F(HomeRepairTest, TrialCallbacksReachThePagesFlows) {
  open({wireGuardService("svc-1"), wireGuardService("svc-2")});
  std::vector<std::pair<QString, QVariantMap>> pushes;
  // The location page stays open: what follows it is the add flow's own.
  auto held = async::Completer<QVariant>::create();
  page->pushPage = [&](QString route, PageSpec spec) {
    pushes.emplace_back(route, spec.properties);
    return route == "Add New Server Page" ? heldAnswer(held) : noAnswer();
  };
  // The trial may keep a copy of its own.
  const NopayHomeCallbacks callbacks = page->nopay().callbacks();
  EXPECT_EQ(callbacks.ownVpnCount(), 2);
  EXPECT_FALSE(callbacks.hasFreeVpn());

  int reads = freshReads;
  time.run(callbacks.openSignIn(true));
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].first, "Sign Up Page");
  EXPECT_TRUE(pushes[0].second.value("signUp").toBool());
  EXPECT_TRUE(runUntil([&] { return freshReads > reads; }, 60'000ms)) << "reloads after sign-up";
  reads = freshReads;
  time.run(callbacks.openSignInAutoStart(QStringLiteral("apple")));
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[1].first, "Login Page");
  EXPECT_EQ(pushes[1].second.value("autoStart").toString(), "apple");
  EXPECT_TRUE(runUntil([&] { return freshReads > reads; }, 60'000ms)) << "reloads after sign-in";
  async::detach(callbacks.addNewServer());
  VirtualTime::settle();
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[2].first, "Add New Server Page");

  time.run(page->selectService(page->services()[1]));
  EXPECT_TRUE(time.run(callbacks.connectOwn()));
  EXPECT_EQ(page->selectedService()->id, "svc-1") << "the first own VPN";
  EXPECT_EQ(page->connectState_, ConnectState::connect);
  // After a purchase the VPN just bought, not the one the list shows first.
  auto& bought = services::PurchasedServiceIntent::instance();
  time.run(bought.remember(QStringLiteral("svc-2"), QString()));
  EXPECT_TRUE(time.run(callbacks.connectOwn()));
  EXPECT_EQ(page->selectedService()->id, "svc-2") << "the bought VPN";
  EXPECT_EQ(MyVPN::activeServiceId, "svc-2");
  time.run(bought.forget());

  auto free = wireGuardService("svc-free");
  free.serviceTier = models::ConsumerVpnTier::free;
  page->setServices({free});
  EXPECT_TRUE(callbacks.hasFreeVpn());
  page->setServices({});
  EXPECT_EQ(callbacks.ownVpnCount(), 0);
  EXPECT_FALSE(time.run(callbacks.connectOwn()));
  page.reset();
  held->complete(QVariant());
  VirtualTime::settle();
}

// A tile's row under it: provisioning, then an operation, then a down split
// exit, which names the exit's city, else its location, else nothing.
TEST_F(HomeRepairTest, TileRowsNameTheDownSplitExit) {
  const auto down = [](const char* id, const char* via) {
    auto s = wireGuardService(id);
    s.splitExit = models::SplitExitStatus{true, "entry", via};
    return s;
  };
  auto city = wireGuardService("svc-city");
  city.cityNames = {{"en", "Riga"}};
  city.location = "Latvia";
  auto plain = wireGuardService("svc-plain");
  plain.location = "Oslo";
  auto busy = down("svc-busy", "svc-city");
  busy.operation = models::ServiceOperation{};
  open({down("svc-1", "svc-city"), down("svc-2", "svc-plain"), down("svc-3", "svc-gone"), busy,
        city, plain});
  struct Case {
    const char* id;
    const char* row;
    const char* place;
  };
  for (const Case& c : {Case{"svc-1", "split_exit", "Riga"}, Case{"svc-2", "split_exit", "Oslo"},
                        Case{"svc-3", "split_exit", ""}, Case{"svc-busy", "operation", "Riga"},
                        Case{"svc-city", "", ""}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(page->tileBottomRow(c.id), c.row);
    EXPECT_EQ(page->splitExitRowPlace(c.id), c.place);
  }
}

// The check page's inputs follow the selection; its callbacks act only for
// the latest opening, and all advice but a reconnect only while no connect
// or stop started elsewhere.
TEST_F(HomeRepairTest, ConnectionCheckSessionsAndInputs) {
  auto shared = wireGuardService("svc-shared");
  shared.vpnTier = "shared";
  auto external = wireGuardService("svc-ext");
  external.access = "external";
  auto own = wireGuardService("svc-1");
  own.ipv4 = " 203.0.113.9 ";
  own.ipv6 = "  ";
  open({own, shared, external});

  struct Case {
    int index;
    bool locationChange, autofix;
  };
  for (const Case& c : {Case{0, true, true}, Case{1, false, false}, Case{2, true, false}}) {
    page->selectServiceAt(c.index);
    time.settle();
    auto session = page->openConnectionCheck();
    const ConnectionCheckInputs in = page->connectionCheckInputs(*session);
    EXPECT_EQ(in.check.locationChangeOffered, c.locationChange) << c.index;
    EXPECT_EQ(in.autofixOffered, c.autofix) << c.index;
    EXPECT_TRUE(in.check.vpnSelected);
  }
  page->selectServiceAt(0);
  time.settle();
  auto session = page->openConnectionCheck();
  const ConnectionCheckInputs in = page->connectionCheckInputs(*session);
  EXPECT_EQ(in.check.expectedExitIps, std::vector<std::string>{"203.0.113.9"});
  EXPECT_EQ(in.protocol, "wireguard");
  EXPECT_EQ(in.serviceId, "svc-1");

  // The user pressed the button during the check: a protocol switch is no
  // longer wanted, but the reconnect still runs.
  connectByPress();
  time.run(page->connectionCheckAdvice(session, ConnectionCheckAdvice::switchToOrvix));
  EXPECT_EQ(page->selectedProtocol_, T::wireguard);
  time.run(page->connectionCheckAdvice(session, ConnectionCheckAdvice::reconnect));
  EXPECT_TRUE(traced("check reconnect: start, state=connect"));

  // A newer opening silences the older page.
  auto newer = page->openConnectionCheck();
  time.run(page->connectionCheckAdvice(session, ConnectionCheckAdvice::reconnect));
  EXPECT_TRUE(traced(
      "check reconnect: refused, mounted=true session=true check=false vpn=true protocol=true"));

  QString draft;
  SupportRoutes::openAssistantWithDraft = [&](const QString& text) { draft = text; };
  page->connectionCheckSupport(*newer, "probe: tunnel\nverdict: noVpnSelected\n");
  EXPECT_TRUE(draft.startsWith(home::tr_("connection_check_support_intro_no_vpn") + "\n"));
  page->connectionCheckSupport(*newer, "verdict: tunnelDown");
  EXPECT_TRUE(draft.startsWith(home::tr_("connection_check_support_intro") + "\n"));
  page->connectionCheckSupport(*session, "verdict: noVpnSelected");  // stale: nothing
  EXPECT_TRUE(draft.endsWith("verdict: tunnelDown"));
  SupportRoutes::openAssistantWithDraft = nullptr;
}

// The wizard's network check: the measurement stops the tunnel through the
// home (opening the check window), and what it learnt of the tunnel is
// remembered; a stale owner's check fails.
TEST_F(HomeRepairTest, NetworkCheckStopsThroughTheHomeAndRecordsTheTunnel) {
  auto fakeHold = installHoldPort();
  connectedPage();
  std::vector<bool> seenUp;
  AutofixNetwork::measureForTesting =
      [&](AutofixMeasureArgs args) -> async::Task<AutofixNetworkFacts> {
    seenUp.push_back(args.tunnelUp);
    if (args.tunnelUp) co_await args.disconnect();
    // Measuring takes time: the verdict comes after the stop is recorded.
    time.now += 1ms;
    AutofixNetworkFacts dead;
    dead.wasConnected = true;
    dead.tunnelInternet = false;
    co_return dead;
  };
  auto controller = page->createOwnedAutofixController(*page->selectedService());
  const AutofixNetworkFacts facts = time.run(controller->inputs.checkNetwork());
  EXPECT_EQ(facts.tunnelInternet, std::optional<bool>(false));
  EXPECT_EQ(seenUp, std::vector<bool>{true});
  EXPECT_TRUE(
      traced("autofix: network check, state=connect inFlight=false reconnectingInPlace=false"));
  EXPECT_TRUE(controller->inputs.checkWindowOpen());
  EXPECT_EQ(page->connectState_, ConnectState::disconnect);
  EXPECT_TRUE(services::AutofixTrigger::of("svc-1").deadInSession());

  // A newer flow makes this controller's owner stale.
  const auto newer = page->createOwnedAutofixController(*page->selectedService());
  ASSERT_TRUE(newer);
  EXPECT_THROW(time.run(controller->inputs.checkNetwork()), std::logic_error);
  AutofixNetwork::measureForTesting = nullptr;
  page->dropAutofixWindow();
  EXPECT_FALSE(page->autofixOffWindow_);
}

TEST_F(HomeRepairTest, WizardOpensOnlyForOwnServices) {
  auto shared = wireGuardService("svc-shared");
  shared.vpnTier = "shared";
  auto guest = wireGuardService("svc-guest");
  guest.access = "guest";
  open({shared, guest, wireGuardService("svc-1")});
  int requests = 0;
  page->pushPage = [&](QString route, PageSpec) -> async::Task<QVariant> {
    if (route == "Autofix Page") ++requests;
    co_return QVariant();
  };
  for (int i : {0, 1}) {
    page->selectServiceAt(i);
    time.settle();
    page->openAutofix("card");
  }
  EXPECT_EQ(requests, 0);
  EXPECT_TRUE(events("autofix_opened").empty());
  EXPECT_FALSE(page->openedAutofix_);

  page->selectServiceAt(2);
  time.settle();
  page->openAutofix("card");
  EXPECT_EQ(requests, 1);
  ASSERT_EQ(events("autofix_opened").size(), 1u);
  EXPECT_EQ(events("autofix_opened")[0].dump(), R"({"service_id":"svc-1","entry":"card"})");
  ASSERT_TRUE(page->openedAutofix_);
  EXPECT_EQ(page->openedAutofix_->inputs.serviceId, "svc-1");

  // From the check page, while its opening is the latest: entry "connection_check".
  int checks = 0;
  page->pushPage = [&](QString route, PageSpec) -> async::Task<QVariant> {
    if (route == "Autofix Page") ++requests;
    if (route == home::kConnectionCheckRoute) ++checks;
    co_return QVariant();
  };
  auto session = page->openConnectionCheck();
  page->connectionCheckAutofix(*session);
  ASSERT_EQ(events("autofix_opened").size(), 2u);
  EXPECT_EQ(events("autofix_opened")[1]["entry"], "connection_check");
  page->openConnectionCheck();
  page->connectionCheckAutofix(*session);
  EXPECT_EQ(events("autofix_opened").size(), 2u) << "an older check opens nothing";

  // The notice that recovery gave up: autofix here, the check for a shared service.
  EXPECT_EQ(page->tunnelGaveUpAction().key, "tunnel-dead-autofix");
  page->selectServiceAt(0);
  time.settle();
  const SnackBarAction action = page->tunnelGaveUpAction();
  EXPECT_EQ(action.key, "tunnel-dead-connection-check");
  EXPECT_EQ(action.label, home::tr_("connection_check"));
  const int before = checks;
  action.run();
  time.settle();
  EXPECT_EQ(checks, before + 1);
  EXPECT_EQ(events("autofix_opened").size(), 2u);
}

// An autofix run waits for the forced reload of the list and stops when it
// lost its say meanwhile; a check reconnect does not wait.
TEST_F(HomeRepairTest, AutofixRunWaitsForTheListReload) {
  connectedPage();
  std::vector<bool> awaited;
  int detached = 0;
  page->revalidateServicesAndWait = [&](bool force) -> async::Task<> {
    awaited.push_back(force);
    ++page->flowSeq_;  // another flow took over while the list reloaded
    co_return;
  };
  page->revalidateServices = [&](bool) { ++detached; };
  const int connects = homeEngine(T::wireguard)->connectCalls;
  EXPECT_EQ(reconnect(HomeAutofixOwner::create(*page)), std::nullopt);
  EXPECT_EQ(awaited, std::vector<bool>{true});
  EXPECT_EQ(unknown, std::vector<std::string>{"services refresh"});
  EXPECT_EQ(homeEngine(T::wireguard)->connectCalls, connects);
  EXPECT_EQ(detached, 0);
  time.run(page->checkReconnect());
  EXPECT_EQ(awaited.size(), 1u) << "a check reconnect does not wait";
  EXPECT_EQ(detached, 1);
}
async::Task<QVariant> settingsAnswer(std::shared_ptr<async::Completer<QVariant>> answer) {
  co_return co_await *answer;
}
// The list read answers `list` once the gate opens.
async::Task<services::DataOrFailure<std::vector<models::ActiveService>>> gatedList(
    std::shared_ptr<async::Completer<>> gate, std::vector<models::ActiveService> list) {
  co_await *gate;
  co_return services::DataOrFailure<std::vector<models::ActiveService>>::success(std::move(list));
}

// What the server settings page answers decides how the list reloads; the
// share-load settings always reload plainly; a page closed after the
// account moved on changes nothing.
TEST_F(HomePageTest, ServerSettingsAnswerDecidesTheReload) {
  struct Case {
    const char* name = "";
    QVariant answer;
    bool shareLoad = false;
    bool accountMoves = false;
    bool stops = false;
    bool ipFamily = false;
    bool reloads = true;
  };
  const QVariant reconnect(true);
  // One page for every case (the last one moves the account on).
  open();
  bool loaded = false;
  for (const Case& c :
       {Case{"reconnect", reconnect, false, false, true},
        Case{"ip family", QVariant(QStringLiteral("ip_family_changed")), false, false, false, true},
        Case{"location", QVariant(QStringLiteral("location_changed"))}, Case{"closed", QVariant()},
        Case{"share load", reconnect, true},
        Case{"account moved on", reconnect, false, true, false, false, false}}) {
    SCOPED_TRACE(c.name);
    if (page->connectState_ != ConnectState::connect) connectByPress();
    auto answer = async::Completer<QVariant>::create();
    std::vector<QString> routes;
    QObject* model = nullptr;
    page->pushPage = [&](QString route, PageSpec spec) {
      routes.push_back(route);
      model = spec.properties.value("model").value<QObject*>();
      return settingsAnswer(answer);
    };
    auto gate = async::Completer<>::create();
    freshRead = [gate, list = page->services()] { return gatedList(gate, list); };
    const int reads = freshReads;
    const int stops = homeEngine(T::wireguard)->disconnectCalls;
    const models::ActiveService service = page->services()[0];
    async::detach(c.shareLoad ? page->openShareLoadSettings(service)
                              : page->openServerSettings(service));
    VirtualTime::settle();
    ASSERT_EQ(routes, std::vector<QString>{"Server Settings Page"});
    auto* settings = qobject_cast<ServerSettingsPageModel*>(model);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->serviceId(), "svc-1");
    // Without a list read the service has no scope it was loaded under: the
    // page's test is false until a reload stamps one.
    EXPECT_EQ(settings->current(), loaded);
    if (c.accountMoves) signIn("owner-2");
    answer->complete(c.answer);
    if (c.reloads)
      ASSERT_TRUE(runUntil([&] { return freshReads > reads; }, 60'000ms));
    else
      advance(1'000ms);
    EXPECT_EQ(freshReads > reads, c.reloads);
    EXPECT_EQ(homeEngine(T::wireguard)->disconnectCalls - stops, c.stops ? 1 : 0);
    EXPECT_EQ(page->ipFamilyChanging_, c.ipFamily);
    gate->complete();
    advance(1'000ms);
    EXPECT_FALSE(page->ipFamilyChanging_);
    loaded = loaded || c.reloads;
    freshRead = {};
  }
}

}  // namespace
}  // namespace tolvan::app::testing
