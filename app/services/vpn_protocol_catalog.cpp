#include "app/services/vpn_protocol_catalog.h"

#include "app/models/service_protocol.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"

namespace tolvan::models {

namespace {

std::string trimmed(const Json& json, const char* key) {
  return json::trim(json::text(json, key));
}
std::string lowered(const Json& json, const char* key) {
  return json::toLower(trimmed(json, key));
}

// Unlike a service's entry, a definition speaks its own id by default.
std::string defaultClientProtocol(const std::string& id) {
  return ServiceProtocol::defaultClientProtocol(id).value_or(id);
}
std::string defaultServerImplementation(const std::string& id) {
  return ServiceProtocol::defaultServerImplementation(id).value_or("");
}

std::optional<vpn::VPNProtocolType> typeOf(const VpnProtocolDefinition& d) {
  if (d.isSoftEtherOpenVpn()) return vpn::VPNProtocolType::softether;
  if (d.isStrongSwanIkeV2()) return vpn::VPNProtocolType::strongswan;
  return vpn::VPNProtocolFactory::typeFromBackendName(d.id);
}

template <class Wanted>
std::set<std::string> backendNames(const std::vector<VpnProtocolDefinition>& protocols,
                                   Wanted wanted) {
  std::set<std::string> out;
  for (const VpnProtocolDefinition& d : protocols) {
    if (!wanted(d)) continue;
    if (auto type = typeOf(d)) out.insert(vpn::backendName(*type));
  }
  return out;
}

}  // namespace

VpnProtocolDefinition VpnProtocolDefinition::fromJson(const Json& json) {
  VpnProtocolDefinition d;
  d.id = lowered(json, "id");
  d.displayName =
      json::present(json, "display_name") ? trimmed(json, "display_name") : trimmed(json, "id");
  d.artifactProtocol = trimmed(json, "artifact_protocol");
  d.clientProtocol = json::present(json, "client_protocol") ? lowered(json, "client_protocol")
                                                            : defaultClientProtocol(d.id);
  d.serverImplementation = json::present(json, "server_implementation")
                               ? lowered(json, "server_implementation")
                               : defaultServerImplementation(d.id);
  d.artifactContractVersion = trimmed(json, "artifact_contract_version");
  // Non-null items as text, untrimmed.
  d.aliases = json::textList(json, "aliases");
  d.artifactKinds = json::textList(json, "artifact_kinds");
  d.available = json::isTrue(json, "available");
  d.orderable = json::isTrue(json, "orderable");
  d.nativeConnect = json::isTrue(json, "native_connect");
  d.securityStatus = trimmed(json, "security_status");
  d.unavailableReasonCode = trimmed(json, "unavailable_reason_code");
  d.ipv6Unsupported = json::isTrue(json, "ipv6_unsupported");
  return d;
}

bool VpnProtocolDefinition::isSoftEtherOpenVpn() const {
  return clientProtocol == "openvpn" && serverImplementation == "softether";
}

bool VpnProtocolDefinition::isStrongSwanIkeV2() const {
  return clientProtocol == "ikev2-ipsec" && serverImplementation == "strongswan";
}

VpnProtocolCatalog VpnProtocolCatalog::fromJson(const Json& json) {
  VpnProtocolCatalog catalog;
  catalog.defaultProtocolId = lowered(json, "default_protocol_id");
  if (const Json* list = json::field(json, "protocols"); list != nullptr && list->is_array()) {
    for (const Json& element : *list) {
      if (element.is_object())
        catalog.protocols.push_back(VpnProtocolDefinition::fromJson(element));
    }
  }
  return catalog;
}

std::vector<VpnProtocolDefinition> VpnProtocolCatalog::canonicalProtocols() const {
  std::vector<VpnProtocolDefinition> out;
  std::set<std::string> seen;
  for (const VpnProtocolDefinition& d : protocols) {
    const std::string id = json::toLower(json::trim(d.id));
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(d);
  }
  return out;
}

std::set<std::string> catalogAvailableIds(const std::vector<VpnProtocolDefinition>& protocols) {
  return backendNames(protocols,
                      [](const VpnProtocolDefinition& d) { return d.available && d.orderable; });
}

std::set<std::string> catalogIpv6UnsupportedIds(
    const std::vector<VpnProtocolDefinition>& protocols) {
  return backendNames(protocols, [](const VpnProtocolDefinition& d) { return d.ipv6Unsupported; });
}

}  // namespace tolvan::models
