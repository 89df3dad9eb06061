#pragma once

// The home list of VPN services grouped by where each service comes from:
// the user's own, shared plans, company grants, friends' shares and the free
// tier; the group look and the tier badge of one service.

#include <QVariantMap>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/active_services.h"

namespace tolvan::app {

// Also the display order of the groups.
enum class VpnGroupKind { personal, shared, corporate, guest, free };
// "VpnGroupKind.personal", ...
std::string valueName(VpnGroupKind kind);

struct VpnListGroup {
  VpnGroupKind kind = VpnGroupKind::personal;
  std::string key;  // "personal", "shared", "company:<org>", "friend:<sharer>", "free"
  std::vector<models::ActiveService> services;
};

// The organization of a company grant that covers a service id; none when
// no grant is known (the company state answers it once it is loaded).
using OrganizationLookup = std::function<std::optional<std::string>(const std::string& serviceId)>;

VpnGroupKind vpnGroupKindOf(const models::ActiveService& service,
                            const OrganizationLookup& organizations = {});
// The filter chips' value: every friend's share counts as "friends".
std::string vpnGroupSourceKey(const models::ActiveService& service,
                              const OrganizationLookup& organizations = {});
// Groups in kind order, ties in the order of their first service; services
// keep list order inside a group.
std::vector<VpnListGroup> groupServicesForList(const std::vector<models::ActiveService>& services,
                                               const OrganizationLookup& organizations = {});
// Headers (and boxes) show unless the list is one group of own services.
bool vpnGroupsNeedHeaders(const std::vector<VpnListGroup>& groups);

// The icon name and colour (0xRRGGBB) of a kind, shared by header and badge.
struct VpnKindLook {
  const char* icon;
  unsigned rgb;
};
VpnKindLook vpnKindLook(VpnGroupKind kind);
VpnKindLook vpnExternalLook();

// The small tier label of a service; none for an own paid service.
struct VpnTierBadge {
  VpnGroupKind kind = VpnGroupKind::personal;
  bool large = false;
  bool external = false;

  static std::optional<VpnTierBadge> forService(const models::ActiveService& service,
                                                bool large = false);
  std::string text() const;  // "EXTERNAL", "FREE" or "SHARED"
  std::string key() const { return "vpn-tier-badge-" + text(); }
  VpnKindLook look() const { return external ? vpnExternalLook() : vpnKindLook(kind); }
  double textSize() const { return large ? 11 : 9.5; }
  double iconSize() const { return large ? 12 : 10; }
};

// The badge of a service as QML draws it: {text, key, color, icon, textSize,
// iconSize}; empty when the service has none.
QVariantMap tierBadgeView(const models::ActiveService& service, bool large = false);

}  // namespace tolvan::app
