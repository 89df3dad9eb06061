#pragma once

// The start that the trial's roads share: nopay_bed.h's bed with the real
// app library under the map probe and the trial API at the backend, the
// program under Xvfb at its home page, and a guest's press on the home ring
// through the picking page to a running test.

#include <QProcessEnvironment>

#include "tests/e2e/nopay_bed.h"
#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_layout_check.h"
#include "tests/e2e/ui_map.h"
#include "tests/e2e/x_server.h"

namespace tolvan::test {

class TrialRoadBed : public NopayBed {
 protected:
  // Screenshots go to `shots`.
  explicit TrialRoadBed(QString shots) : screen{x, std::move(shots)} {}

  // The bed, named by `tag`, whose deployment names the backend as the
  // trial API's host.
  void makeTrialRoadBed(const std::string& tag) {
    ASSERT_NO_FATAL_FAILURE(makeNopayBed(tag, UI_MAP_PROBE));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    deploymentExtra["primary_api_host"] = backend->base().mid(8).toStdString();
    ASSERT_NO_FATAL_FAILURE(writeDeployment());
  }

  // Starts the program on the bed's display and waits for `ready`, the line
  // that says the home page is up (a guest's home offers the test).
  void startAtHome(const char* ready = "[NOPAY] home stage offer",
                   QProcessEnvironment env = QProcessEnvironment()) {
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x.display());
    ASSERT_TRUE(ui.configure(env, TOLVAN_APP, program.folder.filePath("data")));
    output.clear();
    ASSERT_TRUE(program.start(running, ns.host->name(), env));
    ASSERT_NO_FATAL_FAILURE(expectOutput(ready));
  }

  // The guest's press on the ring: the picking page shows, then the home
  // page follows a running test whose tunnel is up. `ringTapped` holds
  // where in the output the press came. A shot is kept of home before the
  // press and of the picking page where their names are given.
  void ringToRunning(const std::string& homeShot = {}, const std::string& pickingShot = {}) {
    const auto ring = ui.waitSettled("powerButton", 120000);
    if (!homeShot.empty()) screen.shot(homeShot);
    ringTapped = output.size();
    ASSERT_NO_FATAL_FAILURE(click(ring));
    // The page stands while the pick runs. On a loaded machine a whole pick
    // may fall between two of the probe's looks, so the pages the probe
    // saw drawn on any frame tell it too.
    std::optional<UiItem> picking;
    ASSERT_TRUE(program.readUntil(
        running, output,
        [&] {
          return (picking = ui.find("nopay-picking-page")) || ui.pageShown("nopay-picking-page");
        },
        60000))
        << "the window never showed nopay-picking-page; it shows " << shown()
        << output.toStdString() << trialCalls();
    if (!pickingShot.empty() && picking) screen.shot(pickingShot);
    ASSERT_TRUE(readUntil("[NOPAY] home stage running look connected\n", ringTapped, 180000))
        << output.mid(ringTapped).toStdString() << program.bridgeLog() << sshd->nodeLog();
  }

  void click(const std::optional<UiItem>& item) {
    ASSERT_TRUE(item.has_value()) << shown() << output.toStdString();
    ASSERT_TRUE(x.click(item->rect.center().x(), item->rect.center().y()));
  }
  // The names of the items the window shows, for a failure's message.
  std::string shown() const {
    std::string names;
    for (const UiItem& item : ui.items()) names += item.name.toStdString() + " ";
    return names;
  }
  // The snackbar comes and says `words`.
  void expectSnackbarSaying(const QString& words, int limitMs = 30000) {
    std::optional<UiItem> bar;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          bar = ui.find("snackBarText");
          return bar && bar->text.contains(words);
        },
        limitMs))
        << (bar ? bar->text.toStdString() : "no snackbar") << " " << shown();
  }
  // At the window's smallest size `control` (a sheet's button, say) still
  // lies inside the window: a sheet follows the window's bottom edge.
  void expectInWindowAtTheSmallest(const QString& control) {
    const std::optional<LayoutFrame> frame = readLayout(ui, kSmallestWindow);
    ASSERT_TRUE(frame) << "no layout at the smallest size";
    const QRectF window(QPointF(0, 0), QSizeF(frame->size));
    for (const LayoutItem& item : frame->items)
      if (item.name == control) {
        EXPECT_TRUE(window.contains(item.rect))
            << control.toStdString() << " lies at " << item.rect.y() << ".." << item.rect.bottom()
            << ", outside the " << frame->size.height() << " px high window";
        return;
      }
    ADD_FAILURE() << "no " << control.toStdString() << " at the smallest size";
  }
  // The backend's trials by id.
  Json trials() const { return backend->call("GET", "/_testbed/nopay")["trials"]; }
  // The backend's trial calls, for a failure's message.
  std::string trialCalls() const {
    std::string calls;
    for (const auto& e : backend->log())
      if (e.value("path", "").find("/nopay") != std::string::npos)
        calls += e.value("method", "") + " " + e.value("path", "") + "\n";
    return calls;
  }

  XServer x;
  UiMap ui;
  RoadScreen screen;
  qsizetype ringTapped = 0;
};

}  // namespace tolvan::test
