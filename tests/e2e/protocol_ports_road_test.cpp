// The protocols-and-ports road in the real program under Xvfb, in the bed of
// app_bed.h, with the tunnel up on the service: home's service tile opens the
// server settings, whose entry opens the ports page; one protocol's port is
// moved onto another's through the conflict's swap, reviewed and applied;
// the page follows the rollout to its end and the tunnel reconnects (a new
// carrier reaches the node); the entry then counts the custom protocols.
// Clicks come from outside the program, found on its screenshots; each state
// is kept as a screenshot.

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <functional>

#include "tests/e2e/app_bed.h"
#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_map.h"
#include "tests/e2e/ui_road.h"
#include "tests/e2e/x_server.h"

namespace tolvan::test {
namespace {

class ProtocolPortsRoad : public AppBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "pp8"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
  }
  // The program's environment: this display, and the map probe in front of
  // the real app library, so that the server settings' entry is found by name.
  QProcessEnvironment display() const {
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x.display());
    EXPECT_TRUE(ui.configure(env, TOLVAN_APP, program.folder.filePath("data")));
    return env;
  }
  void expectOutput(QProcess& running, QByteArray& output, const QByteArray& needle,
                    int limitMs = 60000) const {
    ASSERT_TRUE(program.waitFor(running, output, needle, limitMs))
        << needle.toStdString() << "\n"
        << output.toStdString() << program.bridgeLog();
  }
  static int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
  }
  // The power ring's extent on the centre column: the light pixels between
  // the title and the protocol pill.
  static std::pair<int, int> ringSpan(const QImage& image) {
    int top = -1, bottom = -1;
    for (int y = 100; y < 410 && y < image.height(); ++y) {
      if (image.pixelColor(200, y).lightness() < 180) continue;
      if (top < 0) top = y;
      bottom = y;
    }
    return {top, bottom};
  }
  // The centres of the runs of at least `least` rows in column `x`, from
  // `fromY` down, that differ from the page's background: cards and buttons.
  static std::vector<int> cards(const QImage& image, int x, int fromY, int least = 40) {
    const QColor background = image.pixelColor(5, image.height() - 5);
    std::vector<int> centres;
    int start = -1;
    for (int y = fromY; y <= image.height(); ++y) {
      const bool differs = y < image.height() && distance(image.pixelColor(x, y), background) > 12;
      if (differs && start < 0) start = y;
      if (!differs && start >= 0) {
        if (y - start >= least) centres.push_back((start + y) / 2);
        start = -1;
      }
    }
    return centres;
  }
  // The centres of the protocols' badges down the column x 34, left of their letters: squares of
  // one strong colour.
  static std::vector<int> badges(const QImage& image) {
    std::vector<int> centres;
    int start = -1;
    for (int y = 60; y <= image.height(); ++y) {
      const QColor c = y < image.height() ? image.pixelColor(34, y) : QColor();
      const bool strong = c.isValid() && c.hsvSaturation() > 90 && c.value() > 110;
      if (strong && start < 0) start = y;
      if (!strong && start >= 0) {
        if (y - start >= 30) centres.push_back((start + y) / 2);
        start = -1;
      }
    }
    return centres;
  }
  // The centres of the text lines between rows `fromY` and `toY`: runs of
  // rows with a light pixel between columns `fromX` and `toX`.
  static std::vector<int> textLines(const QImage& image, int fromX, int toX, int fromY, int toY) {
    std::vector<int> centres;
    int start = -1;
    for (int y = fromY; y <= toY && y <= image.height(); ++y) {
      bool light = false;
      for (int x = fromX; x < toX && y < image.height() && !light; ++x)
        light = image.pixelColor(x, y).lightness() > 200;
      if (light && start < 0) start = y;
      if (!light && start >= 0) {
        if (y - start >= 6) centres.push_back((start + y) / 2);
        start = -1;
      }
    }
    return centres;
  }
  // The top row of the bottom sheet: its colour runs up the column x 10
  // from near the window's foot to its edge.
  static int sheetTop(const QImage& image) {
    const QColor sheet = image.pixelColor(10, image.height() - 100);
    int y = image.height() - 100;
    while (y > 0 && distance(image.pixelColor(10, y - 1), sheet) < 12) --y;
    return y;
  }
  // Whether a bottom sheet covers the window's foot: its left edge is then
  // unlike the page's high up.
  static bool sheetShown(const QImage& image) {
    return distance(image.pixelColor(10, 200), image.pixelColor(10, image.height() - 100)) > 12;
  }
  // The centres of the runs of at least 40 rows in the sheet's column x 300
  // that differ from the sheet: its field, panels and button.
  static std::vector<int> sheetRuns(const QImage& image) {
    const int top = sheetTop(image);
    const QColor sheet = image.pixelColor(10, image.height() - 100);
    std::vector<int> centres;
    int start = -1;
    for (int y = top + 2; y <= image.height(); ++y) {
      const bool differs = y < image.height() && distance(image.pixelColor(300, y), sheet) > 12;
      if (differs && start < 0) start = y;
      if (!differs && start >= 0) {
        if (y - start >= 40) centres.push_back((start + y) / 2);
        start = -1;
      }
    }
    return centres;
  }
  // The centres of the runs of at least 40 rows in column `x` between rows
  // `fromY` and `toY` whose colour differs from `fill`.
  static std::vector<int> runsUnlike(const QImage& image, int x, int fromY, int toY, QColor fill) {
    std::vector<int> centres;
    int start = -1;
    for (int y = fromY; y <= toY; ++y) {
      const bool differs =
          y < toY && y < image.height() && distance(image.pixelColor(x, y), fill) > 12;
      if (differs && start < 0) start = y;
      if (!differs && start >= 0) {
        if (y - start >= 40) centres.push_back((start + y) / 2);
        start = -1;
      }
    }
    return centres;
  }
  // The fixes of a conflict: the rows inside the sheet's second run (the
  // conflict's panel) unlike the panel's own fill.
  static std::vector<int> fixes(const QImage& image) {
    const QColor sheet = image.pixelColor(10, image.height() - 100);
    const int top = sheetTop(image);
    int start = -1, end = -1;
    int seen = 0;
    for (int y = top + 2, from = -1; y < image.height() && end < 0; ++y) {
      const bool differs = distance(image.pixelColor(300, y), sheet) > 12;
      if (differs && from < 0) from = y;
      if (!differs && from >= 0) {
        if (y - from >= 40 && ++seen == 2) start = from, end = y;
        from = -1;
      }
    }
    if (start < 0) return {};
    return runsUnlike(image, 300, start + 4, end - 2, image.pixelColor(300, start + 4));
  }
  // The centres of the runs of at least 30 rows, from `fromY` down, with a
  // pixel within 30 columns of `x` in the lit blue of the ports screens' main
  // buttons (their labels cross the centre column).
  static std::vector<int> litRows(const QImage& image, int x, int fromY = 60) {
    const auto litAt = [&](int px, int y) {
      const QColor c = image.pixelColor(px, y);
      return c.blue() > 200 && c.red() > 50 && c.red() < 130 && c.green() > 80 && c.green() < 160;
    };
    std::vector<int> centres;
    int start = -1;
    for (int y = fromY; y <= image.height(); ++y) {
      bool lit = false;
      for (int px = x - 30; px <= x + 30 && y < image.height() && !lit; ++px) lit = litAt(px, y);
      if (lit && start < 0) start = y;
      if (!lit && start >= 0) {
        if (y - start >= 30) centres.push_back((start + y) / 2);
        start = -1;
      }
    }
    return centres;
  }
  // The logged requests of `method` to `path`.
  std::vector<Json> requests(const std::string& method, const std::string& path) const {
    std::vector<Json> found;
    for (const auto& entry : backend->log())
      if (entry["method"] == method && entry["path"] == path) found.push_back(entry);
    return found;
  }
  // How many pixels of `region` have the tint `is` tells (a notice's
  // tone shows in its border and icon, mixed into the card).
  static int tinted(const QImage& image, const QRect& region,
                    const std::function<bool(const QColor&)>& is) {
    int n = 0;
    const QRect inside = region.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
      for (int x = inside.left(); x <= inside.right(); ++x)
        if (is(image.pixelColor(x, y))) ++n;
    return n;
  }
  // The centre of the light pixels of `region`, null when there are none.
  static QPoint lightCentre(const QImage& image, const QRect& region) {
    long sx = 0, sy = 0, n = 0;
    const QRect inside = region.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
      for (int x = inside.left(); x <= inside.right(); ++x)
        if (image.pixelColor(x, y).lightness() > 200) sx += x, sy += y, ++n;
    return n > 20 ? QPoint(int(sx / n), int(sy / n)) : QPoint();
  }
  // Carriers the node's sshd has let in so far.
  int carriers() const {
    const std::string log = sshd->log();
    int n = 0;
    for (size_t at = log.find("Accepted publickey"); at != std::string::npos;
         at = log.find("Accepted publickey", at + 1))
      ++n;
    return n;
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/protocol_ports";
  XServer x;
  RoadScreen screen{x, kShots, 30000};
  UiMap ui;
};

TEST_F(ProtocolPortsRoad, APortMovedThroughASwapIsAppliedAndTheTunnelReconnects) {
  QProcess running;
  QByteArray output;
  // Three polls of the rollout: time for the applying state's screenshot.
  backend->patchAccount({{"protocol_ports_rollout", {{"polls", 3}}}});
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "status: phase=off "));
  const QImage idle = screen.shotWhen("home", [](const QImage& i) {
    const auto ring = ringSpan(i);
    return ring.second - ring.first > 100;
  });
  const auto ring = ringSpan(idle);
  ASSERT_TRUE(x.click(200, (ring.first + ring.second) / 2));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "started, tunnel=", 90000));
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "status: phase=on "));
  const int before = carriers();
  ASSERT_GE(before, 1) << sshd->log();
  // The service tile's gear: the light pixels at the bottom right.
  const QImage home = screen.shotWhen("home_connected", [](const QImage& i) {
    return !lightCentre(i, QRect(320, i.height() - 120, 80, 120)).isNull();
  });
  const QPoint gear = lightCentre(home, QRect(320, home.height() - 120, 80, 120));
  ASSERT_TRUE(x.click(gear.x(), gear.y()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[ports] entry default: "));
  // The entry on the server settings page, wheeled into the window from
  // where it is, for a time rather than a count of turns.
  const std::optional<UiItem> entry =
      wheelTo(ui, x, "protocolPortsEntrySlot", "serverSettingsPage");
  ASSERT_TRUE(entry.has_value()) << "no protocol ports entry on the server settings page";
  screen.shot("entry");
  output.clear();
  // A press while the page still moves from the wheel only stops it: press
  // again, where the entry stands still now, until the ports page opens.
  (void)clickUntil(
      x, [&] { return ui.waitSettled("protocolPortsEntrySlot", 10000); },
      [&] {
        return QTest::qWaitFor([&] { return ui.find("protocolPortsPage").has_value(); }, 10000);
      });
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[ports] page loaded status=idle custom=0"));
  // The protocols' badges: the core's, tolvan's, then VLESS's.
  const QImage page =
      screen.shotWhenSteady("page_idle", [](const QImage& i) { return badges(i).size() >= 4; });
  const auto rows = badges(page);
  ASSERT_GE(rows.size(), 4u);
  ASSERT_TRUE(x.click(200, rows[2]));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[ports] detail vless shown"));
  // Its one slot's change button: the last text line of the slot's card.
  const QImage detail = screen.shotWhenSteady(
      "detail_vless", [](const QImage& i) { return textLines(i, 60, 140, 120, 400).size() >= 3; });
  const auto lines = textLines(detail, 60, 140, 120, 400);
  ASSERT_GE(lines.size(), 3u);
  output.clear();
  ASSERT_TRUE(x.click(100, lines.back()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[ports] sheet vless:0 shown"));
  // The port field: the first tall run of the sheet's column x 300 unlike the sheet.
  const QImage open =
      screen.shotWhenSteady("sheet_open", [](const QImage& i) { return sheetRuns(i).size() >= 3; });
  const auto runs = sheetRuns(open);
  ASSERT_GE(runs.size(), 3u);
  ASSERT_TRUE(x.click(300, runs.front()));
  // Onto VLESS 2.0's port.
  ASSERT_TRUE(x.key("ctrl+a"));
  ASSERT_TRUE(x.type("2053"));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[ports] sheet vless:0 text=2053 state=conflict fix= save=0"));
  // The conflict's panel holds its fixes, swap first.
  const QImage conflict =
      screen.shotWhenSteady("sheet_conflict", [](const QImage& i) { return fixes(i).size() == 4; });
  const auto options = fixes(conflict);
  ASSERT_EQ(options.size(), 4u);
  ASSERT_TRUE(x.click(200, options.front()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(
      running, output, "[ports] sheet vless:0 text=2053 state=conflict fix=swap save=1"));
  // The chosen fix lights the Done button.
  const QImage swap = screen.shotWhenSteady(
      "sheet_conflict_swap", [](const QImage& i) { return !litRows(i, 200, sheetTop(i)).empty(); });
  const auto done = litRows(swap, 200, sheetTop(swap));
  ASSERT_EQ(done.size(), 1u) << "no lit Done button";
  output.clear();
  ASSERT_TRUE(x.click(200, done.front()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[ports] sheet vless:0 closed saved=1"));
  // Back to the page with the plan: the arrow at the top left.
  const QImage moved = screen.shotWhenSteady("detail_vless_moved", [](const QImage& i) {
    return !lightCentre(i, QRect(0, 0, 60, 60)).isNull() && !sheetShown(i);
  });
  const QPoint back = lightCentre(moved, QRect(0, 0, 60, 60));
  ASSERT_TRUE(x.click(back.x(), back.y()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[ports] page pending=2"));
  // The pending bar's lit button opens the review, whose own lit button applies.
  const QImage pending = screen.shotWhenSteady(
      "page_pending", [](const QImage& i) { return !litRows(i, 330).empty(); });
  ASSERT_FALSE(litRows(pending, 330).empty());
  output.clear();
  ASSERT_TRUE(x.click(330, litRows(pending, 330).back()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[ports] review shown changes=2"));
  const QImage review = screen.shotWhenSteady("review_sheet", [](const QImage& i) {
    return sheetShown(i) && !litRows(i, 200, sheetTop(i)).empty();
  });
  const auto apply = litRows(review, 200, sheetTop(review));
  ASSERT_FALSE(apply.empty());
  const size_t puts = requests("PUT", servicePath("/protocol-ports")).size();
  ASSERT_TRUE(x.click(200, apply.front()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[ports] review closed applied=1"));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[ports] status applying"));
  // One request with both moves.
  const auto sent = requests("PUT", servicePath("/protocol-ports"));
  ASSERT_EQ(sent.size(), puts + 1);
  const Json body = Json::parse(sent.back()["body"].get<std::string>(), nullptr, false);
  EXPECT_EQ(body, (Json{{"ports", {{"vless:0", 2053}, {"vlessXhttp:0", 443}}}})) << body.dump();
  // The applying notice's warning tone at the top while its spinner turns,
  // then the done notice's positive one.
  screen.shotWhen("page_applying", [](const QImage& i) {
    return !sheetShown(i) && tinted(i, QRect(16, 60, 368, 110), [](const QColor& c) {
                               return c.red() > c.blue() + 40 && c.green() > c.blue() + 20;
                             }) > 200;
  });
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[ports] status done custom=2"));
  screen.shotWhenSteady("page_done", [](const QImage& i) {
    return !sheetShown(i) && tinted(i, QRect(16, 60, 368, 110), [](const QColor& c) {
                               return c.green() > c.red() + 40 && c.green() > c.blue() + 20;
                             }) > 200;
  });
  // The tunnel comes back over a new carrier and carries again.
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[ports] reconnect done=1", 90000));
  EXPECT_GT(carriers(), before) << sshd->log();
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  screen.shotWhenSteady("page_done_reconnected", [](const QImage& i) { return !sheetShown(i); });
  // Back on the server settings, the entry counts the custom protocols.
  const QImage reconnected = screen.shot("page_done_reconnected");
  const QPoint pageBack = lightCentre(reconnected, QRect(0, 0, 60, 60));
  ASSERT_FALSE(pageBack.isNull()) << "no way back from the ports page";
  output.clear();
  ASSERT_TRUE(x.click(pageBack.x(), pageBack.y()));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[ports] entry custom: Protocols with custom ports: 2"));
  screen.shotWhenSteady("entry_custom",
                        [](const QImage& i) { return !cards(i, 300, 130).empty(); });
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

}  // namespace
}  // namespace tolvan::test
