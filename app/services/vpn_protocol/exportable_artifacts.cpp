// Which artifacts of a protocol entry a user may save: each protocol's own
// kinds, and only those whose configuration passes the protocol's check.

#include <set>

#include "app/services/vpn_protocol/vpn_protocol_factory.h"

namespace tolvan::vpn {

namespace {

using T = VPNProtocolType;
using Kinds = std::set<std::string>;

// Covers the numbered peer files that the fixed kind sets below do not list one by one.
bool isNumberedPeerFile(const std::string& kind) {
  return models::isPeerKind(kind, "_conf", true) || models::isPeerKind(kind, "_png", true);
}

// The kinds whose text must pass the profile check before an openvpn entry may offer them.
bool isOpenVpnProfileKind(const std::string& kind) {
  return kind == "client_ovpn" || kind == "client_conf" || kind == "openvpn_log";
}

}  // namespace

// Works in two passes: the switch picks the kinds for the protocol, or leaves early with nothing
// when its check fails, then the loop keeps the matching artifacts in their stored order. Only
// openvpn goes through a further filter on the content of each profile.
std::vector<models::ProtocolArtifact> VPNProtocolFactory::exportableArtifactsForProtocol(
    const models::ServiceProtocol& entry, VPNProtocolType type) {
  const std::vector<models::ProtocolArtifact> artifacts = entry.exportableArtifacts();
  if (artifacts.empty()) return {};
  Kinds kinds;
  bool numberedPeers = false;
  bool anyOvpn = false;
  switch (type) {
    case T::tolvan:
    case T::wireguard:
      kinds = {"peer_conf", "client_conf", "peer_png", "peer_qr", "peer1_png"};
      numberedPeers = true;
      break;
    case T::tolvanOrvix:
      return {};
    case T::socks5:
    case T::shadowsocks:
    case T::outlineVpn:
      kinds = {"client_url_txt", "return_txt", "client_key_txt"};
      break;
    case T::vlessXhttp:
      kinds = {"xhttp_client_url_txt", "vless_xhttp_client_url_txt"};
      break;
    case T::vless:
    case T::v2ray:
    case T::xray:
      kinds = {"client_url_txt", "return_txt", "client_key_txt", "config_json"};
      break;
    case T::openvpn:
      // An openvpn entry served by softether gets nothing here; the softether case has its own
      // check.
      if (entry.effectiveServerImplementation() == "softether") return {};
      kinds = {"client_ovpn",      "client_png",     "client_conf", "openvpn_log",
               "credentials_json", "ca_certificate", "ca_cert",     "ca_crt"};
      break;
    case T::hysteria:
    case T::openconnect:
    case T::pptp:
      kinds = {"client_url_txt", "client_key_txt",   "client_yaml", "client_conf",
               "config_json",    "credentials_json", "return_txt"};
      break;
    case T::lightway: {
      bool valid = validatedLightwayConfig_(entry).has_value();
      // The full check also wants a CA certificate. An entry without a client artifact bundle may
      // still pass on its configuration text alone.
      if (!valid && !entry.clientArtifactBundle) {
        const auto config = artifactText_(
            entry.firstExportableArtifactByKinds({"client_config_yaml", "client_yaml"}));
        valid = isValidLightwayConfig_(config);
      }
      if (!valid) return {};
      kinds = {"client_config_yaml", "client_yaml", "ca_certificate", "ca_cert", "ca_crt"};
      break;
    }
    case T::strongswan:
    case T::ikev2Ipsec:
      if (!validatedIkeV2Artifact_(entry)) return {};
      kinds = {"credentials_json", "mobileconfig", "client_mobileconfig"};
      break;
    case T::softether:
      if (!validatedSoftEtherProfile_(entry)) return {};
      kinds = {"ca_certificate", "ca_cert", "ca_crt"};
      // Profiles are matched by their ending, so a kind such as "tcp_ovpn" needs no entry in the
      // set.
      anyOvpn = true;
      break;
    case T::trustTunnel:
      kinds = {"trusttunnel_config", "client_url_txt", "return_txt"};
      break;
  }
  std::vector<models::ProtocolArtifact> out;
  for (const models::ProtocolArtifact& artifact : artifacts) {
    const std::string& kind = artifact.kind();
    if (kinds.count(kind) || (numberedPeers && isNumberedPeerFile(kind)) ||
        (anyOvpn && kind.ends_with("_ovpn"))) {
      out.push_back(artifact);
    }
  }
  if (type != T::openvpn) return out;
  std::vector<models::ProtocolArtifact> safe;
  bool anyProfile = false;
  for (models::ProtocolArtifact& artifact : out) {
    if (isOpenVpnProfileKind(artifact.kind())) {
      // A failing profile is dropped by itself and does not end the loop, so another one can still
      // carry the entry.
      if (!isValidSafeOpenVpnProfile_(artifactText_(artifact))) continue;
      anyProfile = true;
    }
    safe.push_back(std::move(artifact));
  }
  // Certificates and credentials are of no use without a profile: if client_ovpn fails and
  // client_conf passes, client_conf and ca_cert are returned; if both fail, the result is empty.
  if (!anyProfile) return {};
  return safe;
}

}  // namespace tolvan::vpn
