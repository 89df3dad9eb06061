// The OpenVPN and WireGuard backends against real engines: a client namespace
// whose default route leaves through a veth pair to a node namespace, where
// an openvpn server or a wireguard-go peer and an HTTP target run. The
// target answers with the address it sees, which tells whether the request
// came through the tunnel.

#include "tests/service/engines/native_backends_bed.h"

namespace tolvan::service {
namespace {

using namespace native_bed;
namespace fs = std::filesystem;
using channels::MethodResponse;


TEST_F(OpenVpnNetnsTest, ConnectCarriesTrafficAndDisconnectRestoresEverything) {
  const std::string before = snapshot();
  const MethodResponse connected = call("openvpnConnect", profile("client"));
  ASSERT_TRUE(connected.ok()) << connected.code << ": " << connected.message.value_or("") << "\n"
                              << readBackendFile(dir / "data" / "TolvanVPN" / "log" /
                                                 "openvpn.log");
  EXPECT_EQ(status("status"), "connected");
  EXPECT_EQ(curl(), "10.67.0.2");
  // The hardening runs beside the connect; its queries go to 8.8.8.8, through the tunnel.
  ASSERT_TRUE(backendEventually([&] {
    return readBackendFile(dir / "vpn" / "vpn_bridge.log").find("DNS hardening done") !=
           std::string::npos;
  })) << readBackendFile(dir / "vpn" / "vpn_bridge.log");
  expectDnsOnlyThroughTheTunnel(serverAdapter());
  // The profile holds the client's key: root only.
  const auto profileFile = OpenVpnConfigPath(dir / "data");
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
  const std::string handed = readBackendFile(OpenVpnConfigPath(dir / "data"));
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
  EXPECT_FALSE(fs::exists(WgUapiSocket(wireguardAdapter))) << "the dead engine's socket was left";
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
  EXPECT_FALSE(fs::exists(WgUapiSocket(awgAdapter))) << "the dead engine's socket was left";
  EXPECT_EQ(bridge->state, kDisconnected);

  EXPECT_TRUE(call("tolvanDisconnect").ok());
  EXPECT_FALSE(bridge->services().query(kAwgService).exists);
  EXPECT_FALSE(fs::exists(AwgConfigPath(dir / "data")));
  expectNothingLeft(before);
}

}  // namespace
}  // namespace tolvan::service
