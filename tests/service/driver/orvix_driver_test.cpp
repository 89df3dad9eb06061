// The core channel and the owned connect, stop and renew against a scripted
// core loaded by the real loader, on an in-memory network and filter table.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "service/driver/orvix_driver.h"
#include "service/driver/orvix_relays.h"
#include "service/engines/net_admin_right.h"
#include "tests/service/driver/orvix_test_support.h"
#include "tests/support/method_response_checks.h"

namespace tolvan::service {
namespace {

namespace fs = std::filesystem;
using channels::EncodableList;
using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodResponse;
using Kind = channels::MethodResponse::Kind;
using test::expectError;

constexpr const char* kId = "0123456789abcdef0123456789abcdef";
constexpr const char* kOtherId = "fedcba9876543210fedcba9876543210";

netcfg::IpBytes ip(std::initializer_list<uint8_t> bytes) {
  return bytes;
}

// The in-memory network, whose route dump a test may bend until a host
// route is added: what the driver sees before that add then differs from
// what the add finds.
struct BendableNet : netcfg::MemoryNetConfig {
  netcfg::NetResult<std::vector<netcfg::Route>> routes(int family) override {
    auto answer = MemoryNetConfig::routes(family);
    if (bend && answer.ok()) bend(answer.value);
    return answer;
  }
  int addRoute(const netcfg::Route& route) override {
    if (route.prefixLength == 32) bend = nullptr;
    return MemoryNetConfig::addRoute(route);
  }
  std::function<void(std::vector<netcfg::Route>&)> bend;
};

class OrvixDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("tolvan-orvix-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    net->setInterface({1, "lo", true, true, 65536, true});
    net->setInterface({2, "eth0", true, true, 1500, false});
    net->setInterface({123, "tolvanorvix", true, true, 1500, false});
    net->setRoutes(AF_INET, {{AF_INET, ip({0, 0, 0, 0}), 0, ip({192, 0, 2, 1}), 2, 100, 254},
                             {AF_INET, ip({192, 0, 2, 0}), 24, {}, 2, 100, 254}});
    net->setDns(2,
                {{ip({192, 0, 2, 53})}, "corp.example", {"corp.example", "lab.example"}, "memory"});
    makeDriver();
  }
  void TearDown() override {
    bridge->Shutdown();
    driver.reset();
    bridge.reset();
    fs::remove_all(dir);
  }
  void makeDriver() {
    bridge = MakeTestBridge(dir, net, record);
    driver = driverOn(bridge);
  }
  std::shared_ptr<OrvixDriver> driverOn(std::shared_ptr<VpnBridge> on) {
    OrvixDriverEnv env;
    env.filters = filters;
    env.log = [this](std::string_view line) {
      std::lock_guard lock(logLock);
      log += std::string(line) + "\n";
    };
    env.openLog = [] {};
    env.debugOutput = [this](std::string_view text) { debug += text; };
    env.adapterWaitMs = 200;
    env.captureRetryMs = 10;
    return OrvixDriver::Create(std::move(on), std::move(env));
  }
  void placeCore() { ASSERT_TRUE(core.place(dir)); }
  void set(const char* key, const std::string& value) { core.set(key, value); }
  std::string get(const char* key) { return core.get(key); }
  std::future<MethodResponse> callAsync(const std::string& method, EncodableValue args = {}) {
    auto promise = std::make_shared<std::promise<MethodResponse>>();
    auto future = promise->get_future();
    auto result = std::make_unique<channels::MethodResult>(
        method, [promise](std::optional<channels::ByteList> bytes) {
          promise->set_value(channels::MethodChannel::responseFromReply(bytes));
        });
    driver->HandleOrvixCall({method, std::move(args)}, std::move(result));
    return future;
  }
  MethodResponse call(const std::string& method, EncodableValue args = {}) {
    auto future = callAsync(method, std::move(args));
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << method << " was never answered";
      return {};
    }
    return future.get();
  }
  static EncodableMap connectArgs(const char* id = kId) {
    EncodableMap args{{"profile", "{\"payload\":\"x\"}"},
                      {"trust_roots", "[]"},
                      {"seed", channels::ByteList{1, 2, 3, 4}},
                      {"features", "{\"mode\":1}"}};
    if (id) args["operation_id"] = id;
    return args;
  }
  static EncodableMap idArgs(const char* id) { return {{"operation_id", id}}; }
  std::vector<netcfg::Route> routesOn(uint32_t index) {
    std::vector<netcfg::Route> out;
    for (const auto& r : net->routes(AF_INET).value)
      if (r.interfaceIndex == index) out.push_back(r);
    return out;
  }

  fs::path dir;
  std::shared_ptr<BendableNet> net = std::make_shared<BendableNet>();
  std::shared_ptr<filter::MemoryEngine> filters = std::make_shared<filter::MemoryEngine>();
  std::shared_ptr<MemoryRecord> record = std::make_shared<MemoryRecord>();
  std::shared_ptr<VpnBridge> bridge;
  std::mutex logLock;
  std::string log;
  std::string debug;
  std::shared_ptr<OrvixDriver> driver;
  ScriptedCore core;
};

TEST_F(OrvixDriverTest, QueriesBeforeAnyConnectAnswerDefaultsWithoutLoadingTheCore) {
  placeCore();
  const auto caps = call("capabilities");
  EXPECT_EQ(caps.result, EncodableValue(EncodableMap{{"wire_major", int32_t(1)},
                                                     {"packet_adapter", true},
                                                     {"owned_operations", int32_t(1)}}));
  EXPECT_EQ(call("status").result, EncodableValue("disconnected"));
  EXPECT_TRUE(call("qualityMetrics").result.isNull());
  EXPECT_EQ(call("blockedEvents").result, EncodableValue("[]"));
  EXPECT_EQ(call("appRoutesStatus").result, EncodableValue("off"));
  EXPECT_EQ(call("diagnostics").result, EncodableValue(EncodableList{}));
  EXPECT_EQ(call("clearDiagnostics").result, EncodableValue(true));
  EXPECT_EQ(call("blockNotice", EncodableMap{}).result,
            EncodableValue(std::string(kDefaultNoticeReply)));
  EXPECT_EQ(call("routeCheck").result, EncodableValue(EncodableMap{{"known", false},
                                                                   {"captured", false},
                                                                   {"tunnel_if", int64_t(0)},
                                                                   {"best_if", int64_t(0)}}));
  EXPECT_EQ(call("pause").kind, Kind::notImplemented);
  EXPECT_FALSE(driver->core().loaded());
  EXPECT_EQ(call("disconnect").code, "OPERATION_UNKNOWN");
}

TEST_F(OrvixDriverTest, ConnectArgumentsAreCheckedBeforeTheCoreIsLoaded) {
  placeCore();
  struct Case {
    const char* name;
    EncodableValue args;
    const char* code;
    const char* message;
  };
  auto with = [](const char* key, EncodableValue value) {
    auto args = connectArgs();
    args[EncodableValue(key)] = std::move(value);
    return args;
  };
  auto without = [](const char* key) {
    auto args = connectArgs();
    args.erase(EncodableValue(key));
    return args;
  };
  const Case cases[] = {
      {"not a map", EncodableValue("x"), "INVALID_ARGS", "Expected map arguments"},
      {"no profile", without("profile"), "MISSING_ARGS", "profile and trust_roots are required"},
      {"empty roots", with("trust_roots", ""), "MISSING_ARGS",
       "profile and trust_roots are required"},
      {"upper-case id", with("operation_id", "0123456789ABCDEF0123456789abcdef"),
       "OPERATION_OWNER_REQUIRED", "Expected original operation_id"},
      {"31 characters", with("operation_id", "0123456789abcdef0123456789abcde"),
       "OPERATION_OWNER_REQUIRED", "Expected original operation_id"},
      {"33 characters", with("operation_id", "0123456789abcdef0123456789abcdef0"),
       "OPERATION_OWNER_REQUIRED", "Expected original operation_id"},
      {"id not a string", with("operation_id", int32_t(5)), "OPERATION_OWNER_REQUIRED",
       "Expected original operation_id"},
      {"no seed", without("seed"), "MISSING_ARGS", "Original identity seed is required"},
      {"seed of another kind", with("seed", int32_t(7)), "MISSING_ARGS",
       "Original identity seed is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(call("connect", c.args), c.code, c.message);
  }
  EXPECT_FALSE(driver->core().loaded());
  EXPECT_EQ(driver->registry().State(), 0);
}

TEST_F(OrvixDriverTest, MissingCoreIsMissingBinaryAndIsRetried) {
  const auto response = call("connect", connectArgs());
  EXPECT_EQ(response.code, "MISSING_BINARY");
  EXPECT_EQ(response.message->rfind("liborvix_core.so not found in " + dir.string(), 0), 0u);
  placeCore();
  EXPECT_EQ(call("connect", connectArgs()).result, EncodableValue(true));
}

TEST_F(OrvixDriverTest, WithoutTheNetworkRightAConnectIsRefusedBeforeTheCoreIsLoaded) {
  placeCore();
  bridge->Shutdown();
  bridge = MakeTestBridge(dir, net, record, /*holdsNetAdmin=*/false);
  driver = driverOn(bridge);
  ASSERT_FALSE(bridge->missingRight().empty());
  expectError(call("connect", connectArgs()), kNetAdminMissingCode, bridge->missingRight());
  EXPECT_FALSE(driver->core().loaded());
  EXPECT_EQ(driver->registry().State(), 0);
  EXPECT_EQ(call("status").result, EncodableValue("disconnected"));
}

TEST_F(OrvixDriverTest, ConnectRoutesTheSystemIntoTheAdapterAndStopUndoesIt) {
  placeCore();
  auto args = connectArgs();
  args["features"] = std::string(16385, 'f');
  ASSERT_EQ(call("connect", args).result, EncodableValue(true)) << log;

  EXPECT_EQ(get("start_seed"), "AQIDBA==");
  EXPECT_EQ(get("start_adapter"), "TolvanVPN ORVIX");
  EXPECT_EQ(get("prepare_features"), "") << "features over 16384 bytes are dropped";
  EXPECT_EQ(get("app_routes"), "{}");
  EXPECT_EQ(bridge->state, kConnected);
  EXPECT_EQ(bridge->activeProtocol, "tolvan-orvix");

  // One exception route, for the IPv4 carrier only, via the physical gateway.
  ASSERT_EQ(driver->carrierRoutes().size(), 1u);
  EXPECT_EQ(driver->carrierRoutes()[0].destination, "198.51.100.7");
  EXPECT_EQ(driver->carrierRoutes()[0].nextHop, "192.0.2.1");
  EXPECT_EQ(driver->carrierRoutes()[0].luid, 2u);
  const auto best = net->bestRoute(ip({198, 51, 100, 7})).value;
  EXPECT_EQ(best.interfaceIndex, 2u);
  EXPECT_EQ(best.prefixLength, 32);

  std::vector<std::pair<std::vector<uint8_t>, int>> capture;
  for (const auto& r : routesOn(123)) {
    capture.emplace_back(r.destination, r.prefixLength);
    EXPECT_EQ(r.metric, 1u);
  }
  EXPECT_EQ(capture, (std::vector<std::pair<std::vector<uint8_t>, int>>{
                         {ip({0, 0, 0, 0}), 1}, {ip({128, 0, 0, 0}), 1}, {ip({0, 0, 0, 0}), 0}}));
  const auto addresses = net->addresses(AF_INET).value;
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].interfaceIndex, 123u);
  EXPECT_EQ(addresses[0].address, ip({10, 203, 0, 2}));
  EXPECT_EQ(addresses[0].prefixLength, 32);
  EXPECT_EQ(net->interfaceByIndex(123).value.mtu, 1500u) << "mtu=70000 is out of range";
  const auto dns = net->interfaceDns(123).value;
  EXPECT_EQ(dns.servers, std::vector<netcfg::IpBytes>{ip({10, 203, 0, 1})});
  EXPECT_EQ(dns.connectionSuffix, "corp.example");
  EXPECT_NE(log.find("step4: adapter DNS suffixes from interface 2: corp.example,lab.example"),
            std::string::npos)
      << log;
  EXPECT_EQ(net->blackholes().size(), 1u);
  EXPECT_NE(log.find("step6: capture verified, best route leaves through the adapter (123)"),
            std::string::npos);

  // DNS confined to the adapter and loopback, with the service's own local-resolver permit.
  std::vector<std::string> names;
  for (const auto& f : filters->filters()) names.push_back(f.filter.name);
  EXPECT_EQ(names.size(), 7u);
  EXPECT_EQ(filters->filters()[0].filter.conditions.interfaceIndex, 123u);
  EXPECT_EQ(
      std::count(names.begin(), names.end(), "TolvanVPN ORVIX: local names to the local resolver"),
      1);

  EXPECT_EQ(call("status").result, EncodableValue("connected"));
  EXPECT_EQ(call("routeCheck").result, EncodableValue(EncodableMap{{"known", true},
                                                                   {"captured", true},
                                                                   {"tunnel_if", int64_t(123)},
                                                                   {"best_if", int64_t(123)}}));
  EXPECT_EQ(call("appRoutesStatus").result,
            EncodableValue("apps=1 lookups=0 hinted=0 direct=0 fallback=0"));

  expectError(call("disconnect", idArgs(kOtherId)), "OPERATION_UNKNOWN",
              "Stop cannot borrow the current owner");
  ASSERT_EQ(call("disconnect", idArgs(kId)).result, EncodableValue(true));
  EXPECT_EQ(get("stopped"), kId);
  EXPECT_TRUE(routesOn(123).empty());
  EXPECT_EQ(net->routes(AF_INET).value.size(), 2u) << "only the system's own routes remain";
  EXPECT_TRUE(net->interfaceDns(123).value.servers.empty());
  EXPECT_TRUE(net->interfaceDns(123).value.connectionSuffix.empty());
  EXPECT_TRUE(net->blackholes().empty());
  EXPECT_TRUE(filters->filters().empty());
  EXPECT_EQ(bridge->state, kDisconnected);
  EXPECT_EQ(bridge->activeProtocol, "");
  EXPECT_EQ(call("status").result, EncodableValue("disconnected"));
  EXPECT_EQ(driver->coreAdapterIndex(), 0u);

  EXPECT_EQ(call("disconnect", idArgs(kId)).result, EncodableValue(true)) << "a repeated stop";
  expectError(call("connect", connectArgs(kId)), "OPERATION_BUSY",
              "Previous operation has not physically drained");
  EXPECT_EQ(call("connect", connectArgs(kOtherId)).result, EncodableValue(true));
}

// The carrier route outlives a killed run, recorded in the machine's folder:
// a start in another network stack leaves the record to a start in the stack
// whose route it names.
TEST_F(OrvixDriverTest, ACarrierRouteLeftByAKilledRunIsRemovedByAStartInItsOwnStack) {
  placeCore();
  net->stack = "netns-5";
  bridge->Shutdown();
  makeDriver();
  ASSERT_EQ(call("connect", connectArgs()).result, EncodableValue(true)) << log;
  const auto carrierRouted = [&] {
    return net->bestRoute(ip({198, 51, 100, 7})).value.prefixLength == 32;
  };
  ASSERT_TRUE(carrierRouted());

  // The run is killed here. A start in the machine's own stack comes first.
  auto machine = std::make_shared<netcfg::MemoryNetConfig>();
  machine->setInterface({2, "eth0", true, true, 1500, false});
  const auto elsewhere = MakeTestBridge(dir / "elsewhere", machine, record);
  const auto first = driverOn(elsewhere);
  const auto again = MakeTestBridge(dir / "again", net, record);
  const auto second = driverOn(again);
  EXPECT_FALSE(carrierRouted()) << log;
  elsewhere->Shutdown();
  again->Shutdown();
}

// A left route that will not go away stays recorded: the start after the
// failing one still removes it.
TEST_F(OrvixDriverTest, ALeftCarrierRouteThatCannotBeRemovedIsKeptForTheNextStart) {
  placeCore();
  ASSERT_EQ(call("connect", connectArgs()).result, EncodableValue(true)) << log;
  const auto carrierRouted = [&] {
    return net->bestRoute(ip({198, 51, 100, 7})).value.prefixLength == 32;
  };
  ASSERT_TRUE(carrierRouted());

  // The run is killed here; the next start cannot delete routes.
  net->failRouteDeletes(EPERM);
  const auto failing = MakeTestBridge(dir / "failing", net, record);
  const auto first = driverOn(failing);
  EXPECT_TRUE(carrierRouted());
  failing->Shutdown();
  net->failRouteDeletes(0);
  const auto again = MakeTestBridge(dir / "again", net, record);
  const auto second = driverOn(again);
  EXPECT_FALSE(carrierRouted()) << log;
  again->Shutdown();
}

// The carrier route is recorded before it is made, so that a run killed in
// between still leaves it to the next start; a route that was there before
// the start is not the run's and outlives the next start.
TEST_F(OrvixDriverTest, TheCarrierRouteIsRecordedBeforeItIsMadeAndAnOlderOneIsLeftAlone) {
  placeCore();
  const netcfg::Route carrierRoute{AF_INET, ip({198, 51, 100, 7}), 32, ip({192, 0, 2, 1}), 2, 1,
                                   254};
  const auto carrierRouted = [&] {
    return net->bestRoute(ip({198, 51, 100, 7})).value.prefixLength == 32;
  };
  // Notes, at each write naming the carrier, whether its route is there yet.
  struct WatchedRecord : MemoryRecord {
    std::function<bool()> routed;
    std::vector<bool> routeThereAtWrite;
    bool write(const std::string& name, const std::string& bytes) override {
      if (bytes.find("198.51.100.7 ") != std::string::npos) routeThereAtWrite.push_back(routed());
      return MemoryRecord::write(name, bytes);
    }
  };
  auto watched = std::make_shared<WatchedRecord>();
  watched->routed = carrierRouted;
  bridge->Shutdown();
  bridge = MakeTestBridge(dir, net, watched);
  driver = driverOn(bridge);
  ASSERT_EQ(call("connect", connectArgs()).result, EncodableValue(true)) << log;
  ASSERT_TRUE(carrierRouted());
  EXPECT_EQ(watched->routeThereAtWrite, std::vector<bool>{false});
  ASSERT_EQ(call("disconnect", idArgs(kId)).result, EncodableValue(true));
  EXPECT_FALSE(carrierRouted());

  // The route comes or goes between the look and the add: the add decides
  // whose it is, and the stop removes it only if the run made it.
  const auto withoutCarrier = [](std::vector<netcfg::Route>& routes) {
    std::erase_if(routes, [](const netcfg::Route& r) { return r.prefixLength == 32; });
  };
  for (const bool madeByRun : {true, false}) {
    SCOPED_TRACE(madeByRun);
    if (!madeByRun) {
      auto routes = net->routes(AF_INET).value;
      routes.push_back(carrierRoute);
      net->setRoutes(AF_INET, routes);
    }
    // The looks before the add see the opposite of what the add finds.
    net->bend = [&](std::vector<netcfg::Route>& routes) {
      if (madeByRun)
        routes.push_back(carrierRoute);
      else
        withoutCarrier(routes);
    };
    char id[] = "10000000000000000000000000000000";
    id[31] = madeByRun ? '1' : '2';
    ASSERT_EQ(call("connect", connectArgs(id)).result, EncodableValue(true)) << log;
    ASSERT_EQ(call("disconnect", idArgs(id)).result, EncodableValue(true));
    EXPECT_EQ(carrierRouted(), !madeByRun);
    auto routes = net->routes(AF_INET).value;
    withoutCarrier(routes);
    net->setRoutes(AF_INET, routes);
  }

  // The same route, made by somebody else before the start; the run is
  // killed while connected.
  auto routes = net->routes(AF_INET).value;
  routes.push_back(carrierRoute);
  net->setRoutes(AF_INET, routes);
  watched->routeThereAtWrite.clear();
  ASSERT_EQ(call("connect", connectArgs(kOtherId)).result, EncodableValue(true)) << log;
  EXPECT_TRUE(watched->routeThereAtWrite.empty()) << "an older route is not recorded";
  const auto next = MakeTestBridge(dir / "next", net, watched);
  const auto nextDriver = driverOn(next);
  EXPECT_TRUE(carrierRouted()) << log;
  next->Shutdown();
}

TEST_F(OrvixDriverTest, QueriesOfALoadedCore) {
  placeCore();
  ASSERT_EQ(call("connect", connectArgs()).result, EncodableValue(true));
  EXPECT_EQ(call("adapterState").result,
            EncodableValue(EncodableMap{{"known", true}, {"ipv4", true}, {"dns", true}}));
  set("diagnostics", "first\n\nsecond\r\n");
  EXPECT_EQ(call("diagnostics").result, EncodableValue(EncodableList{"first", "second\r"}));
  EXPECT_EQ(call("clearDiagnostics").result, EncodableValue(true));
  EXPECT_EQ(call("diagnostics").result, EncodableValue(EncodableList{}));
  EXPECT_EQ(call("qualityMetrics").result, EncodableValue("{\"live\":false}"));
  EXPECT_EQ(call("blockedEvents").result, EncodableValue("[{\"host\":\"a\"}]"));

  // The resolver cache is flushed once when the core moves from starting to connected.
  set("state", "1");
  EXPECT_EQ(call("status").result, EncodableValue("connecting"));
  const int flushes = net->dnsFlushes();
  set("state", "2");
  EXPECT_EQ(call("status").result, EncodableValue("connected"));
  EXPECT_EQ(call("status").result, EncodableValue("connected"));
  EXPECT_EQ(net->dnsFlushes(), flushes + 1);
}

// The adapter's DNS as the connection check reads it: where the system takes
// no servers per link the tunnel's own stand for them; a link that refused
// them for another reason has none.
TEST_F(OrvixDriverTest, TheAdapterHasDnsWhereTheTunnelAnswersIt) {
  placeCore();
  // Each connect under its own id: a stopped one's id is not taken again.
  const struct {
    const char* id;
    int settingError;
    bool dns;
  } cases[] = {{kId, ENOTSUP, true}, {kOtherId, EIO, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settingError);
    net->failDnsSettings(c.settingError);
    ASSERT_EQ(call("connect", connectArgs(c.id)).result, EncodableValue(true)) << log;
    EXPECT_TRUE(net->interfaceDns(123).value.servers.empty());
    EXPECT_EQ(call("adapterState").result,
              EncodableValue(EncodableMap{{"known", true}, {"ipv4", true}, {"dns", c.dns}}));
    // Where the tunnel answers, the system's resolver is asked through it.
    std::vector<netcfg::IpBytes> redirects;
    for (const auto& f : filters->filters())
      if (f.filter.action == filter::Action::kRedirect)
        redirects.push_back(f.filter.conditions.redirectTo);
    const std::vector<netcfg::IpBytes> tunnelServer{{10, 203, 0, 1}};
    EXPECT_EQ(redirects, c.dns ? tunnelServer : std::vector<netcfg::IpBytes>());
    ASSERT_EQ(call("disconnect", idArgs(c.id)).result, EncodableValue(true));
    EXPECT_TRUE(filters->filters().empty());
  }
  // A later connect whose servers the link takes shows them, not the stale ones.
  ASSERT_EQ(call("connect", connectArgs("00000000000000000000000000000084")).result,
            EncodableValue(true))
      << log;
  EXPECT_EQ(call("adapterState").result,
            EncodableValue(EncodableMap{{"known", true}, {"ipv4", true}, {"dns", true}}));
  net->setDns(123, {});
  EXPECT_EQ(call("adapterState").result,
            EncodableValue(EncodableMap{{"known", true}, {"ipv4", true}, {"dns", false}}));
}

TEST_F(OrvixDriverTest, ACoreWithOnlyTheRequiredExportsFallsBackToDefaults) {
  ASSERT_TRUE(core.place(dir, SCRIPTED_CORE_REQUIRED));
  auto args = connectArgs();
  args["block_notice_configuration"] = EncodableMap{};
  args["app_routes"] = EncodableMap{{"/usr/bin/a", "direct"}};
  ASSERT_EQ(call("connect", args).result, EncodableValue(true));
  EXPECT_EQ(get("app_routes"), "");
  EXPECT_EQ(call("status").result, EncodableValue("connected")) << "from OrvixIsRunning";
  EXPECT_EQ(call("blockNotice", EncodableMap{}).result,
            EncodableValue(std::string(kDefaultNoticeReply)));
  EXPECT_EQ(call("diagnostics").result, EncodableValue(EncodableList{}));
  EXPECT_TRUE(call("qualityMetrics").result.isNull());
  EXPECT_EQ(call("blockedEvents").result, EncodableValue("[]"));
  EXPECT_EQ(call("appRoutesStatus").result, EncodableValue("off"));
  EXPECT_EQ(call("clearBlockedEvents").result, EncodableValue(true));
  EXPECT_EQ(call("disconnect", idArgs(kId)).result, EncodableValue(true));
  EXPECT_EQ(call("status").result, EncodableValue("disconnected"));
}

TEST_F(OrvixDriverTest, OneOperationAtATimeAndGeneratedIdsStopOnlyWithoutAnId) {
  placeCore();
  ASSERT_EQ(call("connect", connectArgs(nullptr)).result, EncodableValue(true));
  EXPECT_EQ(get("prepared").size(), 32u);
  expectError(call("connect", connectArgs(kOtherId)), "OPERATION_BUSY",
              "Previous operation has not physically drained");
  EXPECT_EQ(call("disconnect", idArgs(kId)).code, "OPERATION_UNKNOWN");
  expectError(call("disconnect", EncodableValue("x")), "OPERATION_OWNER_REQUIRED",
              "Expected original stop arguments");
  EXPECT_EQ(call("disconnect").result, EncodableValue(true));
  EXPECT_EQ(driver->registry().State(), 0);
}

TEST_F(OrvixDriverTest, BestRouteLeavingElsewhereIsRefusedAndEverythingIsUndone) {
  placeCore();
  // A host route the capture routes cannot outweigh.
  auto routes = net->routes(AF_INET).value;
  routes.push_back({AF_INET, ip({1, 1, 1, 1}), 32, ip({192, 0, 2, 1}), 2, 0, 254});
  net->setRoutes(AF_INET, routes);
  expectError(call("connect", connectArgs()), "ROUTES_NOT_APPLIED",
              "system traffic would bypass the tunnel: the best route leaves through interface 2, "
              "not the ORVIX adapter (123)");
  EXPECT_NE(log.find("; retrying"), std::string::npos);
  EXPECT_TRUE(routesOn(123).empty());
  EXPECT_EQ(net->routes(AF_INET).value.size(), 3u);
  EXPECT_TRUE(net->blackholes().empty());
  EXPECT_TRUE(net->interfaceDns(123).value.servers.empty());
  EXPECT_EQ(get("stopped"), kId);
  EXPECT_EQ(bridge->state, kDisconnected);
  EXPECT_EQ(driver->registry().State(), 0);
  EXPECT_EQ(call("disconnect", idArgs(kId)).result, EncodableValue(true)) << "retired";
}

// Each carrier's exception route keeps the route the system had to that
// node, not the default gateway's: one node sits behind a second link, and a
// route into the adapter (one left from an earlier tunnel) is passed over.
TEST_F(OrvixDriverTest, CarrierRoutesKeepTheRouteToEachNode) {
  placeCore();
  net->setInterface({3, "eth1", true, true, 1500, false});
  auto routes = net->routes(AF_INET).value;
  routes.push_back({AF_INET, ip({10, 0, 0, 0}), 24, {}, 3, 100, 254});
  routes.push_back({AF_INET, ip({198, 51, 100, 0}), 24, ip({10, 0, 0, 1}), 3, 100, 254});
  routes.push_back({AF_INET, ip({203, 0, 113, 0}), 24, {}, 123, 0, 254});
  net->setRoutes(AF_INET, routes);
  set("start_reply", "OK carriers=198.51.100.7,203.0.113.9 luid=123");
  ASSERT_EQ(call("connect", connectArgs()).result, EncodableValue(true)) << log;
  ASSERT_EQ(driver->carrierRoutes().size(), 2u);
  EXPECT_EQ(driver->carrierRoutes()[0].destination, "198.51.100.7");
  EXPECT_EQ(driver->carrierRoutes()[0].luid, 3u);
  EXPECT_EQ(driver->carrierRoutes()[0].nextHop, "10.0.0.1");
  EXPECT_EQ(driver->carrierRoutes()[1].destination, "203.0.113.9");
  EXPECT_EQ(driver->carrierRoutes()[1].luid, 2u);
  EXPECT_EQ(driver->carrierRoutes()[1].nextHop, "192.0.2.1");
  EXPECT_EQ(net->bestRoute(ip({198, 51, 100, 7})).value.interfaceIndex, 3u);
  EXPECT_EQ(net->bestRoute(ip({203, 0, 113, 9})).value.interfaceIndex, 2u);
  ASSERT_EQ(call("disconnect", idArgs(kId)).result, EncodableValue(true));
  EXPECT_EQ(net->bestRoute(ip({198, 51, 100, 7})).value.prefixLength, 24) << "undone";
}

TEST_F(OrvixDriverTest, StartReplyVariantsAndFailures) {
  placeCore();
  struct Case {
    const char* reply;
    const char* code;  // empty: success
    const char* message;
  };
  const Case cases[] = {
      {"OK carriers=192.0.2.9 dns=10.203.0.1,9.9.9.9 mtu=1280 luid=123", "", ""},
      {"ERR orvix: handshake refused", "HANDSHAKE_FAILED", "orvix: handshake refused"},
      {"ERR OPERATION_CANCELLED: orvix: canceled", "CONNECT_CANCELLED",
       "OPERATION_CANCELLED: orvix: canceled"},
      {"OK carriers=198.51.100.7", "ROUTES_NOT_APPLIED",
       "Original adapter identity is unavailable"},
      {"OK carriers=198.51.100.7 luid=999", "ROUTES_NOT_APPLIED",
       "Original adapter interface is unavailable"},
  };
  char id[] = "00000000000000000000000000000000";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ++id[31];
    set("start_reply", c.reply);
    const auto response = call("connect", connectArgs(id));
    if (*c.code == 0) {
      ASSERT_EQ(response.result, EncodableValue(true)) << response.message.value_or("");
      EXPECT_EQ(net->interfaceByIndex(123).value.mtu, 1280u);
      EXPECT_EQ(net->interfaceDns(123).value.servers,
                (std::vector<netcfg::IpBytes>{ip({10, 203, 0, 1}), ip({9, 9, 9, 9})}));
      EXPECT_EQ(call("disconnect", idArgs(id)).result, EncodableValue(true));
      continue;
    }
    expectError(response, c.code, c.message);
    // Whatever the connect added is gone, and the id is spent.
    EXPECT_EQ(net->routes(AF_INET).value.size(), 2u);
    EXPECT_TRUE(net->blackholes().empty());
    EXPECT_EQ(driver->registry().State(), 0);
    EXPECT_EQ(call("disconnect", idArgs(id)).result, EncodableValue(true));
  }
}

TEST_F(OrvixDriverTest, TheSeedCopyIsZeroedOnceTheStartReturns) {
  placeCore();
  std::string error;
  ASSERT_TRUE(driver->core().LoadOrvixCore(error)) << error;
  auto work = std::make_shared<OrvixConnectWork>();
  work->profile = "{}";
  work->trustRoots = "[]";
  work->seed.assignBase64({0xde, 0xad, 0xbe, 0xef, 0x01});
  work->operation = driver->registry().Admit(kId, false);
  ASSERT_TRUE(work->operation);
  std::promise<MethodResponse> answered;
  channels::MethodResult result("connect", [&](std::optional<channels::ByteList> bytes) {
    answered.set_value(channels::MethodChannel::responseFromReply(bytes));
  });
  driver->RunOwnedConnect(work, result);
  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the connect was never answered";
  EXPECT_EQ(answer.get().result, EncodableValue(true));
  EXPECT_EQ(get("start_seed"), "3q2+7wE=");
  const auto& buffer = work->seed.buffer();
  ASSERT_EQ(buffer.size(), 9u);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == 0; }));
  EXPECT_EQ(call("disconnect", idArgs(kId)).result, EncodableValue(true));
}

TEST_F(OrvixDriverTest, AnUndrainedOperationShowsWhatTheCleanUpLeftAndBlocksUntilStopped) {
  placeCore();
  set("start_reply", "ERR orvix: handshake refused");
  set("stop_reply", "ERR orvix: still stopping");
  expectError(call("connect", connectArgs()), "OWNED_CLEANUP_UNCONFIRMED",
              "HANDSHAKE_FAILED: orvix: handshake refused; original resources have not drained");
  EXPECT_EQ(get("stops"), "2") << "the release is tried twice";
  EXPECT_EQ(driver->registry().State(), 1);
  // The connect is over: the core, not the slot, says what is left.
  EXPECT_EQ(call("status").result, EncodableValue("disconnected"));
  expectError(call("connect", connectArgs(kOtherId)), "OPERATION_BUSY",
              "Previous operation has not physically drained");

  expectError(call("disconnect", idArgs(kId)), "OWNED_CLEANUP_UNCONFIRMED",
              "Original resources remain owned and unconfirmed");
  set("stop_reply", "OK");
  EXPECT_EQ(call("disconnect", idArgs(kId)).result, EncodableValue(true));
  EXPECT_TRUE(net->blackholes().empty());
  set("start_reply", "OK luid=123");
  const auto next = call("connect", connectArgs(kOtherId));
  EXPECT_EQ(next.result, EncodableValue(true)) << next.code << " " << next.message.value_or("");
}

TEST_F(OrvixDriverTest, StopDuringTheStartCancelsTheConnect) {
  placeCore();
  set("start_blocks", "1");
  auto connect = callAsync("connect", connectArgs());
  for (int i = 0; i < 500 && get("started").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(call("status").result, EncodableValue("connecting"));
  auto stop = callAsync("disconnect", idArgs(kId));
  ASSERT_EQ(connect.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  expectError(connect.get(), "CONNECT_CANCELLED", "OPERATION_CANCELLED: orvix: start canceled");
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(stop.get().result, EncodableValue(true));
  EXPECT_TRUE(net->blackholes().empty());
  EXPECT_EQ(driver->registry().State(), 0);
  EXPECT_EQ(bridge->state, kDisconnected);
}

TEST_F(OrvixDriverTest, TheBridgeShutdownReleasesAndUndoesTheLiveOperation) {
  placeCore();
  ASSERT_EQ(call("connect", connectArgs()).result, EncodableValue(true));
  bridge->Shutdown();
  EXPECT_EQ(get("stopped"), kId);
  EXPECT_TRUE(routesOn(123).empty());
  EXPECT_TRUE(net->blackholes().empty());
  EXPECT_TRUE(filters->filters().empty());
  EXPECT_EQ(driver->registry().State(), 0);
  EXPECT_EQ(call("connect", connectArgs(kOtherId)).code, "SHUTTING_DOWN");
  EXPECT_EQ(driver->registry().State(), 0) << "the refused operation left the slot";
  EXPECT_EQ(call("disconnect", idArgs(kOtherId)).result, EncodableValue(true));
}

TEST_F(OrvixDriverTest, TheBridgeShutdownCancelsAStartInProgress) {
  placeCore();
  set("start_blocks", "1");
  auto connect = callAsync("connect", connectArgs());
  for (int i = 0; i < 500 && get("started").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bridge->Shutdown();
  ASSERT_EQ(connect.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(connect.get().code, "CONNECT_CANCELLED");
  EXPECT_TRUE(net->blackholes().empty());
  EXPECT_EQ(driver->registry().State(), 0);
}

TEST_F(OrvixDriverTest, AnotherEngineOnTheAdapterIsBusyWithoutCallingTheCore) {
  placeCore();
  bridge->state = kConnected;
  bridge->activeProtocol = "wireguard";
  expectError(call("connect", connectArgs()), "OPERATION_BUSY",
              "Previous protocol still owns the adapter");
  EXPECT_EQ(get("started"), "");
  EXPECT_EQ(bridge->activeProtocol, "wireguard");
  EXPECT_EQ(driver->registry().State(), 0);
}

TEST_F(OrvixDriverTest, RenewActsOnlyOnThePublishedOperation) {
  placeCore();
  auto renew = [](const char* id, const char* profile, const char* features) {
    EncodableMap args{{"profile", profile}, {"trust_roots", "[]"}, {"features", features}};
    if (id) args["operation_id"] = id;
    return args;
  };
  expectError(call("renew", renew(kId, "p", "{}")), "OPERATION_UNKNOWN",
              "Renew cannot borrow the current owner");
  ASSERT_EQ(call("connect", connectArgs()).result, EncodableValue(true));
  expectError(call("renew", renew("ABC", "p", "{}")), "OPERATION_OWNER_REQUIRED",
              "Renew requires the original physical operation_id");
  EXPECT_EQ(call("renew", renew(kId, "", "{}")).result, EncodableValue(false));
  set("renew_reply", "OK but more");
  EXPECT_EQ(call("renew", renew(kId, "p", "{\"a\":1}")).result, EncodableValue(false));
  EXPECT_EQ(driver->coreFeatures(), "{\"mode\":1}");
  set("renew_reply", "OK");
  EXPECT_EQ(call("renew", renew(kId, "p", "{\"a\":2}")).result, EncodableValue(true));
  EXPECT_EQ(driver->coreFeatures(), "{\"a\":2}");
  EXPECT_NE(log.find("ORVIX: original owned profile renewed"), std::string::npos);
  EXPECT_EQ(call("disconnect", idArgs(kId)).result, EncodableValue(true));
  EXPECT_EQ(call("renew", renew(kId, "p", "{}")).code, "OPERATION_UNKNOWN");
}

EncodableMap noticeConfiguration() {
  return {{"schema_version", int32_t(1)},
          {"enabled", true},
          {"owner_epoch", std::string(64, 'e')},
          {"auth_binding", std::string(64, 'b')},
          {"payload_sha256", std::string(64, 'p')},
          {"command_nonce", std::string(32, 'c')},
          {"service_id", "42"},
          {"title", "Blocked\n"},
          {"body", "Zugriff gesperrt \xc3\xa4"},
          {"action_title", "Open"},
          {"permission", "authorized"}};
}

TEST_F(OrvixDriverTest, BlockNoticesReachTheCoreOnlyFromTheirOwner) {
  placeCore();
  auto args = connectArgs();
  args["block_notice_configuration"] = noticeConfiguration();
  ASSERT_EQ(call("connect", args).result, EncodableValue(true));
  const std::string canonical =
      R"({"schema_version":1,"enabled":true,"owner_epoch":")" + std::string(64, 'e') +
      R"(","auth_binding":")" + std::string(64, 'b') + R"(","payload_sha256":")" +
      std::string(64, 'p') + R"(","command_nonce":")" + std::string(32, 'c') +
      R"(","service_id":"42","title":"Blocked\n","body":"Zugriff gesperrt )"
      "\xc3\xa4" +
      R"(","action_title":"Open","permission":"authorized"})";
  EXPECT_EQ(get("prepare_notice"), canonical);

  EncodableMap request{{"owner_epoch", std::string(64, 'e')},
                       {"command_nonce", std::string(32, 'c')},
                       {"auth_binding", "ab"},
                       {"orvix_request", "block_notice_snapshot"}};
  EXPECT_EQ(call("blockNotice", request).result,
            EncodableValue(R"({"schema_version":1,"supported":true})"));
  EXPECT_EQ(get("notice_request"), R"({"orvix_request":"block_notice_snapshot","owner_epoch":")" +
                                       std::string(64, 'e') + R"(","command_nonce":")" +
                                       std::string(32, 'c') + R"(","auth_binding":"ab"})");

  auto configure = request;
  configure["orvix_request"] = "block_notice_configure";
  configure["configuration"] = noticeConfiguration();
  call("blockNotice", configure);
  EXPECT_NE(get("notice_request").find(R"(,"configuration":)" + canonical + "}"),
            std::string::npos);

  const EncodableValue fallback{std::string(kDefaultNoticeReply)};
  auto otherNonce = request;
  otherNonce["command_nonce"] = std::string(32, 'd');
  EXPECT_EQ(call("blockNotice", otherNonce).result, fallback);
  auto badConfig = configure;
  std::get<EncodableMap>(badConfig["configuration"])["schema_version"] = int32_t(2);
  EXPECT_EQ(call("blockNotice", badConfig).result, fallback);
  ASSERT_EQ(call("disconnect", idArgs(kId)).result, EncodableValue(true));
  EXPECT_EQ(call("blockNotice", request).result, fallback);

  // A service-made id never owns notices.
  args.erase(EncodableValue("operation_id"));
  ASSERT_EQ(call("connect", args).result, EncodableValue(true));
  EXPECT_EQ(get("prepare_notice"), "");
  EXPECT_EQ(call("blockNotice", request).result, fallback);
}

TEST_F(OrvixDriverTest, AppRouteRefusalsOnlyReachTheDebugOutput) {
  placeCore();
  set("app_routes_reply", "ERR app routes: invalid");
  auto args = connectArgs();
  args["app_routes"] = EncodableMap{{"/usr/bin/a", "direct"}};
  ASSERT_EQ(call("connect", args).result, EncodableValue(true));
  EXPECT_EQ(get("app_routes"), R"({"/usr/bin/a":"direct"})");
  EXPECT_EQ(debug, "ORVIX app routes: ERR app routes: invalid\n");
}

TEST(OwnedOperation, ChildrenMustEndBeforeTheOperationDrains) {
  owned_orvix::Operation operation(kId, false);
  EXPECT_TRUE(operation.TerminateChildren()) << "nothing to end";
  int error = 0;
  svc::SpawnOptions sleeper;
  sleeper.argv = {"/bin/sleep", "30"};
  auto child = std::make_shared<owned_orvix::Child>(svc::Process::spawn(sleeper, error));
  ASSERT_TRUE(child->process.valid()) << error;
  operation.AddChild(child);
  EXPECT_FALSE(operation.drained);
  EXPECT_TRUE(operation.TerminateChildren());
  EXPECT_TRUE(child->terminated);
  EXPECT_FALSE(child->process.running());
}

TEST(OrvixRelays, NoticeConfigurationChecks) {
  EXPECT_FALSE(BuildNoticeConfiguration({{"configuration", noticeConfiguration()}}).empty());
  struct Case {
    const char* name;
    std::function<void(EncodableMap&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"twelfth key", [](EncodableMap& m) { m["extra"] = "x"; }, false},
      {"schema 2", [](EncodableMap& m) { m["schema_version"] = int32_t(2); }, false},
      {"schema as int64", [](EncodableMap& m) { m["schema_version"] = int64_t(1); }, true},
      {"enabled not a bool", [](EncodableMap& m) { m["enabled"] = int32_t(1); }, false},
      {"title of 1025 bytes", [](EncodableMap& m) { m["title"] = std::string(1025, 't'); }, false},
      {"title of 1024 bytes", [](EncodableMap& m) { m["title"] = std::string(1024, 't'); }, true},
      {"body not a string", [](EncodableMap& m) { m["body"] = int32_t(3); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = noticeConfiguration();
    c.change(config);
    EXPECT_EQ(!BuildNoticeConfiguration({{"block_notice_configuration", config}}).empty(), c.valid);
  }
}

TEST(OrvixRelays, AppRoutesTable) {
  EXPECT_EQ(BuildAppRoutesJson({}), "{}");
  EXPECT_EQ(BuildAppRoutesJson({{"app_routes", "x"}}), "{}");
  EncodableMap routes{{"a\tb", "1"},
                      {"q\"\\", "direct"},
                      {"", "direct"},
                      {std::string(1025, 'k'), "direct"},
                      {"long", std::string(65, '1')},
                      {"number", int32_t(1)},
                      {"empty", ""}};
  EXPECT_EQ(BuildAppRoutesJson({{"app_routes", routes}}),
            R"({"a\tb":"1","empty":"","q\"\\":"direct"})");

  EncodableMap many;
  for (int i = 0; i < 600; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "/p%03d", i);
    many[EncodableValue(std::string(key))] = "direct";
  }
  const std::string json = BuildAppRoutesJson({{"app_routes", many}});
  EXPECT_EQ(std::count(json.begin(), json.end(), ':'), 512);
  EXPECT_NE(json.find("\"/p511\""), std::string::npos);
  EXPECT_EQ(json.find("\"/p512\""), std::string::npos);
  EXPECT_EQ(json.back(), '}');
}

TEST(OrvixConnectArguments, ReadOnceIntoTheWork) {
  const EncodableMap full{{"profile", "{}"},
                          {"trust_roots", "[]"},
                          {"seed", "c2VlZA=="},
                          {"features", std::string(16384, 'f')},
                          {"force_orvix1", true},
                          {"operation_id", kId},
                          {"app_routes", EncodableMap{{"/usr/bin/a", "direct"}}},
                          {"block_notice_configuration", noticeConfiguration()}};
  struct Case {
    const char* name;
    std::function<void(EncodableMap&)> change;
    const char* error;  // null: read
    std::function<void(const OrvixConnectArguments&)> check;
  };
  auto nothing = [](const OrvixConnectArguments&) {};
  const Case cases[] = {
      {"every argument", [](EncodableMap&) {}, nullptr,
       [](const OrvixConnectArguments& a) {
         EXPECT_EQ(a.profile, "{}");
         EXPECT_EQ(a.trustRoots, "[]");
         EXPECT_STREQ(a.seed.c_str(), "c2VlZA==");
         EXPECT_EQ(a.features.size(), 16384u);
         EXPECT_TRUE(a.forceV1);
         EXPECT_EQ(a.operationId, kId);
         EXPECT_EQ(a.appRoutes, R"({"/usr/bin/a":"direct"})");
         EXPECT_EQ(a.noticeConfiguration.rfind(R"({"schema_version":1,"enabled":true,)", 0), 0u);
         EXPECT_EQ(a.noticeOwnerEpoch, std::string(64, 'e'));
         EXPECT_EQ(a.noticeCommandNonce, std::string(32, 'c'));
       }},
      {"the least", [](EncodableMap& m) {
         for (const char* key : {"features", "force_orvix1", "operation_id", "app_routes",
                                 "block_notice_configuration"})
           m.erase(EncodableValue(key));
         m["seed"] = channels::ByteList{0xde, 0xad, 0xbe, 0xef, 0x01};
       },
       nullptr,
       [](const OrvixConnectArguments& a) {
         EXPECT_STREQ(a.seed.c_str(), "3q2+7wE=");
         EXPECT_EQ(a.features, "");
         EXPECT_FALSE(a.forceV1);
         EXPECT_EQ(a.operationId, "");
         EXPECT_EQ(a.appRoutes, "{}");
         EXPECT_EQ(a.noticeConfiguration, "");
       }},
      {"odd kinds are left out", [](EncodableMap& m) {
         m["features"] = std::string(16385, 'f');
         m["force_orvix1"] = int32_t(1);
         m["app_routes"] = "x";
         std::get<EncodableMap>(m["block_notice_configuration"])["enabled"] = int32_t(1);
       },
       nullptr,
       [](const OrvixConnectArguments& a) {
         EXPECT_EQ(a.features, "");
         EXPECT_FALSE(a.forceV1);
         EXPECT_EQ(a.appRoutes, "{}");
         EXPECT_EQ(a.noticeConfiguration, "");
         EXPECT_EQ(a.noticeOwnerEpoch, "");
       }},
      {"notices need the caller's id",
       [](EncodableMap& m) { m.erase(EncodableValue("operation_id")); }, nullptr,
       [](const OrvixConnectArguments& a) { EXPECT_EQ(a.noticeConfiguration, ""); }},
      {"profile not a string", [](EncodableMap& m) { m["profile"] = int32_t(1); },
       "MISSING_ARGS: profile and trust_roots are required", nothing},
      {"no roots", [](EncodableMap& m) { m.erase(EncodableValue("trust_roots")); },
       "MISSING_ARGS: profile and trust_roots are required", nothing},
      {"id and seed both wrong: the id first", [](EncodableMap& m) {
         m["operation_id"] = "x";
         m.erase(EncodableValue("seed"));
       },
       "OPERATION_OWNER_REQUIRED: Expected original operation_id", nothing},
      {"empty seed", [](EncodableMap& m) { m["seed"] = ""; },
       "MISSING_ARGS: Original identity seed is required", nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncodableMap args = full;
    c.change(args);
    OrvixConnectArguments read;
    const auto error = ReadConnectArguments(args, read);
    if (c.error) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code + ": " + error->message, c.error);
      continue;
    }
    ASSERT_FALSE(error) << error->code;
    c.check(read);
  }
  OrvixConnectArguments read;
  const auto error = ReadConnectArguments(EncodableValue("x"), read);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "INVALID_ARGS");
}

TEST(OrvixRelays, ReplyParsing) {
  const auto values = ParseKeyValues("OK carriers=192.0.2.4 mtu=1400 x= =y k=a=b mtu=1500");
  EXPECT_EQ(values, (std::map<std::string, std::string>{
                        {"carriers", "192.0.2.4"}, {"mtu", "1500"}, {"x", ""}, {"k", "a=b"}}));
  EXPECT_EQ(SplitCommaList(",a,,b,"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tolvan::service
