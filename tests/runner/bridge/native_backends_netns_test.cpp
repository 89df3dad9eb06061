// The OpenVPN and WireGuard backends against real engines: a client namespace
// whose default route leaves through a veth pair to a node namespace, where
// an openvpn server or a wireguard-go peer and an HTTP target run. The
// target answers with the address it sees, which tells whether the request
// came through the tunnel.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "app/services/vpn_protocol/openvpn_profile.h"
#include "app/services/vpn_protocol/wireguard_config.h"
#include "platform/svc/cgroup.h"
#include "platform/svc/process.h"
#include "runner/bridge/process_utils.h"
#include "runner/bridge/protected_config.h"
#include "runner/bridge/tunnel_service.h"
#include "runner/bridge/vpn_bridge.h"
#include "runner/bridge/wireguard_tunnel.h"
#include "runner/netctl/reconnect_hold.h"
#include "testbed/netns/netns.h"
#include "testbed/netns/udp_capture.h"
#include "tests/runner/namespace_host.h"
#include "tests/support/hostile_openvpn_profiles.h"
#include "tests/support/wait_until.h"

namespace tolvan::runner {
namespace {

namespace fs = std::filesystem;
using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodResponse;
using Clock = std::chrono::steady_clock;

constexpr const char* kBackendTarget = "http://10.99.0.1:8080/";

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
http.server.HTTPServer(('0.0.0.0', 8080), H).serve_forever()
)";

std::string readBackendFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename F>
bool backendEventually(F done) {
  return tolvan::test::waitUntil(std::move(done));
}

svc::Process spawn(std::vector<std::string> argv, const fs::path& output = {}) {
  svc::SpawnOptions options;
  options.argv = std::move(argv);
  options.outputFile = output;
  options.newProcessGroup = true;
  int error = 0;
  return svc::Process::spawn(options, error);
}

// SIGKILL to every process whose command line is `argv`; how many there were.
int killAll(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const auto& word : argv) wanted += word + '\0';
  int killed = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (readBackendFile(entry.path() / "cmdline") != wanted) continue;
    if (::kill(std::stoi(name), SIGKILL) == 0) ++killed;
  }
  return killed;
}

int sh(const std::string& script, std::string* output = nullptr) {
  return testbed::runCommand({"sh", "-c", script}, output);
}

class NativeBackendsNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root";
    dir = fs::temp_directory_path() /
          ("tolvan-native-ns-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "vpn");
    fs::create_directories(dir / "data");
    ASSERT_TRUE(ns.make("nbk", "tvn", "10.93.0"));
    for (const auto& cmd :
         std::vector<std::vector<std::string>>{{"ip", "link", "set", "lo", "up"},
                                               {"ip", "addr", "add", "10.93.0.1/24", "dev", "tvn1"},
                                               {"ip", "addr", "add", "10.99.0.1/32", "dev", "lo"}})
      ASSERT_EQ(ns.peer->run(cmd), 0);
    // An address still in duplicate detection would change under the snapshots.
    ASSERT_TRUE(backendEventually([&] {
      const std::string six = ns.run({"ip", "-6", "addr", "show", "dev", "tvn0"});
      return six.find("inet6 fe80") != std::string::npos &&
             six.find("tentative") == std::string::npos;
    }));
    target =
        spawn({"/usr/sbin/ip", "netns", "exec", ns.peer->name(), "python3", "-c", kHttpTarget});
    ASSERT_TRUE(target.valid());
    ASSERT_TRUE(backendEventually([&] { return !curl().empty(); }));
    ASSERT_EQ(curl(), "10.93.0.2");  // before any tunnel: straight over the veth pair

    ns.host->enter([&] {
      VpnBridge::Options options;
      netcfg::LinuxOptions linux;
      linux.resolvedBus = "none";
      options.net = netcfg::linuxNetConfig(linux);
      options.dnsRecord = folderRecord((dir / "values").string());
      options.vpnDir = dir / "vpn";
      options.programDataDir = dir / "data";
      options.legacyConfigDir = dir / "legacy";
      options.machineIdFile = dir / "machine-id";
      options.services = svc::processServiceManager(dir / "services", ChildJob());
      options.serviceWaits.poll = std::chrono::milliseconds(20);
      options.serviceWaits.running = std::chrono::milliseconds(3000);
      options.wireguardAdapter = wireguardAdapter;
      options.awgAdapter = awgAdapter;
      bridge = VpnBridge::Create(options);
    });
  }
  void TearDown() override {
    if (bridge) ns.host->enter([&] { bridge->Shutdown(); });
    bridge.reset();
    // A peer that ends by itself takes its configuration socket along.
    for (svc::Process* process : {&target, &server}) {
      if (!process->valid()) continue;
      process->kill(SIGTERM);
      if (!process->wait(std::chrono::milliseconds(3000))) process->kill(SIGKILL);
      process->wait(std::chrono::milliseconds(3000));
    }
    fs::remove_all(dir);
  }

  // Sends a call from inside the client namespace, so its worker runs there.
  MethodResponse call(const std::string& method, const std::string& config = {}) {
    std::promise<MethodResponse> promise;
    auto future = promise.get_future();
    EncodableValue args;
    if (!config.empty()) args = EncodableMap{{EncodableValue("config"), EncodableValue(config)}};
    ns.host->enter([&] {
      bridge->HandleVpnCall(
          {method, args},
          std::make_unique<channels::MethodResult>(
              method, [&promise](std::optional<channels::ByteList> bytes) {
                promise.set_value(channels::MethodChannel::responseFromReply(bytes));
              }));
    });
    if (future.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
      ADD_FAILURE() << method << " was never answered";
      return {};
    }
    return future.get();
  }
  std::string status(const std::string& method) {
    const MethodResponse response = call(method);
    const auto* word = response.result.getIf<std::string>();
    return word ? *word : "(" + response.code + ")";
  }

  std::string curl() const { return ns.run({"curl", "-s", "--max-time", "3", kBackendTarget}); }

  // The route tables, addresses, filters and every link's DNS settings.
  std::string snapshot() {
    std::string out = ns.tables();
    ns.host->enter([&] {
      auto& net = bridge ? bridge->net() : *netcfg::systemNetConfig();
      for (const auto& link : net.interfaces().value) {
        const auto dns = net.interfaceDns(link.index);
        out += link.name + " dns:";
        for (const auto& server : dns.value.servers) out += " " + std::to_string(server.size());
        out += " " + dns.value.connectionSuffix + "\n";
      }
    });
    return out;
  }

  void expectNothingLeft(const std::string& before) {
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(bridge->state, kDisconnected);
    EXPECT_TRUE(bridge->activeProtocol.empty());
    EXPECT_TRUE(bridge->serverRouteAddress.empty());
    EXPECT_FALSE(bridge->engineProcess.valid());
  }

  // What these need that a network namespace's own /sys (ip netns exec) lacks.
  static constexpr const char* kNoCgroups =
      "no cgroup v2 hierarchy is mounted here: the hold lets an engine through by its cgroup";

  // An app's switch of tunnels: the hold is armed before the new engine
  // starts and names no node, so only the engine's own cgroup can let its
  // handshake out, to a server outside every range the hold permits. A plain
  // program's datagram to the same server must not reach the wire meanwhile.
  void connectThroughAnArmedHold(const std::string& method, const std::string& config,
                                 uint16_t enginePort) {
    testbed::UdpCapture capture(*ns.peer, "tvn1");
    ASSERT_TRUE(capture.ok());
    std::unique_ptr<ReconnectHold> hold;
    ns.host->enter([&] {
      hold = std::make_unique<ReconnectHold>(filter::nftablesEngine(), HoldSources::ofThisSystem(),
                                             systemHoldTimers(), [](const std::string&) {});
      std::string step;
      ASSERT_EQ(hold->ArmHold({}, 0, 1, false, step), 0) << step;
    });
    ASSERT_TRUE(hold && hold->armed());
    const MethodResponse connected = call(method, config);
    EXPECT_TRUE(connected.ok()) << connected.code << ": " << connected.message.value_or("");
    int code = -1;
    ns.host->enter([&] {
      svc::Process plain = spawn(
          {"/bin/bash", "-c", std::string("echo -n plain > /dev/udp/") + kPublicServer + "/41030"});
      ASSERT_TRUE(plain.valid());
      ASSERT_TRUE(plain.wait(std::chrono::seconds(20), &code));
    });
    EXPECT_EQ(code, 1) << "the hold let a plain program's datagram out";
    EXPECT_TRUE(hold->armed());
    ns.host->enter([&] { hold.reset(); });
    const auto engineSent = [&] {
      for (const auto& [port, payload] : capture.seen()) {
        if (port == enginePort) return true;
      }
      return false;
    };
    EXPECT_TRUE(backendEventually(engineSent)) << "no handshake of the engine on the wire";
    capture.stop();
    EXPECT_FALSE(capture.arrived(41030, "plain"));
  }

  // No systemd-resolved here: a program's query to the local network's
  // resolver must come out of the tunnel at the server's end (`tunnelDevice`
  // in the peer namespace), and none may reach the wire.
  void expectDnsOnlyThroughTheTunnel(const std::string& tunnelDevice) {
    testbed::UdpCapture wire(*ns.peer, "tvn1");
    testbed::UdpCapture tunnel(*ns.peer, tunnelDevice);
    ASSERT_TRUE(wire.ok() && tunnel.ok());
    ns.host->enter([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      testbed::sendUdp(fd, "10.93.0.1", 53, "query");
      ::close(fd);
    });
    EXPECT_TRUE(backendEventually([&] {
      for (const auto& [port, payload] : tunnel.seen()) {
        if (port == 53 && payload == "query") return true;
      }
      return false;
    })) << "the query never came out of the tunnel";
    tunnel.stop();
    wire.stop();
    EXPECT_FALSE(wire.arrived(53, "query")) << "a name query left beside the tunnel";
  }

  // The peer's address outside the local network (10.93.0.1 is in it, which
  // the hold permits to all), on the same veth pair.
  static constexpr const char* kPublicServer = "198.18.93.1";
  void addPublicServerAddress() {
    ASSERT_EQ(
        ns.peer->run({"ip", "addr", "add", std::string(kPublicServer) + "/24", "dev", "tvn1"}), 0);
    ASSERT_EQ(ns.host->run({"ip", "addr", "add", "198.18.93.2/24", "dev", "tvn0"}), 0);
  }

  fs::path dir;
  // Adapters of this run's own: their configuration sockets share one folder.
  const std::string wireguardAdapter = "tvw" + std::to_string(::getpid() % 100000);
  const std::string awgAdapter = "tva" + std::to_string(::getpid() % 100000);
  NamespaceHost ns;
  svc::Process target;
  svc::Process server;
  std::shared_ptr<VpnBridge> bridge;
};

// ---- OpenVPN ----

class OpenVpnNetnsTest : public NativeBackendsNetnsTest {
 protected:
  void SetUp() override {
    NativeBackendsNetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pki = dir / "pki";
    fs::create_directories(pki);
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string script = "set -e; cd '" + pki.string() + "'\n";
    script +=
        "printf 'extendedKeyUsage=serverAuth\\nkeyUsage=digitalSignature,keyAgreement\\n' > "
        "server.ext\n";
    script +=
        "printf 'extendedKeyUsage=clientAuth\\nkeyUsage=digitalSignature,keyAgreement\\n' > "
        "client.ext\n";
    for (const char* ca : {"ca", "other"}) {
      script += std::string("openssl req -x509") + key + " -keyout " + ca + ".key -out " + ca +
                ".crt -days 2 -subj /CN=" + ca + "\n";
    }
    // The server and the client of the test CA, and a client of another CA.
    for (const auto& [name, ca, ext] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"server", "ca", "server"},
             {"client", "ca", "client"},
             {"stranger", "other", "client"}}) {
      script += "openssl req" + key + " -keyout " + name + ".key -out " + name +
                ".csr -subj /CN=" + name + "\n";
      script += "openssl x509 -req -in " + name + ".csr -CA " + ca + ".crt -CAkey " + ca +
                ".key -CAcreateserial -days 2 -extfile " + ext + ".ext -out " + name + ".crt\n";
    }
    ASSERT_EQ(sh(script + " 2>/dev/null"), 0);

    std::ofstream(pki / "server.conf")
        << "dev " << serverAdapter() << "\ndev-type tun\ntopology subnet\n"
        << "server 10.67.0.0 255.255.255.0\nproto udp\nport 1194\nmultihome\n"
        << "ca ca.crt\ncert server.crt\nkey server.key\ndh none\n"
        << "push \"redirect-gateway def1\"\nkeepalive 10 60\nverb 3\n";
    server =
        spawn({"/usr/sbin/ip", "netns", "exec", ns.peer->name(), "openvpn", "--cd", pki.string(),
               "--config", "server.conf", "--log", (pki / "server.log").string()});
    ASSERT_TRUE(server.valid());
    ASSERT_TRUE(backendEventually([&] {
      return readBackendFile(pki / "server.log").find("Initialization Sequence Completed") !=
             std::string::npos;
    })) << readBackendFile(pki / "server.log");
  }

  std::string profile(const std::string& client, const std::string& remote = "10.93.0.1") {
    return "client\ndev tun\nproto udp\nremote " + remote +
           " 1194\nnobind\nremote-cert-tls server\nverb 3\n<ca>\n" +
           readBackendFile(pki / "ca.crt") + "</ca>\n<cert>\n" +
           readBackendFile(pki / (client + ".crt")) + "</cert>\n<key>\n" +
           readBackendFile(pki / (client + ".key")) + "</key>\n";
  }

  std::string serverAdapter() const { return "ovs" + std::to_string(::getpid() % 100000); }

  fs::path pki;
};

TEST_F(OpenVpnNetnsTest, ConnectCarriesTrafficAndDisconnectRestoresEverything) {
  const std::string before = snapshot();
  const MethodResponse connected = call("openvpnConnect", profile("client"));
  ASSERT_TRUE(connected.ok()) << connected.code << ": " << connected.message.value_or("") << "\n"
                              << readBackendFile(dir / "vpn" / "openvpn.log");
  EXPECT_EQ(status("status"), "connected");
  EXPECT_EQ(curl(), "10.67.0.2");
  // The hardening runs beside the connect; its queries go to 8.8.8.8, through the tunnel.
  ASSERT_TRUE(backendEventually([&] {
    return readBackendFile(dir / "vpn" / "vpn_bridge.log").find("DNS hardening done") !=
           std::string::npos;
  })) << readBackendFile(dir / "vpn" / "vpn_bridge.log");
  expectDnsOnlyThroughTheTunnel(serverAdapter());
  // The profile holds the client's key: root only.
  const auto profileFile = dir / "vpn" / "config" / "openvpn.ovpn";
  EXPECT_EQ(fs::status(profileFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const MethodResponse disconnected = call("openvpnDisconnect");
  ASSERT_TRUE(disconnected.ok()) << disconnected.code;
  expectNothingLeft(before);
  EXPECT_EQ(curl(), "10.93.0.2");
}

TEST_F(OpenVpnNetnsTest, FailedStartsReportWithinTheBoundAndLeaveNothingBehind) {
  const std::string before = snapshot();
  for (const auto& [what, config] : std::vector<std::pair<std::string, std::string>>{
           {"wrong key", profile("stranger")},
           {"unreachable server", profile("client", "10.93.0.77")}}) {
    const auto start = Clock::now();
    const MethodResponse response = call("openvpnConnect", config);
    const auto took = Clock::now() - start;
    EXPECT_EQ(response.code, "CONNECT_FAILED") << what;
    EXPECT_NE(response.message.value_or("").find("did not bring the tunnel up"), std::string::npos)
        << what << ": " << response.message.value_or("");
    EXPECT_LT(took, std::chrono::seconds(10)) << what;
    expectNothingLeft(before);
  }
  // Nothing of the failures stands in the way of the next connect.
  EXPECT_TRUE(call("openvpnConnect", profile("client")).ok());
  EXPECT_EQ(curl(), "10.67.0.2");
}

// Debian's openvpn itself, given each hostile text as it stands, carries out
// the directive it hides (its marker file appears) only where this reader
// sees that directive too, so the check refuses it; handed to the bridge,
// the same text is refused and no marker appears.
TEST_F(OpenVpnNetnsTest, TheEngineSeesNoDirectiveTheCheckDoesNotAndHostileProfilesAreRefused) {
  // Short: a unix socket's path has room for 107 bytes.
  const fs::path markers = fs::temp_directory_path() / ("tvm-" + std::to_string(::getpid()));
  fs::remove_all(markers);
  fs::create_directories(markers);
  struct Removed {
    fs::path path;
    ~Removed() { fs::remove_all(path); }
  } removed{markers};
  const auto hostile = test::hostileOpenVpnProfiles(
      {readBackendFile(pki / "ca.crt"), readBackendFile(pki / "client.crt"),
       readBackendFile(pki / "client.key")},
      markers.string());
  for (const auto& profile : hostile) {
    for (const auto& [path, contents] : profile.files) std::ofstream(path) << contents;
    const auto reading = vpn::openvpn::read(profile.text);
    bool readerSeesIt = false;
    for (const auto& directive : reading.directives) {
      for (const auto& word : directive.words) {
        readerSeesIt = readerSeesIt || word.rfind(markers.string(), 0) == 0;
      }
    }
    EXPECT_NE(vpn::openvpn::check(profile.text).refusal, std::nullopt) << profile.what;

    if (profile.engineRunsIt) {
      const fs::path file = dir / "hostile.ovpn";
      std::ofstream(file, std::ios::binary | std::ios::trunc) << profile.text;
      const fs::path log = dir / "hostile.log";
      fs::remove(log);
      // In a network namespace of its own, with nothing to reach.
      svc::Process engine = spawn(
          {"/usr/bin/unshare", "-n", "/usr/sbin/openvpn", "--config", file.string(), "--verb", "4"},
          log);
      ASSERT_TRUE(engine.valid());
      // Past its start-up, where every directive of the profile has been carried out.
      const bool started = backendEventually([&] {
        return readBackendFile(log).find("link remote") != std::string::npos ||
               readBackendFile(profile.marker).find("link remote") != std::string::npos ||
               !engine.running();
      });
      const bool marked = fs::exists(profile.marker);
      engine.kill(SIGKILL);
      engine.wait(std::chrono::milliseconds(3000));
      EXPECT_TRUE(started) << profile.what;
      // The hidden directive is real to the engine...
      EXPECT_TRUE(marked) << profile.what << "\n" << readBackendFile(log);
      // ...and so to this reader, or the text is one it cannot match.
      EXPECT_TRUE(readerSeesIt || reading.error) << profile.what;
      fs::remove(profile.marker);
    }

    const MethodResponse response = call("openvpnConnect", profile.text);
    EXPECT_EQ(response.code, "INVALID_CONFIG") << profile.what;
    EXPECT_FALSE(fs::exists(profile.marker)) << profile.what;
    EXPECT_FALSE(bridge->engineProcess.valid()) << profile.what;
  }
  // The profile from the service still connects, as written back, and what
  // the engine reads as comments stays out of what it is handed.
  const fs::path commented = markers / "commented";
  const MethodResponse connected =
      call("openvpnConnect", "# from the service\r\n;status " + commented.string() + " 1\n" +
                                 profile("client") + "verb 3 # status " + commented.string() +
                                 "\n  \\#status " + commented.string() + "\n");
  ASSERT_TRUE(connected.ok()) << connected.code << ": " << connected.message.value_or("");
  EXPECT_EQ(curl(), "10.67.0.2");
  const std::string handed = readBackendFile(dir / "vpn" / "config" / "openvpn.ovpn");
  EXPECT_EQ(handed.find("# from"), std::string::npos);
  EXPECT_EQ(handed.find("status"), std::string::npos) << handed;
  EXPECT_FALSE(fs::exists(commented));
  for (const auto& profile : hostile) EXPECT_FALSE(fs::exists(profile.marker)) << profile.what;
}

TEST_F(OpenVpnNetnsTest, TheEngineConnectsThroughAnArmedHoldThatLetsNothingElseOut) {
  if (svc::cgroupMount().empty()) GTEST_SKIP() << kNoCgroups;
  addPublicServerAddress();
  connectThroughAnArmedHold("openvpnConnect", profile("client", kPublicServer), 1194);
  EXPECT_EQ(curl(), "10.67.0.2");
}

TEST_F(OpenVpnNetnsTest, AKilledEngineIsSeenByTheNextStatusPollAndItsRoutesGo) {
  const std::string before = snapshot();
  ASSERT_TRUE(call("openvpnConnect", profile("client")).ok());
  ASSERT_NE(ns.run({"ip", "-6", "route", "show", "type", "blackhole"}), "");
  ::kill(bridge->engineProcess.pid(), SIGKILL);
  ASSERT_TRUE(backendEventually([&] { return status("status") == "disconnected"; }));
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(bridge->state, kDisconnected);
  EXPECT_EQ(curl(), "10.93.0.2");
}

// ---- WireGuard ----

class WireGuardNetnsTest : public NativeBackendsNetnsTest {
 protected:
  void SetUp() override {
    NativeBackendsNetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    keys = dir / "keys";
    fs::create_directories(keys);
    ASSERT_EQ(sh("cd '" + keys.string() +
                 "' && for k in node client stranger; do wg genkey > $k.key && wg pubkey < $k.key "
                 "> $k.pub; done"),
              0);
    // A name of its own per test: a killed engine leaves its socket file behind.
    static int nodes = 0;
    node = "wgn" + std::to_string(::getpid() % 100000) + "x" + std::to_string(++nodes);
    fs::remove(WgUapiSocket(node));
    server = spawn({"/usr/sbin/ip", "netns", "exec", ns.peer->name(), "wireguard-go", "-f", node},
                   dir / "node.log");
    ASSERT_TRUE(server.valid());
    ASSERT_TRUE(backendEventually([&] { return fs::exists(WgUapiSocket(node)); }));
    for (const auto& cmd :
         std::vector<std::vector<std::string>>{{"wg", "set", node, "listen-port", "51820",
                                                "private-key", (keys / "node.key").string(), "peer",
                                                key("client.pub"), "allowed-ips", "10.66.0.2/32"},
                                               {"ip", "addr", "add", "10.66.0.1/24", "dev", node},
                                               {"ip", "link", "set", node, "up"}})
      ASSERT_EQ(ns.peer->run(cmd), 0);
  }

  std::string key(const std::string& name) const {
    std::string text = readBackendFile(keys / name);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::string config(const std::string& serverKey, const std::string& endpoint = "10.93.0.1",
                     const std::string& extra = "") const {
    return "[Interface]\nPrivateKey = " + key("client.key") +
           "\nAddress = 10.66.0.2/24\nDNS = 10.66.0.1\n" + extra +
           "\n[Peer]\nPublicKey = " + serverKey + "\nEndpoint = " + endpoint +
           ":51820\nAllowedIPs = 0.0.0.0/0\n";
  }

  void TearDown() override {
    NativeBackendsNetnsTest::TearDown();
    fs::remove(WgUapiSocket(node));
  }

  fs::path keys;
  std::string node;
};

// The route and address changes the kernel announces in `ns`, between two
// marker routes so that none is missed or counted from elsewhere.
class RouteWatch {
 public:
  RouteWatch(const testbed::NetNamespace& ns, const fs::path& file) : ns_(ns), file_(file) {
    monitor_ = spawn({"/usr/sbin/ip", "netns", "exec", ns.name(), "ip", "monitor", "route", "address"}, file);
    mark("192.0.2.77");
    from_ = read().size();
  }
  // What changed since the watch began.
  std::string changes() {
    mark("192.0.2.78");
    const std::string all = read();
    const size_t marker = all.rfind('\n', all.find("192.0.2.78", from_));
    return marker == std::string::npos || marker < from_ ? std::string()
                                                         : all.substr(from_, marker + 1 - from_);
  }

 private:
  // Adds and removes a route to `address`, and waits until the monitor has
  // written both.
  void mark(const std::string& address) {
    ns_.run({"ip", "route", "add", "blackhole", address + "/32"});
    ns_.run({"ip", "route", "del", "blackhole", address + "/32"});
    EXPECT_TRUE(tolvan::test::waitUntil(
        [&] { return read().find("Deleted blackhole " + address) != std::string::npos; }))
        << "the route monitor saw no marker: " << read();
  }
  std::string read() const {
    std::ifstream in(file_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  const testbed::NetNamespace& ns_;
  fs::path file_;
  svc::Process monitor_;
  size_t from_ = 0;
};

TEST_F(WireGuardNetnsTest, ConnectCarriesTrafficAndDisconnectRestoresEverything) {
  const std::string before = snapshot();
  // A refused configuration touches no route or address, not even for a moment.
  std::optional<RouteWatch> watch(std::in_place, *ns.host, dir / "route-events");
  // A hook is refused before anything runs, and so is a peer whose
  // AllowedIPs the reader cannot see: its traffic would go around the tunnel.
  for (const auto& [text, reason] : std::vector<std::pair<std::string, std::string>>{
           {config(key("node.pub"), "10.93.0.1", "PostUp = touch " + (dir / "hooked").string()),
            "PostUp is not allowed"},
           {[&] {
              std::string text = config(key("node.pub"));
              return text.replace(text.find("AllowedIPs ="), 12, "AllowedIPs\xC2\xA0=");
            }(),
            "outside printable ASCII"}}) {
    const MethodResponse refused = call("wireguardConnect", text);
    EXPECT_EQ(refused.code, "CONNECT_FAILED") << reason;
    EXPECT_NE(refused.message.value_or("").find(reason), std::string::npos)
        << refused.message.value_or("");
    EXPECT_EQ(snapshot(), before) << reason;
  }
  EXPECT_EQ(watch->changes(), "") << "a refused configuration changed routes";
  watch.reset();
  const MethodResponse connected = call("wireguardConnect", config(key("node.pub")));
  ASSERT_TRUE(connected.ok()) << connected.code << ": " << connected.message.value_or("");
  EXPECT_EQ(status("wireguardStatus"), "connected");
  EXPECT_EQ(bridge->serverRouteAddress, "10.93.0.1");
  EXPECT_EQ(curl(), "10.66.0.2");
  EXPECT_FALSE(fs::exists(dir / "hooked"));  // hook commands never run
  // Name queries may leave only through the tunnel meanwhile.
  const std::string rules = ns.run({"nft", "list", "ruleset"});
  EXPECT_NE(rules.find("no DNS around the tunnel"), std::string::npos) << rules;
  expectDnsOnlyThroughTheTunnel(node);
  EXPECT_TRUE(fs::exists(WireGuardConfigPath(dir / "data")));
  const MethodResponse disconnected = call("wireguardDisconnect");
  ASSERT_TRUE(disconnected.ok()) << disconnected.code;
  expectNothingLeft(before);
  EXPECT_FALSE(fs::exists(WireGuardConfigPath(dir / "data")));
  EXPECT_EQ(status("wireguardStatus"), "disconnected");
  EXPECT_EQ(curl(), "10.93.0.2");
}

// The reader's numbers against the engine itself (wg setconf into wireguard-go,
// the MTU on its device): what the reader takes the engine takes, and what the
// engine refuses the reader refuses.
TEST_F(WireGuardNetnsTest, TheReadersNumbersAreTheEnginesOwn) {
  const struct {
    std::string value;
    const char* key;
  } cases[] = {
      {"0", "ListenPort"},           {"65535", "ListenPort"},          {"-1", "ListenPort"},
      {"65536", "ListenPort"},       {"ssh", "ListenPort"},            {"0", "PersistentKeepalive"},
      {"off", "PersistentKeepalive"}, {"65535", "PersistentKeepalive"}, {"65536", "PersistentKeepalive"},
      {"99999999999", "PersistentKeepalive"}, {"0x10", "PersistentKeepalive"},
      {"576", "MTU"},                {"65535", "MTU"},                 {"1", "MTU"},
      {"65536", "MTU"},              {"999999999", "MTU"},
  };
  const fs::path file = dir / "setconf.conf";
  for (const auto& c : cases) {
    const std::string line = std::string(c.key) + " = " + c.value + "\n";
    const bool peerKey = std::string(c.key) == "PersistentKeepalive";
    const std::string text = "[Interface]\nPrivateKey = " + key("node.key") + "\n" +
                             (peerKey ? "" : line) + "[Peer]\nPublicKey = " + key("client.pub") +
                             "\n" + (peerKey ? line : "");
    const bool readerTakes =
        !vpn::wireguard::read(text, vpn::wireguard::Family::wireGuard).error.has_value();
    bool engineTakes = false;
    if (std::string(c.key) == "MTU") {
      engineTakes = ns.peer->run({"ip", "link", "set", node, "mtu", c.value}) == 0;
    } else {
      std::ofstream(file, std::ios::trunc) << text;
      engineTakes = ns.peer->run({"wg", "setconf", node, file.string()}) == 0;
    }
    if (readerTakes) {
      EXPECT_TRUE(engineTakes) << line;
    }
    if (!engineTakes) {
      EXPECT_FALSE(readerTakes) << line;
    }
  }
}

TEST_F(WireGuardNetnsTest, FailedStartsReportWithinTheBoundAndLeaveNothingBehind) {
  const std::string before = snapshot();
  for (const auto& [what, text] : std::vector<std::pair<std::string, std::string>>{
           {"wrong key", config(key("stranger.pub"))},
           {"unreachable server", config(key("node.pub"), "10.93.0.77")}}) {
    const auto start = Clock::now();
    const MethodResponse response = call("wireguardConnect", text);
    const auto took = Clock::now() - start;
    EXPECT_EQ(response.code, "CONNECT_FAILED") << what;
    EXPECT_NE(response.message.value_or("").find("handshake"), std::string::npos)
        << what << ": " << response.message.value_or("");
    EXPECT_LT(took, std::chrono::seconds(10)) << what;
    expectNothingLeft(before);
    EXPECT_FALSE(bridge->services().query(kWireGuardService).exists) << what;
    EXPECT_FALSE(fs::exists(WireGuardConfigPath(dir / "data"))) << what;
  }
  EXPECT_TRUE(call("wireguardConnect", config(key("node.pub"))).ok());
  EXPECT_EQ(curl(), "10.66.0.2");
}

TEST_F(WireGuardNetnsTest, AKilledEngineIsSeenByTheNextStatusPollAndItsRoutesGo) {
  const std::string before = snapshot();
  ASSERT_TRUE(call("wireguardConnect", config(key("node.pub"))).ok());
  ASSERT_EQ(killAll({kSystemWireGuardProgram, "-f", wireguardAdapter}), 1);
  ASSERT_TRUE(backendEventually([&] { return status("wireguardStatus") == "disconnected"; }));
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(bridge->state, kDisconnected);
  EXPECT_EQ(curl(), "10.93.0.2");
}

// A peer that routes only IPv6 has its capture checked over IPv6 (the check
// was skipped for it), and still connects and carries its traffic.
TEST_F(WireGuardNetnsTest, APeerThatRoutesOnlyIPv6ConnectsWithItsCaptureChecked) {
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "-6", "addr", "add", "fd66::1/64", "dev", node, "nodad"},
           {"wg", "set", node, "peer", key("client.pub"), "allowed-ips",
            "10.66.0.2/32,fd66::2/128"}})
    ASSERT_EQ(ns.peer->run(cmd), 0);
  const std::string before = snapshot();
  std::string text = config(key("node.pub"));
  text.replace(text.find("Address = 10.66.0.2/24"), 22, "Address = fd66::2/64");
  text.replace(text.find("DNS = 10.66.0.1\n"), 16, "");
  text.replace(text.find("AllowedIPs = 0.0.0.0/0"), 22, "AllowedIPs = fd66::/64");
  const MethodResponse connected = call("wireguardConnect", text);
  ASSERT_TRUE(connected.ok()) << connected.code << ": " << connected.message.value_or("");
  EXPECT_NE(ns.run({"ping", "-6", "-c", "1", "-W", "5", "fd66::1"}).find("1 received"),
            std::string::npos);
  // IPv4 stays beside the tunnel, as the configuration asks.
  EXPECT_EQ(curl(), "10.93.0.2");
  ASSERT_TRUE(call("wireguardDisconnect").ok());
  expectNothingLeft(before);
}

TEST_F(WireGuardNetnsTest, TheEngineConnectsThroughAnArmedHoldThatLetsNothingElseOut) {
  if (svc::cgroupMount().empty()) GTEST_SKIP() << kNoCgroups;
  addPublicServerAddress();
  connectThroughAnArmedHold("wireguardConnect", config(key("node.pub"), kPublicServer), 51820);
  EXPECT_EQ(curl(), "10.66.0.2");
}

// AmneziaWG settings that leave the protocol as plain WireGuard, over
// wireguard-go standing in as the AmneziaWG engine.
TEST_F(WireGuardNetnsTest, AmneziaWgRunsOverAPlainEngineOnlyWithSettingsItTakes) {
  std::error_code copied;
  fs::copy_file(kSystemWireGuardProgram, dir / "vpn" / kAwgProgram, copied);
  ASSERT_FALSE(copied) << copied.message();
  const std::string before = snapshot();
  const std::string neutral =
      "Jc = 0\nJmin = 0\nJmax = 0\nS1 = 0\nS2 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n";

  const MethodResponse refused =
      call("tolvanConnect", config(key("node.pub"), "10.93.0.1", "Jc = 4\nJmin = 40\nJmax = 70\n"));
  EXPECT_EQ(refused.code, "CONNECT_FAILED");
  EXPECT_NE(refused.message.value_or("").find("refused its configuration"), std::string::npos)
      << refused.message.value_or("");
  expectNothingLeft(before);
  EXPECT_FALSE(bridge->services().query(kAwgService).exists);
  EXPECT_FALSE(fs::exists(AwgConfigPath(dir / "data")));

  const MethodResponse connected =
      call("tolvanConnect", config(key("node.pub"), "10.93.0.1", neutral));
  ASSERT_TRUE(connected.ok()) << connected.code << ": " << connected.message.value_or("");
  EXPECT_EQ(status("tolvanStatus"), "connected");
  EXPECT_EQ(curl(), "10.66.0.2");

  // The engine dies: the next poll sees it and takes its routes and the IPv6 block away.
  ASSERT_EQ(killAll({(dir / "vpn" / kAwgProgram).string(), "-f", awgAdapter}), 1);
  ASSERT_TRUE(backendEventually([&] { return status("tolvanStatus") == "disconnected"; }));
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(bridge->state, kDisconnected);

  EXPECT_TRUE(call("tolvanDisconnect").ok());
  EXPECT_FALSE(bridge->services().query(kAwgService).exists);
  EXPECT_FALSE(fs::exists(AwgConfigPath(dir / "data")));
  expectNothingLeft(before);
}

}  // namespace
}  // namespace tolvan::runner
