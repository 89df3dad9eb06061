// The trial's SSH banner probes and its measurement against real peers:
// sshd, dropbear, plain TCP listeners that answer an HTTP line, close at once
// or split their greeting, refused ports, an unknown name, an unroutable
// network and an address whose SYNs nftables drops. This process moves into
// a network namespace of its own, so every loopback address and port is
// ours. And the other-VPN check over this namespace's real links. Needs root.

#include <gtest/gtest.h>
#include <sched.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "app/features/nopay/pick/nopay_probe_measure.h"
#include "app/features/nopay/precheck/other_vpn_detector.h"
#include "platform/async/wait.h"
#include "platform/async/when_all.h"
#include "testbed/netns/netns.h"
#include "tests/app/services/support/manual_telemetry_clock.h"
#include "tests/platform/ssh/peer_servers.h"
#include "tests/platform/ssh/sshd_server.h"

namespace tolvan::nopay {
namespace {

using namespace std::chrono_literals;
using ssh::test::DropbearServer;
using ssh::test::SshdServer;

// A listener that counts its connections and greets each as told.
class Listener : public QObject {
 public:
  enum Greeting { httpLine, closeAtOnce, splitBanner };
  Listener(const QString& ip, int port, Greeting greeting) : greeting_(greeting) {
    ok = server_.listen(QHostAddress(ip), static_cast<quint16>(port));
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        ++accepted;
        s->setParent(this);
        greet(s);
      }
    });
  }
  bool ok = false;
  int accepted = 0;

 private:
  void greet(QTcpSocket* s) {
    switch (greeting_) {
      case httpLine:
        s->write("HTTP/1.1 400 Bad Request\r\n\r\n");
        break;
      case closeAtOnce:
        s->close();
        break;
      case splitBanner:
        // Two segments, the first too short to tell "SSH-" from anything.
        s->write("SS");
        s->flush();
        QTimer::singleShot(300ms, s, [s] { s->write("H-2.0-split\r\n"); });
        break;
    }
  }
  QTcpServer server_;
  Greeting greeting_;
};

ssh::Bytes someEd25519Blob() {
  ssh::Bytes blob = {0, 0, 0, 11};
  for (char c : std::string("ssh-ed25519")) blob.push_back(static_cast<uint8_t>(c));
  for (uint8_t b : {0, 0, 0, 32}) blob.push_back(b);
  blob.resize(blob.size() + 32, 7);
  return blob;
}

constexpr const char* kDropped = "127.0.0.8";

struct ProbeBed : ::testing::Test {
  static inline std::string unavailable;
  static inline std::unique_ptr<SshdServer> sshd;
  static inline std::unique_ptr<DropbearServer> dropbear;
  static inline std::vector<std::unique_ptr<Listener>> listeners;

  static void SetUpTestSuite() {
    if (!testbed::haveNetAdmin()) {
      unavailable = "needs root";
      return;
    }
    if (!SshdServer::available() || !DropbearServer::available()) {
      unavailable = "needs sshd and dropbear";
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      unavailable = "no namespace";
      return;
    }
    ASSERT_EQ(testbed::runCommand({"ip", "link", "set", "lo", "up"}), 0);
    ASSERT_EQ(testbed::runCommand({"ip", "route", "add", "unreachable", "10.254.0.0/16"}), 0);
    ASSERT_EQ(testbed::runCommand({"nft",
                                   "add table inet probebed { chain in { type filter hook "
                                   "input priority 0; ip daddr 127.0.0.8 tcp flags syn "
                                   "drop; }; }"}),
              0);
    // sshd on a port of its own on 127.0.0.1, and only on 2087 on 127.0.0.2.
    sshd = std::make_unique<SshdServer>(someEd25519Blob(), "ListenAddress 127.0.0.2:2087\n");
    dropbear = std::make_unique<DropbearServer>(someEd25519Blob());
  }
  static void TearDownTestSuite() {
    listeners.clear();
    dropbear.reset();
    sshd.reset();
  }
  static Listener& listen(const QString& ip, int port, Listener::Greeting g) {
    listeners.push_back(std::make_unique<Listener>(ip, port, g));
    EXPECT_TRUE(listeners.back()->ok) << ip.toStdString() << ":" << port;
    return *listeners.back();
  }

  void SetUp() override {
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  }

  NopayClock clock;
  SshBannerProbeRunner runner{clock};

  static ProbeTarget target(const QString& cid, const QString& host, int port,
                            const QString& kind = "single") {
    return {cid, kind, cid, host, port, "eu"};
  }
  static NopayProbeSpec spec(std::chrono::milliseconds timeout) {
    NopayProbeSpec s;
    s.timeout = timeout;
    return s;
  }
};

TEST_F(ProbeBed, PeersAnswerAsTheirGreetingsSay) {
  Listener& http = listen("127.0.0.3", 22, Listener::httpLine);
  Listener& httpRace = listen("127.0.0.3", 2083, Listener::closeAtOnce);
  listen("127.0.0.4", 22, Listener::closeAtOnce);
  listen("127.0.0.5", 22, Listener::splitBanner);
  std::vector<Listener*> refusedRace, ownPortRace;
  for (int p : SshBannerProbeRunner::kFallbackPorts)
    refusedRace.push_back(&listen("127.0.0.6", p, Listener::closeAtOnce));
  for (int p : SshBannerProbeRunner::kFallbackPorts)
    ownPortRace.push_back(&listen("127.0.0.7", p, Listener::closeAtOnce));

  struct Row {
    const char* name;
    ProbeTarget target;
    NopayProbeSpec spec;
    bool ok;
    std::optional<QString> err;
    std::int64_t tries;
    int port;
    std::int64_t minMs = 0, maxMs = 1500;
  };
  const NopayProbeSpec normal;
  std::vector<Row> rows = {
      {"sshd", target("sshd", "127.0.0.1", sshd->port()), normal, true, {}, 1, sshd->port()},
      {"dropbear",
       target("db", "127.0.0.1", dropbear->port()),
       normal,
       true,
       {},
       1,
       dropbear->port()},
      {"sshd only on 2087", target("s2087", "127.0.0.2", 22), normal, true, {}, 1, 2087},
      {"HTTP line", target("http", "127.0.0.3", 22), normal, false, "tcp_no_banner", 1, 22},
      {"closes at once", target("close", "127.0.0.4", 22), normal, false, "tcp_no_banner", 1, 22},
      {"greeting in two pieces", target("split", "127.0.0.5", 22), normal, true, {}, 1, 22},
      {"refused", target("refused", "127.0.0.6", 22), normal, false, "refused", 1, 22},
      {"own port 2083", target("own", "127.0.0.7", 2083), normal, false, "tcp_no_banner", 1, 22},
      {"unknown name", target("dns", "nosuch.invalid", 22), normal, false, "dns", 1, 22},
      {"no route", target("noroute", "10.254.0.1", 22), normal, false, "no_route", 1, 22},
      // Each try capped at 2.5 s, the one race at 1.5 s: 2.5 + 1.5 + 2.5.
      {"dropped, 5 s asked", target("drop5", kDropped, 22), spec(5000ms), false, "timeout", 2, 22,
       6450, 8500},
      // A 1 s try limits the race to 1 s too: 1 + 1 + 1.
      {"dropped, 1 s asked", target("drop1", kDropped, 22), spec(1000ms), false, "timeout", 2, 22,
       2950, 4500},
  };
  std::vector<async::Task<ProbeResult>> tasks;
  for (const Row& r : rows) tasks.push_back(runner.probeOne(r.target, r.spec));
  const std::vector<ProbeResult> results = async::waitFor(async::whenAll(std::move(tasks)));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const ProbeResult& got = results[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(got.cid, row.target.cid);
    EXPECT_EQ(got.ok, row.ok);
    EXPECT_EQ(got.errCode, row.err);
    EXPECT_EQ(got.tries, row.tries);
    EXPECT_EQ(got.port, row.port);
    EXPECT_GE(got.ms, row.minMs);
    EXPECT_LE(got.ms, row.maxMs);
  }
  // No banner: one try, and the fallback ports raced once.
  EXPECT_EQ(http.accepted, 1);
  EXPECT_EQ(httpRace.accepted, 1);
  // Refused: all six fallback ports were raced, once each.
  for (Listener* l : refusedRace) EXPECT_EQ(l->accepted, 1);
  // Own port 2083: tried once as itself, never raced; the other five once.
  EXPECT_EQ(ownPortRace[0]->accepted, 1);
  for (std::size_t i = 1; i < ownPortRace.size(); ++i) EXPECT_EQ(ownPortRace[i]->accepted, 1);
}

TEST_F(ProbeBed, MeasuringEndsWhenEnoughAnswered) {
  NopayProbeMeasure measure(runner);
  const ProbeTarget fast1 = target("s1", "127.0.0.1", sshd->port());
  const ProbeTarget fast2 = target("s2", "127.0.0.1", dropbear->port());
  const ProbeTarget fast3 = target("s3", "127.0.0.2", 2087);
  const ProbeTarget slow1 = target("s4", kDropped, 22), slow2 = target("s5", kDropped, 2087);

  struct Case {
    const char* name;
    std::vector<ProbeTarget> targets;
    std::int64_t enough;
    std::chrono::milliseconds grace;
    std::vector<QString> answered;  // in target order
    std::int64_t minMs, maxMs;
    std::size_t late;
  };
  const std::vector<Case> cases = {
      // The third ok of the kind ends it, before the grace time: the
      // greetings' time has no bound on a loaded machine, the grace's has.
      {"third ok", {fast1, slow1, fast2, slow2, fast3}, 3, 9000ms, {"s1", "s2", "s3"}, 0, 7000, 2},
      // One ok and one silent: the grace time ends it, before the silent
      // target's own end at 5 s.
      {"grace", {fast1, slow1}, 3, 650ms, {"s1"}, 640, 4500, 1},
      // Both rules off: every target answers first.
      {"all answered", {fast1, slow1, fast2}, 0, 0ms, {"s1", "s4", "s2"}, 5000, 9000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NopayProbeSpec s;
    s.enough = c.enough;
    s.grace = c.grace;
    QElapsedTimer elapsed;
    elapsed.start();
    const std::vector<ProbeResult> got = async::waitFor(measure.measure(c.targets, s));
    const std::int64_t ms = elapsed.elapsed();
    std::vector<QString> cids;
    for (const auto& r : got) cids.push_back(r.cid);
    EXPECT_EQ(cids, c.answered);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(ms, c.maxMs);
    // The silent ones still answer, as late results of this measurement.
    std::vector<ProbeResult> late;
    if (c.late > 0) {
      QEventLoop loop;
      QTimer poll;
      QObject::connect(&poll, &QTimer::timeout, [&] {
        for (auto& r : measure.takeLate()) late.push_back(r);
        if (late.size() >= c.late) loop.quit();
      });
      poll.start(20ms);
      QTimer::singleShot(15s, &loop, &QEventLoop::quit);
      loop.exec();
    }
    ASSERT_EQ(late.size(), c.late);
    for (const auto& r : late) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.errCode, "timeout");
    }
  }
}

TEST_F(ProbeBed, AnswersOfAFinishedPickAreDropped) {
  NopayProbeMeasure measure(runner);
  NopayProbeSpec s;
  s.grace = 100ms;
  const std::vector<ProbeResult> got = async::waitFor(
      measure.measure({target("s1", "127.0.0.1", sshd->port()), target("s4", kDropped, 22)}, s));
  ASSERT_EQ(got.size(), 1u);
  measure.advance();
  // The dropped address answers after its two tries and one race.
  async::waitFor(runner.probeOne(target("s4", kDropped, 22), s));
  EXPECT_TRUE(measure.takeLate().empty());
}

// The TCP sockets of this namespace that wait on the address whose SYNs are dropped.
int socketsToTheDroppedAddress() {
  QFile tcp("/proc/net/tcp");
  if (!tcp.open(QIODevice::ReadOnly)) return -1;
  int n = 0;
  for (const QByteArray& line : tcp.readAll().split('\n'))
    n += line.contains(" 0800007F:");  // 127.0.0.8, as the kernel prints it
  return n;
}

TEST_F(ProbeBed, AFinishedPickStopsEveryProbe) {
  NopayProbeMeasure measure(runner);
  NopayProbeSpec s;
  s.grace = 100ms;
  s.tries = 20;  // a silent server would keep this probe going for about a minute
  const std::vector<ProbeResult> got = async::waitFor(
      measure.measure({target("s1", "127.0.0.1", sshd->port()), target("s4", kDropped, 22)}, s));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_GT(socketsToTheDroppedAddress(), 0) << "the silent server's probe is still trying";
  measure.advance();
  EXPECT_TRUE(tolvan::testing::spinUntil([] { return socketsToTheDroppedAddress() == 0; }, 20s));
  EXPECT_TRUE(measure.takeLate().empty());
}

TEST_F(ProbeBed, OtherVpnLinksAreFoundByNameOrKind) {
  auto only = [](const QString& name) {
    std::vector<NetworkLink> out;
    for (const NetworkLink& l : OtherVpnDetector::systemLinks())
      if (l.name == name) out.push_back(l);
    return out;
  };
  // Nothing but loopback and plain links yet.
  EXPECT_FALSE(OtherVpnDetector::classify(OtherVpnDetector::systemLinks()).detected);
  // wireguard-go's link, named as a user names it: found by its kind only.
  QProcess wireguard;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("WG_PROCESS_FOREGROUND", "1");
  wireguard.setProcessEnvironment(env);
  wireguard.start("wireguard-go", {"wg0"});
  ASSERT_TRUE(wireguard.waitForStarted());
  ASSERT_TRUE(tolvan::testing::spinUntil([&] { return !only("wg0").empty(); }, 10s));
  ASSERT_EQ(testbed::runCommand({"ip", "tuntap", "add", "dev", "tailscale0", "mode", "tun"}), 0);
  ASSERT_EQ(testbed::runCommand({"ip", "tuntap", "add", "dev", "wintun", "mode", "tun"}), 0);
  for (const char* name : {"wg0", "tailscale0", "wintun"}) {
    SCOPED_TRACE(name);
    const auto links = only(name);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].kind, "tun");
    EXPECT_EQ(OtherVpnDetector::classify(links), OtherVpnDetection::transportVpn());
  }
  OtherVpnDetector detector([]() -> async::Task<bool> { co_return false; });
  EXPECT_EQ(async::waitFor(detector.detect()), OtherVpnDetection::transportVpn());
  // While the trial's own tunnel is up, nothing counts.
  OtherVpnDetector own([]() -> async::Task<bool> { co_return true; });
  EXPECT_FALSE(async::waitFor(own.detect()).detected);
  testbed::runCommand({"ip", "link", "del", "tailscale0"});
  testbed::runCommand({"ip", "link", "del", "wintun"});
  wireguard.terminate();
  wireguard.waitForFinished(5000);
}

}  // namespace
}  // namespace tolvan::nopay
