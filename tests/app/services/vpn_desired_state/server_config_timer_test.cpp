// The configuration start times over an in-memory store, and one that fails.

#include <gtest/gtest.h>

#include "app/services/preferences_store.h"
#include "app/services/server_config_timer.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"

namespace tolvan::app {
namespace {

using async::waitFor;

// Checks the start times kept per service, first over a working in-memory store, then over this
// one, whose every operation throws, and last the formatting of elapsed seconds. The store is
// swapped through the fixture, which also drops the cached preferences so that the new store is
// the one read. The unreachable co_return lines make each override a coroutine, so the exception
// is raised inside the task and not by the call itself.
class BrokenStore final : public PreferencesStore {
 public:
  async::Task<PrefsMap> getAllWithParameters(std::string) override {
    throw std::runtime_error("store unreadable");
    co_return PrefsMap{};
  }
  async::Task<bool> setValue(std::string, std::string, nlohmann::ordered_json) override {
    throw std::runtime_error("disk full");
    co_return false;
  }
  async::Task<bool> remove(std::string) override {
    throw std::runtime_error("disk full");
    co_return false;
  }
};

class ServerConfigTimerTest : public ::testing::Test {
 protected:
  void use(std::unique_ptr<PreferencesStore> store) {
    PreferencesStore::setInstance(std::move(store));
    SharedPreferences::resetInstance();
  }
  void SetUp() override { use(std::make_unique<InMemoryPreferencesStore>()); }
  // Puts a working store back, so the throwing one does not stay installed for later tests in this
  // process.
  void TearDown() override { use(std::make_unique<InMemoryPreferencesStore>()); }
};

TEST_F(ServerConfigTimerTest, StartTimeIsKeptPerServiceUntilRemoved) {
  const auto before = models::DateTime::now();
  waitFor(ServerConfigTimer::saveConfigStartTime("svc-1"));
  // Reads the raw text under its full key, which ties the test to the stored format: the fixed
  // prefix followed by the service id.
  const auto stored =
      waitFor(SharedPreferences::getInstance())->getString("server_config_start_svc-1");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->endsWith('Z')) << "local wall-clock time: " << stored->toStdString();

  SharedPreferences::resetInstance();  // read back as after a restart
  const auto start = waitFor(ServerConfigTimer::getConfigStartTime("svc-1"));
  ASSERT_TRUE(start);
  EXPECT_FALSE(start->isUtc());
  // The time read back may lie slightly before `before`, as text can hold fewer digits than the
  // clock gives. One millisecond is allowed for that, and the next check bounds the other side.
  EXPECT_LE(before.sinceEpoch() - start->sinceEpoch(), std::chrono::milliseconds(1));
  EXPECT_LE(*start - before, std::chrono::seconds(5));
  EXPECT_FALSE(waitFor(ServerConfigTimer::getConfigStartTime("svc-2")));

  waitFor(ServerConfigTimer::removeConfigStartTime("svc-1"));
  EXPECT_FALSE(waitFor(ServerConfigTimer::getConfigStartTime("svc-1")));
}

TEST_F(ServerConfigTimerTest, StoreFailuresNeverReachTheCaller) {
  use(std::make_unique<BrokenStore>());
  EXPECT_NO_THROW(waitFor(ServerConfigTimer::saveConfigStartTime("svc-1")));
  // A store that cannot be read looks the same to the caller as a service with no start time.
  EXPECT_FALSE(waitFor(ServerConfigTimer::getConfigStartTime("svc-1")));
  EXPECT_NO_THROW(waitFor(ServerConfigTimer::removeConfigStartTime("svc-1")));
}

TEST(ServerConfigTimerFormat, MinutesAndSecondsOfTwoDigitsAtLeast) {
  // Minutes are not folded into hours: 5999 is 99 * 60 + 59, and 6000 becomes "100:00" with a
  // third digit.
  const std::pair<long long, const char*> cases[] = {
      {0, "00:00"}, {5, "00:05"}, {65, "01:05"}, {599, "09:59"}, {5999, "99:59"}, {6000, "100:00"}};
  for (const auto& [seconds, text] : cases)
    EXPECT_EQ(ServerConfigTimer::formatTime(seconds), QString(text)) << seconds;
}

}  // namespace
}  // namespace tolvan::app
