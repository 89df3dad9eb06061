/*
 * Checks how a plan of locations is saved, loaded, expired and used up, with an in-memory
 * preferences store in place of the real one. The fixture replaces the plan's account and clock
 * hooks with its own members, so a test switches user or moves time by assigning to `account` or
 * `clock` between calls. Most checks come in pairs: what `load` returns, and whether the raw
 * document is still under the preferences key, since an ignored plan and a deleted one both load
 * as empty.
 */
#include "app/features/best_location/best_location_plan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"

namespace tolvan::best_location {
namespace {

using async::waitFor;

class BestLocationPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replacing the store and dropping the shared instance keeps a plan written by one test from
    // being seen by the next.
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    // The hooks read the members when they are called, so a later assignment to `account` or
    // `clock` takes effect without installing them again.
    BestLocationPlan::owner = [this] { return account; };
    BestLocationPlan::now = [this] { return clock; };
  }
  void TearDown() override {
    // The hooks are static and capture `this`, so left in place they would point at a destroyed
    // fixture.
    BestLocationPlan::owner = nullptr;
    BestLocationPlan::now = nullptr;
  }
  // Reads the preference directly, because `load` may itself delete the document that a test wants
  // to look for.
  std::optional<QString> stored() {
    return waitFor(app::SharedPreferences::getInstance())->getString(BestLocationPlan::kPrefsKey);
  }
  // Writes a document as it stands, which lets a test store shapes that `save` would not produce.
  void store(const nlohmann::json& doc) {
    waitFor(waitFor(app::SharedPreferences::getInstance())
                ->setString(BestLocationPlan::kPrefsKey, QString::fromStdString(doc.dump())));
  }
  std::vector<PlannedLocation> load() { return waitFor(BestLocationPlan::load(nullptr)); }

  QString account = QStringLiteral("user-a");
  QDateTime clock = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
};

const std::vector<PlannedLocation> kTwo = {{"de", "berlin"}, {"nl", "amsterdam"}};

TEST_F(BestLocationPlanTest, SavedPlanBelongsToItsAccountAndEmptyRemovesIt) {
  waitFor(BestLocationPlan::save(kTwo, nullptr));
  const auto doc = nlohmann::json::parse(stored()->toStdString());
  EXPECT_EQ(doc["owner"], "user-a");
  EXPECT_EQ(doc["at"], "2026-03-01T12:00:00.000Z");
  EXPECT_EQ(load(), kTwo);

  account = QStringLiteral("user-b");
  EXPECT_TRUE(load().empty());
  EXPECT_TRUE(stored());  // left for its own account
  account = QStringLiteral("user-a");
  EXPECT_EQ(load(), kTwo);

  // Saving an empty plan removes the key; no document with an empty list is left behind.
  waitFor(BestLocationPlan::save({}, nullptr));
  EXPECT_FALSE(stored());
  EXPECT_TRUE(load().empty());

  account.clear();  // signed out: no owner, read by anyone
  waitFor(BestLocationPlan::save(kTwo, nullptr));
  account = QStringLiteral("user-b");
  EXPECT_EQ(load(), kTwo);
}

TEST_F(BestLocationPlanTest, PlanLastsFourteenDays) {
  waitFor(BestLocationPlan::save(kTwo, nullptr));
  // The limit is inclusive: at exactly 14 days the plan still loads, and one millisecond later it
  // is gone. The load that finds it expired also deletes it.
  clock = clock.addDays(14);
  EXPECT_EQ(load(), kTwo);
  clock = clock.addMSecs(1);
  EXPECT_TRUE(load().empty());
  EXPECT_FALSE(stored());
}

TEST_F(BestLocationPlanTest, BadEntriesAreSkippedAndBadDocumentsDeleted) {
  // The document has no owner, so `user-a` may read it, and it is one hour old by the fixture's
  // clock. Only its entries are at fault: one lacks a city, one has an empty country and one is
  // not an object. The two good ones keep their order.
  store({{"at", "2026-03-01T11:00:00.000Z"},
         {"locations",
          {{{"country", "de"}, {"city", "berlin"}},
           {{"country", "fr"}},
           {{"country", ""}, {"city", "x"}},
           "text",
           {{"country", "nl"}, {"city", "amsterdam"}}}}});
  EXPECT_EQ(load(), kTwo);
  // In turn: not an object, a time that cannot be parsed, and a valid recent time with a string
  // where the list belongs.
  for (const nlohmann::json& bad :
       {nlohmann::json::array(), nlohmann::json{{"at", "yesterday"}},
        nlohmann::json{{"at", "2026-03-01T11:00:00Z"}, {"locations", "de"}}}) {
    store(bad);
    EXPECT_TRUE(load().empty()) << bad.dump();
    EXPECT_FALSE(stored()) << bad.dump();
  }
}

TEST_F(BestLocationPlanTest, TakenRemovesTheFirstMatchAndRenewsThePlan) {
  // Berlin is listed twice to show that taking it removes one entry, the earlier one, and leaves
  // the other after Amsterdam.
  waitFor(
      BestLocationPlan::save({{"de", "berlin"}, {"nl", "amsterdam"}, {"de", "berlin"}}, nullptr));
  clock = clock.addDays(10);
  waitFor(BestLocationPlan::taken("de", "berlin", nullptr));
  // This is day 20 after the save, past the 14 days, but only day 10 after `taken`. The plan loads
  // only because `taken` wrote a new time.
  clock = clock.addDays(10);
  EXPECT_EQ(load(), (std::vector<PlannedLocation>{{"nl", "amsterdam"}, {"de", "berlin"}}));
  waitFor(BestLocationPlan::taken("nl", "amsterdam", nullptr));
  waitFor(BestLocationPlan::taken("de", "berlin", nullptr));
  // Taking the last entry removes the document, as saving an empty plan does.
  EXPECT_FALSE(stored());
}

TEST_F(BestLocationPlanTest, OperationsRunInCallOrderAndStopWhenNoLongerCurrent) {
  waitFor(BestLocationPlan::save(kTwo, nullptr));
  // Neither task is awaited before the other is started. The load must still return the plan as it
  // was before the emptying save, which was called second.
  auto first = BestLocationPlan::load(nullptr);
  auto second = BestLocationPlan::save({}, nullptr);
  EXPECT_EQ(waitFor(std::move(first)), kTwo);
  waitFor(std::move(second));
  EXPECT_FALSE(stored());

  // The callback reports that the caller is no longer current, so the save must leave the store as
  // it was, here without a plan.
  waitFor(BestLocationPlan::save(kTwo, [] { return false; }));
  EXPECT_FALSE(stored());
}

}  // namespace
}  // namespace tolvan::best_location
