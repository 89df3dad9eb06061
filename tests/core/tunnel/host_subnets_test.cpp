#include "core/tunnel/host_subnets.h"

#include <gtest/gtest.h>

namespace orvix::tunnel {
namespace {

namespace ns = tolvan::netstack;

// The edges of each subnet are refused and its hosts are not; the
// interfaces are read again only once the refresh has passed.
TEST(HostSubnets, EdgesOfEachSubnetAndReadsAtMostOncePerRefresh) {
  int reads = 0;
  std::vector<ns::Subnet> subnets = {{ns::Address::v4(10, 77, 0, 2), 24},
                                     {ns::Address::v4(192, 168, 4, 9), 30}};
  HostSubnets::Clock::time_point now{};
  HostSubnets host(
      [&] {
        ++reads;
        return subnets;
      },
      std::chrono::seconds(1), [&] { return now; });
  const std::pair<ns::Address, bool> cases[] = {
      {ns::Address::v4(10, 77, 0, 255), true},  {ns::Address::v4(10, 77, 0, 0), true},
      {ns::Address::v4(10, 77, 0, 2), false},   {ns::Address::v4(10, 77, 1, 255), false},
      {ns::Address::v4(192, 168, 4, 11), true}, {ns::Address::v4(192, 168, 4, 10), false},
      {*ns::Address::parse("fd00::ff"), false},
  };
  for (const auto& [address, edge] : cases)
    EXPECT_EQ(host.isSubnetEdge(address), edge) << address.toString();
  EXPECT_EQ(reads, 1);
  subnets = {{ns::Address::v4(10, 78, 0, 2), 24}};
  now += std::chrono::milliseconds(999);
  EXPECT_TRUE(host.isSubnetEdge(ns::Address::v4(10, 77, 0, 255))) << "still the cached list";
  now += std::chrono::milliseconds(1);
  EXPECT_FALSE(host.isSubnetEdge(ns::Address::v4(10, 77, 0, 255)));
  EXPECT_TRUE(host.isSubnetEdge(ns::Address::v4(10, 78, 0, 255)));
  EXPECT_EQ(reads, 2);
}

// The machine's own loopback interface is among what is read.
TEST(HostSubnets, TheInterfacesAreRead) {
  bool loopback = false;
  for (const auto& s : readHostSubnets())
    loopback = loopback || (s.address == ns::Address::v4(127, 0, 0, 1) && s.prefixLength == 8);
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace orvix::tunnel
