// Cached starts: the network fingerprint, the failure kinds, and the retry
// loop over scripted attempts and fingerprints on a shortened budget.

#include <gtest/gtest.h>

#include <deque>

#include "app/services/orvix_cached_start.h"
#include "platform/async/wait.h"

namespace tolvan::orvix {
namespace {

using vpn::ConnectResult;
using vpn::ConnectResultReason;
using namespace std::chrono_literals;

TEST(NetworkFingerprint, LeavesOutTunnelsLoopbackAndTheirAddresses) {
  const QString f = OrvixNetworkFingerprint::fromInterfaces({
      {"wg0", {"192.0.2.9"}},
      {"Wintun Userspace Tunnel", {"192.0.2.10"}},
      {"lo0", {"127.0.0.1"}},
      {"tolvanorvix", {"10.203.0.3"}},
      {"eth1", {"10.203.0.2", "198.18.0.1", "fd20:203::1"}},  // only tunnel addresses
      {"Wi-Fi", {"2001:db8:0:12:a:b:c:d", "203.0.113.5", "2001:0db8:0000:0012::1"}},
      {"eth0", {"192.0.2.7"}},
  });
  EXPECT_EQ(f, "Wi-Fi=2001:db8:0:12,203.0.113.5;eth0=192.0.2.7");
  EXPECT_EQ(OrvixNetworkFingerprint::fromInterfaces({{"lo", {"127.0.0.1"}}}), "");
}

TEST(CachedStartClassify, TellsNetworkTroubleFromAStaleProfile) {
  const auto failed = [](const char* detail) {
    return ConnectResult(ConnectResultReason::platformRejected, std::string(detail));
  };
  struct Case {
    ConnectResult result;
    bool changed;
    std::optional<bool> linkUp;
    OrvixCachedFailure kind;
  };
  using K = OrvixCachedFailure;
  for (const Case& c : {
           Case{ConnectResult::superseded, false, true, K::terminal},
           Case{failed("orvix: create wintun adapter: device installation mutex"), false, true,
                K::terminal},
           Case{failed("ROUTES_NOT_APPLIED: best route leaves elsewhere"), false, true,
                K::terminal},
           Case{failed("orvix: handshake refused"), false, true, K::profile},
           Case{ConnectResult(ConnectResultReason::platformRejected), false, std::nullopt,
                K::profile},
           Case{failed("orvix: handshake refused"), true, true, K::network},
           Case{failed("orvix: handshake refused"), false, false, K::network},
           Case{failed("ORVIX_START_TIMEOUT: native bridge returned false after 25000 ms"), false,
                true, K::network},
           Case{failed("x: context deadline exceeded (carrier failure: timeout)"), false, true,
                K::network},
       }) {
    SCOPED_TRACE(c.result.toString());
    EXPECT_EQ(OrvixCachedStart::classify(c.result, c.changed, c.linkUp), c.kind);
  }
}

// Attempts answer from a script; the fingerprint read after each attempt
// comes from another.
struct Script {
  std::deque<std::optional<ConnectResult>> results;
  std::deque<std::optional<QString>> fingerprints;
  QString steady = "eth0=192.0.2.7";
  int aborts = 0;
  bool abortFails = false;

  OrvixCachedStart start(bool strict = true) {
    OrvixCachedStart s;
    s.start = [this](OrvixCachedStart::StillWanted) -> async::Task<std::optional<ConnectResult>> {
      auto next = results.front();
      if (results.size() > 1) results.pop_front();
      co_return next;
    };
    s.abort = [this]() -> async::Task<void> {
      ++aborts;
      if (abortFails) throw std::runtime_error("not acknowledged");
      co_return;
    };
    s.fingerprintReader = [this]() -> std::optional<QString> {
      if (fingerprints.empty()) return steady;
      auto f = fingerprints.front();
      fingerprints.pop_front();
      return f;
    };
    s.isCurrent = [] { return true; };
    s.budget.whole = 3600ms;
    s.budget.reserve = 500ms;
    s.budget.networkPoll = 20ms;
    s.budget.busyPause = 50ms;
    s.budget.busyMinimumLeft = 750ms;
    s.strictAbort = strict;
    return s;
  }
};

const ConnectResult kTimeout(ConnectResultReason::timeout,
                             "ORVIX_START_TIMEOUT: native bridge returned false after 25000 ms");

TEST(CachedStartRun, RetriesATimeoutOnAnUnchangedNetworkThenCallsItStale) {
  Script script;
  script.results = {kTimeout};
  OrvixCachedStart s = script.start();
  const OrvixCachedStartOutcome out = async::waitFor(s.run());
  EXPECT_EQ(out.startAttempts, 4);
  EXPECT_TRUE(out.stale);
  EXPECT_EQ(out.retryCause, "timeout");
  EXPECT_EQ(script.aborts, 4);  // three between attempts, one for the stale verdict
}

TEST(CachedStartRun, AChangedNetworkIsNeverStale) {
  Script script;
  script.results = {kTimeout};
  script.fingerprints = {"eth0=192.0.2.7", "wlan0=203.0.113.5"};
  OrvixCachedStart s = script.start();
  const OrvixCachedStartOutcome out = async::waitFor(s.run());
  EXPECT_FALSE(out.stale);
  EXPECT_EQ(out.retryCause, "network_change");
  EXPECT_GE(out.networkChanges, 1);
}

TEST(CachedStartRun, WaitsForANetworkAfterTheLinkWentAway) {
  Script script;
  script.results = {kTimeout, std::nullopt};
  // Before, after the attempt (gone), re-read before the wait, two empty polls, then back.
  script.fingerprints = {"eth0=192.0.2.7", "", "", "", "", "eth0=192.0.2.8"};
  OrvixCachedStart s = script.start();
  const OrvixCachedStartOutcome out = async::waitFor(s.run());
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.startAttempts, 2);
  EXPECT_EQ(out.retryCause, "network_change");  // a known network that went empty changed
  EXPECT_TRUE(script.fingerprints.empty());
}

TEST(CachedStartRun, ABusyAdapterIsRetriedTwiceAtMost) {
  Script script;
  script.results = {
      ConnectResult(ConnectResultReason::platformRejected,
                    "orvix: create wintun adapter: another device installation mutex is held")};
  OrvixCachedStart s = script.start();
  const OrvixCachedStartOutcome out = async::waitFor(s.run());
  EXPECT_EQ(out.startAttempts, 3);
  EXPECT_FALSE(out.stale);
  EXPECT_EQ(out.retryCause, "adapter_busy");
}

TEST(CachedStartRun, AFailedCleanupEndsTheRunUnderStrictCleanup) {
  Script script;
  script.results = {ConnectResult(ConnectResultReason::platformRejected, "orvix: refused")};
  script.abortFails = true;
  OrvixCachedStart strict = script.start(true);
  const OrvixCachedStartOutcome out = async::waitFor(strict.run());
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->detail(),
            "ORVIX_CLEANUP_FAILED: previous native attempt did not confirm shutdown");
  EXPECT_FALSE(out.stale);

  OrvixCachedStart lenient = script.start(false);
  EXPECT_TRUE(async::waitFor(lenient.run()).stale);
}

}  // namespace
}  // namespace tolvan::orvix
