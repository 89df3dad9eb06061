/*
 * Derives a location's tier pill from the service, with the external mark overriding the kind in
 * both text and colour.
 */
#include "app/widgets/home/vpn_tier_badge.h"

namespace tolvan::app {

QString VpnTierBadge::text() const {
  if (external) return QStringLiteral("EXTERNAL");
  return kind == Kind::free ? QStringLiteral("FREE") : QStringLiteral("SHARED");
}

QColor VpnTierBadge::color() const {
  if (external) return QColor::fromRgb(0xFF8FB1FF);
  return kind == Kind::free ? QColor::fromRgb(0xFF78D6A2) : QColor::fromRgb(0xFF7FD8C8);
}

std::optional<VpnTierBadge> VpnTierBadge::forService(const models::ActiveService& service,
                                                     bool large) {
  // The values are positional: kind, external, large. Swapping the two bools would still compile
  // but turn a large badge into an external one.
  if (service.isExternal()) return VpnTierBadge{Kind::personal, true, large};
  if (service.vpnTier == "shared") return VpnTierBadge{Kind::shared, false, large};
  if (service.vpnTier == "free") return VpnTierBadge{Kind::free, false, large};
  return std::nullopt;
}

}  // namespace tolvan::app
