// The backend's catalogue of the protocols it can set up on a service, and
// the two sets of backend names the screens derive from it.

#pragma once

#include <set>
#include <string>
#include <vector>

#include "app/models/json_read.h"

namespace tolvan::models {

struct VpnProtocolDefinition {
  std::string id;  // lower-cased
  std::string displayName;
  std::string artifactProtocol;
  std::string clientProtocol;        // lower-cased; defaults to the id
  std::string serverImplementation;  // lower-cased
  std::string artifactContractVersion;
  std::vector<std::string> aliases;
  std::vector<std::string> artifactKinds;
  bool available = false;
  bool orderable = false;
  bool nativeConnect = false;
  std::string securityStatus;
  std::string unavailableReasonCode;
  bool ipv6Unsupported = false;

  static VpnProtocolDefinition fromJson(const Json& json);

  bool isSoftEtherOpenVpn() const;
  bool isStrongSwanIkeV2() const;

  bool operator==(const VpnProtocolDefinition&) const = default;
};

struct VpnProtocolCatalog {
  std::string defaultProtocolId;  // lower-cased; carried only
  std::vector<VpnProtocolDefinition> protocols;

  static VpnProtocolCatalog fromJson(const Json& json);
  // The definitions without repeated ids (first one wins), in order.
  std::vector<VpnProtocolDefinition> canonicalProtocols() const;

  bool operator==(const VpnProtocolCatalog&) const = default;
};

// Backend names of the protocols that can be ordered now (available and orderable).
std::set<std::string> catalogAvailableIds(const std::vector<VpnProtocolDefinition>& protocols);
// Backend names of the protocols that do not work over IPv6.
std::set<std::string> catalogIpv6UnsupportedIds(
    const std::vector<VpnProtocolDefinition>& protocols);

}  // namespace tolvan::models
