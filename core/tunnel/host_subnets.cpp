#include "core/tunnel/host_subnets.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <bit>

namespace orvix::tunnel {

namespace ns = tolvan::netstack;

std::vector<ns::Subnet> readHostSubnets() {
  std::vector<ns::Subnet> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
    const auto* raw = reinterpret_cast<const uint8_t*>(&addr->sin_addr);
    out.push_back({ns::Address(std::span<const uint8_t>(raw, 4)),
                   std::popcount(static_cast<uint32_t>(mask->sin_addr.s_addr))});
  }
  ::freeifaddrs(list);
  return out;
}

HostSubnets::HostSubnets(Source source, Clock::duration refresh,
                         std::function<Clock::time_point()> now)
    : source_(std::move(source)), refresh_(refresh), now_(std::move(now)) {}

bool HostSubnets::isSubnetEdge(const ns::Address& a) {
  if (!a.isV4()) return false;
  std::lock_guard lock(mu_);
  // A flood of SYNs reads the interfaces at most once per refresh.
  if (const auto at = now_(); !read_ || at - readAt_ >= refresh_) {
    subnets_ = source_();
    readAt_ = at;
    read_ = true;
  }
  for (const ns::Subnet& s : subnets_)
    if (s.isBroadcast(a)) return true;
  return false;
}

}  // namespace orvix::tunnel
