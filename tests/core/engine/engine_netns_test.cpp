// The engine on a real TUN device in a network namespace: the kernel's
// packets go through the pump to a test tunnel that echoes UDP back through
// the adapter writer. Needs root; skipped otherwise.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/engine/adapter_engine.h"
#include "core/physnet/physical_protect.h"
#include "testbed/netns/netns.h"
#include "tests/core/engine/engine_test_support.h"

namespace orvix::engine {
namespace {

using testing::records;
using testing::TestTunnel;
using tolvan::testbed::NetNamespace;

// The engine asks for its default adapter as "TolvanVPN ORVIX"; on Linux the device is looked up
// with a hyphen. The name has 15 characters, the longest a Linux interface name can be.
constexpr const char* kDevice = "TolvanVPN-ORVIX";

// Counts the names that do not start with a dot; a folder that cannot be opened gives 0. For
// /proc/self/fd the descriptor of the open folder is counted too, which cancels out when two
// counts are compared.
int countEntries(const char* folder) {
  int n = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (dirent* e = ::readdir(dir)) {
      n += e->d_name[0] != '.';
    }
    ::closedir(dir);
  }
  return n;
}

class EngineNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tolvan::testbed::haveNetAdmin()) {
      GTEST_SKIP() << "needs root (CAP_NET_ADMIN)";
    }
    ns = std::make_unique<NetNamespace>("engine");
    ASSERT_TRUE(ns->ok());
    ns->run({"ip", "link", "set", "lo", "up"});
    // Starts from the product's dependencies and replaces the policy folder, journal and tunnel
    // start, which leaves the product's own adapter creation in place: the device is real.
    deps = ProductDeps();
    deps.policyHome = nullptr;
    deps.journal = &journal;
    deps.startTunnel = [this](tunnel::StartOperation&, const std::string&,
                              const std::vector<uint8_t>&, const std::string&,
                              tunnel::PacketWriter& writer, tunnel::SocketProtector* protector) {
      // The cast gives null when the protector is missing or of another type, so a non-null
      // protectorSeen proves that a physicalProtect was handed over.
      protectorSeen = dynamic_cast<physnet::physicalProtect*>(protector);
      tunnelMade = std::make_shared<TestTunnel>(writer);
      tunnelMade->echo = true;
      return Result<std::shared_ptr<tunnel::Tunnel>>::Ok(tunnelMade);
    };
  }

  // Starts the engine inside the namespace, so that the device is created there and not on the
  // host. Each call has its own operation and replaces tunnelMade.
  std::shared_ptr<AdapterEngine> startIn() {
    std::shared_ptr<AdapterEngine> engine;
    ns->enter([&] {
      auto operation = tunnel::NewStartOperation();
      auto started = startEngine(*operation, profiles.envelope(), testing::kSeed, profiles.roots(),
                                 "", "", false, deps);
      EXPECT_FALSE(started.error()) << started.error().message();
      engine = started.value();
    });
    return engine;
  }

  bool deviceExists() { return ns->run({"ip", "link", "show", kDevice}) == 0; }

  std::unique_ptr<NetNamespace> ns;
  testing::TestProfiles profiles;
  EngineDeps deps;
  Journal journal{400};
  std::shared_ptr<TestTunnel> tunnelMade;
  physnet::physicalProtect* protectorSeen = nullptr;
};

TEST_F(EngineNetnsTest, PacketsMoveBothWaysAndStopRemovesTheDevice) {
  auto engine = startIn();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(deviceExists());
  EXPECT_GT(engine->Settings().LUID, 0u);
  EXPECT_NE(protectorSeen, nullptr) << "carriers are bound to the physical interface";
  ASSERT_EQ(ns->run({"ip", "addr", "add", "10.77.0.1/24", "dev", kDevice}), 0);
  ASSERT_EQ(ns->run({"ip", "link", "set", kDevice, "up"}), 0);

  constexpr int kCount = 200;
  int echoed = 0;
  ns->enter([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "10.77.0.1", &local.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    // A lost echo makes recvfrom fail after two seconds, which ends the loop below with a count
    // short of kCount.
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9999);
    inet_pton(AF_INET, "10.77.0.2", &peer.sin_addr);
    for (int i = 0; i < kCount; ++i) {
      const std::string text = "packet " + std::to_string(i);
      ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
    char buf[256];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    while (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) > 0) {
      EXPECT_EQ(ntohs(from.sin_port), 9999);
      if (++echoed == kCount) break;
      // recvfrom overwrites len with the size it filled in, so it is set again before the next
      // call.
      len = sizeof from;
    }
    ::close(fd);
  });
  EXPECT_EQ(echoed, kCount);
  size_t udp = 0;
  for (const auto& batch : tunnelMade->batchesSeen()) {
    auto packets = records(batch);
    EXPECT_LE(packets.size(), kOutboundBatch);
    for (const auto& p : packets) {
      // The kernel may send packets of its own through the device, so only IPv4 (version 4) with
      // protocol 17 (UDP) counts, and at least 28 bytes: 20 of IPv4 header and 8 of UDP header.
      udp += p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 17;
    }
  }
  EXPECT_EQ(udp, static_cast<size_t>(kCount));
  EXPECT_EQ(engine->State(), 2);

  engine->Stop();
  EXPECT_EQ(engine->State(), 0);
  EXPECT_FALSE(deviceExists());
  EXPECT_EQ(tunnelMade->stops, 1);
}

TEST_F(EngineNetnsTest, AdapterRemovedUnderThePumpIsReportedAsFailed) {
  auto engine = startIn();
  ASSERT_TRUE(engine);
  ASSERT_EQ(engine->State(), 2);
  ASSERT_EQ(ns->run({"ip", "link", "delete", kDevice}), 0);
  // Nobody signals the failure, so the state is polled for up to 400 times 5 ms, about two
  // seconds.
  for (int i = 0; i < 400 && engine->State() == 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(engine->State(), 1);
  EXPECT_NE(engine->LastError().message().find("read: "), std::string::npos)
      << engine->LastError().message();
  engine->Stop();
  EXPECT_EQ(engine->State(), 0);
}

TEST_F(EngineNetnsTest, HundredStartsAndStopsLeaveNothingBehind) {
  // One round first, so that what lives for the process (the log tee) exists.
  startIn()->Stop();
  int fds = 0, tasks = 0;
  // Both counts are taken inside enter, before and after the rounds, so whatever entering the
  // namespace itself costs is in both.
  ns->enter([&] {
    fds = countEntries("/proc/self/fd");
    tasks = countEntries("/proc/self/task");
  });
  for (int i = 0; i < 100; ++i) {
    auto engine = startIn();
    ASSERT_TRUE(engine) << "round " << i;
    engine->Stop();
  }
  EXPECT_FALSE(deviceExists());
  ns->enter([&] {
    EXPECT_EQ(countEntries("/proc/self/fd"), fds);
    EXPECT_EQ(countEntries("/proc/self/task"), tasks);
  });
}

}  // namespace
}  // namespace orvix::engine
