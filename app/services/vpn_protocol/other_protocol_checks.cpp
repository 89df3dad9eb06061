// The checks of the protocol families whose rules are not in place yet:
// proxies, OpenVPN and SoftEther, IKEv2, Lightway and TrustTunnel. Until
// they are, every text is refused, so that a profile nobody checked (an
// OpenVPN "up" script, say) never reaches an engine that runs as root; those
// protocols then count as not configured.

#include "app/services/vpn_protocol/vpn_protocol_factory.h"

namespace tolvan::vpn {

bool VPNProtocolFactory::isValidSocksConfig_(const std::string&) {
  return false;
}
bool VPNProtocolFactory::isValidProxyConfig_(VPNProtocolType, const std::string&) {
  return false;
}
bool VPNProtocolFactory::isValidSafeOpenVpnProfile_(const std::string&) {
  return false;
}
bool VPNProtocolFactory::isValidIkeV2CredentialsJson_(const std::string&) {
  return false;
}
bool VPNProtocolFactory::isValidTrustTunnelConfig_(const std::string&) {
  return false;
}

std::optional<std::string> VPNProtocolFactory::validatedSoftEtherProfile_(
    const models::ServiceProtocol&) {
  return std::nullopt;
}
std::optional<std::string> VPNProtocolFactory::validatedLightwayConfig_(
    const models::ServiceProtocol&) {
  return std::nullopt;
}
std::optional<std::string> VPNProtocolFactory::validatedIkeV2Artifact_(
    const models::ServiceProtocol&) {
  return std::nullopt;
}

}  // namespace tolvan::vpn
