// The factory's OpenVPN and SoftEther refusals, over the shared profile check.

#include "app/models/service_protocol.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "common/vpn_protocol/openvpn_profile.h"

namespace tolvan::vpn {

// Returns the reason for a refusal, and an empty optional when the profile passes. Blank text is
// answered here, before raw is dereferenced for the shared check.
std::optional<std::string> VPNProtocolFactory::openVpnProfileRefusal(
    const std::optional<std::string>& raw) {
  if (isBlank_(raw)) return "not a valid OpenVPN profile";
  return openvpn::check(*raw).refusal;
}

bool VPNProtocolFactory::isValidSafeOpenVpnProfile_(const std::optional<std::string>& text) {
  return !openVpnProfileRefusal(text);
}

std::optional<std::string> VPNProtocolFactory::validatedSoftEtherProfile_(
    const models::ServiceProtocol& entry) {
  if (entry.effectiveClientProtocol() != "openvpn" ||
      entry.effectiveServerImplementation() != "softether") {
    return std::nullopt;
  }
  // The first profile that passes is returned, in the order the entry lists them; failing ones are
  // skipped.
  for (const models::ProtocolArtifact& artifact : entry.exportableArtifacts()) {
    const std::string& kind = artifact.kind();
    // The length test must come first: for a shorter kind the subtraction would wrap round and
    // compare would throw.
    if (kind.size() < 5 || kind.compare(kind.size() - 5, 5, "_ovpn") != 0) continue;
    auto profile = artifactText_(artifact);
    if (profile && isValidSafeOpenVpnProfile_(profile)) return profile;
  }
  return std::nullopt;
}

}  // namespace tolvan::vpn
