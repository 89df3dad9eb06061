// The Xray and hysteria2 backends in a namespace: real routes, our
// tun2socks on a real TUN device and a real SOCKS5 server (Dante) in the
// peer namespace. A stand-in engine carries the local SOCKS5 port to that
// server, as xray (or the hysteria2 library) carries it to its own, so
// curl's bytes go TUN -> tun2socks -> SOCKS5 -> the target beside the
// server, and datagrams through the server's UDP relay.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "runner/bridge/vpn_bridge.h"
#include "runner/shell/bridge_log.h"
#include "tests/runner/bridge/bridge_call.h"
#include "tests/runner/namespace_host.h"
#include "tests/support/wait_until.h"

namespace tolvan::runner {
namespace {

namespace fs = std::filesystem;
using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodChannel;
using channels::MethodResponse;

constexpr const char* kServer = "203.0.113.10";      // the engine's server, beside the tunnel
constexpr const char* kXrayTarget = "198.51.100.1";  // reached through the tunnel only

std::string readXrayFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The bridge, the engine and curl run in the host namespace, the servers in the peer. A test
// records the host's tables, enters the host namespace, builds the bridge there, connects,
// provokes an end or a failure, drops the bridge and compares the tables again. Any route or
// adapter left behind shows up as a difference.
class SocksEngineNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp() at once but TearDown() still runs, with dir_ empty; that is why it
    // checks dir_ before removing anything.
    if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root";
    // mkdtemp writes the final name into this buffer, so it has to be a modifiable array.
    char pattern[] = "/tmp/xray_netns.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "vpn");
    fs::create_directories(dir_ / "www");
    ASSERT_TRUE(ns_.make("xray", "tvx", "10.232.0"));
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "10.232.0.1/24", "dev", "tvx1"},
             {"ip", "addr", "add", std::string(kServer) + "/32", "dev", "lo"},
             {"ip", "addr", "add", std::string(kXrayTarget) + "/32", "dev", "lo"}}) {
      ASSERT_EQ(ns_.peer->run(cmd), 0);
    }
    // One MiB of varied bytes, so that a lost, repeated or swapped block changes the content,
    // which a run of zeros would hide. The fixed seed gives the same blob on each run.
    std::string blob(1 << 20, '\0');
    std::mt19937 random(34);
    for (auto& c : blob) c = static_cast<char>(random());
    std::ofstream(dir_ / "www" / "blob", std::ios::binary) << blob;
    // Dante answers UDP ASSOCIATE as well, with a relay on the server's address.
    const fs::path dante = dir_ / "danted.conf";
    // The temporary stream is closed at the end of the statement, so the configuration is complete
    // on disk before danted starts.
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
    // PIPE sends each datagram back to its sender, which makes this the echo service.
    background(*ns_.peer,
               {"socat", "UDP4-LISTEN:7777,bind=" + std::string(kXrayTarget) + ",fork", "PIPE"});
    // background() returns before a server is ready, so the tests must not start until both TCP
    // ports accept. The UDP echo has no such check, because a TCP connect cannot probe it.
    ASSERT_TRUE(listening(*ns_.peer, kServer, 1080));
    ASSERT_TRUE(listening(*ns_.peer, kXrayTarget, 8080));

    // The tables are compared later: let IPv6 address detection settle first.
    tolvan::test::waitUntil([&] {
      // IPv6 addresses are listed as tentative until duplicate detection ends. A change of that
      // state between two snapshots would look like something the bridge left behind.
      return ns_.run({"ip", "-6", "addr", "show", "tentative"}).empty();
    });

    fs::create_symlink(TUN2SOCKS, dir_ / "vpn" / "tun2socks");
    const fs::path xray = dir_ / "vpn" / "xray";
    // The script ignores its arguments and the configuration. With exec, socat takes over the
    // shell's process, so the pid that the bridge holds is the listener's own and killing it
    // really closes port 10808.
    std::ofstream(xray) << "#!/bin/sh\nexec socat TCP-LISTEN:10808,bind=127.0.0.1,reuseaddr,fork "
                        << "TCP:" << kServer << ":1080\n";
    // A file written through ofstream has no execute bit, and the bridge could not start it.
    fs::permissions(xray, fs::perms::owner_all);
    CloseBridgeLogForTesting();
  }
  void TearDown() override {
    // The servers are stopped before the folder is removed, since they work from files in it.
    for (auto& process : background_) process.kill();
    background_.clear();
    CloseBridgeLogForTesting();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void background(const testbed::NetNamespace& ns, std::vector<std::string> argv) {
    svc::SpawnOptions options;
    // env looks up ip on the PATH, and ip netns exec then runs the command inside the named
    // namespace.
    options.argv = {"/usr/bin/env", "ip", "netns", "exec", ns.name()};
    options.argv.insert(options.argv.end(), argv.begin(), argv.end());
    int error = 0;
    background_.push_back(svc::Process::spawn(options, error));
  }
  static bool listening(const testbed::NetNamespace& ns, const char* ip, int port) {
    bool ok = false;
    // A socket belongs to the namespace of the thread that creates it, so the probing has to
    // happen inside enter(). The result comes out through ok.
    ns.enter([&] {
      ok = tolvan::test::waitUntil([&] {
        // Each attempt takes a new socket and closes it whether or not it connected, so repeated
        // tries do not pile up descriptors.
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
    // net is not set here, unlike in the in-memory tests, so the routes the bridge applies are
    // real ones that the ip command can list.
    VpnBridge::Options options;
    options.vpnDir = dir_ / "vpn";
    options.programDataDir = dir_ / "data";
    options.legacyConfigDir = dir_ / "legacy";
    options.dnsRecord = folderRecord((dir_ / "values").string());
    options.services = svc::processServiceManager(dir_ / "services", nullptr);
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
  std::string log() const { return readXrayFile(dir_ / "vpn" / "vpn_bridge.log"); }

  fs::path dir_;
  NamespaceHost ns_;
  std::vector<svc::Process> background_;
  std::shared_ptr<VpnBridge> bridge_;
};

TEST_F(SocksEngineNetnsTest,
       CurlThroughTheTunnelIsByteExactAndAKilledEngineIsUndoneByTheNextStatus) {
  const std::string before = ns_.tables();
  ns_.host->enter([&] {
    makeBridge();
    const auto connected = connect();
    // A failed ASSERT leaves just this lambda, so the comparison of the tables after enter() still
    // runs.
    ASSERT_EQ(connected.result, EncodableValue(true)) << connected.message.value_or("") << "\n"
                                                      << log();
    const auto routes = ns_.run({"ip", "-4", "route", "show"});
    EXPECT_NE(routes.find("default dev wintun proto static scope link metric 1"), std::string::npos)
        << routes;
    // The engine's own connection must take this direct route. Under the default route alone it
    // would go back into the tunnel it is carrying, and loop.
    EXPECT_NE(routes.find(std::string(kServer) + " via 10.232.0.1 dev tvx0"), std::string::npos)
        << routes;
    // IPv6 traffic is dropped instead of leaving beside the tunnel.
    EXPECT_NE(ns_.run({"ip", "-6", "route", "show"}).find("blackhole default"), std::string::npos);

    const fs::path got = dir_ / "got";
    ASSERT_EQ(ns_.host->run({"curl", "-sS", "--max-time", "20", "-o", got.string(),
                             "http://" + std::string(kXrayTarget) + ":8080/blob"}),
              0);
    // Compared inside EXPECT_TRUE so that a mismatch prints a short note and not a megabyte of
    // binary data.
    EXPECT_TRUE(readXrayFile(got) == readXrayFile(dir_ / "www" / "blob")) << "bytes differ";

    // A datagram goes through the proxy's UDP relay and its echo comes back.
    std::string echo;
    // After its input ends socat waits another half second for the echo, and timeout ends the
    // command if it hangs. The newline that echo adds comes back too, hence the expected
    // "datagram\n".
    ns_.host->run(
        {"sh", "-c",
         "echo datagram | timeout 10 socat -t 0.5 - UDP4:" + std::string(kXrayTarget) + ":7777"},
        &echo);
    EXPECT_EQ(echo, "datagram\n");

    // The log names no destination and is root's only.
    const fs::path t2sLog = dir_ / "vpn" / "tun2socks.log";
    // The mask leaves the nine permission bits and the special bits, which must amount to exactly
    // 0600.
    EXPECT_EQ(fs::status(t2sLog).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readXrayFile(t2sLog).find(kXrayTarget), std::string::npos) << readXrayFile(t2sLog);

    // The engine dies without the bridge being told. The wait on the next line makes sure it has
    // really exited, so status cannot find it still running.
    ASSERT_EQ(::kill(bridge_->engineProcess.pid(), SIGKILL), 0);
    ASSERT_TRUE(bridge_->engineProcess.wait(tolvan::test::kEventDeadline));
    EXPECT_EQ(call("status").result, EncodableValue("disconnected"));
    // ip exits with an error for a device that does not exist, so a non-zero result means that the
    // adapter is gone by the time status has answered.
    EXPECT_NE(ns_.host->run({"ip", "link", "show", "wintun"}), 0) << "the adapter stayed";
    // Dropped while still in the host namespace and before the tables are compared, so that
    // anything the bridge undoes on its way out is included.
    bridge_.reset();
  });
  EXPECT_EQ(ns_.tables(), before);
}

TEST_F(SocksEngineNetnsTest, ABestRouteBesideTheTunnelFailsTheConnectAndLeavesNothing) {
  ASSERT_EQ(ns_.host->run({"ip", "route", "add", "1.1.1.1/32", "via", "10.232.0.1", "dev", "tvx0"}),
            0);
  // Taken after the extra route was added, so the failed connect must leave that route in place as
  // well as remove its own.
  const std::string before = ns_.tables();
  ns_.host->enter([&] {
    makeBridge();
    const auto response = connect();
    EXPECT_EQ(response.code, "ROUTES_NOT_APPLIED");
    EXPECT_NE(response.message.value_or("").find("system traffic would bypass the tunnel"),
              std::string::npos)
        << response.message.value_or("");
    // The connect got as far as routes before failing, so the protocol, the state, the engine and
    // the adapter are each checked for being back as they were.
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

    // This time the engine side stays up and the process behind the TUN device dies, so
    // hysteriaStatus has to notice a loss other than that of its own client.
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
}  // namespace tolvan::runner
