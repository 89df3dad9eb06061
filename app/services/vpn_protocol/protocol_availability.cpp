// Which protocols a service declares, carries a configuration for and may run
// here, which one to take, and the order protocols are shown in.

#include <algorithm>

#include "app/models/json_read.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "common/text/text_codec.h"

namespace tolvan::vpn {

namespace {

using T = VPNProtocolType;

// The protocols shown before all others, in this order.
const std::vector<T>& leadingGroup() {
  static const std::vector<T> group{T::tolvanOrvix};
  return group;
}

int leadingIndex(T type) {
  const auto& group = leadingGroup();
  const auto it = std::find(group.begin(), group.end(), type);
  return it == group.end() ? -1 : static_cast<int>(it - group.begin());
}

int compareText(const std::string& a, const std::string& b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

void addOnce(std::vector<T>& list, T type) {
  if (std::find(list.begin(), list.end(), type) == list.end()) list.push_back(type);
}

std::vector<T> allowedOnly(const models::ActiveService& service, const std::vector<T>& types) {
  std::vector<T> out;
  for (T type : types) {
    if (service.allowsVpnProtocol(backendName(type))) out.push_back(type);
  }
  return out;
}

bool hasAny(const std::set<std::string>& kinds, std::initializer_list<const char*> wanted) {
  for (const char* k : wanted) {
    if (kinds.count(k)) return true;
  }
  return false;
}

}  // namespace

int VPNProtocolFactory::compareProtocolsForDisplay(VPNProtocolType a, VPNProtocolType b) {
  if (a == b) return 0;
  const int ia = leadingIndex(a);
  const int ib = leadingIndex(b);
  if (ia >= 0 || ib >= 0) {
    if (ia >= 0 && ib >= 0) return ia - ib;
    return ia >= 0 ? -1 : 1;
  }
  // tolvan sorts beside hysteria, just before it.
  auto sortName = [](T t) {
    return models::json::toLower(displayName(t == T::tolvan ? T::hysteria : t));
  };
  if (const int byName = compareText(sortName(a), sortName(b))) return byName;
  if (a == T::tolvan) return -1;
  if (b == T::tolvan) return 1;
  return compareText(models::json::toLower(displayName(a)), models::json::toLower(displayName(b)));
}

std::vector<VPNProtocolType> VPNProtocolFactory::sortProtocolsForDisplay(
    std::vector<VPNProtocolType> list) {
  std::stable_sort(list.begin(), list.end(),
                   [](T a, T b) { return compareProtocolsForDisplay(a, b) < 0; });
  return list;
}

std::optional<VPNProtocolType> VPNProtocolFactory::lastLeadingProtocol(
    const std::vector<VPNProtocolType>& list) {
  std::optional<T> last;
  bool hasOther = false;
  for (T type : list) {
    if (leadingIndex(type) >= 0) {
      last = type;
    } else {
      hasOther = true;
    }
  }
  return hasOther ? last : std::nullopt;
}

bool VPNProtocolFactory::summaryHasConfiguration_(VPNProtocolType type,
                                                  const std::set<std::string>& kinds) {
  switch (type) {
    case T::tolvan:
    case T::wireguard:
      return kinds.count("client_conf") ||
             std::any_of(kinds.begin(), kinds.end(), [](const std::string& k) {
               return models::isPeerKind(k, "_conf", false);
             });
    case T::tolvanOrvix:
      return kinds.count("config_json") > 0;
    case T::socks5:
      return hasAny(kinds, {"return_txt", "client_url_txt"});
    case T::vlessXhttp:
      return kinds.count("xhttp_client_url_txt") > 0;
    case T::shadowsocks:
    case T::outlineVpn:
      return hasAny(kinds, {"client_key_txt", "return_txt"});
    case T::vless:
    case T::v2ray:
    case T::xray:
      return hasAny(kinds, {"client_url_txt", "return_txt", "client_key_txt", "config_json"});
    case T::openvpn:
      return hasAny(kinds, {"client_ovpn", "client_conf", "openvpn_log", "return_txt"});
    case T::hysteria:
    case T::openconnect:
    case T::pptp:
      return hasAny(
          kinds, {"client_url_txt", "client_key_txt", "client_yaml", "client_config_yaml",
                  "credentials_json", "client_conf", "config_json", "openvpn_log", "return_txt"});
    case T::lightway:
      return hasAny(kinds, {"client_config_yaml", "client_yaml"}) &&
             hasAny(kinds, {"ca_certificate", "ca_cert", "ca_crt"});
    case T::strongswan:
    case T::ikev2Ipsec:
      return kinds.count("credentials_json") > 0;
    case T::softether:
      return std::any_of(kinds.begin(), kinds.end(), [](const std::string& k) {
        return k.size() >= 5 && k.compare(k.size() - 5, 5, "_ovpn") == 0;
      });
    case T::trustTunnel:
      return hasAny(kinds, {"trusttunnel_config", "client_url_txt", "return_txt"});
  }
  return false;
}

std::vector<VPNProtocolType> VPNProtocolFactory::configuredProtocolsForService(
    const models::ActiveService& service) {
  std::vector<T> found;
  if (service.configurationSummary) {
    for (const models::ServiceProtocol& entry : service.protocols) {
      const auto type = typeFromServiceProtocol(entry);
      if (!type) continue;
      std::set<std::string> kinds(entry.artefactKinds.begin(), entry.artefactKinds.end());
      for (const auto& [kind, value] : entry.artefacts) kinds.insert(kind);
      if (summaryHasConfiguration_(*type, kinds)) addOnce(found, *type);
      if (*type == T::vless && kinds.count("xhttp_client_url_txt")) addOnce(found, T::vlessXhttp);
    }
  } else {
    if (isValidWireGuardConfig(decodeBase64ToString(service.configBase64)))
      addOnce(found, T::wireguard);
    for (const models::ServiceProtocol& entry : service.protocols) {
      const auto type = typeFromServiceProtocol(entry);
      if (!type) continue;
      if (std::find(found.begin(), found.end(), *type) == found.end() &&
          !isBlank_(getConfigFromProtocol(entry, *type))) {
        found.push_back(*type);
      }
      if (*type == T::vless &&
          std::find(found.begin(), found.end(), T::vlessXhttp) == found.end() &&
          !isBlank_(getConfigFromProtocol(entry, T::vlessXhttp))) {
        found.push_back(T::vlessXhttp);
      }
    }
  }
  return sortProtocolsForDisplay(allowedOnly(service, found));
}

std::vector<VPNProtocolType> VPNProtocolFactory::availableProtocolsForService(
    const models::ActiveService& service) {
  std::vector<T> out;
  for (T type : configuredProtocolsForService(service)) {
    if (service.allowsVpnProtocol(backendName(type)) &&
        isProtocolSupportedOnCurrentPlatform(type)) {
      out.push_back(type);
    }
  }
  return out;
}

bool VPNProtocolFactory::hasAnyConfiguredProtocol(const models::ActiveService& service) {
  return !configuredProtocolsForService(service).empty();
}

std::vector<VPNProtocolType> VPNProtocolFactory::declaredProtocolsForService(
    const models::ActiveService& service) {
  std::vector<T> found;
  if (!isBlank_(service.configBase64)) addOnce(found, T::wireguard);
  for (const auto& id : {service.selectedProtocolId, service.protocolId}) {
    if (isBlank_(id)) continue;
    if (auto type = typeFromBackendName(*id)) addOnce(found, *type);
  }
  for (const models::ServiceProtocol& entry : service.protocols) {
    if (auto type = typeFromServiceProtocol(entry)) addOnce(found, *type);
  }
  return sortProtocolsForDisplay(allowedOnly(service, found));
}

std::optional<VPNProtocolType> VPNProtocolFactory::servicePreferredProtocol(
    const models::ActiveService& service) {
  for (const auto& id : {service.selectedProtocolId, service.protocolId}) {
    if (isBlank_(id)) continue;
    if (auto type = typeFromBackendName(*id)) return type;
  }
  return std::nullopt;
}

std::optional<VPNProtocolType> VPNProtocolFactory::resolvePreferredProtocol(
    const models::ActiveService& service, std::optional<VPNProtocolType> preferred) {
  const std::vector<T> available = availableProtocolsForService(service);
  auto has = [&](T t) {
    return std::find(available.begin(), available.end(), t) != available.end();
  };
  if (preferred && isProtocolSupportedOnCurrentPlatform(*preferred) && has(*preferred))
    return preferred;
  for (T fallback : {T::tolvan, T::wireguard, T::openvpn, T::vless, T::vlessXhttp, T::xray,
                     T::v2ray, T::outlineVpn, T::shadowsocks, T::socks5, T::ikev2Ipsec}) {
    if (has(fallback)) return fallback;
  }
  if (available.empty()) return std::nullopt;
  return available.front();
}

std::optional<VPNProtocolType> VPNProtocolFactory::resolveProtocolAfterLocationChange(
    const models::ActiveService& service, VPNProtocolType current) {
  const std::vector<T> available = availableProtocolsForService(service);
  auto has = [&](T t) {
    return std::find(available.begin(), available.end(), t) != available.end();
  };
  if (has(current)) return current;
  if (current == T::tolvan && has(T::vless)) return T::vless;
  return resolvePreferredProtocol(service, current);
}

}  // namespace tolvan::vpn
