#pragma once

// The home list's source filter: the services by where they come from
// (own, shared plans, friends, a company, the free tier), the source in
// force and the services it lets through. Filtering changes only the list.

#include <QString>
#include <string>
#include <utility>
#include <vector>

#include "app/models/active_services.h"
#include "app/widgets/home/vpn_list_groups.h"

namespace tolvan::app {

using VpnSourceGroups = std::vector<std::pair<std::string, std::vector<models::ActiveService>>>;

// Source key to its services, in the list's group order; friends merge under
// "friends"; an empty "free" entry closes the list when the free entry is
// listed without a free-tier service.
VpnSourceGroups vpnSourceGroups(const std::vector<models::ActiveService>& services,
                                bool includeFree, const OrganizationLookup& organizations = {});
// The chosen key while the services fall into more than one source and it
// is one of them; else "all".
std::string effectiveVpnSource(const std::vector<models::ActiveService>& services,
                               const std::string& chosen, bool includeFree,
                               const OrganizationLookup& organizations = {});
std::vector<models::ActiveService> filterVpnSources(
    const std::vector<models::ActiveService>& services, const std::string& chosen, bool includeFree,
    const OrganizationLookup& organizations = {});

// One row of the filter's choice sheet.
struct VpnSourceOption {
  std::string key;
  QString label;
  const char* icon;
  int count = 0;
};
// "all" first, then one row per source; empty with fewer than two sources.
// `companyOf` names the company of a service id when the service has none.
std::vector<VpnSourceOption> vpnSourceOptions(
    const std::vector<models::ActiveService>& services, bool includeFree,
    const OrganizationLookup& organizations = {},
    const std::function<QString(const std::string&)>& companyOf = {});
// The setting value reported for a pick: "company" for any company key.
std::string vpnSourceSettingValue(const std::string& key);

}  // namespace tolvan::app
