// Real-shaped configuration texts and service records for the protocol layer's tests.

#pragma once

#include <string>

#include "app/models/active_services.h"
#include "app/models/relay_routing_rule.h"
#include "common/text/text_codec.h"

namespace tolvan::vpn::fixtures {

using models::Json;

inline std::string b64(const std::string& text) {
  return models::text::encodeBase64(text);
}

// A self-signed test certificate (its key was thrown away).
inline const std::string kTestCaPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBfDCCASGgAwIBAgIUaXcD19YxddJPs0t1xu0v4M8tA5kwCgYIKoZIzj0EAwIw\n"
    "EjEQMA4GA1UEAwwHVGVzdCBDQTAgFw0yNjEyMTUxNTM5NDNaGA8yMTI2MTEyMTE1\n"
    "Mzk0M1owEjEQMA4GA1UEAwwHVGVzdCBDQTBZMBMGByqGSM49AgEGCCqGSM49AwEH\n"
    "A0IABD1AWtefah2sHpCLoxt0OPc/gohQihHzGIitMTYtavCiy/8hBBDhwJt30CSo\n"
    "i1ls8EqdfaTuz3n3oBLNxC3qwpSjUzBRMB0GA1UdDgQWBBRSuRO7mZtW12nN7QNL\n"
    "UgBVEk8RhzAfBgNVHSMEGDAWgBRSuRO7mZtW12nN7QNLUgBVEk8RhzAPBgNVHRMB\n"
    "Af8EBTADAQH/MAoGCCqGSM49BAMCA0kAMEYCIQCgFT0pdqOa3p5lbYv7ygaAQUFB\n"
    "e4fAsQqbfG99jlS1IwIhAOD+8IweOzN2I2zNCMpng5uZN0foVKjS2k8oDSWVGkLa\n"
    "-----END CERTIFICATE-----\n";

// Canonical 32-byte keys.
inline const std::string kKeyA = "YAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
inline const std::string kKeyB = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

inline std::string wireGuardConfig(const std::string& address = "10.8.0.2, fd00::2",
                                   const std::string& allowed = "0.0.0.0/0") {
  return "[Interface]\nPrivateKey = " + kKeyA + "\nAddress = " + address +
         "\nDNS = 1.1.1.1\n\n[Peer]\nPublicKey = " + kKeyB + "\nAllowedIPs = " + allowed +
         "\nEndpoint = vpn.example.com:51820\nPersistentKeepalive = 25\n";
}

// A tolvan configuration with every obfuscation key it needs; `extra` lands
// at the end of [Interface].
inline std::string tolvanConfig(const std::string& extra = "", const std::string& peerExtra = "") {
  return "[Interface]\nPrivateKey = " + kKeyA +
         "\nAddress = 10.8.0.2/32\nJc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 18\nS3 = 20\nS4 = "
         "22\n"
         "H1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\nHeaderProtectionKey = " +
         kKeyB + "\n" + extra + "\n[Peer]\nPublicKey = " + kKeyB +
         "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 203.0.113.7:443\n" + peerExtra;
}

inline std::string orvixEnvelope() {
  return Json{{"schema_version", 1},
              {"key_id", "device-1"},
              {"payload", "eyJwcm9maWxlIjp7fX0"},
              {"signature", b64(std::string(64, '\x5a'))}}
      .dump();
}

inline Json entry(const char* name, Json artefacts) {
  return Json{{"id", name}, {"name", name}, {"artefacts", std::move(artefacts)}};
}

// A personal service whose server offers every protocol of the catalogue.
inline Json fullService() {
  return Json{
      {"id", "svc-1"},
      {"configuration_version", "7"},
      {"protocol_id", "tolvan"},
      {"protocols",
       Json::array({
           entry("tolvan", {{"peer2_conf", b64(tolvanConfig())}, {"peer10_conf", b64("junk")}}),
           entry("tolvan-orvix", {{"config_json", b64(orvixEnvelope())}}),
           entry("wireguard", {{"peer1_conf", b64(wireGuardConfig())}}),
           entry("vless",
                 {{"client_url_txt", b64("vless://uuid@vpn.example.com:443?security=reality")},
                  {"xhttp_client_url_txt", b64("vless://uuid@vpn.example.com:443?type=xhttp")}}),
           entry("shadowsocks", {{"client_key_txt", b64("ss://YWVzOnB3@vpn.example.com:8388")}}),
           entry("outline",
                 {{"client_key_txt", b64("ss://YWVzOnB3@vpn.example.com:8389/?outline=1")}}),
           entry("v2ray", {{"config_json", b64("{\"outbounds\":[{\"protocol\":\"vmess\"}]}")}}),
           Json{{"name", "strongswan"},
                {"artefacts", {{"credentials_json", b64("{\"username\":\"u\"}")}}}},
           entry("socks5", {{"return_txt", b64("host=vpn.example.com\nport=1080")}}),
           entry("openvpn",
                 {{"client_ovpn", b64("client\ndev tun\nremote vpn.example.com 1194\n")}}),
           Json{{"name", "softether"}, {"artefacts", {{"client_ovpn", b64("client\ndev tun\n")}}}},
           entry("hysteria2",
                 {{"client_yaml", b64("server: vpn.example.com:443\nauth: secret\n")}}),
           entry("ikev2", {{"credentials_json", b64("{\"username\":\"u\",\"password\":\"p\"}")}}),
           entry("lightway", {{"client_yaml", b64("server: a")}, {"ca_cert", b64("-----BEGIN")}}),
           entry("trusttunnel", {{"trusttunnel_config", b64("hostname = \"a\"")}}),
           entry("pptp", {{"credentials_json", b64("{\"user\":\"u\"}")}}),
           entry("openconnect", {{"client_url_txt", b64("https://vpn.example.com")}}),
       })},
  };
}

inline models::ActiveService service(const Json& json) {
  return *models::ActiveService::fromJson(json);
}

// A relay rule sending `text` of the given kind to `destination` (an exit service id for
// `service`).
inline models::RelayRoutingRule rule(models::RelayRuleTargetType target,
                                     models::RelayRuleDestinationType destination,
                                     std::optional<std::string> exit = {},
                                     std::string text = "a.example") {
  models::RelayRoutingRule r;
  r.target = std::move(text);
  r.targetType = target;
  r.destinationType = destination;
  r.destinationServiceId = std::move(exit);
  return r;
}

}  // namespace tolvan::vpn::fixtures
