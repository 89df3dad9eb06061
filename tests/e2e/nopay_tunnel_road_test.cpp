// The trial's tunnel on the road, in the bed of app_bed.h: the probe's app
// library drives the trial's tunnel bridge over the real program's core
// channel. The backend's trial connect signs a profile for the test node
// for the trial's own key, which sshd takes (the bed's device seed). HTTPS
// check sites in the target namespace log each request's peer: the node's
// address for what came through the tunnel, the computer's own for what
// came directly (the node forwards only once the test lets it).

#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include "tests/e2e/app_bed.h"
#include "tests/e2e/trace_service.h"

namespace tolvan::test {
namespace {

constexpr const char* kNodeSide = "203.0.113.201";  // the node's address toward the targets
constexpr const char* kClient = "10.236.0.2";
constexpr const char* kSites[] = {"203.0.113.71", "203.0.113.72", "203.0.113.73",
                                  "203.0.113.74", "203.0.113.75", "203.0.113.76"};
constexpr const char* kTrialKeyId = "nopay-road-key";

// Answers every HEAD and GET with 200 (GET "/big": 3,000,000 bytes) and logs
// "<site> <peer> <method> <path>" per request.
constexpr const char* kSiteScript = R"py(
import http.server, os, ssl, sys, threading
folder, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()
class Site(http.server.BaseHTTPRequestHandler):
    def note(self):
        with lock, open(os.path.join(folder, "peers.log"), "a") as log:
            log.write("%s %s %s %s\n" % (self.server.server_address[0], self.client_address[0],
                                         self.command, self.path))
    def answer(self, body):
        self.note()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        return body
    def do_HEAD(self):
        self.answer(b"ok")
    def do_GET(self):
        self.wfile.write(self.answer(b"\0" * 3000000 if self.path == "/big" else b"ok"))
    def log_message(self, *args): pass
def serve(address):
    server = http.server.ThreadingHTTPServer((address, 443), Site)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()
for a in sys.argv[4:]:
    threading.Thread(target=serve, args=(a,), daemon=True).start()
threading.Event().wait()
)py";

std::string site(int i, const char* path = "/") {
  return std::string("https://") + kSites[i] + path;
}

class NopayTunnelRoad : public AppBed {
 protected:
  void SetUp() override {
    deploymentExtra["nopay_check_targets"] = {{"foreign", Json::array({site(0), site(1)})},
                                              {"video", site(2)},
                                              {"social", site(3)},
                                              {"messenger", site(4)},
                                              {"speed", site(5, "/big")},
                                              {"local_direct", {{"ru", site(5)}}}};
    ASSERT_NO_FATAL_FAILURE(makeBed(NOPAY_PROBE, "ntr"));
    ASSERT_NO_FATAL_FAILURE(seedTrialKey());
    sitesDir = www.parent_path() / "sites";
    fs::create_directories(sitesDir);
    ASSERT_NO_FATAL_FAILURE(
        sites.start(*target, "tvt1", sitesDir, ns.host->etcFolder(),
                    std::vector<std::string>(std::begin(kSites), std::end(kSites)), kSiteScript));
    for (const char* address : kSites) ASSERT_NO_FATAL_FAILURE(awaitListening(address));
    before = machineState();
  }
  void TearDown() override {
    if (running.state() != QProcess::NotRunning) {
      running.kill();
      running.waitForFinished(10000);
    }
    sites.stop();
    AppBed::TearDown();
  }

  // The trial's identity in the secure store: the bed's device seed, which
  // sshd knows under the login the backend derives from its key.
  void seedTrialKey() const {
    const QString path = program.home.filePath("Tolvan/tolvan_vpn/secure/secure_store.json");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    Json store = Json::parse(file.readAll().toStdString());
    store["tolvan.orvix.device.ed25519.v2.nopay"] =
        Json{{"key_id", kTrialKeyId}, {"seed", orvix::protocol::EncodeBase64(seed)}}.dump();
    file.resize(0);
    file.seek(0);
    file.write(QByteArray::fromStdString(store.dump()));
  }

  void awaitListening(const char* address) const {
    for (int i = 0; i < 400; ++i) {
      std::string out;
      target->run({"ss", "-Htln", std::string("src ") + address + ":443"}, &out);
      if (out.find(address) != std::string::npos) return;
      QThread::msleep(50);
    }
    FAIL() << "no site at " << address;
  }

  // A trial started at the backend and its connect's signed profile, in a file.
  std::string trialEnvelope() {
    const auto started = backend->request("POST", "/nopay/start", {{"attempt_id", "att-road"}});
    EXPECT_EQ(started.status, 200) << started.body.dump();
    const Json& data = started.body["data"];
    const std::string trial =
        std::to_string(data.value("trial_id", 0)) + ":" + data.value("trial_secret", "");
    const std::string key = orvix::protocol::AuthorizedKey(
        orvix::protocol::Ed25519PublicKey(ssh::crypto::ed25519PublicFromSeed(seed)));
    const auto connected = backend->request("POST", "/nopay/connect",
                                            {{"request_id", "req-road"},
                                             {"mode", "single"},
                                             {"key_id", kTrialKeyId},
                                             {"public_key", key}},
                                            {{"X-Nopay-Trial", trial}});
    EXPECT_EQ(connected.status, 200) << connected.body.dump();
    const fs::path path = www.parent_path() / "envelope.json";
    std::ofstream(path) << connected.body["data"]["envelope"].dump();
    return path.string();
  }

  void startProgram() {
    QProcessEnvironment env;
    env.insert("TOLVAN_PROBE_DIR", program.folder.path());
    env.insert("TOLVAN_PROBE_TRIAL_BASE", backend->base());
    output.clear();
    commands = 0;
    ASSERT_TRUE(program.start(running, ns.host->name(), env));
    ASSERT_NO_FATAL_FAILURE(expectOutput("PROBE ready 1\n"));
  }
  // Waits until the output holds `needle` at or after `from`.
  void expectOutput(const QByteArray& needle, qsizetype from = 0, int limitMs = 60000) {
    QElapsedTimer waited;
    waited.start();
    while (output.indexOf(needle, from) < 0 && waited.elapsed() < limitMs &&
           running.state() == QProcess::Running) {
      running.waitForReadyRead(50);
      output += running.readAll();
    }
    output += running.readAll();
    ASSERT_GE(output.indexOf(needle, from), 0)
        << needle.toStdString() << "\n"
        << output.toStdString() << program.bridgeLog() << sshd->nodeLog();
  }
  // Runs one command in the program and gives its answer.
  std::string command(const std::string& line, int limitMs = 60000) {
    const std::string done = "PROBE did " + std::to_string(++commands) + " ";
    {
      // Whole or not at all: the probe reads the file as soon as it exists.
      std::ofstream(program.folder.filePath("cmd.part").toStdString()) << line << "\n";
    }
    fs::rename(program.folder.filePath("cmd.part").toStdString(),
               program.folder.filePath("cmd").toStdString());
    const QByteArray needle = QByteArray::fromStdString(done);
    if (!program.waitFor(running, output, needle, limitMs)) {
      ADD_FAILURE() << "no answer to " << line << "\n" << output.toStdString();
      return {};
    }
    const qsizetype at = output.indexOf(needle) + needle.size();
    while (output.indexOf('\n', at) < 0 && program.waitFor(running, output, "\n", 1000)) {
    }
    return output.mid(at, output.indexOf('\n', at) - at).toStdString();
  }

  // The sites' log lines from `from` on: the peer of each request.
  std::vector<std::string> peersSince(std::size_t from) const {
    std::ifstream log(sitesDir / "peers.log");
    std::vector<std::string> peers;
    std::string line;
    for (std::size_t i = 0; std::getline(log, line); ++i)
      if (i >= from) peers.push_back(line);
    return peers;
  }
  static std::string peerOf(const std::string& line) {
    const auto a = line.find(' ');
    return line.substr(a + 1, line.find(' ', a + 1) - a - 1);
  }

  TraceService sites;
  fs::path sitesDir;
  std::string before;
  QProcess running;
  QByteArray output;
  int commands = 0;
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
  EXPECT_EQ(command("state"), "active=0");
  EXPECT_FALSE(targetReachable());
  EXPECT_EQ(machineState(), before);
}

TEST_F(NopayTunnelRoad, ChecksGoThroughTheNodeAndTheAfterTestCheckGoesDirect) {
  const std::string envelope = trialEnvelope();
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_EQ(command("start " + envelope), "ok");
  const std::string checked = command("checks", 120000);
  ASSERT_EQ(checked.rfind("pass ", 0), 0u) << checked << "\n" << output.toStdString();
  const Json confirm = Json::parse(checked.substr(5, checked.find(" mbps=") - 5), nullptr, false);
  for (const char* key : {"foreign", "video", "social", "messenger", "local_direct", "ru_direct"})
    EXPECT_EQ(confirm[key].value("ok", false), true) << key << " " << checked;
  std::vector<std::string> peers = peersSince(0);
  ASSERT_FALSE(peers.empty());
  for (const auto& line : peers) EXPECT_EQ(peerOf(line), kNodeSide) << line;
  EXPECT_TRUE(std::any_of(peers.begin(), peers.end(), [](const std::string& l) {
    return l.find("GET /big") != std::string::npos;
  }));

  ASSERT_EQ(command("stop"), "ok");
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
  EXPECT_GE(output.indexOf(R"("candidate":"closed","region":"","ok":false)"), 0);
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

}  // namespace
}  // namespace tolvan::test
