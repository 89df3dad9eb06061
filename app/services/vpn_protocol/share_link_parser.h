// Turns a proxy share link (vmess, vless, trojan, ss, socks) into the full
// Xray configuration the engine runs: a local SOCKS inbound, the link's
// proxy as the first outbound, then "direct" and "blackhole", fixed DNS
// servers and an empty routing table.

#pragma once

#include <string>

#include "core/context/error.h"

namespace tolvan::vpn {

// The configuration as JSON text, or why the link cannot be read (an unknown
// scheme, a missing or malformed host, port, user id or password, an
// undecodable vmess body).
orvix::Result<std::string> xrayConfigFromShareLink(const std::string& link);

}  // namespace tolvan::vpn
