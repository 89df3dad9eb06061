/*
 * Sorts services into groups by deriving a kind from each service and then a text key from that
 * kind. The kind sets the group's look and its place in the list, while the key decides which
 * services share a group, so one kind can yield several groups. The tier badge is worked out
 * separately, from the service's own fields, and does not use the organization lookup.
 */
#include "app/widgets/home/vpn_list_groups.h"

#include <QColor>
#include <algorithm>

namespace tolvan::app {

namespace {

std::optional<std::string> organizationOf(const models::ActiveService& service,
                                          const OrganizationLookup& organizations) {
  // The id stored on the service wins; the lookup is asked only without one. An empty
  // std::function tests false, so callers may leave the lookup out.
  if (service.corporateOrganizationId) return service.corporateOrganizationId;
  if (organizations) return organizations(service.id);
  return std::nullopt;
}

std::string groupKeyOf(const models::ActiveService& service, VpnGroupKind kind,
                       const OrganizationLookup& organizations) {
  switch (kind) {
    case VpnGroupKind::corporate:
      return "company:" + organizationOf(service, organizations).value_or("");
    case VpnGroupKind::guest:
      // Guest services without a known sharer all fall into the single group "friend:unknown".
      return "friend:" + service.sharedBy.value_or("unknown");
    case VpnGroupKind::shared:
      return "shared";
    case VpnGroupKind::free:
      return "free";
    case VpnGroupKind::personal:
      break;
  }
  return "personal";
}

}  // namespace

std::string valueName(VpnGroupKind kind) {
  switch (kind) {
    case VpnGroupKind::shared:
      return "VpnGroupKind.shared";
    case VpnGroupKind::corporate:
      return "VpnGroupKind.corporate";
    case VpnGroupKind::guest:
      return "VpnGroupKind.guest";
    case VpnGroupKind::free:
      return "VpnGroupKind.free";
    case VpnGroupKind::personal:
      break;
  }
  return "VpnGroupKind.personal";
}

VpnGroupKind vpnGroupKindOf(const models::ActiveService& service,
                            const OrganizationLookup& organizations) {
  // The order of the tests is the priority: a service covered by a company grant is corporate even
  // if it is also a guest or free one.
  if (organizationOf(service, organizations)) return VpnGroupKind::corporate;
  if (service.isGuest()) return VpnGroupKind::guest;
  // The tier wins over the vpn_tier text: a free service sold as "shared" is free.
  if (service.isFree() || service.vpnTier == "free") return VpnGroupKind::free;
  if (service.vpnTier == "shared") return VpnGroupKind::shared;
  return VpnGroupKind::personal;
}

std::string vpnGroupSourceKey(const models::ActiveService& service,
                              const OrganizationLookup& organizations) {
  const VpnGroupKind kind = vpnGroupKindOf(service, organizations);
  // "friend:ann" and "friend:bob" are separate groups in the list but give the same filter value
  // here.
  if (kind == VpnGroupKind::guest) return "friends";
  return groupKeyOf(service, kind, organizations);
}

std::vector<VpnListGroup> groupServicesForList(const std::vector<models::ActiveService>& services,
                                               const OrganizationLookup& organizations) {
  std::vector<VpnListGroup> groups;
  for (const auto& service : services) {
    const VpnGroupKind kind = vpnGroupKindOf(service, organizations);
    const std::string key = groupKeyOf(service, kind, organizations);
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&key](const VpnListGroup& g) { return g.key == key; });
    if (group == groups.end()) {
      groups.push_back({kind, key, {}});
      // push_back may reallocate the vector and invalidate the iterator from find_if, so it is
      // taken again.
      group = std::prev(groups.end());
    }
    group->services.push_back(service);
  }
  // The sort must be stable to keep groups of equal kind in first-seen order. Services free A,
  // personal B, guest C of ann, free D create the groups free, friend:ann and personal in the
  // order free, personal, friend:ann; sorting gives personal (0), friend:ann (3), free (4), the
  // last holding A then D.
  std::stable_sort(groups.begin(), groups.end(), [](const VpnListGroup& a, const VpnListGroup& b) {
    return static_cast<int>(a.kind) < static_cast<int>(b.kind);
  });
  return groups;
}

bool vpnGroupsNeedHeaders(const std::vector<VpnListGroup>& groups) {
  // An empty list needs no headers; a single free group does.
  return groups.size() > 1 || (groups.size() == 1 && groups.front().kind != VpnGroupKind::personal);
}

VpnKindLook vpnKindLook(VpnGroupKind kind) {
  switch (kind) {
    case VpnGroupKind::shared:
      return {"groups", 0x7FD8C8};
    case VpnGroupKind::corporate:
      return {"business", 0xE9C46A};
    case VpnGroupKind::guest:
      return {"people", 0xD3BFFF};
    case VpnGroupKind::free:
      return {"public", 0x78D6A2};
    case VpnGroupKind::personal:
      break;
  }
  return {"person", 0x8FB1FF};
}

VpnKindLook vpnExternalLook() {
  return {"dns", 0x8FB1FF};
}

std::optional<VpnTierBadge> VpnTierBadge::forService(const models::ActiveService& service,
                                                     bool large) {
  // External is tested first and so hides any tier. The personal kind is only a filler here, since
  // text() and look() check `external` before the kind.
  if (service.isExternal()) return VpnTierBadge{VpnGroupKind::personal, large, true};
  if (service.vpnTier == "shared") return VpnTierBadge{VpnGroupKind::shared, large, false};
  if (service.isFree() || service.vpnTier == "free")
    return VpnTierBadge{VpnGroupKind::free, large, false};
  return std::nullopt;
}

std::string VpnTierBadge::text() const {
  if (external) return "EXTERNAL";
  return kind == VpnGroupKind::free ? "FREE" : "SHARED";
}

QVariantMap tierBadgeView(const models::ActiveService& service, bool large) {
  const auto badge = VpnTierBadge::forService(service, large);
  if (!badge) return {};
  const VpnKindLook look = badge->look();
  // QColor::name() gives "#rrggbb", so the free colour 0x78D6A2 reaches QML as "#78d6a2".
  return {{QStringLiteral("text"), QString::fromStdString(badge->text())},
          {QStringLiteral("key"), QString::fromStdString(badge->key())},
          {QStringLiteral("color"), QColor::fromRgb(look.rgb).name()},
          {QStringLiteral("icon"), QString::fromLatin1(look.icon)},
          {QStringLiteral("textSize"), badge->textSize()},
          {QStringLiteral("iconSize"), badge->iconSize()}};
}

}  // namespace tolvan::app
