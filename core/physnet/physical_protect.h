#pragma once

// Binds carrier sockets to the physical interface and serves the local
// network's facts. While the tunnel runs, the default route points into the
// tunnel's adapter; a carrier socket bound here still leaves through the
// interface of the best default route that is not the adapter.
//
// The engine makes one per engine, with its adapter's LUID (the interface
// index here), and hands it to every tunnel as its socket protector and
// local-network source:
//
//   auto protector = std::make_shared<physnet::physicalProtect>(adapter->index());
//   protector->Protect(fd);  // before connect()
//
// The interface choice and the DNS facts are each cached for `CacheFor`;
// a burst of dials costs one routing-table read. All members are safe to
// call from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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

  // Binds the socket to the physical interface (SO_BINDTOIFINDEX, both
  // families). Always true: a carrier is never refused here, also when no
  // interface is found or the option fails.
  bool Protect(int socket) override;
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
};

}  // namespace orvix::physnet
