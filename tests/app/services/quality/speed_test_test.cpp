// Speed tests through the tunnel: the lease journal and the server clock it
// is timed by, the runner's outcomes over a scripted point and lease, and a
// whole test against the testbed's lease service and measurement point.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "app/services/my_api.h"
#include "app/services/quality/speed_test_runner.h"
#include "app/services/speed_recovery.h"
#include "app/services/speed_server_clock.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::services {
namespace {

using nlohmann::json;
using async::waitFor;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;
using namespace std::chrono_literals;

// Thirty-two hex digits with no dashes. The runner tests below give the same id in dashed form and
// expect the reserve port to receive this one.
const std::string kDevice = "0f3c2a9e5d1b4c7a9e2f8a6b4c3d2e1f";
const std::string kLeaseId(32, 'a');
const std::string kLeaseToken(64, 'b');

// Turns a refusal into its reason, so a step that completes gives an empty QString. Only
// SpeedRecoveryFailure is caught; another exception leaves the helper and fails the test.
QString codeOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const SpeedRecoveryFailure& e) {
    return e.reason;
  }
  return {};
}

// The journal over an in-memory store and scripted backend calls.
class LeaseJournal : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, so two journals made in one test share the stored text, the
  // sent list and the receipt. Making a second journal is therefore a restart: its memory is new
  // and the record is still there.
  std::unique_ptr<SpeedRecoveryJournal> make() {
    SpeedRecoveryJournal::Wiring w;
    w.read = [this]() -> async::Task<std::optional<QString>> { co_return stored; };
    w.write = [this](QString text) -> async::Task<void> {
      stored = text;
      co_return;
    };
    w.remove = [this]() -> async::Task<void> {
      stored.reset();
      co_return;
    };
    // A constant deadline makes recovery_not_after, and with it the recovery id, a value the test
    // can compute itself.
    w.deadline = [] { return qint64{1'700'000'120}; };
    // Logs just the first four characters of the id, enough to tell a recovery from a lease or a
    // release. A body without an id would log "recover " alone.
    w.recoveryRelease = [this](json body, SpeedRecoveryOwner) -> async::Task<json> {
      sent.push_back("recover " + body.value("recovery_id", std::string()).substr(0, 4));
      co_return receipt;
    };
    w.freshClock = [](SpeedRecoveryOwner) -> async::Task<void> { co_return; };
    // Each random byte is 0x5a, so the 32-byte key is known in advance as 64 hex digits and the
    // proof can be worked out again in the test.
    w.random = [](int n) { return QByteArray(n, '\x5a'); };
    return std::make_unique<SpeedRecoveryJournal>(std::move(w));
  }
  json reserve(SpeedRecoveryJournal& j, const std::string& device = kDevice,
               const std::string& region = "fra") {
    // The coroutine reads its captures through this closure, so the closure is a named local that
    // lives until waitFor returns.
    SpeedRecoveryJournal::Request lease = [this](json body) -> async::Task<json> {
      sent.push_back("lease");
      lastBody = body;
      co_return json{{"recovery_supported", true}, {"id", kLeaseId}, {"token", kLeaseToken}};
    };
    return waitFor(
        j.reserve(QString::fromStdString(device), owner, lease, QString::fromStdString(region)));
  }
  // The token goes to the journal, which decides whether the call is made at all. The call itself
  // adds "release" to the list, so an empty list means that the journal refused first.
  void release(SpeedRecoveryJournal& j, const std::string& token = kLeaseToken) {
    std::function<async::Task<json>()> call = [this]() -> async::Task<json> {
      sent.push_back("release");
      co_return receipt;
    };
    waitFor(j.release(QString::fromStdString(kLeaseId), owner, call,
                      QString::fromStdString(token)));
  }

  // What the secure store would hold. Empty means no record, the state after a confirmed release
  // or after a broken record is deleted.
  std::optional<QString> stored;
  std::vector<std::string> sent;
  // The answer to both the recovery call and the release call. An empty object stands for a reply
  // that confirms nothing.
  json receipt{{"released", true}};
  json lastBody;
  SpeedRecoveryOwner owner{QStringLiteral("binding-1"), [] { return true; }};
};

TEST_F(LeaseJournal, AReservationAfterARestartGivesTheOldLeaseBackFirst) {
  auto first = make();
  reserve(*first);
  ASSERT_TRUE(stored);
  const json record = json::parse(stored->toStdString());
  EXPECT_EQ(record["v"], 1);
  EXPECT_EQ(record["recovery_not_after"], 1'700'000'120);
  // The id is derived from the device, the region, the deadline and the random key, so it is
  // computed here from the same four inputs and compared with the stored one.
  EXPECT_EQ(record["recovery_id"],
            SpeedRecoveryJournal::proofId(kDevice, "fra", 1'700'000'120,
                                          QByteArray(32, '\x5a').toHex().toStdString()));
  EXPECT_EQ(lastBody["recovery_id"], record["recovery_id"]);
  EXPECT_FALSE(lastBody.contains("owner_binding")) << "the binding stays on the device";

  // A restart: no lease in memory, the record in the store. A receipt that
  // does not say "released" stops the reservation before any lease request.
  auto restarted = make();
  sent.clear();
  receipt = json::object();
  // The recovery call is made and answered without "released", so the reservation ends before the
  // lease request, and the single entry in the list shows it.
  EXPECT_EQ(codeOf([&] { reserve(*restarted); }), "release_pending");
  EXPECT_EQ(sent, (std::vector<std::string>{"recover " + record["recovery_id"].get<std::string>().substr(0, 4)}));
  receipt = {{"released", true}};
  sent.clear();
  // The refused attempt must have kept its record: this one sends two calls, the recovery for the
  // old lease and then the new lease request.
  reserve(*restarted);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], "lease");
}

TEST_F(LeaseJournal, OneLeaseAtATimeAndOnlyItsOwnTokenReleasesIt) {
  auto j = make();
  reserve(*j);
  // The same journal still holds the first lease in memory, so a second reservation is refused
  // until that lease is released.
  EXPECT_EQ(codeOf([&] { reserve(*j); }), "release_pending");
  sent.clear();
  EXPECT_EQ(codeOf([&] { release(*j, std::string(64, 'c')); }), "release_pending");
  EXPECT_TRUE(sent.empty()) << "nothing is sent for another token";
  receipt = json::object();
  // This release has the right token and is sent, but the receipt confirms nothing. The record
  // stays, so the lease can still be given back by a later try.
  EXPECT_EQ(codeOf([&] { release(*j); }), "release_pending") << "no receipt";
  EXPECT_TRUE(stored);
  receipt = {{"released", true}};
  release(*j);
  EXPECT_FALSE(stored);
  // The lease is gone by now, so this refusal is about the device id alone: "dev-1" does not have
  // the form of kDevice.
  EXPECT_EQ(codeOf([&] { reserve(*j, "dev-1"); }), "invalid_request");
}

// The speed test leases under a measurement region, the best-location test
// under the package's location, a host name; anything else makes no record
// and no request.
TEST_F(LeaseJournal, ARegionIsAMeasurementRegionOrALowerCaseHostName) {
  // The refused names each break one rule: an upper-case letter, a single character, an empty
  // label at the end or in the middle, a label that starts or ends with a dash, a line break, and
  // one label of 26 letters.
  const std::vector<std::pair<std::string, bool>> regions{
      {"fra", true},          {"de-fra-1", true},        {"fra.probe.test", true},
      {"a1.b-2.example", true}, {"A1", false},           {"f", false},
      {"fra.", false},        {"fra..test", false},      {"-fra.test", false},
      {"fra-.test", false},   {"fra.Probe.test", false}, {"fra\nx", false},
      {std::string(26, 'a'), false},
  };
  for (const auto& [region, accepted] : regions) {
    // Each region gets a new journal and an empty store. Otherwise the lease of an accepted region
    // would make the next reservation recover first, and the count of one request would not hold.
    auto j = make();
    stored.reset();
    sent.clear();
    const QString code = codeOf([&] { reserve(*j, kDevice, region); });
    // An accepted region gives the empty code of codeOf, and a refused one must stop before
    // anything is sent.
    EXPECT_EQ(code, accepted ? QString() : QStringLiteral("invalid_request")) << region;
    EXPECT_EQ(sent.size(), accepted ? 1u : 0u) << region;
    if (accepted) {
      EXPECT_EQ(json::parse(stored->toStdString())["region"], region);
    }
  }
}

// A record that does not validate can prove nothing: it fails the one
// reservation that finds it and is deleted, so the next one goes on.
TEST_F(LeaseJournal, ARecordThatDoesNotValidateFailsOnceAndGoes) {
  for (const std::string& change : {std::string("v"), std::string("proof")}) {
    auto j = make();
    reserve(*j);
    json record = json::parse(stored->toStdString());
    // The two changes break the record in different ways. Version 2 is not the version the journal
    // writes, and another key of the same length no longer yields the stored recovery_id.
    if (change == "v") record["v"] = 2;
    else record["recovery_key"] = std::string(64, '0');
    stored = QString::fromStdString(record.dump());
    auto restarted = make();
    EXPECT_EQ(codeOf([&] { reserve(*restarted); }), "journal_unavailable") << change;
    EXPECT_FALSE(stored) << change;
    sent.clear();
    reserve(*restarted);
    // Only the lease request goes out. Nothing is recovered for the deleted record, because its
    // contents could not be relied on.
    EXPECT_EQ(sent, std::vector<std::string>{"lease"}) << change;
    // The reservation above has just written a good record, which would make the first reserve of
    // the next round start with a recovery.
    stored.reset();
  }
}

TEST(SpeedClock, ObservesOnlyFreshCanonicalDatesFor30Seconds) {
  qint64 mono = 0;
  SpeedServerClock clock([&mono] { return mono; });
  const QString base = QStringLiteral("https://api.test");
  const QUrl url(base + QStringLiteral("/health"));
  const QString date = QStringLiteral("Tue, 14 Nov 2023 22:13:20 GMT");  // 1,700,000,000 s
  const auto observe = [&](std::optional<QString> age, QString d) {
    // Clears what an earlier call left behind; without this an accepted date would make a later
    // refused one look accepted.
    clock.forget();
    clock.observe(age, base, d, base, 100, 200, url);
    return clock.current(base).has_value();
  };
  // An age other than zero means a cached reply whose date is old, and an age that is no number is
  // refused too. A missing age or "0" passes, as the last two calls show.
  EXPECT_FALSE(observe(QStringLiteral("5"), date));
  EXPECT_FALSE(observe(QStringLiteral("soon"), date));
  // The same moment with a two-digit year, which is not the canonical form of an HTTP date.
  EXPECT_FALSE(observe(std::nullopt, QStringLiteral("Tue, 14 Nov 23 22:13:20 GMT")));
  EXPECT_TRUE(observe(std::nullopt, date));
  EXPECT_TRUE(observe(QStringLiteral("0"), date));
  mono = 2'500;
  // The last accepted date was 1,700,000,000 s. With the counter moved on to 2,500 ms, the
  // deadline is 122 s after that date, in whole seconds.
  EXPECT_EQ(clock.fixedDeadline(base), 1'700'000'122);
  // At 31 s the observation is past its 30 s, so the clock has no time to give until another date
  // is observed.
  mono = 31'000;
  EXPECT_FALSE(clock.current(base));
}

// A point and a lease that do what the test says.
class ScriptedTransport : public TunnelSpeedTransport {
 public:
  // Entry n answers ping n, counted from one. A ping past the end of the list gets nullopt, which
  // the runner counts as lost, so an empty list loses them all.
  std::vector<std::optional<std::int64_t>> rtts;
  // Runs after the counter has gone up, so the hook sees the number of the ping in progress.
  std::function<void()> onPing;
  std::optional<SpeedDownload> result;
  std::exception_ptr failure;
  async::Task<std::optional<std::int64_t>> ping(SpeedGrant, std::chrono::milliseconds) override {
    ++pings;
    if (onPing) onPing();
    const auto rtt = pings <= static_cast<int>(rtts.size()) ? rtts[pings - 1] : std::nullopt;
    co_return rtt;
  }
  async::Task<SpeedDownload> download(SpeedGrant, std::int64_t bytes, std::chrono::milliseconds,
                                      std::function<bool()>) override {
    budget = bytes;
    // A scripted failure wins over a scripted result. The budget is noted before it, so a test can
    // read it in either case.
    if (failure) std::rethrow_exception(failure);
    co_return result.value_or(SpeedDownload{});
  }
  int pings = 0;
  std::int64_t budget = 0;
};

// A plain struct and not only a fixture, so that one test can build a fresh bed for each case. The
// ports capture its address, so a bed must stay in place and outlive its runner.
struct RunnerBed {
  SpeedTestRunner make() {
    SpeedTestRunner::Ports p;
    p.deviceId = []() -> async::Task<QString> {
      co_return QStringLiteral("0f3c2a9e-5d1b-4c7a-9e2f-8a6b4c3d2e1f");
    };
    p.transport = [this] { return transport; };
    p.monotonicMs = [this] { return mono; };
    p.sleep = [this](std::chrono::milliseconds d) -> async::Task<> {
      // The index is taken before the wait is added: the first wait uses holds[0], the second
      // holds[1], and a wait beyond the list returns at once without any real time passing.
      const size_t n = sleeps.size();
      sleeps.push_back(d);
      if (n < holds.size()) co_await *holds[n];
    };
    p.reserve = [this](QString device, QString region, std::shared_ptr<http::CancelToken> token,
                       ScopePtr, std::function<bool()>) -> async::Task<json> {
      // Noted before the gate and the error, so "reserved" says that a lease was asked for, not
      // that one was given.
      reserved.push_back(region.toStdString());
      EXPECT_EQ(device.toStdString(), kDevice);
      leaseToken = token;
      if (leaseGate) co_await *leaseGate;
      // The time a lease takes is added to the hand-set counter only after the gate opens. A reply
      // of 9,000 ms therefore eats into the test's time without any waiting.
      mono += leaseMs;
      if (leaseError) std::rethrow_exception(leaseError);
      co_return grant;
    };
    p.release = [this](QString id, QString, ScopePtr) -> async::Task<void> {
      released.push_back(id.toStdString());
      co_return;
    };
    // The scripted grant expires at 1,000, well above this bound, so expiry does not decide any
    // outcome here.
    p.hasTime = [](qint64 expires) { return expires > 100; };
    return SpeedTestRunner(std::move(p));
  }
  std::optional<SpeedTestRunner::Json> run(SpeedTestRunner& r, SpeedTestRequest request) {
    return waitFor(r.run(std::move(request), [] { return true; }, [this] { return tunnelUp; }));
  }
  static SpeedTestRequest request(std::optional<QString> region = QStringLiteral("fra")) {
    SpeedTestRequest q;
    q.trigger = SpeedTestTrigger::agent;
    q.serviceId = QStringLiteral("101");
    q.protocol = QStringLiteral("tolvan-orvix");
    q.network = QStringLiteral("cellular");
    q.region = std::move(region);
    // The budget depends on the trigger and the network. For the agent the tests below expect
    // 2,097,152 bytes on cellular and 5,242,880 on ethernet.
    q.budget = *SpeedTestBudget::forTrigger(SpeedTestTrigger::agent, q.network);
    q.requestId = 7;
    return q;
  }

  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  qint64 mono = 0;
  qint64 leaseMs = 200;
  bool tunnelUp = true;
  // A grant the runner accepts: an https URL with an address, a port and no path, and a cap of
  // exactly 64 MiB. The cases below spoil one of these at a time.
  json grant{{"id", kLeaseId},   {"token", kLeaseToken},
             {"url", "https://198.51.100.7:19443"},
             {"certificate_pem", "pem"}, {"max_bytes", 67'108'864},
             {"expires", 1'000}};
  std::exception_ptr leaseError;
  // Null lets the reserve port answer at once. When set, the reply waits until the test completes
  // it.
  std::shared_ptr<async::Completer<>> leaseGate;
  // The waits the runner makes, in order; a wait without a hold ends at once.
  std::vector<std::shared_ptr<async::Completer<>>> holds;
  std::shared_ptr<http::CancelToken> leaseToken;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> reserved;
  std::vector<std::string> released;
};
class SpeedRunner : public ::testing::Test, public RunnerBed {};

TEST_F(SpeedRunner, AMeasuredDownloadWithItsPingsAndTheLeaseGiven) {
  auto r = make();
  transport->rtts = {30, 10, 20};
  // Of the 2,097,152 bytes received, 2,000,000 count for the rate. In 800 ms that is 16,000,000
  // bits, or 20,000 kbps, while bytes_down reports the full amount.
  transport->result = SpeedDownload{2'097'152, 2'000'000, 800ms, false};
  const auto props = run(r, request());
  ASSERT_TRUE(props);
  EXPECT_EQ((*props)["result"], "ok");
  EXPECT_FALSE(props->contains("reason"));
  EXPECT_EQ((*props)["down_kbps"], 20'000);
  EXPECT_EQ((*props)["bytes_down"], 2'097'152);
  EXPECT_EQ((*props)["rtt_ms"], 20);
  // The mean step between answered pings in the order they came: 30 to 10 is 20, 10 to 20 is 10,
  // and half of 30 is 15. The rtt above is the median, 20.
  EXPECT_EQ((*props)["jitter_ms"], 15);
  // 5 of 8 is 62.5 percent, rounded up.
  EXPECT_EQ((*props)["loss_pct"], 63) << "5 of 8 pings unanswered";
  EXPECT_EQ((*props)["request_id"], 7);
  EXPECT_EQ((*props)["via"], "tunnel");
  EXPECT_EQ(transport->budget, 2'097'152) << "cellular, agent";
  EXPECT_EQ(released, std::vector<std::string>{kLeaseId});
}

TEST_F(SpeedRunner, OutcomesOfTheWaysATestEnds) {
  // "leased" says that the reserve port was called and "released" that the release port was. They
  // differ when the reservation itself fails.
  struct Case {
    const char* name;
    std::function<void(RunnerBed&)> setUp;
    std::string result;
    std::string reason;
    bool leased;
    bool released;
  };
  const std::vector<Case> cases = {
      {"region A1 makes no call", [](RunnerBed& t) { t.grant = json(); }, "no_lease", "region_unknown",
       false, false},
      {"tunnel down", [](RunnerBed& t) { t.tunnelUp = false; }, "no_vpn", "vpn_down", false, false},
      {"byte cap one short", [](RunnerBed& t) { t.grant["max_bytes"] = 67'108'863; }, "failed",
       "invalid_grant", true, true},
      {"port 443", [](RunnerBed& t) { t.grant["url"] = "https://198.51.100.7:443"; }, "failed",
       "invalid_grant", true, true},
      {"a host name", [](RunnerBed& t) { t.grant["url"] = "https://point.test:19443"; }, "failed",
       "invalid_grant", true, true},
      {"a path", [](RunnerBed& t) { t.grant["url"] = "https://198.51.100.7:19443/"; }, "failed",
       "invalid_grant", true, true},
      {"busy", [](RunnerBed& t) {
         // The port is called and throws, so there is no lease id and nothing to give back.
         t.leaseError = std::make_exception_ptr(SpeedRecoveryFailure(QStringLiteral("busy")));
       }, "no_lease", "busy", true, false},
      {"one chunk only",
       [](RunnerBed& t) { t.transport->result = SpeedDownload{2'097'152, 0, 0ms, false}; }, "failed",
       "short_sample", true, true},
      {"cut by the deadline",
       [](RunnerBed& t) { t.transport->result = SpeedDownload{1'500'000, 1'400'000, 7'000ms, true}; },
       "ok", "time_cap", true, true},
      {"bad download", [](RunnerBed& t) {
         // The kind of exception decides the result. SpeedFailure ends as "failed" and SpeedAbort
         // as "aborted", each with its own reason, and a transport error marked as TLS becomes
         // "tls_failed". The lease is given back after all three.
         t.transport->failure = std::make_exception_ptr(SpeedFailure("invalid_download"));
       }, "failed", "invalid_download", true, true},
      {"tunnel gone during the download", [](RunnerBed& t) {
         t.transport->failure = std::make_exception_ptr(SpeedAbort("vpn_down"));
       }, "aborted", "vpn_down", true, true},
      {"tls", [](RunnerBed& t) {
         t.transport->failure = std::make_exception_ptr(SpeedTransportError(true, "handshake"));
       }, "failed", "tls_failed", true, true},
      {"9 s into the lease: no pings, the download still runs", [](RunnerBed& t) { t.leaseMs = 9'000; },
       "ok", "", true, true},
  };
  for (const Case& c : cases) {
    RunnerBed t;
    // The good download is set before the case's own set-up, so a case changes only what it is
    // about.
    t.transport->result = SpeedDownload{2'097'152, 2'000'000, 800ms, false};
    c.setUp(t);
    auto r = t.make();
    const auto props =
        t.run(r, request(std::string(c.name).rfind("region", 0) == 0 ? QStringLiteral("A1")
                                                                      : QStringLiteral("fra")));
    ASSERT_TRUE(props) << c.name;
    EXPECT_EQ((*props)["result"], c.result) << c.name;
    // A report without a reason reads as an empty text here, which is how the table writes a clean
    // "ok".
    EXPECT_EQ(props->value("reason", std::string()), c.reason) << c.name;
    EXPECT_EQ(!t.reserved.empty(), c.leased) << c.name;
    EXPECT_EQ(!t.released.empty(), c.released) << c.name;
  }
  // Repeats the 9 s case to look at the pings, which the table does not cover. With none sent the
  // loss is left out, since there is nothing to take a percentage of.
  RunnerBed late;
  late.leaseMs = 9'000;
  auto r = late.make();
  const auto props = late.run(r, request());
  EXPECT_EQ(late.transport->pings, 0);
  EXPECT_FALSE(props->contains("loss_pct"));
}

TEST_F(SpeedRunner, AHeldLeaseTimesOutAndALateOneIsGivenBack) {
  // No reply at all: the grace ends too, and the request is cancelled.
  leaseGate = async::Completer<>::create();
  auto r = make();
  auto props = run(r, request());
  EXPECT_EQ((*props)["result"], "timeout");
  EXPECT_EQ((*props)["reason"], "lease_timeout");
  // The fixture has no holds, so both waits end at once: first the time left for the lease, then
  // the 30 s of grace for a late reply. Only after the second is the request cancelled.
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[1], 30'000ms);
  ASSERT_TRUE(leaseToken);
  EXPECT_TRUE(leaseToken->isCancelled());
  EXPECT_TRUE(released.empty());

  // The reply comes within the grace: still a time-out, and that lease goes back.
  RunnerBed t;
  t.leaseGate = async::Completer<>::create();
  // The first hold is completed by the test to make the lease time out. The second is left open,
  // so the grace lasts until the reply arrives.
  t.holds = {async::Completer<>::create(), async::Completer<>::create()};
  auto runner = t.make();
  auto task = runner.run(request(), [] { return true; }, [] { return true; });
  t.holds[0]->complete();  // the time left passes
  // Runs the event loop until the runner asks for its second wait, which shows that the grace has
  // begun. The reply must not be let go earlier, or it could count as in time. The round limit
  // keeps a failure from hanging the test.
  for (int i = 0; i < 10'000 && t.sleeps.size() < 2; ++i) QCoreApplication::processEvents();
  ASSERT_EQ(t.sleeps.size(), 2u);
  t.leaseGate->complete();  // the reply, within the grace
  props = waitFor(std::move(task));
  EXPECT_EQ((*props)["reason"], "lease_timeout");
  EXPECT_EQ(t.released, std::vector<std::string>{kLeaseId});
  // The request had already ended with a reply, so there was nothing to cancel; the lease it
  // brought is released instead.
  EXPECT_FALSE(t.leaseToken->isCancelled());
}

TEST_F(SpeedRunner, ACancelDuringThePingsAborts) {
  auto r = make();
  // Cancels from inside the second ping. The remaining six are not sent and no download follows,
  // yet the lease is still given back.
  transport->onPing = [&r, this] {
    if (transport->pings == 2) r.cancel();
  };
  const auto props = run(r, request());
  EXPECT_EQ((*props)["result"], "aborted");
  EXPECT_EQ((*props)["reason"], "cancelled");
  EXPECT_EQ(transport->pings, 2);
  EXPECT_EQ(released, std::vector<std::string>{kLeaseId});
}

// A whole test against the testbed: its lease service, and a measurement
// point that serves the pings and the download.
class PointRoad : public ::testing::Test {
 protected:
  // One backend serves the whole suite. The override, the sign-in and the recovery store are set
  // up anew for each test.
  static void SetUpTestSuite() {
    TestbedBackend::Options options;
    options.speedPoints = {"auto"};
    backend_ = new TestbedBackend(options);
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    api.emplace(QStringList{backend_->base()}, ApiBaseOverride::memorySessions(dir.path()));
    MyAPI::setSpeedRecoveryStoreForTesting(store);
    ApiBaseOverride::signIn(backend_->session());
  }
  // Undone in reverse order: the recovery store is taken away before the API override ends.
  void TearDown() override {
    MyAPI::setSpeedRecoveryStoreForTesting(nullptr);
    api.reset();
  }
  static inline TestbedBackend* backend_ = nullptr;
  // Declared before the override that gets its path, so the directory is removed after it.
  QTemporaryDir dir;
  std::optional<ApiBaseOverride> api;
  std::shared_ptr<sys::MemorySecureStore> store = std::make_shared<sys::MemorySecureStore>();
};

TEST_F(PointRoad, AnAgentTestMeasuresAndGivesTheLeaseBack) {
  // The real ports, with two replaced: a fixed device id, and a recorder that keeps the report in
  // the test.
  SpeedTestRunner::Ports ports = SpeedTestRunner::defaultPorts();
  ports.deviceId = []() -> async::Task<QString> {
    co_return QStringLiteral("0f3c2a9e-5d1b-4c7a-9e2f-8a6b4c3d2e1f");
  };
  std::vector<SpeedTestRunner::Json> recorded;
  ports.record = [&recorded](SpeedTestRunner::Json props) -> async::Task<> {
    recorded.push_back(std::move(props));
    co_return;
  };
  SpeedTestRunner runner(std::move(ports));
  // Slow enough that the measured part of 5 MiB lasts well over 50 ms on loopback.
  backend_->call("POST", "/_testbed/speed-points", {{"point", 0}, {"switches", {{"rate_mbps", 200}}}});
  SpeedTestRequest q;
  q.trigger = SpeedTestTrigger::agent;
  q.serviceId = QStringLiteral("101");
  q.protocol = QStringLiteral("tolvan-orvix");
  q.network = QStringLiteral("ethernet");
  q.region = QStringLiteral("fra");
  q.budget = *SpeedTestBudget::forTrigger(SpeedTestTrigger::agent, q.network);
  q.requestId = 3;
  const auto props = waitFor(runner.run(q, [] { return true; }, [] { return true; }));
  ASSERT_TRUE(props);
  EXPECT_EQ((*props)["result"], "ok") << props->dump();
  EXPECT_GT(props->value("down_kbps", 0), 0);
  // The whole 5 MiB agent budget for ethernet arrives. The rate above is only checked to be
  // positive, since it depends on the machine.
  EXPECT_EQ((*props)["bytes_down"], 5'242'880);
  EXPECT_TRUE(props->contains("rtt_ms")) << "the pings were answered";
  EXPECT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(backend_->account()["speed_leases"].empty()) << "the lease was given back";
  // The other half of giving back: the backend lists no lease, and the journal has deleted its
  // record from the device's store.
  EXPECT_FALSE(store->values.count(QStringLiteral("tolvan_speed_recovery_v1")));
}

}  // namespace
}  // namespace tolvan::services
