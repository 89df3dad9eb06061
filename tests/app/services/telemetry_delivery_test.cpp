// The recorder and its delivery against the testbed backend's POST /events,
// with the pipeline's timers on a hand-driven clock: coalescing, batches,
// partial and failed answers, owners, hand-overs, damaged queues, a journal
// that cannot be written, the size cap and a writer killed mid-flow.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <algorithm>
#include <set>

#include <signal.h>

#include "app/services/client_diagnostics.h"
#include "app/services/my_api.h"
#include "app/services/trial_offer_analytics.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/manual_telemetry_clock.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::services {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::ManualTelemetryClock;
using tolvan::testing::spinUntil;
using tolvan::testing::TestbedBackend;

// Each test records through the static TrialOfferAnalytics into a journal folder of its own, moves
// the manual clock to fire the pipeline's timers, and reads the outcome from disk and from the
// backend. The timers follow the manual clock but HTTP takes real time, so a step that depends on
// an answer waits with spinUntil.
class Delivery : public ::testing::Test {
 protected:
  // One process serves the whole suite, so what a test leaves in it lasts until SetUp clears it.
  static void SetUpTestSuite() { backend_ = new TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  // Puts back what other tests change on the shared backend and in the static recorder, including
  // the coalescing time, which the hand-over test raises to 10 s.
  void SetUp() override {
    backend().call("DELETE", "/_testbed/events");
    backend().clearLog();
    backend().clearFaults();
    backend().patchAccount({{"events_unacked_positions", Json::array()},
                            {"events_no_data", false},
                            {"events_drop_names", Json::array()}});
    api.emplace(QStringList{backend().base()});
    TrialOfferAnalytics::resetForTesting();
    TrialOfferAnalytics::journalFolder = dir.path() + "/diagnostic-events-v1";
    TrialOfferAnalytics::deliveryCoalesce = 3000ms;
  }
  // The order matters: pending writes settle, the batch under way ends, and then the recorder is
  // reset and the client override removed. The token goes too, or the next test would start signed
  // in.
  void TearDown() override {
    async::waitFor(TrialOfferAnalytics::settle());
    // A batch still out when the client goes below comes back failed in the
    // next case, against that case's journal and clock.
    EXPECT_TRUE(spinUntil([] { return !TrialOfferAnalytics::deliveryRunning(); }))
        << "a delivery outlived its case";
    TrialOfferAnalytics::resetForTesting();
    TrialOfferAnalytics::journalFolder.clear();
    MyAPI::accessToken.reset();
    api.reset();
  }
  static TestbedBackend& backend() { return *backend_; }

  Json stored() { return backend().call("GET", "/_testbed/events")["events"]; }
  // Maps an event's id to how often it arrived, repeats included, whereas stored() holds it once.
  Json receipts() { return backend().call("GET", "/_testbed/events")["receipts"]; }
  // The POST /events requests as they arrived.
  std::vector<Json> posts() {
    std::vector<Json> out;
    for (const auto& e : backend().log())
      if (e["path"] == "/events") out.push_back(e);
    return out;
  }
  static Json bodyOf(const Json& post) { return Json::parse(post["body"].get<std::string>()); }
  // Waits for each write before starting the next, so the queue holds the events in the order of
  // n.
  void record(int n, const std::string& name = "test_event") {
    for (int i = 0; i < n; ++i)
      async::waitFor(TrialOfferAnalytics::recordAnywhere(name, {{"n", i}}));
  }
  // Opened from the folder anew at each call, so a test sees what is on disk and not what the
  // recorder holds in memory.
  DiagnosticEventJournal journal() {
    return DiagnosticEventJournal::openAt(TrialOfferAnalytics::journalFolder);
  }
  // A batch that has ended may have armed a retry or the next batch, so the absence of a running
  // delivery is not enough.
  bool idle() {
    return !TrialOfferAnalytics::deliveryRunning() && !TrialOfferAnalytics::deliveryTimerActive() &&
           clock.live() == 0;
  }

  static inline TestbedBackend* backend_ = nullptr;
  QTemporaryDir dir;
  std::optional<ApiBaseOverride> api;
  ManualTelemetryClock clock;
};

TEST_F(Delivery, ABurstOfWritesGoesAsOneRequestThreeSecondsAfterItsFirst) {
  // The tenth event is recorded at 2,610 ms and the loop ends at 2,900. A timer restarted by each
  // write would not fire before 5,610 ms; this one fires at 3,000.
  for (int i = 0; i < 10; ++i) {
    record(1);
    clock.advance(290ms);
  }
  EXPECT_TRUE(posts().empty());
  clock.advance(99ms);  // 2,999 ms after the first
  EXPECT_TRUE(posts().empty());
  clock.advance(1ms);
  ASSERT_TRUE(spinUntil([&] { return stored().size() == 10; }));
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(bodyOf(sent[0])["events"].size(), 10u);
  EXPECT_TRUE(bodyOf(sent[0])["device_id"].is_string());
  EXPECT_FALSE(sent[0]["headers"].contains("authorization")) << "signed out: anonymous only";
  EXPECT_FALSE(sent[0]["headers"].contains("x-client-request-id")) << "uploads are not traced";
  ASSERT_TRUE(spinUntil([&] { return idle(); }));
  EXPECT_TRUE(journal().peek("anonymous").empty());
  EXPECT_FALSE(QFile::exists(TrialOfferAnalytics::journalFolder + "/anonymous.jsonl"));
}

TEST_F(Delivery, ABacklogDrainsInBatchesOfFiftyAHundredMillisecondsApart) {
  record(120);
  clock.advance(3000ms);
  // 120 events go as 50, 50 and 20. The first two batches leave a rest and arm the 100 ms pause;
  // after the third nothing is armed.
  for (size_t batches = 1; batches <= 3; ++batches) {
    ASSERT_TRUE(spinUntil(
        [&] { return posts().size() == batches && !TrialOfferAnalytics::deliveryTimerActive(); }));
    if (batches < 3) {
      ASSERT_TRUE(spinUntil([&] { return clock.armed() == std::vector<std::int64_t>{100}; }));
      clock.advance(99ms);
      EXPECT_EQ(posts().size(), batches);
      clock.advance(1ms);
    }
  }
  ASSERT_TRUE(spinUntil([&] { return stored().size() == 120 && idle(); }));
  const auto sent = posts();
  EXPECT_EQ(bodyOf(sent[0])["events"].size(), 50u);
  EXPECT_EQ(bodyOf(sent[1])["events"].size(), 50u);
  EXPECT_EQ(bodyOf(sent[2])["events"].size(), 20u);
  EXPECT_EQ(clock.live(), 0) << "no timer is left";
}

TEST_F(Delivery, OnlyTheConfirmedPrefixIsAcknowledgedAndTheRestRetriedAfterAMinute) {
  // Position 2 counts from zero, so the third of the four events is left out, and the
  // confirmations come back in reverse order.
  backend().patchAccount(
      {{"events_unacked_positions", Json::array({2})}, {"events_ack_order", "reverse"}});
  record(4);
  clock.advance(3000ms);
  // The retry timer is armed once the answer has been handled, so waiting for it also lets the
  // checks below see the final queue.
  ASSERT_TRUE(spinUntil([&] { return clock.armed() == std::vector<std::int64_t>{60'000}; }));
  EXPECT_EQ(stored().size(), 3u);
  const auto pending = journal().peek("anonymous");
  ASSERT_EQ(pending.size(), 2u) << "1 and 2 are acknowledged; 3 and the confirmed 4 stay";
  backend().patchAccount({{"events_unacked_positions", Json::array()}, {"events_ack_order", ""}});
  clock.advance(59'999ms);
  EXPECT_EQ(posts().size(), 1u);
  clock.advance(1ms);
  // The retry sends the third and fourth events; the store grows from 3 to 4 because the fourth is
  // already in it.
  ASSERT_TRUE(spinUntil([&] { return stored().size() == 4u && idle(); }));
  const Json fourth = bodyOf(posts()[0])["events"][3];
  EXPECT_EQ(receipts()[fourth["event_id"].get<std::string>()], 2) << "sent again, stored once";
}

TEST_F(Delivery, AFailedOrStalledAnswerAcknowledgesNothing) {
  struct Case {
    const char* name;
    Json fault;
    Json account;
    int receipts;  // how often each record reached the store, the retry's included
  };
  // The 500 answer comes without anything being stored, so just the retry counts. In the other two
  // cases the backend does store the first attempt, the held one after 6.5 s when the client has
  // passed its 5 s limit, and the retry makes it two.
  const std::vector<Case> cases = {
      {"status 500",
       {{"route", "POST /events"}, {"status", 500}, {"body", {{"status", "error"}}}},
       Json(),
       1},
      {"held past 5 s",
       {{"route", "POST /events"}, {"mode", "stall"}, {"delay_ms", 6500}},
       Json(),
       2},
      {"no data", Json(), {{"events_no_data", true}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Recorder, queue and store start empty in each case, or the counts of three would include the
    // previous case's records.
    TrialOfferAnalytics::resetForTesting();
    QDir(TrialOfferAnalytics::journalFolder).removeRecursively();
    backend().call("DELETE", "/_testbed/events");
    if (!c.fault.is_null()) backend().fault(c.fault);
    if (!c.account.is_null()) backend().patchAccount(c.account);
    record(3);
    clock.advance(3000ms);
    ASSERT_TRUE(spinUntil([&] { return clock.armed() == std::vector<std::int64_t>{60'000}; }));
    EXPECT_EQ(journal().peek("anonymous").size(), 3u);
    backend().clearFaults();
    backend().patchAccount({{"events_no_data", false}});
    clock.advance(60'000ms);
    ASSERT_TRUE(spinUntil([&] { return journal().peek("anonymous").empty() && idle(); }));
    // The held request is handled once its hold ends, long after the client gave up on it;
    // the case ends only then, or its records land in the store of whatever runs next.
    ASSERT_TRUE(spinUntil([&] {
      const Json r = receipts();
      return r.size() == 3u &&
             std::all_of(r.begin(), r.end(), [&](const Json& n) { return n == c.receipts; });
    })) << receipts().dump();
  }
}

TEST_F(Delivery, AnAccountsEventsGoToItsQueueWithItsToken) {
  ApiBaseOverride::signIn(backend().session());
  const auto owner = MyAPI::trialAnalyticsOwner();
  ASSERT_TRUE(owner);
  // Both calls use the account's queue while signed in; they differ once the token is gone.
  async::waitFor(TrialOfferAnalytics::recordEvent("account_event", {{"k", 1}}));
  async::waitFor(TrialOfferAnalytics::recordAnywhere("anywhere_event", {}));
  EXPECT_EQ(journal().peek("account_" + owner->toStdString()).size(), 2u);
  clock.advance(3000ms);
  ASSERT_TRUE(spinUntil([&] { return stored().size() == 2u && idle(); }));
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + MyAPI::accessToken->toStdString());
  EXPECT_EQ(stored()[0]["props"]["k"], 1);
  EXPECT_TRUE(stored()[0]["props"].contains("session_id"));

  // Signed out: an account event is dropped, an anywhere one goes anonymous.
  MyAPI::accessToken.reset();
  async::waitFor(TrialOfferAnalytics::recordEvent("dropped", {}));
  async::waitFor(
      TrialOfferAnalytics::recordAnywhere("kept", {{"empty", ""}, {"none", nullptr}, {"zero", 0}}));
  const auto anonymous = journal().peek("anonymous");
  ASSERT_EQ(anonymous.size(), 1u);
  // The single entry shows both rules: "dropped" did not reach this queue, and "kept" was taken
  // without an account. Null and empty properties are left out, but 0 is a value and stays.
  const Json kept = Json::parse(anonymous[0].line);
  EXPECT_EQ(kept["name"], "kept");
  EXPECT_FALSE(kept["props"].contains("empty"));
  EXPECT_FALSE(kept["props"].contains("none"));
  EXPECT_EQ(kept["props"]["zero"], 0);
}

TEST_F(Delivery, RefusedIdsCountAsDoneAndAreReportedOnce) {
  backend().patchAccount({{"events_drop_names", Json::array({"unsupported"})}});
  record(1, "unsupported");
  record(1, "fine");
  clock.advance(3000ms);
  // Two events go out and both leave the queue, the refused one too, so it neither blocks those
  // behind it nor is sent again; the one entry left is the report written about it.
  ASSERT_TRUE(spinUntil([&] { return journal().peek("anonymous").size() == 1u; }));
  const Json report = Json::parse(journal().peek("anonymous")[0].line);
  EXPECT_EQ(report["name"], "diagnostic_event_rejected");
  EXPECT_EQ(report["props"]["reason"], "server_event_not_supported");
  EXPECT_EQ(report["props"]["occurrence_count"], 1);
}

// Awaits a hand-over and notes, as it ends, whether the batch it was waiting
// for is still out: then its own deadline ended it, not the batch's failure.
async::Task<> noteEnd(async::Task<> handOver, bool* ended, bool* batchStillOut) {
  // The task is taken by value, so it lives as long as this detached coroutine. batchStillOut is
  // set before ended, as the waiting test reads it once ended is true.
  co_await std::move(handOver);
  *batchStillOut = TrialOfferAnalytics::deliveryRunning();
  *ended = true;
}

TEST_F(Delivery, HandOversAgainstASilentBackendEndAtTheirOwnDeadline) {
  // Unlike every bound, so that the coalescing timer is never taken for a deadline.
  TrialOfferAnalytics::deliveryCoalesce = 10'000ms;
  struct Case {
    const char* name;
    std::function<async::Task<>()> handOver;
    std::int64_t boundMs;
  };
  // The sign-out and hidden cases pass no bound, so their 3,000 ms are the defaults of the two
  // functions; the saved account shortens the same hand-over to 2,000.
  const std::vector<Case> cases = {
      {"exit", [] { return ClientDiagnostics::handOverBeforeExit(); }, 2000},
      {"sign-out", [] { return ClientDiagnostics::handOverBeforeAccountChange(); }, 3000},
      {"saved account", [] { return ClientDiagnostics::handOverBeforeAccountChange(2000ms); },
       2000},
      {"hidden", [] { return TrialOfferAnalytics::flushNow(); }, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrialOfferAnalytics::resetForTesting();
    // Held past the client's own 5 s limit, then refused: a held success would
    // store the records in whatever case runs when the hold ends.
    backend().fault({{"route", "POST /events"},
                     {"status", 503},
                     {"body", {{"status", "error"}}},
                     {"delay_ms", 8000}});
    record(2);
    // The log is not cleared between cases, so a new batch shows as growth past this count.
    const std::size_t before = posts().size();
    bool ended = false;
    bool batchStillOut = false;
    async::Task<> handOver = c.handOver();
    async::detach(noteEnd(std::move(handOver), &ended, &batchStillOut));
    ASSERT_TRUE(spinUntil([&] { return posts().size() > before; })) << "the batch reaches the backend";
    // Equality with a single entry also shows that the 10 s coalescing timer armed by record() is
    // gone.
    EXPECT_EQ(clock.armed(), std::vector<std::int64_t>{c.boundMs}) << "its deadline, and no other timer";
    EXPECT_FALSE(ended);
    // Reaches the deadline without real time passing, so the backend still holds the batch when
    // the hand-over ends.
    clock.advance(std::chrono::milliseconds(c.boundMs));
    ASSERT_TRUE(spinUntil([&] { return ended; }));
    EXPECT_TRUE(batchStillOut) << "ended by its deadline, not by the batch's end";
    EXPECT_FALSE(journal().peek("anonymous").empty()) << "the records stay on disk";
    backend().clearFaults();
    // The abandoned batch ends on the client's own limit; the case ends only then.
    ASSERT_TRUE(spinUntil([] { return !TrialOfferAnalytics::deliveryRunning(); }));
  }
}

TEST_F(Delivery, AnUnreadableLineIsPassedOverAndReportedOnce) {
  QDir().mkpath(TrialOfferAnalytics::journalFolder);
  QFile f(TrialOfferAnalytics::journalFolder + "/anonymous.jsonl");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(R"({"event_id":"11111111-1111-4111-8111-111111111111","name":"a","ts":1,"props":{}})"
          "\n");
  // This line is 10 bytes with its newline, and the next, valid JSON but no object, is 6: together
  // the 16 discarded bytes reported below.
  f.write("\xff\xfe broken\n");
  f.write("[1,2]\n");
  f.write(R"({"event_id":"22222222-2222-4222-8222-222222222222","name":"b","ts":1,"props":{}})"
          "\n");
  f.close();
  // The clock is not moved in this test, so the good events and the report go out without waiting
  // for the coalescing timer.
  async::waitFor(TrialOfferAnalytics::flushNow(10'000ms));
  ASSERT_TRUE(spinUntil([&] { return stored().size() == 3u; }));
  const Json report = stored()[2];
  EXPECT_EQ(report["name"], "diagnostic_storage_failed");
  EXPECT_EQ(report["props"]["reason"], "unreadable_event_discarded");
  EXPECT_EQ(report["props"]["occurrence_count"], 2);
  EXPECT_EQ(report["props"]["discarded_bytes"], 16);
  EXPECT_TRUE(journal().peek("anonymous").empty());
}

TEST_F(Delivery, AJournalThatCannotBeWrittenKeepsABoundedBacklogAndReportsTheFailures) {
  // A file where the folder should be: every write fails.
  QFile blocker(TrialOfferAnalytics::journalFolder);
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // Bounds in bytes what is kept in memory after failed writes; 1,000 is too little for all 20
  // events.
  TrialOfferAnalytics::storageRetryBudget = 1000;
  record(20);
  EXPECT_TRUE(posts().empty());
  QFile::remove(TrialOfferAnalytics::journalFolder);
  // The path is free again, so this write also brings in the kept backlog and one report, with the
  // new event last.
  record(1, "after");
  std::vector<std::string> names;
  int storageFailures = 0;
  for (const auto& e : journal().peek("anonymous", 100)) {
    const Json r = Json::parse(e.line);
    names.push_back(r["name"]);
    if (r["name"] == "diagnostic_storage_failed") {
      EXPECT_EQ(r["props"]["reason"], "journal_write_failed");
      storageFailures = r["props"]["occurrence_count"];
    }
  }
  EXPECT_EQ(storageFailures, 20) << "every failed write is counted, kept or not";
  const auto kept = std::count(names.begin(), names.end(), "test_event");
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 20) << "the backlog in memory is bounded";
  EXPECT_EQ(names.back(), "after");
  TrialOfferAnalytics::storageRetryBudget = JournalAdmission::kMaxPendingBytes;
}

TEST_F(Delivery, AQueueOverItsHardCapLosesItsOldestLimitedEvents) {
  QDir().mkpath(TrialOfferAnalytics::journalFolder);
  QFile f(TrialOfferAnalytics::journalFolder + "/anonymous.jsonl");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  const std::string pad(4000, 'x');
  // A ui_interaction line takes about 4 KB, so nearly 13,000 of them make 50 MiB; app_open gets no
  // padding.
  auto line = [&](const std::string& name, int n) {
    return QByteArray::fromStdString(
               Json{{"event_id", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()},
                    {"name", name},
                    {"ts", n},
                    {"props", {{"pad", name == "app_open" ? std::string() : pad}}}}
                   .dump()) +
           "\n";
  };
  f.write(line("app_open", 0));
  for (int i = 0; f.size() < 50 * 1024 * 1024; ++i) f.write(line("ui_interaction", i));
  f.close();
  // With uploads refused, the queue can shrink just by trimming, here by about 18 MiB.
  backend().fault({{"route", "POST /events"}, {"status", 500}, {"times", 100}});
  async::waitFor(TrialOfferAnalytics::flush());
  EXPECT_LE(journal().pendingBytes("anonymous"), 32 * 1024 * 1024 + 1000);
  bool reported = false;
  const auto head = journal().peek("anonymous", 1);
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(Json::parse(head[0].line)["name"], "app_open") << "key events stay";
  QFile all(TrialOfferAnalytics::journalFolder + "/anonymous.jsonl");
  ASSERT_TRUE(all.open(QIODevice::ReadOnly));
  // The report is appended at the end, so the last 2,000 bytes are enough and the megabytes before
  // them are not read.
  all.seek(all.size() - 2000);
  const QByteArray tail = all.readAll();
  reported = tail.contains("queue_trimmed_oldest");
  EXPECT_TRUE(reported);
}

// Two queues that each stay under the cap, of a signed-out account and the
// anonymous one, holding events that are no limited ones: the next append
// trims the journal as a whole, the oldest first.
TEST_F(Delivery, TheHardCapHoldsOverEveryQueueAndEveryEvent) {
  QDir().mkpath(TrialOfferAnalytics::journalFolder);
  const std::string pad(4000, 'x');
  int ts = 0;
  // One ts counter runs through both queues, so the events in account_7 are all older than those
  // in anonymous.
  auto fill = [&](const QString& queue, qint64 bytes) {
    QFile f(TrialOfferAnalytics::journalFolder + "/" + queue + ".jsonl");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    while (f.size() < bytes)
      f.write(QByteArray::fromStdString(
                  Json{{"event_id", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()},
                       {"name", "app_open"},
                       {"ts", ++ts},
                       {"props", {{"pad", pad}}}}
                      .dump()) +
              "\n");
  };
  fill("account_7", 30 * 1024 * 1024);  // the older events
  const int firstAnonymous = ts + 1;
  fill("anonymous", 25 * 1024 * 1024);
  // 30 and 25 MiB make 55, so about 23 MiB have to go; account_7 alone can give that and keeps
  // about 7, and the anonymous queue keeps its first event.
  record(1, "after");
  async::waitFor(TrialOfferAnalytics::settle());
  const DiagnosticEventJournal j = journal();
  EXPECT_LE(j.totalPendingBytes(), 32 * 1024 * 1024 + 2000);
  EXPECT_GT(j.pendingBytes("account_7"), 0) << "only as much as the cap needs goes";
  const auto head = j.peek("anonymous", 1);
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(Json::parse(head[0].line)["ts"], firstAnonymous) << "the oldest go first";
  std::vector<std::string> names;
  for (const auto& e : j.peek("anonymous", 1000000)) names.push_back(Json::parse(e.line)["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "after"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "diagnostic_storage_failed"), names.end());
}

// The whole pipeline killed at random moments, then run again: every event
// it reported as recorded reaches the backend, stored once.
TEST_F(Delivery, AWriterKilledAtAnyStepLosesNothingAndNothingIsStoredTwice) {
  const QString folder = dir.path() + "/crash";
  std::set<std::string> reported;
  // Starts the writer on the crash folder. With kill it reads 1 to 40 lines, waits up to 20 ms
  // more and kills the process, so the end falls at an arbitrary step; without it, it reads until
  // "drained". The other lines name events the writer reported as recorded.
  auto run = [&](const char* mode, bool kill) {
    QProcess p;
    // The CA is passed on because this process's TLS configuration does not reach a child process.
    p.start(QStringLiteral(JOURNAL_WRITER), {mode, folder, backend().base(), backend().caPath()});
    EXPECT_TRUE(p.waitForStarted(10000));
    QByteArray out;
    const int lines = 1 + QRandomGenerator::global()->bounded(40);
    while (p.state() == QProcess::Running &&
           (kill ? out.count('\n') < lines : !out.contains("drained"))) {
      p.waitForReadyRead(30000);
      out += p.readAllStandardOutput();
    }
    if (kill) {
      QThread::usleep(QRandomGenerator::global()->bounded(20000));
      ::kill(pid_t(p.processId()), SIGKILL);
    }
    p.waitForFinished(30000);
    // Lines printed between the last read and the kill are reported events too and have to be
    // checked.
    out += p.readAllStandardOutput();
    for (const QByteArray& l : out.split('\n'))
      if (!l.isEmpty() && l != "drained") reported.insert(l.toStdString());
    return out;
  };
  // The five rounds share a folder, so each later one starts from the queue the last kill left,
  // possibly in the middle of a write or a delivery.
  for (int round = 0; round < 5; ++round) run("pipeline", true);
  ASSERT_TRUE(run("drain", false).contains("drained"));
  std::map<std::string, int> seqs;
  std::set<std::string> ids;
  for (const auto& e : stored()) {
    if (e["name"] != "crash_event") continue;
    ++seqs[e["props"]["seq"].get<std::string>()];
    EXPECT_TRUE(ids.insert(e["event_id"].get<std::string>()).second);
  }
  // The map gives 0 for a seq that never arrived, so a lost event fails here as well as a doubled
  // one.
  for (const std::string& seq : reported) EXPECT_EQ(seqs[seq], 1) << seq;
  // Also covers events that were stored but not reported, as when the kill comes between the write
  // and the printed line: these may arrive, but no more than once.
  for (const auto& [seq, n] : seqs) EXPECT_EQ(n, 1) << seq;
}

}  // namespace
}  // namespace tolvan::services
