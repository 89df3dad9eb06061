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

#include "runner/bridge/protected_config.h"
#include "runner/bridge/vpn_bridge.h"
#include "testbed/netns/netns.h"
#include "tests/support/wait_until.h"

namespace tolvan::runner {
namespace {

using testbed::NetNamespace;
namespace fs = std::filesystem;

template <typename F>
bool eventually(F done) {
  return tolvan::test::waitUntil(std::move(done));
}

// Neither there nor a zombie that init has yet to reap.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(BridgeNetnsTest, StartupCleansUpAfterAKilledRun) {
  if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root";
  NetNamespace client("bridge-c");
  NetNamespace phys("bridge-p");
  ASSERT_TRUE(client.ok() && phys.ok());
  ASSERT_EQ(client.veth("tvb0", phys, "tvb1"), 0);
  ASSERT_EQ(phys.run({"ip", "addr", "add", "192.0.2.1/24", "dev", "tvb1"}), 0);
  ASSERT_EQ(phys.run({"ip", "link", "set", "tvb1", "up"}), 0);
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "addr", "add", "192.0.2.2/24", "dev", "tvb0"},
           {"ip", "link", "set", "tvb0", "up"},
           {"ip", "route", "add", "default", "via", "192.0.2.1", "metric", "100"},
           {"ip", "tuntap", "add", "dev", "wintun", "mode", "tun"},
           {"ip", "link", "set", "wintun", "up"}}) {
    ASSERT_EQ(client.run(cmd), 0);
  }

  char pattern[] = "/tmp/bridge_netns.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path state = pattern;
  const fs::path data = state / "data";
  fs::create_directories(data);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execlp("ip", "ip", "netns", "exec", client.name().c_str(), BRIDGE_LEAVER, state.c_str(),
             data.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char line[64] = {};
  pollfd p{out[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_GT(::read(out[0], line, sizeof line - 1), 0);
  ::close(out[0]);
  int engine = 0;
  ASSERT_EQ(std::sscanf(line, "ready %d", &engine), 1) << line;

  std::string before;
  client.run({"ip", "-4", "route"}, &before);
  ASSERT_NE(before.find("default dev wintun"), std::string::npos) << before;

  ::kill(runner, SIGKILL);
  int status = 0;
  ::waitpid(runner, &status, 0);
  // The child job ends the engine and the service with the runner.
  EXPECT_TRUE(eventually([&] { return !running(engine); }));
  auto services = svc::processServiceManager(state / "services", nullptr);
  const auto leftover = services->query(kWireGuardService);
  EXPECT_TRUE(leftover.exists);
  EXPECT_EQ(leftover.state, svc::kServiceStopped);
  std::string six;
  client.run({"ip", "-6", "route", "show", "type", "blackhole"}, &six);
  EXPECT_NE(six.find("blackhole default"), std::string::npos) << six;
  ASSERT_TRUE(fs::exists(WireGuardConfigPath(data)));

  client.enter([&] {
    VpnBridge::Options options;
    options.programDataDir = data;
    options.legacyConfigDir = state / "legacy";
    options.dnsRecord = folderRecord((state / "values").string());
    options.services = services;
    auto bridge = VpnBridge::Create(options);
  });

  std::string after;
  client.run({"ip", "-4", "route"}, &after);
  EXPECT_EQ(after.find("dev wintun"), std::string::npos) << after;
  EXPECT_NE(after.find("default via 192.0.2.1 dev tvb0"), std::string::npos) << after;
  six.clear();
  client.run({"ip", "-6", "route", "show", "type", "blackhole"}, &six);
  EXPECT_EQ(six.find("blackhole default"), std::string::npos) << six;
  EXPECT_FALSE(services->query(kWireGuardService).exists);
  EXPECT_FALSE(fs::exists(data / "TolvanVPN"));
  fs::remove_all(state);
}

}  // namespace
}  // namespace tolvan::runner
