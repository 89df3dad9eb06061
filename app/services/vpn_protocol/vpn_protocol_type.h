// The protocol types the backend hands out and their names. Free of Qt, so
// that the configuration checks build on their own.

#pragma once

#include <array>
#include <string>

namespace tolvan::vpn {

// Declaration order is the order of every switch over the type.
enum class VPNProtocolType {
  tolvan,
  tolvanOrvix,
  wireguard,
  socks5,
  vlessXhttp,
  shadowsocks,
  outlineVpn,
  vless,
  v2ray,
  xray,
  openvpn,
  hysteria,
  lightway,
  strongswan,
  ikev2Ipsec,
  openconnect,
  softether,
  pptp,
  trustTunnel,
};

inline constexpr std::array<VPNProtocolType, 19> kAllProtocolTypes{
    VPNProtocolType::tolvan,      VPNProtocolType::tolvanOrvix, VPNProtocolType::wireguard,
    VPNProtocolType::socks5,      VPNProtocolType::vlessXhttp,  VPNProtocolType::shadowsocks,
    VPNProtocolType::outlineVpn,  VPNProtocolType::vless,       VPNProtocolType::v2ray,
    VPNProtocolType::xray,        VPNProtocolType::openvpn,     VPNProtocolType::hysteria,
    VPNProtocolType::lightway,    VPNProtocolType::strongswan,  VPNProtocolType::ikev2Ipsec,
    VPNProtocolType::openconnect, VPNProtocolType::softether,   VPNProtocolType::pptp,
    VPNProtocolType::trustTunnel,
};

// The identifier the backend uses ("tolvan-orvix", "vless-xhttp", ...).
std::string backendName(VPNProtocolType type);
// The label shown to users.
std::string displayName(VPNProtocolType type);
// The value name ("tolvanOrvix").
std::string valueName(VPNProtocolType type);
// "VPNProtocolType." followed by the value name.
std::string toString(VPNProtocolType type);
// The name the engine channel expects: the backend name, except "vless" for
// both VLESS variants, which run on the same engine.
std::string engineProtocolName(VPNProtocolType type);

}  // namespace tolvan::vpn
