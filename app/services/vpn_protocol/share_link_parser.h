// Reads a proxy share link (vmess, vless, trojan, ss, socks) into a full Xray
// configuration whose first outbound is the proxy the link describes:
//
//   Json config = ShareLinkParser::fullConfig("vless://uuid@host:443?security=tls");
//   Json proxy = config["outbounds"][0];
//
// The configuration holds, in this order: "log" (level "error"), one SOCKS
// inbound "in_proxy" on 127.0.0.1:10807, the outbounds (the proxy tagged
// "proxy", then "direct" and "blackhole"), "dns" and "routing". Schemes are
// matched case-sensitively. Pure; throws ShareLinkError for a link it cannot
// read (unknown scheme, no host, a port outside 1-65535, a malformed body).

#pragma once

#include <stdexcept>
#include <string>

#include "app/models/json_read.h"

namespace tolvan::vpn {

class ShareLinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ShareLinkParser {
 public:
  ShareLinkParser() = delete;

  static models::Json fullConfig(const std::string& link);
  // The same, encoded compactly.
  static std::string fullConfigText(const std::string& link);
  // Just the proxy outbound (tagged "proxy").
  static models::Json proxyOutbound(const std::string& link);
};

}  // namespace tolvan::vpn
