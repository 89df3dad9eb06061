/*
 * Builds a client and a node namespace for each test, runs a real VPN server in the node one and
 * drives a VpnBridge from inside the client one. The base fixture sets up the network, the HTTP
 * target and the bridge; the OpenVPN and WireGuard fixtures then add keys and start their engine
 * in `server`, which the base TearDown ends together with `target`. Every bridge call goes through
 * call(), which enters the client namespace and blocks until the answer is there. A snapshot()
 * from before a connect is the yardstick for expectNothingLeft(), and captures at the node's end
 * of the veth pair show what travelled outside the tunnel.
 */
#pragma once

// The bed of the OpenVPN and WireGuard backends against real engines: a
// client namespace whose default route leaves through a veth pair to a node
// namespace, where an openvpn server or a wireguard-go peer and an HTTP
// target run. The target answers with the address it sees, which tells
// whether the request came through the tunnel.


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

#include "common/vpn_protocol/openvpn_profile.h"
#include "common/vpn_protocol/wireguard_config.h"
#include "platform/svc/cgroup.h"
#include "platform/svc/process.h"
#include "service/engines/process_utils.h"
#include "service/engines/protected_config.h"
#include "service/engines/tunnel_service.h"
#include "service/engines/vpn_bridge.h"
#include "service/engines/wireguard_tunnel.h"
#include "service/netctl/reconnect_hold.h"
#include "testbed/netns/netns.h"
#include "testbed/netns/udp_capture.h"
#include "tests/service/engines/bridge_call.h"
#include "tests/support/hostile_openvpn_profiles.h"
#include "tests/support/namespace_host.h"
#include "tests/support/wait_until.h"

namespace tolvan::service::native_bed {

namespace fs = std::filesystem;
using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodResponse;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kBackendTarget = "http://10.99.0.1:8080/";

// Listens on every address of the node, so it answers over the veth pair and through a tunnel
// alike.
inline constexpr const char* kHttpTarget = R"(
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

// A file that is missing or cannot be read gives an empty string, which lets callers poll a log
// before it exists and pass over a process that has just ended.
inline std::string readBackendFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename F>
inline bool backendEventually(F done) {
  return tolvan::test::waitUntil(std::move(done));
}

// The error code is dropped, so the caller has to check valid() on the result.
inline svc::Process spawn(std::vector<std::string> argv, const fs::path& output = {}) {
  svc::SpawnOptions options;
  options.argv = std::move(argv);
  options.outputFile = output;
  options.newProcessGroup = true;
  int error = 0;
  return svc::Process::spawn(options, error);
}

// SIGKILL to every process whose command line is `argv`; how many there were.
inline int killAll(const std::vector<std::string>& argv) {
  // /proc/<pid>/cmdline ends every argument with a zero byte, so {"wg", "show"} is compared as
  // `wg\0show\0` and a longer command line does not match. `argv` needs at least one word: kernel
  // threads have an empty command line and would equal an empty one.
  std::string wanted;
  for (const auto& word : argv) wanted += word + '\0';
  int killed = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (readBackendFile(entry.path() / "cmdline") != wanted) continue;
    // A process that ended since it was listed makes kill fail and is not counted.
    if (::kill(std::stoi(name), SIGKILL) == 0) ++killed;
  }
  return killed;
}

inline int sh(const std::string& script, std::string* output = nullptr) {
  return testbed::runCommand({"sh", "-c", script}, output);
}

class NativeBackendsNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown runs after a skip too, and then finds no bridge and no valid process.
    if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root";
    // The process id and the test's name keep runs side by side apart; the removal below clears
    // what an earlier run with the same id left.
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
      // Both halves are needed: before the link-local address appears nothing is tentative either,
      // and the wait would end too early.
      return six.find("inet6 fe80") != std::string::npos &&
             six.find("tentative") == std::string::npos;
    }));
    target =
        spawn({"/usr/sbin/ip", "netns", "exec", ns.peer->name(), "python3", "-c", kHttpTarget});
    ASSERT_TRUE(target.valid());
    // curl() stays empty until the Python server listens.
    ASSERT_TRUE(backendEventually([&] { return !curl().empty(); }));
    ASSERT_EQ(curl(), "10.93.0.2");  // before any tunnel: straight over the veth pair

    // Sockets and child processes belong to the network namespace of the thread that makes them,
    // so the bridge is created inside the client's.
    ns.host->enter([&] {
      VpnBridge::Options options;
      netcfg::LinuxOptions linux;
      // A network namespace does not hide the system bus, which is a socket in the file system;
      // this keeps the test away from the machine's own systemd-resolved.
      linux.resolvedBus = "none";
      options.net = netcfg::linuxNetConfig(linux);
      // The DNS record and the folders below all lie under `dir`, so TearDown removes them with
      // it.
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
    // Shutdown has to act on the client's routes and filters, hence the namespace again; it comes
    // before the server and the folders go away.
    if (bridge) ns.host->enter([&] { bridge->Shutdown(); });
    bridge.reset();
    // A peer that ends by itself takes its configuration socket along.
    for (svc::Process* process : {&target, &server}) {
      if (!process->valid()) continue;
      process->kill(SIGTERM);
      // The last wait also collects a process that had to be killed. For one that ended in time it
      // has nothing left to wait for.
      if (!process->wait(std::chrono::milliseconds(3000))) process->kill(SIGKILL);
      process->wait(std::chrono::milliseconds(3000));
    }
    fs::remove_all(dir);
  }

  // Sends a call from inside the client namespace, so its worker runs there.
  MethodResponse call(const std::string& method, const std::string& config = {}) {
    // The reply arrives through a callback, possibly on a worker's thread, and the promise hands
    // it over to the waiting test.
    std::promise<MethodResponse> promise;
    auto future = promise.get_future();
    EncodableValue args;
    // An empty `config` sends no arguments at all, as the status and disconnect calls want it, so
    // this helper cannot send an empty configuration.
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
    // An answer does not prove that the worker is done, and one still running could change what
    // the test looks at next.
    expectWorkersEnded(*bridge, method);
    return future.get();
  }
  std::string status(const std::string& method) {
    const MethodResponse response = call(method);
    // An error comes back as its code in parentheses, such as `(INVALID_CONFIG)`, so it cannot be
    // taken for a status word.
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

  // `before` must come from snapshot() ahead of the connect, with nothing else changed in the
  // client namespace since. The texts are compared whole, so a single route or filter left behind
  // fails the test.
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
    // Opened before the hold and the engine exist, so the first handshake cannot be missed.
    testbed::UdpCapture capture(*ns.peer, "tvn1");
    ASSERT_TRUE(capture.ok());
    // Declared out here because the hold must outlast the visit to the namespace that arms it.
    std::unique_ptr<ReconnectHold> hold;
    ns.host->enter([&] {
      hold = std::make_unique<ReconnectHold>(filter::nftablesEngine(), HoldSources::ofThisSystem(),
                                             systemHoldTimers(), [](const std::string&) {});
      std::string step;
      ASSERT_EQ(hold->ArmHold({}, 0, 1, false, step), 0) << step;
    });
    // An ASSERT inside the lambda leaves only the lambda, so the outcome is checked again before
    // going on.
    ASSERT_TRUE(hold && hold->armed());
    const MethodResponse connected = call(method, config);
    EXPECT_TRUE(connected.ok()) << connected.code << ": " << connected.message.value_or("");
    int code = -1;
    ns.host->enter([&] {
      // /dev/udp is a feature of bash, not of sh. A datagram dropped by an output filter makes the
      // write fail, and echo then ends with 1; had it gone out, the exit code would be 0.
      svc::Process plain = spawn(
          {"/bin/bash", "-c", std::string("echo -n plain > /dev/udp/") + kPublicServer + "/41030"});
      ASSERT_TRUE(plain.valid());
      ASSERT_TRUE(plain.wait(std::chrono::seconds(20), &code));
    });
    EXPECT_EQ(code, 1) << "the hold let a plain program's datagram out";
    // Had the hold been lifted by the connect, the engine's success under it would prove nothing.
    EXPECT_TRUE(hold->armed());
    // The filter rules live in the client namespace, so the hold is released there.
    ns.host->enter([&] { hold.reset(); });
    // `enginePort` is the server's port, 1194 for OpenVPN or 51820 for WireGuard here. The port
    // alone decides, since a handshake's bytes differ from run to run.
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
    // The same query is watched for in two places: tvn1 sees what leaves beside the tunnel,
    // `tunnelDevice` what comes out of it.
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
    // Checked after the query was seen in the tunnel, so an empty wire does not just mean that
    // nothing was sent yet.
    EXPECT_FALSE(wire.arrived(53, "query")) << "a name query left beside the tunnel";
  }

  // The peer's address outside the local network (10.93.0.1 is in it, which
  // the hold permits to all), on the same veth pair.
  static constexpr const char* kPublicServer = "198.18.93.1";
  // Call it before taking a snapshot(), since it adds an address and its subnet route to the
  // client. With both ends in one /24 the server is reached directly on the link.
  void addPublicServerAddress() {
    ASSERT_EQ(
        ns.peer->run({"ip", "addr", "add", std::string(kPublicServer) + "/24", "dev", "tvn1"}), 0);
    ASSERT_EQ(ns.host->run({"ip", "addr", "add", "198.18.93.2/24", "dev", "tvn0"}), 0);
  }

  fs::path dir;
  // Adapters of this run's own: their configuration sockets share one folder.
  const std::string wireguardAdapter = "tvw" + std::to_string(::getpid() % 100000);
  // Linux allows 15 characters in an interface name; the remainder keeps these at eight or fewer,
  // so process 4194303 gives `tva94303`.
  const std::string awgAdapter = "tva" + std::to_string(::getpid() % 100000);
  test::NamespaceHost ns;
  svc::Process target;
  svc::Process server;
  // Declared last and so destroyed first, before the namespaces it works in.
  std::shared_ptr<VpnBridge> bridge;
};


// ---- OpenVPN ----

class OpenVpnNetnsTest : public NativeBackendsNetnsTest {
 protected:
  void SetUp() override {
    NativeBackendsNetnsTest::SetUp();
    // A skip or a failed ASSERT in the base returns only from the base's SetUp, so it has to be
    // asked for here.
    if (IsSkipped() || HasFatalFailure()) return;
    pki = dir / "pki";
    fs::create_directories(pki);
    // -nodes leaves the private keys unencrypted, so neither openssl nor openvpn stops to ask for
    // a passphrase.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // With `set -e` the first openssl command that fails ends the script, and the ASSERT on its
    // exit code sees it.
    std::string script = "set -e; cd '" + pki.string() + "'\n";
    // The client profile asks for `remote-cert-tls server`, which a certificate without these
    // usages would not satisfy.
    script +=
        "printf 'extendedKeyUsage=serverAuth\\nkeyUsage=digitalSignature,keyAgreement\\n' > "
        "server.ext\n";
    script +=
        "printf 'extendedKeyUsage=clientAuth\\nkeyUsage=digitalSignature,keyAgreement\\n' > "
        "client.ext\n";
    // The server trusts `ca` alone, so the stranger, signed by `other`, has a well-formed
    // certificate that the server must still refuse.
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
    // OpenVPN logs this line once its device and port are ready; a connect before that could fail
    // for the wrong reason.
    ASSERT_TRUE(backendEventually([&] {
      return readBackendFile(pki / "server.log").find("Initialization Sequence Completed") !=
             std::string::npos;
    })) << readBackendFile(pki / "server.log");
  }

  // `client` picks the certificate and key, `client` or `stranger`. The CA in the profile is
  // always the server's own, so a stranger accepts the server and is turned down by it.
  std::string profile(const std::string& client, const std::string& remote = "10.93.0.1") {
    return "client\ndev tun\nproto udp\nremote " + remote +
           " 1194\nnobind\nremote-cert-tls server\nverb 3\n<ca>\n" +
           readBackendFile(pki / "ca.crt") + "</ca>\n<cert>\n" +
           readBackendFile(pki / (client + ".crt")) + "</cert>\n<key>\n" +
           readBackendFile(pki / (client + ".key")) + "</key>\n";
  }

  // Fixed for the whole process, so a test can name the server's device when it captures there in
  // the node namespace.
  std::string serverAdapter() const { return "ovs" + std::to_string(::getpid() % 100000); }

  fs::path pki;
};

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
    // Process 4194303 gets `wgn94303x1` for its first test, well within the 15 characters of an
    // interface name.
    node = "wgn" + std::to_string(::getpid() % 100000) + "x" + std::to_string(++nodes);
    // A stale socket file would satisfy the wait below before the new engine listens.
    fs::remove(WgUapiSocket(node));
    // -f keeps wireguard-go in the foreground, so `server` holds the engine itself and TearDown
    // can end it.
    server = spawn({"/usr/sbin/ip", "netns", "exec", ns.peer->name(), "wireguard-go", "-f", node},
                   dir / "node.log");
    ASSERT_TRUE(server.valid());
    // The `wg set` below talks to the engine through this socket.
    ASSERT_TRUE(backendEventually([&] { return fs::exists(WgUapiSocket(node)); }));
    for (const auto& cmd :
         std::vector<std::vector<std::string>>{{"wg", "set", node, "listen-port", "51820",
                                                "private-key", (keys / "node.key").string(), "peer",
                                                key("client.pub"), "allowed-ips", "10.66.0.2/32"},
                                               {"ip", "addr", "add", "10.66.0.1/24", "dev", node},
                                               {"ip", "link", "set", node, "up"}})
      ASSERT_EQ(ns.peer->run(cmd), 0);
  }

  // wg ends its keys with a newline, which would break both the command line and the configuration
  // they are put into.
  std::string key(const std::string& name) const {
    std::string text = readBackendFile(keys / name);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // `extra` lands in the [Interface] section, ahead of [Peer], and may hold whole lines only.
  // `serverKey` is a parameter so that a test can also name a key the node does not have, and
  // `endpoint` lets it use kPublicServer.
  std::string config(const std::string& serverKey, const std::string& endpoint = "10.93.0.1",
                     const std::string& extra = "") const {
    return "[Interface]\nPrivateKey = " + key("client.key") +
           "\nAddress = 10.66.0.2/24\nDNS = 10.66.0.1\n" + extra +
           "\n[Peer]\nPublicKey = " + serverKey + "\nEndpoint = " + endpoint +
           ":51820\nAllowedIPs = 0.0.0.0/0\n";
  }

  void TearDown() override {
    NativeBackendsNetnsTest::TearDown();
    // Comes after the base has ended the engine: one that had to be killed leaves the file behind,
    // and removing a file that is already gone is no error.
    fs::remove(WgUapiSocket(node));
  }

  fs::path keys;
  std::string node;
};

}  // namespace tolvan::service::native_bed
