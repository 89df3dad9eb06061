#pragma once

// The OpenVPN methods of the engine channel: the profile passes the same
// check as in the app, and what the check accepted, written back, is stored as a
// protected file in the vpn folder's "config" folder and the openvpn program
// runs as the engine process on the adapter "TolvanVPN-OVPN"; the service adds
// the server's host route, the IPv6 block and the primary-adapter DNS
// hardening around it. The generic status poll watches the process. Each
// handler runs on a bridge worker under bridgeMutex and sends its own reply.

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/channels/method_channel.h"

namespace tolvan::service {

class VpnBridge;

inline constexpr const char* kOpenVpnAdapter = "TolvanVPN-OVPN";
// How long the engine has to bring the tunnel up.
inline constexpr std::chrono::milliseconds kOpenVpnNegotiationWait{5000};

// The host of the profile's first remote directive as the engine reads it, or empty.
std::string ParseRemoteHost(const std::string& config);

void OpenVPNConnect(VpnBridge& bridge, const std::string& config, channels::MethodResult& reply);
void OpenVPNDisconnect(VpnBridge& bridge, const std::string& config, channels::MethodResult& reply);
// The tunnel's health as the engine measures it, as a quality document (see
// EngineQualityReply), from its management interface: the bytes the server
// sent, authenticated, and when the engine last came up. Its timing figures
// need the ping interval the server pushed; without one nothing says how
// long a healthy server stays silent, and only the counters are given.
void OpenVPNQuality(VpnBridge& bridge, const std::string& config, channels::MethodResult& reply);

}  // namespace tolvan::service
