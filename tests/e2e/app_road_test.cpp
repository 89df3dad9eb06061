// The road a user takes, end to end, in the bed of app_bed.h: the real
// program with the real app code and the real core, against the testbed
// backend and the test node under sshd.

#include <QDate>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QUrlQuery>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/e2e/app_bed.h"
#include "tests/e2e/road_screen.h"
#include "tests/e2e/sign_in_form.h"
#include "tests/e2e/trace_service.h"
#include "tests/e2e/ui_road.h"
#include "tests/e2e/x_server.h"
#include "tests/support/wait_until.h"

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
    env.insert("TOLVAN_PROBE_DIR", program.probe.path());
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
    QFile go(program.probe.filePath("go"));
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
    QFile::remove(program.probe.filePath("go"));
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
    // The start went to the service with its blocked-site notice
    // configuration, and the core keeps the start's history of blocked sites.
    EXPECT_TRUE(program.waitFor(running, output, "PROBE block-notices ")) << output.toStdString();
    EXPECT_TRUE(output.contains("PROBE block-notices custody=true history=available sites=0"))
        << output.toStdString();
    EXPECT_NE(
        program.bridgeLog().find("block notices: this start carries its notice configuration"),
        std::string::npos)
        << program.bridgeLog();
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

// A connect cut short twice: the window killed while it connects, then the
// service. Neither leaves a route, an address, a filter table, a resolver
// change, a link or an engine process behind: the service undoes a dead
// window's tunnel itself, and a new service undoes what a killed one left.
TEST_F(ConnectionManagerRoad, AKilledWindowOrServiceMidConnectLeavesNothingBehind) {
  if (!program.asWindowUser()) GTEST_SKIP() << "the window runs through the service as root starts it";
  const std::string before = machineState();
  // The programs the service runs besides its own watchdog (a fork of itself).
  const auto children = [&] {
    const std::string pid = std::to_string(program.servicePid());
    return ns.run({"sh", "-c",
                   "for c in $(cat /proc/" + pid + "/task/*/children); do "
                   "e=$(readlink /proc/$c/exe); [ \"$e\" = \"$(readlink /proc/" + pid +
                       "/exe)\" ] || echo \"$c $e\"; done"});
  };
  const auto connecting = [&](QProcess& running, QByteArray& output) {
    QProcessEnvironment env;
    env.insert("TOLVAN_PROBE_DIR", program.probe.path());
    env.insert("TOLVAN_PROBE_SERVICE", kService);
    ASSERT_TRUE(program.start(running, ns.host->name(), env));
    // The first change the connect makes to the machine.
    ASSERT_TRUE(program.readUntil(running, output, [&] { return machineState() != before; }, 60000))
        << output.toStdString() << program.serviceLog().toStdString();
  };
  {
    QProcess running;
    QByteArray output;
    ASSERT_NO_FATAL_FAILURE(connecting(running, output));
    const qsizetype said = program.serviceLog().size();
    running.kill();
    ASSERT_TRUE(running.waitForFinished(20000));
    EXPECT_TRUE(program.waitForService("went away", said)) << program.serviceLog().toStdString();
    EXPECT_TRUE(waitUntil([&] { return machineState() == before; }))
        << machineState() << program.serviceLog().toStdString();
    EXPECT_EQ(children(), "") << "the service keeps no engine for a dead window";
  }
  {
    QProcess running;
    QByteArray output;
    ASSERT_NO_FATAL_FAILURE(connecting(running, output));
    program.killService();
    running.kill();
    ASSERT_TRUE(running.waitForFinished(20000));
    std::string error;
    ASSERT_TRUE(program.startService(ns.host->name(), error)) << error;
    EXPECT_TRUE(waitUntil([&] { return machineState() == before; }))
        << machineState() << program.serviceLog().toStdString();
    EXPECT_EQ(children(), "");
  }
  EXPECT_FALSE(targetReachable());
}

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
  void decideByNumber(bool right);
  void saveFreeRoute(const Json& cityIds, const Json& cityNodes);
  // The request the connect waits on, so that its connecting state shows.
  std::string connectStall = "POST /services/{id}/orvix/enroll";
  // What the program prints once the home page's list is whole, when that is
  // not the services read: the free tier's entry joins the list after it.
  // The backend's log of the last read is not enough: the page takes the
  // answer later, and an idle shot taken between showed the list empty.
  QByteArray listWhole;
  // What `read` finds in `shoot`'s screenshots once they hold still (sign_in_form.h).
  template <typename Shoot, typename Read, typename Found>
  static auto settledReading(Shoot shoot, Read read, Found found) {
    return sign_in::settledReading(shoot, read, found);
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
  // How many pixels of a region are drawn in `colour`, give or take the
  // edges' smoothing.
  static int pixelsOf(const QImage& image, const QRect& region, const QColor& colour) {
    int n = 0;
    const QRect inside = region.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
      for (int x = inside.left(); x <= inside.right(); ++x)
        if (distance(image.pixelColor(x, y), colour) < 60) ++n;
    return n;
  }
  // The mean difference per channel of two images over one region.
  static double regionDifference(const QImage& a, const QImage& b, const QRect& region) {
    const QRect inside = region.intersected(a.rect()).intersected(b.rect());
    double sum = 0;
    long n = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
      for (int x = inside.left(); x <= inside.right(); ++x, ++n)
        sum += distance(a.pixelColor(x, y), b.pixelColor(x, y)) / 3.0;
    return n ? sum / n : 0;
  }

  // What the page's status model said it shows for one phase: the words and
  // the colour of the design, from the program's trace.
  struct Status {
    QString text;
    QColor colour;
    QString phase;
  };
  // Waits for the status line of `phase` written at or after `from` in the
  // output, and moves `from` past it.
  Status waitForStatus(QProcess& running, QByteArray& output, const QString& phase,
                       qsizetype& from) const {
    const QByteArray needle = "status: phase=" + phase.toUtf8() + " ";
    qsizetype at = -1, end = -1;
    const auto whole = [&] {
      at = output.indexOf(needle, from);
      end = at < 0 ? -1 : output.indexOf('\n', at);
      return end >= 0;
    };
    if (program.readUntil(running, output, whole, 60000)) {
      from = end;
      const QString line = QString::fromUtf8(output.mid(at, end - at)).trimmed();
      const qsizetype colourAt = line.indexOf(QLatin1String("colour=")) + 7;
      const qsizetype textAt = line.indexOf(QLatin1String(" text="));
      return {line.mid(textAt + 6), QColor(line.mid(colourAt, textAt - colourAt)), phase};
    }
    ADD_FAILURE() << "no status line for " << phase.toStdString() << "\n" << output.toStdString();
    return {};
  }
  // Where a region is drawn in `colour`, one flag per pixel.
  static std::vector<bool> maskOf(const QImage& image, const QRect& region, const QColor& colour) {
    std::vector<bool> mask;
    const QRect inside = region.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
      for (int x = inside.left(); x <= inside.right(); ++x)
        mask.push_back(distance(image.pixelColor(x, y), colour) < 60);
    return mask;
  }
  // A screenshot of the state once the gear's corner shows the status's
  // colour and that colour has stopped moving (its switch slides and fades
  // for a moment), and the ring stands at full strength (it is dimmed while
  // the main action waits for the services): the trace comes before the
  // frames that draw it. Only the status's colour counts: the connected
  // ring's ripples pass behind the corner and never hold still.
  QImage shotOf(const std::string& name, const Status& status) const {
    QImage image, before;
    // A deadline, not a count of shots: on a loaded machine each shot takes
    // longer and the window draws later.
    for (QDeadlineTimer deadline(90'000); !deadline.hasExpired();) {
      image = x.grab();
      const auto ring = ringSpan(image);
      // A list that arrives late moves the ring: it must stand where it stood.
      const bool settled =
          !before.isNull() && ringSpan(before) == ring &&
          maskOf(before, gearCorner(), status.colour) == maskOf(image, gearCorner(), status.colour);
      // The connected ring is drawn in colours too dark for `ringSpan`: its
      // own colour must be drawn there and stand still instead.
      const QRect band(0, 100, image.width(), 310);
      const bool ringShown =
          status.phase == "on"
              ? pixelsOf(image, band, status.colour) > 500 && !before.isNull() &&
                    maskOf(before, band, status.colour) == maskOf(image, band, status.colour)
              : ring.second - ring.first > 100;
      if (status.colour.isValid() && pixelsOf(image, gearCorner(), status.colour) >= 30 &&
          ringShown && settled)
        return screen.kept(name, image);
      before = image;
    }
    // A wait that runs out fails: one that always ran out once cost each
    // connect road 90 s unnoticed.
    ADD_FAILURE() << "the screen never settled on " << name;
    return screen.kept(name, image);
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/home_screen";
  static constexpr int kCentreX = 200;
  XServer x;
  RoadScreen screen{x, kShots};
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
  qsizetype read = 0;
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  // The home page's read of the account's services.
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed", 60000));
  // The trial is built once the home page has drawn its first frame.
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[NOPAY] trial engine built", 60000));
  if (!listWhole.isEmpty()) {
    ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, listWhole, 60000));
  }
  const Status idleStatus = waitForStatus(running, output, "off", read);
  const QImage idle = shotOf(look + "_idle", idleStatus);
  ASSERT_FALSE(idle.isNull());

  // The enrolment (or the free session) waits a little, so that the page
  // shows its connecting state.
  backend->fault({{"route", connectStall}, {"mode", "stall"}, {"delay_ms", 2000}});
  const auto ring = ringSpan(idle);
  ASSERT_GT(ring.second - ring.first, 100) << "no power ring on the home page";
  const int centreY = (ring.first + ring.second) / 2;
  ASSERT_TRUE(x.click(kCentreX, centreY));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "button: tap, state="));
  const Status connectingStatus = waitForStatus(running, output, "connecting", read);
  const QImage connecting = shotOf(look + "_connecting", connectingStatus);
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "started, tunnel=", 60000));
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  const Status connectedStatus = waitForStatus(running, output, "on", read);
  const QImage connected = shotOf(look + "_connected", connectedStatus);

  // Each state has words and a colour of its own, and the screen draws that
  // colour in the gear's corner and no other state's.
  const std::vector<std::pair<std::string, const Status*>> states{
      {"idle", &idleStatus}, {"connecting", &connectingStatus}, {"connected", &connectedStatus}};
  const std::vector<const QImage*> images{&idle, &connecting, &connected};
  for (size_t i = 0; i < states.size(); ++i) {
    const Status& own = *states[i].second;
    EXPECT_FALSE(own.text.isEmpty()) << states[i].first;
    for (size_t j = 0; j < states.size(); ++j) {
      const Status& other = *states[j].second;
      const int shown = pixelsOf(*images[i], gearCorner(), other.colour);
      if (i == j) {
        EXPECT_GE(shown, 30) << states[i].first << ": its own " << own.colour.name().toStdString()
                             << " is not drawn in the gear's corner";
        continue;
      }
      EXPECT_NE(own.text, other.text) << states[i].first << " and " << states[j].first;
      EXPECT_GT(distance(own.colour, other.colour), 60) << states[i].first << states[j].first;
      EXPECT_LT(shown, 10) << states[i].first << " shows the colour of " << states[j].first;
    }
  }
  // The ring: only the connected one holds the connected colour, and each
  // state's ring looks unlike the idle one.
  const QRect square = ringSquare(ring);
  EXPECT_LT(pixelsOf(idle, square, connectedStatus.colour), 50) << "idle ring";
  EXPECT_LT(pixelsOf(connecting, square, connectedStatus.colour), 50) << "connecting ring";
  EXPECT_GT(pixelsOf(connected, square, connectedStatus.colour), 500) << "connected ring";
  const double connectingMoved = regionDifference(idle, connecting, square);
  const double connectedMoved = regionDifference(idle, connected, square);
  EXPECT_GT(connectingMoved, 2) << "the connecting ring looks idle";
  EXPECT_GT(connectedMoved, 2) << "the connected ring looks idle";

  ASSERT_TRUE(x.click(kCentreX, centreY));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "disconnect: done stopped=true"));
  bool restored = false;
  for (int i = 0; i < 100 && !restored; ++i) {
    restored = machineState() == before;
    if (!restored) QThread::msleep(100);
  }
  EXPECT_TRUE(restored) << machineState() << "\n" << output.toStdString();
  EXPECT_FALSE(targetReachable());
  // After the stop the page says and draws what it did before the connect:
  // the idle words and colour, and a ring like the idle one, not the connected one.
  const Status stoppedStatus = waitForStatus(running, output, "off", read);
  EXPECT_EQ(stoppedStatus.text, idleStatus.text);
  EXPECT_EQ(stoppedStatus.colour, idleStatus.colour);
  QImage stopped = shotOf(look + "_stopped", stoppedStatus);
  // The ring fades back after the words change, and a loaded machine draws
  // the fade's last frames later: look again until the ring holds still.
  for (QDeadlineTimer settling(20'000); !settling.hasExpired();) {
    const QImage again = shotOf(look + "_stopped", stoppedStatus);
    const bool still = regionDifference(stopped, again, square) == 0;
    stopped = again;
    if (still) break;
  }
  EXPECT_GE(pixelsOf(stopped, gearCorner(), idleStatus.colour), 30) << "stopped gear";
  EXPECT_LT(pixelsOf(stopped, gearCorner(), connectedStatus.colour), 10) << "stopped gear";
  EXPECT_LT(pixelsOf(stopped, square, connectedStatus.colour), 50) << "stopped ring";
  const double stoppedMoved = regionDifference(idle, stopped, square);
  EXPECT_LT(stoppedMoved, connectedMoved / 2)
      << "the stopped ring " << stoppedMoved << " from idle, the connected " << connectedMoved;
  EXPECT_EQ(output.count("[NOPAY] trial engine built"), 1) << output.toStdString();
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
  EXPECT_EQ(machineState(), before);
}

TEST_F(HomeScreenRoad, AClickOnThePowerButtonConnectsAndASecondDisconnects) {
  ASSERT_NO_FATAL_FAILURE(clickConnectFetchAndStop("personal"));
  // The connect counted for the review prompt, which never asks without a store.
  QFile file(program.home.filePath("Tolvan/tolvan_vpn/shared_preferences.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const Json stored = Json::parse(file.readAll().toStdString(), nullptr, false);
  std::optional<Json> review;
  for (const auto& [key, value] : stored.items()) {
    if (key.ends_with("store_review.state.v1") && value.is_string())
      review = Json::parse(value.get<std::string>(), nullptr, false);
  }
  ASSERT_TRUE(review) << stored.dump();
  EXPECT_EQ(review->value("successes", 0), 1) << review->dump();
  EXPECT_EQ(review->value("days", Json::array()),
            Json::array({QDate::currentDate().toString(Qt::ISODate).toStdString()}));
  EXPECT_FALSE(review->contains("last_request")) << "no review was requested";
  EXPECT_FALSE(review->contains("server_no")) << "the server was never asked";
}

TEST_F(HomeScreenRoad, ACompanyServiceConnectsFromThePowerButton) {
  ASSERT_NO_FATAL_FAILURE(makeCompanyService());
  ASSERT_NO_FATAL_FAILURE(clickConnectFetchAndStop("company"));
  // The connect reads the company's policy; while the tunnel stays up the
  // policy watch reads it again each minute, which a slow road reaches.
  EXPECT_GE(logged(std::string("/business/v1/me/services/") + kService + "/policy"), 1u);
}

// The home page's power button over protocol v2: the account's grant holds
// "v2" and the node serves v2's exec command beside v1's subsystem. The
// core's journal says the start came up on ORVIX/2, and a download through
// the tunnel arrives whole while the sshd processes of one of the
// session's carriers are killed under it.
class V2HomeScreenRoad : public HomeScreenRoad {
 protected:
  void SetUp() override {
    orvix2Node = true;
    // The carriers are counted at the node's own port.
    nodeExtraPorts.clear();
    ASSERT_NO_FATAL_FAILURE(makeBed(TOLVAN_APP, "arv2"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(kShots);
    backend->patchAccount({{"orvix_features", Json::array({"split_block", "v2"})}});
  }

  // The node's established TCP connections to sshd, by socket inode.
  std::vector<std::string> carrierSockets() const {
    std::string table;
    if (ns.peer->run({"cat", "/proc/net/tcp"}, &table) != 0) return {};
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", unsigned(sshd->port()));
    std::vector<std::string> inodes;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, skip, inode;
      fields >> slot >> local >> remote >> state;
      for (int i = 0; i < 5; ++i) fields >> skip;
      fields >> inode;
      if (state == "01" && local.ends_with(port)) inodes.push_back(inode);
    }
    return inodes;
  }
  // Kills (SIGKILL) the processes that hold the socket `inode`: sshd's for
  // one carrier. How many it killed.
  static int killHolders(const std::string& inode) {
    const std::string want = "socket:[" + inode + "]";
    int killed = 0;
    for (const auto& proc : fs::directory_iterator("/proc")) {
      const std::string name = proc.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
        std::error_code lec;
        if (fs::read_symlink(fd.path(), lec).string() == want) {
          killed += ::kill(std::stoi(name), SIGKILL) == 0;
          break;
        }
      }
    }
    return killed;
  }
};

TEST_F(V2HomeScreenRoad, ThePowerButtonConnectsOverV2AndADownloadOutlivesACarrier) {
  QProcessEnvironment env;
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", x.display());
  QProcess running;
  QByteArray output;
  qsizetype read = 0;
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed", 60000));
  const Status idleStatus = waitForStatus(running, output, "off", read);
  const QImage idle = shotOf("v2_idle", idleStatus);
  const auto ring = ringSpan(idle);
  ASSERT_GT(ring.second - ring.first, 100) << "no power ring on the home page";
  const int centreY = (ring.first + ring.second) / 2;
  ASSERT_TRUE(x.click(kCentreX, centreY));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "started, tunnel=", 90000));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "ORVIX journal: ", 30000));
  {
    const qsizetype at = output.indexOf("ORVIX journal: ");
    const QByteArray line = output.mid(at, output.indexOf('\n', at) - at);
    EXPECT_TRUE(line.contains("carrier ready, protocol ORVIX/2")) << line.toStdString();
  }
  const Status connectedStatus = waitForStatus(running, output, "on", read);
  shotOf("v2_connected", connectedStatus);
  EXPECT_GE(logged(servicePath("/orvix/features")), 1u);

  // A session of several carriers; the download goes slowly enough that
  // one of them dies under it.
  for (int i = 0; i < 300 && carrierSockets().size() < 2; ++i) QThread::msleep(100);
  ASSERT_GE(carrierSockets().size(), 2u) << sshd->log() << sshd->nodeLog();
  const fs::path got = www.parent_path() / "got.bin";
  QProcess curl;
  curl.setProcessChannelMode(QProcess::MergedChannels);
  curl.start("ip", {"netns", "exec", QString::fromStdString(ns.host->name()), "curl", "-s", "-S",
                    "--noproxy", "*", "-f", "--limit-rate", "512k", "--max-time", "180", "-o",
                    QString::fromStdString(got.string()),
                    QString("http://%1:8080/body.bin").arg(kTarget)});
  ASSERT_TRUE(curl.waitForStarted(10000));
  std::error_code ec;
  for (int i = 0; i < 600 && fs::file_size(got, ec) < (512u << 10); ++i) QThread::msleep(100);
  ASSERT_GE(fs::file_size(got, ec), 512u << 10) << "the download did not get under way";
  const auto sockets = carrierSockets();
  ASSERT_FALSE(sockets.empty());
  EXPECT_GE(killHolders(sockets.front()), 1) << "no sshd process held the carrier";
  ASSERT_TRUE(curl.waitForFinished(200000)) << curl.readAll().toStdString();
  EXPECT_EQ(curl.exitCode(), 0) << curl.readAll().toStdString() << sshd->nodeLog();
  EXPECT_TRUE(readFile(got) == body) << "the body differs";
  fs::remove(got);
  shotOf("v2_after_carrier_killed", connectedStatus);

  ASSERT_TRUE(x.click(kCentreX, centreY));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "disconnect: done stopped=true"));
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

// Hybrid mode in the real program: the grant holds "v2", "u2_hybrid" and
// "u2_bulk_learn", so the power button starts the pool of both engines in
// the mode learned for this network. Parallel downloads from one host that
// has already sent a large body make a bulk group, which is scored once its
// horizon passes and kept in the policy folder; the saver preference then
// reconnects, and that start reads the kept history.
class HybridRoad : public UiRoad {
 protected:
  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/hybrid";
  void SetUp() override {
    orvix2Node = true;
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "arhy"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    backend->patchAccount(
        {{"orvix_features", Json::array({"split_block", "v2", "u2_hybrid", "u2_bulk_learn"})}});
    // Far more than the socket buffers on either side of the tunnel take
    // in: the small body is there before its reader has read a second of
    // it, and a group whose flows have all ended is not scored. Sparse, so
    // nothing is written.
    { std::ofstream created(www / "long.bin"); }
    fs::resize_file(www / "long.bin", 256u << 20);
  }
  void TearDown() override {
    for (auto& download : downloads) {
      download->kill();
      download->waitForFinished(10000);
    }
    UiRoad::TearDown();
  }
  // The core's policy folder under the program's data home.
  fs::path policyFolder() const {
    // The core keeps them, in the service where root starts the program.
    const QTemporaryDir& data = program.asWindowUser() ? program.serviceHome : program.home;
    return fs::path(data.path().toStdString()) / "TolvanVPN" / "orvix-policy";
  }
  // The policy files there, by name.
  std::vector<std::string> policyFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(policyFolder(), ec)) {
      const std::string name = entry.path().filename();
      if (name.starts_with("hybrid-policy-")) names.push_back(name);
    }
    return names;
  }
  static Json policyDoc(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str(), nullptr, false);
  }
  // The large-group samples the file keeps for `mode` (0 hybrid, 1 v1 alone).
  static size_t largeSamples(const fs::path& file, int mode) {
    const Json doc = policyDoc(file);
    const Json::json_pointer at("/g/1/e/" + std::to_string(mode));
    if (!doc.is_object() || !doc.contains(at)) return 0;
    return doc[at].is_array() ? doc[at].size() : 0;
  }
  // Whether the file marks the path as proven fast.
  static bool provenFast(const fs::path& file) {
    const Json doc = policyDoc(file);
    return doc.is_object() && doc.contains("f");
  }
  // The core's journal as the diagnostics sheet copies it, opened from the
  // hub and closed again. The sheet shows only its newest lines in the
  // window; its copy button hands out all of them.
  std::vector<std::string> journal() {
    std::vector<std::string> lines;
    [&] {
      ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("homeSettingsButton")));
      ASSERT_TRUE(ui.waitSettled("settingsPage")) << shown();
      ASSERT_NO_FATAL_FAILURE(click(reach("settings-orvix-diagnostics", "settingsPage")));
      ASSERT_TRUE(ui.waitSettled("orvix-diagnostics-sheet")) << shown();
      ASSERT_TRUE(ui.waitFor("orvix-diagnostics-journal", 20000)) << shown();
      screen.shotWhenStill("diagnostics_" + std::to_string(++sheets));
      // A marker of ours first, so that an earlier copy is not taken for this one.
      const QString marker = "hybrid road " + QString::number(sheets);
      ASSERT_TRUE(x.run(
          "sh", {"-c", "printf '" + marker + "' | xclip -i -selection clipboard >/dev/null 2>&1"}));
      ASSERT_TRUE(test::waitUntil([&] { return x.clipboard() == marker; }));
      ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("orvix-diagnostics-copy")));
      QString copied;
      ASSERT_TRUE(test::waitUntil([&] {
        copied = x.clipboard();
        return !copied.isEmpty() && copied != marker;
      })) << "nothing copied";
      for (const QString& line : copied.split('\n')) lines.push_back(line.toStdString());
      ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("orvix-diagnostics-close")));
      ASSERT_TRUE(test::waitUntil([&] { return !ui.find("orvix-diagnostics-sheet"); })) << shown();
      ASSERT_NO_FATAL_FAILURE(backHome());
    }();
    return lines;
  }
  // From the hub, scrolled back to its top, to home.
  void backHome() {
    ASSERT_NO_FATAL_FAILURE(click(turnUpTo(x, ui, "settingsBack", "settingsPage")));
    ASSERT_TRUE(ui.waitSettled("homeSettingsButton")) << shown();
  }
  static std::string lineWith(const std::vector<std::string>& lines, const std::string& needle) {
    for (const auto& line : lines)
      if (line.find(needle) != std::string::npos) return line;
    return {};
  }
  // Starts `count` downloads of the long body at once, each slowed down so
  // that all are still open when the group is scored.
  void startDownloads(int count) {
    QStringList args{"netns", "exec", QString::fromStdString(ns.host->name())};
    args += QString(
                "curl -s -S --noproxy * -f -Z --parallel-immediate --limit-rate 150k "
                "--max-time 120")
                .split(' ');
    const QString url = QString("http://%1:8080/long.bin").arg(kTarget);
    for (int i = 0; i < count; ++i) args += {"-o", "/dev/null", url};
    downloads.push_back(std::make_unique<QProcess>());
    downloads.back()->setProcessChannelMode(QProcess::MergedChannels);
    downloads.back()->start("ip", args);
    ASSERT_TRUE(downloads.back()->waitForStarted(10000));
  }

  RoadScreen screen{x, kShots};
  std::vector<std::unique_ptr<QProcess>> downloads;
  int sheets = 0;
};

TEST_F(HybridRoad, BulkDownloadsTeachTheNetworksModeAndTheSaverReconnectsFromIt) {
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  // The picture once home has drawn its service, not while it loads.
  ASSERT_TRUE(ui.waitSettled("homeLocations")) << shown();
  screen.shotWhenStill("home");
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton")));
  ASSERT_TRUE(program.waitFor(running, output, "started, tunnel=", 90000))
      << output.toStdString() << program.bridgeLog();
  screen.shot("connected");
  // The host sends more than a bulk flow's worth, so that flows to it
  // opening together are bulk from then on.
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  EXPECT_TRUE(policyFiles().empty()) << "a policy before any group";

  // The first flow of a burst is never part of it; the six after it make a
  // group of more than three (large), even on a path taken for slow, where
  // the first two stay off v1. A group is scored 12 s after it starts; a
  // machine too busy to open the flows within 100 ms of each other splits
  // the burst, so a burst that scored no large group is sent again.
  std::string file;
  for (int burst = 0; burst < 3 && file.empty(); ++burst) {
    for (auto& download : downloads) {
      download->kill();
      download->waitForFinished(10000);
    }
    ASSERT_NO_FATAL_FAILURE(startDownloads(7));
    test::waitUntil(
        [&] {
          for (const auto& name : policyFiles())
            if (largeSamples(policyFolder() / name, 1) > 0) file = name;
          return !file.empty();
        },
        std::chrono::seconds(40));
  }
  if (file.empty()) {
    // With the pool's lines: a group during which a flow fell back to the
    // other engine is not scored, and their fallback count tells.
    std::string policyLines;
    for (const auto& line : journal())
      if (line.find("hybrid") != std::string::npos || line.find("ORVIX/1+2") != std::string::npos)
        policyLines += line + "\n";
    FAIL() << "no large group scored in three bursts\n" << policyLines << output.toStdString();
  }
  ASSERT_EQ(file.size(), std::string("hybrid-policy-.json").size() + 16) << file;
  const std::string key = file.substr(14, 16);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << file;
  EXPECT_EQ(policyFiles().size(), 1u);
  EXPECT_EQ(largeSamples(policyFolder() / file, 0), 0u) << "a sample of a mode that never ran";
  const bool fast = provenFast(policyFolder() / file);

  const auto first = journal();
  ASSERT_FALSE(first.empty());
  EXPECT_NE(lineWith(first, "hybrid policy: key=" + key + " start mode=u1_only probe=false"), "")
      << "a new network starts on v1 alone";
  EXPECT_NE(lineWith(first, "pool ORVIX/1+2 u1_muxes="), "") << "no pool line of both engines";
  EXPECT_NE(lineWith(first, "hybrid policy: key=" + key + " class=large mode=u1_only"), "")
      << "no line of the scored group";
  EXPECT_EQ(lineWith(first, "saver=on"), "") << "the saver runs unasked";
  for (auto& download : downloads) {
    download->kill();
    download->waitForFinished(10000);
  }

  // The saver's preference reconnects; that start finds v1 alone measured
  // and hybrid not, so it tries hybrid.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("homeSettingsButton")));
  ASSERT_TRUE(ui.waitSettled("settingsPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(click(reach("settings-battery-saver", "settingsPage")));
  ASSERT_TRUE(ui.waitSettled("battery-saver-sheet")) << shown();
  output.clear();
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
      << output.toStdString();
  screen.shotWhenStill("saver_on");
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("battery-saver-sheet-close")));
  ASSERT_TRUE(test::waitUntil([&] { return !ui.find("battery-saver-sheet"); })) << shown();
  ASSERT_NO_FATAL_FAILURE(backHome());

  std::vector<std::string> second;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        second = journal();
        return lineWith(second, "saver=on") != "" || HasFatalFailure();
      },
      std::chrono::seconds(120)));
  ASSERT_FALSE(HasFatalFailure());
  const std::string restart = lineWith(second, "hybrid policy: key=" + key + " start mode=hybrid");
  EXPECT_NE(restart, "") << "the reconnect did not start from the kept history";
  // Without a fast path on record the measured v1 alone is kept as the
  // choice and hybrid is probed; with one, hybrid is the choice outright.
  EXPECT_NE(restart.find(fast ? "probe=false" : "probe=true"), std::string::npos) << restart;
  const std::string pool = lineWith(second, "saver=on");
  EXPECT_NE(pool.find("ORVIX/1+2 u1_muxes="), std::string::npos) << pool;
  EXPECT_NE(pool.find(" parked="), std::string::npos) << pool;
  EXPECT_NE(pool.find("net=" + key.substr(0, 8) + " policy=hybrid learn_n=1"), std::string::npos)
      << pool;
  EXPECT_FALSE(output.contains("qrc:/Tolvan/Pages/")) << "no QML warning\n" << output.toStdString();
}

// The dead-tunnel watchdog of the home page in the real program. The API
// answers around the tunnel here (at the node's own address), so its /health
// is refused, as that of an API behind a dead tunnel would be: only the
// egress trace in the target namespace, reached through the tunnel, tells
// whether traffic passes. A carrier that the node stalls right after its
// handshake (up, carrying nothing) is found dead and reconnected
// ("tunnel_dead_recovering"); when the reconnected tunnel carries nothing
// either, the page gives up ("tunnel_dead_gave_up").
class WatchdogRoad : public HomeScreenRoad {
 protected:
  static constexpr const char* kTrace = "203.0.113.61";
  void SetUp() override {
    deploymentExtra["check_trace_addresses"] = Json::array({kTrace});
    ASSERT_NO_FATAL_FAILURE(makeBed(TOLVAN_APP, "ar7"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(kShots);
    // A recovery moves the carrier to the next fallback port, and a real
    // node answers on all of them: here they all lead to the one sshd.
    // Port 22 and the app's default fallback ports.
    const std::string ports = "{ 22, 2083, 2087, 2096, 8443, 8880, 24443, 44443 }";
    for (const std::string& line :
         {std::string("add table ip tvports"),
          std::string("add chain ip tvports pre { type nat hook prerouting priority -100 ; }"),
          "add rule ip tvports pre ip daddr " + std::string(kNode) + " tcp dport " + ports +
              " redirect to :" + std::to_string(sshd->port())}) {
      ASSERT_EQ(ns.peer->run({"nft", line}), 0) << line;
    }
    const fs::path folder = www.parent_path() / "trace";
    fs::create_directories(folder);
    ASSERT_NO_FATAL_FAILURE(traces.start(*target, "tvt1", folder, ns.host->etcFolder(), {kTrace}));
  }
  void TearDown() override {
    traces.stop();
    HomeScreenRoad::TearDown();
  }
  // The verdicts of the page's inspections so far, in order.
  static std::vector<std::string> verdicts(const QByteArray& output) {
    std::vector<std::string> out;
    const QByteArray needle = "tunnel health: verdict ";
    for (qsizetype at = output.indexOf(needle); at >= 0; at = output.indexOf(needle, at + 1)) {
      const qsizetype end = output.indexOf('\n', at);
      out.push_back(
          output.mid(at + needle.size(), end - at - needle.size()).trimmed().toStdString());
    }
    return out;
  }
  TraceService traces;
};

TEST_F(WatchdogRoad, AStalledCarrierIsFoundDeadAndReconnected) {
  QProcessEnvironment env;
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", x.display());
  QProcess running;
  QByteArray output;
  qsizetype read = 0;
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed", 60000));
  const Status idleStatus = waitForStatus(running, output, "off", read);
  const QImage idle = shotOf("watchdog_idle", idleStatus);
  const auto ring = ringSpan(idle);
  ASSERT_GT(ring.second - ring.first, 100) << "no power ring on the home page";
  const int centreY = (ring.first + ring.second) / 2;
  backend->fault({{"route", "GET /health"}, {"status", 503}, {"times", 100000}});

  // A healthy carrier: the trace answers through the tunnel.
  ASSERT_TRUE(x.click(kCentreX, centreY));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "started, tunnel=", 90000));
  const Status connected = waitForStatus(running, output, "on", read);
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "tunnel health: verdict ", 60000));
  EXPECT_EQ(verdicts(output), std::vector<std::string>{"alive"}) << output.toStdString();
  ASSERT_TRUE(x.click(kCentreX, centreY));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "disconnect: done stopped=true"));
  // The ring takes the next tap once the page shows the stop.
  waitForStatus(running, output, "off", read);

  // Every carrier from now on stalls right after its handshake.
  sshd->setNodeConfig("stall_at_start=1\n");
  ASSERT_TRUE(x.click(kCentreX, centreY));
  ASSERT_NO_FATAL_FAILURE(expectOutput(
      running, output, "tunnel health: connected but no traffic — reconnecting (dead)", 120000));
  // The notice is the window's snack bar, at the bottom of the window.
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[SnackBar] tunnel-health-notice: ", 30000));
  QImage recovering;
  for (int i = 0; i < 100; ++i) {
    recovering = screen.shot("watchdog_recovering");
    const QColor bar = recovering.pixelColor(40, recovering.height() - 40);
    if (std::abs(bar.red() - 0x2a) + std::abs(bar.green() - 0x32) + std::abs(bar.blue() - 0x46) <
        12)
      break;
    recovering = QImage();
    running.waitForReadyRead(100);
    output += running.readAll();
  }
  EXPECT_FALSE(recovering.isNull()) << "no snack bar at the bottom of the window";
  EXPECT_EQ(verdicts(output).at(1), "dead") << output.toStdString();

  // The recovery's tunnel comes up and carries nothing either: no second
  // reconnect in this session, a give-up with the first retry 120 s out.
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output,
                   "tunnel health: still no traffic after a reconnect; next try in 120 s", 180000));
  ASSERT_NO_FATAL_FAILURE(expectOutput(
      running, output,
      "[SnackBar] tunnel-health-notice: The VPN is connected but no traffic passes.", 30000));
  // Alive, then dead at every check after: a check that lands while the
  // core redials its carriers by itself says dead and leaves the tunnel be,
  // so how many there were depends on when the checks fell.
  const std::vector<std::string> said = verdicts(output);
  ASSERT_GE(said.size(), 3u) << output.toStdString();
  EXPECT_EQ(said.front(), "alive") << output.toStdString();
  EXPECT_EQ(std::count(said.begin() + 1, said.end(), std::string("dead")),
            static_cast<std::ptrdiff_t>(said.size() - 1))
      << output.toStdString();
  EXPECT_EQ(output.count("connected but no traffic — reconnecting"), 1) << output.toStdString();
  EXPECT_FALSE(output.contains("the recovery failed twice")) << output.toStdString();
  const Status stillOn = waitForStatus(running, output, "on", read);
  shotOf("watchdog_gave_up", stillOn);
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));

  // What the backend got of it: one reconnect of a dead tunnel, then the give-up.
  const Json events = backend->call("GET", "/_testbed/events")["events"];
  std::vector<Json> noTraffic;
  for (const auto& e : events)
    if (e["name"] == "tunnel_no_traffic") noTraffic.push_back(e["props"]);
  ASSERT_EQ(noTraffic.size(), 2u) << events.dump();
  EXPECT_EQ(noTraffic[0]["action"], "reconnect");
  EXPECT_EQ(noTraffic[0]["trigger"], "dead");
  EXPECT_EQ(noTraffic[1]["action"], "gave_up");
  EXPECT_EQ(noTraffic[1]["next_retry_sec"], 120);
}

// A guest signs in by e-mail from the home page's sign-in button: the
// sign-in page takes the typed address and password, closes signed in, and
// home lists the account's services.
class SignInRoad : public HomeScreenRoad {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(TOLVAN_APP, "ar3"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    ASSERT_NO_FATAL_FAILURE(signOutSession());
  }
  QImage signInShot(const std::string& name) const { return signInScreen.shot(name); }
  int guestLoginRow(const std::string& name) const {
    return sign_in::guestLoginRow([&] { return signInShot(name); });
  }
  std::vector<int> settledPills(const std::string& name, int x, size_t least) const {
    return sign_in::settledPills([&] { return signInShot(name); }, x, least);
  }
  static constexpr const char* kSignInShots = TOLVAN_ARTEFACT_DIR "/sign_in";
  RoadScreen signInScreen{x, kSignInShots};
};

TEST_F(SignInRoad, AGuestSignsInByEmailAndHomeListsTheAccountsServices) {
  QProcessEnvironment env;
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", x.display());
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[APP] root application drawn", 60000));
  const int loginY = guestLoginRow("guest_home");
  ASSERT_GT(loginY, 0) << "no sign-in button on the guest's home page\n" << output.toStdString();
  ASSERT_TRUE(x.click(100, loginY));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[LOGIN] page shown", 30000));
  // The e-mail field, the password field and the button, one under the other.
  const std::vector<int> rows = settledPills("login_page", 330, 3);
  ASSERT_GE(rows.size(), 3u) << "no sign-in form";
  ASSERT_TRUE(x.click(330, rows[0]));
  ASSERT_TRUE(x.type("user@example.test"));
  ASSERT_TRUE(x.click(330, rows[1]));
  ASSERT_TRUE(x.type("testbed-pass"));
  signInShot("login_typed");
  output.clear();
  ASSERT_TRUE(x.key("Return"));
  // The page closes signed in, and home reads the account's services.
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed", 60000));
  EXPECT_TRUE(output.contains("result=success")) << output.toStdString();
  EXPECT_EQ(logged("/sign-in"), 1u);
  // No guest buttons any more where they were.
  EXPECT_NE(settledReading([&] { return signInShot("signed_in_home"); }, sign_in::loginRow,
                           [loginY](int y) { return y != loginY; }),
            loginY);
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

// As the new device on the QR page: the code is read off the screen with
// zbarimg, another device of the account approves it, and the program lands
// signed in.
TEST_F(SignInRoad, TheQrCodeReadOffTheScreenIsApprovedElsewhereAndSignsIn) {
  if (QStandardPaths::findExecutable("zbarimg").isEmpty()) GTEST_SKIP() << "needs zbar-tools";
  QProcessEnvironment env;
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", x.display());
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[APP] root application drawn", 60000));
  const int loginY = guestLoginRow("qr_guest_home");
  ASSERT_GT(loginY, 0);
  ASSERT_TRUE(x.click(100, loginY));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[LOGIN] page shown", 30000));
  // The e-mail field, the password field, the button, then the QR tile.
  const std::vector<int> rows = settledPills("qr_login_page", 105, 4);
  ASSERT_GE(rows.size(), 4u);
  ASSERT_TRUE(x.click(105, rows[3]));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[LOGIN QR] page shown", 30000));
  QString link;
  for (int i = 0; i < 60 && link.isEmpty(); ++i) {
    QThread::msleep(500);
    const QString shotPath = QString(kSignInShots) + "/login_qr.png";
    signInShot("login_qr");
    QProcess zbar;
    zbar.start("zbarimg", {"--raw", "-q", shotPath});
    zbar.waitForFinished(20000);
    link = QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
  }
  ASSERT_FALSE(link.isEmpty()) << "no QR code on the screen";
  const QUrl url(link);
  EXPECT_EQ(url.path(), "/link");
  const std::string code = QUrlQuery(url).queryItemValue("code").toStdString();
  ASSERT_EQ(code.size(), 9u) << link.toStdString();

  // Another device, signed in to the account, approves the code it scanned.
  const Json other = backend->session();
  output.clear();
  const auto approved =
      backend->request("POST", "/device-link/approve", {{"code", code}, {"deny", false}},
                       {{"Authorization", "Bearer " + other["access_token"].get<std::string>()}});
  ASSERT_EQ(approved.status, 200) << approved.body.dump();
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed", 60000));
  EXPECT_TRUE(output.contains("result=success")) << output.toStdString();
  QThread::msleep(1500);
  signInShot("qr_signed_in_home");
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

// As the approver: a sign-in waiting on the server opens the device-link
// page by itself; the number the new device shows approves it, another one
// ends the request as a mismatch.
void HomeScreenRoad::decideByNumber(bool right) {
  const std::string look = right ? "approver_right" : "approver_wrong";
  QDir().mkpath(TOLVAN_ARTEFACT_DIR "/sign_in");
  const auto started = backend->request("POST", "/login-approval/start",
                                        {{"email", "user@example.test"},
                                         {"device_secret", "new-device-secret"},
                                         {"device_name", "Pixel"},
                                         {"number_match", true}});
  ASSERT_EQ(started.status, 200) << started.body.dump();
  const std::string code = started.body["data"]["user_code"];
  Json link;
  for (const auto& l : backend->call("GET", "/_testbed/device-links"))
    if (l["user_code"] == code) link = l;
  ASSERT_TRUE(link.contains("match_options"));
  QProcessEnvironment env;
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", x.display());
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[DEVICE LINK] shown view=confirm", 60000));
  const RoadScreen signIn{x, TOLVAN_ARTEFACT_DIR "/sign_in"};
  // Three blue number buttons side by side; the middle one sits on the centre column.
  const int row = settledReading(
      [&] { return signIn.shot(look + "_device_link"); },
      [](const QImage& page) {
        for (int y = 200; y < page.height(); ++y) {
          const QColor c = page.pixelColor(kCentreX, y);
          if (std::abs(c.red() - 0x42) + std::abs(c.green() - 0x65) + std::abs(c.blue() - 0xE8) <
              30)
            return y + 20;
        }
        return -1;
      },
      [](int y) { return y > 0; });
  ASSERT_GT(row, 0) << "no number buttons";
  const auto& options = link["match_options"];
  int index = 0;
  while (index < int(options.size()) && options[index] != link["match_code"]) ++index;
  if (!right) index = (index + 1) % int(options.size());
  const int xs[] = {79, 200, 321};
  ASSERT_TRUE(x.click(xs[index], row));
  ASSERT_NO_FATAL_FAILURE(expectOutput(
      running, output, right ? "[DEVICE LINK] outcome approved" : "[DEVICE LINK] outcome mismatch",
      30000));
  QThread::msleep(800);
  signIn.shot(look + "_outcome");
  for (const auto& l : backend->call("GET", "/_testbed/device-links"))
    if (l["user_code"] == code) {
      EXPECT_EQ(l["status"], right ? "approved" : "denied");
    }
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

TEST_F(HomeScreenRoad, AWaitingApprovalOpensTheDeviceLinkPageAndTheMatchingNumberApprovesIt) {
  ASSERT_NO_FATAL_FAILURE(decideByNumber(true));
}

TEST_F(HomeScreenRoad, AWrongNumberEndsTheWaitingApprovalAsAMismatch) {
  ASSERT_NO_FATAL_FAILURE(decideByNumber(false));
}

// The account's saved free route, as the free page saves it, and no
// service of its own: home lists and selects the free route. `cityNodes`
// points a city's entry at another node.
void HomeScreenRoad::saveFreeRoute(const Json& cityIds, const Json& cityNodes) {
  backend->patchAccount({{"services", Json::array()},
                         {"free_vpn",
                          {{"config",
                            {{"city_ids", cityIds},
                             {"domestic_country_code", "RU"},
                             {"split_rules", Json::array()},
                             {"config_revision", "r1"}}},
                           {"city_nodes", cityNodes}}}});
}

// The free route: a new session requested with the device key, its signed
// profile checked against the route, and the tunnel through the test node.
TEST_F(HomeScreenRoad, TheSavedFreeRouteConnectsFromThePowerButton) {
  ASSERT_NO_FATAL_FAILURE(saveFreeRoute(Json::array({7}), Json::object()));
  connectStall = "POST /free-vpn/session";
  listWhole = "free entry: listed=true";
  ASSERT_NO_FATAL_FAILURE(clickConnectFetchAndStop("free"));
  // One session, asked for with the device key; a stop leaves it to run out
  // on the server, where the next connect refreshes it.
  EXPECT_EQ(logged("/free-vpn/session"), 1u);
  const Json state = backend->account()["free_vpn"];
  EXPECT_EQ(state["session"]["state"], "active") << state.dump();
  EXPECT_EQ(state["session"]["config"]["city_ids"], Json::array({7})) << state.dump();
}

// The single city's node does not answer: the failed tunnel is tried once
// more as a pair whose entry is a city at home, which connects and becomes
// the saved route.
TEST_F(HomeScreenRoad, AnUnreachableSingleCityIsRetriedAsAPairThatConnects) {
  ASSERT_NO_FATAL_FAILURE(saveFreeRoute(Json::array({7}), {{"7", {{"host", "10.236.0.77"}}}}));
  const std::string before = machineState();
  QProcessEnvironment env;
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", x.display());
  QProcess running;
  QByteArray output;
  qsizetype read = 0;
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed", 60000));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "free entry: listed=true", 60000));
  const QImage idle = shotOf("free_pair_idle", waitForStatus(running, output, "off", read));
  const auto ring = ringSpan(idle);
  ASSERT_GT(ring.second - ring.first, 100) << "no power ring on the home page";
  ASSERT_TRUE(x.click(kCentreX, (ring.first + ring.second) / 2));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "started, tunnel=", 240000));
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  shotOf("free_pair_connected", waitForStatus(running, output, "on", read));
  // Two sessions were asked for: the single city, then the pair.
  EXPECT_GE(logged("/free-vpn/session"), 2u);
  const Json config = backend->account()["free_vpn"]["config"];
  EXPECT_EQ(config["city_ids"], Json::array({3, 7})) << config.dump();

  ASSERT_TRUE(x.click(kCentreX, (ring.first + ring.second) / 2));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "disconnect: done stopped=true"));
  bool restored = false;
  for (int i = 0; i < 100 && !restored; ++i) {
    restored = machineState() == before;
    if (!restored) QThread::msleep(100);
  }
  EXPECT_TRUE(restored) << machineState();
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

}  // namespace
}  // namespace tolvan::test
