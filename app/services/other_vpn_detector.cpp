/*
 * Lower-cases each interface name and stops at the first one that matches a single pattern.
 */
#include "app/services/other_vpn_detector.h"

#include <QRegularExpression>

namespace tolvan::services {

OtherVpnDetection OtherVpnDetector::classify(const std::vector<QString>& interfaceNames) {
  // The short prefixes are anchored, so "wg0" counts but "awg0" does not.
  static const QRegularExpression pattern(QStringLiteral(
      "wintun|tap-windows|wireguard|openvpn|\\bvpn\\b|tailscale|nordlynx|^tolvanvpn|^(tun|tap|wg|"
      "ppp)"));
  for (const QString& name : interfaceNames)
    if (pattern.match(name.toLower()).hasMatch()) return {true, QStringLiteral("transport_vpn")};
  return {};
}

}  // namespace tolvan::services
