// A company's work VPN in the real program under Xvfb, in the bed of
// app_bed.h: the company records connection activity, so the power ring's
// connect first shows the activity notice; Cancel ends the connect with
// nothing up, "Understood, connect" brings the tunnel up and the enrolment
// announces the acknowledged notice. While connected the company's policy is
// checked again (every two seconds here): a changed version or a failed
// policy request stops the tunnel, and a check that outlives its connection
// never stops the one that replaced it. Clicks come from outside the
// program; the notice is kept as a screenshot.

#include <QDir>
#include <QImage>
#include <QProcess>

#include "tests/e2e/app_bed.h"
#include "tests/e2e/road_screen.h"
#include "tests/e2e/x_server.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {
namespace {

class CorporateRoad : public AppBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(TOLVAN_APP, "cr6"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(kShots);
    ASSERT_NO_FATAL_FAILURE(makeCompanyService());
  }
  void TearDown() override {
    if (running.state() != QProcess::NotRunning) {
      running.kill();
      running.waitForFinished(10000);
    }
    AppBed::TearDown();
  }

  // The company's policy for the service, with `audit` as its activity journal.
  void setPolicy(const Json& audit) {
    Json services = backend->account()["services"];
    services[0]["corporate_policy"] = {
        {"organization_id", "org-1"},
        {"name", "Acme routes"},
        {"version", 1},
        {"config", {{"entry_service_id", kService}, {"rules", Json::array()}}},
        {"activity_audit", audit}};
    backend->patchAccount({{"services", services}});
  }

  void start() {
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x.display());
    env.insert("TOLVAN_COMPANY_POLICY_PERIOD_MS", "2000");
    ASSERT_TRUE(program.start(running, ns.host->name(), env));
    ASSERT_NO_FATAL_FAILURE(expectCount("[Services] completed", 1));
    idle =
        screen.shotWhen("home_idle", [](const QImage& i) { return RoadScreen::ringMiddle(i) > 0; });
    ring = RoadScreen::ringMiddle(idle);
    ASSERT_GT(ring, 0) << "no power ring on home";
  }
  void clickRing() { ASSERT_TRUE(x.click(idle.width() / 2, ring)); }
  // A connect from the ring once home is off: a tap that still finds the
  // stop under way does nothing, and is made again once home shows off.
  void connectFromTheRing() {
    const QByteArray tap = "button: tap, state=";
    for (int attempt = 0; attempt < 5; ++attempt) {
      const qsizetype taps = output.count(tap);
      const qsizetype offs = output.count("status: phase=off ");
      ASSERT_NO_FATAL_FAILURE(clickRing());
      ASSERT_NO_FATAL_FAILURE(expectOneMore(tap, taps));
      const qsizetype at = output.lastIndexOf(tap) + tap.size();
      if (output.mid(at, output.indexOf('\n', at) - at).trimmed() == "disconnect") return;
      ASSERT_NO_FATAL_FAILURE(expectOneMore("status: phase=off ", offs));
    }
    FAIL() << "the ring never took a connect\n" << output.toStdString();
  }
  // Waits for one more `needle` than the output held when `count` was taken.
  void expectOneMore(const QByteArray& needle, qsizetype count, int limitMs = 120000) {
    ASSERT_NO_FATAL_FAILURE(expectCount(needle, count + 1, limitMs));
  }

  // Reads the program's output until `needle` appears `count` times.
  void expectCount(const QByteArray& needle, qsizetype count, int limitMs = 60000) {
    program.readUntil(
        running, output, [&] { return output.count(needle) >= count; }, limitMs);
    ASSERT_GE(output.count(needle), count) << needle.toStdString() << "\n"
                                           << output.toStdString() << program.bridgeLog();
  }

  // The notice over home: its filled "Understood, connect" button, with
  // "Cancel" under it. Gives the button's row.
  int notice(const std::string& name) {
    const int homeButton = RoadScreen::blueButton(idle);
    const QImage dialog = screen.shotWhen(name, [&](const QImage& i) {
      const int b = RoadScreen::blueButton(i);
      return b > 0 && std::abs(b - homeButton) > 8;
    });
    return RoadScreen::blueButton(dialog);
  }

  // The core's requests that named an acknowledged notice version.
  std::vector<std::string> announcedVersions() {
    std::vector<std::string> versions;
    for (const auto& e : backend->log()) {
      const std::string path = e.value("path", "");
      if (!path.ends_with("/orvix/enroll") && !path.ends_with("/orvix/challenge")) continue;
      versions.push_back(e["headers"].value("x-corporate-activity-version", "-"));
    }
    return versions;
  }
  size_t policyRequests() const {
    return logged(std::string("/business/v1/me/services/") + kService + "/policy");
  }
  bool tunnelDown() const {
    return waitUntil([&] { return !targetReachable(); }, std::chrono::seconds(60));
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/corporate";
  static constexpr const char* kShown = "company activity notice shown: Work VPN · Acme Works";
  static constexpr const char* kDeclined = "failed: Company activity notice was not accepted";
  static constexpr const char* kStarted = "started, tunnel=";
  static constexpr const char* kStopping = "company policy no longer holds, stopping 101";
  XServer x;
  QProcess running;
  QByteArray output;
  RoadScreen screen{x, kShots, running, output};
  QImage idle;
  int ring = -1;
};

TEST_F(CorporateRoad, TheNoticeGatesTheConnectAndThePolicyWatchStopsATunnelThatLostItsPolicy) {
  // A journal without a notice version can never be acknowledged: refused, no dialog.
  ASSERT_NO_FATAL_FAILURE(setPolicy({{"enabled", true}, {"retention_days", 30}}));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(clickRing());
  ASSERT_NO_FATAL_FAILURE(expectCount(kDeclined, 1));
  EXPECT_EQ(output.count(kShown), 0) << output.toStdString();
  EXPECT_TRUE(announcedVersions().empty());

  // Version 2 of the notice: the connect asks, and Cancel ends it with nothing up.
  ASSERT_NO_FATAL_FAILURE(
      setPolicy({{"enabled", true}, {"notice_version", 2}, {"retention_days", 30}}));
  ASSERT_NO_FATAL_FAILURE(clickRing());
  ASSERT_NO_FATAL_FAILURE(expectCount(kShown, 1));
  int connect = notice("notice");
  ASSERT_GT(connect, 0) << "no notice over home";
  ASSERT_TRUE(x.click(idle.width() / 2, connect + 60));
  ASSERT_NO_FATAL_FAILURE(expectCount(kDeclined, 2));
  EXPECT_TRUE(announcedVersions().empty()) << "the declined connect enrolled";
  EXPECT_FALSE(targetReachable());

  // The next connect asks again; the acknowledgement brings the tunnel up,
  // and the enrolment announces the acknowledged version.
  ASSERT_NO_FATAL_FAILURE(clickRing());
  ASSERT_NO_FATAL_FAILURE(expectCount(kShown, 2));
  connect = notice("notice_again");
  ASSERT_GT(connect, 0);
  ASSERT_TRUE(x.click(idle.width() / 2, connect));
  ASSERT_NO_FATAL_FAILURE(expectCount(kStarted, 1, 120000));
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  const auto versions = announcedVersions();
  ASSERT_FALSE(versions.empty());
  for (const auto& v : versions) EXPECT_EQ(v, "2");
  screen.shot("connected");

  // The administrator changes the policy: the next check stops the tunnel.
  ASSERT_NO_FATAL_FAILURE(expectCount("company policy check: 101 holds", 1));
  backend->call("POST", "/_testbed/business", {{"policy_versions", {{kService, 2}}}});
  ASSERT_NO_FATAL_FAILURE(expectCount("company policy check: 101 changed", 1));
  ASSERT_NO_FATAL_FAILURE(expectCount(kStopping, 1));
  EXPECT_TRUE(tunnelDown()) << output.toStdString();

  // Connecting again reads the new version; the notice, acknowledged in this
  // run, is not shown again. A failed policy request stops the tunnel too.
  qsizetype started = output.count(kStarted);
  ASSERT_NO_FATAL_FAILURE(connectFromTheRing());
  ASSERT_NO_FATAL_FAILURE(expectOneMore(kStarted, started));
  EXPECT_EQ(output.count(kShown), 2);
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  backend->fault({{"route", "GET /business/v1/me/services/{id}/policy"},
                  {"mode", "status"},
                  {"status", 500},
                  {"body", {{"detail", "policy store unavailable"}}}});
  ASSERT_NO_FATAL_FAILURE(expectCount("company policy check: 101 unavailable", 1));
  ASSERT_NO_FATAL_FAILURE(expectCount(kStopping, 2));
  EXPECT_TRUE(tunnelDown()) << output.toStdString();

  // A check whose failing answer comes late, after the user stopped and
  // connected again, leaves the new connection alone.
  started = output.count(kStarted);
  ASSERT_NO_FATAL_FAILURE(connectFromTheRing());
  ASSERT_NO_FATAL_FAILURE(expectOneMore(kStarted, started));
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  const QByteArray holds = "company policy check: 101 holds";
  ASSERT_NO_FATAL_FAILURE(expectOneMore(holds, output.count(holds)));
  const size_t before = policyRequests();
  backend->fault({{"route", "GET /business/v1/me/services/{id}/policy"},
                  {"mode", "status"},
                  {"status", 500},
                  {"delay_ms", 20000},
                  {"body", {{"detail", "policy store unavailable"}}}});
  ASSERT_TRUE(waitUntil([&] { return policyRequests() > before; })) << "no check after the fault";
  // The user's stop, then a connect.
  const QByteArray stopped = "disconnect: done stopped=true";
  const qsizetype stops = output.count(stopped);
  ASSERT_NO_FATAL_FAILURE(clickRing());
  ASSERT_NO_FATAL_FAILURE(expectOneMore(stopped, stops));
  started = output.count(kStarted);
  ASSERT_NO_FATAL_FAILURE(connectFromTheRing());
  ASSERT_NO_FATAL_FAILURE(expectOneMore(kStarted, started));
  // The late answer arrives, and the new connection's own check follows it.
  ASSERT_NO_FATAL_FAILURE(expectCount("company policy check: 101 unavailable", 2));
  ASSERT_NO_FATAL_FAILURE(expectOneMore(holds, output.count(holds)));
  EXPECT_EQ(output.count(kStopping), 2) << output.toStdString();
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

}  // namespace
}  // namespace tolvan::test
