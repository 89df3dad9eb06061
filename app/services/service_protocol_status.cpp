#include "app/services/service_protocol_status.h"

#include <algorithm>

#include "app/services/vpn_protocol/vpn_protocol_factory.h"

namespace tolvan::services {

using vpn::VPNProtocolFactory;
using vpn::VPNProtocolType;

ServiceProtocolStatus serviceProtocolStatus(const models::ActiveService& service,
                                            VPNProtocolType type,
                                            const std::optional<models::ServiceProtocol>& entry) {
  if (type == VPNProtocolType::pptp) return ServiceProtocolStatus::deprecated;
  if (entry && entry->clientArtifactBundle && !entry->clientArtifactBundle->isValid()) {
    return entry->clientArtifactBundle->hasSupportedSchema()
               ? ServiceProtocolStatus::unavailable
               : ServiceProtocolStatus::updateRequired;
  }
  const auto configured = VPNProtocolFactory::configuredProtocolsForService(service);
  if (std::find(configured.begin(), configured.end(), type) != configured.end()) {
    return VPNProtocolFactory::isProtocolSupportedOnCurrentPlatform(type)
               ? ServiceProtocolStatus::ready
               : ServiceProtocolStatus::manual;
  }
  if (entry && entry->hasAnyArtefact()) return ServiceProtocolStatus::manual;
  if (VPNProtocolFactory::servicePreferredProtocol(service) == type)
    return ServiceProtocolStatus::configuring;
  return ServiceProtocolStatus::unavailable;
}

std::vector<VPNProtocolType> reinstallRequiredProtocols(const models::ActiveService& service,
                                                        const std::set<std::string>& offered) {
  if (offered.empty()) return {};
  std::vector<VPNProtocolType> configured =
      VPNProtocolFactory::configuredProtocolsForService(service);
  for (const models::ServiceProtocol& entry : service.protocols) {
    if (entry.artefactKinds.empty() && entry.exportableArtifacts().empty()) continue;
    if (auto type = VPNProtocolFactory::typeFromServiceProtocol(entry)) configured.push_back(*type);
  }
  std::vector<VPNProtocolType> out;
  for (VPNProtocolType type : vpn::kAllProtocolTypes) {
    const std::string name = vpn::backendName(type);
    if (!service.allowsVpnProtocol(name) || type == VPNProtocolType::pptp) continue;
    if (offered.count(name) &&
        std::find(configured.begin(), configured.end(), type) == configured.end()) {
      out.push_back(type);
    }
  }
  return VPNProtocolFactory::sortProtocolsForDisplay(std::move(out));
}

}  // namespace tolvan::services
