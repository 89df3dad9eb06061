// The trial's event outbox over in-memory preferences, a stopwatch and
// scheduler the test moves, and a batch sender the test scripts.

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <csignal>

#include <cmath>
#include <deque>

#include "app/features/nopay/events/nopay_events.h"
#include "app/features/nopay/events/nopay_feed.h"
#include "app/services/location_rtt_cache.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"
#include "tests/app/features/nopay/nopay_fakes.h"

namespace tolvan::nopay {
namespace {

using namespace std::chrono_literals;
using fakes::FakeScheduler;
using fakes::FakeTime;

// Runs the outbox, the two static helpers that join it to the checkout, the feed in front of it
// and its on-disk form, checking what each lets through. The outbox tests log events, then either
// call flushNow or advance the scheduler, and compare three views: the live queue, the batches the
// sender received and the JSON kept in preferences. Since the sender, clock and scheduler all hang
// on this fixture, an outbox lives no longer than the test that built it. A restart is played by
// writing JSON with store() and building a second outbox with make().
struct Outbox : ::testing::Test {
  FakeTime time;
  NopayClock clock{time.stopwatch(), time.wallClock()};
  FakeScheduler scheduler{time};
  // One entry per call of the sender, failed calls included, so its size counts attempts and not
  // deliveries.
  std::vector<Json> batches;
  // What the sender does with the next batches: "ack", "none", "down", "rate90".
  std::deque<std::string> script;
  // Used for each batch once the script has run out. It also takes "drop", which reports the ids
  // as dropped instead of acknowledged.
  std::string otherwise = "ack";
  std::unique_ptr<NopayEvents> events;

  void SetUp() override {
    // The fresh store has to be in place and the old preferences instance gone before make(),
    // because make() loads the outbox from them. Otherwise items from an earlier test could turn
    // up in this one.
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    events = make();
  }
  std::unique_ptr<NopayEvents> make() {
    auto sender = [this](QString, Json wire) -> async::Task<NopayEventsResult> {
      // Recorded before the outcome is chosen, so a batch that ends in a throw is still counted.
      batches.push_back(wire);
      std::string what = otherwise;
      if (!script.empty()) {
        what = script.front();
        script.pop_front();
      }
      if (what == "down") throw NopayError(NopayErrorCode::network);
      if (what == "rate90") throw NopayError(NopayErrorCode::rateLimited, 429, 90);
      // With "none" both id lists stay empty: the call succeeds but settles no event.
      NopayEventsResult r;
      if (what == "ack" || what == "drop")
        for (const Json& e : wire)
          (what == "ack" ? r.acknowledged : r.dropped).append(q(e["event_id"].get<std::string>()));
      co_return r;
    };
    auto device = []() -> async::Task<QString> { co_return QStringLiteral("dev-1"); };
    auto e = std::make_unique<NopayEvents>(clock, scheduler, sender, device);
    // Waits for the load, so callers can look at the restored queue and attempt straight away.
    async::waitFor(e->load());
    return e;
  }
  Json stored() {
    // Writes are queued on a chain. Reading before it ends could return an older outbox than the
    // one the test has just produced. A missing key comes back as JSON null.
    async::waitFor(events->writeChain());
    auto* prefs = async::waitFor(app::SharedPreferences::getInstance());
    return Json::parse(prefs->getString(NopayEvents::kPrefsKey).value_or("null").toStdString());
  }
  void store(const Json& outbox) {
    auto* prefs = async::waitFor(app::SharedPreferences::getInstance());
    async::waitFor(prefs->setString(NopayEvents::kPrefsKey, q(outbox.dump())));
  }
  const Json& props(size_t i) { return events->queue()[i].event["props"]; }
};

TEST_F(Outbox, GroupsEventsByAttempt) {
  events->setGroup(QStringLiteral("arm-1"), NopayFlow::b);
  events->beginAttempt(QStringLiteral("att-1"));
  events->setTrial(77, std::nullopt, std::nullopt);
  // The caller's flow beats the group's, but its seq does not: 99 is replaced by the attempt's own
  // count, 1. The comparison of dumps also fixes the order of the keys.
  events->log("nopay_start_tap", Json{{"flow", "mine"}, {"seq", 99}});
  events->log("nopay_offer_exposed", Json::object());
  events->log("nopay_probe_result", Json::object());
  EXPECT_EQ(props(0).dump(),
            R"({"trial_id":77,"flow":"mine","arm":"arm-1","seq":1,"attempt_id":"att-1"})");
  // An exposure carries just flow and arm even in the middle of an attempt, and it uses up no
  // number: the probe result after it gets seq 2, not 3.
  EXPECT_EQ(props(1).dump(), R"({"flow":"b","arm":"arm-1"})");
  EXPECT_EQ(props(2)["seq"], 2);
  EXPECT_EQ(events->queue()[0].event["ts"], time.wall.toMSecsSinceEpoch());
  events->endAttempt();
  events->log("nopay_end", Json::object());
  EXPECT_FALSE(props(3).contains("attempt_id"));
  // Ending the attempt removes its id but leaves the group, so later events still carry the flow.
  EXPECT_EQ(props(3)["flow"], "b");
}

TEST_F(Outbox, SanitisesProperties) {
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
  const Json in{{"reason", std::string(130, 'r')},
                {"stack", std::string(4100, 's')},
                {"error_detail", std::string(2100, 'e')},
                {"list", Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
                {"nan", std::nan("")},
                {"real", 1.5},
                {"none", nullptr},
                {"deep", {{"a", {{"b", {{"c", 1}}}}}}},
                {"cut", s(QString(119, 'x') + emoji)},
                {"whole", s(QString(118, 'x') + emoji)}};
  // Each limit is met with a value just beyond it: 130 characters become 120, while stack and
  // error_detail have larger limits of their own. NaN and null lose their keys altogether, and an
  // object nested too deep vanishes from its parent, so "a" stays but is empty.
  const Json out = NopayEvents::sanitizeProps(in);
  EXPECT_EQ(out["reason"].get<std::string>().size(), 120u);
  EXPECT_EQ(out["stack"].get<std::string>().size(), 4000u);
  EXPECT_EQ(out["error_detail"].get<std::string>().size(), 2000u);
  EXPECT_EQ(out["list"].size(), 8u);
  EXPECT_FALSE(out.contains("nan"));
  EXPECT_FALSE(out.contains("none"));
  EXPECT_EQ(out["real"], 1.5);
  EXPECT_EQ(out["deep"].dump(), R"({"a":{}})");
  // Length is counted in UTF-16 units, of which the emoji takes two. 119 + 2 = 121 is over 120,
  // and a cut at 120 would split the pair, so the whole emoji goes. 118 + 2 = 120 just fits.
  EXPECT_EQ(q(out["cut"].get<std::string>()), QString(119, 'x'));
  EXPECT_EQ(q(out["whole"].get<std::string>()), QString(118, 'x') + emoji);
  // The cut text still dumps: a half character would make the whole outbox unstorable.
  events->log("e", in);
  EXPECT_NO_THROW(stored().dump());
  EXPECT_EQ(stored()["items"].size(), 1u);
}

TEST_F(Outbox, SendsBatchesAndMarksLateOnes) {
  otherwise = "none";
  for (int i = 0; i < 120; ++i) events->log("e", Json{{"i", i}});
  async::waitFor(events->flushNow());
  ASSERT_EQ(batches.size(), 1u);  // a reply that removes nothing ends the pass
  EXPECT_EQ(batches[0].size(), 50u);
  EXPECT_FALSE(batches[0][0]["props"].contains("delivered_late"));
  otherwise = "ack";
  // Moves the stopwatch directly, not through the scheduler, so no retry timer fires and the next
  // batches come from flushNow alone.
  time.mono += 59s;
  async::waitFor(events->flushNow());
  // The second flush sends the 120 events as 50, 50 and 20, which with the earlier failed batch
  // makes four. The first 50 have a failed try behind them, the rest have none.
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[1].size(), 50u);
  EXPECT_EQ(batches[1][0]["props"]["delivered_late"], true);  // failed before
  EXPECT_EQ(batches[1][0]["props"]["delay_s"], 59);
  EXPECT_FALSE(batches[2][0]["props"].contains("delivered_late"));  // 59 s, first try
  EXPECT_EQ(batches[3].size(), 20u);
  EXPECT_TRUE(events->queue().empty());
  EXPECT_EQ(stored()["items"].size(), 0u);
}

TEST_F(Outbox, DroppedIdsLeaveAsAcknowledgedOnesDo) {
  otherwise = "drop";
  events->log("e", Json::object());
  async::waitFor(events->flushNow());
  EXPECT_TRUE(events->queue().empty());
  // A reply that only drops events still counts as a success, so it adds no back-off.
  EXPECT_EQ(events->failures(), 0);
}

TEST_F(Outbox, BacksOffWhileTheServerIsDown) {
  otherwise = "down";
  events->log("e", Json::object());
  EXPECT_EQ(scheduler.pendingOnce(), 5s);
  std::vector<std::int64_t> delays;
  for (int i = 0; i < 7; ++i) {
    // Advances exactly to the pending retry. The fake scheduler cancels a one-shot before running
    // it, so the delay read next belongs to the timer the failed send has just set.
    scheduler.advance(*scheduler.pendingOnce());
    delays.push_back(scheduler.pendingOnce()->count() / 1000);
  }
  // The wait doubles from 5 s with each failure in a row and stops at 120 s: the sixth would be
  // 160 s and the seventh 320 s.
  EXPECT_EQ(delays, (std::vector<std::int64_t>{5, 10, 20, 40, 80, 120, 120}));
  EXPECT_EQ(events->queue().front().tries, 7);
  otherwise = "ack";
  scheduler.advance(120s);
  EXPECT_TRUE(events->queue().empty());
  EXPECT_FALSE(scheduler.pendingOnce());
}

TEST_F(Outbox, HonoursTheServersRateLimitUnlessFlushedNow) {
  script = {"rate90"};
  events->log("e", Json::object());
  scheduler.advance(5s);
  ASSERT_EQ(batches.size(), 1u);
  // Retries fall due but send nothing until 90 s have passed.
  scheduler.advance(80s);
  EXPECT_EQ(batches.size(), 1u);
  // Now 80 + 15 = 95 s have passed since the refusal, so the 90 s limit is over and a retry may
  // send.
  scheduler.advance(15s);
  EXPECT_EQ(batches.size(), 2u);
  EXPECT_TRUE(events->queue().empty());

  script = {"rate90"};
  events->log("e", Json::object());
  scheduler.advance(5s);
  ASSERT_EQ(batches.size(), 3u);
  // An explicit flush goes out at once, though the server's 90 s have only begun.
  async::waitFor(events->flushNow());
  EXPECT_EQ(batches.size(), 4u);
  EXPECT_TRUE(events->queue().empty());
}

TEST_F(Outbox, KeepsTheNewest500) {
  // A failing sender can't empty the queue, so the size limit is the only thing that removes an
  // event here.
  otherwise = "down";
  for (int i = 0; i < 501; ++i) events->log("e", Json{{"i", i}});
  ASSERT_EQ(events->queue().size(), 500u);
  // Of events 0 to 500 the oldest, 0, is gone. The stored copy agrees, with 500 at index 499.
  EXPECT_EQ(events->queue().front().event["props"]["i"], 1);
  EXPECT_EQ(stored()["items"].size(), 500u);
  EXPECT_EQ(stored()["items"][499]["event"]["props"]["i"], 500);
}

TEST_F(Outbox, ReadsTheStoredOutbox) {
  const std::int64_t now = time.wall.toMSecsSinceEpoch();
  auto item = [](const char* id, std::int64_t ts, int tries) {
    return Json{{"event", {{"event_id", id}, {"name", "n"}, {"ts", ts}, {"props", Json::object()}}},
                {"tries", tries}};
  };
  // Only the first of the four items may load. The second is 8 days old against 6, the third has a
  // string where its timestamp should be a number, and the last is not an object. One bad item
  // must not cost the good ones.
  store(Json{{"v", 2},
             {"attempt", "old"},
             {"at", now - 37LL * 3600 * 1000},
             {"trial", 5},
             {"flow", "c"},
             {"arm", "x"},
             {"seq", 4},
             {"items",
              {item("young", now - 6LL * 86400 * 1000, 2), item("old", now - 8LL * 86400 * 1000, 0),
               Json{{"event", {{"event_id", "bad"}, {"name", "n"}, {"ts", "1"}}}}, 7}}});
  events = make();
  ASSERT_EQ(events->queue().size(), 1u);
  EXPECT_EQ(events->queue()[0].event["event_id"], "young");
  EXPECT_EQ(events->queue()[0].tries, 2);
  EXPECT_FALSE(events->attemptId());  // began 37 h ago

  Json fresh = stored();
  fresh["attempt"] = "a2";
  // One hour old instead of 37, so the attempt is taken up again. Its numbering goes on from the
  // stored 4, which gives the next event seq 5, with trial and flow restored as well.
  fresh["at"] = now - 3600 * 1000;
  fresh["seq"] = 4;
  fresh["trial"] = 5;
  fresh["flow"] = "c";
  store(fresh);
  events = make();
  EXPECT_EQ(events->attemptId(), "a2");
  events->log("next", Json::object());
  EXPECT_EQ(events->queue().back().event["props"]["seq"], 5);
  EXPECT_EQ(events->queue().back().event["props"]["trial_id"], 5);
  EXPECT_EQ(events->queue().back().event["props"]["flow"], "c");

  // Valid JSON of the wrong type must load as an empty outbox and not throw.
  store(Json("not an object"));
  events = make();
  EXPECT_TRUE(events->queue().empty());
}

TEST(NopayCorrelation, PropsForTheJoinedEvents) {
  // The correlation is static and shared by the whole process, so it is cleared both before and
  // after the test.
  NopayCorrelation::clear();
  EXPECT_TRUE(NopayCorrelation::propsFor("disconnected").empty());
  NopayCorrelation::attemptId = QStringLiteral("att");
  NopayCorrelation::active = true;
  EXPECT_EQ(NopayCorrelation::propsFor("checkout_attempt_started").dump(),
            R"({"nopay_attempt_id":"att","nopay_mode":"nopay"})");
  NopayCorrelation::trialId = 9;
  EXPECT_EQ(NopayCorrelation::propsFor("login_failed")["nopay_trial_id"], 9);
  // An attempt is active here, yet this event gets nothing: only certain event names are joined to
  // the trial.
  EXPECT_TRUE(NopayCorrelation::propsFor("home_opened").empty());
  NopayCorrelation::clear();
}

TEST(NopayCheckoutBridge, TurnsCheckoutEventsIntoSteps) {
  std::vector<std::tuple<QString, std::optional<QString>, std::optional<std::int64_t>>> steps;
  NopayCheckoutBridge::onStep = [&](const QString& step, std::optional<QString> method,
                                    std::optional<std::int64_t> invoice) {
    steps.emplace_back(step, method, invoice);
  };
  const QString emoji = QString::fromUtf8("\xF0\x9F\x92\xB3");
  NopayCheckoutBridge::observe(
      "checkout_attempt_started",
      Json{{"trial", true}, {"subscribe", false}, {"method", std::string(30, 'm')}});
  NopayCheckoutBridge::observe("checkout_attempt_started", Json{{"method", std::string(24, 'm')}});
  NopayCheckoutBridge::observe("checkout_attempt_started",
                               Json{{"method", s(QString(23, 'm') + emoji)}});
  NopayCheckoutBridge::observe("checkout_attempt_order_created", Json{{"invoice_id", "42"}});
  NopayCheckoutBridge::observe("checkout_attempt_order_created",
                               Json{{"invoice_id", 43}, {"ok", false}});
  NopayCheckoutBridge::observe("checkout_attempt_order_created", Json{{"invoice_id", 0}});
  // Six events give four steps. The order with ok false and the one with invoice 0 are passed
  // over, while the invoice "42" is accepted as text and turned into a number.
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(std::get<1>(steps[0]), QString(24, 'm'));
  EXPECT_EQ(std::get<1>(steps[1]), QString(24, 'm'));
  // Methods are cut to 24 UTF-16 units. 23 + 2 = 25 is too long, and the emoji is removed whole,
  // leaving 23.
  EXPECT_EQ(std::get<1>(steps[2]), QString(23, 'm'));
  EXPECT_EQ(std::get<0>(steps[3]), "order_created");
  EXPECT_EQ(std::get<2>(steps[3]), 42);
  EXPECT_FALSE(NopayCheckoutBridge::trialChosen);
  // The handler is static and captures the local steps by reference, so it must be removed before
  // they go out of scope.
  NopayCheckoutBridge::onStep = {};
}

struct FeedRecorder : NopayEventSink {
  std::vector<QString> names;
  void log(const QString& name, const Json&) override { names.push_back(name); }
};

TEST(NopayFeed, FollowsProbesConnectsAndChecks) {
  app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
  FeedRecorder outbox;
  NopayFeed feed(outbox);
  int changes = 0;
  QObject::connect(&feed, &NopayFeed::changed, [&] { ++changes; });
  feed.onStart(
      NopayStart::fromJson(Json::parse(R"({"trial_id":1,"trial_secret":"s","pair_available":true,
    "singles":[{"cid":"1","label":"A","host":"h","country":"de"},{"cid":"2","label":"B","host":"h"}],
    "entries":[{"cid":"3","label":"B","host":"h"},{"cid":"4","label":"C","host":"h","country":"ru"}]})")));
  // Two singles and two entries make three probes, because label B is in both lists and is kept
  // once.
  ASSERT_EQ(feed.probes().size(), 3u);
  EXPECT_EQ(feed.probes()[2].first, "C");
  EXPECT_EQ(feed.probes()[2].second.kind, "entry");
  feed.log("nopay_probe_result",
           Json{{"candidate", "A"}, {"ok", true}, {"ms", 40}, {"region", "nopay-test-region"}});
  feed.log("nopay_probe_result", Json{{"candidate", "B"}, {"ok", false}});
  // A and B have answered but C has not. A failed probe counts as an answer, so C's result
  // completes the set.
  EXPECT_FALSE(feed.measured());
  feed.log("nopay_probe_result",
           Json{{"candidate", "C"}, {"ok", true}, {"ms", 25}, {"region", "nopay-entry-region"}});
  EXPECT_TRUE(feed.measured());
  // The slowest of the successful times, 40 and 25; B failed and has none.
  EXPECT_EQ(feed.slowestProbe(), 40);
  EXPECT_EQ(services::LocationRttCache::of("nopay-test-region")->ms, 40);
  // C is an entry, and its time stays out of the shared location cache although the probe
  // succeeded. A's, from a single, went in.
  EXPECT_FALSE(services::LocationRttCache::of("nopay-entry-region"));
  feed.log("nopay_connect_attempt", Json{{"mode", "pair"}, {"entry", "C"}});
  EXPECT_TRUE(feed.pair());
  EXPECT_EQ(feed.entryPlace()->countryCode, "ru");
  EXPECT_EQ(feed.entryRtt(), 25);
  feed.log("nopay_connect_attempt", Json{{"mode", "pair"}, {"entry", "B"}});
  EXPECT_EQ(feed.entryRtt(), 25);  // B has no time: the first is kept
  feed.log("nopay_checks_result", Json{{"video", {{"ok", false}, {"err", "unchecked"}}},
                                       {"social", {{"ok", false}, {"err", "timeout"}}}});
  // The error "unchecked" means no verdict, so the chip is unverified. Another error, such as a
  // timeout, is shown as failed.
  EXPECT_EQ(feed.chips().at(NopayCheckCategory::video), NopayChipState::unverified);
  EXPECT_EQ(feed.chips().at(NopayCheckCategory::social), NopayChipState::failed);
  const int before = changes;
  // An event that alters nothing the feed shows is passed on to the outbox without a changed
  // signal.
  feed.log("nopay_screen", Json::object());
  EXPECT_EQ(changes, before);
  EXPECT_EQ(outbox.names.size(), 7u);  // every event reached the outbox first
  feed.onConnect(NopayConnect::fromJson(Json::parse(
      R"({"request_id":"r","mode":"single","envelope":{"payload":"p","signature":"s"},"route":{"exit":{"country":"nl"}}})")));
  EXPECT_EQ(feed.exitPlace()->countryCode, "nl");
  // The connect reply says "single", but pair() still follows the last logged connect attempt,
  // which was a pair.
  EXPECT_TRUE(feed.pair());
}

}  // namespace
}  // namespace tolvan::nopay

namespace tolvan::nopay {
namespace {

// The outbox in a process killed without warning while it writes: what it
// had stored is all there for the next start, and the file still reads.
TEST(NopayOutboxFile, SurvivesAKilledProcess) {
  QTemporaryDir folder;
  QProcess writer;
  writer.start(QStringLiteral(NOPAY_OUTBOX_WRITER), {folder.path(), "log", "40"});
  ASSERT_TRUE(writer.waitForStarted());
  // Output arrives in pieces, so it is gathered until the marker is complete. Killing the writer
  // earlier would prove nothing about 40 stored events.
  QByteArray out;
  while (!out.contains("stored 40") && writer.waitForReadyRead(30000)) out += writer.readAll();
  ASSERT_TRUE(out.contains("stored 40")) << out.toStdString();
  ::kill(pid_t(writer.processId()), SIGKILL);
  // The writer must be gone before the reader opens the same folder.
  writer.waitForFinished();

  QProcess reader;
  reader.start(QStringLiteral(NOPAY_OUTBOX_WRITER), {folder.path(), "read"});
  ASSERT_TRUE(reader.waitForFinished(30000));
  const QString line = QString::fromUtf8(reader.readAllStandardOutput()).trimmed();
  const QStringList parts = line.split(' ');
  ASSERT_EQ(parts.size(), 6) << line.toStdString();
  // The writer may have stored more between its report and the kill, so 40 is a lower bound.
  EXPECT_GE(parts[1].toInt(), 40);
  EXPECT_EQ(parts[3], "0");
  // The last value must be one less than the count, for example 42 when 43 were read. A gap would
  // break that relation.
  EXPECT_EQ(parts[5].toInt(), parts[1].toInt() - 1);  // nothing lost on the way
}

}  // namespace
}  // namespace tolvan::nopay
