// The road a user takes, end to end, in the bed of app_bed.h: the real
// program with the real app code and the real core, against the testbed
// backend and the test node under sshd.

#include <QFile>
#include <QProcess>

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
  }
  // Lets the probe disconnect, and waits for the program to end.
  void disconnect(QProcess& running, QByteArray& output) {
    QFile go(program.folder.filePath("go"));
    ASSERT_TRUE(go.open(QIODevice::WriteOnly));
    go.close();
    EXPECT_TRUE(program.waitFor(running, output, "PROBE disconnect true")) << output.toStdString();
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

}  // namespace
}  // namespace tolvan::test
