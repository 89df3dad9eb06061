// The reconnect hold against the kernel: a client namespace whose only way
// out is a veth to a "physical" namespace that captures everything that
// arrives. While the hold is in force nothing but what it permits may leave.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "platform/filter/filter.h"
#include "platform/svc/cgroup.h"
#include "platform/svc/process.h"
#include "platform/svc/vpn_dir.h"
#include "service/netctl/reconnect_hold.h"
#include "testbed/netns/netns.h"
#include "testbed/netns/udp_capture.h"

namespace tolvan::service {
namespace {

using testbed::NetNamespace;

constexpr const char* kPublic = "198.18.0.1";  // outside every permitted range
constexpr const char* kNode = "198.18.0.77";
constexpr const char* kLocal = "192.168.77.1";  // the local network
constexpr uint16_t kSenderPort = 41000, kNodePort = 41001, kOwnPort = 41002, kLocalPort = 41003;

class ReconnectHoldNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root";
    client = std::make_unique<NetNamespace>("hold-c");
    phys = std::make_unique<NetNamespace>("hold-p");
    ASSERT_TRUE(client->ok() && phys->ok());
    ASSERT_EQ(client->veth("tvh0", *phys, "tvh1"), 0);
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", "198.18.0.2/24", "dev", "tvh0"},
             {"ip", "addr", "add", "192.168.77.2/24", "dev", "tvh0"},
             {"ip", "link", "set", "tvh0", "up"},
             {"ip", "link", "set", "lo", "up"}})
      ASSERT_EQ(client->run(cmd), 0);
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", "198.18.0.1/24", "dev", "tvh1"},
             {"ip", "addr", "add", "198.18.0.77/24", "dev", "tvh1"},
             {"ip", "addr", "add", "192.168.77.1/24", "dev", "tvh1"},
             {"ip", "link", "set", "tvh1", "up"}})
      ASSERT_EQ(phys->run(cmd), 0);
  }

  std::string tables() const {
    std::string out;
    client->run({"nft", "list", "tables"}, &out);
    return out;
  }

  std::unique_ptr<NetNamespace> client, phys;
};

int udpSocket(bool marked) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && marked) {
    EXPECT_EQ(filter::markServiceSocket(fd), 0);
  }
  return fd;
}

TEST_F(ReconnectHoldNetnsTest, NothingLeavesAroundTheHoldAcrossArmReleaseCycles) {
  testbed::UdpCapture capture(*phys, "tvh1");
  ASSERT_TRUE(capture.ok());
  std::atomic<bool> stop{false};

  // An ordinary program that sends every 5 ms (faster than the once a
  // second the app's users would notice, so that each cycle sees sends). A
  // datagram sent while the hold was in force before and after the send
  // must never arrive.
  std::atomic<bool> inForce{false};
  std::mutex sentMu;
  std::set<std::string> mustNotArrive;
  std::atomic<int> sent{0};
  uint16_t loopbackPort = 0;
  int loopbackArrived = 0;
  int sender = -1, nodeSender = -1, own = -1, loopback = -1;
  client->enter([&] {
    sender = udpSocket(false);
    nodeSender = udpSocket(false);
    own = udpSocket(true);
    // Loopback stays open: a datagram to ourselves comes back.
    loopback = udpSocket(false);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(bind(loopback, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(getsockname(loopback, reinterpret_cast<sockaddr*>(&at), &len), 0);
    loopbackPort = ntohs(at.sin_port);
  });
  std::thread program([&] {
    for (int seq = 0; !stop; ++seq) {
      const bool before = inForce;
      const std::string payload = "s" + std::to_string(seq);
      testbed::sendUdp(sender, kPublic, kSenderPort, payload);
      if (before && inForce) {
        std::lock_guard lock(sentMu);
        mustNotArrive.insert(payload);
      }
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  constexpr int kCycles = 100;
  client->enter([&] {
    ReconnectHold hold(filter::nftablesEngine(), HoldSources::ofThisSystem(), systemHoldTimers(),
                       [](const std::string&) {});
    for (int i = 0; i < kCycles; ++i) {
      std::string step;
      ASSERT_EQ(hold.ArmHold(ParseHoldNodes({kNode}), 0, i, false, step), 0) << step;
      inForce = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      testbed::sendUdp(nodeSender, kNode, kNodePort, "n" + std::to_string(i));
      testbed::sendUdp(own, kPublic, kOwnPort, "o" + std::to_string(i));
      testbed::sendUdp(nodeSender, kLocal, kLocalPort, "l" + std::to_string(i));
      testbed::sendUdp(nodeSender, "127.0.0.1", loopbackPort, "b");
      char echo[8];
      pollfd p{loopback, POLLIN, 0};
      if (poll(&p, 1, 200) == 1 && recv(loopback, echo, sizeof echo, 0) == 1) ++loopbackArrived;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      inForce = false;
      hold.ReleaseHold("released by the app", true, i);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  program.join();
  capture.stop();
  close(sender);
  close(nodeSender);
  close(own);
  close(loopback);

  size_t senderArrived = 0, nodeArrived = 0, ownArrived = 0, localArrived = 0;
  for (const auto& [port, payload] : capture.seen()) {
    if (port == kSenderPort) {
      ++senderArrived;
      EXPECT_EQ(mustNotArrive.count(payload), 0u) << payload << " left while the hold was in force";
    }
    nodeArrived += port == kNodePort;
    ownArrived += port == kOwnPort;
    localArrived += port == kLocalPort;
  }
  EXPECT_GT(mustNotArrive.size(), size_t{kCycles});
  // Between holds the program's traffic flows; during them the node and the
  // service's own sockets get through.
  EXPECT_GT(senderArrived, 0u);
  EXPECT_EQ(nodeArrived, size_t{kCycles});
  EXPECT_EQ(ownArrived, size_t{kCycles});
  EXPECT_EQ(localArrived, size_t{kCycles});
  EXPECT_EQ(loopbackArrived, kCycles);
  EXPECT_EQ(tables().find(filter::kTablePrefix), std::string::npos);
}

TEST_F(ReconnectHoldNetnsTest, EverySocketOfTheServicesProcessPassesButNoProgramItStarts) {
  if (svc::cgroupMount().empty()) GTEST_SKIP() << "no cgroup v2 hierarchy";
  constexpr uint16_t kPlainPort = 41010, kChildPort = 41011, kChildNodePort = 41012;
  testbed::UdpCapture capture(*phys, "tvh1");
  ASSERT_TRUE(capture.ok());
  // The test program as the service, for the test's length.
  ASSERT_EQ(svc::enterOwnCgroup("tolvan_test_" + std::to_string(getpid())), 0);
  struct Leave {
    ~Leave() { EXPECT_EQ(svc::leaveOwnCgroup(), 0); }
  } leave;
  ASSERT_TRUE(filter::ownCgroupAppId());

  int childExit = -1;
  client->enter([&] {
    // As the app's sockets are: made by the process, with no mark.
    const int plain = udpSocket(false);
    ReconnectHold hold(filter::nftablesEngine(), HoldSources::ofThisSystem(), systemHoldTimers(),
                       [](const std::string&) {});
    std::string step;
    ASSERT_EQ(hold.ArmHold(ParseHoldNodes({kNode}), 0, 1, false, step), 0) << step;
    testbed::sendUdp(plain, kPublic, kPlainPort, "own");
    // A program the service starts inherits nothing of its standing: it
    // reaches the node but not the public address.
    svc::SpawnOptions options;
    options.argv = {"/bin/bash", "-c",
                    "echo -n child > /dev/udp/" + std::string(kPublic) + "/" +
                        std::to_string(kChildPort) + "; echo -n child > /dev/udp/" + kNode + "/" +
                        std::to_string(kChildNodePort)};
    int error = 0;
    svc::Process child = svc::Process::spawn(options, error);
    ASSERT_EQ(error, 0);
    ASSERT_TRUE(child.wait(std::chrono::seconds(10), &childExit));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hold.ReleaseHold("released by the app", true, 1);
    close(plain);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  capture.stop();

  EXPECT_TRUE(capture.arrived(kPlainPort, "own")) << "the service's process was blocked";
  EXPECT_EQ(childExit, 0);
  EXPECT_TRUE(capture.arrived(kChildNodePort, "child")) << "the child never sent";
  EXPECT_FALSE(capture.arrived(kChildPort, "child")) << "a child of the service passed the hold";
}

// An engine's own reconnect must pass the hold: each engine program runs in
// the cgroup the hold permits, wherever its program file lies.
TEST_F(ReconnectHoldNetnsTest, AnEngineInItsCgroupPassesTheHoldAndAPlainChildDoesNot) {
  if (svc::cgroupMount().empty()) GTEST_SKIP() << "no cgroup v2 hierarchy";
  testbed::UdpCapture capture(*phys, "tvh1");
  ASSERT_TRUE(capture.ok());
  struct Run {
    const char* engine;  // empty: a plain child
    uint16_t port;
  };
  const Run runs[] = {{"openvpn", 41020}, {"wireguard", 41021}, {"", 41022}};
  client->enter([&] {
    ReconnectHold hold(filter::nftablesEngine(), HoldSources::ofThisSystem(), systemHoldTimers(),
                       [](const std::string&) {});
    std::string step;
    ASSERT_EQ(hold.ArmHold(ParseHoldNodes({kNode}), 0, 1, false, step), 0) << step;
    for (const Run& run : runs) {
      svc::SpawnOptions options;
      options.argv = {
          "/bin/bash", "-c",
          "echo -n engine > /dev/udp/" + std::string(kPublic) + "/" + std::to_string(run.port)};
      if (*run.engine) options.cgroup = svc::EngineCgroup(run.engine);
      int error = 0;
      svc::Process child = svc::Process::spawn(options, error);
      ASSERT_EQ(error, 0);
      int code = -1;
      ASSERT_TRUE(child.wait(std::chrono::seconds(10), &code));
      // The plain child's send is refused by the hold (EPERM).
      EXPECT_EQ(code, *run.engine ? 0 : 1) << run.engine;
    }
    hold.ReleaseHold("released by the app", true, 1);
  });
  // What the engines sent is on the wire once the capture has read it.
  for (const Run& run : runs) {
    if (!*run.engine) continue;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!capture.arrived(run.port, "engine") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(capture.arrived(run.port, "engine")) << run.engine << " was blocked";
  }
  capture.stop();
  EXPECT_FALSE(capture.arrived(runs[2].port, "engine")) << "a plain child passed the hold";
}

TEST_F(ReconnectHoldNetnsTest, KillingTheProgramRemovesEveryRuleItMade) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    execlp("ip", "ip", "netns", "exec", client->name().c_str(), HOLD_HOLDER,
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char line[64] = {};
  pollfd p{out[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  ASSERT_GT(read(out[0], line, sizeof line - 1), 0);
  close(out[0]);
  EXPECT_STREQ(line, "armed\n");
  std::string rules;
  client->run({"nft", "list", "ruleset"}, &rules);
  EXPECT_NE(rules.find("TolvanVPN reconnect hold: nothing around the VPN"), std::string::npos);

  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // The kernel drops an owned table as its socket closes with the process.
  std::string after;
  for (int i = 0; i < 50; ++i) {
    after = tables();
    if (after.find(filter::kTablePrefix) == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(after.find(filter::kTablePrefix), std::string::npos) << after;
  std::string left;
  client->run({"nft", "list", "ruleset"}, &left);
  EXPECT_EQ(left.find("reconnect hold"), std::string::npos) << left;
}

}  // namespace
}  // namespace tolvan::service
