// The reconnect hold on the in-memory filter list with a clock the test
// moves: hold lengths, the 150 s episode ceiling, node parsing, the filter
// set, failed arms and tokens.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>

#include "service/netctl/reconnect_hold.h"

namespace tolvan::service {
namespace {

using channels::EncodableList;
using channels::EncodableMap;
using channels::EncodableValue;

// Runs ReconnectHold without real time or a kernel: the fixture gives it an in-memory filter
// engine, stub identity sources and a timer queue whose clock moves only when a test moves it.
// Tests arm the hold directly or through a channel call, move the clock, then read the filters,
// the open sessions and the log lines. advanceTo runs the callbacks that fall due, while writing
// now directly skips them, which is how a late deadline is staged.
class ManualTimers : public HoldTimers {
 public:
  uint64_t nowMs() override { return now; }
  Id start(uint64_t delayMs, std::function<void()> callback, int& error) override {
    // Ids start at 1, so 0 means no timer. No error code comes with it, and the arm that hits this
    // reports 31.
    if (failStart) {
      error = 0;
      return 0;
    }
    due[++next] = {now + delayMs, std::move(callback)};
    return next;
  }
  void cancel(Id id) override { due.erase(id); }
  void stop() override { due.clear(); }
  // Moves the clock and runs the callbacks that fall due on the way.
  void advanceTo(uint64_t t) {
    // The map is ordered by id, not by time, so the earliest timer is searched for again on every
    // pass; a callback may have started or cancelled others meanwhile.
    for (;;) {
      auto it = std::min_element(due.begin(), due.end(), [](const auto& a, const auto& b) {
        return a.second.first < b.second.first;
      });
      // A timer due exactly at t still runs, so advancing to a deadline ends the hold and stopping
      // 1 ms short does not.
      if (it == due.end() || it->second.first > t) break;
      now = it->second.first;
      // Taken out and erased before it runs, because the callback may call start, cancel or stop,
      // which change the map it was stored in.
      auto callback = std::move(it->second.second);
      due.erase(it);
      callback();
    }
    now = t;
  }
  uint64_t now = 1000000;
  bool failStart = false;
  Id next = 0;
  std::map<Id, std::pair<uint64_t, std::function<void()>>> due;
};

class ReconnectHoldTest : public ::testing::Test {
 protected:
  ReconnectHoldTest() {
    HoldSources sources;
    sources.ownPath = [] { return std::optional<std::string>("/opt/tolvan/tolvan_vpn"); };
    sources.ownAppId = [] {
      filter::AppId id;
      id.mark = filter::kServiceSocketMark;
      return std::optional<filter::AppId>(id);
    };
    sources.engineAppId = [this](const std::string& program) -> std::optional<filter::AppId> {
      if (std::find(engines.begin(), engines.end(), program) == engines.end()) return {};
      filter::AppId id;
      id.kind = filter::AppId::Kind::kCgroup;
      id.cgroup = "tolvan/" + program;
      return id;
    };
    sources.callerAppId = [this] { return caller; };
    sources.callerReleased = [this] { ++callerReleases; };
    sources.resolverAppId = [] {
      filter::AppId id;
      id.kind = filter::AppId::Kind::kUid;
      id.uid = 990;
      return std::optional<filter::AppId>(id);
    };
    auto owned = std::make_unique<ManualTimers>();
    // The raw pointer is taken before the move, which leaves owned empty. The hold owns the timers
    // from then on, so this pointer is valid only as long as the hold is.
    timers = owned.get();
    hold = std::make_unique<ReconnectHold>(engine, sources, std::move(owned),
                                           [this](const std::string& l) { lines.push_back(l); });
  }

  int arm(int64_t timeoutMs, int64_t token = 7, std::vector<std::string> nodes = {},
          bool allowDns = false) {
    step.clear();
    return hold->ArmHold(ParseHoldNodes(nodes), timeoutMs, token, allowDns, step);
  }
  std::optional<EncodableValue> call(const std::string& method, EncodableValue args) {
    // Filled by the reply callback through a reference, so the answer has to arrive before this
    // function returns. A call that gets no answer yields nullopt, and an unknown method the text
    // below.
    std::optional<EncodableValue> out;
    hold->handleCall(channels::MethodCall{method, std::move(args)},
                     std::make_unique<channels::MethodResult>(
                         method, [&](std::optional<channels::ByteList> bytes) {
                           const auto r = channels::MethodChannel::responseFromReply(bytes);
                           out = r.kind == channels::MethodResponse::Kind::notImplemented
                                     ? EncodableValue("not implemented")
                                     : r.result;
                         }));
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : engine->filters()) out.push_back(c.filter.name);
    return out;
  }
  static std::string hold_(const std::string& status) {
    return "TolvanVPN reconnect hold: " + status + "\n";
  }

  std::shared_ptr<filter::MemoryEngine> engine = std::make_shared<filter::MemoryEngine>();
  std::vector<std::string> engines;
  // The window that armed it, where the service holds the filters.
  std::optional<filter::AppId> caller;
  int callerReleases = 0;
  ManualTimers* timers = nullptr;
  std::vector<std::string> lines;  // outlives the hold, which writes when destroyed
  std::unique_ptr<ReconnectHold> hold;
  std::string step;
};

TEST_F(ReconnectHoldTest, HoldLengthFollowsTimeoutWithinBounds) {
  struct Case {
    std::optional<int> timeoutMs;
    uint64_t holdMs;
  };
  // 1000 is raised to 5000 and 600000 cut to 120000; zero, a missing value and -5 all take 75000;
  // 30000 is used as it is.
  for (const Case c : {Case{1000, 5000}, Case{600000, 120000}, Case{0, 75000},
                       Case{std::nullopt, 75000}, Case{-5, 75000}, Case{30000, 30000}}) {
    SCOPED_TRACE(c.timeoutMs.value_or(-999));
    EncodableMap args{{EncodableValue("token"), EncodableValue(int64_t{42})}};
    if (c.timeoutMs) args[EncodableValue("timeoutMs")] = EncodableValue(*c.timeoutMs);
    const uint64_t start = timers->now;
    ASSERT_EQ(call("arm", EncodableValue(args)), EncodableValue(true));
    // Each case runs to its release, so the next one opens a new 150 s episode. The third starts
    // 127 s after the first (5 + 1 + 120 + 1); had the episode gone on, its 75 s would be cut to
    // 23.
    EXPECT_EQ(hold->deadline(), start + c.holdMs);
    timers->advanceTo(start + c.holdMs - 1);
    EXPECT_TRUE(hold->armed());
    timers->advanceTo(start + c.holdMs);
    EXPECT_FALSE(hold->armed());
    EXPECT_EQ(lines.back(), hold_("released: deadline"));
    EXPECT_TRUE(engine->filters().empty());
    timers->advanceTo(timers->now + 1000);
  }
}

TEST_F(ReconnectHoldTest, EpisodeEndsAt150SecondsAndTheNextArmStartsAfresh) {
  const uint64_t t0 = timers->now;
  ASSERT_EQ(arm(75000), 0);
  timers->advanceTo(t0 + 60000);
  // The deadline is the earlier of now plus the length and episode start plus 150 s. Here 60 + 75
  // gives 135 s; the next arm, at 120 s, would reach 195 s and is cut to 150.
  ASSERT_EQ(arm(75000), 0);
  EXPECT_EQ(hold->deadline(), t0 + 135000);
  timers->advanceTo(t0 + 120000);
  ASSERT_EQ(arm(75000), 0);
  EXPECT_EQ(hold->deadline(), t0 + 150000);
  // Re-arms replace the session; only the newest remains.
  EXPECT_EQ(engine->openSessions(), 1);
  timers->advanceTo(t0 + 149999);
  EXPECT_TRUE(hold->armed());
  timers->advanceTo(t0 + 150000);
  EXPECT_FALSE(hold->armed());
  EXPECT_EQ(lines.back(), hold_("released: deadline"));

  timers->advanceTo(t0 + 151000);
  ASSERT_EQ(arm(120000), 0);
  EXPECT_EQ(hold->deadline(), t0 + 151000 + 120000);

  // A release after a deadline writes nothing and still answers true.
  timers->advanceTo(t0 + 151000 + 120000);
  const auto written = lines.size();
  EXPECT_EQ(call("release", EncodableValue(EncodableMap{})), EncodableValue(true));
  EXPECT_EQ(lines.size(), written);
}

TEST_F(ReconnectHoldTest, ArmAfterTheCeilingBeforeTheDeadlineRanIsRefused) {
  const uint64_t t0 = timers->now;
  ASSERT_EQ(arm(75000), 0);
  timers->advanceTo(t0 + 60000);
  ASSERT_EQ(arm(75000), 0);
  timers->advanceTo(t0 + 120000);
  ASSERT_EQ(arm(75000), 0);
  // The deadline callback has not run yet.
  timers->now = t0 + 150500;
  // Setting now directly leaves the deadline timer queued. The arm itself notices that the 150 s
  // are over, refuses with 1460 and ends the old hold at once, so no filter stays until the late
  // timer runs.
  EXPECT_EQ(arm(75000), 1460);
  EXPECT_EQ(step, "ceiling");
  EXPECT_FALSE(hold->armed());
  EXPECT_TRUE(engine->filters().empty());
  EXPECT_EQ(engine->openSessions(), 0);
  EXPECT_EQ(lines.back(), hold_("released: ceiling reached"));

  // Through the channel the refusal is a debug line and false.
  timers->advanceTo(t0 + 160000);
  // This episode opens at 160 s, so its ceiling is at 310 s. The arm below comes at exactly that
  // moment and is already refused.
  ASSERT_EQ(arm(75000), 0);
  timers->now = t0 + 310000;
  EXPECT_EQ(call("arm", EncodableValue(EncodableMap{{EncodableValue("token"), EncodableValue(8)}})),
            EncodableValue(false));
  EXPECT_EQ(lines.back(), "TolvanVPN reconnect hold refused: ceiling (1460)\n");
}

TEST_F(ReconnectHoldTest, NodeTextsBecomeDistinctAddresses) {
  const auto nodes = ParseHoldNodes({" [2001:db8::1] ", "198.51.100.9", "198.51.100.9", "0.0.0.0",
                                     "vpn.example", "[::]", "[]", std::string(65, '1'),
                                     std::string("203.0.113.7\0junk", 16)});
  // Nine texts give two nodes, in the order given. Blanks and brackets are stripped; the repeat,
  // the unspecified addresses, the host name, the empty brackets, the 65-character text and the
  // one with a NUL inside are dropped.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].family, 23);
  EXPECT_EQ(nodes[0].address,
            std::vector<uint8_t>({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(nodes[1], (HoldNode{2, {198, 51, 100, 9}}));

  std::vector<std::string> many;
  for (int i = 1; i <= 40; ++i) many.push_back("192.0.2." + std::to_string(i));
  EXPECT_EQ(ParseHoldNodes(many).size(), 32u);
}

TEST_F(ReconnectHoldTest, FiltersOfEachLayerInOrder) {
  engines = {"openvpn", "xray"};
  ASSERT_EQ(arm(0, 7, {"198.51.100.9", "2001:db8::1"}, true), 0);
  EXPECT_EQ(lines.back(), hold_("armed"));
  const auto committed = engine->filters();
  const std::string p = "TolvanVPN reconnect hold: ";
  // Two engines give two entries of the same name. The resolver and DHCP permits appear only here,
  // not in the inbound list below.
  const std::vector<std::string> outbound = {
      p + "loopback",        p + "TolvanVPN",     p + "VPN engine",
      p + "VPN engine",      p + "local network", p + "VPN node",
      p + "system resolver", p + "DHCP",          p + "nothing around the VPN"};
  const std::vector<std::string> inbound = {p + "loopback",
                                            p + "TolvanVPN",
                                            p + "VPN engine",
                                            p + "VPN engine",
                                            p + "local network",
                                            p + "VPN node",
                                            p + "nothing around the VPN"};
  std::map<filter::Layer, std::vector<std::string>> byLayer;
  for (const auto& c : committed) {
    byLayer[c.filter.layer].push_back(c.filter.name);
    // Permits weigh 12 and the catch-all block 1, so a permit outranks the block where both match.
    EXPECT_EQ(c.filter.weight, c.filter.action == filter::Action::kPermit ? 12 : 1);
  }
  EXPECT_EQ(byLayer[filter::Layer::kConnectV4], outbound);
  EXPECT_EQ(byLayer[filter::Layer::kConnectV6], outbound);
  EXPECT_EQ(byLayer[filter::Layer::kAcceptV4], inbound);
  EXPECT_EQ(byLayer[filter::Layer::kAcceptV6], inbound);
  // The node filter of each family names that family's node only.
  for (const auto& c : committed) {
    if (c.filter.name != p + "VPN node") continue;
    // One node of each family was armed, so each layer gets a single remote: 4 address bytes for
    // IPv4, 16 for IPv6.
    const size_t want = filter::familyOf(c.filter.layer) == AF_INET ? 4 : 16;
    ASSERT_EQ(c.filter.conditions.remote.size(), 1u);
    EXPECT_EQ(c.filter.conditions.remote[0].address.size(), want);
  }

  // Without allowDns the resolver stays blocked.
  ASSERT_EQ(arm(0, 8), 0);
  const auto n = names();
  EXPECT_EQ(std::count(n.begin(), n.end(), p + "system resolver"), 0);
}

TEST_F(ReconnectHoldTest, TheServiceLetsTheWindowThatArmedItThrough) {
  filter::AppId window;
  window.kind = filter::AppId::Kind::kCgroup;
  window.cgroup = "tolvan/window-1000";
  caller = window;
  ASSERT_EQ(arm(0), 0);
  const std::string name = "TolvanVPN reconnect hold: TolvanVPN window";
  std::map<filter::Layer, int> permits;
  for (const auto& c : engine->filters()) {
    if (c.filter.name != name) continue;
    EXPECT_EQ(c.filter.action, filter::Action::kPermit);
    EXPECT_EQ(c.filter.conditions.app, std::optional<filter::AppId>(window));
    ++permits[c.filter.layer];
  }
  EXPECT_EQ(permits.size(), 4u) << "each direction of each family";

  // The window is let go once, when the hold ends: not at a re-arm, not twice.
  ASSERT_EQ(arm(0, 8), 0);
  // The re-arm replaced the filters but the hold went on, so the window still needs its permit.
  EXPECT_EQ(callerReleases, 0);
  hold->ReleaseHold("released by the app", true, 8);
  EXPECT_EQ(callerReleases, 1);
  hold->ReleaseHold("released by the app", false, 0);
  EXPECT_EQ(callerReleases, 1);
  // A hold that ends at its deadline lets it go too.
  ASSERT_EQ(arm(5000, 9), 0);
  timers->advanceTo(timers->now + 5000);
  EXPECT_FALSE(hold->armed());
  EXPECT_EQ(callerReleases, 2);
}

TEST_F(ReconnectHoldTest, FailedArmsLeaveNothingAndEndOnlyTheirOwnHold) {
  struct Case {
    const char* failing;  // a filter name, or the engine step
    const char* step;
  };
  // failing says where the engine is made to fail, step what ArmHold must report for it. The node
  // and block cases both fail while adding a filter and are told apart by its name.
  for (const Case c : {Case{"open", "engine open"}, Case{"begin", "transaction"},
                       Case{"TolvanVPN reconnect hold: VPN node", "nodes"},
                       Case{"TolvanVPN reconnect hold: nothing around the VPN", "block"},
                       Case{"commit", "commit"}}) {
    SCOPED_TRACE(c.step);
    ASSERT_EQ(arm(0, 1, {"198.51.100.9"}), 0);
    const std::string failing = c.failing;
    if (failing == "open")
      engine->failOpen(EPERM);
    else if (failing == "begin")
      engine->failBegin(EPERM);
    else if (failing == "commit")
      engine->failCommit(EPERM);
    else
      engine->failAdd(failing, EPERM);
    // Another token's failure keeps the hold in force.
    EXPECT_EQ(arm(0, 2, {"198.51.100.9"}), EPERM);
    EXPECT_EQ(step, c.step);
    EXPECT_TRUE(hold->armed());
    // The session still open is the one of token 1; whatever the failed arm had opened is closed
    // again.
    EXPECT_EQ(engine->openSessions(), 1);
    // The failing add is cleared by hand. The other three faults are spent on one attempt, or the
    // arm that opens the next case would fail.
    engine->failAdd("", 0);

    // The same token's failure ends it.
    if (failing == "open")
      engine->failOpen(EPERM);
    else if (failing == "begin")
      engine->failBegin(EPERM);
    else if (failing == "commit")
      engine->failCommit(EPERM);
    else
      engine->failAdd(failing, EPERM);
    // For the token that owns the hold the outcome is the opposite: its failed re-arm releases the
    // old filters too, instead of leaving them until their deadline.
    EXPECT_EQ(arm(0, 1, {"198.51.100.9"}), EPERM);
    EXPECT_FALSE(hold->armed());
    EXPECT_EQ(engine->openSessions(), 0);
    EXPECT_TRUE(engine->filters().empty());
    EXPECT_EQ(lines.back(), hold_("released: arm failed"));
    engine->failAdd("", 0);
  }

  timers->failStart = true;
  // Without a timer nothing would end the hold at its deadline, so the arm fails and its session
  // is closed.
  EXPECT_EQ(arm(0, 3), 31);
  EXPECT_EQ(step, "timer");
  EXPECT_EQ(engine->openSessions(), 0);
}

TEST_F(ReconnectHoldTest, ChannelTokensAndArguments) {
  // No integer token: false, and no session is opened.
  EXPECT_EQ(
      call("arm", EncodableValue(EncodableMap{{EncodableValue("token"), EncodableValue("7")}})),
      EncodableValue(false));
  EXPECT_EQ(call("arm", EncodableValue()), EncodableValue(false));
  // sessionsOpened counts the sessions opened so far, not those open now, so 0 shows that the
  // token is checked before the engine is touched.
  EXPECT_EQ(engine->sessionsOpened(), 0);

  // The token is too large for 32 bits, so it has to be kept as 64. The integer 3 and the host
  // name in nodes are skipped without failing the arm.
  EncodableMap args{{EncodableValue("token"), EncodableValue(int64_t{5000000000})},
                    {EncodableValue("nodes"),
                     EncodableValue(EncodableList{EncodableValue("198.51.100.9"), EncodableValue(3),
                                                  EncodableValue("vpn.example")})},
                    {EncodableValue("allowDns"), EncodableValue(true)},
                    {EncodableValue("excludedApps"), EncodableValue(EncodableList{})}};
  ASSERT_EQ(call("arm", EncodableValue(args)), EncodableValue(true));
  const auto n = names();
  // The one usable node is an IPv4 address, permitted once for connect and once for accept.
  EXPECT_EQ(std::count(n.begin(), n.end(), "TolvanVPN reconnect hold: VPN node"), 2);

  // A stale token changes nothing and still answers true.
  EXPECT_EQ(
      call("release", EncodableValue(EncodableMap{{EncodableValue("token"), EncodableValue(4)}})),
      EncodableValue(true));
  EXPECT_TRUE(hold->armed());
  EXPECT_EQ(call("release", EncodableValue(EncodableMap{
                                {EncodableValue("token"), EncodableValue(int64_t{5000000000})}})),
            EncodableValue(true));
  EXPECT_FALSE(hold->armed());
  EXPECT_EQ(lines.back(), hold_("released: released by the app"));
  EXPECT_EQ(call("other", EncodableValue()), EncodableValue("not implemented"));

  // Shutdown releases whatever token armed.
  ASSERT_EQ(arm(0, 9), 0);
  hold->ShutdownHold();
  EXPECT_FALSE(hold->armed());
  EXPECT_EQ(lines.back(), hold_("released: shutdown"));
}

TEST_F(ReconnectHoldTest, MissingOwnIdentityRefusesTheArm) {
  HoldSources none;
  none.ownPath = [] { return std::optional<std::string>(std::string(520, 'a')); };
  ReconnectHold longPath(engine, none, std::make_unique<ManualTimers>(), [](const std::string&) {});
  std::string failed;
  // This hold has no app id source either, yet the path is what it reports, so the path is checked
  // first. One of 520 characters is refused with 3.
  EXPECT_EQ(longPath.ArmHold({}, 0, 1, false, failed), 3);
  EXPECT_EQ(failed, "own path");
  none.ownPath = [] { return std::optional<std::string>("/opt/tolvan/tolvan_vpn"); };
  ReconnectHold noId(engine, none, std::make_unique<ManualTimers>(), [](const std::string&) {});
  // With a usable path the missing app id stops the arm. Without that identity the hold could not
  // write the permit that lets the service's own traffic past the block.
  EXPECT_EQ(noId.ArmHold({}, 0, 1, false, failed), 1168);
  EXPECT_EQ(failed, "own app id");
  EXPECT_EQ(engine->openSessions(), 0);
}

}  // namespace
}  // namespace tolvan::service
