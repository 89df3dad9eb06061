// Tunnel-service control over the in-memory service manager, and the
// bounded run of the AmneziaWG program with real processes.

#include "service/engines/tunnel_service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "service/engines/bridge_log.h"
#include "service/engines/protected_config.h"

namespace tolvan::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives each test its own temporary folder and an in-memory service manager, so that no real
// service is touched, along with waits short enough that polling for a change that never comes
// ends after about 50 ms.
class TunnelServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tunnel_service.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    waits_.poll = 1ms;
    waits_.removal = 50ms;
    waits_.running = 50ms;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  svc::MemoryServiceManager services_;
  TunnelServiceWaits waits_;
  std::string error_;
};

TEST_F(TunnelServiceTest, StateNames) {
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {1, "stopped"}, {2, "start-pending"},    {3, "stop-pending"},
      {4, "running"}, {5, "continue-pending"}, {6, "pause-pending"},
      {7, "paused"},  {8, "unknown (8)"},      {0, "unknown (0)"},
  };
  // The values 0 and 8 lie just outside the named range 1 to 7 and must fall back to "unknown"
  // with the number.
  for (const auto& [state, name] : cases) EXPECT_EQ(ServiceStateName(state), name);
}

TEST_F(TunnelServiceTest, AwgRemovalAndTheGateForOtherEngines) {
  // None installed: both succeed at once.
  EXPECT_TRUE(RemoveAwgService(services_, &error_, waits_));
  EXPECT_TRUE(EnsureAwgServiceInactive(services_, dir_, &error_, waits_));
  EXPECT_EQ(services_.removals(), 0);

  // A running one is never stopped by another engine.
  services_.set(kAwgService, svc::kServiceRunning);
  EXPECT_FALSE(EnsureAwgServiceInactive(services_, dir_, &error_, waits_));
  EXPECT_EQ(error_,
            "AmneziaWGTunnel$TolvanVPN-AWG is still active (running); call tolvanDisconnect "
            "before starting another protocol");
  EXPECT_TRUE(services_.query(kAwgService).exists);

  // A dying one left behind is removed with its configuration.
  services_.set(kAwgService, svc::kServiceStopPending);
  fs::create_directories(dir_);
  ASSERT_TRUE(WriteProtectedConfig(AwgConfigPath(dir_), "[Interface]", &error_)) << error_;
  EXPECT_TRUE(EnsureAwgServiceInactive(services_, dir_, &error_, waits_)) << error_;
  EXPECT_FALSE(services_.query(kAwgService).exists);
  EXPECT_FALSE(fs::exists(AwgConfigPath(dir_)));

  // From here the queries themselves fail, so neither function can tell whether the service
  // exists. Both must report failure instead of taking it as absent, each with its own wording
  // around the same error, 13.
  services_.failQueries(EACCES);
  EXPECT_FALSE(RemoveAwgService(services_, &error_, waits_));
  EXPECT_EQ(error_, "Cannot query AmneziaWGTunnel$TolvanVPN-AWG: Permission denied (13)");
  EXPECT_FALSE(EnsureAwgServiceInactive(services_, dir_, &error_, waits_));
  EXPECT_EQ(error_, "Cannot verify AWG service state: Permission denied (13)");
}

TEST_F(TunnelServiceTest, AFailedUninstallCountsOnlyByWhetherTheServiceIsGone) {
  char pattern[] = "/tmp/tunnel_service_log.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path logDir = pattern;
  OpenBridgeLog(logDir);
  services_.set(kAwgService, svc::kServiceRunning);
  // The second argument decides whether the service disappears although its removal reports EBUSY.
  // With true the removal counts as done and leaves only a warning; with false, further down, the
  // same error becomes the result.
  services_.failRemovals(EBUSY, true);
  EXPECT_TRUE(RemoveAwgService(services_, &error_, waits_));
  CloseBridgeLogForTesting();
  std::ifstream in(logDir / "vpn_bridge.log");
  std::string line;
  // Only the first line is read, so the warning must be the first thing this removal writes to the
  // fresh log.
  std::getline(in, line);
  EXPECT_NE(
      line.find("WARNING: amneziawg uninstall invocation failed, but the service is absent: "
                "Cannot uninstall AmneziaWGTunnel$TolvanVPN-AWG: Device or resource busy (16)"),
      std::string::npos)
      << line;
  fs::remove_all(logDir);

  services_.set(kAwgService, svc::kServiceStopPending);
  services_.failRemovals(EBUSY, false);
  EXPECT_FALSE(RemoveAwgService(services_, &error_, waits_));
  EXPECT_EQ(error_, "Cannot uninstall AmneziaWGTunnel$TolvanVPN-AWG: Device or resource busy (16)");
  // Still there after the poll: the removal's own failure is the reason.
  EXPECT_TRUE(services_.query(kAwgService).exists);
}

TEST_F(TunnelServiceTest, WaitForARunningService) {
  TunnelServiceState state;
  EXPECT_FALSE(WaitTunnelServiceRunning(services_, kWireGuardService, &state, waits_));
  // Here `queried` tells a service that is known to be absent from one whose state could not be
  // read.
  EXPECT_TRUE(state.queried);
  EXPECT_FALSE(state.exists);
  services_.set(kWireGuardService, svc::kServiceRunning);
  EXPECT_TRUE(WaitTunnelServiceRunning(services_, kWireGuardService, &state, waits_));
  // The service is still set as running, so the failure that follows can come only from the query
  // error.
  services_.failQueries(EIO);
  EXPECT_FALSE(WaitTunnelServiceRunning(services_, kWireGuardService, &state, waits_));
  EXPECT_EQ(state.error, EIO);
}

TEST_F(TunnelServiceTest, EngineProgramsAreFoundOnlyAsPlainFiles) {
  const fs::path vpn = dir_ / "vpn";
  fs::create_directories(vpn);
  const fs::path system = dir_ / "system-wireguard-go";
  EXPECT_EQ(FindWireGuardExe(vpn, system), fs::path());
  // An empty file is enough to be found: the lookup needs neither content nor execute permission.
  // Once the vpn folder holds a program too, that one wins over the system's.
  std::ofstream(system) << "";
  EXPECT_EQ(FindWireGuardExe(vpn, system), system);
  std::ofstream(vpn / kWireGuardProgram) << "";
  EXPECT_EQ(FindWireGuardExe(vpn, system), vpn / kWireGuardProgram);

  EXPECT_EQ(AmneziaWgProgramPath(vpn), fs::path());
  fs::create_directories(vpn / kAwgProgram);
  EXPECT_EQ(AmneziaWgProgramPath(vpn), fs::path());
  fs::remove(vpn / kAwgProgram);
  // The link points at an existing regular file, so it is refused for being a link and not for a
  // missing target.
  fs::create_symlink(system, vpn / kAwgProgram);
  EXPECT_EQ(AmneziaWgProgramPath(vpn), fs::path());
  fs::remove(vpn / kAwgProgram);
  std::ofstream(vpn / kAwgProgram) << "";
  EXPECT_EQ(AmneziaWgProgramPath(vpn), vpn / kAwgProgram);
}

TEST_F(TunnelServiceTest, AmneziaWgRunsAreBoundedAndGiveTheExitCode) {
  uint32_t code = 0;
  // The arguments come as one string, and the quoted part must reach sh as a single script for the
  // exit status to be 1. A non-zero status still counts as a successful run.
  EXPECT_TRUE(RunAmneziaWg("/bin/sh", "-c \"exit 1\"", 2000ms, code, &error_)) << error_;
  EXPECT_EQ(code, 1u);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunAmneziaWg("/bin/sleep", "20", 100ms, code, &error_));
  // Three seconds leave room for a slow machine yet stay far below the 20 the program would sleep,
  // so passing shows that it was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(error_, "amneziawg timed out after 100 ms");
  // The variable still held 1 from the run before, so a timeout has to overwrite it; otherwise the
  // old status would pass for this run's.
  EXPECT_EQ(code, 0xFFFFFFFFu);

  EXPECT_FALSE(RunAmneziaWg(dir_ / "absent", "", 100ms, code, &error_));
  EXPECT_EQ(error_, "Cannot launch amneziawg: No such file or directory (2)");
}

}  // namespace
}  // namespace tolvan::service
