// The connection check: the verdict's rules as tables, and checks run over
// scripted probes on a hand-driven clock, so that a silent probe's 6 s cost
// no real time.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <map>

#include "app/services/api_deployment.h"
#include "app/services/connection_check.h"
#include "platform/async/completer.h"

namespace tolvan::services {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;
using R = StepResult;
using V = ConnectionVerdict;
using A = ConnectionCheckAdvice;
using vpn::ConnectResult;
using vpn::ConnectResultReason;

// ---- verdict ----

struct VerdictCase {
  const char* name;
  ConnectionCheckFacts facts;
  ConnectionCheckOutcome outcome;
  // The name connectionCheckFailedStep() gives, which is finer than the four steps: a leak reads
  // as "routes" and an adapter fault as "adapter_ipv4" or "adapter_dns". It can be null for a
  // verdict other than working, as in the split tunneling case.
  std::optional<std::string> failedStep;
};

// Sets the four step results and leaves every other fact at its default. The tables rely on those
// defaults: a VPN counts as selected, for one, until a case clears the flag.
ConnectionCheckFacts facts(R withoutVpn, R tunnel, R dns, R egress) {
  ConnectionCheckFacts f;
  f.withoutVpn = withoutVpn;
  f.tunnel = tunnel;
  f.dns = dns;
  f.egress = egress;
  return f;
}

// Takes the facts by value, so `up` and `down` can serve many cases without one case's change
// reaching the next.
template <typename F>
ConnectionCheckFacts with(ConnectionCheckFacts f, F change) {
  change(f);
  return f;
}

TEST(ConnectionVerdictTest, FirstRuleThatHoldsDecides) {
  // The two usual shapes of a check. With the tunnel up, the network outside it is not tested;
  // with the tunnel down, names and egress are skipped because there is nothing to send them
  // through.
  const auto up = facts(R::skipped, R::passed, R::passed, R::passed);
  const auto down = facts(R::passed, R::failed, R::skipped, R::skipped);
  const auto failedConnect = [](ConnectionCheckFacts& f) { f.connectFailedFlag = true; };
  const VerdictCase cases[] = {
      {"all skipped", facts(R::skipped, R::skipped, R::skipped, R::skipped),
       {V::inconclusive, A::contactSupport}, std::nullopt},
      {"all skipped, no VPN",
       with(facts(R::skipped, R::skipped, R::skipped, R::skipped),
            [](auto& f) { f.vpnSelected = false; }),
       {V::noVpnSelected, A::chooseVpn}, std::nullopt},
      {"working", up, {V::working, A::none}, std::nullopt},
      {"no network, no link", facts(R::failed, R::failed, R::skipped, R::skipped),
       {V::noDeviceInternet, A::checkDeviceNetwork}, "without_vpn"},
      {"no network, link up",
       with(facts(R::failed, R::failed, R::skipped, R::skipped),
            [](auto& f) { f.deviceLinkUp = true; }),
       {V::networkRestricted, A::connect}, "without_vpn"},
      {"tunnel down, never failed", down, {V::tunnelNotUp, A::connect}, "tunnel"},
      {"tunnel down after a failed connect", with(down, failedConnect),
       {V::tunnelNotUp, A::changeLocation}, "tunnel"},
      {"superseded is no failure",
       with(down, [](auto& f) { f.connectResult = ConnectResult::superseded; }),
       {V::tunnelNotUp, A::connect}, "tunnel"},
      {"orvix offered, not in use",
       with(down,
            [](auto& f) {
              // A failed connect alone advises another location. With orvix on offer and not in
              // use, switching to it comes first.
              f.connectFailedFlag = true;
              f.orvixOffered = true;
            }),
       {V::tunnelNotUp, A::switchToOrvix}, "tunnel"},
      {"orvix in use never switches",
       with(down,
            [](auto& f) {
              // Orvix is already in use and no other location is offered, so both usual remedies
              // drop out and support is what remains.
              f.connectFailedFlag = true;
              f.orvixOffered = f.usingOrvix = true;
              f.locationChangeOffered = false;
            }),
       {V::tunnelNotUp, A::contactSupport}, "tunnel"},
      {"routes not applied",
       with(down,
            [](auto& f) {
              // The connect result decides here without connectFailedFlag. This code in its detail
              // leads to support rather than to the plain advice to connect.
              f.connectResult = ConnectResult(ConnectResultReason::unknown, "ROUTES_NOT_APPLIED: x");
            }),
       {V::tunnelNotUp, A::contactSupport}, "tunnel"},
      {"adapter without address",
       with(up, [](auto& f) { f.tunnelAdapter = TunnelAdapterState::noAddress; }),
       {V::tunnelAdapterNotReady, A::reconnect}, "adapter_ipv4"},
      {"adapter without DNS", with(up, [](auto& f) { f.tunnelAdapter = TunnelAdapterState::noDns; }),
       {V::tunnelAdapterNotReady, A::reconnect}, "adapter_dns"},
      {"split sends others direct", with(up, [](auto& f) { f.splitSendsOthersDirect = true; }),
       {V::splitSendsOthersDirect, A::fixSplitTunneling}, std::nullopt},
      {"leak", with(up, [](auto& f) { f.leak = LeakStatus::detected; }),
       {V::trafficBypassesVpn, A::reconnect}, "routes"},
      {"no egress", with(up, [](auto& f) { f.egress = R::failed; }),
       {V::noEgress, A::changeLocation}, "egress"},
      {"own names only",
       with(up,
            [](auto& f) {
              // Names failing altogether advise another location. When the program's own names
              // still resolve, the verdict stays dnsBlocked but the advice becomes a reconnect.
              f.dns = R::failed;
              f.dnsOwnOnly = true;
            }),
       {V::dnsBlocked, A::reconnect}, "dns"},
      {"no names", with(up, [](auto& f) { f.dns = R::failed; }),
       {V::dnsBlocked, A::changeLocation}, "dns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluate(c.facts), c.outcome) << c.name << ": " << evaluate(c.facts).toString();
    // The failed step is worked out from the same facts apart from the outcome, so each case pins
    // both and a change to one rule set cannot drift from the other unnoticed.
    EXPECT_EQ(connectionCheckFailedStep(c.facts), c.failedStep) << c.name;
  }
  EXPECT_EQ(ConnectionCheckOutcome({V::dnsBlocked, A::reconnect}).toString(),
            "ConnectionCheckOutcome(dnsBlocked, reconnect)");
}

TEST(ConnectionVerdictTest, LeakTest) {
  struct Case {
    std::string direct, exit;
    std::vector<std::string> expected;
    // Whether the tunnel holds the capture routes: false means it does not, and null that nobody
    // could tell.
    std::optional<bool> routes;
    LeakCheck leak;
  };
  const Case cases[] = {
      {"198.51.100.9", "198.51.100.9", {"198.51.100.9"}, false,
       {LeakStatus::detected, LeakReason::routes}},
      {"", " ", {}, true, {}},
      {"198.51.100.9", "203.0.113.4", {" 203.0.113.4 "}, true, {LeakStatus::none, std::nullopt}},
      {" 198.51.100.9", "198.51.100.9 ", {"203.0.113.4"}, std::nullopt,
       {LeakStatus::detected, LeakReason::exitIsDirectIp}},
      {"", "198.51.100.9", {"203.0.113.4"}, true, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detectLeak(c.direct, c.exit, c.expected, c.routes), c.leak)
        << c.exit << " " << detectLeak(c.direct, c.exit, c.expected, c.routes).toString();
  EXPECT_EQ(LeakCheck{}.toString(), "LeakCheck(unknown, null)");
}

TEST(ConnectionVerdictTest, LocalRecoveryKeys) {
  struct Case {
    ConnectResultReason reason;
    std::string detail;
    std::optional<std::string> key;
  };
  // The detail is trimmed and its leading code must end at a colon or at the end of the text:
  // "VPN_CONFIG_SAVE_FAILED: disk" matches, "VPN_CONFIG_SAVE_FAILEDX" does not. Some keys come
  // from the reason or from words inside the detail instead. A successful result gives no key,
  // whatever its detail says.
  const Case cases[] = {
      {ConnectResultReason::invalidConfig, "", "autofix_body_device_generic"},
      {ConnectResultReason::unknown, " VPN_CONFIG_SAVE_FAILED: disk ", "autofix_body_device_generic"},
      {ConnectResultReason::unknown, "VPN_CONFIG_SAVE_FAILEDX", std::nullopt},
      {ConnectResultReason::platformRejected, "VPN permission denied",
       "autofix_body_device_permission"},
      {ConnectResultReason::unknown,
       "orvix: create wintun adapter: Device Installation Mutex held", "windows_adapter_busy"},
      {ConnectResultReason::unknown, "ROUTES_NOT_APPLIED", "connection_check_advice_reconnect"},
      {ConnectResultReason::unknown, "SYSTEM_EXTENSION_APP_LOCATION", "macos_move_to_applications"},
      {ConnectResultReason::unknown, "ORVIX_DEVICE_KEY_UNAVAILABLE: gone", "autofix_body_device_key"},
      {ConnectResultReason::unknown, "ORVIX_START_DECLINED", "orvix_start_declined"},
      {ConnectResultReason::timeout, "carrier timed out", std::nullopt},
      {ConnectResultReason::success, "ROUTES_NOT_APPLIED", std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = facts(R::passed, R::failed, R::skipped, R::skipped);
    f.connectResult = ConnectResult(c.reason, c.detail);
    EXPECT_EQ(f.localRecoveryKey(), c.key) << c.detail;
  }
  // Only a failed tunnel step names a local fix.
  auto f = facts(R::skipped, R::passed, R::passed, R::passed);
  f.connectResult = ConnectResult(ConnectResultReason::invalidConfig);
  EXPECT_EQ(f.localRecoveryKey(), std::nullopt);
}

// ---- the check over scripted probes ----

class ConnectionCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check keeps its platform hooks and the last direct exit address in static state, so each
    // test starts and ends with a reset; otherwise one test's address could read as a leak in
    // another.
    ConnectionCheck::resetForTesting();
    auto& p = ConnectionCheck::platform();
    // A timer is only stored here, under the absolute time it falls due. Nothing fires until run()
    // moves the clock.
    p.after = [this](milliseconds delay, std::function<void()> fn) {
      timers.emplace(now + delay, std::move(fn));
    };
    p.reconnectHoldLive = [] { return false; };
    // current() is a reference to shared settings. The copy is taken before the edits below so
    // that TearDown can put the whole of it back.
    deployment = ApiDeployment::current();
    ApiDeployment::current().checkPublicHosts = {"www.vendor-a.test", "www.vendor-b.test",
                                                 "resolver.test"};
    // The host of this address, api.own.test, is the "own" name the DNS step looks up beside the
    // public hosts above.
    ApiDeployment::current().baseOverride = {"https://api.own.test/api"};
  }
  void TearDown() override {
    ApiDeployment::current() = deployment;
    ConnectionCheck::resetForTesting();
  }

  // One processed event may resume a coroutine that posts another, so the queue is run many times
  // over. The count is a fixed bound, not a wait for idle: a longer chain would make run() fire a
  // timer too early or throw.
  static void settle() {
    for (int i = 0; i < 40; ++i) QCoreApplication::processEvents();
  }
  // Drives a task to its end without real waiting. Whenever the task is stuck after settling, the
  // clock jumps to the earliest timer and fires it.
  template <typename T>
  T run(async::Task<T> task) {
    settle();
    while (!task.isReady()) {
      // With no timer left, nothing could ever resume the task, so this fails the test instead of
      // looping forever.
      if (timers.empty()) throw std::runtime_error("the check waits for nothing");
      auto it = timers.begin();
      // The clock moves before the callback runs, so a timer set inside it counts from this
      // moment. The callback is also taken out of the map first, since it may add timers itself.
      now = it->first;
      auto fn = std::move(it->second);
      timers.erase(it);
      fn();
      settle();
    }
    return std::move(task).result();
  }

  // Probes of a connected tunnel whose names, trace and API all answer.
  ConnectionProbes connected() {
    ConnectionProbes p;
    p.tunnelUp = []() -> async::Task<std::optional<bool>> { co_return true; };
    p.resolve = [this](QString host) -> async::Task<bool> {
      // Recorded before the refusal is looked at, so `resolved` lists every name asked for,
      // answered or not.
      resolved.push_back(host);
      co_return !refused.contains(host);
    };
    p.egressTrace = [this]() -> async::Task<std::optional<ConnectionTrace>> { co_return trace; };
    p.apiReachable = []() -> async::Task<std::optional<QString>> {
      co_return QStringLiteral("https://api.own.test/api");
    };
    p.deviceLinkUp = [this]() -> async::Task<bool> {
      ++linkAsked;
      co_return false;
    };
    // routesCaptured and tunnelAdapter are left unset, and a check still reaches the working
    // verdict without them. Tests that need them fill them in.
    return p;
  }
  ConnectionProbes disconnected() {
    auto p = connected();
    p.tunnelUp = []() -> async::Task<std::optional<bool>> { co_return false; };
    return p;
  }

  // Runs on through every check of a test, so a second check starts at the time the first one
  // ended.
  milliseconds now{0};
  // A multimap, because two probes started together have deadlines at the same instant and both
  // must be kept.
  std::multimap<milliseconds, std::function<void()>> timers;
  ApiDeployment deployment;
  QStringList refused;
  QStringList resolved;
  std::optional<ConnectionTrace> trace = ConnectionTrace{"203.0.113.4", "DE"};
  int linkAsked = 0;
};

TEST_F(ConnectionCheckTest, TunnelInBetweenSkipsEveryStep) {
  auto probes = connected();
  // Null stands for a tunnel neither up nor down. The check then judges nothing and reports all
  // four steps as skipped.
  probes.tunnelUp = []() -> async::Task<std::optional<bool>> { co_return std::nullopt; };
  std::vector<std::pair<ConnectionCheckStep, StepResult>> told;
  ConnectionCheckOptions options;
  options.onStep = [&](ConnectionCheckStep s, StepResult r) { told.emplace_back(s, r); };
  const auto result = run(ConnectionCheck::run(false, probes, "tolvanOrvix", "101", options));
  EXPECT_EQ(result.outcome, ConnectionCheckOutcome({V::inconclusive, A::contactSupport}));
  ASSERT_EQ(told.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    // The callback must come once for each step and in the order of the enum, whose values are 0
    // to 3.
    EXPECT_EQ(told[i].first, ConnectionCheckStep(i));
    EXPECT_EQ(told[i].second, R::skipped);
  }
  EXPECT_TRUE(resolved.isEmpty());
  options.vpnSelected = false;
  EXPECT_EQ(run(ConnectionCheck::run(false, probes, "", "", options)).outcome.verdict,
            V::noVpnSelected);
}

TEST_F(ConnectionCheckTest, ConnectedVerdicts) {
  // Every name answers: working, DNS full.
  auto result = run(ConnectionCheck::run(false, connected(), "tolvanOrvix", "101"));
  EXPECT_EQ(result.outcome, ConnectionCheckOutcome({V::working, A::none}));
  EXPECT_EQ(result.dnsScope, DnsScope::full);
  EXPECT_EQ(result.exitIp, "203.0.113.4");
  EXPECT_EQ(result.apiBase, "https://api.own.test/api");
  // The own name is taken from the configured API address, while the public ones come from
  // checkPublicHosts.
  EXPECT_TRUE(resolved.contains("api.own.test") && resolved.contains("resolver.test"));

  // The public names refused: DNS blocked but for the own names.
  refused = {"www.vendor-a.test", "www.vendor-b.test", "resolver.test"};
  result = run(ConnectionCheck::run(false, connected(), "tolvanOrvix", "101"));
  EXPECT_EQ(result.outcome, ConnectionCheckOutcome({V::dnsBlocked, A::reconnect}));
  EXPECT_EQ(result.dnsScope, DnsScope::ownOnly);

  // The capture routes gone: the exit says nothing, the routes do.
  refused.clear();
  auto probes = connected();
  probes.routesCaptured = []() -> async::Task<bool> { co_return false; };
  ConnectionCheckOptions options;
  // The expected exit is the very address the trace reports, so judging by addresses alone would
  // find no leak. Only the missing routes can produce one.
  options.expectedExitIps = {"203.0.113.4"};
  result = run(ConnectionCheck::run(false, probes, "tolvanOrvix", "101", options));
  EXPECT_EQ(result.outcome, ConnectionCheckOutcome({V::trafficBypassesVpn, A::reconnect}));
  EXPECT_EQ(result.leakReason, LeakReason::routes);
  const QString report = ConnectionCheck::buildSupportReport(result, "1.2.3", "setup", "ethernet");
  // Split so that whole lines are compared; a search in the full text would also accept a longer
  // line containing the same words.
  const QStringList lines = report.split('\n');
  EXPECT_TRUE(lines.contains("leak: yes")) << report.toStdString();
  EXPECT_TRUE(lines.contains("leak_reason: routes"));
  EXPECT_TRUE(lines.contains("failed_step: routes"));
  EXPECT_EQ(lines.last(), "routes: bypass");

  // An adapter without DNS fails the DNS step whatever resolves.
  probes = connected();
  probes.tunnelAdapter = []() -> async::Task<TunnelAdapterState> {
    co_return TunnelAdapterState::noDns;
  };
  result = run(ConnectionCheck::run(false, probes, "tolvanOrvix", "101"));
  // Every name resolves in this run, so the failure comes from the adapter alone, and the verdict
  // names the adapter rather than blocked DNS.
  EXPECT_EQ(result.facts.dns, R::failed);
  EXPECT_EQ(result.outcome.verdict, V::tunnelAdapterNotReady);
}

TEST_F(ConnectionCheckTest, DisconnectedChecksTheNetworkWithoutVpn) {
  std::vector<std::pair<ConnectionCheckStep, StepResult>> told;
  ConnectionCheckOptions options;
  options.onStep = [&](ConnectionCheckStep s, StepResult r) { told.emplace_back(s, r); };
  auto result = run(ConnectionCheck::run(false, disconnected(), "wireguard", "101", options));
  EXPECT_EQ(result.outcome, ConnectionCheckOutcome({V::tunnelNotUp, A::connect}));
  EXPECT_EQ(linkAsked, 0);  // the network answered: no need to ask
  // A check without the tunnel stores the exit it saw as the direct address. It outlives the
  // check, and the connected run below is compared with it.
  EXPECT_EQ(ConnectionCheck::directExitIp(), "203.0.113.4");
  // Only two steps are told. With the tunnel down the later ones are left out, unlike the
  // in-between case, which reports them as skipped.
  EXPECT_EQ(told, (std::vector<std::pair<ConnectionCheckStep, StepResult>>{
                      {ConnectionCheckStep::withoutVpn, R::passed},
                      {ConnectionCheckStep::tunnel, R::failed}}));

  // Later, connected with the same exit: traffic leaves beside the tunnel.
  result = run(ConnectionCheck::run(false, connected(), "wireguard", "101"));
  EXPECT_EQ(result.outcome.verdict, V::trafficBypassesVpn);
  EXPECT_EQ(result.leakReason, LeakReason::exitIsDirectIp);

  // Nothing answers and no link is up.
  auto probes = disconnected();
  probes.apiReachable = []() -> async::Task<std::optional<QString>> { co_return std::nullopt; };
  // With neither the trace nor the API answering, the network counts as failed, although the
  // resolve probe would still answer. Only then is the device link asked about, which takes the
  // count from 0 to 1.
  trace.reset();
  result = run(ConnectionCheck::run(true, probes, "wireguard", "101"));
  EXPECT_EQ(linkAsked, 1);
  EXPECT_EQ(result.outcome, ConnectionCheckOutcome({V::noDeviceInternet, A::checkDeviceNetwork}));

  // The last connect result, when read, replaces the caller's flag.
  options = {};
  options.readConnectResult = [] { return std::optional(ConnectResult::superseded); };
  // The first argument says that the last connect failed. The result read through the option is
  // superseded, which is no failure, and it wins.
  result = run(ConnectionCheck::run(true, disconnected(), "wireguard", "101", options));
  EXPECT_FALSE(result.facts.connectFailed());
}

TEST_F(ConnectionCheckTest, SilentProbeIsNoAnswerAfterSixSeconds) {
  // Both silent probes wait on this one completer, so a single completion below releases them
  // together.
  auto never = async::Completer<std::optional<ConnectionTrace>>::create();
  auto probes = connected();
  probes.egressTrace = [never]() -> async::Task<std::optional<ConnectionTrace>> {
    co_return co_await *never;
  };
  probes.apiReachable = [never]() -> async::Task<std::optional<QString>> {
    co_await *never;
    co_return std::nullopt;
  };
  const auto result = run(ConnectionCheck::run(false, probes, "tolvanOrvix", "101"));
  EXPECT_EQ(result.facts.egress, R::failed);
  EXPECT_EQ(result.outcome.verdict, V::noEgress);
  // The API is asked only after the trace has run out of time, so the two limits add up: 6 s + 6 s
  // = 12000 ms. Asked side by side they would end at 6000 ms.
  EXPECT_EQ(now, 12000ms);  // the trace's 6 s, then the API's
  never->complete(ConnectionTrace{"198.51.100.1", ""});  // late: changes nothing
  settle();
}

TEST_F(ConnectionCheckTest, TraceParse) {
  EXPECT_EQ(ConnectionTrace::parse("fl=1\nip =  198.51.100.7 \nloc=NL\nip=203.0.113.9\n"),
            (ConnectionTrace{"203.0.113.9", "NL"}));
  // The line starts with "=", so its key is empty and the address after it is not read as an ip.
  // Without an ip there is no trace, even when a country is given.
  EXPECT_EQ(ConnectionTrace::parse("h=x\n=ip=1.2.3.4\nloc=DE"), std::nullopt);
  EXPECT_EQ(ConnectionTrace::parse("ip=\nloc=DE"), std::nullopt);
  // A missing country is left empty rather than failing the parse, and a private address is
  // accepted as it stands.
  EXPECT_EQ(ConnectionTrace::parse("ip= 10.0.0.1"), (ConnectionTrace{"10.0.0.1", ""}));
}

TEST_F(ConnectionCheckTest, SupportReport) {
  ConnectionCheckResult r;
  // A fixed moment in UTC, so the expected "at:" line does not depend on the clock or time zone of
  // the machine.
  r.at = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);
  r.tookMs = 840;
  r.protocol = "tolvanOrvix";
  r.serviceId = "101";
  r.location = "Frankfurt";
  // Replaces the whole struct, so it has to come before the single facts set below, and evaluate()
  // after them all.
  r.facts = facts(R::skipped, R::passed, R::passed, R::passed);
  r.facts.relayEnabled = true;
  r.facts.tunnelAdapter = TunnelAdapterState::ready;
  r.facts.leak = LeakStatus::none;
  r.dnsScope = DnsScope::full;
  r.outcome = evaluate(r.facts);
  r.exitIp = "203.0.113.4";
  r.exitCountry = "DE";
  r.apiBase = "https://api.own.test/api";
  r.notes = {"routes: tunnel"};
  // The order of the lines is part of the expectation, with the notes last and unchanged. A
  // working check has no failed_step or leak_reason line.
  EXPECT_EQ(ConnectionCheck::buildSupportReport(r, "1.2.3", "setup", "wifi").toStdString(),
            "TolvanVPN connection check\n"
            "verdict: working\n"
            "advice: none\n"
            "at: 2026-05-28T20:26:40.000Z\n"
            "took_ms: 840\n"
            "without_vpn: SKIP\ntunnel: OK\ndns: OK\negress: OK\n"
            "protocol: tolvanOrvix\nservice: 101\nlocation: Frankfurt\n"
            "relay: on\n"
            "dns_scope: full\n"
            "adapter: ready\n"
            "exit: 203.0.113.4 (DE)\n"
            "leak: no\n"
            "api: https://api.own.test/api\n"
            "platform: linux\n"
            "version: 1.2.3\ninstall: setup\nnetwork: wifi\n"
            "routes: tunnel");
  // The verdict is found on any line of the report but must fill that line: the trailing X in the
  // second case falls back to the general key.
  EXPECT_EQ(ConnectionCheck::connectionCheckSupportIntroKey("a\nverdict: noVpnSelected\nb"),
            "connection_check_support_intro_no_vpn");
  EXPECT_EQ(ConnectionCheck::connectionCheckSupportIntroKey("verdict: noVpnSelectedX"),
            "connection_check_support_intro");
}

TEST_F(ConnectionCheckTest, SmallReaders) {
  using J = nlohmann::json;
  EXPECT_TRUE(ConnectionCheck::splitSendsOthersDirect(
      J{{"entry_service_id", "svc-1"}, {"others", "direct"}}, "svc-1"));
  // A numeric id in the JSON matches the same number given as text.
  EXPECT_TRUE(
      ConnectionCheck::splitSendsOthersDirect(J{{"entry_service_id", 42}, {"others", "direct"}}, "42"));
  EXPECT_FALSE(ConnectionCheck::splitSendsOthersDirect(
      J{{"entry_service_id", "svc-1"}, {"others", "svc-2"}}, "svc-1"));
  EXPECT_FALSE(ConnectionCheck::splitSendsOthersDirect(
      J{{"entry_service_id", "svc-2"}, {"others", "direct"}}, "svc-1"));
  // A missing entry id must not equal an empty service id, or a configuration without an entry
  // would count as a split.
  EXPECT_FALSE(ConnectionCheck::splitSendsOthersDirect(J{{"others", "direct"}}, ""));
  EXPECT_FALSE(ConnectionCheck::splitSendsOthersDirect(J::array(), "svc-1"));

  // The flags count only when `known` is true, and each must be a real boolean: "yes" for dns
  // gives unknown, not ready. A missing address and missing DNS have states of their own.
  const std::pair<J, TunnelAdapterState> adapters[] = {
      {J(), TunnelAdapterState::unknown},
      {J{{"known", false}, {"ipv4", true}, {"dns", true}}, TunnelAdapterState::unknown},
      {J{{"known", true}, {"ipv4", false}, {"dns", true}}, TunnelAdapterState::noAddress},
      {J{{"known", true}, {"ipv4", true}, {"dns", true}}, TunnelAdapterState::ready},
      {J{{"known", true}, {"ipv4", true}, {"dns", false}}, TunnelAdapterState::noDns},
      {J{{"known", true}, {"ipv4", true}, {"dns", "yes"}}, TunnelAdapterState::unknown}};
  for (const auto& [answer, state] : adapters)
    EXPECT_EQ(ConnectionCheck::tunnelAdapterStateFrom(answer), state) << answer.dump();

  // Loopback and tunnel adapters, the program's own and general ones such as wg0 or tun0, are no
  // device link. One other interface is enough, whatever stands beside it.
  const std::pair<QStringList, bool> links[] = {
      {{}, false},
      {{"lo", "wg0"}, false},
      {{"TolvanVPN-ORVIX", "TolvanVPN-OVPN", "TolvanVPN-AWG", "wintun", "tun0"}, false},
      {{"lo", "enp3s0"}, true},
      {{"wlp2s0"}, true}};
  for (const auto& [names, link] : links)
    EXPECT_EQ(ConnectionCheck::hasDeviceLink(names), link) << names.join(',').toStdString();
}

TEST_F(ConnectionCheckTest, DefinitelyOffline) {
  auto& p = ConnectionCheck::platform();
  QStringList up = {"lo", "TolvanVPN-ORVIX"};
  // Reads `up` by reference, so the test changes the interfaces between runs by assigning to it.
  p.interfaceNames = [&up]() -> async::Task<QStringList> { co_return up; };
  int lookups = 0;
  bool answers = false;
  auto gate = async::Completer<>::create();
  // The lookup is counted before it waits, so hanging ones count too. `gate` is captured by
  // reference: putting a new completer in it makes later lookups hang again.
  p.resolve = [&](QString) -> async::Task<bool> {
    ++lookups;
    co_await *gate;
    co_return answers;
  };
  p.egressTrace = []() -> async::Task<std::optional<ConnectionTrace>> { co_return std::nullopt; };
  p.apiReachable = []() -> async::Task<std::optional<QString>> { co_return std::nullopt; };

  // Only the program's own adapter is left: offline without asking anyone.
  EXPECT_TRUE(run(ConnectionCheck::definitelyOffline()));
  EXPECT_EQ(lookups, 0);

  // A reconnect hold makes nothing offline.
  p.reconnectHoldLive = [] { return true; };
  // The interfaces are still only the program's own, which gave offline a moment ago, so the hold
  // alone turns the answer round.
  EXPECT_FALSE(run(ConnectionCheck::definitelyOffline()));
  p.reconnectHoldLive = [] { return false; };

  // A device link: offline once all four probes failed.
  up = {"enp3s0"};
  gate->complete();
  EXPECT_TRUE(run(ConnectionCheck::definitelyOffline()));
  // Two lookups, the trace and the API make up the four probes. The runs before this one asked for
  // no name at all.
  EXPECT_EQ(lookups, 2);
  // Resolving names is enough to be online, even while the trace and the API still give nothing.
  answers = true;
  EXPECT_FALSE(run(ConnectionCheck::definitelyOffline()));

  // Probes that hang: online after 6 s, as doubt.
  gate = async::Completer<>::create();
  const milliseconds start = now;
  EXPECT_FALSE(run(ConnectionCheck::definitelyOffline()));
  // Measured as a difference because the clock carries on from earlier runs. The two hanging
  // lookups share one 6 s limit; one after the other they would take 12000 ms.
  EXPECT_EQ(now - start, 6000ms);
  // Lets the hanging lookups finish while the local variables they refer to still exist.
  gate->complete();
  settle();
}

}  // namespace
}  // namespace tolvan::services
