// The app's reconnect hold against the service's own handler (in-memory
// filters, hand-moved clocks on both sides) and its request gate.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <map>

#include "app/services/reconnect_hold/reconnect_hold.h"
#include "app/services/reconnect_hold_http/reconnect_hold_adapter.h"
#include "app/services/reconnect_hold_http/reconnect_hold_http_overrides.h"
#include "platform/async/completer.h"
#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/method_channel.h"
#include "service/netctl/reconnect_hold.h"
#include "tests/support/qt_wait_until.h"

namespace tolvan::services {
namespace {

using namespace std::chrono_literals;
using channels::EncodableMap;
using channels::EncodableValue;
using Ms = std::chrono::milliseconds;
using RH = ReconnectHold;

// Stands in for the service's timers. Callbacks handed to start are dropped, so the service never
// ends a hold by timeout here; its deadline is only a number computed from `now`. Expiry in these
// tests comes from AppClock alone, which runs on its own scale (5,000,000 ms here against
// 1,000,000 ms there).
class ServiceTimers : public service::HoldTimers {
 public:
  uint64_t nowMs() override { return now; }
  Id start(uint64_t, std::function<void()>, int&) override { return ++next; }
  void cancel(Id) override {}
  void stop() override {}
  uint64_t now = 5'000'000;
  Id next = 0;
};

// One pass is not enough: a delivered message can post a reply, and that reply can resume a
// coroutine which posts again. The count is fixed, so a chain that never ends cannot hang the
// test.
void settle() {
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
}

// The app's wall clock, moved by hand; timers fire as it passes them.
struct AppClock {
  Ms now{1'000'000};
  // Keyed by due time, so begin() is the next timer to fire. A multimap keeps timers due at the
  // same moment, in the order they were added.
  std::multimap<Ms, std::function<void()>> timers;
  // Both lambdas hold `this`, so RH must not use this clock after the AppClock is gone. A timer is
  // stored under its absolute due time, not its delay.
  void install() {
    RH::clock() = RH::Clock{
        [this] { return now; },
        [this](Ms delay, std::function<void()> fn) { timers.emplace(now + delay, std::move(fn)); }};
  }
  // Goes from timer to timer instead of jumping to the end, so each callback sees the time it was
  // due. begin() is read again on every turn, so a timer added by a callback also fires if it
  // falls within the span. A timer due exactly at the end fires too.
  void advance(Ms by) {
    const Ms to = now + by;
    while (!timers.empty() && timers.begin()->first <= to) {
      auto it = timers.begin();
      // A timer added with a negative delay is due in the past; max keeps the clock from running
      // backwards for it.
      now = std::max(now, it->first);
      // The entry leaves the map before its callback runs, so a callback that adds timers or
      // advances the clock again cannot fire it twice.
      auto fn = std::move(it->second);
      timers.erase(it);
      fn();
      settle();
    }
    now = to;
    settle();
  }
};

struct Call {
  std::string method;
  EncodableMap args;
  // Empty when the call carried no token key at all, which is how a release of whatever is armed
  // differs from a release of one hold.
  std::optional<int64_t> token() const {
    auto it = args.find(EncodableValue("token"));
    if (it == args.end()) return std::nullopt;
    return it->second.longValue();
  }
};

class ReconnectHoldTest : public ::testing::Test {
 protected:
  // RH keeps its state in statics that outlive a test, so it is reset before anything is set up.
  // The test clock goes in after the reset, and the messenger last, once a handler is there to
  // answer.
  void SetUp() override {
    RH::resetForTesting();
    clock.install();
    service::HoldSources sources;
    sources.ownPath = [] { return std::optional<std::string>("/opt/tolvan/tolvan_vpn"); };
    sources.ownAppId = [] {
      filter::AppId id;
      id.mark = filter::kServiceSocketMark;
      return std::optional<filter::AppId>(id);
    };
    // The raw pointer is taken before the timers move into the hold. It lets tests read the
    // service's time, and is valid only while the hold keeps them.
    auto timers = std::make_unique<ServiceTimers>();
    serviceTimers = timers.get();
    hold = std::make_unique<service::ReconnectHold>(engine, sources, std::move(timers),
                                                    [](const std::string&) {});
    // The call is recorded before the service handles it, so a call that the service refuses is
    // counted as well. Arguments that are not a map are recorded as an empty map.
    channel.setMethodCallHandler(
        [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
          const auto* args = call.arguments.getIf<EncodableMap>();
          calls.push_back({call.method, args ? *args : EncodableMap{}});
          hold->handleCall(call, std::move(result));
        });
    RH::messenger = &messenger;
  }
  // Queued replies are delivered first, while the hold and the channel still exist. The messenger
  // pointer is then cleared because it points at a member of this fixture.
  void TearDown() override {
    settle();
    RH::messenger = nullptr;
    RH::resetForTesting();
  }

  // Pumps events but never moves AppClock, so a task that waits for a hold's deadline does not
  // finish here and ends in the exception. It throws because ASSERT macros work only in functions
  // that return void.
  template <typename T>
  T run(async::Task<T> task) {
    for (int i = 0; i < 20 && !task.isReady(); ++i) settle();
    if (!task.isReady()) throw std::runtime_error("the task did not finish");
    return std::move(task).result();
  }
  // Checks only that the task finished. A failed ASSERT leaves this helper, not the test that
  // called it.
  void run(async::Task<> task) {
    for (int i = 0; i < 20 && !task.isReady(); ++i) settle();
    ASSERT_TRUE(task.isReady());
  }
  std::optional<int> arm(std::vector<std::string> nodes = {"198.51.100.7"}) {
    HoldPlan plan;
    plan.nodes = std::move(nodes);
    plan.engine = "orvix";
    return run(RH::arm(plan));
  }
  // Returns copies in order of arrival; calls made later do not show up in a list already taken.
  std::vector<Call> callsOf(const std::string& method) const {
    std::vector<Call> out;
    for (const Call& c : calls)
      if (c.method == method) out.push_back(c);
    return out;
  }

  AppClock clock;
  std::shared_ptr<filter::MemoryEngine> engine = std::make_shared<filter::MemoryEngine>();
  ServiceTimers* serviceTimers = nullptr;
  std::unique_ptr<service::ReconnectHold> hold;
  channels::EventLoopMessenger messenger;
  // Must be declared after `messenger`, since members are built in declaration order and this one
  // takes a reference to it. It uses the channel name RH calls, so both ends meet in this process.
  channels::MethodChannel channel{messenger, RH::kChannel};
  std::vector<Call> calls;
};

TEST_F(ReconnectHoldTest, ArmReachesTheServiceWithItsArgumentsAndSeventyFiveSeconds) {
  const std::optional<int> token = arm();
  ASSERT_EQ(token, 1);
  EXPECT_TRUE(hold->armed());
  // The service counts from its own clock: 5,000,000 + 75,000 = 5,075,000. The app's deadline
  // below is 1,000,000 + 75,000 = 1,075,000. Only a duration crosses the channel, so the two
  // clocks need not agree.
  EXPECT_EQ(hold->deadline(), serviceTimers->now + 75'000) << "timeoutMs 75000";
  const Call c = callsOf("arm").at(0);
  std::vector<std::string> keys;
  for (const auto& entry : c.args) keys.push_back(*entry.first.getIf<std::string>());
  // Sorted by byte value, where capitals come before small letters; that is why excludeSelf stands
  // before excludedApps in the expected list.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"allowDns", "engine", "excludeSelf", "excludedApps",
                                            "nodes", "timeoutMs", "token"}));
  EXPECT_EQ(c.args.at(EncodableValue("timeoutMs")).longValue(), 75'000);
  EXPECT_EQ(RH::deadline(), clock.now + 75s);
  EXPECT_TRUE(RH::anyGateLive());

  // Without an engine the key is left out.
  HoldPlan bare;
  run(RH::arm(bare));
  EXPECT_EQ(callsOf("arm").at(1).args.count(EncodableValue("engine")), 0u);
}

TEST_F(ReconnectHoldTest, OverlappingArmsKeepTheSeriesStartAndEndAtOneHundredFiftySeconds) {
  const Ms first = clock.now;
  ASSERT_TRUE(arm());
  clock.advance(10s);
  ASSERT_TRUE(arm());
  EXPECT_EQ(RH::seriesStart(), first);
  EXPECT_EQ(RH::deadline(), clock.now + 75s);
  // The second hold's deadline, 85 s after the first arm, passes during this step without a
  // release. The series goes on all the same: the third arm would reach 140 + 75 = 215 s and is
  // cut to 150 s from the first.
  clock.advance(130s);  // 140 s after the first arm
  ASSERT_EQ(arm(), 3);
  EXPECT_EQ(RH::deadline(), first + 150s) << "not now + 75 s";

  // Past the ceiling a new arm's deadline is already gone: the gate holds nothing for it.
  clock.advance(20s);
  // Now 160 s into the series. The arm still succeeds and returns a token, but its deadline is
  // capped at 150 s, 10 s ago.
  ASSERT_TRUE(arm());
  EXPECT_FALSE(RH::anyGateLive());
  EXPECT_FALSE(RH::mustWait(QUrl("https://api.example/v1/account")));

  // A release ends the series; the next arm starts a new one.
  run(RH::release(*RH::currentToken()));
  ASSERT_TRUE(arm());
  EXPECT_EQ(RH::seriesStart(), clock.now);
}

TEST_F(ReconnectHoldTest, RefusedArmPutsThePreviousHoldBackAndReleasesOnlyItsOwnToken) {
  const int first = *arm();
  // The step and the orphaning make the old state recognisable. The first hold has its series
  // start at 1,000,000 and its deadline at 1,075,000, while one armed now would have 1,005,000 and
  // 1,080,000 and not be orphaned.
  clock.advance(5s);
  RH::orphan(first);
  const auto start = RH::seriesStart();
  const auto deadline = RH::deadline();
  const int generation = RH::gateGeneration();

  engine->failOpen(5);
  EXPECT_EQ(arm(), std::nullopt);
  EXPECT_EQ(RH::currentToken(), first);
  EXPECT_TRUE(RH::orphaned());
  EXPECT_EQ(RH::seriesStart(), start);
  EXPECT_EQ(RH::deadline(), deadline);
  // The generation is the one value that is not put back: it moves on by one although the same
  // hold is current again.
  EXPECT_EQ(RH::gateGeneration(), generation + 1);
  settle();
  const auto releases = callsOf("release");
  ASSERT_EQ(releases.size(), 1u);
  // The refused attempt had already used up token 2. Releasing by that token leaves the hold with
  // token 1 alone, where a release without a token would have ended it.
  EXPECT_EQ(releases[0].token(), 2);
  EXPECT_TRUE(hold->armed()) << "the service keeps the first hold";

  // With no hold before it, a refused arm leaves none.
  run(RH::releaseAll());
  engine->failOpen(5);
  EXPECT_EQ(arm(), std::nullopt);
  EXPECT_EQ(RH::currentToken(), std::nullopt);
  EXPECT_FALSE(RH::anyGateLive());
}

// A missing messenger must give an empty result at once. An arm that waited for an answer would
// make run() throw instead.
TEST_F(ReconnectHoldTest, NoServiceMeansNotArmedAndNoHold) {
  RH::messenger = nullptr;
  EXPECT_EQ(arm(), std::nullopt);
  EXPECT_EQ(RH::currentToken(), std::nullopt);
}

// The service's yes arrives after the app has dropped its holds. The arm notices this, returns
// nothing and sends a release with its own token 1, so a late success cannot leave the service
// holding.
TEST_F(ReconnectHoldTest, ReleaseAllWhileAnArmWaitsMakesTheArmGiveUp) {
  HoldPlan plan;
  auto pending = RH::arm(plan);
  auto all = RH::releaseAll();  // before the service's answer arrives
  EXPECT_EQ(run(std::move(pending)), std::nullopt) << "even though the service armed it";
  run(std::move(all));
  settle();
  const auto releases = callsOf("release");
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_FALSE(releases[0].token().has_value()) << "release of whatever is armed";
  EXPECT_EQ(releases[1].token(), 1);
  EXPECT_FALSE(hold->armed());
  EXPECT_EQ(RH::currentToken(), std::nullopt);
}

TEST_F(ReconnectHoldTest, StaleTokensTouchNothingButTheServiceStillHearsTheRelease) {
  const int first = *arm();
  const int second = *arm();
  // The current token is 2 by now, so orphaning token 1 must leave the newer hold's flag alone.
  RH::orphan(first);
  EXPECT_FALSE(RH::orphaned());
  HoldPlan plan;
  EXPECT_FALSE(run(RH::rearm(first, plan)));
  EXPECT_EQ(callsOf("arm").size(), 2u) << "a stale re-arm calls nobody";
  run(RH::release(first));
  EXPECT_EQ(RH::currentToken(), second);
  EXPECT_EQ(callsOf("release").back().token(), first);

  // A re-arm of the current token extends without restarting; a refused one forgets.
  clock.advance(30s);
  // The deadline moves to 30 + 75 = 105 s after the start, still below the 150 s ceiling, so no
  // cut applies. A refused re-arm differs from a refused arm: it leaves no hold instead of putting
  // one back.
  EXPECT_TRUE(run(RH::rearm(second, plan)));
  EXPECT_EQ(RH::deadline(), clock.now + 75s);
  engine->failOpen(5);
  EXPECT_FALSE(run(RH::rearm(second, plan)));
  EXPECT_EQ(RH::currentToken(), std::nullopt);
}

TEST_F(ReconnectHoldTest, DeadlinePassingEndsTheGateWhileTheTokenStaysCurrent) {
  const int token = *arm();
  bool released = false;
  // The flag is passed as an argument because a coroutine copies its parameters into its own
  // frame, while a lambda's captures stay in the lambda object. A detached coroutine could
  // otherwise outlive what it reads.
  auto waiter = [](bool* out) -> async::Task<> {
    co_await RH::whenReleased();
    *out = true;
  };
  async::detach(waiter(&released));
  // Checks both sides of the limit: at 74 s the gate still holds, and at exactly 75 s it is over.
  // Expiry frees the waiters, but the token stays current and its owner is still recognised as
  // such.
  clock.advance(74s);
  EXPECT_FALSE(released);
  clock.advance(1s);
  EXPECT_TRUE(released);
  EXPECT_FALSE(RH::anyGateLive());
  EXPECT_EQ(RH::currentToken(), token);
  EXPECT_TRUE(RH::holdTag.runWith(token, [] { return RH::inOwnerZone(); }));
}

// App gates count downwards from -1, so their tokens cannot collide with those of service holds,
// which start at 1. The second gate replaces the first and lives 150 s from its own opening.
TEST_F(ReconnectHoldTest, AppGatesOpenCloseAndAreReplaced) {
  const int gate = RH::openAppGate();
  EXPECT_EQ(gate, -1);
  EXPECT_TRUE(RH::anyGateLive());
  const int next = RH::openAppGate();
  EXPECT_EQ(next, -2);
  RH::closeAppGate(gate);
  EXPECT_TRUE(RH::anyGateLive()) << "a replaced gate's token closes nothing";
  clock.advance(149s);
  EXPECT_TRUE(RH::anyGateLive());
  clock.advance(1s);
  EXPECT_FALSE(RH::anyGateLive());
}

// bypassCheck sets tag 0 only where no tag is present; inside bypass with tag 4 the body still
// reads 4. Passing nullopt to bypass runs the body with no tag, for which get() returns null.
TEST_F(ReconnectHoldTest, BypassCheckKeepsATagItFinds) {
  EXPECT_EQ(RH::bypassCheck([] { return *RH::holdTag.get(); }), 0);
  EXPECT_EQ(RH::bypass([] { return RH::bypassCheck([] { return *RH::holdTag.get(); }); }, 4), 4);
  EXPECT_EQ(RH::bypass([] { return RH::holdTag.get() == nullptr; }, std::nullopt), true);
}

TEST(ReconnectHoldNodes, EndpointHostsOfEveryConfigurationForm) {
  // A bare IPv6 address is kept whole, since its last group is not a port. Of several remote lines
  // only the first counts. JSON hosts come as vnext, servers, then peers, not in text order.
  // Broken JSON gives an empty list instead of an exception, and a host repeated with another port
  // is listed once.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"[Peer]\nendpoint = [2001:db8::1]:51820\n", {"2001:db8::1"}},
      {"Endpoint=203.0.113.5:51820", {"203.0.113.5"}},
      {"Endpoint = 2001:db8::9", {"2001:db8::9"}},
      {"client\nremote vpn.example.net 1194\nRemote other.example 1\n", {"vpn.example.net"}},
      {"vless://id@edge.example.com:443?x=1#n ss://k@[2001:db8::2]:8388",
       {"edge.example.com", "2001:db8::2"}},
      {R"({"outbounds":[{"settings":{"vnext":[{"address":"a.example"}],)"
       R"("peers":[{"endpoint":"198.51.100.1:2408"}],"servers":[{"address":"b.example"}]}}]})",
       {"a.example", "b.example", "198.51.100.1"}},
      {"{ broken", {}},
      {"Endpoint = 203.0.113.5:1\nEndpoint = 203.0.113.5:2", {"203.0.113.5"}},
  };
  for (const auto& [text, hosts] : cases) EXPECT_EQ(RH::endpointHosts(text), hosts) << text;
  EXPECT_EQ(RH::nodeAddresses({" 1.2.3.4 ", std::nullopt, "", "1.2.3.4", "::1"}),
            (std::vector<std::string>{"1.2.3.4", "::1"}));
}

TEST(ReconnectHoldNodes, LiteralsNeedNoLookupAndAFailedNameAllowsDns) {
  RH::resetForTesting();
  std::vector<QString> looked;
  // The stub refers to `looked`, a local of this test, so it must not be called after the test
  // returns. An empty list stands for a name that could not be resolved.
  RH::lookup = [&looked](QString host) -> async::Task<std::vector<std::string>> {
    looked.push_back(host);
    if (host == "good.example") co_return std::vector<std::string>{"192.0.2.8", "10.0.0.1"};
    co_return std::vector<std::string>{};
  };
  auto literal = RH::resolveNodes({"10.0.0.1", "2001:db8::3", "10.0.0.1"});
  for (int i = 0; i < 10 && !literal.isReady(); ++i) settle();
  const ResolvedNodes a = std::move(literal).result();
  EXPECT_TRUE(looked.empty());
  EXPECT_FALSE(a.needsDns);
  EXPECT_EQ(a.addresses, (std::vector<std::string>{"10.0.0.1", "2001:db8::3"}));

  auto mixed = RH::resolveNodes({"10.0.0.1", "good.example", "gone.example"});
  for (int i = 0; i < 10 && !mixed.isReady(); ++i) settle();
  const ResolvedNodes b = std::move(mixed).result();
  EXPECT_TRUE(b.needsDns);
  EXPECT_EQ(b.addresses, (std::vector<std::string>{"10.0.0.1", "192.0.2.8"}));
  RH::resetForTesting();
}

// --- The request gate.

const char* const kDeferrablePaths[] = {
    "/events",      "/analytics/x",          "/assistant/chat", "/vpn/diagnostics",
    "/inbox",       "/announcements",        "/notifications",  "/speed-check/a",
    "/attribution", "/measurement-requests", "/support/t",      "/referral",
    "/shares",      "/cdn-cgi/trace"};

QUrl api(const QString& path) {
  return QUrl("https://api.example" + path);
}

TEST_F(ReconnectHoldTest, NothingWaitsWithoutAHoldAndLoopbackNeverWaits) {
  for (const char* path : kDeferrablePaths) EXPECT_FALSE(RH::mustWait(api(path))) << path;
  EXPECT_FALSE(RH::mustWait(api("/v1/account")));
  ASSERT_TRUE(arm());
  RH::openAppGate();
  for (const char* url :
       {"http://localhost/events", "https://LOCALHOST:8443/x", "https://a.localhost/inbox",
        "http://127.0.0.1/events", "http://127.8.9.1:80/", "http://[::1]:9/inbox"})
    EXPECT_FALSE(RH::mustWait(QUrl(url))) << url;
  for (const char* url : {"https://localhost.example/", "https://10.0.0.1/", "https://[::2]/"})
    EXPECT_TRUE(RH::mustWait(QUrl(url))) << url;
}

TEST_F(ReconnectHoldTest, OwnerPassesTheHoldButNotDeferrablePaths) {
  const int token = *arm();
  // Asks the gate as a task with the given tag would; nullopt asks as a task that owns nothing.
  const auto as = [](std::optional<int> tag, const QString& path) {
    return RH::bypass([&] { return RH::mustWait(api(path)); }, tag);
  };
  EXPECT_TRUE(as(std::nullopt, "/v1/account"));
  EXPECT_TRUE(as(token + 1, "/v1/account"));
  EXPECT_FALSE(as(token, "/v1/account"));
  EXPECT_TRUE(as(token, "/events"));
  EXPECT_FALSE(RH::holdTag.runWith(token, [] { return RH::holdingAppTraffic(); }));
  EXPECT_TRUE(RH::holdingAppTraffic());

  // An app gate's owner passes its gate but not the live hold of another owner.
  const int gate = RH::openAppGate();
  // With two owners live, each passes only its own barrier, so both wait. Once the hold is
  // released, the gate's owner has nothing foreign left before it.
  EXPECT_TRUE(as(gate, "/v1/account"));
  EXPECT_TRUE(as(token, "/v1/account")) << "nor the hold's owner the gate";
  run(RH::release(token));
  EXPECT_FALSE(as(gate, "/v1/account"));
  EXPECT_TRUE(as(std::nullopt, "/v1/account"));
}

TEST_F(ReconnectHoldTest, OrphanedHoldHoldsOnlyTheDeferrablePaths) {
  RH::orphan(*arm());
  for (const char* path : kDeferrablePaths) EXPECT_TRUE(RH::mustWait(api(path))) << path;
  // Near misses of the deferrable paths. /event is not /events, and /analytics and /support are
  // held only with something after them, as in /analytics/x and /support/t.
  for (const char* path : {"/v1/account", "/services", "/event", "/analytics", "/support"})
    EXPECT_FALSE(RH::mustWait(api(path))) << path;
  clock.advance(75s);
  EXPECT_FALSE(RH::mustWait(api("/inbox"))) << "until the hold's deadline";
}

TEST_F(ReconnectHoldTest, CheckWindowLetsTheTraceThroughAndHoldsTheInbox) {
  ASSERT_TRUE(arm());
  const auto check = [](const QString& path) {
    return RH::bypassCheck([&] { return RH::mustWait(api(path)); });
  };
  EXPECT_TRUE(check("/v1/account")) << "window closed: tag 0 is a foreign tag";
  EXPECT_TRUE(check("/cdn-cgi/trace"));
  // Opening the window lets tag 0 past the hold, for ordinary paths as well as the trace. The
  // other deferrable paths stay held even for the check.
  RH::setCheckWindow(true);
  EXPECT_FALSE(check("/cdn-cgi/trace"));
  EXPECT_FALSE(check("/v1/account"));
  EXPECT_TRUE(check("/inbox"));
  EXPECT_TRUE(RH::mustWait(api("/cdn-cgi/trace"))) << "only the check's own trace";

  // The proxy is given only for HTTPS to a host that is not loopback, and only to a task with tag
  // 0. Otherwise the result is empty, which leaves the choice to the caller.
  RH::setCheckProxy(QString("u:s@127.0.0.1:4567"));
  EXPECT_EQ(RH::bypassCheck([] { return RH::proxyFor(QUrl("https://1.1.1.1/cdn-cgi/trace")); }),
            QString("PROXY u:s@127.0.0.1:4567"));
  EXPECT_EQ(RH::bypassCheck([] { return RH::proxyFor(QUrl("http://1.1.1.1/cdn-cgi/trace")); }),
            std::nullopt);
  EXPECT_EQ(RH::bypassCheck([] { return RH::proxyFor(QUrl("https://localhost/")); }), std::nullopt);
  EXPECT_EQ(RH::proxyFor(QUrl("https://1.1.1.1/")), std::nullopt) << "not the check's task";
  // Opening the window again does not bring the proxy back, so it has to be set anew for each
  // window.
  RH::setCheckWindow(false);
  RH::setCheckWindow(true);
  EXPECT_EQ(RH::bypassCheck([] { return RH::proxyFor(QUrl("https://1.1.1.1/")); }), std::nullopt)
      << "closing the window forgot the proxy";
}

TEST_F(ReconnectHoldTest, GateWaitsUntilTheHoldEndsOrOrphans) {
  const int token = *arm();
  bool passed = false;
  auto send = [](bool* out, QString path) -> async::Task<> {
    co_await RH::gate(api(path));
    *out = true;
  };
  async::detach(send(&passed, "/v1/account"));
  settle();
  EXPECT_FALSE(passed);
  RH::orphan(token);
  settle();
  EXPECT_TRUE(passed) << "an orphaned hold lets ordinary requests go";

  bool deferred = false;
  async::detach(send(&deferred, "/events"));
  // 60 s is short of the 75 s deadline, so the request can only have been let go by the release
  // that follows, not by expiry.
  clock.advance(60s);
  EXPECT_FALSE(deferred);
  run(RH::release(token));
  EXPECT_TRUE(deferred);
}

// An adapter that fails every request, optionally after something happens in its flight.
class FailingAdapter : public http::HttpAdapter {
 public:
  std::function<void()> during;
  int fetches = 0;
  // The co_return after the throw is never reached but must stay: it makes this function a
  // coroutine, so the error is stored in the task and surfaces at result(). Without it the error
  // would be thrown straight at the caller of fetch.
  async::Task<http::Response> fetch(http::RequestPtr request) override {
    ++fetches;
    if (during) during();
    throw http::HttpError(http::ErrorKind::connectionError, "refused", request);
    co_return http::Response{};
  }
  void close(bool) override {}
};

TEST_F(ReconnectHoldTest, AdapterMarksRequestsThatWaitedOrFailedDuringAHold) {
  auto inner = std::make_shared<FailingAdapter>();
  ReconnectHoldAdapter adapter(inner);
  // The mark is read from the request's own `extra` after the failure, so it has to be written
  // there before the error reaches the caller.
  const auto send = [&] {
    auto request = std::make_shared<http::RequestOptions>();
    request->url = api("/v1/account");
    auto pending = adapter.fetch(request);
    for (int i = 0; i < 20 && !pending.isReady(); ++i) settle();
    EXPECT_THROW(std::move(pending).result(), http::HttpError);
    return RH::wasHeld(request->extra);
  };
  EXPECT_FALSE(send()) << "no hold in its flight";

  inner->during = [] { RH::openAppGate(); };
  EXPECT_TRUE(send()) << "a gate opened in its flight";
  RH::closeAppGate(-1);
  inner->during = {};
  EXPECT_FALSE(send()) << "nothing opened in its flight and nothing live";

  // A request that waits at a gate is marked; its cancellation ends the wait.
  RH::openAppGate();
  auto request = std::make_shared<http::RequestOptions>();
  request->url = api("/v1/account");
  request->cancelToken = std::make_shared<http::CancelToken>();
  auto pending = adapter.fetch(request);
  settle();
  // The three fetches are those of the earlier sends; this request has not reached the transport.
  // Cancelling ends only the wait: the request then goes on to the inner adapter, which makes the
  // fourth fetch and supplies the error.
  EXPECT_EQ(inner->fetches, 3);
  request->cancelToken->cancel();
  for (int i = 0; i < 20 && !pending.isReady(); ++i) settle();
  EXPECT_THROW(std::move(pending).result(), http::HttpError);
  EXPECT_EQ(inner->fetches, 4);
  EXPECT_TRUE(RH::wasHeld(request->extra));
}

// A hook installed before ours, with a transport of its own.
class EarlierHook : public http::HttpOverrides {
 public:
  std::shared_ptr<FailingAdapter> adapter = std::make_shared<FailingAdapter>();
  std::shared_ptr<http::HttpAdapter> createAdapter(
      const http::QtHttpAdapter::BadCertificateCallback&) override {
    return adapter;
  }
  std::optional<QString> findProxy(const QUrl&) override { return QString("DIRECT"); }
};

class HttpOverridesTest : public ReconnectHoldTest {
 protected:
  // The hook is process-wide, so it is removed here or it would serve the tests that follow.
  void TearDown() override {
    http::HttpOverrides::setCurrent(nullptr);
    ReconnectHoldTest::TearDown();
  }
};

TEST_F(HttpOverridesTest, EveryPlainTransportWaitsAtTheGateBehindTheEarlierHook) {
  auto earlier = std::make_shared<EarlierHook>();
  http::HttpOverrides::setCurrent(earlier);
  ReconnectHoldHttpOverrides::install();
  // A second install must change nothing. If it wrapped again, previous() would be our own hook
  // instead of the earlier one, and requests would pass two gates.
  ReconnectHoldHttpOverrides::install();
  auto hook = std::dynamic_pointer_cast<ReconnectHoldHttpOverrides>(http::HttpOverrides::current());
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->previous(), earlier) << "installed once, over the earlier hook";

  auto client = std::dynamic_pointer_cast<ReconnectHoldHttpClient>(http::createAdapter());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->inner(), earlier->adapter);
  const int gate = RH::openAppGate();
  auto request = std::make_shared<http::RequestOptions>();
  request->url = api("/v1/account");
  auto pending = client->fetch(request);
  settle();
  EXPECT_EQ(earlier->adapter->fetches, 0) << "waits while the gate is live";
  RH::closeAppGate(gate);
  for (int i = 0; i < 20 && !pending.isReady(); ++i) settle();
  EXPECT_EQ(earlier->adapter->fetches, 1);
  EXPECT_THROW(std::move(pending).result(), http::HttpError);

  // A cancelled request stops waiting and meets its transport.
  RH::openAppGate();
  request = std::make_shared<http::RequestOptions>();
  request->url = api("/v1/account");
  request->cancelToken = std::make_shared<http::CancelToken>();
  pending = client->fetch(request);
  settle();
  request->cancelToken->cancel();
  for (int i = 0; i < 20 && !pending.isReady(); ++i) settle();
  EXPECT_EQ(earlier->adapter->fetches, 2);

  // The proxy: the check's own HTTPS requests in its window, else the earlier hook's choice.
  RH::setCheckWindow(true);
  RH::setCheckProxy(QString("u:s@127.0.0.1:4567"));
  const QUrl trace("https://1.1.1.1/cdn-cgi/trace");
  EXPECT_EQ(RH::bypassCheck([&] { return hook->findProxy(trace); }),
            QString("PROXY u:s@127.0.0.1:4567"));
  // Without the check's tag, or for plain HTTP in the next case, our hook has no proxy to offer
  // and passes on the earlier hook's answer.
  EXPECT_EQ(hook->findProxy(trace), QString("DIRECT"));
  EXPECT_EQ(RH::bypassCheck([&] { return hook->findProxy(QUrl("http://1.1.1.1/")); }),
            QString("DIRECT"));
}

TEST(HttpProxyDirective, Forms) {
  const auto proxy = http::parseProxyDirective("PROXY user:p@ss@127.0.0.1:4567");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->type(), QNetworkProxy::HttpProxy);
  EXPECT_EQ(proxy->hostName(), "127.0.0.1");
  EXPECT_EQ(proxy->port(), 4567);
  EXPECT_EQ(proxy->user(), "user");
  EXPECT_EQ(proxy->password(), "p@ss");
  EXPECT_EQ(http::parseProxyDirective("PROXY [::1]:8080")->hostName(), "::1");
  // DIRECT is a valid answer, a proxy of type NoProxy, and so differs from the empty result for
  // text that cannot be used: no port, port 0, a port above 65535 or another keyword.
  EXPECT_EQ(http::parseProxyDirective("DIRECT")->type(), QNetworkProxy::NoProxy);
  for (const char* bad : {"", "PROXY", "PROXY 127.0.0.1", "PROXY 127.0.0.1:0", "SOCKS 1.2.3.4:1",
                          "PROXY 127.0.0.1:99999"})
    EXPECT_FALSE(http::parseProxyDirective(bad)) << bad;
}

// A proxy that asks for credentials once and then refuses: what Qt's
// transport sent it is the test.
TEST_F(HttpOverridesTest, TheChecksRequestsOfARealTransportGoThroughItsProxy) {
  QTcpServer proxy;
  // No port is named, so the system picks a free one; serverPort() supplies it later for the proxy
  // setting.
  ASSERT_TRUE(proxy.listen(QHostAddress::LocalHost));
  QByteArray heard;
  int connects = 0;
  QObject::connect(&proxy, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* socket = proxy.nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::readyRead, [&, socket] {
        heard += socket->readAll();
        // A request head may arrive in pieces, so nothing is answered until the blank line that
        // ends it. CONNECT has no body, so that is also the end of the request.
        if (!heard.endsWith("\r\n\r\n")) return;
        // Counts request heads, not sockets, so the second attempt is recognised whether or not it
        // reuses the connection. The first gets the challenge, later ones the refusal that ends
        // the fetch with an error.
        ++connects;
        socket->write(connects == 1 ? "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                      "Proxy-Authenticate: Basic realm=\"check\"\r\n"
                                      "Content-Length: 0\r\n\r\n"
                                    : "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        socket->flush();
        if (connects > 1) socket->disconnectFromHost();
      });
    }
  });
  ReconnectHoldHttpOverrides::install();
  RH::setCheckWindow(true);
  RH::setCheckProxy(QString("u:s@127.0.0.1:%1").arg(proxy.serverPort()));
  auto adapter = http::createAdapter();
  auto request = std::make_shared<http::RequestOptions>();
  request->url = QUrl("https://192.0.2.10/cdn-cgi/trace");
  request->connectTimeout = std::chrono::seconds(5);
  // fetch is called inside bypassCheck so that tag 0 is present when the request starts. The
  // waiting below happens outside it.
  auto pending = RH::bypassCheck([&] { return adapter->fetch(request); });
  QElapsedTimer waited;
  waited.start();
  // This exchange uses real sockets and real time, so settle() and AppClock do not help. The 10 s
  // limit exceeds the 5 s connect timeout, leaving a timed-out request room to report its error.
  while (!pending.isReady() && waited.elapsed() < 10000)
    tolvan::test::waitForEvents(std::chrono::milliseconds(20));
  ASSERT_TRUE(pending.isReady());
  EXPECT_THROW(std::move(pending).result(), http::HttpError);
  EXPECT_TRUE(heard.startsWith("CONNECT 192.0.2.10:443 ")) << heard.toStdString();
  EXPECT_TRUE(heard.contains("Proxy-Authorization: Basic dTpz")) << heard.toStdString();
}

}  // namespace
}  // namespace tolvan::services
