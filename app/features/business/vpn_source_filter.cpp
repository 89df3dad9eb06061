#include "app/features/business/vpn_source_filter.h"

#include <algorithm>

namespace tolvan::app {

using models::ActiveService;

namespace {

const std::string kAll = "all";
const std::string kFree = "free";
const std::string kCompany = "company:";

bool isCompanyKey(const std::string& key) {
  return key.rfind(kCompany, 0) == 0;
}

QString sourceLabel(const std::string& key, const std::vector<ActiveService>& entry, bool ru,
                    const std::function<QString(const std::string&)>& companyOf) {
  if (key == kAll) return ru ? QStringLiteral("Все VPN") : QStringLiteral("All VPNs");
  if (key == "personal") return ru ? QStringLiteral("Личные VPN") : QStringLiteral("Personal VPNs");
  if (key == "friends")
    return ru ? QStringLiteral("VPN от друзей") : QStringLiteral("VPNs from friends");
  if (key == "shared") return QStringLiteral("SHARED VPN");
  if (key == kFree) return QStringLiteral("FREE VPN");
  QString company;
  if (!entry.empty()) {
    const auto& named = entry.front().corporateCompanyName;
    if (named && !named->empty())
      company = QString::fromStdString(*named);
    else if (companyOf)
      company = companyOf(entry.front().id);
  }
  return (ru ? QStringLiteral("VPN от ") : QStringLiteral("VPNs from ")) + company;
}

const char* sourceIcon(const std::string& key) {
  if (key == kAll) return "filter_list";
  if (key == "personal") return "person_outline";
  if (key == "friends") return "people_outline";
  if (key == "shared") return "group";
  if (key == kFree) return "gift";
  return "business";
}

}  // namespace

VpnSourceGroups vpnSourceGroups(const std::vector<ActiveService>& services, bool includeFree,
                                const OrganizationLookup& organizations) {
  VpnSourceGroups out;
  for (const auto& group : groupServicesForList(services, organizations)) {
    for (const auto& s : group.services) {
      const std::string key = vpnGroupSourceKey(s, organizations);
      auto entry =
          std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
      if (entry == out.end()) entry = out.insert(out.end(), {key, {}});
      entry->second.push_back(s);
    }
  }
  const bool hasFree =
      std::any_of(out.begin(), out.end(), [](const auto& e) { return e.first == kFree; });
  if (includeFree && !hasFree) out.push_back({kFree, {}});
  return out;
}

std::string effectiveVpnSource(const std::vector<ActiveService>& services,
                               const std::string& chosen, bool includeFree,
                               const OrganizationLookup& organizations) {
  const auto groups = vpnSourceGroups(services, includeFree, organizations);
  if (groups.size() < 2) return kAll;
  for (const auto& [key, entry] : groups)
    if (key == chosen) return chosen;
  return kAll;
}

std::vector<ActiveService> filterVpnSources(const std::vector<ActiveService>& services,
                                            const std::string& chosen, bool includeFree,
                                            const OrganizationLookup& organizations) {
  const std::string key = effectiveVpnSource(services, chosen, includeFree, organizations);
  if (key == kAll) return services;
  std::vector<ActiveService> out;
  for (const auto& s : services)
    if (vpnGroupSourceKey(s, organizations) == key) out.push_back(s);
  return out;
}

std::vector<VpnSourceOption> vpnSourceOptions(
    const std::vector<ActiveService>& services, bool includeFree, bool russian,
    const OrganizationLookup& organizations,
    const std::function<QString(const std::string&)>& companyOf) {
  const auto groups = vpnSourceGroups(services, includeFree, organizations);
  if (groups.size() < 2) return {};
  const bool anyFree = std::any_of(services.begin(), services.end(),
                                   [](const ActiveService& s) { return s.isFree(); });
  std::vector<VpnSourceOption> out;
  out.push_back({kAll, sourceLabel(kAll, {}, russian, companyOf), sourceIcon(kAll),
                 static_cast<int>(services.size()) + (includeFree && !anyFree ? 1 : 0)});
  for (const auto& [key, entry] : groups) {
    int count = static_cast<int>(entry.size());
    if (key == kFree && entry.empty() && includeFree) count = 1;
    out.push_back({key, sourceLabel(key, entry, russian, companyOf), sourceIcon(key), count});
  }
  return out;
}

std::string vpnSourceSettingValue(const std::string& key) {
  return isCompanyKey(key) ? "company" : key;
}

}  // namespace tolvan::app
