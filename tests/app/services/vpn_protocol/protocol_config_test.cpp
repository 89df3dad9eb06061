// Protocol names, configuration extraction and the protocol lists of a
// service, over real-shaped service records.

#include <algorithm>

#include <gtest/gtest.h>

#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "tests/app/services/support/scoped_process_state.h"
#include "tests/app/services/vpn_protocol/protocol_fixtures.h"

namespace tolvan::vpn {
namespace {

using namespace fixtures;
using F = VPNProtocolFactory;
using T = VPNProtocolType;

TEST(ProtocolTypes, NamesAndAliases) {
  const std::pair<const char*, std::optional<T>> cases[] = {
      {"  WG ", T::wireguard},
      {"VLESS-XHTTP", T::vlessXhttp},
      {"tolvan-orvix", T::tolvanOrvix},
      {"hy2", T::hysteria},
      {"AWG3", T::tolvan},
      {"anyconnect", T::openconnect},
      {"softether-openvpn", T::softether},
      {"ss", T::shadowsocks},
      {"trusttunnel", T::trustTunnel},
      {"", std::nullopt},
      {"vmess", std::nullopt},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(F::typeFromBackendName(name), expected) << name;
  for (T type : kAllProtocolTypes) EXPECT_EQ(F::typeFromBackendName(backendName(type)), type);
  EXPECT_EQ(engineProtocolName(T::vlessXhttp), "vless");
  EXPECT_EQ(engineProtocolName(T::outlineVpn), "outline-vpn");
  EXPECT_EQ(toString(T::tolvanOrvix), "VPNProtocolType.tolvanOrvix");
  EXPECT_EQ(displayName(T::strongswan), "IKEv2/IPsec (strongSwan server)");
  std::vector<T> windows;
  for (T type : kAllProtocolTypes) {
    if (F::isProtocolSupportedOnPlatform(type)) windows.push_back(type);
  }
  EXPECT_EQ(windows, (std::vector<T>{T::tolvan, T::tolvanOrvix, T::wireguard, T::socks5,
                                     T::vlessXhttp, T::shadowsocks, T::outlineVpn, T::vless,
                                     T::v2ray, T::xray, T::openvpn, T::hysteria, T::softether}));
}

TEST(ProtocolTypes, ResultsAndStates) {
  EXPECT_EQ(ConnectResult(ConnectResultReason::success), ConnectResult::success);
  EXPECT_NE(ConnectResult(ConnectResultReason::timeout, "a"),
            ConnectResult(ConnectResultReason::timeout, "b"));
  EXPECT_EQ(std::hash<ConnectResult>{}(ConnectResult(ConnectResultReason::timeout, "a")),
            std::hash<ConnectResult>{}(ConnectResult(ConnectResultReason::timeout, "a")));
  EXPECT_EQ(ConnectResult(ConnectResultReason::invalidConfig, "empty config").toString(),
            "ConnectResult(invalidConfig: empty config)");
  EXPECT_EQ(ConnectResult::superseded.toString(), "ConnectResult(superseded)");
  EXPECT_EQ(toString(ConnectResultReason::platformRejected),
            "ConnectResultReason.platformRejected");
  EXPECT_EQ(toString(ConnectionStatus::disconnecting), "ConnectionStatus.disconnecting");
  EXPECT_EQ(connectionStatusFromReply("Connected"), ConnectionStatus::unknown);
  EXPECT_EQ(connectionStatusFromReply("connecting"), ConnectionStatus::connecting);
}

TEST(ConfigExtraction, EveryProtocolOfAFullService) {
  const models::ActiveService svc = service(fullService());
  const std::string normalizedWireGuard =
      models::text::trim(wireGuardConfig("10.8.0.2/32, fd00::2/128", "0.0.0.0/0, ::/0"));
  const std::pair<T, std::optional<std::string>> cases[] = {
      {T::tolvan, models::text::trim(tolvanConfig())},
      {T::tolvanOrvix, orvixEnvelope()},
      {T::wireguard, normalizedWireGuard},
      {T::hysteria, "server: vpn.example.com:443\nauth: secret"},
      {T::pptp, "{\"user\":\"u\"}"},
      {T::openconnect, "https://vpn.example.com"},
      {T::shadowsocks, "ss://YWVzOnB3@vpn.example.com:8388"},
      {T::outlineVpn, "ss://YWVzOnB3@vpn.example.com:8389/?outline=1"},
      {T::socks5, "host=vpn.example.com\nport=1080"},
      {T::openvpn, "client\ndev tun\nremote vpn.example.com 1194\ntun-mtu 1300\nmssfix 1300\n"},
      // Refused by their checks: a user id that is no UUID, an outbound
      // without settings, credentials without a password or server, a
      // profile without a remote, a Lightway text without a CA.
      {T::vless, std::nullopt},
      {T::vlessXhttp, std::nullopt},
      {T::v2ray, std::nullopt},
      {T::strongswan, std::nullopt},
      {T::softether, std::nullopt},
      {T::ikev2Ipsec, std::nullopt},
      {T::lightway, std::nullopt},
      {T::trustTunnel, std::nullopt},
      // No entry at all.
      {T::xray, std::nullopt},
  };
  for (const auto& [type, expected] : cases) {
    EXPECT_EQ(F::getConfigForService(svc, type), expected) << toString(type);
  }
}

TEST(ConfigExtraction, FreeAndSharedServicesCarryOnlyTheCoreProtocol) {
  for (const char* tierKey : {"service_tier", "vpn_tier"}) {
    Json json = fullService();
    json[tierKey] = std::string(tierKey) == "vpn_tier" ? "shared" : "free";
    const models::ActiveService svc = service(json);
    for (T type : kAllProtocolTypes) {
      EXPECT_EQ(F::getConfigForService(svc, type).has_value(), type == T::tolvanOrvix)
          << toString(type);
    }
    EXPECT_EQ(F::configuredProtocolsForService(svc), std::vector<T>{T::tolvanOrvix});
  }
}

TEST(ConfigExtraction, PeerOrderAndLegacyWireGuard) {
  // Peer 2 is junk, peer 10 valid, peer 0 never tried, peer_conf last.
  Json json{
      {"id", "s"},
      {"protocols", Json::array({entry("tolvan", {{"peer0_conf", b64(tolvanConfig("Jc = 5"))},
                                                  {"peer2_conf", b64("junk")},
                                                  {"peer10_conf", b64(tolvanConfig("Jc = 10"))},
                                                  {"peer_conf", b64(tolvanConfig("Jc = 11"))}})})}};
  EXPECT_NE(F::getConfigForService(service(json), T::tolvan)->find("Jc = 10"), std::string::npos);
  json["protocols"][0]["artefacts"].erase("peer10_conf");
  EXPECT_NE(F::getConfigForService(service(json), T::tolvan)->find("Jc = 11"), std::string::npos);

  // The service's own older WireGuard configuration when no entry has one.
  const Json legacy{{"id", "s"}, {"config_base64", b64(wireGuardConfig("10.8.0.2"))}};
  EXPECT_NE(F::getConfigForService(service(legacy), T::wireguard)->find("Address = 10.8.0.2/32"),
            std::string::npos);
  EXPECT_EQ(F::configuredProtocolsForService(service(legacy)), std::vector<T>{T::wireguard});
}

TEST(ConfigExtraction, CoreProtocolShapes) {
  using orvix::OrvixVPNProtocol;
  Json envelope = Json::parse(orvixEnvelope());
  const auto with = [&](const char* key, Json value) {
    Json copy = envelope;
    copy[key] = std::move(value);
    return copy.dump();
  };
  EXPECT_TRUE(OrvixVPNProtocol::hasEnvelope(orvixEnvelope()));
  EXPECT_FALSE(OrvixVPNProtocol::hasEnvelope(with("schema_version", 2)));
  EXPECT_FALSE(OrvixVPNProtocol::hasEnvelope(with("key_id", 7)));
  EXPECT_FALSE(OrvixVPNProtocol::hasEnvelope(with("signature", b64(std::string(63, 'x')))));
  EXPECT_FALSE(OrvixVPNProtocol::hasEnvelope(with("signature", "not base64!")));
  EXPECT_FALSE(OrvixVPNProtocol::hasEnvelope("{\"schema_version\": 1"));
  EXPECT_FALSE(OrvixVPNProtocol::hasEnvelope(with("pad", std::string(16'777'216, 'x'))));

  const Json descriptor{
      {"protocol", "tolvan-orvix"}, {"profile_schema_version", 1}, {"enrollment_required", true}};
  EXPECT_TRUE(OrvixVPNProtocol::isEnrollmentDescriptor(descriptor.dump()));
  Json notRequired = descriptor;
  notRequired["enrollment_required"] = "true";
  EXPECT_FALSE(OrvixVPNProtocol::isEnrollmentDescriptor(notRequired.dump()));
  Json padded = descriptor;
  padded["pad"] = std::string(4096, 'x');
  EXPECT_FALSE(OrvixVPNProtocol::isEnrollmentDescriptor(padded.dump()));
  // Either shape is a core configuration.
  EXPECT_TRUE(F::isValidConfigForProtocol(T::tolvanOrvix, descriptor.dump()));
  EXPECT_FALSE(F::isValidConfigForProtocol(T::tolvanOrvix, "{}"));
}

TEST(ConfigExtraction, Base64Decoding) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {"=", std::nullopt},           // decodes to nothing
      {"/w==", std::nullopt},        // invalid UTF-8
      {"aGVs\nbG8=", std::nullopt},  // broken across lines
      {"aGVs bG8=", std::nullopt},
      {" aGVsbG8= ", "hello"},
      {"aGVsbG8", "hello"},     // missing padding
      {"aGVsbG8%3D", "hello"},  // percent-escaped padding
      {"PDw_Pz4-",
       "<<?"
       "?>>"},                       // URL-safe alphabet
      {"aGVsbG8===", std::nullopt},  // wrong padding
      {b64("  padded  \n"), "padded"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(F::decodeBase64ToString(input), expected) << input.value_or("(none)");
  }
}

TEST(ConfigExtraction, WireGuardAddressRewrite) {
  const std::pair<std::string, std::string> cases[] = {
      {"[Interface]\nAddress = 10.0.0.2,fd00::2\n[Peer]\nAllowedIPs = 0.0.0.0/0",
       "[Interface]\nAddress = 10.0.0.2/32, fd00::2/128\n[Peer]\nAllowedIPs = 0.0.0.0/0, ::/0"},
      {"[Interface]\naddress=10.0.0.2/24\n[Peer]\nAllowedIPs = 0.0.0.0/0, ::/0",
       "[Interface]\naddress=10.0.0.2/24\n[Peer]\nAllowedIPs = 0.0.0.0/0, ::/0"},
      // Outside its section a line stays as it was.
      {"[Peer]\nAddress = 10.0.0.2\n[Interface]\nAllowedIPs = 10.0.0.0/8",
       "[Peer]\nAddress = 10.0.0.2\n[Interface]\nAllowedIPs = 10.0.0.0/8"},
      {"[Peer]\nAllowedIPs = 10.0.0.0/8, 2001:db8::/32\n",
       "[Peer]\nAllowedIPs = 10.0.0.0/8, 2001:db8::/32\n"},
      // Blanks around key and sign are kept; the key is read in any case.
      {"[Interface]\n \tADDRESS\t=\t10.0.0.2\n", "[Interface]\n \tADDRESS\t=\t10.0.0.2/32\n"},
      {"[ interface ]\nAddress=10.0.0.2", "[ interface ]\nAddress=10.0.0.2"},
      // A comment, a longer key or a missing sign is no setting.
      {"[Interface]\n# Address = 10.0.0.2\nAddresses = 10.0.0.2\nAddress 10.0.0.2",
       "[Interface]\n# Address = 10.0.0.2\nAddresses = 10.0.0.2\nAddress 10.0.0.2"},
      {"[Interface]\nAddress = 10.0.0.2 # home", "[Interface]\nAddress = 10.0.0.2 # home"},
      // A value that ends in a carriage return is left alone; blanks and a
      // carriage return before an empty value are not part of it.
      {"[Interface]\r\nAddress = 10.0.0.2\r\n[Peer]\r\nAllowedIPs = 0.0.0.0/0\r\n",
       "[Interface]\r\nAddress = 10.0.0.2\r\n[Peer]\r\nAllowedIPs = 0.0.0.0/0\r\n"},
      {"[Peer]\nAllowedIPs =\r", "[Peer]\nAllowedIPs =\r, ::/0"},
      // Missing values.
      {"[Interface]\nAddress =\n[Peer]\nAllowedIPs =", "[Interface]\nAddress =\n[Peer]\nAllowedIPs =, ::/0"},
      {"[Interface]\nAddress = 10.0.0.2,,fd00::2",
       "[Interface]\nAddress = 10.0.0.2/32, , fd00::2/128"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(F::normalizeWireGuardAddresses(input), expected);
}

// A server's text of one repeated character, 1 MiB long, is read in one pass:
// each rewrite leaves it as it is but for its own appended settings.
TEST(ConfigExtraction, HostileLongTextsAreReadInOnePass) {
  for (const char c : {' ', '=', ',', '\n', '\r', '[', '<', '#', '\x80'}) {
    const std::string run(size_t{1} << 20, c);
    const std::string address = "[Interface]\nAddress = " + run;
    EXPECT_EQ(F::normalizeWireGuardAddresses(address), address) << int(c);
    const std::string allowed = "[Peer]\nAllowedIPs = " + run;
    const size_t end = std::min(allowed.find('\n', 7), allowed.size());
    EXPECT_EQ(F::normalizeWireGuardAddresses(allowed),
              allowed.substr(0, end) + ", ::/0" + allowed.substr(end))
        << int(c);
    EXPECT_EQ(F::applyMobileSafeOpenVpnMtu(run),
              run + (c == '\n' ? "" : "\n") + "tun-mtu 1300\nmssfix 1300\n")
        << int(c);
  }
}

TEST(ConfigExtraction, OpenVpnMtu) {
  const std::pair<std::string, std::string> cases[] = {
      {"client\ndev tun", "client\ndev tun\ntun-mtu 1300\nmssfix 1300\n"},
      {"client\nmssfix 1400\n", "client\nmssfix 1400\ntun-mtu 1300\n"},
      {"client\ntun-mtu 1400\nMSSFIX 1300\n", "client\ntun-mtu 1400\nMSSFIX 1300\n"},
      // A directive inside an inline block or a comment does not count.
      {"client\n<extra>\ntun-mtu 1400\n</extra>\n# mssfix 1\n; mssfix 2\n",
       "client\n<extra>\ntun-mtu 1400\n</extra>\n# mssfix 1\n; mssfix 2\ntun-mtu 1300\nmssfix "
       "1300\n"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(F::applyMobileSafeOpenVpnMtu(input), expected);
}

TEST(ProtocolLists, FullAndSummaryForms) {
  // The lists leave out the core while it is marked unavailable.
  tolvan::testing::ScopedEngineMarks marks;
  orvix::OrvixVPNProtocol::setNativeUnavailableForTesting(false);
  const models::ActiveService svc = service(fullService());
  EXPECT_EQ(F::configuredProtocolsForService(svc),
            (std::vector<T>{T::tolvanOrvix, T::tolvan, T::hysteria, T::openconnect, T::openvpn,
                            T::outlineVpn, T::pptp, T::shadowsocks, T::socks5, T::wireguard}));
  EXPECT_EQ(F::availableProtocolsForService(svc),
            (std::vector<T>{T::tolvanOrvix, T::tolvan, T::hysteria, T::openvpn, T::outlineVpn,
                            T::shadowsocks, T::socks5, T::wireguard}));
  EXPECT_EQ(F::declaredProtocolsForService(svc),
            (std::vector<T>{T::tolvanOrvix, T::tolvan, T::hysteria, T::ikev2Ipsec, T::strongswan,
                            T::lightway, T::openconnect, T::openvpn, T::outlineVpn, T::pptp,
                            T::shadowsocks, T::socks5, T::softether, T::trustTunnel, T::v2ray,
                            T::vless, T::wireguard}));
  EXPECT_TRUE(F::hasAnyConfiguredProtocol(svc));
  EXPECT_EQ(F::servicePreferredProtocol(svc), T::tolvan);

  const Json summary{
      {"id", "s"},
      {"configuration_summary", true},
      {"protocols",
       Json::array(
           {Json{{"name", "vless"}, {"artefact_kinds", {"client_url_txt", "xhttp_client_url_txt"}}},
            Json{{"name", "wireguard"}, {"artefact_kinds", {"peer0_conf"}}},
            Json{{"name", "openvpn"}, {"artefact_kinds", {"client_png"}}},
            Json{{"name", "lightway"}, {"artefact_kinds", {"client_yaml", "ca_crt"}}},
            Json{{"name", "softether"}, {"artefact_kinds", {"server_ovpn"}}}})}};
  EXPECT_EQ(F::configuredProtocolsForService(service(summary)),
            (std::vector<T>{T::lightway, T::softether, T::vless, T::vlessXhttp, T::wireguard}));
  EXPECT_FALSE(F::hasAnyConfiguredProtocol(service(Json{{"id", "empty"}})));
}

TEST(ProtocolLists, Preference) {
  const models::ActiveService svc = service(fullService());
  EXPECT_EQ(F::resolvePreferredProtocol(svc, T::wireguard), T::wireguard);
  EXPECT_EQ(F::resolvePreferredProtocol(svc, T::vless), T::tolvan);
  EXPECT_EQ(F::resolveProtocolAfterLocationChange(svc, T::hysteria), T::hysteria);
  EXPECT_EQ(F::resolveProtocolAfterLocationChange(svc, T::openvpn), T::openvpn);
  EXPECT_EQ(F::resolveProtocolAfterLocationChange(svc, T::vless), T::tolvan);

  const Json hysteriaOnly{
      {"id", "h"},
      {"protocols", Json::array({entry("hysteria", {{"client_url_txt", b64("hy2://a")}})})}};
  for (T preferred : {T::tolvan, T::tolvanOrvix, T::wireguard}) {
    EXPECT_EQ(F::resolvePreferredProtocol(service(hysteriaOnly), preferred), T::hysteria);
  }
  EXPECT_EQ(F::resolvePreferredProtocol(service(Json{{"id", "none"}}), T::tolvan), std::nullopt);
}

TEST(ProtocolLists, DisplayOrder) {
  std::vector<T> all(kAllProtocolTypes.rbegin(), kAllProtocolTypes.rend());
  EXPECT_EQ(F::sortProtocolsForDisplay(all),
            (std::vector<T>{T::tolvanOrvix, T::tolvan, T::hysteria, T::ikev2Ipsec, T::strongswan,
                            T::lightway, T::openconnect, T::openvpn, T::outlineVpn, T::pptp,
                            T::shadowsocks, T::socks5, T::softether, T::trustTunnel, T::v2ray,
                            T::vless, T::vlessXhttp, T::wireguard, T::xray}));
  EXPECT_EQ(F::compareProtocolsForDisplay(T::xray, T::xray), 0);
  EXPECT_EQ(F::lastLeadingProtocol({T::tolvanOrvix}), std::nullopt);
  EXPECT_EQ(F::lastLeadingProtocol({T::tolvanOrvix, T::wireguard}), T::tolvanOrvix);
  EXPECT_EQ(F::lastLeadingProtocol({T::wireguard}), std::nullopt);
}

}  // namespace
}  // namespace tolvan::vpn
