// The settings hub in the real program under Xvfb, in the bed of app_bed.h,
// driven by the names of its controls. From home, signed in: the account
// card, then every destination and back; the support page sends a message
// that the testbed's desk takes; then the sign-out, refused by the server,
// still leaves the program signed out, and the hub opens again as a guest.
// With the keyboard alone: a connect, a move of the tunnel to another
// location and the hub. Each state is kept as a screenshot.

#include <QDir>
#include <QProcess>
#include <algorithm>
#include <cstdlib>

#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_reach.h"
#include "tests/e2e/ui_road.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {
namespace {

class SettingsRoad : public UiRoad {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "st8"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(kShots);
  }
  // The item, scrolled into the window if the page holds it further down;
  // one scrolled above the window's top does not count.
  std::optional<UiItem> reach(const QString& name, const QString& page) {
    return wheelTo(ui, x, name, page);
  }
  size_t requests(const std::string& method, const std::string& path) const {
    size_t n = 0;
    for (const auto& entry : backend->log())
      n += entry["method"] == method && entry["path"] == path;
    return n;
  }
  // The hub from home, scrolled to its top.
  void openHub() {
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("homeSettingsButton")));
    ASSERT_TRUE(ui.waitSettled("settingsPage")) << shown();
  }
  // Clicks `row` of the hub until `page` shows, then waits for it to settle:
  // on a loaded machine a click can come while the hub still slides from its
  // wheel turns, which only stops it. Once the page shows, a further click
  // at the row's place would land on the page itself (a subscription's
  // cancel button, say).
  void open(const QString& row, const QString& page) {
    ASSERT_TRUE(test::clickUntil(
        x, [&] { return reach(row, "settingsPage"); },
        [&] { return QTest::qWaitFor([&] { return ui.find(page).has_value(); }, 15000); }))
        << row.toStdString() << " never opened " << page.toStdString() << "; " << shown();
    ASSERT_TRUE(ui.waitSettled(page)) << shown();
  }
  // Opens a destination of the hub, checks its page and comes back.
  void visit(const QString& row, const QString& page, const QString& back,
             const std::string& shot) {
    SCOPED_TRACE(row.toStdString());
    ASSERT_NO_FATAL_FAILURE(open(row, page));
    screen.shot(shot);
    ASSERT_NO_FATAL_FAILURE(click(ui.waitFor(back)));
    ASSERT_TRUE(ui.waitSettled("settingsPage")) << shown();
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/settings";
  RoadScreen screen{x, kShots};
};

TEST_F(SettingsRoad, EveryDestinationOpensSignedInAndTheGuestSeesItsOwnHub) {
  backend->patchAccount({{"total_credits", "12.50"}, {"support_tickets", Json::array()}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(openHub());
  const auto card = ui.waitFor("settings-account-email");
  ASSERT_TRUE(card) << shown();
  EXPECT_FALSE(card->text.isEmpty());
  const auto credits = ui.waitFor("settings-account-credits");
  ASSERT_TRUE(credits);
  EXPECT_TRUE(credits->text.contains("12.50")) << credits->text.toStdString();
  screen.shotWhenStill("hub_signed_in");

  ASSERT_NO_FATAL_FAILURE(
      visit("settings-subscriptions", "recurring-subscription-page", "pageBack", "subscriptions"));
  ASSERT_NO_FATAL_FAILURE(
      visit("settings-service-history", "service-history-page", "pageBack", "service_history"));
  ASSERT_NO_FATAL_FAILURE(visit("settings-sharing", "sharing-page", "pageBack", "sharing"));
  ASSERT_NO_FATAL_FAILURE(visit("settings-devices", "devices-page", "pageBack", "devices"));
  ASSERT_TRUE(ui.find("settingsPage"));
  ASSERT_NO_FATAL_FAILURE(visit("settings-external-server", "externalServerImportPage",
                                "externalServerBack", "external_server"));
  ASSERT_NO_FATAL_FAILURE(visit("settings-referral", "referralPage", "pageBack", "referral"));
  ASSERT_NO_FATAL_FAILURE(
      visit("settings-notifications", "notificationsPage", "notificationsBack", "notifications"));
  ASSERT_NO_FATAL_FAILURE(visit("settings-language", "changeLanguagePage", "pageBack", "language"));
  ASSERT_NO_FATAL_FAILURE(visit("settings-tray", "trayPage", "pageBack", "tray"));
  ASSERT_NO_FATAL_FAILURE(visit("settings-about", "aboutPage", "pageBack", "about"));

  // The support page takes a message to the testbed's desk.
  ASSERT_NO_FATAL_FAILURE(open("settings-support", "supportPage"));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("support-message")));
  ASSERT_TRUE(x.type("The tunnel drops every hour"));
  ASSERT_NO_FATAL_FAILURE(click(reach("support-send", "supportPage")));
  ASSERT_TRUE(test::waitUntil([&] { return requests("POST", "/support/tickets") == 1; }));
  ASSERT_TRUE(ui.waitFor("support-outcome-text", 20000)) << shown();
  screen.shotWhenStill("support_sent");
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("pageBack")));
  ASSERT_TRUE(ui.waitSettled("settingsPage")) << shown();

  // The server refuses the sign-out; the program signs out all the same.
  backend->fault({{"route", "POST /logout"}, {"mode", "status"}, {"status", 503}});
  ASSERT_NO_FATAL_FAILURE(click(turnUpTo(x, ui, "settings-logout-button", "settingsPage")));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("settings-logout-confirm")));
  ASSERT_TRUE(program.waitFor(running, output, "[settings] sign-out failed on the server", 20000))
      << output.toStdString();
  ASSERT_TRUE(ui.waitSettled("homeSettingsButton")) << shown();
  ASSERT_NO_FATAL_FAILURE(openHub());
  ASSERT_TRUE(ui.waitFor("settings-login")) << "the guest's sign-in\n" << shown();
  EXPECT_TRUE(ui.find("settings-gifts"));
  EXPECT_FALSE(ui.find("settings-subscriptions")) << "no account tiles";
  EXPECT_FALSE(ui.find("settings-delete-account"));
  screen.shotWhenStill("hub_guest");
  ASSERT_NO_FATAL_FAILURE(visit("settings-external-server-guest", "externalServerImportPage",
                                "externalServerBack", "guest_external_server"));
  ASSERT_NO_FATAL_FAILURE(visit("settings-about", "aboutPage", "pageBack", "guest_about"));
  EXPECT_FALSE(output.contains("qrc:/Tolvan/Pages/")) << "no QML warning\n" << output.toStdString();
}

// A language picked in the hub applies at once: the hub already open and
// home speak it, with no restart.
TEST_F(SettingsRoad, APickedLanguageAppliesAtOnce) {
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(openHub());
  // The title of the hub's language row, scrolled into the window.
  const auto rowTitle = [&]() -> QString {
    const auto row = reach("settings-language", "settingsPage");
    if (!row) return {};
    for (const UiItem& item : ui.items())
      if (item.name == "tileTitle" && row->rect.contains(item.rect.center())) return item.text;
    return {};
  };
  const auto titled = [&](const QString& text) {
    return QTest::qWaitFor([&] { return rowTitle() == text; }, 30000);
  };
  ASSERT_TRUE(titled("Language")) << rowTitle().toStdString() << "; " << shown();
  ASSERT_NO_FATAL_FAILURE(open("settings-language", "changeLanguagePage"));
  ASSERT_NO_FATAL_FAILURE(click(reach("language_de", "changeLanguagePage")));
  screen.shotWhenStill("language_german");
  if (ui.find("changeLanguagePage")) {
    ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("pageBack")));
  }
  ASSERT_TRUE(ui.waitSettled("settingsPage")) << shown();
  EXPECT_TRUE(titled("Sprache")) << "the hub still speaks English: " << rowTitle().toStdString();
  screen.shotWhenStill("hub_german");
  ASSERT_NO_FATAL_FAILURE(click(turnUpTo(x, ui, "settingsBack", "settingsPage")));
  ASSERT_TRUE(ui.waitSettled("homePage")) << shown();
  screen.shotWhenStill("home_german");
  ASSERT_NO_FATAL_FAILURE(openHub());
  EXPECT_TRUE(titled("Sprache")) << rowTitle().toStdString();
}

// Connected from home: the battery saver's sheet turns it on, which
// reconnects the core's tunnel; the diagnostics sheet shows the real core's
// journal, and its mode pick becomes the hub row's pill.
TEST_F(SettingsRoad, TheCoreRowsOpenTheBatterySaverAndDiagnosticsSheets) {
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton")));
  ASSERT_TRUE(program.waitFor(running, output, "started, tunnel=", 90000))
      << output.toStdString() << program.bridgeLog();
  output.clear();
  ASSERT_NO_FATAL_FAILURE(openHub());

  ASSERT_NO_FATAL_FAILURE(open("settings-battery-saver", "battery-saver-sheet"));
  screen.shotWhenStill("battery_saver_sheet");
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("battery-saver-sheet-toggle")));
  std::optional<UiItem> note;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        note = ui.find("battery-saver-sheet-note");
        return note && !note->text.isEmpty() && note->text != "Applying…";
      },
      std::chrono::seconds(120)))
      << shown();
  EXPECT_EQ(note->text, "Battery saver is on; the VPN reconnected.");
  EXPECT_TRUE(program.waitFor(running, output, "connectService: tolvanOrvix result=started", 60000))
      << "the core started again\n"
      << output.toStdString();
  screen.shotWhenStill("battery_saver_on");
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("battery-saver-sheet-close")));
  ASSERT_TRUE(test::waitUntil([&] { return !ui.find("battery-saver-sheet"); })) << shown();

  ASSERT_NO_FATAL_FAILURE(open("settings-orvix-diagnostics", "orvix-diagnostics-sheet"));
  ASSERT_TRUE(ui.waitFor("orvix-diagnostics-journal", 20000)) << "the core's journal\n" << shown();
  const auto protocol = ui.waitFor("orvix-diagnostics-protocol", 20000);
  ASSERT_TRUE(protocol) << shown();
  EXPECT_TRUE(protocol->text.contains("ORVIX/")) << protocol->text.toStdString();
  // The core started after the switch runs its battery saver.
  const auto items = ui.items();
  EXPECT_TRUE(std::any_of(items.begin(), items.end(), [](const UiItem& item) {
    return item.name == "orvix-journal-line" && item.text.contains("saver=on");
  })) << "no journal line of the saver";
  screen.shotWhenStill("orvix_diagnostics_sheet");
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("orvix-mode-u1")));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("orvix-diagnostics-close")));
  ASSERT_TRUE(test::waitUntil([&] {
    const auto pill = ui.find("settings-orvix-diagnostics-pill");
    return pill && pill->text == "ORVIX 1";
  })) << shown();
  EXPECT_FALSE(output.contains("qrc:/Tolvan/Pages/")) << "no QML warning\n" << output.toStdString();
}

// A service's settings from its home tile: the protocol files page opens
// and comes back.
TEST_F(SettingsRoad, AServicesSettingsOpenItsProtocolFiles) {
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("location-tile-trailing")));
  ASSERT_TRUE(ui.waitSettled("serverSettingsPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(click(reach("open-protocol-config-files", "serverSettingsPage")));
  ASSERT_TRUE(ui.waitSettled("protocol-configs-page")) << shown();
  ASSERT_TRUE(test::waitUntil([&] {
    return ui.find("protocol-files-preparing") || ui.find("protocol-files-wireguard");
  })) << shown();
  screen.shotWhenStill("protocol_files");
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("pageBack")));
  ASSERT_TRUE(ui.waitSettled("serverSettingsPage")) << shown();
  EXPECT_FALSE(output.contains("qrc:/Tolvan/Pages/")) << "no QML warning\n" << output.toStdString();
}

// The keyboard alone, with no pointer event: Tab reaches the power button,
// Enter connects and a download goes through the tunnel; Tab reaches the
// other location's tile and Space moves the tunnel there, the focus staying
// on that tile; Tab and Enter
// open the settings hub and a destination of it, Esc and Alt+Left come back
// home, and Enter on the power button disconnects. Wherever the focus
// stops, the grabbed frame shows the focus ring around the focused control,
// and not around the one it left; each page the road shows is walked for
// names, roles, rings and the order of Tab.
class KeyboardRoad : public SettingsRoad {
 protected:
  // The focus blue of the kit's ring (Theme.focusRing).
  static constexpr QRgb kRing = 0x8fb0ff;
  static bool ringPixel(QRgb p) {
    return std::abs(qRed(p) - qRed(kRing)) + std::abs(qGreen(p) - qGreen(kRing)) +
               std::abs(qBlue(p) - qBlue(kRing)) <
           45;
  }
  // How many of the rectangle's four sides the ring crosses at their middles
  // (the ring's border lies on the control's edge; a round control's edge
  // touches its rectangle there too).
  static int ringSides(const QImage& frame, const QRect& r) {
    const auto near = [&](QPoint at, QPoint inward) {
      for (int step = -3; step <= 4; ++step) {
        const QPoint p = at + inward * step;
        if (frame.rect().contains(p) && ringPixel(frame.pixel(p))) return true;
      }
      return false;
    };
    const QPoint c = r.center();
    return near({c.x(), r.top()}, {0, 1}) + near({c.x(), r.bottom()}, {0, -1}) +
           near({r.left(), c.y()}, {1, 0}) + near({r.right(), c.y()}, {-1, 0});
  }
  // Waits until the frame shows the ring on (at least three sides of) or off
  // (at most one side of) `r`: the window draws the focus change a frame later.
  bool ringShows(const QRect& r, bool on) {
    QImage frame;
    const bool held = test::waitUntil([&] {
      frame = x.grab();
      const int sides = ringSides(frame, r);
      return on ? sides >= 3 : sides <= 1;
    });
    if (!held) x.keep(frame, QString(kShots) + "/keyboard_ring_missing.png");
    return held;
  }
  // Presses Tab (or Shift+Tab) until the focus holds a control whose name
  // holds `name`, each press moving the focus. The focused control, checked
  // to wear the ring in the frame.
  std::optional<UiItem> tabTo(const QString& name, bool back = false) {
    std::optional<UiItem> at = ui.focus();
    for (int press = 0; press < 60; ++press) {
      if (at && at->name.contains(name)) {
        EXPECT_TRUE(ringShows(at->rect, true)) << "no ring around " << at->name.toStdString();
        return at;
      }
      if (!x.key(back ? "shift+Tab" : "Tab")) return std::nullopt;
      const std::optional<UiItem> next = ui.waitFocusMoved(at);
      if (!next || (at && next->name == at->name && next->rect == at->rect)) {
        ADD_FAILURE() << "Tab moved the focus nowhere from "
                      << (at ? at->name.toStdString() : "nothing");
        return std::nullopt;
      }
      at = next;
    }
    ADD_FAILURE() << "Tab never reached " << name.toStdString() << "; " << shown();
    return std::nullopt;
  }
  // The window takes the keyboard as a window manager would give it.
  void focusWindow() {
    ASSERT_TRUE(x.run("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Tolvan ?VPN$",
                                  "windowfocus", "%@"}));
  }
};

TEST_F(KeyboardRoad, ConnectsMovesTheTunnelAndOpensTheHubWithTheKeyboardAlone) {
  Json services = account()["services"];
  Json amsterdam = services[0];
  amsterdam.update({{"id", "102"},
                    {"location", "Amsterdam"},
                    {"flag", "nl"},
                    {"label", "Service 102"},
                    {"configuration_version", "v1-102"}});
  services.push_back(amsterdam);
  backend->patchAccount({{"services", services}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_TRUE(ui.waitSettled("vpn-service-102")) << shown();
  ASSERT_NO_FATAL_FAILURE(focusWindow());
  ASSERT_NO_FATAL_FAILURE(expectKeyboardAndReaderFindEveryControl("home"));

  // Enter on the power button connects.
  const auto power = tabTo("powerButton");
  ASSERT_TRUE(power) << shown();
  ASSERT_TRUE(x.key("Return"));
  ASSERT_TRUE(program.waitFor(running, output, "started, tunnel=", 90000))
      << output.toStdString() << program.bridgeLog();
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  screen.shotWhenStill("keyboard_connected");

  // Space on the other location's tile moves the tunnel there; the ring
  // left the power button.
  const qsizetype moved = output.size();
  const auto tile = tabTo("vpn-service-102");
  ASSERT_TRUE(tile) << shown();
  EXPECT_TRUE(ringShows(power->rect, false)) << "the ring stayed on the power button";
  ASSERT_TRUE(x.key("space"));
  ASSERT_TRUE(program.waitFor(running, output, moved, "started, tunnel=", 90000))
      << output.mid(moved).toStdString() << program.bridgeLog();
  EXPECT_GE(logged("/services/102/orvix/enroll"), 1u) << "the tunnel never went to 102";
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  // The picked tile keeps the focus, and its ring, wherever the list put it.
  std::optional<UiItem> kept;
  EXPECT_TRUE(test::waitUntil([&] {
    kept = ui.focus();
    return kept && kept->name.contains("vpn-service-102");
  })) << "the focus went to " << (kept ? kept->name.toStdString() : "nothing");
  if (kept) {
    EXPECT_TRUE(ringShows(kept->rect, true)) << "no ring round the picked tile";
  }
  screen.shotWhenStill("keyboard_moved");

  // Enter on the sheet's handle raises the sheet; Esc lowers it again.
  const auto lowered = ui.waitSettled("locationSheet");
  ASSERT_TRUE(lowered) << shown();
  ASSERT_TRUE(tabTo("locationSheetHandle")) << shown();
  ASSERT_TRUE(x.key("Return"));
  const auto sheetHeight = [&](const std::vector<UiItem>& items) {
    for (const UiItem& item : items)
      if (item.name == "locationSheet") return item.rect.height();
    return -1;
  };
  EXPECT_TRUE(ui.settledWhen(
      [&](const std::vector<UiItem>& items) { return sheetHeight(items) > lowered->rect.height() + 100; }))
      << "Enter on the handle never raised the sheet";
  ASSERT_TRUE(x.key("Escape"));
  EXPECT_TRUE(ui.settledWhen(
      [&](const std::vector<UiItem>& items) { return sheetHeight(items) == lowered->rect.height(); }))
      << "Esc never lowered the raised sheet";

  // Back up to the app bar's gear with Shift+Tab; Enter opens the hub.
  ASSERT_TRUE(tabTo("homeSettingsButton", true)) << shown();
  ASSERT_TRUE(x.key("Return"));
  ASSERT_TRUE(ui.waitSettled("settingsPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(expectKeyboardAndReaderFindEveryControl("settings hub"));
  ASSERT_TRUE(tabTo("settings-about")) << shown();
  ASSERT_TRUE(x.key("Return"));
  ASSERT_TRUE(ui.waitSettled("aboutPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(expectKeyboardAndReaderFindEveryControl("about"));
  screen.shotWhenStill("keyboard_about");
  ASSERT_TRUE(x.key("Escape"));
  ASSERT_TRUE(ui.waitSettled("settingsPage")) << shown();
  ASSERT_TRUE(x.key("alt+Left"));
  ASSERT_TRUE(ui.waitSettled("homeSettingsButton")) << shown();
  ASSERT_TRUE(ui.waitGone("settingsPage")) << shown();

  // Enter on the power button disconnects.
  ASSERT_TRUE(tabTo("powerButton")) << shown();
  const qsizetype stop = output.size();
  ASSERT_TRUE(x.key("Return"));
  EXPECT_TRUE(program.waitFor(running, output, stop, "disconnect: done stopped=true", 60000))
      << output.mid(stop).toStdString();
  EXPECT_FALSE(output.contains("qrc:/Tolvan/Pages/")) << "no QML warning\n" << output.toStdString();
}

}  // namespace
}  // namespace tolvan::test
