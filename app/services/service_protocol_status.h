// The state of each protocol of a service, and the protocols the service
// has to be reinstalled for. Computed on demand, never stored.

#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/active_services.h"
#include "app/services/vpn_protocol/vpn_protocol.h"

namespace tolvan::services {

enum class ServiceProtocolStatus {
  ready,              // configured, and this platform runs it
  manual,             // configured or with files, but only usable by hand here
  configuring,        // nothing yet, but it is the service's preferred protocol
  updateRequired,     // the bundle's schema is newer than this client
  unavailable,        // an unusable bundle, or nothing at all
  deprecated,         // PPTP
  reinstallRequired,  // offered, but only a reinstall brings it; carried by the list below
};

// `entry` is that protocol's entry of the service, when it has one.
ServiceProtocolStatus serviceProtocolStatus(const models::ActiveService& service,
                                            vpn::VPNProtocolType type,
                                            const std::optional<models::ServiceProtocol>& entry);

// The protocols, in display order, that the backend offers (`offered`: backend
// names, as the catalogue's available ids) but the service has no configuration for.
std::vector<vpn::VPNProtocolType> reinstallRequiredProtocols(const models::ActiveService& service,
                                                             const std::set<std::string>& offered);

}  // namespace tolvan::services
