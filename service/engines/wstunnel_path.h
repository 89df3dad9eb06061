#pragma once

// The wstunnel path: `wstunnel` from the vpn folder as a local client that
// carries UDP datagrams from 127.0.0.1:localPort over a WebSocket to a
// server. It is not shipped, so a connect stops at its first check; when
// present it starts and stops that one program and changes neither the
// bridge's state nor any route or DNS setting.

#include <string>

#include "platform/channels/method_channel.h"

namespace tolvan::service {

class VpnBridge;

// Plain text search for a quoted key, its colon and the quoted value after
// it (escapes not interpreted); empty when a part is missing.
std::string JsonStringField(const std::string& text, const std::string& key);
// The digits after the quoted key's colon (blanks and tabs skipped); 0 when
// none follow. Raises when they do not fit a 32-bit integer.
int JsonIntField(const std::string& text, const std::string& key);

// "wstunnelConnect" and "wstunnelDisconnect", under bridgeMutex.
void WstunnelConnect(VpnBridge& bridge, const std::string& config, channels::MethodResult& reply);
void WstunnelDisconnect(VpnBridge& bridge, channels::MethodResult& reply);

}  // namespace tolvan::service
