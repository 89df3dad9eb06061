// The wake and network-change report: what it holds on this platform, which
// keeps no nudge statistics, and what the statistics add where a reader
// gives them; one report per check.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/services/connection_events.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/tunnel_network_check.h"
#include "platform/async/wait.h"

namespace tolvan::app {
namespace {

using PlainJson = nlohmann::json;

class NetworkCheckTest : public ::testing::Test {
 protected:
  // The hooks are static and shared by the whole process, so each test sets them all. The
  // in-memory preferences start without a remembered nudge count, and resetting SharedPreferences
  // makes it use the new store.
  void SetUp() override {
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    ConnectionEvents::resetForTesting();
    ConnectionEvents::networkType = []() -> async::Task<QString> { co_return "wifi"; };
    ConnectionEvents::record = [this](std::string name, ConnectionEvents::Json props,
                                      ConnectionEvents::Queue,
                                      std::optional<QString>) -> async::Task<> {
      if (name == "tunnel_network_check") reports.push_back(std::move(props));
      co_return;
    };
    TunnelNetworkCheck::now = [this] { return clock; };
    TunnelNetworkCheck::readQuality = [this]() -> async::Task<PlainJson> {
      // The dumped object becomes a JSON string value, so the check receives a text it has to
      // decode, not an object.
      co_return PlainJson{{"live", true}, {"carriers", carriers}, {"link_drops", linkDrops}}.dump();
    };
    // No reader at all, which is different from a reader that returns nothing: the report then
    // leaves out the nudge fields.
    TunnelNetworkCheck::readNudgeStats = nullptr;
  }
  // Several hooks capture the fixture and must not outlive it. The clock hook gets the real time
  // back instead of null.
  void TearDown() override {
    ConnectionEvents::record = nullptr;
    ConnectionEvents::networkType = nullptr;
    TunnelNetworkCheck::readQuality = nullptr;
    TunnelNetworkCheck::readNudgeStats = nullptr;
    TunnelNetworkCheck::now = [] { return QDateTime::currentDateTime(); };
    ConnectionEvents::resetForTesting();
  }

  QDateTime clock{QDate(2026, 6, 10), QTime(12, 0, 0)};
  int carriers = 2;
  int linkDrops = 7;
  std::vector<ConnectionEvents::Json> reports;
};

TEST_F(NetworkCheckTest, WithoutNudgeStatisticsTheReportHoldsTheTunnelsFigures) {
  // Starting the check takes the first reading, link_drops 7, against which the later one is
  // compared.
  auto check = async::waitFor(TunnelNetworkCheck::begin("wake", 3600));
  clock = clock.addSecs(21);
  check->noteStatus(true);
  check->noteStatus(false);
  // The core restarted meanwhile: its counter fell, the delta stays at 0.
  linkDrops = 1;
  carriers = 3;
  // Reads the figures again: 1 minus 7 is below zero, so the report gives a delta of 0, while
  // carriers is the new value 3.
  async::waitFor(check->takeSnapshot());
  async::waitFor(check->finish("reconnect", "tolvan-orvix", "dead"));
  // The check has already reported, so a second finish adds nothing, not even with another result.
  async::waitFor(check->finish("none", "tolvan-orvix", "alive"));
  ASSERT_EQ(reports.size(), 1u);
  // Comparing the whole text fixes the order of the fields as well as their values.
  EXPECT_EQ(reports[0].dump(),
            R"({"trigger":"wake","asleep_s":3600,"result":"dead","action":"reconnect",)"
            R"("protocol":"tolvan-orvix","platform":"windows","check_after_s":21,)"
            R"("link_drops_delta":0,"carriers":3,"ne_status_changed":true,"network":"wifi"})");

  auto change = async::waitFor(TunnelNetworkCheck::begin("network_change", std::nullopt));
  linkDrops = 9;
  // No snapshot was taken for this check, so finish reads the figures itself: 9 minus the 1 seen
  // at the start gives 8.
  async::waitFor(change->finish("none", "wireguard", "unknown", std::string("connecting")));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["skipped"], "connecting");
  EXPECT_EQ(reports[1]["link_drops_delta"], 8);
  EXPECT_FALSE(reports[1].contains("asleep_s"));
  EXPECT_EQ(reports[1]["ne_status_changed"], false);
}

TEST_F(NetworkCheckTest, NudgeStatisticsAddTheirFiguresAndAreRememberedForTheNextStart) {
  PlainJson stats{{"core_nudges", 4},         {"reasserts", 1},         {"last_nudge_age_s", 30},
             {"last_reassert_age_s", 500}, {"last_wake_asleep_s", 900}, {"last_wake_age_s", 25},
             {"wake_nudges_left", 2},      {"last_nudge_reason", "wake"}};
  // Captures the statistics by reference, so the changes made below are what the next reading
  // returns.
  TunnelNetworkCheck::readNudgeStats = [&stats]() -> async::Task<std::optional<PlainJson>> {
    co_return stats;
  };
  auto check = async::waitFor(TunnelNetworkCheck::begin("wake", std::nullopt));
  stats["core_nudges"] = 6;
  stats["reasserts"] = 3;
  clock = clock.addSecs(20);
  async::waitFor(check->finish("none", "tolvan-orvix", "alive"));
  ASSERT_EQ(reports.size(), 1u);
  const auto& r = reports[0];
  // The caller gave no sleep time, so it is taken from the statistics, whose last wake was 25 s
  // ago.
  EXPECT_EQ(r["asleep_s"], 900) << "the core's wake, recent enough";
  EXPECT_EQ(r["core_nudged"], true);
  EXPECT_EQ(r["core_nudges_delta"], 2);
  // The reassert count rises from 1 to 3, but its last age of 500 s reaches back before this 20 s
  // check. The delta and the flag are therefore decided separately.
  EXPECT_EQ(r["reasserted_after_wake"], false) << "500 s is older than the check";
  EXPECT_EQ(r["reasserts_delta"], 2);
  EXPECT_EQ(r["last_nudge_reason"], "wake");

  // The next start sees the nudges made while the app was closed.
  stats["core_nudges"] = 10;
  async::waitFor(TunnelNetworkCheck::reportWhileClosed());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["trigger"], "app_start");
  // The finished check left 6 as the remembered count, so 10 gives 4 nudges made while closed.
  // This report then remembers 10, and the next call finds no difference.
  EXPECT_EQ(reports[1]["core_nudges_delta"], 4);
  EXPECT_EQ(reports[1]["app_was_closed"], true);
  async::waitFor(TunnelNetworkCheck::reportWhileClosed());
  EXPECT_EQ(reports.size(), 2u) << "nothing new since";
}

}  // namespace
}  // namespace tolvan::app
