// The node goes silent, or refuses, while the user is connected or
// connecting with the power ring and the default settings: the road users
// take, a guest's free test among them. The node serves an HTTPS latency probe on one of the carriers'
// fallback ports, as the service's nodes do, and its resolver answers names
// only through the tunnel. The client's SYNs to the node's sshd ports are
// recorded at the node, so that each road can bound the seconds the program
// went without trying, and the time from the lift to a fetch by name.

#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/recovery/recovery_time.h"
#include "testbed/backend/test_pki.h"
#include "tests/e2e/nopay_bed.h"
#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_road.h"

namespace tolvan::test {
namespace {

class RingOutageBed : public UiRoad {
 protected:
  static constexpr const char* kResolver = "203.0.113.53";
  static constexpr const char* kName = "page.tolvan.test";
  static constexpr uint16_t kProbePort = 8443;
  // No stretch without a dial may be longer while the tunnel is meant to be up.
  static constexpr double kDialGapLimit = 5.0;

  static double nowSeconds() { return QDateTime::currentMSecsSinceEpoch() / 1000.0; }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, tag()));
    if (IsSkipped()) return;
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0 || ::access("/usr/bin/tcpdump", X_OK) != 0)
      GTEST_SKIP() << "needs dnsmasq and tcpdump";
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(shots());
    ASSERT_NO_FATAL_FAILURE(startResolver());
    ASSERT_NO_FATAL_FAILURE(startProbe());
    ASSERT_NO_FATAL_FAILURE(recordDials());
  }
  void TearDown() override {
    dials.reset();
    probe.reset();
    dnsmasq.reset();
    UiRoad::TearDown();
  }
  // Namespaces of one suite apart from another's.
  virtual std::string tag() const = 0;
  QString shots() const {
    return QStringLiteral(TOLVAN_ARTEFACT_DIR "/ring_outage/") +
           QString::fromStdString(tag());
  }

  // dnsmasq behind the node answers the page's name; the computer asks it,
  // which it can reach only through the tunnel.
  void startResolver() {
    ASSERT_EQ(target->run({"ip", "addr", "add", std::string(kResolver) + "/32", "dev", "tvt1"}), 0);
    std::ofstream(dir() / "hosts") << kTarget << " " << kName << "\n";
    std::ofstream(std::filesystem::path(ns.host->etcFolder()) / "resolv.conf")
        << "nameserver " << kResolver << "\noptions timeout:1 attempts:1\n";
    sshd->setNodeConfig(std::string("dns_service=") + kResolver + ":53\n");
    dnsmasq = std::make_unique<Background>(
        *target, std::vector<std::string>{
                     "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                     "--no-resolv", "--no-hosts", "--addn-hosts=" + (dir() / "hosts").string(),
                     std::string("--listen-address=") + kResolver, "--bind-interfaces",
                     "--port=53", "--user=root", "--pid-file="});
    ASSERT_TRUE(waitUntil([&] {
      std::string out;
      target->run({"ss", "-Hlun", std::string("src ") + kResolver + ":53"}, &out);
      return out.find(kResolver) != std::string::npos;
    })) << "dnsmasq did not start";
  }
  // The node's latency probe: HTTPS on a port the carriers may also try.
  void startProbe() {
    const std::string state = (dir() / "probe").string();
    std::filesystem::create_directories(state);
    const auto keys = testbed::loadOrMakeKeys(state, "*.probe.test");
    const std::string log = state + "/log";
    probe = std::make_unique<Background>(
        *ns.peer, std::vector<std::string>{"/usr/bin/python3", PROBE_TARGET_SCRIPT, "--address",
                                           kNode, "--port", std::to_string(kProbePort), "--cert",
                                           keys.certPath, "--key", keys.keyPath, "--log", log});
    ASSERT_TRUE(waitUntil([&] {
      std::ifstream in(log);
      std::string first;
      return static_cast<bool>(in >> first) && first == "ready";
    })) << "the probe did not start";
  }
  // Every SYN from the computer to one of the node's sshd ports.
  void recordDials() {
    std::string filter = "tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn and dst host " +
                         std::string(kNode) + " and (dst port " + std::to_string(sshd->port());
    for (const uint16_t port : nodeExtraPorts) filter += " or dst port " + std::to_string(port);
    filter += ")";
    capture = (dir() / "dials.pcap").string();
    dials = std::make_unique<Background>(
        *ns.peer,
        std::vector<std::string>{"tcpdump", "-i", "tva1", "-n", "-U", "-w", capture, filter});
    // Up once it writes its file's header.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(capture) && std::filesystem::file_size(capture) > 0; }))
        << "tcpdump did not start";
  }
  std::vector<double> dialTimes() const {
    std::string text;
    ns.peer->run({"tcpdump", "-r", capture, "-n", "-tt"}, &text);
    std::vector<double> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      try {
        out.push_back(std::stod(line));
      } catch (const std::exception&) {
      }
    }
    return out;
  }
  // The longest stretch in [from, to] without a dial; `from` and `to` count
  // as its ends.
  double longestWithoutADial(double from, double to) const {
    std::vector<double> points{from, to};
    for (const double t : dialTimes())
      if (t > from && t < to) points.push_back(t);
    std::sort(points.begin(), points.end());
    double longest = 0;
    for (size_t i = 1; i < points.size(); ++i) longest = std::max(longest, points[i] - points[i - 1]);
    return longest;
  }

  // Drops, or resets, every TCP packet to the node's sshd ports.
  void block(const std::string& verdict) {
    std::string ports = std::to_string(sshd->port());
    for (const uint16_t port : nodeExtraPorts) ports += "," + std::to_string(port);
    ASSERT_EQ(ns.peer->run({"nft", "add", "table", "inet", "outage"}), 0);
    ASSERT_EQ(ns.peer->run({"nft", "add", "chain", "inet", "outage", "in",
                            "{ type filter hook input priority -10 ; }"}),
              0);
    std::vector<std::string> rule{"nft", "add", "rule", "inet", "outage", "in", "tcp",
                                  "dport", "{ " + ports + " }"};
    if (verdict == "reset") {
      rule.insert(rule.end(), {"reject", "with", "tcp", "reset"});
    } else {
      rule.push_back("drop");
    }
    ASSERT_EQ(ns.peer->run(rule), 0);
  }
  void lift() { ASSERT_EQ(ns.peer->run({"nft", "delete", "table", "inet", "outage"}), 0); }

  bool fetchedByName() const {
    return curl({"-f", "--max-time", "1", "-o", "/dev/null",
                 std::string("http://") + kName + ":8080/"}) == 0;
  }
  // Seconds from now until a fetch by name succeeds, reading the program's
  // output meanwhile; negative when none did within `limit`.
  double secondsUntilFetched(double limit) {
    const double from = nowSeconds();
    while (nowSeconds() - from < limit) {
      output += running.readAll();
      if (fetchedByName()) return nowSeconds() - from;
    }
    return -1;
  }
  // Reads the program's output for `seconds`.
  void follow(double seconds) {
    const double until = nowSeconds() + seconds;
    program.readUntil(running, output, [&] { return nowSeconds() >= until; },
                      int(seconds * 1000) + 1000);
  }

  // The ring pressed on the signed-in home; `connected`: waits for the tunnel.
  void pressTheRing(bool connected) {
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton")));
    if (!connected) return;
    ASSERT_TRUE(program.waitFor(running, output, "started, tunnel=", 90000))
        << output.toStdString() << program.bridgeLog();
    ASSERT_TRUE(waitUntil([&] { return fetchedByName(); })) << "no fetch by name";
  }
  // The status text the window showed last, from its trace.
  std::string shownStatus() {
    output += running.readAll();
    const QByteArray mark = "[TolvanTrace] status: ";
    const qsizetype at = output.lastIndexOf(mark);
    if (at < 0) return {};
    const qsizetype text = output.indexOf(" text=", at);
    const qsizetype end = output.indexOf('\n', at);
    if (text < 0 || end < 0 || text > end) return {};
    return output.mid(text + 6, end - text - 6).toStdString();
  }
  bool showsStatus(const std::string& wanted, int limitMs) {
    return program.readUntil(running, output, [&] { return shownStatus() == wanted; }, limitMs);
  }
  std::string homeError() {
    const auto error = ui.find("homeError");
    return error ? error->text.toStdString() : std::string();
  }
  std::string evidence() {
    output += running.readAll();
    std::ostringstream dialled;
    for (const double t : dialTimes()) dialled << std::fixed << t << " ";
    return "dials at " + dialled.str() + "\n" + output.toStdString() + program.bridgeLog() +
           sshd->nodeLog();
  }

  // Lifts the block: a fetch by name follows within 5 s, no stretch since
  // `dialsFrom` (the block, or the press) went 5 s without a dial, the first
  // dial counted from there, and the window says the VPN is on.
  void liftAndExpectTheTunnelBack(double dialsFrom) {
    const double lifted = nowSeconds();
    ASSERT_NO_FATAL_FAILURE(lift());
    const double back = secondsUntilFetched(60);
    const double gap = longestWithoutADial(dialsFrom, lifted);
    // The figures, for the record of what users get.
    std::printf("[ring outage] %s: longest stretch without a dial %.1f s; fetched by name %.1f s "
                "after the lift\n",
                tag().c_str(), gap, back);
    EXPECT_GE(back, 0) << "nothing fetched a minute after the lift\n" << evidence();
    EXPECT_LE(back, 5.0) << evidence();
    EXPECT_LE(gap, kDialGapLimit) << evidence();
    EXPECT_TRUE(showsStatus("VPN ON", 30000)) << shownStatus();
  }
  // The ring pressed while the node answers its sshd ports with `verdict`,
  // lifted 20 s later, within the connect's own limit (a first start waits
  // 30 s for its first carrier).
  void connectThrough(const std::string& verdict) {
    ASSERT_NO_FATAL_FAILURE(startAtHome());
    ASSERT_NO_FATAL_FAILURE(block(verdict));
    const double pressed = nowSeconds();
    ASSERT_NO_FATAL_FAILURE(pressTheRing(false));
    follow(20);
    EXPECT_EQ(shownStatus(), "CONNECTING…");
    ASSERT_NO_FATAL_FAILURE(liftAndExpectTheTunnelBack(pressed));
  }

  std::filesystem::path dir() const { return www.parent_path(); }

  std::unique_ptr<Background> dnsmasq;
  std::unique_ptr<Background> probe;
  std::unique_ptr<Background> dials;
  std::string capture;
};

// The node silent for a minute while the tunnel is up.
class RingSilentMinute : public RingOutageBed {
  std::string tag() const override { return "ro1"; }
};

TEST_F(RingSilentMinute, TheProgramDialsThroughAndCarriesSoonAfterTheLift) {
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(pressTheRing(true));
  RoadScreen screen(x, shots(), running, output);
  const double blocked = nowSeconds();
  ASSERT_NO_FATAL_FAILURE(block("drop"));
  // The window says what happens, naming the node's place.
  const std::string reason = "The VPN server in Frankfurt does not answer. Reconnecting…";
  EXPECT_TRUE(program.readUntil(running, output, [&] { return homeError() == reason; }, 45000))
      << "home says: " << homeError();
  EXPECT_EQ(shownStatus(), "CONNECTING…");
  follow(std::max(0.0, 60 - (nowSeconds() - blocked)));
  EXPECT_FALSE(fetchedByName());
  ASSERT_NO_FATAL_FAILURE(liftAndExpectTheTunnelBack(blocked));
  EXPECT_TRUE(program.readUntil(running, output, [&] { return homeError().empty(); }, 15000))
      << "still says: " << homeError();
}

// The node silent for five minutes while the tunnel is up: past the core's
// failed restarts and home's long-reconnect check, nothing turns the VPN off
// because the node does not answer. The service and the window run their
// recovery waits at a quarter, so that a quarter of the block crosses each
// of them as five minutes do a user's; the other suites keep a user's waits.
class RingSilentFiveMinutes : public RingOutageBed {
 protected:
  static constexpr double kScale = 0.25;
  std::string tag() const override { return "ro4"; }
};

TEST_F(RingSilentFiveMinutes, TheVpnStaysOnAndDialsUntilTheNodeAnswers) {
  const QString scale = QString::number(kScale);
  extraEnvironment.insert(::orvix::kRecoveryTimeScaleVariable, scale);
  program.serviceEnvironment.insert(::orvix::kRecoveryTimeScaleVariable, scale);
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(pressTheRing(true));
  const qsizetype from = output.size();
  const double blocked = nowSeconds();
  ASSERT_NO_FATAL_FAILURE(block("drop"));
  // Home's long-reconnect check watches the tunnel, then leaves it to the
  // core's redials; the block goes on past what a stop and one retry took.
  const QByteArray verdict = "connect watchdog: ";
  ASSERT_TRUE(program.readUntil(
      running, output, [&] { return output.indexOf(verdict, from) >= 0; }, 180000))
      << output.mid(from).toStdString();
  const qsizetype at = output.indexOf(verdict, from);
  EXPECT_EQ(output.mid(at, output.indexOf('\n', at) - at).toStdString(),
            "connect watchdog: ORVIX redials its node by itself — leaving the tunnel alone");
  follow(std::max(20.0, 300 * kScale - (nowSeconds() - blocked)));
  EXPECT_EQ(output.indexOf("text=VPN OFF", from), -1) << output.mid(from).toStdString();
  ASSERT_NO_FATAL_FAILURE(liftAndExpectTheTunnelBack(blocked));
}

// The node silent while the user connects.
class RingSilentWhileConnecting : public RingOutageBed {
  std::string tag() const override { return "ro2"; }
};

TEST_F(RingSilentWhileConnecting, TheConnectDialsUntilTheNodeAnswersAndComesUpSoonAfter) {
  ASSERT_NO_FATAL_FAILURE(connectThrough("drop"));
  EXPECT_EQ(homeError(), "");
}

// The node refuses (a TCP reset) while the user connects, then accepts.
class RingRefusingNode : public RingOutageBed {
  std::string tag() const override { return "ro3"; }
};

TEST_F(RingRefusingNode, TheConnectDialsOnAndComesUpOnceTheNodeAccepts) {
  ASSERT_NO_FATAL_FAILURE(connectThrough("reset"));
}

// A guest on a fresh profile presses the ring with the default settings,
// which starts the free test, and the test's node goes silent for half a
// minute: the ring says the tunnel reconnects and why, the test's card
// stays, and the tunnel carries again soon after the lift.
class RingSilentGuest : public RingOutageBed {
 protected:
  static constexpr double kBlock = 35;
  std::string tag() const override { return "ro5"; }
  void TearDown() override {
    sites.stop();
    RingOutageBed::TearDown();
  }
  // No account and no key: the test's API is the backend, whose connect
  // teaches the node each key it signs a profile for; its offer prices the
  // keep as the shop does, its one candidate is the bed's node in
  // Frankfurt, its checks the sites behind the node.
  void becomeAGuest() {
    ASSERT_TRUE(QFile::remove(program.home.filePath("Tolvan/tolvan_vpn/secure/secure_store.json")));
    ASSERT_NO_FATAL_FAILURE(startCheckSites(sites, *target, dir() / "sites", ns.host->etcFolder()));
    deploymentExtra["nopay_check_targets"] = bedCheckTargets();
    deploymentExtra["primary_api_host"] = backend->base().mid(8).toStdString();
    ASSERT_NO_FATAL_FAILURE(writeDeployment());
    backend->patchAccount(
        {{"nopay_need_key", false},
         {"nopay_price_hint",
          {{"route", "gateway"}, {"currency", "USD"}, {"one", "5.00"}, {"trial_available", false}}},
         {"nopay_entries", nullptr},
         {"nopay_singles", Json::array({{{"cid", "s-node"},
                                          {"label", "node"},
                                          {"host", kNode},
                                          {"port", sshd->port()},
                                          {"country", "de"},
                                          {"country_name", "Germany"},
                                          {"city_name", "Frankfurt"}}})},
         {"nopay_node_provision",
          {{"authorized_keys", sshd->dir() + "/authorized_keys"},
           {"passwd", sshd->accountsPath()},
           {"home", sshd->dir()}}}});
  }
  bool stageLine(const std::string& line, qsizetype from, int limitMs) {
    const QByteArray wanted = QByteArray::fromStdString("[NOPAY] home stage " + line + "\n");
    return program.readUntil(
        running, output, [&] { return output.indexOf(wanted, from) >= 0; }, limitMs);
  }
  std::string reasonShown() {
    const auto reason = ui.find("homeTrialReason");
    return reason ? reason->text.toStdString() : std::string();
  }
  TraceService sites;
};

TEST_F(RingSilentGuest, TheRingSaysTheTestReconnectsAndWhyUntilTheTunnelCarries) {
  ASSERT_NO_FATAL_FAILURE(becomeAGuest());
  ASSERT_NO_FATAL_FAILURE(startAtHome({}, "[NOPAY] home stage offer"));
  const qsizetype pressed = output.size();
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton", 120000)));
  ASSERT_TRUE(stageLine("running look connected", pressed, 180000))
      << output.mid(pressed).toStdString() << program.bridgeLog() << sshd->nodeLog() << shown();
  ASSERT_TRUE(waitUntil([&] { return fetchedByName(); })) << "no fetch by name";
  ASSERT_TRUE(showsStatus("VPN ON", 30000)) << shownStatus();
  RoadScreen screen(x, shots(), running, output);

  const qsizetype from = output.size();
  const double blocked = nowSeconds();
  ASSERT_NO_FATAL_FAILURE(block("drop"));
  // Within the time the signed-in road allows its reason, the ring leaves
  // "VPN ON", says why, and the test's card stays.
  const std::string reason = "The VPN server in Frankfurt does not answer. Reconnecting…";
  EXPECT_TRUE(program.readUntil(running, output, [&] { return reasonShown() == reason; }, 45000))
      << "under the ring: " << reasonShown() << "\n" << output.mid(from).toStdString();
  std::printf("[ring outage] %s: the reason shown %.1f s into the block\n", tag().c_str(),
              nowSeconds() - blocked);
  EXPECT_EQ(shownStatus(), "CONNECTING…");
  EXPECT_TRUE(ui.find("nopay-trial-card-title")) << shown();
  screen.shot("guest_reconnecting");
  const qsizetype reconnecting = output.size();
  follow(std::max(0.0, kBlock - (nowSeconds() - blocked)));
  EXPECT_FALSE(fetchedByName());
  EXPECT_EQ(output.indexOf("text=VPN ON", reconnecting), -1)
      << "VPN ON with nothing carried\n" << output.mid(reconnecting).toStdString();
  EXPECT_EQ(reasonShown(), reason);

  ASSERT_NO_FATAL_FAILURE(liftAndExpectTheTunnelBack(blocked));
  EXPECT_TRUE(program.readUntil(running, output, [&] { return reasonShown().empty(); }, 15000))
      << "still says: " << reasonShown();
  // The test ran on all through: no stage but a running one since the block.
  const QByteArray stage = "[NOPAY] home stage ";
  for (qsizetype at = output.indexOf(stage, from); at >= 0; at = output.indexOf(stage, at + 1)) {
    const QByteArray line = output.mid(at, output.indexOf('\n', at) - at);
    EXPECT_TRUE(line.startsWith(stage + "running ")) << line.toStdString();
  }
}

}  // namespace
}  // namespace tolvan::test
