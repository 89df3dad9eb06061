// The trial's tunnel on the road, in the bed of nopay_bed.h: the probe's app
// library drives the trial's tunnel bridge over the real program's core
// channel. The backend's trial connect signs a profile for the test node
// for the trial's own key. The check sites log the node's address for what
// came through the tunnel, the computer's own for what came directly (the
// node forwards only once the test lets it). One case runs the program's
// window under Xvfb with openbox, which minimises and restores it.

#include <sys/prctl.h>

#include "tests/e2e/nopay_bed.h"
#include "tests/e2e/x_server.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {
namespace {

constexpr const char* kNodeSide = "203.0.113.201";  // the node's address toward the targets
constexpr const char* kClient = "10.236.0.2";

class NopayTunnelRoad : public NopayBed {
 protected:
  void SetUp() override {
    // A closed port stays closed: no fallback port answers for it.
    nodeExtraPorts.clear();
    ASSERT_NO_FATAL_FAILURE(makeNopayBed("ntr", NOPAY_PROBE));
    before = machineState();
  }
  std::string before;
};

TEST_F(NopayTunnelRoad, TheDeadlineEndsTheTunnelEvenWithTheClockSetBack) {
  const std::string envelope = trialEnvelope();
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_EQ(command("start " + envelope), "ok");
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  EXPECT_EQ(command("state"), "active=1 connected=1 locked=0");

  QElapsedTimer since;
  since.start();
  ASSERT_EQ(command("deadline 20000"), "ok");
  // Only the monotonic clock can end it now: the wall clock's end is an hour further.
  ASSERT_EQ(command("wall-back 3600000"), "ok");
  ASSERT_NO_FATAL_FAILURE(expectOutput("PROBE event self-stopped daemon\n", 0, 90000));
  EXPECT_GE(since.elapsed(), 19000);
  EXPECT_FALSE(targetReachable());
  EXPECT_EQ(machineState(), before);
  EXPECT_EQ(command("state"), "active=0");

  // A profile once ended is never started again.
  EXPECT_EQ(command("start " + envelope), "trial_expired");
  EXPECT_EQ(machineState(), before);
}

TEST_F(NopayTunnelRoad, AfterAKilledRunTheSameProfileIsSpent) {
  const std::string envelope = trialEnvelope();
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_EQ(command("start " + envelope), "ok");
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));

  running.kill();
  ASSERT_TRUE(running.waitForFinished(30000));
  ASSERT_NO_FATAL_FAILURE(startProgram());
  EXPECT_EQ(command("start " + envelope), "trial_expired");
  const Json stored = Json::parse(command("stored"), nullptr, false);
  EXPECT_EQ(stored.value("active", true), false) << stored.dump();
  EXPECT_EQ(stored.value("stopped_by", ""), "restart") << stored.dump();
  EXPECT_EQ(command("state"), "active=0");
  EXPECT_FALSE(targetReachable());
  EXPECT_EQ(machineState(), before);
}

TEST_F(NopayTunnelRoad, APausedTunnelResumesLockedAndARefusedStopIsRetriedUntilDown) {
  const std::string envelope = trialEnvelope();
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_EQ(command("start " + envelope), "ok");
  ASSERT_EQ(command("deadline 600000"), "ok");
  // No deadline past what the profile itself allows.
  EXPECT_EQ(command("authorize-past 1000"), "deadline_not_authorized");

  ASSERT_EQ(command("pause"), "ok");
  EXPECT_EQ(command("state"), "active=0");
  EXPECT_FALSE(targetReachable());
  ASSERT_EQ(command("start " + envelope), "ok");
  EXPECT_EQ(command("state"), "active=1 connected=1 locked=1");
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));

  // The core refuses three disconnects: the tunnel counts as up until the
  // bridge's retries got through.
  ASSERT_EQ(command("refuse-stops 3"), "ok");
  const qsizetype refusedFrom = output.size();
  EXPECT_EQ(command("stop"), "STOP_FAILED");
  EXPECT_EQ(command("state"), "active=1 connected=1 locked=1");
  EXPECT_TRUE(targetReachable());
  ASSERT_NO_FATAL_FAILURE(expectOutput("PROBE refused-stop 3\n", refusedFrom));
  ASSERT_NO_FATAL_FAILURE(expectOutput("PROBE event state 0\n", refusedFrom));
  // The bridge's poll may see the core down before the retried stop's
  // answer comes back: the trial ends with that answer.
  std::string state;
  EXPECT_TRUE(tolvan::test::waitUntil([&] { return (state = command("state")) == "active=0"; }))
      << state;
  EXPECT_FALSE(targetReachable());
  EXPECT_EQ(machineState(), before);
}

TEST_F(NopayTunnelRoad, ChecksGoThroughTheNodeAndTheAfterTestCheckGoesDirect) {
  const std::string envelope = trialEnvelope();
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_EQ(command("start " + envelope), "ok");
  // The trial's own adapter is a TUN link too, yet never another VPN.
  EXPECT_EQ(command("other-vpn"), "none");
  const std::string checked = command("checks", 120000);
  ASSERT_EQ(checked.rfind("pass ", 0), 0u) << checked << "\n" << output.toStdString();
  const Json confirm = Json::parse(checked.substr(5, checked.find(" mbps=") - 5), nullptr, false);
  for (const char* key : {"foreign", "video", "social", "messenger", "local_direct", "ru_direct"})
    EXPECT_EQ(confirm[key].value("ok", false), true) << key << " " << checked;
  // The speed probe's download may reach its site after the checks answer.
  std::vector<std::string> peers;
  EXPECT_TRUE(tolvan::test::waitUntil([&] {
    peers = peersSince(0);
    return std::any_of(peers.begin(), peers.end(), [](const std::string& l) {
      return l.find("GET /big") != std::string::npos;
    });
  })) << "no GET /big among the sites' requests";
  ASSERT_FALSE(peers.empty());
  for (const auto& line : peers) EXPECT_EQ(peerOf(line), kNodeSide) << line;

  ASSERT_EQ(command("stop"), "ok");
  EXPECT_EQ(command("other-vpn"), "none");
  ASSERT_EQ(ns.host->run({"ip", "tuntap", "add", "tailscale0", "mode", "tun"}), 0);
  EXPECT_EQ(command("other-vpn"), "transport_vpn");
  ASSERT_EQ(ns.host->run({"ip", "link", "del", "tailscale0"}), 0);
  // Without the tunnel the sites are reached directly once the node forwards.
  ASSERT_EQ(ns.peer->run({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}), 0);
  ASSERT_EQ(target->run({"ip", "route", "add", "10.236.0.0/24", "via", kNodeSide}), 0);
  const std::size_t seen = peersSince(0).size();
  EXPECT_EQ(command("post-end"), "ok");
  EXPECT_GE(output.indexOf("PROBE log nopay_post_end_net {\"ok\":true"), 0) << output.toStdString();
  peers = peersSince(seen);
  ASSERT_EQ(peers.size(), 2u);  // the first foreign site and the local one, once each
  for (const auto& line : peers) EXPECT_EQ(peerOf(line), kClient) << line;
}

// From the start answer to a confirmed pick: the probes find the node's SSH
// greeting and pass over a port where nothing listens, the node's tunnel
// comes up through the core channel, and the confirm carries checks that
// went through it.
TEST_F(NopayTunnelRoad, APickConfirmsTheNodeThatGreetsOverItsTunnel) {
  const Json singles = Json::array(
      {{{"cid", "s-closed"}, {"label", "closed"}, {"host", kNode}, {"port", 9}, {"country", "nl"}},
       {{"cid", "s-node"},
        {"label", "node"},
        {"host", kNode},
        {"port", sshd->port()},
        {"country", "de"}}});
  backend->patchAccount({{"nopay_need_key", false},
                         {"nopay_singles", singles},
                         {"nopay_entries", nullptr},
                         {"nopay_pick", nullptr}});
  ASSERT_NO_FATAL_FAILURE(startProgram());
  const std::string picked = command("pick", 120000);
  ASSERT_EQ(picked.rfind("single label=node tunnel_ms=", 0), 0u) << picked << "\n"
                                                                 << output.toStdString();
  // The pick goes on once the node answers: the closed port's refusal is
  // logged when it came in time, and not at all when it came after the
  // pick had moved on (a loaded machine); it is never taken for an answer.
  EXPECT_LT(output.indexOf(R"("candidate":"closed","region":"","ok":true)"), 0);
  EXPECT_LT(output.indexOf(R"(nopay_connect_attempt {"mode":"single","candidate":"closed")"), 0);
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  EXPECT_EQ(command("state"), "active=1 connected=1 locked=0");

  const Json confirm = backend->lastTo("POST", "/nopay/confirm");
  ASSERT_FALSE(confirm.is_null());
  const Json body = Json::parse(confirm["body"].get<std::string>());
  for (const char* key : {"foreign", "local_direct", "ru_direct"})
    EXPECT_EQ(body["checks"][key].value("ok", false), true) << key << " " << body.dump();
  EXPECT_TRUE(body.contains("tunnel_ms")) << body.dump();
  const std::vector<std::string> peers = peersSince(0);
  ASSERT_FALSE(peers.empty());
  for (const auto& line : peers) EXPECT_EQ(peerOf(line), kNodeSide) << line;

  ASSERT_EQ(command("stop"), "ok");
  EXPECT_EQ(machineState(), before);
}

// An extension's deadline holds only within the profile's own expiry: the
// backend's answer inside it is taken, one beyond it refused.
TEST_F(NopayTunnelRoad, AnExtensionBeyondTheProfilesExpiryIsRefused) {
  backend->patchAccount({{"orvix_profile_seconds", 1200}});
  const std::string envelope = trialEnvelope();
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_EQ(command("start " + envelope), "ok");
  ASSERT_EQ(command("deadline 60000"), "ok");
  const Json trials = backend->call("GET", "/_testbed/nopay")["trials"];
  ASSERT_EQ(trials.size(), 1u);
  const std::string trial = trials.begin().key() + ":" + trials.begin().value().value("secret", "");
  const auto extendBy = [&](int seconds) {
    backend->patchAccount({{"nopay_extend_s", seconds}});
    auto extended = backend->request("POST", "/nopay/extend",
                                     {{"request_id", "ext-" + std::to_string(seconds)}},
                                     {{"X-Nopay-Trial", trial}});
    EXPECT_EQ(extended.status, 200) << extended.body.dump();
    return extended.body["data"].value("deadline_ms", std::int64_t(0));
  };
  EXPECT_EQ(command("authorize " + std::to_string(extendBy(600))), "ok");
  EXPECT_EQ(command("authorize " + std::to_string(extendBy(3600))), "deadline_not_authorized");
  EXPECT_EQ(command("state"), "active=1 connected=1 locked=1");
  ASSERT_EQ(command("stop"), "ok");
  EXPECT_EQ(machineState(), before);
}

// The node's confirm refused: the pick ends with no trial tunnel on the
// core channel and the computer as it was.
TEST_F(NopayTunnelRoad, ARefusedConfirmLeavesNoTrialTunnel) {
  const Json singles = Json::array({{{"cid", "s-node"},
                                     {"label", "node"},
                                     {"host", kNode},
                                     {"port", sshd->port()},
                                     {"country", "de"}}});
  backend->patchAccount({{"nopay_need_key", false},
                         {"nopay_singles", singles},
                         {"nopay_entries", nullptr},
                         {"nopay_pick", nullptr}});
  backend->fault({{"route", "POST /nopay/confirm"},
                  {"mode", "status"},
                  {"status", 409},
                  {"body", {{"status", "error"}, {"message", "no"}, {"error_code", "wrong_state"}}},
                  {"times", 5}});
  ASSERT_NO_FATAL_FAILURE(startProgram());
  const std::string picked = command("pick", 120000);
  EXPECT_EQ(picked.rfind("none ", 0), 0u) << picked << "\n" << output.toStdString();
  // The tunnel was up for the checks before the refusal.
  EXPECT_FALSE(backend->lastTo("POST", "/nopay/confirm").is_null());
  EXPECT_FALSE(peersSince(0).empty());
  EXPECT_EQ(command("state"), "active=0");
  EXPECT_FALSE(targetReachable());
  EXPECT_EQ(machineState(), before);
}

// The picker's budget clock stands still while the real window is
// minimised, and only then.
TEST_F(NopayTunnelRoad, AMinimisedWindowStopsThePicksBudgetClock) {
  XServer x;
  ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
  QProcess wm;
  auto wmEnv = QProcessEnvironment::systemEnvironment();
  wmEnv.insert("DISPLAY", x.display());
  wm.setProcessEnvironment(wmEnv);
  wm.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  wm.start("openbox", {});
  ASSERT_TRUE(wm.waitForStarted(10000));
  QProcessEnvironment env;
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", x.display());
  ASSERT_NO_FATAL_FAILURE(startProgram(env));
  QString window;
  for (int i = 0; i < 400 && window.isEmpty(); ++i) {
    QString list;
    x.run("wmctrl", {"-l"}, &list);
    for (const QString& line : list.split('\n'))
      if (line.endsWith("Tolvan VPN")) window = line.section(' ', 0, 0);
    if (window.isEmpty()) QThread::msleep(50);
  }
  ASSERT_FALSE(window.isEmpty()) << "no window";
  // Waits until the app's lifecycle state is `state`.
  auto reach = [&](const std::string& state) {
    for (int i = 0; i < 400; ++i) {
      if (command("lifecycle") == state) return true;
      QThread::msleep(50);
    }
    return false;
  };
  ASSERT_TRUE(x.run("wmctrl", {"-i", "-a", window}));
  ASSERT_TRUE(reach("resumed")) << command("lifecycle");
  const long before = std::stol(command("excluded"));

  QElapsedTimer away;
  away.start();
  ASSERT_TRUE(x.run("xdotool", {"windowminimize", window}));
  ASSERT_TRUE(reach("hidden")) << command("lifecycle");
  QElapsedTimer hidden;
  hidden.start();
  // The span measured: the clock must not run for it.
  while (hidden.elapsed() < 3000) QThread::msleep(100);
  const long held = hidden.elapsed();
  ASSERT_TRUE(x.run("wmctrl", {"-i", "-a", window}));
  ASSERT_TRUE(reach("resumed")) << command("lifecycle");
  const long excluded = std::stol(command("excluded")) - before;
  EXPECT_GE(excluded, held - 50);
  EXPECT_LE(excluded, away.elapsed() + 50);
  wm.kill();
  wm.waitForFinished(5000);
}

}  // namespace
}  // namespace tolvan::test
