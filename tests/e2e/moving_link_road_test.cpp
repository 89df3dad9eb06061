// The computer's link goes away while connected and comes back on another
// network, as a laptop moving between networks does: the client's link is
// taken down and loses its address, stays down for 30 s, and returns with
// an address and gateway of another subnet that still reaches the node. The
// tunnel carries traffic again within 5 s of the return with no user
// action, and meanwhile nothing of the user's traffic leaves by the link
// outside the tunnel: a watch on the link's way out notes every destination
// other than the node.

#include <QThread>

#include "tests/e2e/outage_bed.h"

namespace tolvan::test {
namespace {

class MovingLinkRoad : public OutageBed {
 protected:
  // Notes, after every other rule of the computer, each destination of a
  // packet leaving by the link that is not the node (IPv6's link-local and
  // multicast neighbour traffic aside).
  void watchTheLink() {
    const auto nft = [&](std::vector<std::string> words) {
      words.insert(words.begin(), "nft");
      ASSERT_EQ(ns.host->run(words), 0) << Json(words).dump();
    };
    nft({"add", "table", "inet", "leakwatch"});
    nft({"add", "set", "inet", "leakwatch", "seen4", "{ type ipv4_addr ; flags dynamic ; }"});
    nft({"add", "set", "inet", "leakwatch", "seen6", "{ type ipv6_addr ; flags dynamic ; }"});
    nft({"add", "chain", "inet", "leakwatch", "out",
         "{ type filter hook postrouting priority 500 ; }"});
    nft({"add", "rule", "inet", "leakwatch", "out", "oifname", "tva0", "ip", "daddr", "!=", kNode,
         "add", "@seen4", "{ ip daddr }"});
    nft({"add", "rule", "inet", "leakwatch", "out", "oifname", "tva0", "ip6", "daddr", "!=",
         "{ fe80::/10, ff00::/8 }", "add", "@seen6", "{ ip6 daddr }"});
  }
  // The destinations the watch noted, as nft lists them; empty when none.
  std::string leaked() const {
    std::string out;
    for (const char* set : {"seen4", "seen6"}) {
      std::string listed;
      ns.host->run({"nft", "list", "set", "inet", "leakwatch", set}, &listed);
      if (listed.find("elements") != std::string::npos) out += listed;
    }
    return out;
  }

  void moveNetworks(const std::string& mode) {
    ASSERT_NO_FATAL_FAILURE(startProgram(mode, "m"));
    client->send(connectRequest("c", mode).dump());
    const Json connected = client->reply("c", 120000);
    ASSERT_EQ(connected["data"]["state"], "connected")
        << connected.dump() << output.toStdString() << program.bridgeLog();
    ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
    ASSERT_NO_FATAL_FAILURE(watchStatus());
    ASSERT_NO_FATAL_FAILURE(watchTheLink());
    // The other network: a subnet of its own whose gateway (the node's
    // namespace again) still leads to the node's address.
    ASSERT_EQ(ns.peer->run({"ip", "addr", "add", "10.236.9.1/24", "dev", "tva1"}), 0);

    ASSERT_EQ(ns.host->run({"ip", "link", "set", "tva0", "down"}), 0);
    ASSERT_EQ(ns.host->run({"ip", "addr", "flush", "dev", "tva0"}), 0);
    QElapsedTimer away;
    away.start();
    int carriedWhileAway = 0;
    while (away.elapsed() < 30000) {
      // The user's programs keep asking while the link is gone.
      if (targetReachable()) ++carriedWhileAway;
      follow(200);
    }
    EXPECT_EQ(carriedWhileAway, 0);
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", "10.236.9.2/24", "dev", "tva0"},
             {"ip", "link", "set", "tva0", "up"},
             {"ip", "route", "add", "default", "via", "10.236.9.1", "dev", "tva0", "metric", "50"}})
      ASSERT_EQ(ns.host->run(cmd), 0) << Json(cmd).dump();
    const qint64 back = msUntilCarried(60000);
    ASSERT_GE(back, 0) << "nothing carried a minute after the link came back\n" << evidence();
    EXPECT_LE(back, 5000) << "carried again only " << back << " ms after the link came back";
    EXPECT_EQ(leaked(), "") << "left by the link outside the tunnel";
    for (const Json& s : seen)
      EXPECT_NE(s.value("state", ""), "disconnected") << Json(seen).dump();
    EXPECT_TRUE(waitForState("connected", 30000)) << state.dump();
    ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
    EXPECT_EQ(leaked(), "") << "left by the link outside the tunnel";
  }
};

TEST_F(MovingLinkRoad, OrvixOneCarriesAgainOnTheNextNetworkAndLeaksNothing) {
  moveNetworks("u1");
}

TEST_F(MovingLinkRoad, OrvixTwoCarriesAgainOnTheNextNetworkAndLeaksNothing) {
  moveNetworks("u2");
}

}  // namespace
}  // namespace tolvan::test
