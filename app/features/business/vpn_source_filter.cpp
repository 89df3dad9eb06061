/*
 * Splits the home list's services into sources and works out which source is in force, which
 * services pass and which rows the choice sheet shows. vpnSourceGroups is the base:
 * effectiveVpnSource and vpnSourceOptions read its groups, and filterVpnSources relies on the
 * effective key. No state is kept between calls, so callers must pass the same services,
 * includeFree and organizations to get answers that agree.
 */
#include "app/features/business/vpn_source_filter.h"

#include <algorithm>

#include "app/localization/translations.h"

namespace tolvan::app {

using models::ActiveService;

namespace {

// Means no filter and is the fallback of effectiveVpnSource.
const std::string kAll = "all";
const std::string kFree = "free";
const std::string kCompany = "company:";

// A search with rfind from position 0 can match only at the start, so this is a prefix test.
bool isCompanyKey(const std::string& key) {
  return key.rfind(kCompany, 0) == 0;
}

// In the interface's language, which may change while the list shows.
QString sourceLabel(const std::string& key, const std::vector<ActiveService>& entry,
                    const std::function<QString(const std::string&)>& companyOf) {
  if (key == kAll) return app::tr(QStringLiteral("vpn_source_all"));
  if (key == "personal") return app::tr(QStringLiteral("vpn_source_personal"));
  if (key == "friends") return app::tr(QStringLiteral("vpn_source_friends"));
  if (key == "shared") return QStringLiteral("SHARED VPN");
  if (key == kFree) return QStringLiteral("FREE VPN");
  // Any key not handled above is labelled as a company. The first service supplies the name, and
  // companyOf is asked only when that name is missing or empty.
  QString company;
  if (!entry.empty()) {
    const auto& named = entry.front().corporateCompanyName;
    if (named && !named->empty())
      company = QString::fromStdString(*named);
    else if (companyOf)
      company = companyOf(entry.front().id);
  }
  return app::tr(QStringLiteral("vpn_source_company"), {{"company", company}}).trimmed();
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
      // A linear search over a vector keeps sources in order of first appearance, which a sorted
      // map would lose.
      auto entry =
          std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
      // Inserting may move the elements, so entry takes the iterator that insert returns.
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
  // A chosen key whose last service has gone is in no group, so the list returns to "all" instead
  // of staying filtered by it.
  for (const auto& [key, entry] : groups)
    if (key == chosen) return chosen;
  return kAll;
}

std::vector<ActiveService> filterVpnSources(const std::vector<ActiveService>& services,
                                            const std::string& chosen, bool includeFree,
                                            const OrganizationLookup& organizations) {
  const std::string key = effectiveVpnSource(services, chosen, includeFree, organizations);
  if (key == kAll) return services;
  // Keeps the order of the incoming services, not of the groups. When "free" is in force through
  // includeFree alone, no service matches and the result is empty.
  std::vector<ActiveService> out;
  for (const auto& s : services)
    if (vpnGroupSourceKey(s, organizations) == key) out.push_back(s);
  return out;
}

std::vector<VpnSourceOption> vpnSourceOptions(
    const std::vector<ActiveService>& services, bool includeFree,
    const OrganizationLookup& organizations,
    const std::function<QString(const std::string&)>& companyOf) {
  const auto groups = vpnSourceGroups(services, includeFree, organizations);
  if (groups.size() < 2) return {};
  const bool anyFree = std::any_of(services.begin(), services.end(),
                                   [](const ActiveService& s) { return s.isFree(); });
  std::vector<VpnSourceOption> out;
  // With three services, none of them free, and includeFree set, "all" counts 4, because the free
  // entry is not among the services.
  out.push_back({kAll, sourceLabel(kAll, {}, companyOf), sourceIcon(kAll),
                 static_cast<int>(services.size()) + (includeFree && !anyFree ? 1 : 0)});
  for (const auto& [key, entry] : groups) {
    int count = static_cast<int>(entry.size());
    // The empty free group still stands for one entry in the list.
    if (key == kFree && entry.empty() && includeFree) count = 1;
    out.push_back({key, sourceLabel(key, entry, companyOf), sourceIcon(key), count});
  }
  return out;
}

// For example, "company:42" becomes "company", which leaves the part after the colon out of the
// setting value.
std::string vpnSourceSettingValue(const std::string& key) {
  return isCompanyKey(key) ? "company" : key;
}

}  // namespace tolvan::app
