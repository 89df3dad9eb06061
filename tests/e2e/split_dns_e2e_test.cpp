// DNS inside the tunnel and split routing by domain, on the whole road: the
// core loaded with dlopen and started with a signed routing plan, the test
// node forwarding its DNS service to dnsmasq in the node namespace, dig as
// the client's resolver and curl as its program. Planned names get fake
// addresses, flows to them carry their names to the node or leave directly,
// and a blocked name gets the block page.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/split_dns_bed.h"

namespace orvix {
namespace {

using tolvan::test::Background;
namespace fs = std::filesystem;

constexpr const char* kAdapter = e2e::kSplitAdapter;

// Answers each datagram at 203.0.113.1:7009 with the address it came from,
// from that address, which the asker's carrier expects its answers from.
constexpr const char* kUDPReporter = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("203.0.113.1", 7009))
while True:
    d, a = s.recvfrom(2048)
    s.sendto(a[0].encode(), a)
)";
// Asks the reporter from an unconnected socket, which is bound to the
// wildcard address, and prints its answer.
constexpr const char* kUDPAsker = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.sendto(b"who", ("203.0.113.1", 7009))
print(s.recvfrom(2048)[0].decode(), end="")
)";

class SplitDNSRoad : public e2e::SplitDNSBed {};

class SplitProtocolRoad : public e2e::SplitDNSBed,
                          public ::testing::WithParamInterface<tolvan::test::TunnelProtocol> {
 protected:
  SplitProtocolRoad() { protocol_ = GetParam(); }
};

TEST_P(SplitProtocolRoad, PlannedNamesGetFakeAddressesAndTheirFlowsGoWhereThePlanSays) {
  ASSERT_NO_FATAL_FAILURE(start(protocolFeatures()));
  ASSERT_NE(reply(core().OrvixDiagnostics()).find("carrier ready, protocol " + protocolName()),
            std::string::npos)
      << reply(core().OrvixDiagnostics());
  // The core keeps its routes across starts: an earlier road's curl route
  // would send the flows below past the plan.
  ASSERT_EQ(reply(core().OrvixSetAppRoutes("")), "OK cleared");
  // Other names: dnsmasq's answer through the node's DNS service.
  EXPECT_EQ(digShort("web.example"), "10.97.0.1");
  // A planned name: one fake record, TTL 0, the same twice.
  const std::string answer = dig("www.routed.example", "A");
  EXPECT_NE(answer.find("status: NOERROR"), std::string::npos) << answer;
  EXPECT_NE(answer.find("www.routed.example.\t0\tIN\tA\t198.1"), std::string::npos) << answer;
  const std::string fake = digShort("www.routed.example");
  ASSERT_EQ(fake.rfind("198.1", 0), 0u) << fake;
  EXPECT_EQ(digShort("www.routed.example"), fake);
  EXPECT_EQ(digShort("www.routed.example", "AAAA").rfind("fd20:203:ffff:", 0), 0u);
  const std::string https = dig("www.routed.example", "HTTPS");
  EXPECT_NE(https.find("status: NOERROR"), std::string::npos) << https;
  EXPECT_NE(https.find("ANSWER: 0"), std::string::npos) << https;
  // The same over TCP.
  std::string tcp;
  client_->run({"dig", "@10.203.0.1", "+tcp", "+short", "+time=5", "www.routed.example"}, &tcp);
  EXPECT_EQ(tcp.substr(0, fake.size()), fake);
  // Another name over TCP is relayed to the node's DNS service.
  std::string relayed;
  client_->run({"dig", "@10.203.0.1", "+tcp", "+short", "+time=5", "web.example"}, &relayed);
  EXPECT_EQ(relayed, "10.97.0.1\n");

  // A flow to the fake address carries the name; the node dials it.
  Background http(*node_, {"python3", "-m", "http.server", "8080", "--bind", "10.97.0.1",
                           "--directory", (dir_ / "www").string()});
  std::string page;
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    page =
        curl({"--resolve", "www.routed.example:8080:" + fake, "http://www.routed.example:8080/"});
    return page == "routed page\n";
  })) << page
      << reply(core().OrvixDiagnostics());
  EXPECT_NE(testNode_->sshd->nodeLog().find("routing domain www.routed.example 10.97.0.1:8080"),
            std::string::npos)
      << testNode_->sshd->nodeLog();
  // An address this start never handed out is refused.
  int rc = 0;
  curl({"http://198.18.77.77:8080/"}, &rc);
  EXPECT_NE(rc, 0);

  // A "direct" name leaves over the physical interface: the reporter sees
  // the client's own address.
  Background reporter(*node_, {"python3", "-c", tolvan::test::kPeerReporter});
  const std::string directFake = digShort("www.direct.example");
  ASSERT_EQ(directFake.rfind("198.1", 0), 0u) << directFake;
  std::string seen;
  tolvan::test::waitUntil([&] {
    seen = curl({"telnet://" + directFake + ":7008"});
    return !seen.empty();
  });
  EXPECT_EQ(seen, "10.78.0.1");

  // A blocked name: plain HTTP gets the block page, HTTPS fails; both are
  // in the blocked events.
  const std::string blockedFake = digShort("blocked.example");
  const std::string head =
      curl({"-i", "--resolve", "blocked.example:80:" + blockedFake, "http://blocked.example/"});
  EXPECT_EQ(head.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Location: https://tolvanvpn.com/blocked?host=blocked.example\r\n"),
            std::string::npos)
      << head;
  curl({"--resolve", "blocked.example:443:" + blockedFake, "https://blocked.example/"}, &rc);
  EXPECT_NE(rc, 0);
  const auto events = nlohmann::json::parse(reply(core().OrvixBlockedEvents()));
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["host"], "blocked.example");
  EXPECT_EQ(events[0]["count"], 2);
  EXPECT_EQ(events[0]["page"], true);

  ASSERT_EQ(reply(core().OrvixStopOwned(operation_.c_str())).rfind("OK", 0), 0u);
  EXPECT_EQ(reply(core().OrvixBlockedEvents()), "[]");
}

// curl's flows routed by their program: to exit 7, which the node sends
// from that exit's own address, then direct over the physical interface.
TEST_F(SplitDNSRoad, AProgramsRouteSendsItsFlowsToItsExitOrDirect) {
  ASSERT_NO_FATAL_FAILURE(start());
  // A target outside the private ranges, which the local network would take.
  ASSERT_EQ(client_->run({"ip", "route", "add", "203.0.113.0/24", "dev", kAdapter}), 0);
  Background reporter(*node_, {"python3", "-c", tolvan::test::kPeerReporter});
  const std::string curlPath = fs::canonical("/usr/bin/curl").string();
  auto seenBy = [&] {
    std::string seen;
    tolvan::test::waitUntil([&] {
      seen = curl({"telnet://203.0.113.1:7008"});
      return !seen.empty();
    });
    return seen;
  };
  EXPECT_EQ(seenBy(), "203.0.113.1") << "without a route: through the tunnel";

  const std::string toExit = nlohmann::json{{curlPath, "7"}}.dump();
  ASSERT_EQ(reply(core().OrvixSetAppRoutes(toExit.c_str())).rfind("OK installed", 0), 0u);
  EXPECT_EQ(seenBy(), "203.0.113.7") << reply(core().OrvixAppRoutesStatus()) << "\n"
                                     << testNode_->sshd->nodeLog();
  EXPECT_NE(testNode_->sshd->nodeLog().find("exit hint 7 203.0.113.1:7008"), std::string::npos);
  const std::string hinted = reply(core().OrvixAppRoutesStatus());
  EXPECT_EQ(hinted.rfind("apps=1 lookups=", 0), 0u) << hinted;
  EXPECT_NE(hinted.find(" hinted=1 direct=0 fallback=0"), std::string::npos) << hinted;

  const std::string direct = nlohmann::json{{curlPath, "direct"}}.dump();
  ASSERT_EQ(reply(core().OrvixSetAppRoutes(direct.c_str())).rfind("OK installed", 0), 0u);
  EXPECT_EQ(seenBy(), "10.78.0.1") << reply(core().OrvixAppRoutesStatus());
  const std::string directStatus = reply(core().OrvixAppRoutesStatus());
  EXPECT_NE(directStatus.find(" direct=1"), std::string::npos) << directStatus;
}

// A UDP program's route: python in the client namespace, a process of its
// own, asks from an unconnected socket; the owner lookup finds it there.
TEST_P(SplitProtocolRoad, AUDPProgramsRouteFollowsItsFlows) {
  ASSERT_NO_FATAL_FAILURE(start(protocolFeatures()));
  ASSERT_NE(reply(core().OrvixDiagnostics()).find("carrier ready, protocol " + protocolName()),
            std::string::npos)
      << reply(core().OrvixDiagnostics());
  // The core keeps its routes across starts: an earlier road's go.
  ASSERT_EQ(reply(core().OrvixSetAppRoutes("")), "OK cleared");
  ASSERT_EQ(client_->run({"ip", "route", "add", "203.0.113.0/24", "dev", kAdapter}), 0);
  Background reporter(*node_, {"python3", "-c", kUDPReporter});
  const std::string python = fs::canonical("/usr/bin/python3").string();
  auto seenBy = [&] {
    std::string seen;
    tolvan::test::waitUntil([&] {
      seen.clear();
      client_->run({python, "-c", kUDPAsker}, &seen);
      return !seen.empty();
    });
    return seen;
  };
  EXPECT_EQ(seenBy(), "203.0.113.1") << "without a route: through the tunnel";

  const std::string direct = nlohmann::json{{python, "direct"}}.dump();
  ASSERT_EQ(reply(core().OrvixSetAppRoutes(direct.c_str())).rfind("OK installed", 0), 0u);
  EXPECT_EQ(seenBy(), "10.78.0.1") << reply(core().OrvixAppRoutesStatus());
  const std::string directStatus = reply(core().OrvixAppRoutesStatus());
  EXPECT_NE(directStatus.find(" direct=1"), std::string::npos) << directStatus;

  // v2 carries no exit hint: its flows fall back to the plan.
  const bool hints = std::string(protocol_.name) != "v2";
  const std::string toExit = nlohmann::json{{python, "7"}}.dump();
  ASSERT_EQ(reply(core().OrvixSetAppRoutes(toExit.c_str())).rfind("OK installed", 0), 0u);
  EXPECT_EQ(seenBy(), hints ? "203.0.113.7" : "203.0.113.1")
      << reply(core().OrvixAppRoutesStatus()) << "\n"
      << testNode_->sshd->nodeLog();
  const std::string hinted = reply(core().OrvixAppRoutesStatus());
  EXPECT_NE(hinted.find(hints ? " hinted=1 direct=0 fallback=0" : " hinted=0 direct=0 fallback=1"),
            std::string::npos)
      << hinted;
}

// A ping to a planned name's fake address is an echo to the name's real
// address, carried with the name so that the node routes it by the plan.
class RoutedPingRoad : public SplitProtocolRoad {};

TEST_P(RoutedPingRoad, APingToAPlannedNameIsAnsweredThroughTheTunnel) {
  ASSERT_EQ(node_->run({"sysctl", "-q", "-w", "net.ipv4.ping_group_range=0 2147483647"}), 0);
  ASSERT_NO_FATAL_FAILURE(start(protocolFeatures()));
  ASSERT_NE(reply(core().OrvixDiagnostics()).find("carrier ready, protocol " + protocolName()),
            std::string::npos)
      << reply(core().OrvixDiagnostics());
  const std::string fake = digShort("www.routed.example");
  ASSERT_EQ(fake.rfind("198.1", 0), 0u) << fake;
  // With -w, ping goes on asking until three have come back.
  std::string out;
  EXPECT_EQ(client_->run({"ping", "-c", "3", "-i", "0.2", "-w", "30", fake}, &out), 0)
      << out << reply(core().OrvixDiagnostics()) << testNode_->sshd->nodeLog();
  EXPECT_NE(out.find(" 3 received"), std::string::npos) << out;
  EXPECT_NE(testNode_->sshd->nodeLog().find("routing domain www.routed.example 10.97.0.1:1"),
            std::string::npos)
      << testNode_->sshd->nodeLog();
}

INSTANTIATE_TEST_SUITE_P(Protocols, SplitProtocolRoad,
                         ::testing::ValuesIn(tolvan::test::kTunnelProtocols),
                         tolvan::test::tunnelProtocolCase);
INSTANTIATE_TEST_SUITE_P(Protocols, RoutedPingRoad,
                         ::testing::ValuesIn(tolvan::test::kTunnelProtocols),
                         tolvan::test::tunnelProtocolCase);

}  // namespace
}  // namespace orvix
