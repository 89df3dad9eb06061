// The review prompt's usage state and gate on a hand-moved clock, and the
// decision taken on a store refusal.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include "app/services/shared_preferences.h"
#include "app/services/store_refusal.h"
#include "app/services/store_review.h"
#include "platform/async/wait.h"
#include "app/services/preferences_store.h"
#include "tests/support/qt_wait_until.h"

namespace tolvan::services {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::int64_t kDayMs = 86400000;

// Drives the StoreReview singleton through replaced collaborators. The stored preferences survive
// a new install(), while what the singleton remembers of the current run does not, which is how a
// test plays an app restart.
class StoreReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The in-memory store has to be in place before the preferences are reset and fetched again,
    // so that the new instance is built on it.
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    prefs = async::waitFor(app::SharedPreferences::getInstance());
    async::waitFor(prefs->remove(StoreReview::kStateKey));
    // Noon on 10 May 2026. The dates written out in the tests, such as "2026-05-09" and
    // "2026-05-11", are relative to this start.
    clock = std::make_shared<ManualStoreClock>(QDateTime(QDate(2026, 5, 10), QTime(12, 0)));
    install(false);
  }
  void TearDown() override {
    // The moment check and the collaborators capture this fixture, while the singleton lives on,
    // so both are dropped before the fixture is destroyed.
    StoreReview::instance().clearMomentCheck(this);
    StoreReview::installForTesting({});
    app::SharedPreferences::resetInstance();
  }
  // Starts a new run with the same fixture state. The flag decides whether the gate sees a store
  // build; SetUp passes false, so tests that need the server or the request call it again with
  // true.
  void install(bool storeBuild) {
    StoreReview::Collaborators c;
    c.clock = clock;
    c.askServer = [this]() -> async::Task<bool> {
      ++serverAsks;
      co_return serverSays;
    };
    c.reviewAvailable = [this]() -> async::Task<bool> { co_return reviewAvailable; };
    c.requestReview = [this]() -> async::Task<> {
      ++requests;
      co_return;
    };
    c.recordEvent = [this](const std::string& name, Json props) {
      recorded.emplace_back(name, std::move(props));
    };
    c.tvMode = [] { return false; };
    c.storeBuild = [storeBuild](StorePlatform) { return storeBuild; };
    StoreReview::installForTesting(std::move(c));
    StoreReview::instance().setMomentCheck(this, [this] { return moment; });
  }
  StoreReview& review() { return StoreReview::instance(); }
  // Writes raw text past the class's own saving code, so a test can plant partial or malformed
  // states.
  void store(const QString& text) { async::waitFor(prefs->setString(StoreReview::kStateKey, text)); }
  StoreReview::State state() {
    // Reads back from the preferences, so the checks see what was saved and not a copy in memory.
    return StoreReview::State::read(prefs->getString(StoreReview::kStateKey));
  }
  std::optional<QString> blocker() { return async::waitFor(review().localBlocker()); }
  std::int64_t nowMs() const { return clock->now().toMSecsSinceEpoch(); }
  void connectAt(const QDateTime& at, bool ok = true) {
    // The clock stays where it is put. A later blocker() is judged at that time unless the test
    // moves the clock again.
    clock->setNow(at);
    async::waitFor(review().recordAttempt(ok));
  }

  app::SharedPreferences* prefs = nullptr;
  std::shared_ptr<ManualStoreClock> clock;
  bool moment = true;
  bool serverSays = true;
  bool reviewAvailable = true;
  int serverAsks = 0;
  int requests = 0;
  std::vector<std::pair<std::string, Json>> recorded;
};

TEST_F(StoreReviewTest, TheLocalBlockers) {
  const QDateTime start = clock->now();
  // Three successes on one date count as one day, hence few_days. The connect two days later adds
  // a second day, and then only the age of the first success stands in the way.
  for (int i = 0; i < 3; ++i) connectAt(start);
  EXPECT_EQ(blocker(), "few_days");
  connectAt(start.addDays(2));
  EXPECT_EQ(blocker(), "too_early") << "the first success is 2 days old";
  clock->setNow(start.addDays(3));
  EXPECT_EQ(blocker(), std::nullopt);
  // Records a failure at 11:30 on the third day and then puts the clock back to 12:00, so the
  // failure is 30 minutes old when judged.
  connectAt(start.addDays(3).addSecs(-30 * 60), false);
  clock->setNow(start.addDays(3));
  EXPECT_EQ(blocker(), "recent_failure");

  // Each row differs from a passing state in one point. One success passes with a 20971520 byte
  // session and fails as few_connections without it. A server refusal 6 days old blocks, one 8
  // days old does not, and a last request lying one second in the future still counts as cooldown.
  struct Case {
    Json stored;
    std::optional<QString> reason;
  } cases[] = {
      {Json{{"successes", 1}, {"max_session_bytes", 20971520}, {"days", {"2026-05-10"}}},
       std::nullopt},
      {Json{{"successes", 1}, {"days", {"2026-05-10"}}}, "few_connections"},
      {Json{{"successes", 9},
            {"max_session_bytes", 20971520},
            {"last_failure", nowMs() - 30 * 60000}},
       "recent_failure"},
      {Json{{"successes", 9}, {"max_session_bytes", 20971520}, {"server_no", nowMs() - 6 * kDayMs}},
       "server_no"},
      {Json{{"successes", 9}, {"max_session_bytes", 20971520}, {"server_no", nowMs() - 8 * kDayMs}},
       std::nullopt},
      {Json{{"successes", 9}, {"max_session_bytes", 20971520}, {"last_request", nowMs() + 1000}},
       "cooldown"},
  };
  for (const auto& c : cases) {
    // Replaces the whole stored state, so nothing from the connects above or from the previous row
    // carries over.
    store(QString::fromStdString(c.stored.dump()));
    EXPECT_EQ(blocker(), c.reason) << c.stored.dump();
  }
}

TEST_F(StoreReviewTest, TheStoredStateReadsLenientlyAndKeepsFiveDays) {
  // Bad fields are dropped one by one, not the whole state: -2 becomes 0, the number 7 is left out
  // of the days and the text "x" gives no first success. An array or invalid JSON reads as an
  // empty state.
  const auto read = StoreReview::State::read(
      QStringLiteral(R"({"successes":-2,"days":["2026-05-01",7],"first_success":"x"})"));
  EXPECT_EQ(read.successes, 0);
  EXPECT_EQ(read.days, (std::set<QString>{"2026-05-01"}));
  EXPECT_FALSE(read.firstSuccess);
  EXPECT_EQ(StoreReview::State::read(QStringLiteral("[1]")).successes, 0);
  EXPECT_EQ(StoreReview::State::read(QStringLiteral("not json")).days.size(), 0u);

  const QDateTime start = clock->now();
  // Connects on 10 to 15 May. Five days are kept, and as the set sorts dates written year first in
  // time order, its first entry is 11 May. The success count and the first success still include
  // the dropped day.
  for (int d = 0; d < 6; ++d) connectAt(start.addDays(d));
  const auto s = state();
  EXPECT_EQ(s.successes, 6);
  EXPECT_EQ(s.days.size(), 5u);
  EXPECT_EQ(*s.days.begin(), "2026-05-11") << "the oldest day went";
  EXPECT_EQ(s.firstSuccess, start.toMSecsSinceEpoch());

  // One byte below the limit, so nothing is stored; the next call meets it exactly and is.
  async::waitFor(review().onSessionTraffic(20971519, [] { return true; }));
  EXPECT_EQ(state().maxSessionBytes, 0) << "a smaller session changes nothing";
  async::waitFor(review().onSessionTraffic(20971520, [] { return true; }));
  EXPECT_EQ(state().maxSessionBytes, 20971520);
  // The ordered JSON type keeps keys as they were written. The sorting type would put "days" first
  // and hide a change of order.
  EXPECT_EQ(Json::parse(prefs->getString(StoreReview::kStateKey)->toStdString()).begin().key(),
            "successes");
}

TEST_F(StoreReviewTest, OnThisPlatformTheGateStopsAtTheStoreBuildTest) {
  // The connect is recorded before the gate is tried, so the success and its day are stored
  // although no question follows.
  async::waitFor(review().afterConnect([] { return true; }, true));
  const auto s = state();
  EXPECT_EQ(s.successes, 1);
  EXPECT_EQ(s.days, (std::set<QString>{StoreReview::day(clock->now())}));
  EXPECT_FALSE(review().askedThisRun());
  EXPECT_EQ(clock->pending(), 0) << "no wait was even started";
  EXPECT_TRUE(recorded.empty());
  EXPECT_EQ(serverAsks, 0);
}

TEST_F(StoreReviewTest, WhereAStoreExistsTheGateAsksOnceAndRecordsTheRequest) {
  install(true);
  store(QString::fromStdString(
      Json{{"successes", 9}, {"max_session_bytes", 20971520}, {"days", {"2026-05-09"}}}.dump()));
  // A refusal by the server is stored and, within 7 days, stops the next run before asking.
  serverSays = false;
  async::waitFor(review().onSessionTraffic(30000000, [] { return true; }));
  EXPECT_EQ(serverAsks, 1);
  EXPECT_EQ(state().serverNo, nowMs());
  // A new run, so the stop that follows comes from the stored refusal and not from having asked
  // already. The server count stays at 1.
  install(true);
  async::waitFor(review().onSessionTraffic(30000000, [] { return true; }));
  EXPECT_EQ(serverAsks, 1);
  EXPECT_EQ(blocker(), "server_no");

  // Written anew without server_no, which would block the next question, and without days, so the
  // connect below supplies the one connection day that the event reports.
  async::waitFor(prefs->setString(StoreReview::kStateKey,
                                  QString::fromStdString(Json{{"successes", 9},
                                                              {"max_session_bytes", 20971520}}
                                                             .dump())));
  serverSays = true;
  install(true);
  // Not awaited yet, because it waits on the manual clock, which moves only when the test advances
  // it.
  auto asking = review().afterConnect([] { return true; }, true);
  // A real-time limit of 20 seconds: if the gate never schedules its wait, the loop ends and the
  // assertion fails instead of the test hanging.
  QDeadlineTimer deadline(20000);
  while (clock->pending() == 0 && !deadline.hasExpired())
    tolvan::test::waitForEvents(std::chrono::milliseconds(10));
  ASSERT_EQ(clock->pending(), 1) << "the gate waits before it asks";
  EXPECT_EQ(clock->scheduled.back(), std::chrono::seconds(3));
  clock->advance(std::chrono::seconds(3));
  async::waitFor(std::move(asking));
  EXPECT_EQ(requests, 1);
  // The clock has not moved since the three second advance, so the stored request time equals the
  // current one exactly.
  EXPECT_EQ(state().lastRequest, nowMs());
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].first, "store_review_requested");
  // Compared as text, so the order of the properties counts too. The 10 connections are the 9
  // stored plus the one just made.
  EXPECT_EQ(recorded[0].second.dump(),
            R"({"result":"requested","channel":"unknown","connections":10,"connection_days":1,"max_session_bytes":20971520})");
  // Once per run.
  async::waitFor(review().onSessionTraffic(30000000, [] { return true; }));
  // One question was refused and one granted; the further traffic adds none.
  EXPECT_EQ(serverAsks, 2);

  // Not the moment: nothing is asked.
  install(true);
  moment = false;
  async::waitFor(review().onSessionTraffic(30000000, [] { return true; }));
  EXPECT_EQ(serverAsks, 2);
}

TEST(StoreRefusalDecision, TheFiveRows) {
  struct Case {
    bool gateway;
    std::optional<QString> detail;
    QString reason;
    // The flags are set by position. The second follows the gateway in each row. The first needs a
    // gateway and is set for an unavailable store or a cancellation without detail, but not for
    // "declined". The third appears without a gateway, when the detail speaks of unavailability:
    // the country text sets it even though the reason is "canceled", while the same reason without
    // detail sets nothing.
    StoreRefusalOutcome outcome;
  } cases[] = {
      {true, "BILLING_UNAVAILABLE", "stream_error", {true, true, false}},
      {true, std::nullopt, "canceled", {true, true, false}},
      {true, "declined", "stream_error", {false, true, false}},
      {false, "Item not available in your country", "canceled", {false, false, true}},
      {false, std::nullopt, "canceled", {false, false, false}},
      {false, "Unknown: StoreKit went away", "platform_exception", {false, false, true}},
      {true, "", "launch_refused", {false, true, false}},
  };
  for (const auto& c : cases) {
    const StoreRefusal r{c.reason, c.detail, {}};
    EXPECT_EQ(resolveStoreRefusal(r, c.gateway), c.outcome)
        << c.detail.value_or("none").toStdString() << " " << c.reason.toStdString();
  }
}

}  // namespace
}  // namespace tolvan::services
