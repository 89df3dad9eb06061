// Names of the protocol types, results and states, and the type lookups.

#include <map>

#include "app/models/json_read.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "platform/channels/service_calls.h"

namespace tolvan::vpn {

namespace {

struct TypeNames {
  const char* value;
  const char* backend;
  const char* display;
};

const TypeNames& namesOf(VPNProtocolType type) {
  static const TypeNames kNames[] = {
      {"tolvan", "tolvan", "TolvanVPN"},
      {"tolvanOrvix", "tolvan-orvix", "TolvanVPN ORVIX"},
      {"wireguard", "wireguard", "WireGuard"},
      {"socks5", "socks5", "SOCKS5"},
      {"vlessXhttp", "vless-xhttp", "VLESS 2.0"},
      {"shadowsocks", "shadowsocks", "Shadowsocks"},
      {"outlineVpn", "outline-vpn", "Outline"},
      {"vless", "vless", "VLESS"},
      {"v2ray", "v2ray", "V2Ray"},
      {"xray", "xray", "Xray"},
      {"openvpn", "openvpn", "OpenVPN"},
      {"hysteria", "hysteria", "Hysteria 2"},
      {"lightway", "lightway", "Lightway"},
      {"strongswan", "strongswan", "IKEv2/IPsec (strongSwan server)"},
      {"ikev2Ipsec", "ikev2-ipsec", "IKEv2/IPsec"},
      {"openconnect", "openconnect", "OpenConnect"},
      {"softether", "softether", "SoftEther VPN"},
      {"pptp", "pptp", "PPTP"},
      {"trustTunnel", "trusttunnel", "TrustTunnel"},
  };
  return kNames[static_cast<size_t>(type)];
}

}  // namespace

std::string backendName(VPNProtocolType type) {
  return namesOf(type).backend;
}
std::string displayName(VPNProtocolType type) {
  return namesOf(type).display;
}
std::string valueName(VPNProtocolType type) {
  return namesOf(type).value;
}
std::string toString(VPNProtocolType type) {
  return "VPNProtocolType." + valueName(type);
}

std::string engineProtocolName(VPNProtocolType type) {
  return type == VPNProtocolType::vlessXhttp ? "vless" : backendName(type);
}

std::string valueName(ConnectResultReason reason) {
  switch (reason) {
    case ConnectResultReason::success:
      return "success";
    case ConnectResultReason::invalidConfig:
      return "invalidConfig";
    case ConnectResultReason::platformRejected:
      return "platformRejected";
    case ConnectResultReason::superseded:
      return "superseded";
    case ConnectResultReason::timeout:
      return "timeout";
    case ConnectResultReason::unknown:
      return "unknown";
  }
  return "unknown";
}

std::string toString(ConnectResultReason reason) {
  return "ConnectResultReason." + valueName(reason);
}

const ConnectResult ConnectResult::success{ConnectResultReason::success};
const ConnectResult ConnectResult::superseded{ConnectResultReason::superseded};

std::string ConnectResult::toString() const {
  return "ConnectResult(" + valueName(reason_) + (detail_ ? ": " + *detail_ : std::string()) + ")";
}

std::string valueName(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::connected:
      return "connected";
    case ConnectionStatus::connecting:
      return "connecting";
    case ConnectionStatus::disconnecting:
      return "disconnecting";
    case ConnectionStatus::disconnected:
      return "disconnected";
    case ConnectionStatus::unknown:
      return "unknown";
  }
  return "unknown";
}

std::string toString(ConnectionStatus status) {
  return "ConnectionStatus." + valueName(status);
}

ConnectionStatus connectionStatusFromReply(std::string_view reply) {
  if (reply == channels::state_word::kConnected) return ConnectionStatus::connected;
  if (reply == channels::state_word::kConnecting) return ConnectionStatus::connecting;
  if (reply == channels::state_word::kDisconnecting) return ConnectionStatus::disconnecting;
  if (reply == channels::state_word::kDisconnected) return ConnectionStatus::disconnected;
  return ConnectionStatus::unknown;
}

std::optional<VPNProtocolType> VPNProtocolFactory::typeFromBackendName(std::string_view raw) {
  using T = VPNProtocolType;
  static const std::map<std::string, T, std::less<>> kAliases = {
      {"tolvan", T::tolvan},
      {"amnezia-awg2", T::tolvan},
      {"amnezia-awg3", T::tolvan},
      {"amneziawg3", T::tolvan},
      {"amneziawg-3", T::tolvan},
      {"awg3", T::tolvan},
      {"amneziawg2", T::tolvan},
      {"amneziawg-2", T::tolvan},
      {"awg2", T::tolvan},
      {"tolvanvpn", T::tolvan},
      {"wg", T::wireguard},
      {"open-vpn", T::openvpn},
      {"outline", T::outlineVpn},
      {"outline-vpn", T::outlineVpn},
      {"vless-reality", T::vless},
      {"x-ray", T::xray},
      {"v2-ray", T::v2ray},
      {"shadow-socks", T::shadowsocks},
      {"ss", T::shadowsocks},
      {"hysteria2", T::hysteria},
      {"hysteria", T::hysteria},
      {"hy2", T::hysteria},
      {"ikev2", T::ikev2Ipsec},
      {"ikev2-ipsec", T::ikev2Ipsec},
      {"ipsec", T::ikev2Ipsec},
      {"strong-swan", T::strongswan},
      {"open-connect", T::openconnect},
      {"anyconnect", T::openconnect},
      {"softether-openvpn", T::softether},
      {"soft-ether", T::softether},
      {"socks", T::socks5},
      {"trust-tunnel", T::trustTunnel},
  };
  const std::string name = models::json::toLower(models::json::trim(raw));
  if (auto it = kAliases.find(name); it != kAliases.end()) return it->second;
  for (VPNProtocolType type : kAllProtocolTypes) {
    if (backendName(type) == name) return type;
  }
  return std::nullopt;
}

bool VPNProtocolFactory::isXrayEngineProtocol(VPNProtocolType type) {
  switch (type) {
    case VPNProtocolType::xray:
    case VPNProtocolType::v2ray:
    case VPNProtocolType::vless:
    case VPNProtocolType::vlessXhttp:
    case VPNProtocolType::shadowsocks:
    case VPNProtocolType::outlineVpn:
    case VPNProtocolType::socks5:
      return true;
    default:
      return false;
  }
}

bool VPNProtocolFactory::isProtocolSupportedOnPlatform(VPNProtocolType type) {
  switch (type) {
    case VPNProtocolType::lightway:
    case VPNProtocolType::strongswan:
    case VPNProtocolType::ikev2Ipsec:
    case VPNProtocolType::openconnect:
    case VPNProtocolType::pptp:
    case VPNProtocolType::trustTunnel:
      return false;
    default:
      return true;
  }
}

bool VPNProtocolFactory::isProtocolSupportedOnCurrentPlatform(VPNProtocolType type) {
  if (type == VPNProtocolType::tolvanOrvix && orvix::OrvixVPNProtocol::nativeUnavailable()) {
    return false;
  }
  return isProtocolSupportedOnPlatform(type);
}

std::optional<VPNProtocolType> VPNProtocolFactory::typeFromServiceProtocol(
    const models::ServiceProtocol& entry) {
  const std::string client = entry.effectiveClientProtocol();
  const std::optional<std::string> server = entry.effectiveServerImplementation();
  if (client == "openvpn" && server == "softether") return VPNProtocolType::softether;
  if (client == "ikev2-ipsec" && server == "strongswan") return VPNProtocolType::strongswan;
  if (auto type = typeFromBackendName(entry.identifier())) return type;
  return typeFromBackendName(entry.name);
}

}  // namespace tolvan::vpn
