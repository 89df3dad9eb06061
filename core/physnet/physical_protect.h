#pragma once

// Binds carrier sockets to the physical interface and serves the local
// network's facts. While the tunnel runs, the default route points into the
// tunnel's adapter; a carrier socket bound here still leaves by the route the
// kernel would take to its destination with the adapter and its routes left
// out (a second link, a LAN node, a policy route), from that route's source
// address.
//
// The engine makes one per engine, with its adapter's LUID (the interface
// index here), and hands it to every tunnel as its socket protector and
// local-network source:
//
//   auto protector = std::make_shared<physnet::physicalProtect>(adapter->index());
//   protector->Protect(fd, destination);  // before connect()
//
// The route to each destination is cached for `CacheFor`, and dropped as
// soon as the kernel reports any change of routes, rules, addresses or links
// (a notification socket read without blocking at each dial, so that nothing
// runs in the background); a burst of dials costs one lookup. The default
// route's interface (whether a local network is up) and the DNS facts are
// each cached for `CacheFor`. All members are safe to call from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/physnet/local_dns.h"
#include "core/physnet/memo.h"
#include "core/tunnel/tunnel.h"
#include "core/winpolicy/physical_interface.h"
#include "platform/netcfg/netcfg.h"

namespace orvix::physnet {

// The IPv4 default routes of the system with their interfaces' state; an
// empty list when the table cannot be read.
std::vector<winpolicy::Route> defaultRoutes(tolvan::netcfg::NetConfig& net);

class physicalProtect : public tunnel::SocketProtector, public tunnel::LocalNetwork {
 public:
  using ClockFn = std::function<Clock::time_point()>;

  explicit physicalProtect(std::uint64_t adapterLUID = 0,
                           std::shared_ptr<tolvan::netcfg::NetConfig> net = nullptr,
                           ClockFn clock = nullptr);

  // Stored once, right after the adapter exists.
  void setAdapterLUID(std::uint64_t luid) { adapterLUID.store(luid); }

  // Binds the socket to the interface of the route to `destination`
  // (SO_BINDTOIFINDEX, both families) and to that route's source address.
  // Always true: a carrier is never refused here, also when only the adapter
  // leads there (the socket then stays unbound) or an option fails.
  bool Protect(int socket, const sockaddr& destination) override;
  // Where a carrier to `destination` leaves: interface 0 when no route but
  // the adapter's leads there.
  struct Egress {
    std::uint32_t interfaceIndex = 0;
    tolvan::netcfg::IpBytes source;  // empty when the route names none
  };
  Egress egressFor(const tolvan::netcfg::IpBytes& destination);
  winpolicy::PhysicalChoice physicalIndex();

  bool LocalNetworkUp() override;
  std::string LocalDNSServers() override;
  std::string LocalDNSSuffixes() override;

 private:
  LocalDNSFacts loadLocal();

  std::atomic<std::uint64_t> adapterLUID;
  std::shared_ptr<tolvan::netcfg::NetConfig> net_;
  ClockFn clock_;
  Memo<winpolicy::PhysicalChoice> index;
  Memo<LocalDNSFacts> local;  // loads `index` inside its own lock, never the reverse

  struct CachedEgress {
    Egress egress;
    Clock::time_point at;
    std::uint64_t adapter = 0;
  };
  std::mutex egressMu_;  // held while a lookup runs, so a burst waits for one
  std::unique_ptr<tolvan::netcfg::RoutingWatch> routing_;
  // By the address's length, then its bytes.
  using EgressKey = std::array<std::uint8_t, 17>;
  std::map<EgressKey, CachedEgress> egress_;
};

}  // namespace orvix::physnet
