// The tunnel starter over a scripted bridge whose start takes as long as a
// case says on the test's stopwatch, and the other-VPN classification.

#include <gtest/gtest.h>

#include "app/features/nopay/native/native_nopay_tunnel_starter.h"
#include "app/features/nopay/precheck/other_vpn_detector.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/features/nopay/nopay_fakes.h"

namespace tolvan::nopay {
namespace {

using namespace std::chrono_literals;

// Drives the tunnel starter against an in-memory bridge and a fake stopwatch, then feeds link
// lists to the other-VPN detector. Each case sets the bridge's fields before the start. The bridge
// moves the shared stopwatch before it returns or throws, so the starter measures exactly the time
// the case asks for. The bridge holds a reference to that time, which must therefore be declared
// first and outlive it.
struct ScriptedBridge : NopayNative {
  fakes::FakeTime& time;
  std::chrono::milliseconds takes{0};
  std::optional<QString> fails;
  bool connectedAfter = true;
  bool never = false;
  int stops = 0;
  std::vector<std::pair<int, Listener>> listeners;
  explicit ScriptedBridge(fakes::FakeTime& t) : time(t) {}

  // With never set, the completer is not completed by anyone, so the await does not end by itself.
  // Otherwise the stopwatch moves before the failure is thrown, which is why a failed start has a
  // duration too: tunnel_failed after 500ms reports 500.
  async::Task<> startTrial(QString, NopayMode) override {
    if (never) {
      auto forever = async::Completer<>::create();
      co_await *forever;
    }
    time.mono += takes;
    if (fails) throw NopayNativeException(*fails, QStringLiteral("-5"));
  }
  async::Task<> stopTrial() override {
    ++stops;
    throw NopayNativeException("STOP_FAILED");
    // Not reached, but it makes the function a coroutine, so the exception surfaces where the task
    // is awaited and not at the call.
    co_return;
  }
  async::Task<> setTrialDeadline(std::int64_t) override { co_return; }
  // With connectedAfter false the tunnel runs but is not connected, which the starter reports as a
  // handshake timeout.
  async::Task<NopayTunnelState> trialState() override {
    co_return NopayTunnelState{true, connectedAfter, {}, {}};
  }
  Subscription listen(Listener l) override {
    listeners.emplace_back(0, std::move(l));
    return std::make_shared<int>(0);
  }
};

TEST(TunnelStarter, OutcomesOfAStart) {
  struct Row {
    const char* name;
    std::chrono::milliseconds takes;
    std::optional<QString> fails;
    bool connected;
    bool ok;
    std::optional<QString> stage, code;
    // Empty where the outcome says nothing about the permission, as in a quick start or a tunnel
    // failure.
    std::optional<bool> granted;
    // The start without its prompt time. In each row ms and wait add up to takes: 1000 + 2400 =
    // 3400 for the slow start, 0 + 700 for the refused permission.
    std::int64_t ms;
    std::chrono::milliseconds wait;
  };
  const std::vector<Row> rows = {
      // No prompt is ever reported: all but a second of a slow start is prompt time.
      {"slow start", 3400ms, {}, true, true, {}, {}, true, 1000, 2400ms},
      {"quick start", 2400ms, {}, true, true, {}, {}, {}, 2400, 0ms},
      {"tunnel failed",
       500ms,
       "tunnel_failed",
       true,
       false,
       "tunnel_start",
       "tunnel_failed",
       {},
       500,
       0ms},
      {"permission refused", 700ms, "permission_denied", true, false, "permission", "os_denied",
       false, 0, 700ms},
      {"approval awaited",
       10ms,
       "SYSTEM_EXTENSION_APPROVAL_REQUIRED",
       true,
       false,
       "tunnel_start",
       "sysext_approval",
       {},
       10,
       0ms},
      {"no handshake", 100ms, {}, false, false, "handshake", "timeout", {}, 100, 0ms},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Made anew for each row, or the time one start adds would carry into the next.
    fakes::FakeTime time;
    NopayClock clock(time.stopwatch(), time.wallClock());
    ScriptedBridge bridge(time);
    bridge.takes = r.takes;
    bridge.fails = r.fails;
    bridge.connectedAfter = r.connected;
    NativeNopayTunnelStarter starter(bridge, clock);
    const NopayTunnelOutcome o =
        async::waitFor(starter.start(NopayEnvelope{Json::object()}, NopayMode::single, 50ms));
    EXPECT_EQ(o.ok, r.ok);
    EXPECT_EQ(o.errStage, r.stage);
    EXPECT_EQ(o.errCode, r.code);
    EXPECT_EQ(o.granted, r.granted);
    EXPECT_EQ(o.ms, r.ms);
    EXPECT_EQ(o.permissionWait, Micros(r.wait));
  }
}

TEST(TunnelStarter, AStartStillPendingAtItsLimitTimesOutAndStopNeverFails) {
  fakes::FakeTime time;
  NopayClock clock(time.stopwatch(), time.wallClock());
  ScriptedBridge bridge(time);
  // The bridge waits before it adds to the stopwatch, so the fake time stands still during this
  // start.
  bridge.never = true;
  NativeNopayTunnelStarter starter(bridge, clock, 50ms);
  const NopayTunnelOutcome o =
      async::waitFor(starter.start(NopayEnvelope{Json::object()}, NopayMode::pair, 50ms));
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.errStage, "tunnel_start");
  EXPECT_EQ(o.errCode, "timeout");
  // The bridge counts the call and then throws STOP_FAILED. An exception let through by stop would
  // leave waitFor and fail the case.
  async::waitFor(starter.stop());
  EXPECT_EQ(bridge.stops, 1);
}

TEST(OtherVpn, ClassifiesNamesAndLinkKinds) {
  struct Row {
    std::vector<NetworkLink> links;
    bool detected;
  };
  // One matching link is enough, wherever it stands in the list. VPN counts as a word of its own,
  // as in Corp VPN, but not inside myvpnbox; a link kind can decide where the name says little.
  const std::vector<Row> rows = {
      {{{"eth0", ""}, {"WireGuard Tunnel", ""}}, true},
      {{{"TAP-Windows Adapter V9", ""}}, true},
      {{{"Ethernet", ""}, {"myvpnbox", ""}}, false},
      {{{"Corp VPN", ""}}, true},
      {{{"wg0", "wireguard"}}, true},
      {{{"tun0", "tun"}}, true},
      {{{"veth1", "veth"}, {"eth0", ""}}, false},
      {{}, false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(OtherVpnDetector::classify(r.links).detected, r.detected)
        << (r.links.empty() ? std::string("none") : r.links[0].name.toStdString());
  EXPECT_EQ(OtherVpnDetector::classify({{"wintun", ""}}).kind, "transport_vpn");
  // The trial's own tunnel never counts; a failing listing is no detection.
  auto own = [](bool up) { return [up]() -> async::Task<bool> { co_return up; }; };
  // The listed link would be detected by itself, so only the running own tunnel can explain the
  // negative answer.
  OtherVpnDetector mine(own(true), [] { return std::vector<NetworkLink>{{"wintun", "tun"}}; });
  EXPECT_FALSE(async::waitFor(mine.detect()).detected);
  OtherVpnDetector failing(
      own(false), []() -> std::vector<NetworkLink> { throw std::runtime_error("no netlink"); });
  EXPECT_FALSE(async::waitFor(failing.detect()).detected);
}

}  // namespace
}  // namespace tolvan::nopay
