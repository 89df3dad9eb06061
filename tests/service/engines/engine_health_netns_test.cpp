// The app's verdict on an outside engine's tunnel, from the figures the
// service reads of the real engine: alive while its server answers, dead once
// the path between them drops everything (for as long as a healthy server
// may stay silent, and for WireGuard and AmneziaWG after one unanswered
// ask), alive again once the drop is lifted.

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "app/services/quality/tunnel_traffic.h"
#include "tests/service/engines/native_backends_bed.h"

namespace tolvan::service {
namespace {

using namespace native_bed;
using services::TunnelTraffic;
using namespace std::chrono_literals;

class EngineHealth {
 public:
  explicit EngineHealth(std::function<MethodResponse()> read) : read_(std::move(read)) {}

  // The verdict on one reading, as the app reaches it.
  TunnelTraffic verdict() {
    const MethodResponse response = read_();
    const auto* text = response.result.getIf<std::string>();
    last = text ? *text : "(" + response.code + ")";
    return services::judgeEngineReply(text ? std::optional<nlohmann::json>(nlohmann::json(*text))
                                           : std::nullopt);
  }
  // Readings about once a second, as a watchdog takes them, until `wanted`;
  // every verdict on the way is kept.
  bool until(TunnelTraffic wanted, std::chrono::seconds deadline) {
    auto next = Clock::now();
    return tolvan::test::waitUntil(
        [&] {
          if (Clock::now() < next) return false;
          next = Clock::now() + 1s;
          seen.push_back(verdict());
          return seen.back() == wanted;
        },
        deadline);
  }
  std::string seenWords() const {
    std::string out;
    for (const TunnelTraffic t : seen) out += std::string(services::wordOf(t)) + " ";
    return out;
  }
  size_t count(TunnelTraffic t) const { return std::count(seen.begin(), seen.end(), t); }

  std::string last;
  std::vector<TunnelTraffic> seen;

 private:
  std::function<MethodResponse()> read_;
};

// The server's namespace drops, or stops dropping, everything from and to
// the client: an outage of the path between them. (One that drops only what
// the client sends leaves an OpenVPN server's pings coming; the client hears
// it until the server gives the client up at its own ping-restart.)
void cutPath(const testbed::NetNamespace& peer, bool on) {
  if (on) {
    ASSERT_EQ(
        peer.run({"sh", "-c",
                  "nft add table inet silent && "
                  "nft add chain inet silent in '{ type filter hook input priority 0; }' && "
                  "nft add rule inet silent in iifname tvn1 drop && "
                  "nft add chain inet silent out '{ type filter hook output priority 0; }' && "
                  "nft add rule inet silent out oifname tvn1 drop"}),
        0);
  } else {
    peer.run({"sh", "-c", "nft delete table inet silent 2>/dev/null || true"});
  }
}

// Alive; from the drop on never alive again until dead, and never without
// figures; alive again once the server hears the client.
void expectDeadWhileSilentThenAlive(const testbed::NetNamespace& peer, EngineHealth& health) {
  ASSERT_TRUE(health.until(TunnelTraffic::alive, 30s)) << health.last;
  ASSERT_NO_FATAL_FAILURE(cutPath(peer, true));
  health.seen.clear();
  const bool died = health.until(TunnelTraffic::dead, 120s);
  cutPath(peer, false);
  ASSERT_TRUE(died) << health.last << "\n" << health.seenWords();
  const auto firstDoubt = std::find_if(health.seen.begin(), health.seen.end(),
                                       [](TunnelTraffic t) { return t != TunnelTraffic::alive; });
  EXPECT_EQ(std::count(firstDoubt, health.seen.end(), TunnelTraffic::alive), 0)
      << "a silent server was taken for alive again: " << health.seenWords();
  EXPECT_EQ(health.count(TunnelTraffic::unmeasured), 0u) << health.seenWords();
  const std::vector<TunnelTraffic> silent = health.seen;
  health.seen.clear();
  ASSERT_TRUE(health.until(TunnelTraffic::alive, 60s)) << health.last << "\n" << health.seenWords();
  health.seen = silent;
}

// Tunnels of the engines run through wireguard-go's configuration socket.
class WireGuardEngineHealthTest : public WireGuardNetnsTest {
 protected:
  // `engine`'s connect with `config`, judged by `engine`'s quality method.
  void expectAskedServerJudged(const std::string& engine, const std::string& config) {
    EngineHealth health([&] { return call(engine + "Quality"); });
    EXPECT_EQ(health.verdict(), TunnelTraffic::dead) << "no tunnel: " << health.last;
    const MethodResponse connected = call(engine + "Connect", config);
    ASSERT_TRUE(connected.ok()) << connected.code << ": " << connected.message.value_or("");
    ASSERT_NO_FATAL_FAILURE(expectDeadWhileSilentThenAlive(*ns.peer, health));
    EXPECT_NE(health.last.find(R"("engine":")" + engine + '"'), std::string::npos) << health.last;
    // The server answers only when spoken to: it was asked, and the verdict
    // waited for its answer, before it was declared dead.
    EXPECT_GT(health.count(TunnelTraffic::unproven), 0u) << health.seenWords();
    ASSERT_TRUE(call(engine + "Disconnect").ok());
    EXPECT_EQ(health.verdict(), TunnelTraffic::dead) << health.last;
  }
};

TEST_F(WireGuardEngineHealthTest, TheHealthVerdictFollowsTheServersAnswers) {
  expectAskedServerJudged("wireguard", config(key("node.pub")));
}

// wireguard-go stands in as the AmneziaWG engine, with settings that leave
// the protocol as plain WireGuard.
TEST_F(WireGuardEngineHealthTest, TheTolvanHealthVerdictFollowsTheServersAnswers) {
  std::error_code copied;
  fs::copy_file(kSystemWireGuardProgram, dir / "vpn" / kAwgProgram, copied);
  ASSERT_FALSE(copied) << copied.message();
  // A WireGuard tunnel is none of the tolvan engine's.
  ASSERT_TRUE(call("wireguardConnect", config(key("node.pub"))).ok());
  EXPECT_EQ(status("tolvanQuality"), R"({"live":false})");
  ASSERT_TRUE(call("wireguardDisconnect").ok());
  expectAskedServerJudged("tolvan",
                          config(key("node.pub"), "10.93.0.1", "Jc = 0\nH1 = 1\nH2 = 2\n"));
}

TEST_F(OpenVpnNetnsTest, TheHealthVerdictFollowsTheServersAnswers) {
  EngineHealth health([this] { return call("openvpnQuality"); });
  EXPECT_EQ(health.verdict(), TunnelTraffic::dead) << "no tunnel: " << health.last;
  const MethodResponse connected = call("openvpnConnect", profile("client"));
  ASSERT_TRUE(connected.ok()) << connected.code << ": " << connected.message.value_or("") << "\n"
                              << readBackendFile(dir / "data" / "TolvanVPN" / "log" /
                                                 "openvpn.log");
  // The server pushed its ping of 10 s (keepalive 10 60): the window is two
  // pings and the margin.
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    health.verdict();
    return health.last.find(R"("heard_every_ms":10000)") != std::string::npos;
  })) << health.last;
  ASSERT_NO_FATAL_FAILURE(expectDeadWhileSilentThenAlive(*ns.peer, health));
  ASSERT_TRUE(call("openvpnDisconnect").ok());
  EXPECT_EQ(health.verdict(), TunnelTraffic::dead) << health.last;
}

}  // namespace
}  // namespace tolvan::service
