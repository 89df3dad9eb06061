// The core connect against the kernel in a namespace: a real TUN device as
// the core's adapter, real routes and real nftables filters, with and
// without a resolver service that takes DNS servers per link; the stop
// leaves the tables as they were found.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "platform/tun/tun.h"
#include "service/driver/orvix_driver.h"
#include "testbed/netns/netns.h"
#include "testbed/netns/udp_capture.h"
#include "tests/platform/netcfg/private_resolved.h"
#include "tests/service/driver/orvix_test_support.h"
#include "tests/support/namespace_host.h"

namespace tolvan::service {
namespace {

namespace fs = std::filesystem;
using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodResponse;

constexpr const char* kId = "00112233445566778899aabbccddeeff";

class OrvixDriverNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root";
    dir = fs::temp_directory_path() /
          ("tolvan-orvix-ns-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_TRUE(core.place(dir));
    ASSERT_TRUE(ns.make("orx", "tvo", "10.231.0"));
  }
  void TearDown() override {
    if (bridge) bridge->Shutdown();
    driver.reset();
    bridge.reset();
    fs::remove_all(dir);
  }
  std::string tables() const { return ns.tables(); }
  std::string run(std::vector<std::string> argv) const { return ns.run(std::move(argv)); }
  // On a thread inside the namespace: the bridge's workers it starts live there too.
  // `resolvedBus` "none": no resolver service, as on a Debian desktop.
  void makeDriver(const std::string& resolvedBus = "none") {
    netcfg::LinuxOptions options;
    options.resolvedBus = resolvedBus;
    bridge = MakeTestBridge(dir, netcfg::linuxNetConfig(options));
    OrvixDriverEnv env;
    env.filters = filter::nftablesEngine();
    env.openLog = [] {};
    env.log = [this](std::string_view line) {
      std::lock_guard lock(logLock);
      log += std::string(line) + "\n";
    };
    env.adapterWaitMs = 500;
    env.captureRetryMs = 10;
    driver = OrvixDriver::Create(bridge, env);
  }
  MethodResponse call(const std::string& method, EncodableValue args) {
    std::promise<MethodResponse> promise;
    auto future = promise.get_future();
    driver->HandleOrvixCall(
        {method, std::move(args)},
        std::make_unique<channels::MethodResult>(
            method, [&promise](std::optional<channels::ByteList> bytes) {
              promise.set_value(channels::MethodChannel::responseFromReply(bytes));
            }));
    if (future.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
      ADD_FAILURE() << method << " was never answered";
      return {};
    }
    return future.get();
  }
  static EncodableMap connectArgs() {
    return {{"profile", "{}"}, {"trust_roots", "[]"}, {"seed", "c2VlZA=="}, {"operation_id", kId}};
  }
  // Stands in for the core's adapter: a TUN device, up, with the reply that names it.
  std::unique_ptr<tun::Adapter> makeAdapter() {
    auto adapter = tun::LinuxAdapter::create(OrvixDriver::kAdapterName);
    if (!adapter) return nullptr;
    ns.host->run({"ip", "link", "set", adapter->name(), "up"});
    core.set("start_reply", "OK carriers=198.51.100.7,2001:db8::1 mtu=70000 luid=" +
                                std::to_string(adapter->index()));
    return adapter;
  }
  // errno of a UDP datagram to address:53 (0 when it left).
  static int sendDns(const char* address, const std::string& query = "q") {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, address, &to.sin_addr);
    const int error =
        ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0
            ? errno
            : 0;
    ::close(fd);
    return error;
  }

  // Whether a UDP query carrying `payload` left into the adapter addressed
  // to `server`:53 within the deadline.
  static bool queryInAdapter(tun::Session& session, const uint8_t (&server)[4],
                             const std::string& payload) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::vector<uint8_t>> packets;
    while (std::chrono::steady_clock::now() < end) {
      session.waitReadable(std::chrono::milliseconds(200));
      packets.clear();
      session.receivePackets(packets, 64);
      for (const auto& p : packets) {
        if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != IPPROTO_UDP) continue;
        const size_t header = size_t(p[0] & 0x0f) * 4;
        if (p.size() < header + 8 || !std::equal(server, server + 4, p.begin() + 16)) continue;
        const uint16_t port = uint16_t(p[header + 2] << 8 | p[header + 3]);
        const std::string data(p.begin() + std::ptrdiff_t(header + 8), p.end());
        if (port == 53 && data == payload) return true;
      }
    }
    return false;
  }

  fs::path dir;
  ScriptedCore core;
  test::NamespaceHost ns;
  std::shared_ptr<VpnBridge> bridge;
  std::shared_ptr<OrvixDriver> driver;
  std::mutex logLock;
  std::string log;
};

TEST_F(OrvixDriverNetnsTest, ConnectCapturesTheSystemAndStopRestoresIt) {
  // The local network's resolver, at the gateway.
  ASSERT_EQ(ns.peer->run({"ip", "addr", "add", "10.231.0.1/24", "dev", "tvo1"}), 0);
  const std::string before = tables();
  ns.host->enter([&] {
    makeDriver();
    auto adapter = makeAdapter();
    ASSERT_TRUE(adapter);
    const std::string tunName = adapter->name();
    const std::string index = std::to_string(adapter->index());
    const auto connected = call("connect", connectArgs());
    ASSERT_EQ(connected.result, EncodableValue(true)) << connected.message.value_or("") << "\n"
                                                      << log;

    const auto addresses = run({"ip", "-4", "-o", "addr", "show", "dev", tunName});
    EXPECT_NE(addresses.find("10.203.0.2/32"), std::string::npos) << addresses;
    const auto routes = run({"ip", "-4", "route", "show"});
    for (const std::string& expected : std::vector<std::string>{
             "0.0.0.0/1 dev " + tunName + " proto static scope link metric 1",
             "128.0.0.0/1 dev " + tunName + " proto static scope link metric 1",
             "default dev " + tunName + " proto static scope link metric 1",
             "198.51.100.7 via 10.231.0.1 dev tvo0 proto static metric 1"})
      EXPECT_NE(routes.find(expected), std::string::npos) << expected << "\n" << routes;
    EXPECT_NE(run({"ip", "link", "show", tunName}).find("mtu 1500"), std::string::npos);
    EXPECT_NE(run({"ip", "-6", "route", "show"}).find("blackhole default"), std::string::npos);
    EXPECT_NE(run({"ip", "route", "get", "1.1.1.1"}).find("dev " + tunName), std::string::npos);
    // No resolver service here: the adapter takes no servers, the tunnel's own stand for them.
    EXPECT_EQ(call("adapterState", {}).result,
              EncodableValue(EncodableMap{{"known", true}, {"ipv4", true}, {"dns", true}}));

    // DNS leaves only through the adapter: a query to the resolver that
    // /etc/resolv.conf names is sent to the tunnel's server instead.
    const auto rules = run({"nft", "list", "ruleset"});
    EXPECT_NE(rules.find("oif \"" + tunName + "\""), std::string::npos) << rules;
    testbed::UdpCapture beside(*ns.peer, "tvo1");
    ASSERT_TRUE(beside.ok());
    auto session = adapter->startSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(sendDns("10.231.0.1", "to the local resolver"), 0);
    EXPECT_TRUE(queryInAdapter(*session, {10, 203, 0, 1}, "to the local resolver")) << rules;
    EXPECT_EQ(sendDns("10.203.0.1", "to the tunnel's"), 0);
    EXPECT_TRUE(queryInAdapter(*session, {10, 203, 0, 1}, "to the tunnel's"));
    EXPECT_EQ(sendDns("127.0.0.53"), 0) << "a local resolver";

    EXPECT_EQ(call("disconnect", EncodableMap{{"operation_id", kId}}).result, EncodableValue(true));
    EXPECT_EQ(sendDns("10.231.0.1", "after"), 0);
    EXPECT_TRUE(test::waitUntil([&] { return beside.arrived(53, "after"); }));
    beside.stop();
    EXPECT_FALSE(beside.arrived(53, "to the local resolver")) << "a query left beside the tunnel";
    session.reset();
    adapter.reset();
  });
  EXPECT_EQ(tables(), before);
}

// Where a resolver service takes the tunnel's servers on the adapter, it
// asks them through the adapter itself: nothing is redirected, and what
// goes elsewhere is refused.
TEST_F(OrvixDriverNetnsTest, ResolverServiceTakesTheTunnelsServersOnTheAdapter) {
  const std::string before = tables();
  ns.host->enter([&] {
    auto adapter = makeAdapter();
    ASSERT_TRUE(adapter);
    fake_resolved_config config{};
    config.ifindex = int(adapter->index());
    netcfg::PrivateResolved resolved(dir, config);
    ASSERT_TRUE(resolved.ready());
    makeDriver(resolved.address());
    const auto connected = call("connect", connectArgs());
    ASSERT_EQ(connected.result, EncodableValue(true)) << connected.message.value_or("") << "\n"
                                                      << log;
    EXPECT_EQ(call("adapterState", {}).result,
              EncodableValue(EncodableMap{{"known", true}, {"ipv4", true}, {"dns", true}}));
    EXPECT_EQ(log.find("redirected"), std::string::npos) << log;
    EXPECT_EQ(sendDns("10.231.0.1"), EPERM) << "a resolver beside the tunnel";
    EXPECT_EQ(sendDns("10.203.0.1"), 0) << "the resolver through the tunnel";
    EXPECT_EQ(call("disconnect", EncodableMap{{"operation_id", kId}}).result, EncodableValue(true));
    EXPECT_EQ(sendDns("10.231.0.1"), 0);
    adapter.reset();
  });
  EXPECT_EQ(tables(), before);
}

TEST_F(OrvixDriverNetnsTest, BestRouteBesideTheAdapterIsRefusedAndUndone) {
  ASSERT_EQ(ns.host->run({"ip", "route", "add", "1.1.1.1/32", "via", "10.231.0.1", "dev", "tvo0"}),
            0);
  const std::string before = tables();
  ns.host->enter([&] {
    makeDriver();
    auto adapter = makeAdapter();
    ASSERT_TRUE(adapter);
    const auto response = call("connect", connectArgs());
    EXPECT_EQ(response.code, "ROUTES_NOT_APPLIED");
    EXPECT_EQ(response.message.value_or(""),
              "system traffic would bypass the tunnel: the best route leaves through interface " +
                  std::to_string(::if_nametoindex("tvo0")) + ", not the ORVIX adapter (" +
                  std::to_string(adapter->index()) + ")");
    adapter.reset();
  });
  EXPECT_EQ(tables(), before);
}

}  // namespace
}  // namespace tolvan::service
