// A reconnect after a settings change against the service's real hold: the
// app's ReconnectHold talks over a messenger to the service's handler, whose
// nftables filters sit in a client namespace whose only way out is a veth to
// a "physical" namespace that captures everything arriving there. The engine
// is scripted (no tunnel is started); it sends probes while the old tunnel
// stops and the new one starts.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "app/services/reconnect_hold/reconnect_hold.h"
#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/method_channel.h"
#include "platform/filter/filter.h"
#include "service/netctl/reconnect_hold.h"
#include "testbed/netns/netns.h"
#include "testbed/netns/udp_capture.h"
#include "tests/app/services/my_vpn/my_vpn_test_support.h"

namespace tolvan::app::testing {
namespace {

using testbed::NetNamespace;

constexpr const char* kPublic = "198.18.0.1";  // outside every permitted range
constexpr const char* kNode = "198.18.0.77";
constexpr uint16_t kBackgroundPort = 42000, kProbePort = 42001, kNodePort = 42002,
                   kServicePort = 42003;

// nftables sessions opened in the client namespace: the netlink socket that
// owns a session's table stays there, whichever thread uses it later.
class NamespaceEngine : public filter::Engine {
 public:
  explicit NamespaceEngine(const NetNamespace& ns) : ns_(ns) {}
  std::unique_ptr<filter::Session> open(int& error) override {
    std::unique_ptr<filter::Session> session;
    ns_.enter([&] { session = filter::nftablesEngine()->open(error); });
    return session;
  }

 private:
  const NetNamespace& ns_;
};

class HoldNetnsTest : public MyVPNTest {
 protected:
  void SetUp() override {
    if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root";
    MyVPNTest::SetUp();
    client = std::make_unique<NetNamespace>("mgrhold-c");
    phys = std::make_unique<NetNamespace>("mgrhold-p");
    ASSERT_TRUE(client->ok() && phys->ok());
    ASSERT_EQ(client->veth("tvm0", *phys, "tvm1"), 0);
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", "198.18.0.2/24", "dev", "tvm0"},
             {"ip", "link", "set", "tvm0", "up"},
             {"ip", "link", "set", "lo", "up"}})
      ASSERT_EQ(client->run(cmd), 0);
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", "198.18.0.1/24", "dev", "tvm1"},
             {"ip", "addr", "add", "198.18.0.77/24", "dev", "tvm1"},
             {"ip", "link", "set", "tvm1", "up"}})
      ASSERT_EQ(phys->run(cmd), 0);

    services::ReconnectHold::resetForTesting();
    services::ReconnectHold::lookup = [](QString) -> async::Task<std::vector<std::string>> {
      co_return std::vector<std::string>{};
    };
    hold = std::make_unique<service::ReconnectHold>(
        std::make_shared<NamespaceEngine>(*client), service::HoldSources::ofThisSystem(),
        service::systemHoldTimers(), [](const std::string&) {});
    // The handler runs on this thread, so the flag flips exactly when the
    // filters come and go.
    channel.setMethodCallHandler(
        [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
          methods.push_back(call.method);
          if (call.method == "release") inForce = false;
          hold->handleCall(call, std::move(result));
          if (call.method == "arm") inForce = hold->armed();
        });
    services::ReconnectHold::messenger = &messenger;
    MyVPN::neighbours().hold = MyVPN::reconnectHoldPort();
  }
  void TearDown() override {
    if (!client) return;
    MyVPNTest::TearDown();
    services::ReconnectHold::messenger = nullptr;
    services::ReconnectHold::resetForTesting();
    hold.reset();
  }

  models::ActiveService service() {
    std::string config = vpn::fixtures::wireGuardConfig();
    config.replace(config.find("vpn.example.com"), std::string("vpn.example.com").size(), kNode);
    return vpn::fixtures::service(
        Json{{"id", "svc-1"},
             {"protocol_id", "wireguard"},
             {"ipv4", kNode},
             {"protocols", Json::array({entry("wireguard", {{"peer1_conf", b64(config)}})})}});
  }

  std::unique_ptr<NetNamespace> client, phys;
  std::unique_ptr<service::ReconnectHold> hold;
  channels::EventLoopMessenger messenger;
  channels::MethodChannel channel{messenger, services::ReconnectHold::kChannel};
  std::vector<std::string> methods;
  std::atomic<bool> inForce{false};
};

TEST_F(HoldNetnsTest, ReconnectAfterASettingsChangeLetsNothingLeaveAroundTheHold) {
  testbed::UdpCapture capture(*phys, "tvm1");
  ASSERT_TRUE(capture.ok());
  std::atomic<bool> stop{false};

  int background = -1, probe = -1, serviceOwn = -1;
  client->enter([&] {
    background = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    serviceOwn = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(filter::markServiceSocket(serviceOwn), 0);
  });
  // An ordinary program sending all along: a datagram sent while the hold
  // was in force before and after the send must never arrive.
  std::mutex sentMu;
  std::set<std::string> mustNotArrive;
  std::thread program([&] {
    for (int seq = 0; !stop; ++seq) {
      const bool before = inForce;
      const std::string payload = "b" + std::to_string(seq);
      testbed::sendUdp(background, kPublic, kBackgroundPort, payload);
      if (before && inForce) {
        std::lock_guard lock(sentMu);
        mustNotArrive.insert(payload);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  // The switch itself: probes while the old tunnel stops and the new one starts.
  std::vector<bool> forceAtProbe;
  auto probes = [&](const std::string& phase) {
    forceAtProbe.push_back(inForce);
    testbed::sendUdp(probe, kPublic, kProbePort, phase);
    testbed::sendUdp(probe, kNode, kNodePort, phase);
    testbed::sendUdp(serviceOwn, kPublic, kServicePort, phase);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  };
  ASSERT_TRUE(run(MyVPN::connectService(service())));
  engine(T::wireguard)->onDisconnect = [&] { probes("stop"); };
  engine(T::wireguard)->onConnect = [&] { probes("start"); };
  ReconnectOptions options;
  options.getActiveServices =
      [this]() -> async::Task<services::DataOrFailure<std::vector<models::ActiveService>>> {
    co_return services::DataOrFailure<std::vector<models::ActiveService>>::success({service()});
  };
  EXPECT_TRUE(run(MyVPN::reconnectIfActive("svc-1", std::move(options))));
  EXPECT_FALSE(inForce);
  EXPECT_FALSE(hold->armed());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  testbed::sendUdp(probe, kPublic, kProbePort, "after");

  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  program.join();
  capture.stop();
  for (int fd : {background, probe, serviceOwn}) close(fd);

  EXPECT_EQ(methods, (std::vector<std::string>{"arm", "release"}));
  EXPECT_EQ(forceAtProbe, (std::vector<bool>{true, true}));
  auto arrived = [&](uint16_t port, const std::string& payload) {
    return capture.arrived(port, payload);
  };
  for (const std::string phase : {"stop", "start"}) {
    EXPECT_FALSE(arrived(kProbePort, phase)) << phase << ": an ordinary send left around the hold";
    EXPECT_TRUE(arrived(kNodePort, phase)) << phase << ": the node must stay reachable";
    EXPECT_TRUE(arrived(kServicePort, phase)) << phase << ": the service's own sockets pass";
  }
  EXPECT_TRUE(arrived(kProbePort, "after")) << "the release must lift the block";
  EXPECT_FALSE(mustNotArrive.empty()) << "the background program never sent inside the hold";
  for (const auto& [port, payload] : capture.seen()) {
    if (port != kBackgroundPort) continue;
    EXPECT_EQ(mustNotArrive.count(payload), 0u) << payload << " left while the hold was in force";
  }
}

}  // namespace
}  // namespace tolvan::app::testing
