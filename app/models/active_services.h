// One VPN service of the account (a location slot) as the services API
// returns it, with the sub-records only it carries.
//
// Equality compares ids only, so a refreshed record of the same service equals
// the stale one; compare toJson() output to tell whether the content changed.

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/app_route_preset.h"
#include "app/models/autofix.h"
#include "app/models/free_domestic_policy.h"
#include "app/models/json_read.h"
#include "app/models/service_operation.h"
#include "app/models/service_protocol.h"
#include "app/models/share_load.h"
#include "app/models/split_exit_status.h"
#include "app/utils/date_time.h"

namespace tolvan::models {

enum class ConsumerVpnTier { personal, shared, free };

const char* consumerVpnTierName(ConsumerVpnTier tier);

struct LocalizedName {
  std::string lang;
  std::string name;

  Json toJson() const;
  bool operator==(const LocalizedName&) const = default;
};

// Progress of a service that is still being set up on the server.
struct ServiceProvisioning {
  std::optional<DateTime> startedAt;  // UTC
  std::optional<std::chrono::seconds> elapsed;
  DateTime receivedAt;
  std::chrono::seconds eta{900};  // zero when the server has no estimate
  std::chrono::seconds overdueAfter{1800};
  bool overdue = false;

  // None when the value is not an object.
  static std::optional<ServiceProvisioning> fromJson(const Json& value);
  Json toJson() const;

  std::optional<std::chrono::microseconds> elapsedAt(const DateTime& now) const;
  bool isOverdueAt(const DateTime& now) const;

  bool operator==(const ServiceProvisioning&) const = default;
};

struct ActiveServiceFields {
  ConsumerVpnTier serviceTier = ConsumerVpnTier::personal;
  std::optional<FreeDomesticPolicy> freeDomesticPolicy;
  std::string vpnTier = "personal";
  std::optional<std::string> configurationVersion;
  bool configurationSummary = false;
  bool splitTunneling = false;
  std::vector<AppRoutePreset> sharedAppPresets;
  std::string id;
  std::string location;
  std::optional<std::string> serverRegion;  // never empty
  std::string flag;
  std::vector<LocalizedName> countryNames;
  std::vector<LocalizedName> cityNames;
  std::string label;  // trimmed
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
  bool ipv6Available = false;
  bool ipv4DisableAvailable = false;
  bool ipv4Enabled = true;
  bool ipv6Enabled = false;
  std::vector<std::string> dnsServers;
  std::optional<std::string> configBase64;
  std::optional<std::string> qrBase64;
  std::vector<ServiceProtocol> protocols;
  std::optional<std::string> protocolId;
  std::optional<std::string> selectedProtocolId;
  std::string dateRenews;
  std::string paidUntil;
  std::string billingMode;
  bool autoRenew = false;
  std::string billingIssue;
  std::string accessUntil;
  std::string trialUntil;
  std::string access = "owner";
  std::optional<std::string> corporateOrganizationId;
  std::optional<std::string> corporateCompanyName;
  std::optional<std::string> sharedBy;
  std::int64_t shareId = 0;
  bool relayEnabled = false;
  bool relayBillingSupported = false;
  std::optional<std::string> relayStatus;
  std::optional<std::string> relayLocation;
  std::optional<std::string> relayEntryCityId;
  std::optional<std::string> relayIpv4;
  std::vector<ServiceProtocol> relayProtocols;
  std::optional<std::string> relayAddonPrice;
  std::optional<std::string> relayCurrency;
  std::optional<ServiceProvisioning> provisioning;
  std::optional<ShareLoad> shareLoad;
  std::optional<ConnectionHealth> connectionHealth;
  std::optional<SplitExitStatus> splitExit;
  std::optional<ServiceOperation> operation;
};

class ActiveService : public ActiveServiceFields {
 public:
  // Trims the label and drops an empty server region.
  explicit ActiveService(ActiveServiceFields fields);

  // None when one of the few hard-typed keys has another type (the IP switch
  // keys, the shared app presets, artefact kinds) or the value is no object.
  static std::optional<ActiveService> fromJson(const Json& value);
  Json toJson() const;

  bool isFree() const { return serviceTier == ConsumerVpnTier::free; }
  bool isSharedVpn() const { return vpnTier == "shared"; }
  bool isCorporate() const { return access == "corporate" || corporateOrganizationId.has_value(); }
  bool isGuest() const { return access == "guest" || isCorporate(); }
  bool isExternal() const { return access == "external" || billingMode == "external_justhost"; }
  bool canManageInTolvan() const { return !isGuest() && !isExternal(); }
  bool allowsVpnProtocol(const std::string& protocolId) const;

  bool operator==(const ActiveService& other) const { return id == other.id; }
};

// The services of a service list answer's "data" list, in order, read once
// each: none when the list is no list or one element is no service record.
// Free services are kept only with `includeFree`.
std::optional<std::vector<ActiveService>> readServiceList(const nlohmann::json& list,
                                                          bool includeFree);

}  // namespace tolvan::models

template <>
struct std::hash<tolvan::models::ActiveService> {
  size_t operator()(const tolvan::models::ActiveService& s) const noexcept {
    return std::hash<std::string>{}(s.id);
  }
};
