// The connection check on the road, in the bed of app_bed.h: the probe's app
// library connects the real program and runs checks on the live probes. A
// dnsmasq in the target namespace (the client's resolver in its
// resolv.conf, reached only through the tunnel) answers the public names of the deployment until
// the test restarts it refusing them; an HTTPS egress trace at the deployment's two trace addresses
// answers "ip=" with the peer it sees, one of them 403, and can be made to hold its answers. The
// test deletes the capture routes, and after the stop takes the link down.

#include <unistd.h>

#include <cstdio>

#include <QFile>
#include <QProcess>

#include "testbed/netns/delay_line.h"
#include "tests/e2e/app_bed.h"
#include "tests/e2e/trace_service.h"

namespace tolvan::test {
namespace {

constexpr const char* kResolver = "203.0.113.53";
constexpr const char* kTraceA = "203.0.113.61";
constexpr const char* kTraceB = "203.0.113.62";
constexpr const char* kPublicNames[] = {"www.vendor-a.test", "www.vendor-b.test", "resolver.test"};

class ConnectionCheckRoad : public AppBed {
 protected:
  void SetUp() override {
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "needs dnsmasq";
    deploymentExtra["check_public_hosts"] = Json::array();
    for (const char* name : kPublicNames) deploymentExtra["check_public_hosts"].push_back(name);
    deploymentExtra["check_trace_addresses"] = Json::array({kTraceA, kTraceB});
    ASSERT_NO_FATAL_FAILURE(makeBed(APP_PROBE, "cc6"));
    ASSERT_EQ(target->run({"ip", "addr", "add", std::string(kResolver) + "/32", "dev", "tvt1"}), 0);
    ASSERT_NO_FATAL_FAILURE(
        traces.start(*target, "tvt1", dir(), ns.host->etcFolder(), {kTraceA, kTraceB}));
    // The computer's resolver: the one behind the node, which is also the
    // node's DNS service for names the tunnel's own server is asked.
    std::ofstream(fs::path(ns.host->etcFolder()) / "resolv.conf")
        << "nameserver " << kResolver << "\noptions timeout:2 attempts:1\n";
    sshd->setNodeConfig(std::string("dns_service=") + kResolver + ":53\n");
    ASSERT_NO_FATAL_FAILURE(startResolver(true));
  }
  void TearDown() override {
    if (running.state() != QProcess::NotRunning) {
      running.kill();
      running.waitForFinished(10000);
    }
    traces.stop();
    dnsmasq.reset();
    AppBed::TearDown();
  }

  fs::path dir() const { return www.parent_path(); }

  // dnsmasq with the public names (`answering`), or refusing them.
  void startResolver(bool answering) {
    dnsmasq.reset();
    std::ofstream hosts(dir() / "hosts");
    if (answering)
      for (const char* name : kPublicNames) hosts << kTarget << " " << name << "\n";
    hosts.close();
    dnsmasq = std::make_unique<Background>(
        *target, std::vector<std::string>{
                     "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                     "--no-resolv", "--no-hosts", "--addn-hosts=" + (dir() / "hosts").string(),
                     std::string("--listen-address=") + kResolver, "--bind-interfaces", "--port=53",
                     "--user=root", "--pid-file=", "--local=/test/"});
    // Up once it answers on its port.
    for (int i = 0; i < 200; ++i) {
      std::string out;
      target->run({"ss", "-Hlun", std::string("src ") + kResolver + ":53"}, &out);
      if (out.find(kResolver) != std::string::npos) return;
      QThread::msleep(50);
    }
    FAIL() << "dnsmasq did not start";
  }

  void touch(const char* name) const {
    QFile file(program.probe.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  void expectOutput(const QByteArray& needle, int limitMs = 120000) {
    ASSERT_TRUE(program.waitFor(running, output, needle, limitMs))
        << needle.toStdString() << "\n"
        << output.toStdString() << program.bridgeLog();
  }
  // Runs one check in the program and gives its report's lines.
  std::vector<std::string> check() {
    ++checks;
    touch("check");
    const std::string done = "PROBE checked " + std::to_string(checks) + "\n";
    EXPECT_TRUE(program.waitFor(running, output, QByteArray::fromStdString(done), 120000))
        << output.toStdString();
    std::vector<std::string> lines;
    const std::string prefix = "PROBE check " + std::to_string(checks) + " ";
    for (const QByteArray& line : output.split('\n')) {
      const std::string text = line.toStdString();
      if (text.rfind(prefix, 0) == 0) lines.push_back(text.substr(prefix.size()));
    }
    return lines;
  }
  struct Quality {
    long carriers = -1;
    long long rx = -1;
    std::string generation;
  };
  // One sample of the core's quality figures as the program reads them.
  Quality quality() {
    ++samples;
    touch("quality");
    const QByteArray needle = "PROBE quality ";
    program.readUntil(
        running, output, [&] { return output.count(needle) >= samples; }, 120000);
    Quality q;
    const qsizetype at = output.lastIndexOf(needle);
    if (output.count(needle) < samples || at < 0) {
      ADD_FAILURE() << "no quality sample\n" << output.toStdString();
      return q;
    }
    const QByteArray line = output.mid(at, output.indexOf('\n', at) - at);
    char generation[64] = {};
    if (std::sscanf(line.constData(), "PROBE quality carriers=%ld rx=%lld tx=%*d generation=%63s",
                    &q.carriers, &q.rx, generation) != 3)
      ADD_FAILURE() << line.toStdString();
    q.generation = generation;
    return q;
  }
  static std::string last(const std::vector<std::string>& lines) {
    return lines.empty() ? std::string() : lines.back();
  }
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  static long tookMs(const std::vector<std::string>& lines) {
    for (const auto& l : lines)
      if (l.rfind("took_ms: ", 0) == 0) return std::stol(l.substr(9));
    return -1;
  }

  std::unique_ptr<Background> dnsmasq;
  TraceService traces;
  QProcess running;
  QByteArray output;
  int checks = 0;
  int samples = 0;
};

TEST_F(ConnectionCheckRoad, VerdictsOfTheLiveConnection) {
  // One trace address refuses: the other's trace counts.
  std::ofstream(dir() / (std::string("403-") + kTraceA)).close();
  QProcessEnvironment env;
  env.insert("TOLVAN_PROBE_DIR", program.probe.path());
  env.insert("TOLVAN_PROBE_SERVICE", kService);
  env.insert("TOLVAN_PROBE_CHECKS", "1");
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_NO_FATAL_FAILURE(expectOutput("PROBE connect "));
  ASSERT_TRUE(output.contains("PROBE connect true")) << output.toStdString();

  // Every name resolves through the tunnel; the exit is the node's side.
  auto lines = check();
  EXPECT_TRUE(has(lines, "verdict: working")) << joined(lines);
  EXPECT_TRUE(has(lines, "adapter: ready")) << joined(lines);
  EXPECT_TRUE(has(lines, "dns_scope: full")) << joined(lines);
  EXPECT_TRUE(has(lines, "exit: 203.0.113.201 (DE)")) << joined(lines);
  EXPECT_EQ(last(lines), "routes: tunnel") << joined(lines);

  // A download through the tunnel shows in the core's figures, within one tunnel.
  const Quality before = quality();
  std::string fetched;
  ASSERT_EQ(ns.host->run(
                {"curl", "-s", "-S", "-f", "--noproxy", "*", "--max-time", "60", "-o", "/dev/null",
                 "-w", "%{size_download}", std::string("http://") + kTarget + ":8080/body.bin"},
                &fetched),
            0)
      << fetched;
  ASSERT_EQ(fetched, std::to_string(body.size()));
  const Quality after = quality();
  EXPECT_GE(after.carriers, 1);
  EXPECT_GE(after.rx - before.rx, static_cast<long long>(body.size()))
      << before.rx << " -> " << after.rx;
  EXPECT_NE(after.generation, "-");
  EXPECT_EQ(after.generation, before.generation);

  // The public names refused: DNS is blocked for them alone.
  ASSERT_NO_FATAL_FAILURE(startResolver(false));
  lines = check();
  EXPECT_TRUE(has(lines, "verdict: dnsBlocked")) << joined(lines);
  EXPECT_TRUE(has(lines, "advice: reconnect")) << joined(lines);
  EXPECT_TRUE(has(lines, "dns_scope: ownOnly")) << joined(lines);
  ASSERT_NO_FATAL_FAILURE(startResolver(true));

  // A trace that holds its answer is no answer after 6 s; the API still
  // answers through the tunnel.
  std::ofstream(dir() / "hold").close();
  lines = check();
  fs::remove(dir() / "hold");
  EXPECT_GE(tookMs(lines), 6000) << joined(lines);
  EXPECT_LT(tookMs(lines), 30000) << joined(lines);
  EXPECT_TRUE(has(lines, "verdict: working")) << joined(lines);
  for (const auto& l : lines) EXPECT_NE(l.rfind("exit: ", 0), 0u) << l;

  // The capture routes deleted: traffic bypasses the tunnel.
  std::string routes;
  ns.host->run({"ip", "-4", "route", "show"}, &routes);
  int deleted = 0;
  for (const QByteArray& line : QByteArray::fromStdString(routes).split('\n')) {
    if (!line.contains("dev TolvanVPN") || line.contains("proto kernel")) continue;
    std::vector<std::string> args = {"ip", "-4", "route", "del"};
    for (const QByteArray& word : line.simplified().split(' ')) args.push_back(word.toStdString());
    if (ns.host->run(args) == 0) ++deleted;
  }
  ASSERT_GT(deleted, 0) << routes;
  lines = check();
  EXPECT_TRUE(has(lines, "verdict: trafficBypassesVpn")) << joined(lines);
  EXPECT_TRUE(has(lines, "advice: reconnect")) << joined(lines);
  EXPECT_TRUE(has(lines, "leak: yes")) << joined(lines);
  EXPECT_TRUE(has(lines, "leak_reason: routes")) << joined(lines);
  EXPECT_EQ(last(lines), "routes: bypass") << joined(lines);

  // Stopped, with the computer's link down: no internet on the device.
  ASSERT_NO_FATAL_FAILURE(touch("go"));
  ASSERT_NO_FATAL_FAILURE(expectOutput("PROBE disconnect "));
  ASSERT_EQ(ns.host->run({"ip", "link", "set", "tva0", "down"}), 0);
  lines = check();
  EXPECT_TRUE(has(lines, "verdict: noDeviceInternet")) << joined(lines);
  EXPECT_TRUE(has(lines, "advice: checkDeviceNetwork")) << joined(lines);
  EXPECT_TRUE(has(lines, "without_vpn: FAIL")) << joined(lines);
  ASSERT_NO_FATAL_FAILURE(touch("quit"));
  EXPECT_TRUE(running.waitForFinished(60000)) << output.toStdString();
}

// A speed test of the running program measures a point in the target
// namespace behind a delay line from the node, which only the tunnel
// reaches: HTTPS on 19443 at an IPv4 literal, with the lease's certificate.
class SpeedRoad : public ConnectionCheckRoad {
 protected:
  static constexpr const char* kPoint = "192.0.2.2";
  void SetUp() override {
    speedPoints = {std::string(kPoint) + "@target"};
    ConnectionCheckRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    testbed::DelayLineOptions options;
    options.delay = std::chrono::milliseconds(10);
    options.addressA = "192.0.2.1/24";
    options.addressB = std::string(kPoint) + "/24";
    options.record = true;
    line = std::make_unique<testbed::DelayLine>(*ns.peer, *target, options);
    ASSERT_TRUE(line->ok()) << line->error();
  }
  void TearDown() override {
    ConnectionCheckRoad::TearDown();
    line.reset();
  }
  std::unique_ptr<testbed::DelayLine> line;
};

TEST_F(SpeedRoad, AnAgentTestThroughTheTunnelMeasuresThePointAndGivesTheLeaseBack) {
  QProcessEnvironment env;
  env.insert("TOLVAN_PROBE_DIR", program.probe.path());
  env.insert("TOLVAN_PROBE_SERVICE", kService);
  env.insert("TOLVAN_PROBE_CHECKS", "1");
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_NO_FATAL_FAILURE(expectOutput("PROBE connect "));
  ASSERT_TRUE(output.contains("PROBE connect true")) << output.toStdString();

  ASSERT_NO_FATAL_FAILURE(touch("speed"));
  ASSERT_NO_FATAL_FAILURE(expectOutput("PROBE speed ", 120000));
  const qsizetype at = output.indexOf("PROBE speed ") + 12;
  const Json props =
      Json::parse(output.mid(at, output.indexOf('\n', at) - at).toStdString(), nullptr, false);
  ASSERT_TRUE(props.is_object()) << output.toStdString();
  EXPECT_EQ(props.value("result", ""), "ok") << props.dump();
  EXPECT_GT(props.value("down_kbps", 0), 0) << props.dump();
  EXPECT_GT(props.value("bytes_down", 0), 0) << props.dump();
  EXPECT_TRUE(props.contains("rtt_ms")) << props.dump();
  EXPECT_TRUE(backend->account()["speed_leases"].empty()) << "the lease was given back";

  // The point saw the node's end of the delay line, and the download crossed it.
  const Json points = backend->call("GET", "/_testbed/speed-points");
  ASSERT_EQ(points.size(), 1u) << points.dump();
  EXPECT_EQ(points[0]["url"], std::string("https://") + kPoint + ":19443");
  bool downloaded = false;
  for (const auto& entry : points[0]["log"]) {
    EXPECT_EQ(entry["peer"], "192.0.2.1") << entry.dump();
    downloaded |= entry["target"].get<std::string>().rfind("/download?bytes=", 0) == 0 &&
                  entry["status"] == 200;
  }
  EXPECT_TRUE(downloaded) << points.dump();
  size_t payload = 0;
  for (const auto& packet : line->packets())
    if (!packet.fromA && packet.sourcePort == 19443) payload += packet.payload;
  EXPECT_GE(payload, static_cast<size_t>(props.value("bytes_down", 0))) << "bytes over the line";

  ASSERT_NO_FATAL_FAILURE(touch("go"));
  ASSERT_NO_FATAL_FAILURE(expectOutput("PROBE disconnect "));
  ASSERT_NO_FATAL_FAILURE(touch("quit"));
  EXPECT_TRUE(running.waitForFinished(60000)) << output.toStdString();
}

}  // namespace
}  // namespace tolvan::test
