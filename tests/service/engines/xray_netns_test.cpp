// The Xray and hysteria2 backends in a namespace: real routes, our
// tun2socks on a real TUN device and a real SOCKS5 server (Dante) in the
// peer namespace. A stand-in engine carries the local SOCKS5 port to that
// server, as xray (or the hysteria2 library) carries it to its own, so
// curl's bytes go TUN -> tun2socks -> SOCKS5 -> the target beside the
// server, and datagrams through the server's UDP relay. No resolver service
// takes DNS servers per link here, as on a Debian desktop.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "service/engines/bridge_log.h"
#include "service/engines/vpn_bridge.h"
#include "testbed/netns/udp_capture.h"
#include "tests/service/engines/bridge_call.h"
#include "tests/support/namespace_host.h"
#include "tests/support/wait_until.h"

namespace tolvan::service {
namespace {

namespace fs = std::filesystem;
using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodChannel;
using channels::MethodResponse;

constexpr const char* kServer = "203.0.113.10";      // the engine's server, beside the tunnel
constexpr const char* kXrayTarget = "198.51.100.1";  // reached through the tunnel only
constexpr const char* kPublicResolver = "8.8.8.8";   // the peer's own, reached through the tunnel

std::string readXrayFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A SOCKS5 proxy (CONNECT and UDP ASSOCIATE, no authentication) whose own
// sockets leave by the interface named on its command line.
constexpr const char* kStandInEngine = R"(import socket, sys, threading
DEV = sys.argv[1].encode()
def out(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, DEV)
    return s
def pump(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d: break
            b.sendall(d)
    except OSError: pass
    try: b.shutdown(socket.SHUT_WR)
    except OSError: pass
def relay(c):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0))
    o = out(socket.SOCK_DGRAM); o.bind(("0.0.0.0", 0))
    c.sendall(b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") + u.getsockname()[1].to_bytes(2, "big"))
    client = []
    def back():
        while True:
            d, (ip, port) = o.recvfrom(65536)
            if client: u.sendto(b"\x00\x00\x00\x01" + socket.inet_aton(ip) + port.to_bytes(2, "big") + d, client[0])
    threading.Thread(target=back, daemon=True).start()
    def up():
        while True:
            d, frm = u.recvfrom(65536)
            if d[3] != 1: continue
            client[:] = [frm]
            o.sendto(d[10:], (socket.inet_ntoa(d[4:8]), int.from_bytes(d[8:10], "big")))
    threading.Thread(target=up, daemon=True).start()
    c.recv(1)
def talk(c):
    try:
        c.recv(3); c.sendall(b"\x05\x00")
        h = c.recv(10)
        if h[1] == 3: return relay(c)
        t = out(socket.SOCK_STREAM); t.connect((socket.inet_ntoa(h[4:8]), int.from_bytes(h[8:10], "big")))
        c.sendall(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
        threading.Thread(target=pump, args=(t, c), daemon=True).start()
        pump(c, t)
    except OSError: pass
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 10808)); s.listen(128)
while True:
    c, _ = s.accept()
    threading.Thread(target=talk, args=(c,), daemon=True).start()
)";

class SocksEngineNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root";
    char pattern[] = "/tmp/xray_netns.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char* folder : {"vpn", "www", "data"}) fs::create_directories(dir_ / folder);
    ASSERT_TRUE(ns_.make("xray", "tvx", "10.232.0"));
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "10.232.0.1/24", "dev", "tvx1"},
             {"ip", "addr", "add", std::string(kServer) + "/32", "dev", "lo"},
             {"ip", "addr", "add", std::string(kXrayTarget) + "/32", "dev", "lo"},
             {"ip", "addr", "add", std::string(kPublicResolver) + "/32", "dev", "lo"}}) {
      ASSERT_EQ(ns_.peer->run(cmd), 0);
    }
    std::string blob(1 << 20, '\0');
    std::mt19937 random(34);
    for (auto& c : blob) c = static_cast<char>(random());
    std::ofstream(dir_ / "www" / "blob", std::ios::binary) << blob;
    // Dante answers UDP ASSOCIATE as well, with a relay on the server's address.
    const fs::path dante = dir_ / "danted.conf";
    std::ofstream(dante) << "logoutput: stderr\ninternal: " << kServer
                         << " port = 1080\nexternal: " << kServer
                         << "\nsocksmethod: none\nclientmethod: none\n"
                            "user.privileged: root\nuser.unprivileged: nobody\n"
                            "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                            "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 "
                            "command: connect udpassociate udpreply }\n";
    background(*ns_.peer, {"danted", "-f", dante.string()});
    background(*ns_.peer, {"python3", "-m", "http.server", "8080", "--bind", kXrayTarget,
                           "--directory", (dir_ / "www").string()});
    background(*ns_.peer,
               {"socat", "UDP4-LISTEN:7777,bind=" + std::string(kXrayTarget) + ",fork", "PIPE"});
    // The public resolver the hardening sends queries to: it echoes them.
    background(*ns_.peer,
               {"socat", "UDP4-LISTEN:53,bind=" + std::string(kPublicResolver) + ",fork", "PIPE"});
    ASSERT_TRUE(listening(*ns_.peer, kServer, 1080));
    ASSERT_TRUE(listening(*ns_.peer, kXrayTarget, 8080));

    // The tables are compared later: let IPv6 address detection settle first.
    tolvan::test::waitUntil([&] {
      return ns_.run({"ip", "-6", "addr", "show", "tentative"}).empty();
    });

    fs::create_symlink(TUN2SOCKS, dir_ / "vpn" / "tun2socks");
    // The stand-in engine: a SOCKS5 proxy on 127.0.0.1:10808 that, as an
    // engine carries its flows to its server, reaches the targets through the
    // physical interface only, and relays datagrams on its own address.
    const fs::path engine = dir_ / "engine.py";
    std::ofstream(engine) << kStandInEngine;
    const fs::path xray = dir_ / "vpn" / "xray";
    std::ofstream(xray) << "#!/bin/sh\nexec python3 " << engine.string() << " tvx0\n";
    fs::permissions(xray, fs::perms::owner_all);
    // The bridge sees the program's folder read-only, as the service's unit
    // keeps it (a view of the one the tests install engines into, in the
    // test program's own mount namespace); its log goes to the service's
    // state folder, as the service puts it off systemd.
    const std::string vpn = (dir_ / "vpn").string(), program = programDir().string();
    fs::create_directories(program);
    ASSERT_EQ(::mount(vpn.c_str(), program.c_str(), nullptr, MS_BIND, nullptr), 0);
    readOnly_ = true;
    ASSERT_EQ(::mount(nullptr, program.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
              0);
    CloseBridgeLogForTesting();
    SetBridgeLogFolder(dir_ / "data" / "TolvanVPN" / "log");
  }
  void TearDown() override {
    for (auto& process : background_) process.kill();
    background_.clear();
    CloseBridgeLogForTesting();
    SetBridgeLogFolder({});
    if (readOnly_) ::umount2(programDir().c_str(), MNT_DETACH);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void background(const testbed::NetNamespace& ns, std::vector<std::string> argv) {
    svc::SpawnOptions options;
    options.argv = {"/usr/bin/env", "ip", "netns", "exec", ns.name()};
    // socat and danted fork a child per peer: stopping the group stops those too.
    options.newProcessGroup = true;
    options.argv.insert(options.argv.end(), argv.begin(), argv.end());
    int error = 0;
    background_.push_back(svc::Process::spawn(options, error));
  }
  static bool listening(const testbed::NetNamespace& ns, const char* ip, int port) {
    bool ok = false;
    ns.enter([&] {
      ok = tolvan::test::waitUntil([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, ip, &to.sin_addr);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        ::close(fd);
        return connected;
      });
    });
    return ok;
  }

  // Builds the bridge on the calling thread, which must be in the host
  // namespace: its workers start from it and so live there too.
  void makeBridge() {
    VpnBridge::Options options;
    options.vpnDir = programDir();
    options.programDataDir = dir_ / "data";
    options.legacyConfigDir = dir_ / "legacy";
    options.dnsRecord = folderRecord((dir_ / "values").string());
    options.services = svc::processServiceManager(dir_ / "services", nullptr);
    netcfg::LinuxOptions net;
    net.resolvedBus = "none";
    options.net = netcfg::linuxNetConfig(net);
    bridge_ = VpnBridge::Create(options);
  }
  MethodResponse call(const std::string& method, EncodableValue args = {}) {
    return CallBridge(*bridge_, method, std::move(args));
  }
  MethodResponse connect() {
    const std::string config =
        R"({"inbounds":[{"listen":"127.0.0.1","port":10808,"protocol":"socks"}],)"
        R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":")" +
        std::string(kServer) + R"(","port":443}]}}]})";
    return call("connect", EncodableMap{{EncodableValue("config"), EncodableValue(config)},
                                        {EncodableValue("protocol"), EncodableValue("vless")}});
  }
  fs::path programDir() const { return dir_ / "program"; }
  std::string log() const {
    return readXrayFile(dir_ / "data" / "TolvanVPN" / "log" / "vpn_bridge.log");
  }
  // What a name query to the local network's resolver (the gateway, where
  // nothing answers) gets back, asked until an answer comes or the deadline.
  static std::string askTheLocalResolver(const std::string& query) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string answer;
    tolvan::test::waitUntil([&] {
      testbed::sendUdp(fd, "10.232.0.1", 53, query);
      char buffer[512];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) answer.assign(buffer, size_t(n));
      return n > 0;
    });
    ::close(fd);
    return answer;
  }

  fs::path dir_;
  bool readOnly_ = false;
  test::NamespaceHost ns_;
  std::vector<svc::Process> background_;
  std::shared_ptr<VpnBridge> bridge_;
};

TEST_F(SocksEngineNetnsTest,
       CurlThroughTheTunnelIsByteExactAndAKilledEngineIsUndoneByTheNextStatus) {
  // A default route of metric 0 still loses to the tunnel's.
  ASSERT_EQ(ns_.host->run({"ip", "route", "replace", "default", "via", "10.232.0.1", "dev", "tvx0",
                           "metric", "0"}),
            0);
  const std::string before = ns_.tables();
  ns_.host->enter([&] {
    makeBridge();
    const auto connected = connect();
    ASSERT_EQ(connected.result, EncodableValue(true)) << connected.message.value_or("") << "\n"
                                                      << log();
    const auto routes = ns_.run({"ip", "-4", "route", "show"});
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
      EXPECT_NE(routes.find(std::string(half) + " dev wintun proto static scope link metric 1"),
                std::string::npos)
          << routes;
    }
    EXPECT_NE(routes.find(std::string(kServer) + " via 10.232.0.1 dev tvx0"), std::string::npos)
        << routes;
    EXPECT_NE(ns_.run({"ip", "-6", "route", "show"}).find("blackhole default"), std::string::npos);

    const fs::path got = dir_ / "got";
    ASSERT_EQ(ns_.host->run({"curl", "-sS", "--max-time", "20", "-o", got.string(),
                             "http://" + std::string(kXrayTarget) + ":8080/blob"}),
              0);
    EXPECT_TRUE(readXrayFile(got) == readXrayFile(dir_ / "www" / "blob")) << "bytes differ";

    // A datagram goes through the proxy's UDP relay and its echo comes back.
    std::string echo;
    ns_.host->run(
        {"sh", "-c",
         "echo datagram | timeout 10 socat -t 0.5 - UDP4:" + std::string(kXrayTarget) + ":7777"},
        &echo);
    EXPECT_EQ(echo, "datagram\n");

    // Once the hardening is done, the local network's resolver is asked
    // through the tunnel, at the public resolver.
    ASSERT_TRUE(tolvan::test::waitUntil([&] {
      return log().find("DNS hardening done") != std::string::npos;
    })) << log();
    EXPECT_NE(log().find("queries redirected to 8.8.8.8"), std::string::npos) << log();
    EXPECT_EQ(askTheLocalResolver("name query"), "name query");

    // The log names no destination and is root's only.
    const fs::path t2sLog = dir_ / "data" / "TolvanVPN" / "log" / "tun2socks.log";
    EXPECT_EQ(fs::status(t2sLog).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readXrayFile(t2sLog).find(kXrayTarget), std::string::npos) << readXrayFile(t2sLog);

    ASSERT_EQ(::kill(bridge_->engineProcess.pid(), SIGKILL), 0);
    ASSERT_TRUE(bridge_->engineProcess.wait(tolvan::test::kEventDeadline));
    EXPECT_EQ(call("status").result, EncodableValue("disconnected"));
    EXPECT_NE(ns_.host->run({"ip", "link", "show", "wintun"}), 0) << "the adapter stayed";
    bridge_.reset();
  });
  EXPECT_EQ(ns_.tables(), before);
}

// Proxies that misbehave, by port: 1081 never speaks, 1082 stops halfway
// through its reply to a request, 1083 names a relay on the local network
// (not its own address) for every UDP ASSOCIATE.
constexpr const char* kBadProxies = R"(import socket, sys, threading
def serve(port):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((sys.argv[1], port)); s.listen(1024)
    while True:
        c, _ = s.accept()
        threading.Thread(target=talk, args=(c, port), daemon=True).start()
def talk(c, port):
    held.append(c)
    if port == 1081: return
    c.recv(3); c.sendall(b"\x05\x00"); c.recv(262)
    if port == 1082: c.sendall(b"\x05\x00\x00\x01\x0a"); return
    c.sendall(b"\x05\x00\x00\x01" + socket.inet_aton("10.232.0.1") + (5353).to_bytes(2, "big"))
held = []
for p in (1081, 1082, 1083): threading.Thread(target=serve, args=(p,), daemon=True).start()
threading.Event().wait()
)";

int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(SocksEngineNetnsTest, ProxiesThatStallOrNameAForeignRelayHoldNoThreadsAndLeakNoDatagram) {
  const fs::path script = dir_ / "bad_proxies.py";
  std::ofstream(script) << kBadProxies;
  background(*ns_.peer, {"python3", script.string(), kServer});
  ASSERT_TRUE(listening(*ns_.peer, kServer, 1083));
  testbed::UdpCapture leaks(*ns_.peer, "tvx1");
  ASSERT_TRUE(leaks.ok());
  auto through = [&](int port) {
    std::ofstream(dir_ / "vpn" / "xray", std::ios::trunc)
        << "#!/bin/sh\nexec socat TCP-LISTEN:10808,bind=127.0.0.1,reuseaddr,fork "
        << "TCP:" << kServer << ":" << port << "\n";
  };
  ns_.host->enter([&] {
    makeBridge();
    for (const int port : {1081, 1082}) {
      SCOPED_TRACE(port == 1081 ? "a silent proxy" : "a proxy that stalls mid-reply");
      through(port);
      const auto connected = connect();
      ASSERT_EQ(connected.result, EncodableValue(true)) << connected.message.value_or("");
      const pid_t tun2socks = bridge_->tun2socksProcess.pid();
      // Its own threads start once the adapter is there, which is all the
      // connect waits for: count them once it says it serves.
      const size_t starts = port == 1081 ? 1 : 2;
      ASSERT_TRUE(tolvan::test::waitUntil([&] {
        const std::string text =
            readXrayFile(dir_ / "data" / "TolvanVPN" / "log" / "tun2socks.log");
        size_t seen = 0;
        for (size_t at = text.find(" up, mtu "); at != std::string::npos;
             at = text.find(" up, mtu ", at + 1))
          ++seen;
        return seen >= starts;
      })) << readXrayFile(dir_ / "data" / "TolvanVPN" / "log" / "tun2socks.log");
      const int idle = threadsOf(tun2socks);
      // 300 flows, each waiting on the proxy for as long as it lets them.
      svc::SpawnOptions flows;
      flows.argv = {"/usr/bin/python3", "-c",
                    "import socket, time\nheld = []\nfor i in range(300):\n"
                    "    s = socket.socket(); s.setblocking(False)\n"
                    "    s.connect_ex(('" +
                        std::string(kXrayTarget) +
                        "', 8080)); held.append(s)\n"
                        "time.sleep(120)\n"};
      int error = 0;
      svc::Process clients = svc::Process::spawn(flows, error);
      ASSERT_TRUE(clients.valid());
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      int peak = idle;
      while (std::chrono::steady_clock::now() < end) {
        const int now = threadsOf(tun2socks);
        peak = std::max(peak, now);
        if (peak > idle + 10 && now <= idle + 2) break;  // the flows came and went
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_GT(peak, idle + 10) << "the flows never reached tun2socks";
      EXPECT_LE(threadsOf(tun2socks), idle + 2) << "flows still wait on the proxy";
      clients.kill();
      clients.wait(std::chrono::seconds(5));
      EXPECT_EQ(call("disconnect").result, EncodableValue(true));
    }

    // A datagram whose association names a relay beside the tunnel.
    through(1083);
    const auto connected = connect();
    ASSERT_EQ(connected.result, EncodableValue(true)) << connected.message.value_or("");
    // Sent again until tun2socks has refused one: a datagram can be lost
    // before the first association is tried.
    const fs::path t2sLog = dir_ / "data" / "TolvanVPN" / "log" / "tun2socks.log";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (readXrayFile(t2sLog).find("datagrams refused") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      ns_.host->run(
          {"sh", "-c",
           "echo datagram | timeout 10 socat -t 0.5 - UDP4:" + std::string(kXrayTarget) + ":7777"});
      tolvan::test::waitUntil(
          [&] { return readXrayFile(t2sLog).find("datagrams refused") != std::string::npos; },
          std::chrono::seconds(3));
    }
    EXPECT_NE(readXrayFile(t2sLog).find("proxy named a relay that is not its own address"),
              std::string::npos)
        << readXrayFile(t2sLog);
    EXPECT_EQ(call("disconnect").result, EncodableValue(true));
    bridge_.reset();
  });
  leaks.stop();
  for (const auto& [port, payload] : leaks.seen())
    EXPECT_NE(port, 5353) << "a datagram left for the foreign relay";
}

TEST_F(SocksEngineNetnsTest, ABestRouteBesideTheTunnelFailsTheConnectAndLeavesNothing) {
  ASSERT_EQ(ns_.host->run({"ip", "route", "add", "1.1.1.1/32", "via", "10.232.0.1", "dev", "tvx0"}),
            0);
  const std::string before = ns_.tables();
  ns_.host->enter([&] {
    makeBridge();
    const auto response = connect();
    EXPECT_EQ(response.code, "ROUTES_NOT_APPLIED");
    EXPECT_NE(response.message.value_or("").find("system traffic would bypass the tunnel"),
              std::string::npos)
        << response.message.value_or("");
    EXPECT_TRUE(bridge_->activeProtocol.empty());
    EXPECT_EQ(bridge_->state, kDisconnected);
    EXPECT_FALSE(bridge_->engineProcess.valid());
    EXPECT_NE(ns_.host->run({"ip", "link", "show", "wintun"}), 0) << "the adapter stayed";
    bridge_.reset();
  });
  EXPECT_EQ(ns_.tables(), before);
}

TEST_F(SocksEngineNetnsTest, Hysteria2CarriesTrafficAndADeadTun2socksIsUndoneByTheNextStatus) {
  // The client library's proxy, as the stand-in library announces it.
  background(*ns_.host, {"socat", "TCP-LISTEN:10808,bind=127.0.0.1,reuseaddr,fork",
                         "TCP:" + std::string(kServer) + ":1080"});
  ASSERT_TRUE(listening(*ns_.host, "127.0.0.1", 10808));
  fs::copy_file(FAKE_HYSTERIA, dir_ / "vpn" / "libhysteria_core.so");
  const std::string before = ns_.tables();
  ns_.host->enter([&] {
    makeBridge();
    const std::string config =
        "#answer OK 127.0.0.1:10808\n# server: 192.0.2.99:1\nserver: " + std::string(kServer) +
        ":443\n";
    const auto connected =
        call("hysteriaConnect", EncodableMap{{EncodableValue("config"), EncodableValue(config)}});
    ASSERT_EQ(connected.result, EncodableValue(true)) << connected.message.value_or("") << "\n"
                                                      << log();
    EXPECT_NE(ns_.run({"ip", "-4", "route", "show"})
                  .find(std::string(kServer) + " via 10.232.0.1 dev tvx0"),
              std::string::npos);
    const fs::path got = dir_ / "got";
    ASSERT_EQ(ns_.host->run({"curl", "-sS", "--max-time", "20", "-o", got.string(),
                             "http://" + std::string(kXrayTarget) + ":8080/blob"}),
              0);
    EXPECT_TRUE(readXrayFile(got) == readXrayFile(dir_ / "www" / "blob")) << "bytes differ";
    EXPECT_EQ(call("hysteriaStatus").result, EncodableValue("connected"));

    ASSERT_EQ(::kill(bridge_->tun2socksProcess.pid(), SIGKILL), 0);
    ASSERT_TRUE(bridge_->tun2socksProcess.wait(tolvan::test::kEventDeadline));
    EXPECT_EQ(call("hysteriaStatus").result, EncodableValue("disconnected"));
    EXPECT_TRUE(bridge_->activeProtocol.empty());
    bridge_.reset();
  });
  // The adapter went with tun2socks, and its routes with the poll.
  EXPECT_EQ(ns_.tables(), before);
}

}  // namespace
}  // namespace tolvan::service
