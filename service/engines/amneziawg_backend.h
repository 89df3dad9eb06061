#pragma once

// The AmneziaWG methods of the engine channel (engine id "tolvan"): the
// configuration is stored as a protected file and the AmneziaWG engine from
// the vpn folder runs as the tunnel service "AmneziaWGTunnel$TolvanVPN-AWG"
// on the adapter "TolvanVPN-AWG", configured like a WireGuard one with the
// obfuscation settings added. Every removal is verified. Each handler runs on
// a bridge worker under bridgeMutex and sends its own reply.

#include <string>

#include "platform/channels/method_channel.h"

namespace tolvan::service {

class VpnBridge;

void TolvanConnect(VpnBridge& bridge, const std::string& config, channels::MethodResult& reply);
void TolvanDisconnect(VpnBridge& bridge, const std::string& config, channels::MethodResult& reply);
void TolvanGetStatus(VpnBridge& bridge, const std::string& config, channels::MethodResult& reply);
// The tunnel's health as the engine measures it, read as WireGuard's is
// (see WireGuardQuality): the engine speaks the same configuration protocol.
void TolvanQuality(VpnBridge& bridge, const std::string& config, channels::MethodResult& reply);

}  // namespace tolvan::service
