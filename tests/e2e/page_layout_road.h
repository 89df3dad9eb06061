#pragma once

// The page layout roads' bed: the real program under Xvfb, in the bed of
// app_bed.h, driven by the names of its controls; each page it shows is held
// to the layout check of ui_layout_check.h as it shows and at the window's
// smallest size, and walked with Tab and Shift+Tab.

#include <QDir>
#include <QProcess>
#include <QTest>
#include <string>
#include <utility>

#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_layout_check.h"
#include "tests/e2e/ui_reach.h"
#include "tests/e2e/ui_road.h"

namespace tolvan::test {

class PageLayoutRoad : public UiRoad {
 protected:
  // The pages' bed: the assistant's panel lies over home's page, the ports
  // page's pending bar over its list, a notice's sheet over the inbox; the
  // gift card's face is a picture in its design's colours.
  PageLayoutRoad()
      : PageLayoutRoad("pl5", TOLVAN_ARTEFACT_DIR "/page_layout",
                       LayoutCheck{{{"appNavigator", "qel-chat-panel"},
                                    {"protocolPortsPage", "pending-bar"},
                                    {"announcementsPage", "noticeSheetCard"}},
                                   {"gift-hub-banner", "gift-preview-narrow", "gift-ready-card"}}) {
  }
  // A bed of its own, `bed` naming its folders, with its pictures in `folder`.
  PageLayoutRoad(const char* bed, const char* folder, LayoutCheck pairs = LayoutCheck())
      : shots(folder), layout(std::move(pairs)), bed_(bed) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, bed_));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(shots);
  }
  // The layout check of the page `page` once it holds still, with what the
  // keyboard and a screen reader find on it.
  void check(const QString& page, const std::string& shot) {
    ASSERT_TRUE(ui.waitSettled(page)) << shown() << "\n" << madeOverTheWindow();
    expectLaidOut(ui, shots, shot, layout);
  }
  // What the probe said of the documents it made over the window.
  std::string madeOverTheWindow() {
    output += running.readAll();
    std::string said;
    for (const QByteArray& line : output.split('\n'))
      if (line.contains("UI MAP page")) said += line.toStdString() + "\n";
    return said;
  }
  // The hub from home.
  void openHub() {
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("homeSettingsButton")));
    ASSERT_TRUE(ui.waitSettled("settingsPage")) << shown();
  }
  // Clicks `row` of `from` until `page` settles: a click while the list
  // still slides from a wheel turn only stops it.
  void open(const QString& row, const QString& from, const QString& page) {
    ASSERT_TRUE(test::clickUntil(
        x, [&] { return reach(row, from); }, [&] { return ui.settled(page, 15000).has_value(); }))
        << row.toStdString() << " never opened " << page.toStdString() << "; " << shown();
  }
  // A destination of the hub checked, then back to the hub.
  void visit(const QString& row, const QString& page, const QString& back,
             const std::string& shot) {
    SCOPED_TRACE(row.toStdString());
    ASSERT_NO_FATAL_FAILURE(open(row, "settingsPage", page));
    ASSERT_NO_FATAL_FAILURE(check(page, shot));
    ASSERT_NO_FATAL_FAILURE(click(ui.waitFor(back)));
    ASSERT_TRUE(ui.waitSettled("settingsPage")) << shown();
  }
  // Back from a page to home.
  void home(const QString& back) {
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled(back)));
    ASSERT_TRUE(ui.waitSettled("homeSettingsButton")) << shown();
  }

  // Esc closes `page`, the innermost sheet, dialog or page the window shows.
  void escapeCloses(const QString& page) {
    const std::optional<UiItem> focused = ui.focus();
    ASSERT_TRUE(x.key("Escape"));
    ASSERT_TRUE(ui.waitGone(page))
        << "Esc kept " << page.toStdString() << " with the focus on "
        << (focused ? focused->name.toStdString() : "nothing") << "; " << shown();
  }
  // A second launch of the program with `link`, which hands it to the first.
  void launchWith(const QString& link) {
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x.display());
    ASSERT_TRUE(ui.configure(env, TOLVAN_APP, program.folder.filePath("data")));
    QProcess second;
    ASSERT_TRUE(program.start(second, ns.host->name(), env, {link}));
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
  }

  // The account's service offers WireGuard beside the core's protocol, to a
  // peer the node does not run.
  void offerWireGuard() {
    AppBed::offerWireGuard(
        "[Interface]\nPrivateKey = YAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
        "Address = 10.66.0.2/24\n\n[Peer]\nPublicKey = "
        "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = " +
        std::string(kNode) + ":51820\nAllowedIPs = 0.0.0.0/0\n");
  }

  const QString shots;
  const LayoutCheck layout;
  RoadScreen screen{x, shots};

 private:
  std::string bed_;
};

}  // namespace tolvan::test
