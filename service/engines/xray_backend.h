#pragma once

// The Xray backend: `xray` from the vpn folder runs the app's configuration
// and offers a local SOCKS5 port; our tun2socks makes the adapter "wintun"
// and carries its traffic into that port. The service addresses the adapter,
// pins the servers to the physical gateway, routes everything else into the
// adapter and blocks IPv6.
//
// A connect reports success only once the adapter exists, every route and
// address call succeeded and the best route to the test address leaves
// through the adapter; any failure undoes all it did, so the bridge is free
// again. Routes are recorded as they are made and only those are deleted.
//
// The pieces that hysteria2 shares (tun2socks, the adapter and its routes)
// are declared here too; the undo is the bridge's UndoNativeConnect.

#include <string>
#include <vector>

#include "platform/channels/method_channel.h"

namespace tolvan::service {

class VpnBridge;

bool IsXrayProtocol(const std::string& protocol);

// Read out of the raw configuration text, without a JSON parser.
std::string ServerAddressFromConfig(const std::string& config);
std::vector<std::string> AllServerAddressesFromConfig(const std::string& config);
// The port of the socks inbound; 0 when there is none.
int SocksPortFromConfig(const std::string& config);

// "connect" and "disconnect" of the engine channel, under bridgeMutex
// ("status" is the shared GetNativeStatus).
void XrayConnect(VpnBridge& bridge, const std::string& config, const std::string& protocol,
                 channels::MethodResult& reply);
void XrayDisconnect(VpnBridge& bridge, channels::MethodResult& reply);

namespace socks_tunnel {

inline constexpr const char* kAdapter = "wintun";
inline constexpr const char* kTun2socks = "tun2socks";

struct Failure {
  std::string code;
  std::string message;
};

// Starts tun2socks towards 127.0.0.1:`port` (its log appended to
// tun2socks.log in the service's log folder, mode 0600) and waits up to 3 s
// for the adapter. The step numbers name the log lines of the calling
// backend.
bool StartTun2socks(VpnBridge& bridge, int port, int step, Failure& failure);
// Addresses the adapter, adds the servers' host routes through the physical
// gateway and the default route into the adapter, blocks IPv6 and checks
// that the best route to the test address leaves through the adapter.
// `servers` are resolved here; the first one is serverRouteAddress.
bool RouteIntoTunnel(VpnBridge& bridge, const std::vector<std::string>& servers, int step,
                     Failure& failure);
}  // namespace socks_tunnel

}  // namespace tolvan::service
