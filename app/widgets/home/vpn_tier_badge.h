#pragma once

// The small tier pill of a location: "EXTERNAL" for a server imported from
// outside, "SHARED" or "FREE" by the service's VPN tier, none otherwise.

#include <QColor>
#include <QString>
#include <optional>

#include "app/models/active_services.h"

namespace tolvan::app {

struct VpnTierBadge {
  // The service list's group kinds that carry a badge.
  enum class Kind { personal, shared, free };
  Kind kind = Kind::personal;
  bool external = false;
  bool large = false;
  QString text() const;  // "EXTERNAL", "FREE" or "SHARED"
  QColor color() const;  // the kind's colour
  double fontSize() const { return large ? 11 : 9.5; }
  QString key() const { return QStringLiteral("vpn-tier-badge-") + text(); }

  static std::optional<VpnTierBadge> forService(const models::ActiveService& service,
                                                bool large = false);
};

}  // namespace tolvan::app
