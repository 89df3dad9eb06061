#pragma once

// A road in the bed of app_bed.h driven by the names of the window's
// controls, which the map probe reads off the real program's window: the
// program started at home, a named control clicked, or scrolled into the
// window first.

#include <QElapsedTimer>
#include <QProcess>
#include <functional>
#include <optional>
#include <string>

#include "tests/e2e/app_bed.h"
#include "tests/e2e/ui_layout_check.h"
#include "tests/e2e/ui_map.h"
#include "tests/e2e/ui_reach.h"
#include "tests/e2e/x_server.h"

namespace tolvan::test {

// Turns `page` back up with the wheel until `name` shows, for up to a
// minute: a busy machine drops or merges wheel turns. The item, or none.
inline std::optional<UiItem> turnUpTo(XServer& x, const UiMap& ui, const QString& name,
                                      const QString& page) {
  QElapsedTimer turning;
  turning.start();
  while (!ui.find(name) && turning.elapsed() < 60'000) {
    x.wheelUp(200, 400);
    (void)ui.waitSettled(page);
  }
  return ui.waitFor(name, 1000);
}

// Clicks the item `find` gives until `opened` holds, for at most `clicks`
// clicks: a click that lands while a page still lays out, or while a list
// still moves, opens nothing. `find` is asked again before each click, so a
// moved item is clicked where it stands now, and no click follows once it
// gives nothing (the page may have opened late). `opened` waits as long as
// the page may take. Whether `opened` held.
inline bool clickUntil(const XServer& x, const std::function<std::optional<UiItem>()>& find,
                       const std::function<bool()>& opened, int clicks = 4) {
  for (int click = 0; click < clicks; ++click) {
    const std::optional<UiItem> item = find();
    if (!item || !x.click(item->rect.center().x(), item->rect.center().y())) return false;
    if (opened()) return true;
  }
  return false;
}

class UiRoad : public AppBed {
 protected:
  UiRoad() = default;
  // A screen larger than the window, for a road that resizes it.
  explicit UiRoad(QSize screen) : x(screen) {}
  void TearDown() override {
    if (running.state() != QProcess::NotRunning) {
      running.kill();
      running.waitForFinished(10000);
    }
    AppBed::TearDown();
  }
  // Started once the program logs `ready` (a guest's window loads no services).
  void startAtHome(const QStringList& arguments = {},
                   const QByteArray& ready = "[Services] completed") {
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x.display());
    env.insert(extraEnvironment);
    ASSERT_TRUE(ui.configure(env, TOLVAN_APP, program.folder.filePath("data")));
    ASSERT_TRUE(program.start(running, ns.host->name(), env, arguments));
    ASSERT_TRUE(program.waitFor(running, output, ready, 60000)) << output.toStdString();
  }
  void click(const std::optional<UiItem>& item) {
    ASSERT_TRUE(item.has_value()) << shown();
    ASSERT_TRUE(x.click(item->rect.center().x(), item->rect.center().y()));
  }
  // The item, scrolled into the window if the page holds it further down.
  std::optional<UiItem> reach(const QString& name, const QString& page) {
    return wheelTo(ui, x, name, page);
  }
  // What a screen reader and the keyboard find on the page the window shows
  // (expectKeyboardFindsEveryControl). `page` names it in a failure.
  void expectKeyboardAndReaderFindEveryControl(const std::string& page) {
    expectKeyboardFindsEveryControl(ui, page);
  }
  // Esc closes `name`, the innermost sheet, dialog or page, from the
  // control that holds the focus.
  void escapeCloses(const QString& name) {
    ASSERT_TRUE(x.key("Escape"));
    const auto focused = ui.focus();
    ASSERT_TRUE(ui.waitGone(name)) << "Esc kept " << name.toStdString() << " with the focus on "
                                   << (focused ? focused->name.toStdString() : "nothing") << "; "
                                   << shown();
  }
  // The keyboard's focus lies in `field` (tolvan::test::expectFocusIn).
  void expectFocusIn(const QString& field) { tolvan::test::expectFocusIn(ui, field); }
  // The names the window shows, for a failure's message.
  std::string shown() const {
    std::string names;
    for (const UiItem& item : ui.items()) names += item.name.toStdString() + " ";
    return names;
  }

  XServer x;
  UiMap ui;
  // Added to the program's environment by startAtHome (a stand-in's PATH).
  QProcessEnvironment extraEnvironment;
  QProcess running;
  QByteArray output;
};

}  // namespace tolvan::test
