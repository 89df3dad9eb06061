// The recorder without its journal: records wait in preference lists and go
// to the testbed backend's POST /events one at a time, on a hand-driven clock.

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "app/services/my_api.h"
#include "app/services/shared_preferences.h"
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

// Runs the recorder with its journal off against a live testbed backend and checks both ends: the
// waiting lists in the preferences, and the posts and events the backend holds. A record waits in
// the list of its owner, or in the anonymous outbox when nobody is signed in, is posted alone and
// leaves the list once taken. The backend and the preferences outlast a test, so the fixture
// empties both and resets the recorder first. Retry timers run on the manual clock, so a timed
// retry waits until a test advances it.
class ListMode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    // The stored events, the log and the queued faults are cleared one by one; a fault left over
    // from a failed test would hit the first post of the next.
    backend_->call("DELETE", "/_testbed/events");
    backend_->clearLog();
    backend_->clearFaults();
    api.emplace(QStringList{backend_->base()});
    TrialOfferAnalytics::resetForTesting();
    // The folder is named although the journal is off, so that a test can check that it was not
    // created.
    TrialOfferAnalytics::journalFolder = dir.path() + "/diagnostic-events-v1";
    TrialOfferAnalytics::journalEnabled = false;
    prefs = async::waitFor(app::SharedPreferences::getInstance());
    // Records left by an earlier run would be sent along with the new ones and upset the counts.
    for (const QString& key : prefs->getKeys())
      if (key.startsWith("trial_offer_events_") || key.startsWith("analytics_"))
        async::waitFor(prefs->remove(key.toStdString()));
  }
  void TearDown() override {
    // Settles first, so that no sending still under way meets the journal switched on again or the
    // API base gone.
    async::waitFor(TrialOfferAnalytics::settle());
    TrialOfferAnalytics::journalEnabled = true;
    TrialOfferAnalytics::resetForTesting();
    TrialOfferAnalytics::journalFolder.clear();
    MyAPI::accessToken.reset();
    api.reset();
  }

  Json stored() { return backend_->call("GET", "/_testbed/events")["events"]; }
  // Lists the attempts, refused ones included, while stored() holds what the backend took.
  // Comparing the two tells a record never sent from one turned down.
  std::vector<Json> posts() {
    std::vector<Json> out;
    for (const auto& e : backend_->log())
      if (e["path"] == "/events") out.push_back(e);
    return out;
  }
  static Json bodyOf(const Json& post) { return Json::parse(post["body"].get<std::string>()); }
  QStringList list(const std::string& key) const {
    return prefs->getStringList(key).value_or(QStringList());
  }
  // Reads through the owner without a check, so call it only while an account is signed in.
  std::string ownerKey() const {
    return "trial_offer_events_" + MyAPI::trialAnalyticsOwner()->toStdString();
  }

  static inline TestbedBackend* backend_ = nullptr;
  QTemporaryDir dir;
  std::optional<ApiBaseOverride> api;
  ManualTelemetryClock clock;
  app::SharedPreferences* prefs = nullptr;
};

TEST_F(ListMode, EachRecordGoesOnItsOwnAndLeavesItsListOnceTaken) {
  ApiBaseOverride::signIn(backend_->session());
  // Waiting for the recording includes the sending, so the backend and the list can be checked
  // without spinning.
  async::waitFor(TrialOfferAnalytics::recordEvent("first_event", {{"k", 1}}));
  async::waitFor(TrialOfferAnalytics::recordEvent("second_event", {}));
  ASSERT_EQ(stored().size(), 2u);
  EXPECT_TRUE(list(ownerKey()).isEmpty());
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  for (const Json& post : sent) {
    EXPECT_EQ(bodyOf(post)["events"].size(), 1u);
    EXPECT_TRUE(bodyOf(post)["device_id"].is_string());
    EXPECT_EQ(post["headers"]["authorization"], "Bearer " + MyAPI::accessToken->toStdString());
  }
  EXPECT_EQ(bodyOf(sent[0])["events"][0]["name"], "first_event");
  EXPECT_EQ(stored()[0]["props"]["k"], 1);
  EXPECT_FALSE(QDir(TrialOfferAnalytics::journalFolder).exists()) << "nothing is journalled";
  EXPECT_EQ(clock.live(), 0) << "an idle recorder keeps no timer";

  // Signed out: the anonymous outbox, without "Authorization".
  MyAPI::accessToken.reset();
  async::waitFor(TrialOfferAnalytics::recordAnywhere("anonymous_event", {}));
  // The two signed-in events are still stored, which puts the anonymous one third.
  ASSERT_EQ(stored().size(), 3u);
  EXPECT_EQ(stored()[2]["owner"], "anonymous");
  EXPECT_FALSE(posts().back()["headers"].contains("authorization"));
  EXPECT_TRUE(list("analytics_anonymous_outbox").isEmpty());
}

TEST_F(ListMode, ARecordNotTakenStaysInItsListAndGoesAMinuteLater) {
  struct Case {
    const char* name;
    bool signedIn;
  };
  for (const Case& c : {Case{"owner", true}, Case{"anonymous", false}}) {
    SCOPED_TRACE(c.name);
    backend_->call("DELETE", "/_testbed/events");
    if (c.signedIn)
      ApiBaseOverride::signIn(backend_->session());
    else
      MyAPI::accessToken.reset();
    const std::string key = c.signedIn ? ownerKey() : "analytics_anonymous_outbox";
    // Each of the two recordings makes one attempt and uses up one of these refusals, so the retry
    // a minute later meets no fault.
    backend_->fault({{"route", "POST /events"}, {"status", 500}, {"times", 2}});
    async::waitFor(TrialOfferAnalytics::recordAnywhere("kept_event", {}));
    async::waitFor(TrialOfferAnalytics::recordAnywhere("later_event", {}));
    EXPECT_EQ(list(key).size(), 2) << "both wait, oldest first";
    EXPECT_TRUE(stored().empty());
    // Two attempts have failed, yet a single timer is set for both records.
    EXPECT_EQ(clock.armed(), std::vector<std::int64_t>{60'000});
    clock.advance(59'999ms);
    EXPECT_TRUE(stored().empty());
    clock.advance(1ms);
    // Advancing the clock only fires the timer. The posts travel over a real connection and need
    // real time.
    ASSERT_TRUE(spinUntil([&] { return stored().size() == 2u; }));
    // The backend may have stored both events before the recorder has read the last answer, so the
    // list and the timer are checked after it settles.
    async::waitFor(TrialOfferAnalytics::settle());
    EXPECT_EQ(stored()[0]["name"], "kept_event");
    EXPECT_TRUE(list(key).isEmpty());
    EXPECT_EQ(clock.live(), 0);
  }
}

TEST_F(ListMode, ALapsedTokenHoldsAnOwnersRecordsBackForTwentyMinutes) {
  // A lifetime of -60 seconds gives a token that is already expired when issued. The account then
  // goes back to an hour, which leaves the token in hand lapsed.
  backend_->patchAccount({{"access_token_seconds", -60}});
  ApiBaseOverride::signIn(backend_->session());
  backend_->patchAccount({{"access_token_seconds", 3600}});
  ASSERT_TRUE(MyAPI::accessTokenLapsed());
  async::waitFor(TrialOfferAnalytics::recordEvent("held_event", {}));
  // Nineteen steps of one minute, each settled, so the recorder can set its next timer before the
  // clock moves on.
  for (int minute = 1; minute < 20; ++minute) {
    clock.advance(60'000ms);
    async::waitFor(TrialOfferAnalytics::settle());
  }
  EXPECT_TRUE(posts().empty()) << "sent while the token had lapsed";
  EXPECT_EQ(list(ownerKey()).size(), 1);
  // Twenty minutes on it is tried anyway; the expired token is refused, so it stays.
  clock.advance(60'000ms);
  ASSERT_TRUE(spinUntil([&] { return posts().size() == 1u; }));
  async::waitFor(TrialOfferAnalytics::settle());
  EXPECT_EQ(list(ownerKey()).size(), 1);
  EXPECT_EQ(clock.armed(), std::vector<std::int64_t>{60'000});
}

TEST(EventsConsumed, ReadsTheSingleEventsAnswer) {
  struct Case {
    const char* body;
    bool consumed;
  };
  // When data is an object, its count decides: an empty one is not consumed even with an outer
  // accepted of 1. When data is missing or an array, the outer count is read. A dropped event
  // counts as consumed, since the backend has dealt with it, and a count given as text does not
  // count.
  for (const Case& c : {
           Case{R"({"data":{"accepted":1}})", true},
           Case{R"({"data":{"accepted":0,"dropped":1}})", true},
           Case{R"({"accepted":2})", true},
           Case{R"({"data":[],"accepted":1})", true},
           Case{R"({"data":{"accepted":0}})", false},
           Case{R"({"data":{"accepted":"1"}})", false},
           Case{R"({"data":{},"accepted":1})", false},
           Case{R"([1])", false},
       }) {
    EXPECT_EQ(MyAPI::eventsConsumed(http::Json::parse(c.body)), c.consumed) << c.body;
  }
}

}  // namespace
}  // namespace tolvan::services
