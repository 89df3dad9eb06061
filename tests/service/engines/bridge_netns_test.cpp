// Start-up after a killed run, in a namespace with real routes, a real
// service process and a real engine process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "service/engines/protected_config.h"
#include "service/engines/vpn_bridge.h"
#include "testbed/netns/netns.h"
#include "tests/support/namespace_host.h"
#include "tests/support/proc_stat.h"
#include "tests/support/wait_until.h"

namespace tolvan::service {
namespace {

using testbed::NetNamespace;
namespace fs = std::filesystem;

template <typename F>
bool eventually(F done) {
  return tolvan::test::waitUntil(std::move(done));
}

// What the start-up clean-up must put back: routes of both families,
// addresses and nftables tables.
std::string tables(const NetNamespace& ns) {
  std::string out;
  ns.run({"ip", "-4", "route", "show", "table", "all"}, &out);
  ns.run({"ip", "-6", "route", "show", "table", "all"}, &out);
  ns.run({"ip", "-o", "addr", "show"}, &out);
  ns.run({"nft", "list", "tables"}, &out);
  return out;
}

// Runs the leaver in `ns` until it says "ready"; its pid, and the engine's.
pid_t startLeaver(const NetNamespace& ns, const fs::path& state, const fs::path& data,
                  const char* mode, int& engine) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t leaver = ::fork();
  if (leaver == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execlp("ip", "ip", "netns", "exec", ns.name().c_str(), BRIDGE_LEAVER, state.c_str(),
             data.c_str(), mode, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char line[64] = {};
  pollfd p{out[0], POLLIN, 0};
  engine = -1;
  if (leaver > 0 && ::poll(&p, 1, 30000) == 1 && ::read(out[0], line, sizeof line - 1) > 0)
    std::sscanf(line, "ready %d", &engine);
  ::close(out[0]);
  return leaver;
}

class BridgeNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root";
    client_ = std::make_unique<NetNamespace>("bridge-c");
    phys_ = std::make_unique<NetNamespace>("bridge-p");
    ASSERT_TRUE(client_->ok() && phys_->ok());
    ASSERT_EQ(client_->veth("tvb0", *phys_, "tvb1"), 0);
    ASSERT_EQ(phys_->run({"ip", "addr", "add", "192.0.2.1/24", "dev", "tvb1"}), 0);
    ASSERT_EQ(phys_->run({"ip", "link", "set", "tvb1", "up"}), 0);
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "192.0.2.2/24", "dev", "tvb0"},
             {"ip", "link", "set", "tvb0", "up"},
             {"ip", "route", "add", "default", "via", "192.0.2.1", "metric", "100"},
             {"ip", "tuntap", "add", "dev", "wintun", "mode", "tun"},
             {"ip", "link", "set", "wintun", "up"}}) {
      ASSERT_EQ(client_->run(cmd), 0);
    }
    // The snapshot is compared later: let the link-local address come, leave
    // duplicate detection and get its local route first (before it even
    // appears no address is tentative).
    ASSERT_TRUE(test::linkSettled(*client_, "tvb0"));
    char pattern[] = "/tmp/bridge_netns.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    state_ = pattern;
    data_ = state_ / "data";
    fs::create_directories(data_);
    fs::create_directories(state_ / "vpn");
  }
  void TearDown() override {
    if (!state_.empty()) fs::remove_all(state_);
  }

  // The start of the next run, in the namespace.
  void startAgain(std::shared_ptr<svc::ServiceManager> services) {
    client_->enter([&] {
      VpnBridge::Options options;
      options.vpnDir = state_ / "vpn";
      options.programDataDir = data_;
      options.legacyConfigDir = state_ / "legacy";
      options.dnsRecord = folderRecord((state_ / "values").string());
      options.services = std::move(services);
      auto bridge = VpnBridge::Create(options);
    });
  }
  std::string routes() const {
    std::string out;
    client_->run({"ip", "-4", "route"}, &out);
    return out;
  }

  std::unique_ptr<NetNamespace> client_, phys_;
  fs::path state_, data_;
};

TEST_F(BridgeNetnsTest, StartupCleansUpAfterARunKilledWhileConnected) {
  const std::string snapshot = tables(*client_);
  int engine = 0;
  const pid_t leaver = startLeaver(*client_, state_, data_, "connected", engine);
  ASSERT_GT(leaver, 0);
  ASSERT_GT(engine, 0);
  const std::string before = routes();
  ASSERT_NE(before.find("default dev wintun"), std::string::npos) << before;
  ASSERT_NE(before.find("203.0.113.9 via 192.0.2.1 dev tvb0"), std::string::npos) << before;
  std::string before6;
  client_->run({"ip", "-6", "route"}, &before6);
  ASSERT_NE(before6.find("8000::/1 dev wintun"), std::string::npos) << before6;

  ::kill(leaver, SIGKILL);
  int status = 0;
  ::waitpid(leaver, &status, 0);
  // The child job ends the engine and the tunnel service with the service. Each
  // dies once the kernel next runs it, in no set order, so the engine's end
  // says nothing of the service's: wait for each.
  EXPECT_TRUE(eventually([&] { return !test::processRunning(engine); }));
  auto services = svc::processServiceManager(state_ / "services", nullptr);
  svc::ServiceStatus leftover;
  EXPECT_TRUE(eventually([&] {
    leftover = services->query(kWireGuardService);
    return leftover.state == svc::kServiceStopped;
  })) << "service state "
      << leftover.state;
  EXPECT_TRUE(leftover.exists);
  std::string six;
  client_->run({"ip", "-6", "route", "show", "type", "blackhole"}, &six);
  EXPECT_NE(six.find("blackhole default"), std::string::npos) << six;
  ASSERT_TRUE(fs::exists(WireGuardConfigPath(data_)));

  startAgain(services);
  EXPECT_EQ(tables(*client_), snapshot);
  EXPECT_FALSE(services->query(kWireGuardService).exists);
  EXPECT_FALSE(fs::exists(data_ / "TolvanVPN"));
}

// Two bridges side by side in two namespaces, with one record folder: the
// second one's start-up clean-up and its shutdown leave the engine that the
// first one runs as it was.
TEST_F(BridgeNetnsTest, ABridgeInAnotherNamespaceLeavesTheEngineOfThisOneRunning) {
  const auto bridgeIn = [&](const NetNamespace& ns) {
    std::shared_ptr<VpnBridge> bridge;
    ns.enter([&] {
      VpnBridge::Options options;
      options.vpnDir = state_ / "vpn";
      options.programDataDir = data_;
      options.legacyConfigDir = state_ / "legacy";
      options.dnsRecord = folderRecord((state_ / "values").string());
      options.serviceRecords = state_ / "services";
      bridge = VpnBridge::Create(options);
    });
    return bridge;
  };
  std::shared_ptr<VpnBridge> first = bridgeIn(*client_);
  svc::SpawnOptions engine;
  engine.argv = {"/bin/sleep", "600"};
  ASSERT_EQ(first->services().install(kWireGuardService, engine), 0);
  ASSERT_EQ(first->services().query(kWireGuardService).state, svc::kServiceRunning);

  std::shared_ptr<VpnBridge> second = bridgeIn(*phys_);
  phys_->enter([&] { second.reset(); });
  const svc::ServiceStatus after = first->services().query(kWireGuardService);
  EXPECT_TRUE(after.exists) << "the other bridge removed this one's engine";
  EXPECT_EQ(after.state, svc::kServiceRunning) << "the other bridge stopped this one's engine";
  client_->enter([&] { first.reset(); });
}

// Killed at two points of an OpenVPN connect: once its server route is made,
// and once the engine also runs; the next start leaves what was there before.
TEST_F(BridgeNetnsTest, StartupCleansUpAfterARunKilledMidConnect) {
  const fs::path pidFile = state_ / "engine.pid";
  std::ofstream(state_ / "vpn" / "openvpn")
      << "#!/bin/sh\necho $$ > " << pidFile.string() << "\nexec sleep 60\n";
  fs::permissions(state_ / "vpn" / "openvpn", fs::perms::owner_all);
  const std::string snapshot = tables(*client_);
  for (const bool engineToo : {false, true}) {
    SCOPED_TRACE(engineToo ? "killed with the engine running" : "killed once the route is made");
    fs::remove(pidFile);
    int ignored = 0;
    const pid_t leaver = startLeaver(*client_, state_, data_, "openvpn", ignored);
    ASSERT_GT(leaver, 0);
    ASSERT_TRUE(eventually([&] { return routes().find("203.0.113.9") != std::string::npos; }))
        << routes();
    pid_t engine = 0;
    if (engineToo) {
      ASSERT_TRUE(eventually([&] {
        std::ifstream(pidFile) >> engine;
        return engine > 0;
      }));
    }
    ::kill(leaver, SIGKILL);
    int status = 0;
    ::waitpid(leaver, &status, 0);
    if (engineToo) {
      EXPECT_TRUE(eventually([&] { return !test::processRunning(engine); }));
    }

    startAgain(svc::processServiceManager(state_ / "services", nullptr));
    EXPECT_EQ(tables(*client_), snapshot);
    // An engine the killed run started after the first look is gone too.
    if (!engineToo && std::ifstream(pidFile) >> engine) {
      EXPECT_TRUE(eventually([&] { return !test::processRunning(engine); }));
    }
  }
}

}  // namespace
}  // namespace tolvan::service
