#pragma once

// The service's layer over the system's routes and interfaces: IPv4 and IPv6
// routes, interface addresses and MTU, interface lookups, the default-gateway
// scan, IPv4 readiness and the IPv6 block. Plain functions over a NetConfig
// (the system's, or a table in tests); they return the error numbers the
// bridge expects (0 for success) or booleans, and never throw. Creating a
// route or an address that exists, or deleting one that is missing, counts
// as success.
//
// An interface is named by its index, which stands in for a LUID here; 0
// means no interface.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netcfg/netcfg.h"

namespace tolvan::service {

using Luid = uint64_t;

inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr uint32_t ERROR_OBJECT_ALREADY_EXISTS = 5010;

// The bridge's record of network changes to undo.
struct NetworkState {
  std::string overriddenAlias;  // the adapter whose DNS servers the override changed
  bool dnsOverridden = false;
  Luid loopbackLuid = 0;  // remembered only by a cancellable BlockIPv6
  bool ipv6Blocked = false;
  // The servers the adapter had set before the override, restored by the undo
  // (empty: it used the servers it obtains by itself).
  std::vector<netcfg::IpBytes> previousServers;
};

// The kernel's answers (errno) in the numbers the bridge knows.
uint32_t ErrorCodeOf(int error);

bool ParseIPv4Prefix(const std::string& text, netcfg::IpBytes& address, uint8_t& length);
bool ParseIPv6Prefix(const std::string& text, netcfg::IpBytes& address, uint8_t& length);

uint32_t AddRoute(netcfg::NetConfig& net, Luid luid, const std::string& prefix,
                  const std::string& nextHop, uint32_t metric, bool* created = nullptr);
uint32_t DeleteRoute(netcfg::NetConfig& net, Luid luid, const std::string& prefix,
                     const std::string& nextHop);
bool HasRoute(netcfg::NetConfig& net, Luid luid, const std::string& prefix,
              const std::string& nextHop);
uint32_t DeleteRoutesForPrefix(netcfg::NetConfig& net, const std::string& prefix);
uint32_t AddHostRouteViaGateway(netcfg::NetConfig& net, const std::string& prefix,
                                const std::string& gateway, uint32_t metric);
uint32_t AddInterfaceRoute(netcfg::NetConfig& net, Luid luid, const std::string& prefix,
                           uint32_t metric, bool* created = nullptr);
uint32_t DeleteInterfaceRoute(netcfg::NetConfig& net, Luid luid, const std::string& prefix);

uint32_t SetInterfaceAddress(netcfg::NetConfig& net, Luid luid, const std::string& address,
                             uint8_t prefixLength);
// Linux keeps no interface metric: routes carry the whole metric, so only
// the MTU changes.
uint32_t SetInterfaceMtuMetric(netcfg::NetConfig& net, Luid luid, uint32_t mtu, uint32_t metric);
// `servedDns`: the tunnel's own servers, answered at its far end, where the
// system takes no servers per link (no resolver service): they stand for the
// adapter's, which the link then never shows.
uint32_t InterfaceIPv4Ready(netcfg::NetConfig& net, Luid luid, bool& hasAddress, bool& hasDns,
                            const std::vector<netcfg::IpBytes>& servedDns = {});

// A decimal interface index or an interface name.
Luid FindInterfaceLuid(netcfg::NetConfig& net, const std::string& text);
Luid BestInterfaceLuidFor(netcfg::NetConfig& net, const std::string& address);
Luid LoopbackLuid(netcfg::NetConfig& net);
Luid PrimaryInterfaceLuid(netcfg::NetConfig& net, std::string* alias = nullptr);
void DetectDefaultGateway(netcfg::NetConfig& net, std::string& gateway);
// 0 done, 2 cancelled, 5 the route table could not be read.
int FindDefaultGateway(netcfg::NetConfig& net, std::string& gateway,
                       const std::atomic<bool>* cancel, bool* entered = nullptr);

// The IPv6 block is a blackhole default route of metric 1.
bool BlockIPv6(netcfg::NetConfig& net, NetworkState& state, const std::atomic<bool>* cancel,
               bool* entered = nullptr);
bool UnblockIPv6(netcfg::NetConfig& net, NetworkState& state, bool* entered = nullptr);

namespace owned_orvix {
// Raised when the owned core operation was cancelled around a step.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "owned core operation cancelled"; }
};
}  // namespace owned_orvix

// One step of the core connect: runs `step` unless the operation is already
// cancelled, raises owned_orvix::Cancelled when it was cancelled around the
// step, and logs a failure (the caller goes on).
void RunIpHelperStep(const std::atomic<bool>& cancelled, const std::string& name,
                     const std::function<uint32_t()>& step,
                     const std::function<void(std::string_view)>& log);

struct CaptureRoutesContext {
  const std::atomic<bool>& cancelled;
  bool luidKnown = false;
  Luid luid = 0;
  std::function<void(std::string_view)> log;
};
// The routes that capture all IPv4 traffic into the core's adapter.
void AddCaptureRoutes(netcfg::NetConfig& net, const CaptureRoutesContext& context);

}  // namespace tolvan::service
