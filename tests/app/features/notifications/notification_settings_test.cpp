// The notification settings record and its per-owner store.

#include <gtest/gtest.h>

#include "app/features/notifications/notification_settings.h"
#include "platform/async/wait.h"
#include "tests/app/features/notifications/account_switch.h"

namespace tolvan::app {
namespace {

using async::waitFor;

// Reading a stored form has two tempers: a wrong category, frequency or hour is dropped or
// replaced by a default, while a wrong flag throws. The same record also writes a stored form and
// a flatter one for the server.
TEST(NotificationSettingsRecord, StoredFormsReadStrictFlagsAndLenientHours) {
  const auto read = [](const char* text) {
    return NotificationSettings::fromJson(nlohmann::json::parse(text));
  };
  EXPECT_EQ(read("{}"), NotificationSettings{});
  EXPECT_TRUE(read(R"({"categories":[]})").categories.empty());
  // The unknown name is dropped by itself, so the known one beside it survives.
  EXPECT_EQ(read(R"({"categories":["renewal","bogus"],"frequency":"often"})").categories,
            std::set<ReminderCategory>{ReminderCategory::renewal});
  EXPECT_EQ(read(R"({"frequency":"often"})").frequency, ReminderFrequency::normal);
  // Hour 24 is outside the day and falls back to 22. The end hour given as text does not make the
  // read throw either.
  EXPECT_EQ(read(R"({"quiet_start_hour":24,"quiet_end_hour":"9"})").quietStartHour, 22);
  EXPECT_EQ(read(R"({"quiet_start_hour":23,"quiet_end_hour":7})").quietEndHour, 7);
  for (const char* broken : {R"({"enabled":"yes"})", R"({"permission_requested":1})"})
    EXPECT_THROW(read(broken), NotificationSettingsError) << broken;

  NotificationSettings s;
  s.categories = {ReminderCategory::renewal, ReminderCategory::checkout};
  // The comparison is on dumped text, so key order counts as well as values. The category set is
  // flattened to one boolean per category, with false written out for those not in the set.
  EXPECT_EQ(
      s.toServerJson().dump(),
      R"({"enabled":true,"onboarding":false,"checkout":true,"renewal":true,"reengagement":false,"frequency":"normal","quiet_hours":true,"email_enabled":true})");
  EXPECT_EQ(NotificationSettings::fromJson(nlohmann::json::parse(s.toJson().dump())), s);
  // The master switch outranks the categories: renewal is still in the set here, yet it is not
  // allowed.
  s.enabled = false;
  EXPECT_FALSE(s.allows(ReminderCategory::renewal));
}

TEST(NotificationSettingsRecord, TheServerFormOnlyCountsWhereItsTypesAreRight) {
  NotificationSettings local;
  local.enabled = false;
  local.quietHours = false;
  local.categories = {ReminderCategory::checkout};
  // A switched-off user stays off when the server sends junk.
  const auto merged = NotificationSettings::mergeServerJson(
      local, nlohmann::json::parse(R"({"enabled":"true","quiet_hours":1,"email_enabled":false,
        "renewal":true,"checkout":"no","onboarding":false,"frequency":"rare"})"));
  // The text "true" is not a boolean, so the local false stands; the number 1 for quiet hours is
  // ignored the same way.
  EXPECT_FALSE(merged.enabled);
  EXPECT_FALSE(merged.quietHours);
  EXPECT_FALSE(merged.emailEnabled);
  // Categories merge one flag at a time. Renewal is added by its true, while checkout stays from
  // the local set because "no" is not a boolean.
  EXPECT_EQ(merged.categories,
            (std::set<ReminderCategory>{ReminderCategory::checkout, ReminderCategory::renewal}));
  EXPECT_EQ(merged.frequency, ReminderFrequency::rare);
  EXPECT_EQ(
      NotificationSettings::mergeServerJson(local, nlohmann::json::parse(R"({"enabled":true})"))
          .enabled,
      true);
}

class NotificationSettingsStoreTest : public ::testing::Test {
 protected:
  // The in-memory store is put in place before the shared instance is reset, and owner-1 signs in
  // last, so each test starts with an owner and no saved settings.
  void SetUp() override {
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    NotificationSettingsStore::resetForTesting();
    testing::signIn("owner-1");
  }
};

TEST_F(NotificationSettingsStoreTest, EachOwnerReadsOnlyItsOwnSettings) {
  NotificationSettings mine;
  mine.frequency = ReminderFrequency::frequent;
  // Taken before the save, because the test checks steps of this counter and not its absolute
  // value.
  const int revision = NotificationSettingsStore::revision().value();
  ASSERT_TRUE(waitFor(NotificationSettingsStore::save(mine, false, std::nullopt)));
  EXPECT_EQ(NotificationSettingsStore::revision().value(), revision + 1);
  EXPECT_EQ(waitFor(NotificationSettingsStore::load(std::nullopt)), mine);

  // Another owner's form under this owner's key reads as the defaults.
  SharedPreferences* prefs = waitFor(SharedPreferences::getInstance());
  const std::string key = ReminderAccount::capture().key(NotificationSettingsStore::kKeyBase);
  waitFor(prefs->setString(key, R"({"owner":"owner-2","settings":{"frequency":"rare"}})"));
  EXPECT_EQ(waitFor(NotificationSettingsStore::load(std::nullopt)), NotificationSettings{});
  // This flag makes fromJson throw, but load turns the failure into defaults, so a damaged record
  // does not reach the caller as an exception.
  waitFor(prefs->setString(key, R"({"owner":"owner-1","settings":{"enabled":"yes"}})"));
  EXPECT_EQ(waitFor(NotificationSettingsStore::load(std::nullopt)), NotificationSettings{});

  testing::signIn("owner-2");
  EXPECT_EQ(waitFor(NotificationSettingsStore::load(std::nullopt)), NotificationSettings{});
  testing::signOut();
  EXPECT_FALSE(waitFor(NotificationSettingsStore::save(mine, false, std::nullopt)));
  // Still one above the start: the refused save of the signed-out user did not announce a change.
  EXPECT_EQ(NotificationSettingsStore::revision().value(), revision + 1);
}

}  // namespace
}  // namespace tolvan::app
