#include "app/features/nopay/precheck/other_vpn_detector.h"

#include <QRegularExpression>

#include "platform/netcfg/rtnetlink.h"

namespace tolvan::nopay {

QString OtherVpnDetection::toString() const {
  return QStringLiteral("OtherVpnDetection(") +
         (detected ? QStringLiteral("true") : QStringLiteral("false")) + u' ' +
         kind.value_or(QStringLiteral("null")) + u')';
}

OtherVpnDetector::OtherVpnDetector(OwnTunnel ownTunnel, Links links, QString platform)
    : ownTunnel_(std::move(ownTunnel)),
      links_(links ? std::move(links) : Links(systemLinks)),
      platform_(std::move(platform)) {}

std::vector<NetworkLink> OtherVpnDetector::systemLinks() {
  std::vector<NetworkLink> out;
  const auto links = netcfg::rtnl::dumpLinkKinds();
  if (!links.ok()) throw std::runtime_error(links.message);
  for (const auto& l : links.value)
    if (!l.link.loopback)
      out.push_back({QString::fromStdString(l.link.name), QString::fromStdString(l.kind)});
  return out;
}

OtherVpnDetection OtherVpnDetector::classify(const std::vector<NetworkLink>& links) {
  // Windows adapter names of the usual VPN drivers and products.
  static const QRegularExpression vpnName(
      QStringLiteral(R"((wintun|tap-windows|wireguard|openvpn|\bvpn\b|tailscale|nordlynx))"));
  for (const NetworkLink& l : links) {
    if (vpnName.match(l.name.toLower()).hasMatch()) return OtherVpnDetection::transportVpn();
    // Here a tunnel is named freely ("wg0", "tun0"); its kind tells it.
    if (l.kind == u"wireguard" || l.kind == u"tun" || l.kind == u"tap")
      return OtherVpnDetection::transportVpn();
  }
  return OtherVpnDetection::none();
}

async::Task<OtherVpnDetection> OtherVpnDetector::detect() {
  try {
    if (!ownTunnel_) co_return OtherVpnDetection::none();
    auto asking = ownTunnel_();
    const bool own = co_await std::move(asking);
    if (own) co_return OtherVpnDetection::none();
    co_return classify(links_());
  } catch (...) {
    co_return OtherVpnDetection::none();
  }
}

}  // namespace tolvan::nopay
