// The connection history and the failure memory over in-memory preferences
// and a hand-set clock.

#include <gtest/gtest.h>

#include "app/services/connection_failure_memory/connection_failure_memory.h"
#include "app/services/kill_switch_settings.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/vpn_connection_history/vpn_connection_history.h"
#include "platform/async/wait.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using H = VpnConnectionHistory;
using F = ConnectionFailureMemory;

// Runs the connection history, the failure memory and the kill-switch setting against one
// in-memory store, with the fixture's `now` as the clock of the first two. The history and the
// preferences are process-wide instances, so their state is reset before and after each test. A
// restart is played by resetting these objects while the store stays in place: what is read
// afterwards must have come from the store. Tests move time by changing `now`, which the clock
// callbacks read afresh at each call.
class ConnectionHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store goes in before the cached preferences are dropped, so the next getInstance() loads
    // from this store and not from that of an earlier test.
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    history().resetForTesting();
    // The callback captures the fixture by pointer, so it must not be called once the test object
    // is gone. It is set after the reset, which therefore cannot replace it.
    history().clockMs = [this] { return now; };
    F::resetForTesting();
    F::clockMs = [this] { return now; };
  }
  void TearDown() override {
    history().resetForTesting();
    F::resetForTesting();
    SharedPreferences::resetInstance();
  }
  static H& history() { return H::instance(); }
  SharedPreferences& prefs() { return *waitFor(SharedPreferences::getInstance()); }
  static models::ActiveService service(const std::string& id) {
    models::ActiveServiceFields fields;
    fields.id = id;
    return models::ActiveService(fields);
  }
  static std::vector<std::string> ids(const std::vector<models::ActiveService>& services) {
    std::vector<std::string> out;
    for (const auto& s : services) out.push_back(s.id);
    return out;
  }
  qint64 now = 1'700'000'000'000;
};

TEST_F(ConnectionHistoryTest, LoadKeepsOnlyPositiveIntegerStampsAndAddsTheActiveService) {
  // Two of the six entries survive: zero and -3 are not positive, "7" is a string and 1.5 is no
  // integer.
  waitFor(prefs().setString(H::kKey, R"({"a":5,"zero":0,"neg":-3,"text":"7","float":1.5,"b":9})"));
  // The active service has no stamp of its own here, so load() gives it the placeholder 1, which
  // ranks below the 5 and 9 already stored.
  waitFor(prefs().setString("vpn.active_service_id", "active"));
  waitFor(history().load());
  EXPECT_EQ(history().stamps(), (H::Stamps{{"a", 5}, {"b", 9}, {"active", 1}}));
  EXPECT_EQ(history().lastConnectedServiceId(), "b");

  // Text that does not decode is ignored; the placeholder alone gives no time.
  history().resetForTesting();
  waitFor(prefs().setString(H::kKey, "{not json"));
  waitFor(history().load());
  EXPECT_EQ(history().stamps(), (H::Stamps{{"active", 1}}));
  EXPECT_EQ(history().lastConnectedServiceId(), "active");
  EXPECT_EQ(history().lastConnectedAt(), std::nullopt);
}

TEST_F(ConnectionHistoryTest, StampsRiseStrictlyAndSurviveARestart) {
  waitFor(history().recordConnected("a"));
  waitFor(history().recordConnected("b"));  // the same millisecond
  now -= 60'000;                            // the clock went back
  waitFor(history().recordConnected("c"));
  // Each stamp is the clock or the highest stamp plus one, whichever is greater. `now` is 60,000
  // lower by this point, so the expected values add that back: the start time, then one and two
  // milliseconds more.
  EXPECT_EQ(history().stamps(),
            (H::Stamps{{"a", now + 60'000}, {"b", now + 60'001}, {"c", now + 60'002}}));
  EXPECT_EQ(history().changes.value(), 3);
  // An empty id is no service: it adds no stamp and leaves the change counter at 3.
  waitFor(history().recordConnected(""));
  EXPECT_EQ(history().changes.value(), 3);
  EXPECT_EQ(history().lastConnectedAt()->toMSecsSinceEpoch(), now + 60'002);

  // A copy, because the reset below empties the history it is compared with.
  const H::Stamps before = history().stamps();
  history().resetForTesting();
  SharedPreferences::resetInstance();
  waitFor(history().load());
  EXPECT_EQ(history().stamps(), before);
}

TEST_F(ConnectionHistoryTest, SortedPutsThePreferredServiceFirstThenTheNewest) {
  waitFor(history().load());
  waitFor(history().recordConnected("old"));
  now += 10;
  waitFor(history().recordConnected("new"));
  const std::vector<models::ActiveService> list = {service("x"), service("old"), service("y"),
                                                   service("new")};
  // Services without a stamp follow the stamped ones and keep the order of the list, x before y.
  EXPECT_EQ(ids(history().sorted(list)), (std::vector<std::string>{"new", "old", "x", "y"}));
  EXPECT_EQ(ids(history().sorted(list, "y")), (std::vector<std::string>{"y", "new", "old", "x"}));
  // A preferred id that is not in the list, or is empty, changes nothing.
  EXPECT_EQ(ids(history().sorted(list, "missing")), ids(history().sorted(list)));
  EXPECT_EQ(ids(history().sorted(list, "")), ids(history().sorted(list)));
}

TEST_F(ConnectionHistoryTest, FailureIsRecentForSeventyTwoHoursIncluded) {
  EXPECT_FALSE(waitFor(F::hadRecentFailure()));
  waitFor(F::recordFailure());
  // Exactly 259,200,000 ms after the failure still counts; one millisecond more does not.
  now += 72LL * 3600 * 1000;
  EXPECT_TRUE(waitFor(F::hadRecentFailure()));
  now += 1;
  EXPECT_FALSE(waitFor(F::hadRecentFailure()));

  // A later process reads it back.
  F::resetForTesting();
  F::clockMs = [this] { return now; };
  // Steps back onto the limit. The answer is true again, so the expired reading above did not
  // erase the stored record.
  now -= 1;
  EXPECT_TRUE(waitFor(F::hadRecentFailure()));
}

TEST_F(ConnectionHistoryTest, KillSwitchReadsFalseUntilTheFileHoldsIt) {
  EXPECT_FALSE(waitFor(KillSwitchSettings::isEnabled()));
  waitFor(prefs().setBool("kill_switch_enabled", true));
  EXPECT_TRUE(waitFor(KillSwitchSettings::isEnabled()));
  EXPECT_EQ(std::string(wire(DisconnectSource::switching)), "switch");
}

}  // namespace
}  // namespace tolvan::app
