// Connection repair in the real program under Xvfb, in the bed of
// app_bed.h: the node refuses the carrier's connection, so the click on the
// power ring fails and home shows the red repair card. Its button opens the
// wizard, which checks the network, runs the backend's scripted fix to a
// ready solution and applies it once the node takes connections again:
// the reconnect brings the tunnel up and the target answers through it.
// Home's "Check connection" then checks the live tunnel, and the report's
// copy lands on the X clipboard. Clicks come from outside the program; each
// state is kept as a screenshot.

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QThread>

#include "tests/e2e/app_bed.h"
#include "tests/e2e/road_screen.h"
#include "tests/e2e/x_server.h"

namespace tolvan::test {
namespace {

class AutofixRoad : public AppBed {
 protected:
  void SetUp() override {
    // A refused node refuses on every port.
    nodeExtraPorts.clear();
    ASSERT_NO_FATAL_FAILURE(makeBed(TOLVAN_APP, "af4"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(kShots);
  }
  void TearDown() override {
    if (running.state() != QProcess::NotRunning) {
      running.kill();
      running.waitForFinished(10000);
    }
    AppBed::TearDown();
  }

  // The node's sshd answers every connection with a reset while set.
  void refuseNode(bool refuse) const {
    if (!refuse) {
      ASSERT_EQ(ns.peer->run({"nft", "delete", "table", "inet", "autofix_road"}), 0);
      return;
    }
    const std::string port = std::to_string(sshd->port());
    ASSERT_EQ(ns.peer->run({"nft", "add", "table", "inet", "autofix_road"}), 0);
    ASSERT_EQ(ns.peer->run({"nft",
                            "add chain inet autofix_road in { type filter hook input "
                            "priority 0 ; }"}),
              0);
    ASSERT_EQ(ns.peer->run({"nft", "add", "rule", "inet", "autofix_road", "in", "tcp", "dport",
                            port, "reject", "with", "tcp", "reset"}),
              0);
  }

  void expectOutput(const QByteArray& needle, int limitMs = 60000) {
    ASSERT_TRUE(program.waitFor(running, output, needle, limitMs))
        << needle.toStdString() << "\n"
        << output.toStdString() << program.bridgeLog();
  }

  // The row of a link's underline under the power ring: a long run of light
  // grey across the centre column, which no other text there draws.
  static int underline(const QImage& image, int fromY, int toY) {
    const int cx = image.width() / 2;
    for (int y = fromY; y < toY && y < image.height(); ++y) {
      int run = 0;
      for (int x = cx - 35; x <= cx + 35; ++x) {
        const QColor c = image.pixelColor(x, y);
        run += c.lightness() > 110 && std::abs(c.red() - c.blue()) < 60;
      }
      if (run > 66) return y;
    }
    return -1;
  }
  size_t posts(const std::string& suffix) {
    size_t n = 0;
    for (const auto& e : backend->log()) {
      const std::string path = e.value("path", "");
      n += e.value("method", "") == "POST" && path.size() >= suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    return n;
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/autofix";
  XServer x;
  QProcess running;
  QByteArray output;
  RoadScreen screen{x, kShots, running, output};
};

TEST_F(AutofixRoad, ARefusedConnectIsRepairedAndTheCheckCopiesItsReport) {
  // The server finds the node broken and redeploys it; the app reconnects after.
  backend->patchAccount(
      {{"autofix_script",
        {{"polls", 1},
         {"solution", {{"kind", "redeploy"}, {"reason", "node_broken"}, {"recommended", false}}},
         {"alternatives", Json::array()},
         {"next", "reconnect"}}}});
  ASSERT_NO_FATAL_FAILURE(refuseNode(true));
  QProcessEnvironment env;
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", x.display());
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_NO_FATAL_FAILURE(expectOutput("[Services] completed"));
  const QImage idle =
      screen.shotWhen("home_idle", [](const QImage& i) { return RoadScreen::ringMiddle(i) > 0; });
  const int ring = RoadScreen::ringMiddle(idle);
  ASSERT_GT(ring, 0) << "no power ring on home";
  ASSERT_TRUE(x.click(idle.width() / 2, ring));

  // The refused connect: the red card with its button under the ring.
  const QImage card = screen.shotWhen(
      "home_card", [&](const QImage& i) { return RoadScreen::blueButton(i, ring + 120) > 0; });
  const int fix = RoadScreen::blueButton(card, ring + 120);
  ASSERT_GT(fix, 0) << "no repair card on home";
  EXPECT_FALSE(targetReachable());
  ASSERT_TRUE(x.click(card.width() / 2, fix));

  // The wizard checks, then the backend's fix is ready with its apply button.
  ASSERT_NO_FATAL_FAILURE(expectOutput("autofix: network check"));
  for (int i = 0; i < 600 && posts("/services/101/autofix") == 0; ++i) QThread::msleep(200);
  ASSERT_EQ(posts("/services/101/autofix"), 1u) << output.toStdString();
  const QImage ready = screen.shotWhen(
      "wizard_ready", [](const QImage& i) { return RoadScreen::blueButton(i, 200) > 0; });
  const int apply = RoadScreen::blueButton(ready, 200);
  ASSERT_GT(apply, 0) << "no apply button";

  // The redeploy mends the node: it takes connections again.
  ASSERT_NO_FATAL_FAILURE(refuseNode(false));
  ASSERT_TRUE(x.click(ready.width() / 2, apply));
  for (int i = 0; i < 100 && posts("/apply") == 0; ++i) QThread::msleep(100);
  ASSERT_EQ(posts("/apply"), 1u) << output.toStdString();
  screen.shot("wizard_applying");
  ASSERT_NO_FATAL_FAILURE(expectOutput("started, tunnel=", 180000));
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  // Done: its one blue button closes the wizard.
  const QImage done = screen.shotWhen(
      "wizard_done", [](const QImage& i) { return RoadScreen::blueButton(i, 200) > 0; });
  ASSERT_TRUE(x.click(done.width() / 2, RoadScreen::blueButton(done, 200)));

  // Home again, connected: its "Check connection" link under the ring.
  const QImage home = screen.shotWhen("home_connected", [&](const QImage& i) {
    return underline(i, ring + 140, i.height() - 150) > 0 &&
           RoadScreen::blueButton(i, ring + 120) < 0;
  });
  const int link = underline(home, ring + 140, home.height() - 150);
  ASSERT_GT(link, 0) << "no check link on home";
  ASSERT_TRUE(x.click(home.width() / 2, link - 6));

  // The check of the live tunnel ends with its support button last; the
  // copy button sits right under it.
  const QImage checked = screen.shotWhen(
      "check_done", [](const QImage& i) { return RoadScreen::blueButton(i, 150, true) > 0; });
  const int support = RoadScreen::blueButton(checked, 150, true);
  ASSERT_GT(support, 0);
  ASSERT_TRUE(x.click(checked.width() / 2, support + 62));
  QString copied;
  for (int i = 0; i < 100 && !copied.contains("verdict: "); ++i) {
    copied = x.clipboard();
    if (!copied.contains("verdict: ")) QThread::msleep(100);
  }
  screen.shot("check_copied");
  EXPECT_TRUE(copied.startsWith("TolvanVPN connection check")) << copied.toStdString();
  EXPECT_TRUE(copied.contains("tunnel: OK")) << copied.toStdString();
  EXPECT_TRUE(copied.contains("service: 101")) << copied.toStdString();
  EXPECT_TRUE(targetReachable());
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

// The check of a live tunnel through which nothing leaves (no trace answers
// and the API's health is refused) finds no egress, and its "fix
// automatically" opens the wizard.
TEST_F(AutofixRoad, ACheckThatFindsNoEgressOpensTheWizard) {
  QProcessEnvironment env;
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", x.display());
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_NO_FATAL_FAILURE(expectOutput("[Services] completed"));
  const QImage idle =
      screen.shotWhen("egress_idle", [](const QImage& i) { return RoadScreen::ringMiddle(i) > 0; });
  const int ring = RoadScreen::ringMiddle(idle);
  ASSERT_GT(ring, 0) << "no power ring on home";
  ASSERT_TRUE(x.click(idle.width() / 2, ring));
  ASSERT_NO_FATAL_FAILURE(expectOutput("started, tunnel=", 180000));
  backend->fault({{"route", "GET /health"}, {"status", 503}, {"times", 100000}});

  const QImage home = screen.shotWhen("egress_home_connected", [&](const QImage& i) {
    return underline(i, ring + 140, i.height() - 150) > 0 &&
           RoadScreen::blueButton(i, ring + 120) < 0;
  });
  const int link = underline(home, ring + 140, home.height() - 150);
  ASSERT_GT(link, 0) << "no check link on home";
  ASSERT_TRUE(x.click(home.width() / 2, link - 6));

  // The result: "fix automatically" first, the support button last, the copy under it.
  const QImage checked = screen.shotWhen("check_no_egress", [](const QImage& i) {
    return RoadScreen::blueButton(i, 150, true) > RoadScreen::blueButton(i, 150);
  });
  const int support = RoadScreen::blueButton(checked, 150, true);
  ASSERT_GT(support, 0);
  ASSERT_TRUE(x.click(checked.width() / 2, support + 62));
  QString copied;
  for (int i = 0; i < 100 && !copied.contains("verdict: "); ++i) {
    copied = x.clipboard();
    if (!copied.contains("verdict: ")) QThread::msleep(100);
  }
  EXPECT_TRUE(copied.contains("\nverdict: noEgress\n")) << copied.toStdString();
  EXPECT_TRUE(copied.contains("\ntunnel: OK\n")) << copied.toStdString();
  EXPECT_TRUE(copied.contains("\negress: FAIL\n")) << copied.toStdString();
  EXPECT_TRUE(copied.contains("\nadapter: ready\n")) << copied.toStdString();

  const int autofix = RoadScreen::blueButton(checked, 150);
  ASSERT_TRUE(x.click(checked.width() / 2, autofix));
  ASSERT_NO_FATAL_FAILURE(expectOutput("autofix: network check", 60000));
  // The check page has gone: its three blue buttons no longer stand there.
  screen.shotWhen("wizard_from_check", [&](const QImage& i) {
    return RoadScreen::blueButton(i, 150) != autofix &&
           RoadScreen::blueButton(i, 150, true) != support;
  });
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

}  // namespace
}  // namespace tolvan::test
