/*
 * Drives the interaction diagnostics through their static entry points and reads the results back
 * from the shared list of recorded events. The fixture replaces the clock with a plain number, so
 * the per-second and hourly limits are reached without waiting. Interactions over a limit turn up
 * later as aggregated events, which a change of screen sends out, so both limit tests set a new
 * screen before they read the counts.
 */
#include <gtest/gtest.h>

#include <QDateTime>

#include "tests/app/services/support/recorded_events.h"
#include "app/services/client_diagnostics.h"
#include "app/widgets/diagnostic_interactions.h"

namespace tolvan::app {
namespace {

using services::ClientDiagnostics;

TEST(DiagnosticTapTarget, LabelsFromThePath) {
  const TapNode text{true}, handler{false, true}, button{false, false, true, true},
      toggle{false, false, true, false, true}, plain{};
  // A path runs from the innermost node outwards. A bare handler is the weakest match: it gives
  // "tappable" alone, but yields to a toggle further out.
  struct Case {
    std::vector<TapNode> path;
    std::optional<QString> label;
  } cases[] = {
      {{}, std::nullopt},
      {{plain, plain}, std::nullopt},
      {{text, button}, "text_field"},  // a text field inside a button is a text field
      {{plain, button}, "button"},
      {{handler, plain}, "tappable"},
      {{handler, toggle}, "toggle"},
      {{button, toggle}, "button"},  // the innermost label stays
  };
  for (const auto& c : cases) EXPECT_EQ(DiagnosticTapTarget::fromPath(c.path), c.label);
  // Only the first 24 entries count.
  std::vector<TapNode> deep(24, plain);
  // The button is entry 25, at index 24, so the path reads as 24 plain nodes.
  deep.push_back(button);
  EXPECT_EQ(DiagnosticTapTarget::fromPath(deep), std::nullopt);
}

class InteractionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientDiagnostics::clearForTesting();
  ::tolvan::testing::clearRecordedEvents();
    ClientDiagnostics::resetInteractionsForTesting();
    // The clock reads now_ at each call, so a test moves time by assigning to it.
    ClientDiagnostics::interactionClock() = [this] { return now_; };
  }
  void TearDown() override {
    // The test clock holds this fixture's address and must be replaced before the fixture is
    // destroyed.
    ClientDiagnostics::interactionClock() = [] { return QDateTime::currentMSecsSinceEpoch(); };
    ClientDiagnostics::resetInteractionsForTesting();
  }
  static std::vector<::tolvan::testing::RecordedEvent> named(const std::string& name) {
    std::vector<::tolvan::testing::RecordedEvent> out;
    for (const auto& e : ::tolvan::testing::recordedEvents()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  qint64 now_ = 1'760'000'000'000;
};

TEST_F(InteractionsTest, RecordsAreRateLimitedAndTheRestCounted) {
  ClientDiagnostics::setScreen("Home");
  // All 25 taps fall in the same millisecond: 20 are recorded and the other 5 only counted.
  for (int i = 0; i < 25; ++i) {
    ClientDiagnostics::recordInteraction(
        {{"kind", "mouse"}, {"action", "tap"}, {"control", "button"}});
  }
  EXPECT_EQ(named("ui_interaction").size(), 20u);
  now_ += 1000;  // the next second has room again
  ClientDiagnostics::recordInteraction({{"kind", "touch"}, {"action", "tap"}});
  EXPECT_EQ(named("ui_interaction").size(), 21u);
  // The touch took one of this second's 20 places, so 19 of these 30 are recorded and 11 counted.
  // They name no kind and are counted under "unknown".
  for (int i = 0; i < 30; ++i) ClientDiagnostics::recordInteraction({{"action", "tap"}});
  ClientDiagnostics::countInteraction("keyboard", "navigation");

  ClientDiagnostics::setScreen("Settings");
  std::map<std::pair<std::string, std::string>, int> counted;
  for (const auto& e : named("ui_interaction")) {
    if (!e.fields.contains("aggregated")) continue;
    // Counts go out under the screen they were gathered on, not the one being set.
    EXPECT_EQ(e.fields["screen"], "Home");
    counted[{e.fields["kind"], e.fields["action"]}] = e.fields["occurrence_count"];
  }
  const std::map<std::pair<std::string, std::string>, int> expected = {
      {{"mouse", "tap"}, 5}, {{"unknown", "tap"}, 11}, {{"keyboard", "navigation"}, 1}};
  EXPECT_EQ(counted, expected);
  // Setting the same screen again flushes nothing.
  const size_t before = ::tolvan::testing::recordedEvents().size();
  ClientDiagnostics::setScreen("Settings");
  EXPECT_EQ(::tolvan::testing::recordedEvents().size(), before);
}

TEST_F(InteractionsTest, TheHourlyLimitHolds) {
  now_ = 3'600'000LL * 490'000;  // the start of an hour
  ClientDiagnostics::setScreen("Home");
  // 5100 taps at 20 a second take 255 seconds, so a start on the hour keeps them all in one hourly
  // window.
  for (int i = 0; i < 5100; ++i) {
    if (i % 20 == 0) now_ += 1000;  // 20 a second stays within the per-second limit
    ClientDiagnostics::recordInteraction(
        {{"kind", "mouse"}, {"action", "tap"}, {"control", "button"}});
  }
  ClientDiagnostics::setScreen("Settings");
  const auto& last = ::tolvan::testing::recordedEvents().back();
  EXPECT_EQ(last.fields["aggregated"], true);
  // 100 left over from 5100 puts the hourly limit at 5000.
  EXPECT_EQ(last.fields["occurrence_count"], 100);
}

TEST_F(InteractionsTest, NavigationNamesTheScreen) {
  DiagnosticNavigationObserver observer;
  observer.didPush(RouteInfo{QString("Home"), "MaterialPageRoute"}, std::nullopt);
  EXPECT_EQ(ClientDiagnostics::screen(), "Home");
  // Without a route name the second string names the screen, cut here from 200 characters to 120.
  observer.didPush(RouteInfo{std::nullopt, QString(200, 'R')}, RouteInfo{QString("Home"), "X"});
  EXPECT_EQ(ClientDiagnostics::screen(), QString(120, 'R'));
  // A pop goes back to the route beneath, so the second argument names the screen.
  observer.didPop(RouteInfo{std::nullopt, "SettingsPage"}, RouteInfo{QString("Home"), "X"});
  EXPECT_EQ(ClientDiagnostics::screen(), "Home");
  // A removal with nothing beneath it and a push without a route leave the screen alone and record
  // no event.
  observer.didRemove(RouteInfo{QString("Gone"), "X"}, std::nullopt);
  observer.didPush(std::nullopt, std::nullopt);
  EXPECT_EQ(ClientDiagnostics::screen(), "Home");
  std::vector<std::string> actions;
  for (const auto& e : named("navigation_changed")) actions.push_back(e.fields["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"push", "push", "pop"}));
}

}  // namespace
}  // namespace tolvan::app
