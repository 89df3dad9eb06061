// The service against a real WireGuard peer (wireguard-go in a node
// namespace), run as installs run it in a client namespace: with exactly the
// unit's capability sets (setpriv, from the unit's own lines), in a cgroup
// named as the unit's, told of its manager's socket. Callers of other local
// uids (numeric, with no entry in /etc/passwd) are taken with setpriv:
// another user's calls while the owner's connect is under way.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/prctl.h>

#include <QElapsedTimer>
#include <QProcess>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/channels/service_socket.h"
#include "tests/e2e/unit_service.h"
#include "tests/service/daemon/as_unit.h"
#include "tests/support/namespace_host.h"
#include "tests/support/wait_until.h"

namespace tolvan::service {
namespace {

namespace fs = std::filesystem;

// The group the service lets in, by number (no test edits the group file).
constexpr const char* kAccessGid = "61990";
constexpr const char* kOwnerUid = "61031";
constexpr const char* kOtherUid = "61032";

// Answers each HTTP request with the address it came from.
constexpr const char* kHttpTarget = R"(
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = self.client_address[0].encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(('10.99.0.1', 8080), H).serve_forever()
)";

// The client's resolver: it says "held" for each query and answers none
// until a line comes on its input, then every one (the node's name is
// 10.94.0.1): the connect, which resolves its endpoint first, stays under
// way for as long as the test needs.
constexpr const char* kHeldResolver = R"(
import select, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("listening", flush=True)
held, released, inputs = [], False, [s, sys.stdin]
def answer(q, peer):
    i = 12
    while q[i] != 0:
        i += q[i] + 1
    a = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\x5e\x00\x01" if q[i+1:i+3] == b"\x00\x01" else b""
    s.sendto(q[:2] + b"\x81\x80\x00\x01" + (b"\x00\x01" if a else b"\x00\x00") + b"\x00\x00\x00\x00" + q[12:i+5] + a, peer)
while True:
    ready = select.select(inputs, [], [])[0]
    if sys.stdin in ready:
        if not sys.stdin.readline():
            inputs.remove(sys.stdin)
        released = True
        for q, peer in held:
            answer(q, peer)
        held = []
    if s in ready:
        q, peer = s.recvfrom(4096)
        if released:
            answer(q, peer)
        else:
            held.append((q, peer))
            print("held", flush=True)
)";

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program whose output is read line by line, ended with the test.
struct Program {
  QProcess process;
  QByteArray pending;

  bool start(const QString& program, const QStringList& args, bool withErrors = false,
             const test::AsUnit* unit = nullptr) {
    if (withErrors) process.setProcessChannelMode(QProcess::MergedChannels);
    const auto dies = [] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); };
    if (unit) {
      auto env = QProcessEnvironment::systemEnvironment();
      unit->addTo(env);
      process.setProcessEnvironment(env);
      unit->placeIn(process, dies);
    } else {
      process.setChildProcessModifier(dies);
    }
    process.start(program, args);
    return process.waitForStarted(test::kEventDeadlineMs);
  }
  // The next line of its output that starts with `prefix`; empty when none comes in time.
  std::string next(const std::string& prefix) {
    QElapsedTimer waited;
    waited.start();
    for (;;) {
      for (int nl = pending.indexOf('\n'); nl >= 0; nl = pending.indexOf('\n')) {
        const std::string line = pending.left(nl).toStdString();
        pending.remove(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      if (waited.elapsed() > 2 * test::kEventDeadlineMs) return {};
      if (process.state() == QProcess::NotRunning && process.bytesAvailable() == 0) return {};
      process.waitForReadyRead(100);
      pending += process.readAllStandardOutput();
    }
  }
  void say(const std::string& line) {
    process.write(QByteArray::fromStdString(line + "\n"));
    process.waitForBytesWritten(test::kEventDeadlineMs);
  }
  void end() {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(test::kEventDeadlineMs)) {
      process.kill();
      process.waitForFinished(test::kEventDeadlineMs);
    }
  }
  ~Program() { end(); }
};

// A caller of `uid` in the service's group: a window's one connection.
QStringList asUser(const char* uid) {
  return {"--reuid=" + QString(uid),
          "--regid=" + QString(uid),
          "--groups=" + QString(kAccessGid),
          "--",
          SERVICE_CALL,
          QString::fromStdString(channels::ServiceSocketPath())};
}

bool ownMachineFolders() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" /run/tolvan-vpnd ") != std::string::npos) return true;
  return false;
}

class DaemonWireGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::haveNetAdmin()) GTEST_SKIP() << "the service runs as root";
    if (!ownMachineFolders())
      GTEST_SKIP() << "needs machine folders of its own: run it under CTest";
    dir = fs::temp_directory_path() / ("tolvan-daemon-wg-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(ns.make("dwg", "tdw", "10.94.0"));
    for (const auto& cmd :
         std::vector<std::vector<std::string>>{{"ip", "link", "set", "lo", "up"},
                                               {"ip", "addr", "add", "10.94.0.1/24", "dev", "tdw1"},
                                               {"ip", "addr", "add", "10.99.0.1/32", "dev", "lo"}})
      ASSERT_EQ(ns.peer->run(cmd), 0);
    ASSERT_TRUE(target.start("ip", {"netns", "exec", QString::fromStdString(ns.peer->name()),
                                    "python3", "-c", kHttpTarget}));
    ASSERT_TRUE(test::waitUntil([&] { return curl() == "10.94.0.2"; }))
        << "before any tunnel the target sees the client's own address";

    // The node: wireguard-go with the client's key as its one peer.
    ASSERT_EQ(testbed::runCommand({"sh", "-c",
                                   "cd '" + dir.string() +
                                       "' && for k in node client; do wg genkey > $k.key && "
                                       "wg pubkey < $k.key > $k.pub; done"}),
              0);
    node = "wgd" + std::to_string(::getpid());
    ASSERT_TRUE(nodeEngine.start("ip", {"netns", "exec", QString::fromStdString(ns.peer->name()),
                                        "wireguard-go", "-f", QString::fromStdString(node)}));
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists("/run/wireguard/" + node + ".sock"); }));
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"wg", "set", node, "listen-port", "51820", "private-key", (dir / "node.key").string(),
              "peer", key("client.pub"), "allowed-ips", "10.66.0.2/32"},
             {"ip", "addr", "add", "10.66.0.1/24", "dev", node},
             {"ip", "link", "set", node, "up"}})
      ASSERT_EQ(ns.peer->run(cmd), 0);

    // The client's resolver, which the service reads: this test's own.
    const fs::path resolv = dir / "resolv.conf";
    std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    ASSERT_EQ(::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    resolvMounted = true;
    ASSERT_TRUE(resolver.start("ip", {"netns", "exec", QString::fromStdString(ns.host->name()),
                                      "python3", "-c", kHeldResolver}));
    ASSERT_FALSE(resolver.next("listening").empty());

    // The service in the client namespace, in this test's mounts (nsenter,
    // not `ip netns exec`, whose own /sys lacks the cgroup tree), as its
    // unit starts it.
    const auto unitFile = test::UnitFile::read(TOLVAN_UNIT);
    ASSERT_FALSE(unitFile.get("CapabilityBoundingSet").empty()) << TOLVAN_UNIT;
    ASSERT_TRUE(unit.make(dir));
    ASSERT_TRUE(service.start("nsenter",
                              QStringList{"--net=/run/netns/" +
                                              QString::fromStdString(ns.host->name()),
                                          "--"} +
                                  unitFile.setpriv() +
                                  QStringList{TOLVAN_DAEMON, "--access-group=" + QString(kAccessGid)},
                              true, &unit));
    ASSERT_EQ(unit.next(2 * test::kEventDeadlineMs), "READY=1") << serviceLog();
    ASSERT_TRUE(fs::exists(channels::ServiceSocketPath()));
  }

  void TearDown() override {
    owner.end();
    other.end();
    service.end();
    resolver.end();
    nodeEngine.end();
    target.end();
    if (resolvMounted) ::umount2("/etc/resolv.conf", MNT_DETACH);
    if (!node.empty()) fs::remove("/run/wireguard/" + node + ".sock");
    if (!dir.empty()) fs::remove_all(dir);
  }

  std::string key(const std::string& name) const {
    std::string text = readFile(dir / name);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::string curl() const {
    return ns.run({"curl", "-s", "--max-time", "5", "http://10.99.0.1:8080/"});
  }
  std::string serviceLog() {
    service.pending += service.process.readAll();
    return service.pending.toStdString();
  }

  fs::path dir;
  test::NamespaceHost ns;
  std::string node;
  bool resolvMounted = false;
  test::AsUnit unit;
  Program target, nodeEngine, resolver, service, owner, other;
};

// The command name of `pid`.
std::string commandOf(pid_t pid) {
  std::string name = readFile("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// While the owner's connect is under way (its endpoint's name not yet
// answered), another user's status and stop are refused at once and stop
// nothing; the connect then ends and the owner's tunnel carries traffic.
TEST_F(DaemonWireGuardTest, AnotherUserCannotStopTheOwnersConnectUnderWay) {
  const fs::path config = dir / "owner.conf";
  std::ofstream(config) << "[Interface]\nPrivateKey = " << key("client.key")
                        << "\nAddress = 10.66.0.2/24\n\n[Peer]\nPublicKey = " << key("node.pub")
                        << "\nEndpoint = wg-node.test:51820\nAllowedIPs = 0.0.0.0/0\n";
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_TRUE(owner.start("setpriv", asUser(kOwnerUid)));
  owner.say("com.tolvanvpn.vpn wireguardConnect config=@" + config.string());
  ASSERT_FALSE(resolver.next("held").empty()) << "the connect never looked up its endpoint\n"
                                              << serviceLog();

  ASSERT_TRUE(other.start("setpriv", asUser(kOtherUid)));
  other.say("com.tolvanvpn.vpn status");
  EXPECT_EQ(other.next("status"), "status error NOT_OWNER");
  other.say("com.tolvanvpn.vpn wireguardDisconnect");
  EXPECT_EQ(other.next("wireguardDisconnect"), "wireguardDisconnect error NOT_OWNER")
      << "a stop that waits behind the connect would end the owner's tunnel after it";

  resolver.say("answer");
  ASSERT_EQ(owner.next("wireguardConnect"), "wireguardConnect ok") << serviceLog();
  // The engine runs below the unit's cgroup, beside the service.
  const auto engines = unit.processesIn("wireguard");
  ASSERT_EQ(engines.size(), 1u) << serviceLog();
  EXPECT_EQ(commandOf(engines.front()), "wireguard-go");
  EXPECT_EQ(test::cgroupOfProcess(pid_t(service.process.processId())), unit.cgroup() + "/daemon");
  // Its network work's log (off the journal: the state folder's, below the
  // data home the service inherits) speaks of this system's programs.
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const fs::path state = dataHome && dataHome[0] == '/' ? dataHome : "/var/lib";
  const std::string bridgeLog = readFile(state / "TolvanVPN" / "log" / "vpn_bridge.log");
  EXPECT_NE(bridgeLog.find("using wireguard-go"), std::string::npos) << bridgeLog;
  for (const char* word : {"Windows", ".exe", "Win32"})
    EXPECT_EQ(bridgeLog.find(word), std::string::npos) << word << " in\n" << bridgeLog;
  EXPECT_TRUE(test::waitUntil([&] { return curl() == "10.66.0.2"; }))
      << "the owner's tunnel carries no traffic: " << curl() << "\n"
      << serviceLog();
  owner.say("com.tolvanvpn.vpn wireguardStatus");
  EXPECT_EQ(owner.next("wireguardStatus"), "wireguardStatus ok connected");
  other.say("com.tolvanvpn.vpn status");
  EXPECT_EQ(other.next("status"), "status error NOT_OWNER") << "the owner's tunnel runs";

  owner.say("com.tolvanvpn.vpn wireguardDisconnect");
  EXPECT_EQ(owner.next("wireguardDisconnect"), "wireguardDisconnect ok");
  EXPECT_TRUE(test::waitUntil([&] { return curl() == "10.94.0.2"; }));
}

}  // namespace
}  // namespace tolvan::service
