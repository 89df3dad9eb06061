// The reminder account scope and the per-account reminder log over the
// in-memory preference store.

#include <gtest/gtest.h>

#include <QTimeZone>

#include "app/features/notifications/reminders.h"
#include "app/services/my_api.h"
#include "platform/async/wait.h"
#include "tests/app/features/notifications/account_switch.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using services::MyAPI;
using testing::signIn;
using testing::signOut;

// Each test starts on an empty store as "owner/1". The slash in that id is deliberate, since it
// has to be escaped before it can become part of a preference key.
class ReminderLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    signIn("owner/1");
  }
  SharedPreferences& prefs() { return *waitFor(SharedPreferences::getInstance()); }
  // Captures afresh on each call, so after a sign-in it gives the new owner's scope. Keep the
  // returned value to test an outdated one.
  ReminderAccountScope scope() { return ReminderAccount::capture(); }
  // Rows differ only in id, title and due time; the rest is fixed, so a test can alter a single
  // field and know what made the difference.
  static LoggedReminder row(int id, QDateTime at) {
    return {id, ReminderCategory::renewal, "T" + QString::number(id), "B", "home", at, {}, false, {}};
  }
};

TEST_F(ReminderLogTest, AccountChangesAreOtherOwnersAndSignedOutRevisions) {
  const ReminderAccountScope first = scope();
  // The owner is percent-encoded into the key, turning the slash into %2F.
  EXPECT_EQ(first.key("notifications.settings.v1"), "notifications.settings.v1.owner.owner%2F1");
  const int g = ReminderAccount::generation();
  MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);  // same owner
  // Generation and scope differ here: a new revision of the same owner leaves the generation alone
  // but already outdates a captured scope.
  EXPECT_EQ(ReminderAccount::generation(), g);
  EXPECT_FALSE(first.isCurrent()) << "the revision is part of the scope";
  signIn("owner-2");
  EXPECT_EQ(ReminderAccount::generation(), g + 1);
  signOut();
  EXPECT_EQ(ReminderAccount::generation(), g + 2);
  MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  // While signed out a bare revision counts as a change, unlike the one made under "owner/1". The
  // steps are owner-2, sign-out and this revision, hence three.
  EXPECT_EQ(ReminderAccount::generation(), g + 3);
  EXPECT_FALSE(scope().mayStore());
  EXPECT_FALSE(waitFor(
      ReminderLog::recordShown("t", "b", ReminderCategory::renewal, 41000, "home", scope())))
      << "nothing is stored for a signed-out user";
}

TEST_F(ReminderLogTest, StoredRowsAreReadStrictlyAndOnlyForTheirOwner) {
  const std::string key = scope().key("reminder_log_v1");
  waitFor(prefs().setString(key, QString::fromStdString(R"({"owner":"owner/1","items":[
    {"id":1,"title":" Kept ","fires_at":"2026-01-02T10:00:00Z","category":"odd"},
    {"id":"2","title":"no int id","fires_at":"2026-01-02T10:00:00Z"},
    {"id":3,"title":"  ","fires_at":"2026-01-02T10:00:00Z"},
    {"id":4,"title":"bad time","fires_at":"yesterday"},
    {"id":5,"title":"Read","fires_at":"2026-01-03T10:00:00Z","payload":"catalog",
     "read_at":"2026-01-03T11:00:00Z","hidden":"yes","category":"checkout"}]})")));
  // Rows are judged one by one. Row 2 goes for its text id, row 3 for a blank title and row 4 for
  // an unreadable time, while 1 and 5 stay.
  waitFor(ReminderLog::restore(scope()));
  auto rows = ReminderLog::items().value();
  ASSERT_EQ(rows.size(), 2u);
  // Sorted by id so that the checks below do not depend on the order the log publishes.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  EXPECT_EQ(rows[0].title, "Kept");
  // An unknown category falls back to renewal and a missing payload to "home"; neither costs the
  // row its place.
  EXPECT_EQ(rows[0].category, ReminderCategory::renewal);
  EXPECT_EQ(rows[0].payload, "home");
  EXPECT_EQ(rows[1].id, 5);
  EXPECT_EQ(rows[1].category, ReminderCategory::checkout);
  EXPECT_EQ(rows[1].payload, "catalog");
  EXPECT_TRUE(rows[1].readAt.has_value());
  // The text "yes" is not a boolean and reads as not hidden, without dropping the row.
  EXPECT_FALSE(rows[1].hidden);

  waitFor(prefs().setString(
      key,
      R"({"owner":"someone-else","items":[{"id":1,"title":"x","fires_at":"2026-01-02T10:00:00Z"}]})"));
  // The key belongs to this owner, but the owner named inside the record decides, so the foreign
  // rows are ignored.
  waitFor(ReminderLog::restore(scope()));
  EXPECT_TRUE(ReminderLog::items().value().empty());
  waitFor(prefs().setString(key, "{broken"));
  ASSERT_TRUE(
      waitFor(ReminderLog::recordShown("t", "b", ReminderCategory::renewal, 7, "home", scope())));
  EXPECT_EQ(ReminderLog::items().value().size(), 1u) << "an unreadable log is replaced";
}

TEST_F(ReminderLogTest, MutationsKeepFortyFiveDaysAndAHundredRowsAndRecordShownReplacesItsId) {
  const QDateTime now = QDateTime::currentDateTime();
  ASSERT_TRUE(waitFor(ReminderLog::mutate(scope(), [&](std::vector<LoggedReminder>) {
    std::vector<LoggedReminder> rows;
    // Row i is due i + 1 hours ago, so the 120 rows reach back five days, well within the age
    // limit. It is the hundred-row limit that cuts them: 0 to 99 stay and 100 to 119 go.
    for (int i = 0; i < 120; ++i) rows.push_back(row(i, now.addSecs(-3600 * (i + 1))));
    rows.push_back(row(500, now.addDays(-46)));
    return rows;
  })));
  auto rows = ReminderLog::items().value();
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows.front().id, 0);
  EXPECT_EQ(rows.back().id, 99);

  ASSERT_TRUE(waitFor(
      ReminderLog::recordShown("Again", "b", ReminderCategory::reengagement, 50, "home", scope())));
  rows = ReminderLog::items().value();
  // The row moves to the front because it was shown just now, and its older twin with id 50 is
  // gone.
  EXPECT_EQ(rows.front().id, 50);
  EXPECT_EQ(rows.front().title, "Again");
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.id == 50; }), 1);
  // The stored text is what a fresh load reads.
  ReminderLog::clear();
  // The published list was cleared, so these rows can only come from storage. Comparing whole rows
  // shows that no field is lost on the way.
  waitFor(ReminderLog::restore(scope()));
  EXPECT_EQ(ReminderLog::items().value(), rows);
}

TEST_F(ReminderLogTest, APlanReusingADeliveredRowsIdIsStillLogged) {
  const QDateTime now = QDateTime::currentDateTime();
  waitFor(ReminderLog::mutate(scope(), [&](std::vector<LoggedReminder>) {
    // One row was delivered three days ago and the other is still due in two days, both under ids
    // that a plan may use again.
    return std::vector<LoggedReminder>{row(41300, now.addDays(-3)), row(41301, now.addDays(2))};
  }));
  const PlannedNotification next{41300, ReminderCategory::renewal, now.addDays(4),     "Next",
                                 "b",   "service_renewal:9",       "renewal_countdown"};
  ASSERT_TRUE(waitFor(ReminderLog::recordPlan({next}, scope())));
  const auto rows = ReminderLog::items().value();
  // An id is therefore not unique in the log: 41300 is now there twice, told apart by its due
  // time, with the later one first.
  ASSERT_EQ(rows.size(), 2u) << "the undelivered 41301 goes, the delivered 41300 stays";
  EXPECT_EQ(rows[0].title, "Next");
  EXPECT_EQ(rows[0].firesAt, now.addDays(4));
  EXPECT_EQ(rows[1].firesAt, now.addDays(-3));
  // The same plan again adds nothing.
  ASSERT_TRUE(waitFor(ReminderLog::recordPlan({next}, scope())));
  // Recording a plan has to be repeatable, since matching rows are recognised and not added a
  // second time.
  EXPECT_EQ(ReminderLog::items().value().size(), 2u);
}

// Mark-all marks only the stored rows whose twin the user saw, keeps the old
// history whole, and refuses a snapshot that holds another account's row.
TEST_F(ReminderLogTest, MarkAllMarksTheSeenTwinsOfThisOwnerAndKeepsTheHistory) {
  const QDateTime now = QDateTime::currentDateTime();
  // Row 4 is due ten seconds ago, so it falls between this cutoff and now and must stay unread.
  const QDateTime cutoff = now.addSecs(-60);
  ASSERT_TRUE(waitFor(ReminderLog::mutate(scope(), [&](std::vector<LoggedReminder>) {
    return std::vector<LoggedReminder>{row(1, now.addDays(-1)), row(2, now.addDays(-2)),
                                       row(3, now.addDays(-3)), row(4, now.addSecs(-10))};
  })));
  // An old row that an ordinary mutation would trim, written as it lies on disk.
  const std::string key = scope().key("reminder_log_v1");
  // The row is added to the stored text directly, because mutate would drop it: it is fifty days
  // old and the limit is forty-five.
  auto doc = nlohmann::ordered_json::parse(prefs().getString(key)->toStdString());
  doc["items"].push_back(row(5, now.addDays(-50)).toJson());
  waitFor(prefs().setString(key, QString::fromStdString(doc.dump())));
  waitFor(ReminderLog::restore(scope()));
  std::vector<LoggedReminder> seen = ReminderLog::items().value();
  // Five rows show that restore does not trim by age; only then can the test see whether marking
  // does.
  ASSERT_EQ(seen.size(), 5u);
  for (auto& r : seen) {
    // Only the copy is altered, so the stored rows 2 and 3 no longer have a match in what the user
    // saw.
    if (r.id == 2) r.payload = "catalog";                 // not the stored row
    if (r.id == 3) r.category = ReminderCategory::checkout;  // not the stored row
  }

  // A row of another account in the snapshot: nothing is marked.
  std::vector<LoggedReminder> mixed = seen;
  mixed.back().rowOwner = "owner-2";
  // A single foreign row refuses the whole snapshot, including the rows that would have matched.
  EXPECT_FALSE(waitFor(ReminderLog::markReadSnapshot(mixed, cutoff, scope())));
  for (const auto& r : ReminderLog::items().value()) EXPECT_FALSE(r.readAt) << r.id;

  ASSERT_TRUE(waitFor(ReminderLog::markReadSnapshot(seen, cutoff, scope())));
  std::map<int, LoggedReminder> by;
  for (const auto& r : ReminderLog::items().value()) by[r.id] = r;
  ASSERT_EQ(by.size(), 5u) << "the history is kept whole";
  // The read time is the cutoff and not the moment of marking.
  EXPECT_EQ(by[1].readAt, cutoff);
  EXPECT_FALSE(by[2].readAt) << "another payload is no twin";
  EXPECT_FALSE(by[3].readAt) << "another category is no twin";
  EXPECT_FALSE(by[4].readAt) << "due after the cutoff";
  EXPECT_EQ(by[5].readAt, cutoff);
}

TEST_F(ReminderLogTest, AnAccountChangeEmptiesTheLogAndAStaleRestorePublishesNothing) {
  waitFor(ReminderLog::recordShown("t", "b", ReminderCategory::renewal, 41000, "home", scope()));
  ASSERT_EQ(ReminderLog::items().value().size(), 1u);
  // Captured while "owner/1" is signed in, so it is outdated as soon as the next owner signs in.
  const ReminderAccountScope old = scope();
  signIn("owner-2");
  // The sign-in alone empties the list, with no restore needed, so the new owner does not see the
  // former one's rows.
  EXPECT_TRUE(ReminderLog::items().value().empty());
  waitFor(ReminderLog::restore(old));
  EXPECT_TRUE(ReminderLog::items().value().empty());
  signIn("owner/1");
  waitFor(ReminderLog::restore(scope()));
  // Only the published list was emptied: the stored row was kept under its owner's key and returns
  // with a current scope.
  EXPECT_EQ(ReminderLog::items().value().size(), 1u);
}

}  // namespace
}  // namespace tolvan::app
