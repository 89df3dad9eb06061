// Admission of the frequent event names: the byte budget, the hourly, the
// per-second and the per-name caps, their summaries and the server's limits.

#include <gtest/gtest.h>

#include "app/services/telemetry_caps.h"

namespace tolvan::services {
namespace {

// 1,800,000,000,000 ms is 500,000 whole hours, so the rounding leaves it unchanged, and an offset
// below 3,600,000 stays within one clock hour.
constexpr std::int64_t kHour = 1'800'000'000'000 / 3'600'000 * 3'600'000;  // an hour's start

// The limits are static and shared by the process, so they are reset on both sides of a test; the
// counters live in the admission member, which is new for each test.
class Caps : public ::testing::Test {
 protected:
  void SetUp() override { TelemetryCaps::resetForTesting(); }
  void TearDown() override { TelemetryCaps::resetForTesting(); }
  std::optional<std::string> admit(const std::string& name, std::int64_t now,
                                   std::int64_t bytes = 100, std::int64_t pending = 0,
                                   bool aggregated = false) {
    return admission.admit(aggregated, bytes, name, now, pending, "q");
  }
  JournalAdmission admission;
};

TEST_F(Caps, EachCapRefusesTheFirstEventPastIt) {
  struct Case {
    const char* name;
    std::string event;
    int admitted;         // how many pass first
    std::int64_t stepMs;  // time between events
    const char* reason;
  };
  const std::vector<Case> cases = {
      // 4 a second, 240 a minute: only the hour's cap is reached.
      {"hourly", "ui_interaction", 5000, 250, "hourly_capped"},
      {"per second", "api_request_started", 50, 0, "rate_capped"},
      {"per name and minute", "navigation_changed", 300, 100, "name_rate_capped"},
  };
  // The first case ends inside its hour: 5,000 steps of 250 ms are 1,250,000 ms. The second sends
  // 50 events in one millisecond. The third sends ten a second, and its 301st comes at 30,000 ms,
  // still in the first minute.
  for (const Case& c : cases) {
    JournalAdmission fresh;
    admission = fresh;
    std::int64_t now = kHour;
    for (int i = 0; i < c.admitted; ++i, now += c.stepMs)
      ASSERT_EQ(admit(c.event, now), std::nullopt) << c.name << " #" << i + 1;
    EXPECT_EQ(admit(c.event, now), c.reason) << c.name;
  }
}

TEST_F(Caps, AggregatedAndUnlimitedEventsAlwaysPassAndBytesCountTowardOverflow) {
  for (int i = 0; i < 400; ++i) {
    EXPECT_EQ(admit("navigation_changed", kHour, 100, 0, true), std::nullopt);
    EXPECT_EQ(admit("app_open", kHour), std::nullopt);
  }
  // The event's own size counts in: 20,971,450 + 100 is 30 bytes over 20 MiB (20,971,520), while
  // 20,971,420 + 100 meets it exactly and passes.
  EXPECT_EQ(admit("ui_interaction", kHour, 100, 20'971'450), "overflow");
  EXPECT_EQ(admit("ui_interaction", kHour, 100, 20'971'420), std::nullopt);
  const auto summaries = admission.takeSummaries(false, kHour, "q");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0]["reason"], "overflow");
  EXPECT_EQ(summaries[0]["occurrence_count"], 1);
  EXPECT_EQ(summaries[0]["discarded_bytes"], 100);
  EXPECT_EQ(summaries[0]["ok"], false);
}

TEST_F(Caps, ANamePerMinuteOfZeroLiftsTheNameCap) {
  TelemetryCaps::namePerMinute = 0;
  // A thousand events within one second exceed the default name cap of 300, and also the 50 a
  // second that stop api_request_started, which do not hold this name back.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(admit("navigation_changed", kHour + i), std::nullopt);
}

TEST_F(Caps, SummariesComeAtMostOncePerMinuteUnlessForced) {
  admission.countDrop("q", "overflow", 10);
  EXPECT_EQ(admission.takeSummaries(false, kHour, "q").size(), 1u);
  admission.countDrop("q", "overflow", 10);
  admission.countDrop("q", "rate_capped", 5);
  // One millisecond short of a minute after the last summary nothing comes out, but the drops stay
  // counted until the forced call takes them, one summary for each reason.
  EXPECT_TRUE(admission.takeSummaries(false, kHour + 59'999, "q").empty());
  EXPECT_EQ(admission.queuesWithDrops(), std::vector<std::string>{"q"});
  const auto forced = admission.takeSummaries(true, kHour + 59'999, "q");
  ASSERT_EQ(forced.size(), 2u);
  EXPECT_EQ(forced[0]["reason"], "overflow");
  EXPECT_EQ(forced[1]["reason"], "rate_capped");
  EXPECT_FALSE(admission.hasDropped());
}

TEST_F(Caps, ServerLimitsAreTakenFieldByField) {
  struct Case {
    const char* limits;
    int perMinute;
    std::set<std::string> limited;
  };
  const std::set<std::string> app = TelemetryCaps::appList();
  // A rejected field leaves the app's own value in place: 30 and 100001 are out of range and "600"
  // is a string, while 90.7 is cut to 90. A list holding a non-string is refused whole; a list of
  // strings loses just the names that may not be limited. An empty list is valid and limits
  // nothing.
  const std::vector<Case> cases = {
      {R"({"name_per_minute": 30})", 300, app},
      {R"({"name_per_minute": 0})", 0, app},
      {R"({"name_per_minute": 100001})", 300, app},
      {R"({"name_per_minute": 90.7})", 90, app},
      {R"({"name_per_minute": "600"})", 300, app},
      {R"({"limited_names": ["ui_interaction", "app_open", "diagnostic_storage_failed"]})",
       300,
       {"ui_interaction"}},
      {R"({"limited_names": []})", 300, {}},
      {R"({"limited_names": ["ui_interaction", 3]})", 300, app},
      {R"([1, 2])", 300, app},
  };
  for (const Case& c : cases) {
    TelemetryCaps::resetForTesting();
    TelemetryCaps::applyServerLimits(nlohmann::json::parse(c.limits));
    EXPECT_EQ(TelemetryCaps::namePerMinute, c.perMinute) << c.limits;
    EXPECT_EQ(TelemetryCaps::limitedNames(), c.limited) << c.limits;
  }
  nlohmann::json many = {{"limited_names", nlohmann::json::array()}};
  // 201 entries are too many even though they repeat one valid name, so the app's list stays.
  for (int i = 0; i < 201; ++i) many["limited_names"].push_back("ui_interaction");
  TelemetryCaps::resetForTesting();
  TelemetryCaps::applyServerLimits(many);
  EXPECT_EQ(TelemetryCaps::limitedNames(), app);
  EXPECT_FALSE(TelemetryCaps::isLimited("diagnostic_storage_failed"));
  EXPECT_TRUE(TelemetryCaps::isKeyEvent("diagnostic_storage_failed"));
}

}  // namespace
}  // namespace tolvan::services
