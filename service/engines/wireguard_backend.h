#pragma once

// The WireGuard methods of the engine channel: the configuration is stored
// as a protected file, the engine runs as the tunnel service
// "WireGuardTunnel$TolvanVPN" on the adapter "TolvanVPN", and the service adds
// the server's host route and the IPv6 block around it. Each handler runs on
// a bridge worker under bridgeMutex and sends its own reply.

#include <string>

#include "platform/channels/method_channel.h"

namespace tolvan::service {

class VpnBridge;

// The host of the first peer's Endpoint as the configuration reader reads it:
// an IPv6 literal without its brackets, else the text before the last colon;
// empty when none or when the text is refused.
std::string ParseEndpointHost(const std::string& config);

void WireGuardConnect(VpnBridge& bridge, const std::string& config, channels::MethodResult& reply);
void WireGuardDisconnect(VpnBridge& bridge, const std::string& config,
                         channels::MethodResult& reply);
void WireGuardGetStatus(VpnBridge& bridge, const std::string& config,
                        channels::MethodResult& reply);
// The tunnel's health as its engine measures it, as a quality document (see
// EngineQualityReply): the peers' last handshake and the bytes they sent. A
// peer silent for longer than it takes to answer is asked with one datagram
// through the tunnel.
void WireGuardQuality(VpnBridge& bridge, const std::string& config, channels::MethodResult& reply);
// The same reading of any engine run through wireguard-go's configuration
// socket: `protocol`'s tunnel on `adapter`, named `protocol` in the document.
void WgEngineQuality(VpnBridge& bridge, const char* protocol, const std::string& adapter,
                     channels::MethodResult& reply);
void WireGuardSetupRoutes(VpnBridge& bridge, const std::string& config,
                          channels::MethodResult& reply);
void WireGuardCleanupRoutes(VpnBridge& bridge, const std::string& config,
                            channels::MethodResult& reply);

}  // namespace tolvan::service
