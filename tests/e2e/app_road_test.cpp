// The road a user takes, end to end, in the bed of app_bed.h: the real
// program with the real app code and the real core, against the testbed
// backend and the test node under sshd.

#include <sys/prctl.h>

#include <QFile>
#include <QImage>
#include <QProcess>
#include <csignal>

#include "tests/e2e/app_bed.h"

namespace tolvan::test {
namespace {

// The connection manager of the real app library, driven by the probe
// (app_probe.cpp) inside the real program.
class ConnectionManagerRoad : public AppBed {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(makeBed(APP_PROBE, "ar1")); }

  // Starts the program, whose probe connects the service.
  void connect(QProcess& running, QByteArray& output, bool shortTimers) {
    QProcessEnvironment env;
    env.insert("TOLVAN_PROBE_DIR", program.folder.path());
    env.insert("TOLVAN_PROBE_SERVICE", kService);
    if (shortTimers) env.insert("TOLVAN_PROBE_TIMERS", "short");
    ASSERT_TRUE(program.start(running, ns.host->name(), env));
    ASSERT_TRUE(program.waitFor(running, output, "PROBE connect ", 60000)) << output.toStdString();
    ASSERT_TRUE(output.contains("PROBE connect true"))
        << output.toStdString() << program.bridgeLog() << sshd->log();
    const std::string routes = ns.run({"ip", "-4", "route", "show"});
    EXPECT_NE(routes.find(kCarrierRoute), std::string::npos) << routes;
    EXPECT_TRUE(program.waitFor(running, output,
                                "PROBE records desired=101/tolvanOrvix history=101 active=101"))
        << output.toStdString();
    EXPECT_TRUE(output.contains("PROBE status ConnectionStatus.connected")) << output.toStdString();
  }
  // Lets the probe disconnect, and waits for the program to end.
  void disconnect(QProcess& running, QByteArray& output) {
    QFile go(program.folder.filePath("go"));
    ASSERT_TRUE(go.open(QIODevice::WriteOnly));
    go.close();
    EXPECT_TRUE(program.waitFor(running, output, "PROBE disconnect true")) << output.toStdString();
    // The user's stop forgets the desired connection; the history stays.
    EXPECT_TRUE(
        program.waitFor(running, output, "PROBE records desired=none history=101 active=none"))
        << output.toStdString();
    EXPECT_TRUE(output.contains("PROBE status ConnectionStatus.disconnected"))
        << output.toStdString();
    EXPECT_TRUE(running.waitForFinished(20000)) << output.toStdString();
    QFile::remove(program.folder.filePath("go"));
  }
  // Waits until the backend has heard `count` requests to `path`.
  bool heard(const std::string& path, size_t count, int limitMs) const {
    for (int waited = 0; waited < limitMs; waited += 200) {
      if (logged(path) >= count) return true;
      QThread::msleep(200);
    }
    return false;
  }
};

TEST_F(ConnectionManagerRoad, EnrolsConnectsRenewsStopsCleanlyAndStartsAgainFromTheCache) {
  const std::string before = machineState();
  EXPECT_FALSE(targetReachable()) << "the target is reachable without the tunnel";
  {
    QProcess running;
    QByteArray output;
    ASSERT_NO_FATAL_FAILURE(connect(running, output, true));
    EXPECT_EQ(logged(servicePath("/orvix/challenge")), 1u);
    EXPECT_EQ(logged(servicePath("/orvix/enroll")), 1u);
    ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));

    // The session's timers, shortened: the revision check asks the backend,
    // the renewal enrols the key once more, and the tunnel carries on.
    EXPECT_TRUE(heard(servicePath("/orvix/revision"), 1, 15000)) << output.toStdString();
    EXPECT_TRUE(heard(servicePath("/orvix/enroll"), 2, 15000)) << output.toStdString();
    ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));

    ASSERT_NO_FATAL_FAILURE(disconnect(running, output));
  }
  EXPECT_EQ(machineState(), before) << "the stop left something behind";
  EXPECT_FALSE(targetReachable());

  // A second start of the program connects from the cached profile.
  backend->clearLog();
  {
    QProcess running;
    QByteArray output;
    ASSERT_NO_FATAL_FAILURE(connect(running, output, false));
    EXPECT_EQ(logged(servicePath("/orvix/challenge")), 0u) << "enrolled again";
    EXPECT_EQ(logged(servicePath("/orvix/enroll")), 0u) << "enrolled again";
    ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
    ASSERT_NO_FATAL_FAILURE(disconnect(running, output));
  }
  EXPECT_EQ(machineState(), before) << "the stop left something behind";
}

// The same service granted by a company: the connect reads the company's
// policy from the company API first, then the core carries the traffic.
TEST_F(ConnectionManagerRoad, ACompanyServiceConnectsOnceItsPolicyHolds) {
  ASSERT_NO_FATAL_FAILURE(makeCompanyService());
  const std::string before = machineState();
  QProcess running;
  QByteArray output;
  ASSERT_NO_FATAL_FAILURE(connect(running, output, false));
  EXPECT_EQ(logged(std::string("/business/v1/me/services/") + kService + "/policy"), 1u);
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  ASSERT_NO_FATAL_FAILURE(disconnect(running, output));
  EXPECT_EQ(machineState(), before) << "the stop left something behind";
}

// An X server of the test's own, as large as the program's window, with
// clicks and screenshots from outside the program.
class XServer {
 public:
  XServer() {
    server_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    for (int n = 70; n < 100 && display_.isEmpty(); ++n) {
      if (QFile::exists(QString("/tmp/.X%1-lock").arg(n))) continue;
      server_.start("Xvfb",
                    {QString(":%1").arg(n), "-screen", "0", "400x720x24", "-nolisten", "tcp"});
      server_.waitForStarted(5000);
      for (int i = 0; i < 100 && server_.state() == QProcess::Running; ++i) {
        if (QFile::exists(QString("/tmp/.X11-unix/X%1").arg(n))) {
          display_ = QString(":%1").arg(n);
          break;
        }
        QThread::msleep(50);
      }
      if (display_.isEmpty()) server_.kill(), server_.waitForFinished();
    }
  }
  ~XServer() {
    server_.terminate();
    if (!server_.waitForFinished(5000)) server_.kill(), server_.waitForFinished();
  }
  const QString& display() const { return display_; }
  bool screenshot(const QString& path) const {
    return run("/usr/bin/import", {"-window", "root", path});
  }
  bool click(int x, int y) const {
    return run("xdotool", {"mousemove", QString::number(x), QString::number(y), "click", "1"});
  }

 private:
  bool run(const QString& tool, const QStringList& args) const {
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_);
    p.setProcessEnvironment(env);
    p.start(tool, args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  }

  QProcess server_;
  QString display_;
};

// The real app library in the real program under Xvfb: the home page of
// the signed-in account, its power button pressed by a click in the window.
class HomeScreenRoad : public AppBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(TOLVAN_APP, "ar2"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(kShots);
  }
  void clickConnectFetchAndStop(const std::string& look);
  // A screenshot saved as a test artefact, and read back.
  QImage shot(const std::string& name) const {
    const QString path = QString(kShots) + "/" + QString::fromStdString(name) + ".png";
    EXPECT_TRUE(x.screenshot(path)) << path.toStdString();
    return QImage(path);
  }
  // Waits until the program printed `needle`, or fails with its output.
  void expectOutput(QProcess& running, QByteArray& output, const QByteArray& needle,
                    int limitMs = 30000) const {
    ASSERT_TRUE(program.waitFor(running, output, needle, limitMs))
        << needle.toStdString() << "\n"
        << output.toStdString() << program.bridgeLog();
  }

  // The power ring's extent on the screen's centre column (the window fills
  // the screen): the first and last light pixels between the title and the
  // protocol pill, which are the ring's own edge.
  static std::pair<int, int> ringSpan(const QImage& idle) {
    int top = -1, bottom = -1;
    for (int y = 100; y < 410 && y < idle.height(); ++y) {
      if (idle.pixelColor(kCentreX, y).lightness() < 180) continue;
      if (top < 0) top = y;
      bottom = y;
    }
    return {top, bottom};
  }
  // The mean colour of the ring's square: the art tells the state apart.
  static QColor ringTone(const QImage& image, std::pair<int, int> span) {
    const int half = (span.second - span.first) / 2;
    const int cy = span.first + half;
    long r = 0, g = 0, b = 0, n = 0;
    for (int y = cy - half; y <= cy + half; y += 2)
      for (int x = kCentreX - half; x <= kCentreX + half; x += 2) {
        const QColor c = image.pixelColor(x, y);
        r += c.red(), g += c.green(), b += c.blue(), ++n;
      }
    return QColor(int(r / n), int(g / n), int(b / n));
  }
  // How many pixels of a region show the connected phase's green (the power
  // glyph in the ring, the gear's switch and its "ON").
  static int greenPixels(const QImage& image, const QRect& region) {
    int n = 0;
    const QRect inside = region.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
      for (int x = inside.left(); x <= inside.right(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.green() > 150 && c.green() > c.red() + 60 && c.green() > c.blue() + 30) ++n;
      }
    return n;
  }
  static QRect ringSquare(std::pair<int, int> span) {
    const int side = span.second - span.first;
    return QRect(kCentreX - side / 2, span.first, side, side);
  }
  // The gear design's status at the top right, under the bar.
  static QRect gearCorner() { return QRect(kCentreX, 40, kCentreX, 80); }
  static int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/home_screen";
  static constexpr int kCentreX = 200;
  XServer x;
};

// Starts the program, clicks the power ring, fetches through the tunnel and
// clicks again; the screenshots of each state are named after `look`.
void HomeScreenRoad::clickConnectFetchAndStop(const std::string& look) {
  const std::string before = machineState();
  QProcessEnvironment env;
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", x.display());
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  // The home page's read of the account's services.
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed", 60000));
  QThread::msleep(1000);
  const QImage idle = shot(look + "_idle");
  ASSERT_FALSE(idle.isNull());

  // The enrolment waits a little, so that the page shows its connecting state.
  backend->fault(
      {{"route", "POST /services/{id}/orvix/enroll"}, {"mode", "stall"}, {"delay_ms", 2000}});
  const auto ring = ringSpan(idle);
  ASSERT_GT(ring.second - ring.first, 100) << "no power ring on the home page";
  const int centreY = (ring.first + ring.second) / 2;
  ASSERT_TRUE(x.click(kCentreX, centreY));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "button: tap, state="));
  QThread::msleep(500);
  const QImage connecting = shot(look + "_connecting");
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "started, tunnel=", 60000));
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  QThread::msleep(500);
  const QImage connected = shot(look + "_connected");

  // The ring's art tells the state: each of the three looks different.
  const QColor idleTone = ringTone(idle, ring), connectingTone = ringTone(connecting, ring),
               connectedTone = ringTone(connected, ring);
  EXPECT_GT(distance(idleTone, connectingTone), 6)
      << idleTone.name().toStdString() << " " << connectingTone.name().toStdString();
  EXPECT_GT(distance(idleTone, connectedTone), 6)
      << idleTone.name().toStdString() << " " << connectedTone.name().toStdString();
  // Each state's own look: only the connected ring and gear show the connected green.
  EXPECT_LT(greenPixels(idle, ringSquare(ring)), 50) << "idle ring";
  EXPECT_LT(greenPixels(idle, gearCorner()), 10) << "idle gear";
  EXPECT_LT(greenPixels(connecting, ringSquare(ring)), 50) << "connecting ring";
  EXPECT_LT(greenPixels(connecting, gearCorner()), 10) << "connecting gear";
  EXPECT_GT(greenPixels(connected, ringSquare(ring)), 500) << "connected ring";
  EXPECT_GT(greenPixels(connected, gearCorner()), 30) << "connected gear";

  ASSERT_TRUE(x.click(kCentreX, centreY));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "disconnect: done stopped=true"));
  bool restored = false;
  for (int i = 0; i < 100 && !restored; ++i) {
    restored = machineState() == before;
    if (!restored) QThread::msleep(100);
  }
  EXPECT_TRUE(restored) << machineState() << "\n" << output.toStdString();
  EXPECT_FALSE(targetReachable());
  // After the stop the ring comes back to its idle look, not the connected one.
  QColor stoppedTone;
  QImage stopped;
  for (int i = 0; i < 50; ++i) {
    stopped = shot(look + "_stopped");
    stoppedTone = ringTone(stopped, ring);
    if (distance(stoppedTone, idleTone) < distance(stoppedTone, connectedTone) &&
        greenPixels(stopped, ringSquare(ring)) < 50 && greenPixels(stopped, gearCorner()) < 10)
      break;
    QThread::msleep(200);
  }
  EXPECT_LT(distance(stoppedTone, idleTone), distance(stoppedTone, connectedTone))
      << stoppedTone.name().toStdString() << " idle " << idleTone.name().toStdString()
      << " connected " << connectedTone.name().toStdString();
  EXPECT_LT(greenPixels(stopped, ringSquare(ring)), 50) << "stopped ring";
  EXPECT_LT(greenPixels(stopped, gearCorner()), 10) << "stopped gear";
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
  EXPECT_EQ(machineState(), before);
}

TEST_F(HomeScreenRoad, AClickOnThePowerButtonConnectsAndASecondDisconnects) {
  ASSERT_NO_FATAL_FAILURE(clickConnectFetchAndStop("personal"));
}

TEST_F(HomeScreenRoad, ACompanyServiceConnectsFromThePowerButton) {
  ASSERT_NO_FATAL_FAILURE(makeCompanyService());
  ASSERT_NO_FATAL_FAILURE(clickConnectFetchAndStop("company"));
  EXPECT_EQ(logged(std::string("/business/v1/me/services/") + kService + "/policy"), 1u);
}

}  // namespace
}  // namespace tolvan::test
