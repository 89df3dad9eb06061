// The free VPN page in the real program under Xvfb, in the bed of
// app_bed.h: the account's only service is its saved free route, whose
// settings button on home opens the page. Its button connects through the
// test node (curl reaches the target through the tunnel), disconnects, and
// the saved route is deleted, which closes the page with true. Controls are
// clicked by their names, read off the window by the map probe; each state
// is kept as a screenshot.

#include <QDir>
#include <QProcess>

#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_road.h"

namespace tolvan::test {
namespace {

class FreePageRoad : public UiRoad {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "fp2"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(kShots);
  }
  // The item scrolled clear of the page's app bar and of its bottom bar,
  // which grows with a notice.
  std::optional<UiItem> reach(const QString& name) {
    for (int turn = 0; turn < 16; ++turn) {
      if (auto item = ui.find(name); item && item->rect.bottom() < 600 && item->rect.top() > 60)
        return item;
      x.wheelDown(200, 300);
      (void)ui.waitSettled("freeVpnPage", 3000);
    }
    return ui.waitFor(name, 1000);
  }
  bool noticeReads(const QString& text, int limitMs) {
    return QTest::qWaitFor(
        [&] {
          const auto notice = ui.find("free-notice");
          return notice && notice->text == text;
        },
        limitMs);
  }
  // `name` on home's collapsed sheet, scrolled clear of its fold.
  std::optional<UiItem> onSheet(const QString& name) {
    std::optional<UiItem> item;
    for (int turn = 0; turn < 20; ++turn) {
      item = ui.find(name);
      if (item && item->rect.bottom() < 715 && item->rect.top() > 0) return item;
      if (item && item->rect.top() <= 0)
        x.wheelUp(200, 690);
      else
        x.wheelDown(200, 690);
      item = ui.waitSettled(name, 3000);
    }
    return item;
  }
  // Home's saved free route opens the page through its settings button.
  void openPageFromHome() {
    const auto settings = onSheet("location-tile-trailing");
    ASSERT_TRUE(settings) << shown();
    // A press while the list still moves only stops it: press again until the page opens.
    for (int turn = 0; turn < 5; ++turn) {
      ASSERT_NO_FATAL_FAILURE(click(settings));
      if (QTest::qWaitFor([&] { return ui.find("freeVpnPage").has_value(); }, 5000)) return;
    }
    FAIL() << "the page never opened: " << shown();
  }
  static Json capabilitiesWith(const Json& limits) {
    // The backend's own answer, with the limits of the case.
    Json caps = {
        {"available", true},
        {"allowed_protocols", {"tolvan-orvix"}},
        {"limits",
         {{"max_clients", 3},
          {"rate_mbps", 10},
          {"period_days", 30},
          {"free_expires_at", "2099-01-01"},
          {"free_unlocked_by_paid", false}}},
        {"domestic_profiles",
         {{{"rules_version", "1"}, {"country_code", "RU"}, {"domains", {"ya.ru", "gosuslugi.ru"}}}}},
        {"recommended_country_code", "RU"},
        {"has_free_config", true},
        {"ui_policy",
         {{"show_with_trial", false},
          {"configured_card_position", "after_paid"},
          {"location_picker_free_position", "bottom"},
          {"upsell_home_strip", true},
          {"upsell_card_enabled", true},
          {"upsell_card_position", "bottom"},
          {"upsell_speed_mbps", 400}}},
        {"upsell",
         {{"trial_available", false},
          {"currency", "USD"},
          {"exit_country", "FI"},
          {"exit_city_id", 9},
          {"exit_city", "Helsinki"}}}};
    caps["limits"].update(limits);
    return caps;
  }
  const QByteArray& printed() {
    output += running.readAll();
    return output;
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/free_page";
  RoadScreen screen{x, kShots};
};

TEST_F(FreePageRoad, ConnectFetchDisconnectAndDeleteFromThePage) {
  backend->patchAccount({{"services", Json::array()},
                         {"free_vpn",
                          {{"config",
                            {{"city_ids", {7}},
                             {"domestic_country_code", "RU"},
                             {"split_rules", Json::array()},
                             {"config_revision", "r1"}}}}}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());

  // The saved route is the list's only tile, under the fold of the collapsed sheet.
  ASSERT_TRUE(ui.waitSettled("vpn-subscription-free"));
  std::optional<UiItem> settings;
  for (int turn = 0; turn < 20; ++turn) {
    settings = ui.find("location-tile-trailing");
    if (settings && settings->rect.bottom() < 715 && settings->rect.top() > 0) break;
    ASSERT_TRUE(x.wheelDown(200, 690));
    settings = ui.waitSettled("location-tile-trailing", 3000);
  }
  ASSERT_TRUE(settings) << shown();
  screen.shot("free_home_tile");
  // A press while the list still moves only stops it: press again until the page opens.
  for (int turn = 0; turn < 5; ++turn) {
    ASSERT_NO_FATAL_FAILURE(click(settings));
    if (QTest::qWaitFor([&] { return ui.find("freeVpnPage").has_value(); }, 5000)) break;
    screen.shot("free_home_after_click_" + std::to_string(turn));
  }
  const auto primary = ui.waitSettled("free-vpn-primary");
  if (!primary) {
    screen.shot("free_page_not_settled");
    std::string targets;
    for (const auto& t : backend->loggedTargets()) targets += t + "\n";
    // A black window is often a program that died: say so.
    if (running.state() == QProcess::NotRunning)
      FAIL() << "the program ended"
             << (running.exitStatus() == QProcess::CrashExit ? " by a crash\n" : "\n")
             << printed().toStdString();
    FAIL() << targets << printed().toStdString();
  }
  screen.shot("free_page_saved_route");

  ASSERT_NO_FATAL_FAILURE(click(primary));
  ASSERT_TRUE(noticeReads("Free VPN connected", 240000))
      << shown() << printed().toStdString() << program.bridgeLog();
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(printed()));
  screen.shot("free_connected_notice");

  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("free-vpn-primary")));
  ASSERT_TRUE(noticeReads("Free VPN disconnected", 60000)) << shown() << printed().toStdString();
  EXPECT_FALSE(targetReachable()) << "the tunnel is down";
  screen.shot("free_disconnected_ok");

  ASSERT_NO_FATAL_FAILURE(click(reach("free-vpn-delete-button")));
  const auto confirm = ui.waitSettled("free-vpn-delete-confirm");
  ASSERT_TRUE(confirm) << shown();
  screen.shot("free_delete_confirm");
  ASSERT_NO_FATAL_FAILURE(click(confirm));
  ASSERT_TRUE(ui.waitGone("freeVpnPage", 30000)) << shown();
  EXPECT_TRUE(backend->account()["free_vpn"]["config"].is_null());
  screen.shot("free_deleted_home");

  // Every page event carries where the page was opened from.
  for (const char* name : {"free_page_view", "free_config_saved", "free_released", "free_deleted"}) {
    std::vector<Json> stored;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(stored = storedNamed(name)).empty(); }, 120000))
        << name;
    EXPECT_EQ(stored.front()["props"].value("placement", ""), "free_page") << name;
  }
  EXPECT_FALSE(printed().contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}


// The pieces around the page in the real program: the strip and the plans
// dialog on home (whose 400-point window gives the stacked table), then the
// page's period card active, expiring and unlocked, each reached from home.
TEST_F(FreePageRoad, HomeStripPlansDialogAndThePeriodCard) {
  const Json config = {{"city_ids", {7}},
                       {"domestic_country_code", "RU"},
                       {"split_rules", Json::array()},
                       {"config_revision", "r1"}};
  backend->patchAccount(
      {{"services", Json::array()},
       {"free_vpn", {{"config", config}}},
       {"answers", {{"free-vpn/capabilities", capabilitiesWith({{"free_days_left", 20}})}}}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_TRUE(ui.waitSettled("free-home-upgrade-strip"));

  const auto strip = onSheet("free-home-upgrade-strip");
  ASSERT_TRUE(strip) << shown();
  EXPECT_EQ(strip->text, "20 of 30d FREE left · FREE cap: 10 Mbps · Unlock up to 400 Mbps →");
  screen.shot("free_home_strip");
  ASSERT_NO_FATAL_FAILURE(click(onSheet("free-upsell-compare")));
  ASSERT_TRUE(ui.waitSettled("free-compare-plans-dialog")) << shown();
  EXPECT_TRUE(ui.find("free-compare-row-stacked")) << "below 440 points";
  EXPECT_FALSE(ui.find("free-compare-row-wide"));
  screen.shot("free_compare_dialog_stacked");
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("free-compare-dialog-close")));
  ASSERT_TRUE(ui.waitGone("free-compare-plans-dialog", 10000)) << shown();
  EXPECT_FALSE(ui.find("freeVpnPage")) << "closing leads nowhere";

  struct Step {
    const char* shot;
    Json limits;
    const char* status;
  } steps[] = {
      {"free_period_active", {{"free_days_left", 20}}, "20 of 30 days left"},
      {"free_period_expiring", {{"free_days_left", 4}}, "4 of 30 days left"},
      {"free_period_unlocked", {{"free_days_left", 4}, {"free_unlocked_by_paid", true}},
       "No time limit"},
  };
  for (const auto& step : steps) {
    backend->patchAccount({{"answers", {{"free-vpn/capabilities", capabilitiesWith(step.limits)}}}});
    ASSERT_NO_FATAL_FAILURE(openPageFromHome()) << step.shot;
    ASSERT_TRUE(ui.waitSettled("free-vpn-primary")) << step.shot;
    const auto card = reach("free-period-status-card");
    ASSERT_TRUE(card) << step.shot << " " << shown();
    const auto status = ui.find("free-period-status");
    ASSERT_TRUE(status) << step.shot;
    EXPECT_EQ(status->text, step.status) << step.shot;
    EXPECT_EQ(ui.find("free-period-shared").has_value(),
              std::string_view(step.shot) != "free_period_unlocked")
        << step.shot;
    screen.shot(step.shot);
    ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("tolvanAppBarBack")));
    ASSERT_TRUE(ui.waitGone("freeVpnPage", 30000)) << step.shot << " " << shown();
    ASSERT_TRUE(ui.waitSettled("free-home-upgrade-strip")) << step.shot;
  }
  EXPECT_FALSE(printed().contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

}  // namespace
}  // namespace tolvan::test
