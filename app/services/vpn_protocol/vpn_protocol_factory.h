// VPNProtocolFactory: names and platform support of the protocol types, the
// driver factory, the extraction of each protocol's configuration text from a
// service, the protocol lists and preference of a service, and the
// configuration checks. Static members only; no state.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/models/active_services.h"
#include "app/models/json_read.h"
#include "app/models/protocol_artifact.h"
#include "app/models/service_protocol.h"
#include "app/services/vpn_protocol/trust_tunnel_config.h"
#include "app/services/vpn_protocol/vpn_protocol_type.h"

namespace tolvan::vpn {

class VPNProtocol;
struct ParsedUri;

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
  // With no preference the fallback order decides.
  static std::optional<VPNProtocolType> resolvePreferredProtocol(
      const models::ActiveService& service, std::optional<VPNProtocolType> preferred);
  static std::optional<VPNProtocolType> resolveProtocolAfterLocationChange(
      const models::ActiveService& service, VPNProtocolType current);
  static std::vector<VPNProtocolType> sortProtocolsForDisplay(
      std::vector<VPNProtocolType> protocols);
  static int compareProtocolsForDisplay(VPNProtocolType a, VPNProtocolType b);
  static std::optional<VPNProtocolType> lastLeadingProtocol(
      const std::vector<VPNProtocolType>& list);

  // --- Configuration checks. Pure: they never change the text, log or throw.
  static bool isValidWireGuardConfig(const std::optional<std::string>& text);
  static bool isValidTolvanConfig(const std::optional<std::string>& text);
  // Why a WireGuard or tolvan text is refused, or none when it is accepted.
  // Keys that would make the engine run commands or write files are named.
  static std::optional<std::string> wireGuardConfigRefusal(const std::optional<std::string>& text);
  static std::optional<std::string> tolvanConfigRefusal(const std::optional<std::string>& text);
  // Why an OpenVPN profile is refused, or none when it is safe to hand to the
  // engine; a directive outside the allowed list is named.
  static std::optional<std::string> openVpnProfileRefusal(const std::optional<std::string>& text);
  static std::optional<TrustTunnelClientConfig> trustTunnelConfigFromRaw(
      const std::optional<std::string>& text);

  // --- Export: the artifacts of an entry a user may save, in the entry's order.
  static std::vector<models::ProtocolArtifact> exportableArtifactsForProtocol(
      const models::ServiceProtocol& entry, VPNProtocolType type);

  // --- The checks the validators share, and each family's own checks. Public
  // so that tests and fuzz targets reach them; nothing else should need them.
  static bool isBlank_(const std::optional<std::string>& text);
  static std::optional<std::string> artifactText_(
      const std::optional<models::ProtocolArtifact>& artifact);
  static bool isValidHost_(const std::optional<std::string>& text);
  static bool isValidHostValue_(const models::Json& value);
  static bool isValidEndpoint_(const std::optional<std::string>& text);
  // `value` may be null for an absent member.
  static bool validPortValue_(const models::Json* value);
  static bool isValidNetwork_(const std::string& text);
  static bool isValidNetworkList_(const std::optional<std::string>& text);
  static bool isValidInterfaceAddressList_(const std::optional<std::string>& text);
  static bool isValidWireGuardKey_(const std::optional<std::string>& text);
  static bool isWireGuardKey_(const std::string& text);
  static bool isNonBlankString_(const models::Json& value);
  static bool isValidUuid_(const std::string& text);
  static bool isValidUuidValue_(const models::Json& value);
  static bool hasCredentialSeparator_(const std::string& text);
  static std::optional<std::string> decodeFlexibleBase64_(const std::string& text);
  // Blanks around, an optional sign, decimal digits or "0x" and hexadecimal
  // digits, within 64 bits.
  static std::optional<std::int64_t> lenientInt_(const std::string& text);
  static bool isPortText_(const std::string& text);

  static bool isValidSafeOpenVpnProfile_(const std::optional<std::string>& text);
  static std::optional<std::string> validatedSoftEtherProfile_(
      const models::ServiceProtocol& entry);

  static bool isValidUsernamePasswordJson_(const std::optional<std::string>& text);
  static bool isValidIpsecPorts_(const std::string& text);
  static bool isValidIkeV2CredentialsJson_(const std::optional<std::string>& text);
  static std::optional<std::string> validatedIkeV2Artifact_(const models::ServiceProtocol& entry);
  static bool isValidLightwayConfig_(const std::optional<std::string>& text);
  static bool isValidPemCertificate_(const std::optional<std::string>& text);
  static std::optional<std::string> validatedLightwayConfig_(const models::ServiceProtocol& entry);

  static std::optional<TrustTunnelClientConfig> parseTrustTunnelToml_(const std::string& text);
  static std::optional<TrustTunnelClientConfig> parseTrustTunnelDeepLink_(const std::string& text);
  // The next position and the value, or none when the bytes end first.
  static std::optional<std::pair<size_t, std::uint64_t>> readTrustTunnelVarInt_(
      std::string_view bytes, size_t position);

  static bool isValidProxyConfig_(VPNProtocolType type, const std::optional<std::string>& text);
  static bool isValidSocksConfig_(const std::optional<std::string>& text);
  static bool isValidProxyJson_(VPNProtocolType type, const std::string& text);
  static bool isValidProxyOutbound_(const std::string& protocol, const models::Json& outbound);
  static bool isValidVmessUri_(const std::string& text);
  static bool isValidShadowsocksUri_(const std::string& text);
  static bool isValidShadowsocksCredentials_(const std::string& userInfo);
  static bool hasProxyUriAuthority_(const ParsedUri& uri);
  static bool nativeProxyParserAccepts_(VPNProtocolType type, const std::string& text);

  // --- Xray configuration preparation.
  // The service's IPv4 resolvers, set by the connection manager before a connect.
  static inline std::vector<std::string> serviceDnsServers;
  // The service's resolvers, else four public ones.
  static std::vector<std::string> fallbackXrayDnsServers();
  // The same, each as "tcp://" followed by the address.
  static std::vector<std::string> socksTcpDnsServers();
  static std::vector<std::string> ipv4DnsServers(const std::vector<std::string>& servers);
  // Each gives its input back unchanged when it is not what it expects.
  static std::string applyFallbackXrayDns(const std::string& config);
  // At most three connections per xhttp outbound where none is set.
  static std::string applyXhttpXmuxLimit(const std::string& config);
  // Drops "allowInsecure" from TLS outbounds: a pin the service supplied
  // then stands alone, else the engine checks certificates as usual. Nothing
  // is trusted on first sight.
  static std::string pinInsecureTlsCerts(const std::string& config);
  // A complete SOCKS configuration from key=value lines; none without a
  // host or with a port outside 1-65535.
  static std::optional<std::string> socksXrayConfigFromKeyValue(const std::string& text);

 private:
  static std::optional<std::string> firstValidDecodedArtefact_(
      const models::ServiceProtocol& entry, VPNProtocolType type,
      const std::vector<std::string>& kinds);
  static std::vector<std::string> orderedPeerConfigArtefacts_(const models::ServiceProtocol& entry);
  static std::string withMobileSafeMtu_(VPNProtocolType type, const std::string& text);
  static bool summaryHasConfiguration_(VPNProtocolType type, const std::set<std::string>& kinds);

  static std::optional<std::int64_t> parseUnsigned_(const std::string& text, std::int64_t max);
  static bool isValidCpsPacket_(const std::string& text);
  static bool passesWireGuardRules_(const std::map<std::string, std::string>& interface,
                                    const std::vector<std::map<std::string, std::string>>& peers);
};

}  // namespace tolvan::vpn
