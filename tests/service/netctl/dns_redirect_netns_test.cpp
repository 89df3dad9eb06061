// The DNS redirect against the kernel: a client namespace whose default
// route leaves to a "local network" namespace with its resolver, and a second
// link to a "tunnel" namespace with the tunnel's DNS server. With the
// redirect in force a query to the local resolver arrives at the tunnel's
// server instead; the service's own queries and those to loopback stay.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/filter/filter.h"
#include "service/netctl/interface_dns.h"
#include "testbed/netns/netns.h"
#include "testbed/netns/udp_capture.h"

namespace tolvan::service {
namespace {

using testbed::NetNamespace;

bool arrives(const testbed::UdpCapture& capture, uint16_t port, const std::string& payload) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!capture.arrived(port, payload) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return capture.arrived(port, payload);
}

TEST(DnsRedirectNetnsTest, QueriesGoToTheTunnelsServerButTheServicesOwnStay) {
  if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root";
  NetNamespace client("dnsr-c"), lan("dnsr-l"), tunnel("dnsr-t");
  ASSERT_TRUE(client.ok() && lan.ok() && tunnel.ok());
  ASSERT_EQ(client.veth("tvr0", lan, "tvr1"), 0);
  ASSERT_EQ(client.veth("tvt0", tunnel, "tvt1"), 0);
  for (const auto& [ns, cmds] :
       std::vector<std::pair<const NetNamespace*, std::vector<std::vector<std::string>>>>{
           {&client,
            {{"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "192.0.2.2/24", "dev", "tvr0"},
             {"ip", "link", "set", "tvr0", "up"},
             {"ip", "addr", "add", "10.99.0.2/24", "dev", "tvt0"},
             {"ip", "link", "set", "tvt0", "up"},
             {"ip", "route", "add", "default", "via", "192.0.2.1"}}},
           {&lan,
            {{"ip", "addr", "add", "192.0.2.1/24", "dev", "tvr1"},
             {"ip", "link", "set", "tvr1", "up"}}},
           {&tunnel,
            {{"ip", "addr", "add", "10.99.0.1/24", "dev", "tvt1"},
             {"ip", "link", "set", "tvt1", "up"}}}}) {
    for (const auto& cmd : cmds) ASSERT_EQ(ns->run(cmd), 0);
  }
  testbed::UdpCapture atLan(lan, "tvr1");
  testbed::UdpCapture atTunnel(tunnel, "tvt1");
  ASSERT_TRUE(atLan.ok() && atTunnel.ok());

  client.enter([&] {
    int error = 0;
    auto session = filter::nftablesEngine()->open(error);
    ASSERT_TRUE(session) << error;
    ASSERT_EQ(session->begin(), 0);
    ASSERT_EQ(AddDnsRedirectFilters(*session, {10, 99, 0, 1}, "test"), 0);
    ASSERT_EQ(session->commit(), 0);
    const int plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int marked = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(filter::markServiceSocket(marked), 0);
    testbed::sendUdp(plain, "192.0.2.1", 53, "query");
    testbed::sendUdp(marked, "192.0.2.1", 53, "service");
    testbed::sendUdp(plain, "192.0.2.1", 5353, "not dns");
    ASSERT_TRUE(arrives(atTunnel, 53, "query"));
    ASSERT_TRUE(arrives(atLan, 53, "service"));
    ASSERT_TRUE(arrives(atLan, 5353, "not dns"));
    // Without the session the query goes where it was sent again.
    session.reset();
    testbed::sendUdp(plain, "192.0.2.1", 53, "after");
    ASSERT_TRUE(arrives(atLan, 53, "after"));
    ::close(plain);
    ::close(marked);
  });
  atLan.stop();
  atTunnel.stop();
  EXPECT_FALSE(atLan.arrived(53, "query")) << "the query left to the local resolver";
  EXPECT_FALSE(atTunnel.arrived(53, "service")) << "the service's own query was redirected";
}

}  // namespace
}  // namespace tolvan::service
