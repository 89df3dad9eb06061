// VPNProtocolFactory: names and platform support of the protocol types, the
// driver factory, the extraction of each protocol's configuration text from a
// service, the protocol lists and preference of a service, and the
// configuration checks. Static members only; no state.

#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/active_services.h"
#include "app/models/protocol_artifact.h"
#include "app/models/service_protocol.h"
#include "app/services/vpn_protocol/vpn_protocol.h"

namespace tolvan::vpn {

class VPNProtocolFactory {
 public:
  VPNProtocolFactory() = delete;

  // --- Types and platform support.
  // Trimmed and lower-cased; the alias table first, then the backend names.
  static std::optional<VPNProtocolType> typeFromBackendName(std::string_view name);
  static bool isXrayEngineProtocol(VPNProtocolType type);
  // What the Windows build runs.
  static bool isProtocolSupportedOnPlatform(VPNProtocolType type);
  // As above, but the core protocol counts as unsupported while its runtime
  // is marked unavailable.
  static bool isProtocolSupportedOnCurrentPlatform(VPNProtocolType type);
  // softether and strongswan by their client protocol and server
  // implementation, else by identifier, else by name.
  static std::optional<VPNProtocolType> typeFromServiceProtocol(
      const models::ServiceProtocol& entry);

  // --- Drivers. A new driver per call; none for a type this platform cannot run.
  static std::unique_ptr<VPNProtocol> createByType(VPNProtocolType type);

  // --- Configuration extraction.
  static std::optional<std::string> getConfigForService(const models::ActiveService& service,
                                                        VPNProtocolType type);
  static std::optional<std::string> getConfigFromProtocol(const models::ServiceProtocol& entry,
                                                          VPNProtocolType type);
  // Lenient base64 to trimmed strict UTF-8 text; none when blank, too large,
  // malformed or empty.
  static std::optional<std::string> decodeBase64ToString(const std::optional<std::string>& text);
  static bool isValidConfigForProtocol(VPNProtocolType type,
                                       const std::optional<std::string>& text);
  // Adds "tun-mtu 1300" and "mssfix 1300" where the profile sets neither.
  static std::string applyMobileSafeOpenVpnMtu(const std::string& profile);
  // Interface addresses get their host prefix; a peer routing only IPv4 also
  // routes IPv6 ("::/0").
  static std::string normalizeWireGuardAddresses(const std::string& text);

  // --- Availability and preference.
  static std::vector<VPNProtocolType> declaredProtocolsForService(
      const models::ActiveService& service);
  static std::vector<VPNProtocolType> configuredProtocolsForService(
      const models::ActiveService& service);
  static std::vector<VPNProtocolType> availableProtocolsForService(
      const models::ActiveService& service);
  static bool hasAnyConfiguredProtocol(const models::ActiveService& service);
  static std::optional<VPNProtocolType> servicePreferredProtocol(
      const models::ActiveService& service);
  static std::optional<VPNProtocolType> resolvePreferredProtocol(
      const models::ActiveService& service, VPNProtocolType preferred);
  static std::optional<VPNProtocolType> resolveProtocolAfterLocationChange(
      const models::ActiveService& service, VPNProtocolType current);
  static std::vector<VPNProtocolType> sortProtocolsForDisplay(
      std::vector<VPNProtocolType> protocols);
  static int compareProtocolsForDisplay(VPNProtocolType a, VPNProtocolType b);
  static std::optional<VPNProtocolType> lastLeadingProtocol(
      const std::vector<VPNProtocolType>& list);

  // --- Configuration checks.
  static bool isValidWireGuardConfig(const std::optional<std::string>& text);
  static bool isValidTolvanConfig(const std::optional<std::string>& text);
  // Why a WireGuard or tolvan text is refused, or none when it is accepted.
  // Keys that would make the engine run commands or write files are named.
  static std::optional<std::string> wireGuardConfigRefusal(const std::optional<std::string>& text);
  static std::optional<std::string> tolvanConfigRefusal(const std::optional<std::string>& text);

 private:
  static std::optional<std::string> firstValidDecodedArtefact_(
      const models::ServiceProtocol& entry, VPNProtocolType type,
      const std::vector<std::string>& kinds);
  static std::vector<std::string> orderedPeerConfigArtefacts_(const models::ServiceProtocol& entry);
  static std::string withMobileSafeMtu_(VPNProtocolType type, const std::string& text);
  static bool summaryHasConfiguration_(VPNProtocolType type, const std::set<std::string>& kinds);

  // Shared checks of the configuration readers.
  static bool isBlank_(const std::optional<std::string>& text);
  static std::optional<std::string> artifactText_(
      const std::optional<models::ProtocolArtifact>& artifact);
  static bool isValidHost_(const std::optional<std::string>& text);
  static bool isValidEndpoint_(const std::optional<std::string>& text);
  static bool isValidNetwork_(const std::string& text);
  static bool isValidInterfaceAddressList_(const std::optional<std::string>& text);
  static bool isValidWireGuardKey_(const std::optional<std::string>& text);
  static bool isWireGuardKey_(const std::string& text);
  static std::optional<std::int64_t> parseUnsigned_(const std::string& text, std::int64_t max);
  static bool isValidCpsPacket_(const std::string& text);
  static bool passesWireGuardRules_(const std::map<std::string, std::string>& interface,
                                    const std::vector<std::map<std::string, std::string>>& peers);

  // Checks of the other protocol families; they refuse every text until
  // those families' rules are in place, so nothing unchecked reaches an engine.
  static bool isValidSocksConfig_(const std::string& text);
  static bool isValidProxyConfig_(VPNProtocolType type, const std::string& text);
  static bool isValidSafeOpenVpnProfile_(const std::string& text);
  static bool isValidIkeV2CredentialsJson_(const std::string& text);
  static bool isValidTrustTunnelConfig_(const std::string& text);
  static std::optional<std::string> validatedSoftEtherProfile_(
      const models::ServiceProtocol& entry);
  static std::optional<std::string> validatedLightwayConfig_(const models::ServiceProtocol& entry);
  static std::optional<std::string> validatedIkeV2Artifact_(const models::ServiceProtocol& entry);
};

}  // namespace tolvan::vpn
