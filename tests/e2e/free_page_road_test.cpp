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

}  // namespace
}  // namespace tolvan::test
