#pragma once

// The IPv4 subnets of this host's interfaces, in the network namespace of
// the thread that reads them, cached for a moment: the tunnel answers no SYN
// whose source is one of their network or broadcast addresses (the device's
// own subnet among them), which no single host sends from.

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/netstack/stack/address.h"

namespace orvix::tunnel {

// The interfaces' IPv4 subnets (getifaddrs), each with its prefix.
std::vector<tolvan::netstack::Subnet> readHostSubnets();

class HostSubnets {
 public:
  using Clock = std::chrono::steady_clock;
  using Source = std::function<std::vector<tolvan::netstack::Subnet>()>;
  explicit HostSubnets(Source source = readHostSubnets,
                       Clock::duration refresh = std::chrono::seconds(1),
                       std::function<Clock::time_point()> now = Clock::now);

  // Whether `a` is the network or broadcast address of one of the subnets.
  bool isSubnetEdge(const tolvan::netstack::Address& a);

 private:
  Source source_;
  Clock::duration refresh_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::vector<tolvan::netstack::Subnet> subnets_;  // under mu_
  Clock::time_point readAt_{};                     // under mu_
  bool read_ = false;                              // under mu_
};

}  // namespace orvix::tunnel
