// The free VPN page in the real program under Xvfb, in the bed of
// app_bed.h: the account's only service is its saved free route, whose
// settings button on home opens the page. Its button connects through the
// test node (curl reaches the target through the tunnel), disconnects, and
// the saved route is deleted, which closes the page with true; its bar's
// back control closes it too. Controls are
// clicked by their names, read off the window by the map probe; each state
// is kept as a screenshot. While connected, the community card of the
// running free service shows over the page and is dismissed. A second road
// shows the page's period card in its three states and its plan comparison
// at 440 and 439 points of width.

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#include "testbed/backend/backend.h"
#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_road.h"

namespace tolvan::test {
namespace {

class FreePageRoad : public UiRoad {
 protected:
  FreePageRoad() = default;
  explicit FreePageRoad(QSize screen) : UiRoad(screen) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "fp2"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(kShots);
  }
  // The item scrolled clear of the page's app bar and of its bottom bar,
  // which grows with a notice.
  std::optional<UiItem> reach(const QString& name) {
    return wheelTo(ui, x, name, "freeVpnPage", {.top = 60, .bottom = 600, .at = {200, 300}});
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
  backend->patchAccount(savedFreeRouteOnly());
  ASSERT_NO_FATAL_FAILURE(startAtHome());

  // The saved route is the list's only tile, under the fold of the collapsed sheet.
  ASSERT_TRUE(ui.waitSettled("vpn-subscription-free"));
  // The tile's settings button, wheeled into the collapsed sheet's view (below its
  // header, above the window's bottom) and standing still there.
  const auto intoView = [&] {
    std::optional<UiItem> item;
    for (int turn = 0; turn < 20; ++turn) {
      // The home page always shows: this waits for the map to hold still.
      (void)ui.settled("homePage", 5000);
      item = ui.find("location-tile-trailing");
      if (item && item->rect.top() >= 595 && item->rect.bottom() < 715) return item;
      if (item && item->rect.top() < 595)
        x.wheelUp(200, 690);
      else
        x.wheelDown(200, 690);
    }
    return std::optional<UiItem>();
  };
  std::optional<UiItem> settings = intoView();
  ASSERT_TRUE(settings) << shown();
  screen.shot("free_home_tile");
  // A press while the list still moves only stops it: press again until the page opens,
  // each time where the button stands now.
  int missed = 0;
  const auto openThePage = [&] {
    return clickUntil(
        x, intoView,
        [&] {
          if (QTest::qWaitFor([&] { return ui.find("freeVpnPage").has_value(); }, 5000))
            return true;
          screen.shot("free_home_after_click_" + std::to_string(missed++));
          return false;
        },
        5);
  };
  (void)openThePage();
  // The page's bar has a back control of its own, which closes the page.
  ASSERT_TRUE(ui.waitSettled("free-vpn-back")) << shown();
  screen.shot("free_page_bar");
  ASSERT_TRUE(clickUntil(
      x, [&] { return ui.settled("free-vpn-back", 5000); },
      [&] { return ui.waitGone("freeVpnPage", 10000); }))
      << shown();
  ASSERT_TRUE(ui.waitSettled("vpn-subscription-free")) << shown();
  (void)openThePage();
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
  // The home country as the locked local-direct card over the free tier's
  // selector of the home, flagged by its code.
  ASSERT_TRUE(reach("nopay-local-direct")) << shown();
  EXPECT_TRUE(ui.find("free-direct-country-field")) << shown();
  EXPECT_TRUE(ui.find("free-flag-RU")) << shown();
  screen.shot("free_page_home_country");
  ASSERT_TRUE(turnUpTo(x, ui, "free-vpn-primary", "freeVpnPage")) << shown();

  ASSERT_NO_FATAL_FAILURE(click(primary));
  ASSERT_TRUE(noticeReads("Free VPN connected", 240000))
      << shown() << printed().toStdString() << program.bridgeLog();
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(printed()));
  screen.shot("free_connected_notice");

  // The card of the running free service decides by itself to show: fresh
  // program data holds no snooze and no earlier showing.
  const std::string session = backend->account()["free_vpn"]["session"].value("session_id", "");
  ASSERT_FALSE(session.empty()) << backend->account()["free_vpn"].dump();
  const QString card = QString::fromStdString("free-community-free:" + session);
  ASSERT_TRUE(
      ui.open("import QtQuick\nimport Tolvan.Widgets\n"
              "Item { FreeCommunityCard { x: 16; y: 80; width: 368; serviceId: \"free:" +
              QByteArray::fromStdString(session) + "\" } }\n"));
  ASSERT_TRUE(ui.waitSettled(card, 30000)) << printed().toStdString();
  screen.shot("free_community_card");
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("free-community-dismiss")));
  ASSERT_TRUE(ui.waitGone(card, 30000)) << "a dismissal hides the card";

  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("free-vpn-primary")));
  ASSERT_TRUE(noticeReads("Free VPN disconnected", 60000)) << shown() << printed().toStdString();
  EXPECT_FALSE(targetReachable()) << "the tunnel is down";
  screen.shot("free_disconnected_ok");

  // The notice above it just changed: a press while the page still lays out
  // opens nothing, so press again until the confirmation shows. Only until it
  // shows: a press while its dialog still slides in would land on the scrim
  // around it, which closes it.
  (void)clickUntil(
      x, [&] { return reach("free-vpn-delete-button"); },
      [&] {
        return QTest::qWaitFor([&] { return ui.find("free-vpn-delete-confirm").has_value(); },
                               10000);
      });
  const std::optional<UiItem> confirm = ui.waitSettled("free-vpn-delete-confirm");
  if (!confirm) screen.shot("free_delete_missing");
  ASSERT_TRUE(confirm) << shown() << "\n"
                       << backend->account()["free_vpn"].dump() << "\n"
                       << printed().toStdString();
  screen.shot("free_delete_confirm");
  ASSERT_NO_FATAL_FAILURE(click(confirm));
  ASSERT_TRUE(ui.waitGone("freeVpnPage", 30000)) << shown();
  EXPECT_TRUE(backend->account()["free_vpn"]["config"].is_null());
  screen.shot("free_deleted_home");

  // Every page event carries where the page was opened from.
  for (const char* name :
       {"free_page_view", "free_config_saved", "free_released", "free_deleted"}) {
    std::vector<Json> stored;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(stored = storedNamed(name)).empty(); }, 120000))
        << name;
    EXPECT_EQ(stored.front()["props"].value("placement", ""), "free_page") << name;
  }
  EXPECT_FALSE(printed().contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

// The free page over home, on a screen wide enough to widen the window.
class FreeCardsRoad : public FreePageRoad {
 protected:
  FreeCardsRoad() : FreePageRoad(QSize(600, 720)) {}
  // The tier's answer with these limits over the testbed's own.
  void answerLimits(const Json& limits) {
    Json caps = testbed::Backend::freeCapabilities("2030-01-01");
    caps["limits"].update(limits);
    Json answers = backend->account().value("answers", Json::object());
    answers["free-vpn/capabilities"] = caps;
    backend->patchAccount({{"answers", answers}});
  }
  // A fresh page over the window; the one opened before is hidden.
  void openPage() {
    ASSERT_TRUE(
        ui.open("import QtQuick\nimport Tolvan.App\n"
                "FreeVpnPage { id: p; objectName: 'freeVpnPage'; placement: 'road';\n"
                "  anchors.fill: parent\n"
                "  Component.onCompleted: { for (let i = 0; i < parent.children.length; ++i)\n"
                "    if (parent.children[i] !== p && parent.children[i].objectName ===\n"
                "        'freeVpnPage') parent.children[i].visible = false } }\n"));
  }
  std::optional<UiItem> statusOnceItReads(const QString& text) {
    std::optional<UiItem> item;
    (void)QTest::qWaitFor(
        [&] {
          item = ui.find("free-period-status");
          return item && item->text == text;
        },
        60000);
    EXPECT_TRUE(item && item->text == text)
        << (item ? item->text.toStdString() : "no status") << " " << shown();
    return item;
  }
  static constexpr const char* kTitle = "^Tolvan ?VPN$";
};

TEST_F(FreeCardsRoad, PeriodCardStatesAndTheComparisonAtItsWidthLimit) {
  answerLimits(
      {{"free_days_left", 20}, {"free_referral_bonus_days", 7}, {"free_referrals_count", 2}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  // The window opens in the screen's middle; the map counts from its corner.
  ASSERT_TRUE(x.moveWindow(kTitle, 0, 0));
  ASSERT_TRUE(ui.waitSettled("homeLocations"));

  openPage();
  ASSERT_TRUE(statusOnceItReads("20 of 30 days left")) << printed().toStdString();
  ASSERT_TRUE(ui.waitSettled("free-period-status-card"));
  screen.shot("free_period_active");

  answerLimits({{"free_days_left", 5}});
  openPage();
  ASSERT_TRUE(statusOnceItReads("5 of 30 days left"));
  ASSERT_TRUE(ui.waitSettled("free-period-status-card"));
  screen.shot("free_period_expiring");

  answerLimits({{"free_days_left", 5}, {"free_unlocked_by_paid", true}});
  openPage();
  ASSERT_TRUE(statusOnceItReads("No time limit"));
  ASSERT_TRUE(ui.waitSettled("free-period-status-card"));
  EXPECT_FALSE(ui.find("free-period-shared")) << "an unlocked period offers nothing";
  screen.shot("free_period_unlocked");

  // The page's column is its width less 32 points: 472 gives the table 440.
  for (const auto& [window, wide] : {std::pair{472, true}, std::pair{471, false}}) {
    ASSERT_TRUE(x.resizeWindow(kTitle, window, 720));
    const QString row = wide ? "free-compare-row-wide" : "free-compare-row-stacked";
    // The resize lands a little later; scroll until the table shows whole,
    // for up to a minute: a busy machine drops or merges wheel turns.
    std::optional<UiItem> panel;
    QElapsedTimer scrolling;
    scrolling.start();
    while (scrolling.elapsed() < 60'000) {
      panel = reach("free-compare-panel");
      if (panel && panel->rect.width() == window - 32 && ui.find(row)) break;
      (void)ui.settled("freeVpnPage", 3000);
    }
    ASSERT_TRUE(panel) << shown();
    EXPECT_EQ(panel->rect.width(), window - 32);
    EXPECT_TRUE(ui.find(row)) << row.toStdString() << " at " << window - 32 << ": " << shown();
    screen.shot("free_compare_" + std::to_string(window - 32));
  }
  EXPECT_FALSE(printed().contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

}  // namespace
}  // namespace tolvan::test
