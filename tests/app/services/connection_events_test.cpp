// The connection events as the recorder gets them, on a hand-set clock: one
// report per stop, the reconnect and renewal caps, the session's length,
// free text scrubbed and journal excerpts without secret lines, and the
// bounded memory of repeated errors.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/services/connection_events.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"

namespace tolvan::app {
namespace {

using Json = ConnectionEvents::Json;

// Fixture that swaps the static hooks of ConnectionEvents for local ones: time comes from `clock`,
// the journal from `journal`, and what is recorded lands in `events`. Most of the lambdas capture
// the fixture, so TearDown has to replace them before it goes.
class ConnectionEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    ConnectionEvents::resetForTesting();
    ConnectionEvents::now = [this] { return clock; };
    ConnectionEvents::networkType = []() -> async::Task<QString> { co_return "ethernet"; };
    ConnectionEvents::readJournal = [this]() -> async::Task<std::vector<std::string>> {
      co_return journal;
    };
    // Only the name and the properties are kept. The queue and the optional last argument are
    // dropped, so no test here can check them.
    ConnectionEvents::record = [this](std::string name, Json props, ConnectionEvents::Queue,
                                      std::optional<QString>) -> async::Task<> {
      events.emplace_back(std::move(name), std::move(props));
      co_return;
    };
  }
  void TearDown() override {
    // Detached reports still pending run now, while the hooks and the vectors they write to exist.
    settle();
    ConnectionEvents::record = nullptr;
    ConnectionEvents::networkType = nullptr;
    ConnectionEvents::readJournal = nullptr;
    ConnectionEvents::now = [] { return QDateTime::currentDateTime(); };
    ConnectionEvents::resetForTesting();
  }
  static void settle() {
    // One pass may not be enough, as a handled event can post the next one. Nothing here waits, so
    // work that needs real time to pass is not covered.
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
  }
  // Settles first so that detached reports are counted. The result holds copies of all matches
  // since the test began, in the order recorded, so counts in a test add up.
  std::vector<Json> named(const std::string& name) {
    settle();
    std::vector<Json> out;
    for (const auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
  // The start lies five seconds back on MyVPN's clock, not on the fixture's `clock`. An empty
  // `detail` leaves the field as it was made.
  ConnectAttemptEvent attempt(bool success, std::string reason, std::string detail = {}) {
    ConnectAttemptEvent e;
    e.scope = services::MyAPI::captureAccountRequestScope();
    e.attemptId = "a-1";
    e.protocol = "tolvan-orvix";
    e.reason = std::move(reason);
    e.serviceId = "101";
    e.port = 22;
    if (!detail.empty()) e.detail = detail;
    e.success = success;
    e.started = MyVPN::clock().now() - std::chrono::milliseconds(5000);
    return e;
  }

  // Moves only when a test assigns to it, which makes the expected seconds exact.
  QDateTime clock{QDate(2026, 6, 10), QTime(12, 0, 0)};
  std::vector<std::string> journal;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(ConnectionEventsTest, OneReportPerStopWithTheSessionLength) {
  ConnectionEvents::connectAttempt(attempt(true, "success"));
  ASSERT_EQ(named("connected").size(), 1u);
  EXPECT_TRUE(ConnectionEvents::sessionOpen);
  // The session opened at 12:00:00 and stops at 12:01:35, hence 95 below.
  clock = clock.addSecs(95);
  // The home screen sees the stop, then the connection manager reports it.
  ConnectionEvents::disconnected("tolvan-orvix", "101", "system", false);
  ConnectionEvents::disconnected("tolvan-orvix", "101", "system", false);
  const auto stops = named("disconnected");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["session_sec"], 95);
  EXPECT_EQ(stops[0]["source"], "system");
  EXPECT_EQ(stops[0]["network"], "ethernet");
  EXPECT_FALSE(ConnectionEvents::sessionOpen);

  // Nothing to say without a service; a split stop says what it knows.
  ConnectionEvents::disconnected("wireguard", "", "user", false);
  // Still the one stop from above: the call with the empty service id added nothing.
  EXPECT_EQ(named("disconnected").size(), 1u);
  ConnectionEvents::disconnected("xray", "", "user", true);
  const auto split = named("disconnected");
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[1]["split"], true);
  // Unknown facts are left out of the properties, not sent as empty text or zero.
  EXPECT_FALSE(split[1].contains("service_id") || split[1].contains("session_sec"));
}

TEST_F(ConnectionEventsTest, ReconnectAndRenewalCaps) {
  ConnectionEvents::tunnelRestored("wireguard", "101");  // none recorded: nothing
  ConnectionEvents::tunnelReconnecting("wireguard", "101");
  clock = clock.addSecs(30);
  ConnectionEvents::tunnelRestored("wireguard", "101");
  clock = clock.addSecs(60);
  // Held back at 90 s, while the call at 121 s goes through. That makes two reports from three
  // calls.
  ConnectionEvents::tunnelReconnecting("wireguard", "101");  // 90 s after the first
  ConnectionEvents::tunnelRestored("wireguard", "101");
  clock = clock.addSecs(31);
  ConnectionEvents::tunnelReconnecting("wireguard", "101");  // 121 s
  EXPECT_EQ(named("tunnel_reconnecting").size(), 2u);
  const auto restored = named("tunnel_restored");
  // Three restores were called and one counts. The first had no reconnect before it, and the one
  // at 90 s follows a reconnect that was held back. The one at 30 s gives the gap of 30.
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0]["gap_sec"], 30);

  // Calls fall at 0, 301 and 602 s from the loop's start, and the clock stands at 903 s after it.
  for (int i = 0; i < 3; ++i) {
    ConnectionEvents::orvixRenewFailed("", "timeout", "101", "renewal");
    clock = clock.addSecs(301);
  }
  // Only 301 s after the last reported timeout, yet it is reported: another stage is not held back
  // by the renewal's cap. The next call, with another reason and text, passes too.
  ConnectionEvents::orvixRenewFailed("", "timeout", "101", "stall_repair");
  ConnectionEvents::orvixRenewFailed("password=hunter2 at node", "refused", "101", "renewal");
  const auto renewals = named("orvix_renew_failed");
  ASSERT_EQ(renewals.size(), 4u);  // at 0 s and 602 s; 301 s is within the first's 600 s
  EXPECT_EQ(renewals[2]["stage"], "stall_repair");
  EXPECT_EQ(renewals[3]["detail"], "password=<redacted> at node");
}

TEST_F(ConnectionEventsTest, FailedConnectCarriesScrubbedTextAndNoSecretLine) {
  // The second and fourth lines mention a token and a private key. Such journal lines are dropped
  // whole, while the detail text is scrubbed in place.
  journal = {"06-10 11:59:56 carrier up", "06-10 11:59:57 auth token=abc sent",
             "06-10 11:59:58 node said no", "06-10 11:59:59 private key loaded"};
  ConnectionEvents::connectAttempt(
      attempt(false, "unknown", "start failed for user@example.test secret: s3cr3t"));
  const auto failed = named("connect_failed");
  ASSERT_EQ(failed.size(), 1u);
  // The address becomes a placeholder, and "secret: s3cr3t" comes out with an equals sign in place
  // of the colon.
  EXPECT_EQ(failed[0]["detail"], "start failed for <email> secret=<redacted>");
  EXPECT_EQ(failed[0]["journal"], "06-10 11:59:56 carrier up\n06-10 11:59:58 node said no");
  EXPECT_FALSE(ConnectionEvents::sessionOpen);

  // A refusal is told first.
  ConnectionEvents::connectAttempt(attempt(false, "platformRejected", "VPN_PERMISSION_DENIED"));
  settle();
  // One event from the first failure and two from this one. The assert also keeps `size() - 2`
  // from wrapping around on a short list.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2].first, "vpn_permission_denied");
  EXPECT_EQ(events.back().first, "connect_failed");
}

TEST_F(ConnectionEventsTest, RepeatedErrorsCountAndTheirMemoryIsBounded) {
  // The trailing underscore keeps the service apart from the fixture's `events`, which `named`
  // reads.
  auto& events_ = ConnectionEvents::instance();
  for (int i = 0; i < 3; ++i) {
    async::detach(events_.appError("boom token=abc", "platform", "unhandled_platform_error",
                                   "frame 1\nframe 2"));
    // The three errors fall at 12:00:00, 12:00:10 and 12:00:20.
    clock = clock.addSecs(10);
  }
  auto errors = named("app_error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0]["error"], "boom token=<redacted>");
  EXPECT_EQ(errors[2]["occurrence_index"], 3);
  EXPECT_EQ(errors[0]["repeated"], false);
  EXPECT_EQ(errors[1]["repeated"], true);
  EXPECT_TRUE(errors[0].contains("stack"));
  // The stack goes with the first report of an error only, though each call passes it.
  EXPECT_FALSE(errors[1].contains("stack"));
  // Both are the time of the first error: its own last sighting is also its first.
  EXPECT_EQ(errors[2]["first_seen_at"], errors[0]["last_seen_at"]);

  // Enough other errors push the first key out: it starts again at 1.
  for (size_t i = 0; i < ConnectionEvents::kAppErrorKeys; ++i)
    async::detach(events_.appError("other " + QString::number(i), "platform"));
  async::detach(events_.appError("boom token=abc", "platform"));
  errors = named("app_error");
  // `named` keeps the recorded order, so the last entry belongs to the final call and not to the
  // others that filled the memory.
  EXPECT_EQ(errors.back()["occurrence_index"], 1);
  EXPECT_EQ(errors.back()["repeated"], false);
}

}  // namespace
}  // namespace tolvan::app
