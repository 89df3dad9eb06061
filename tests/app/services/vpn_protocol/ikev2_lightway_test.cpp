// The IKEv2 credentials, the Lightway configuration and CA checks, and the
// pickers that take a service's files through them.

#include <gtest/gtest.h>

#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "tests/app/services/vpn_protocol/protocol_fixtures.h"

namespace tolvan::vpn {
namespace {

using namespace fixtures;
using F = VPNProtocolFactory;

// Puts the text checks through tables that pair an input with the expected verdict, then sends the
// same sample texts, base64-coded inside service entries, through the pickers. A picker returns
// the decoded text if the entry fits and its files pass the checks, and nothing otherwise. Most
// cases are small changes to a valid sample, so a refusal points to that one change. This sample
// must stay a non-empty object ending in a brace, because credentialsWith() cuts that brace off to
// add a member.
const std::string kCredentials =
    R"({"username":"u","password":"p","server":"vpn.example.com","psk":"k"})";
// Ends in a line feed, so that a case can append a further line directly.
const std::string kLightway = "server: vpn.example.com:443\nmode: udp\nuser: u\npassword: p\n";

// Replaces the closing brace with a comma, the extra member and a new brace. `extra` must be a
// complete "key":value pair without a comma at either end.
std::string credentialsWith(const std::string& extra) {
  return kCredentials.substr(0, kCredentials.size() - 1) + "," + extra + "}";
}

TEST(IkeV2Credentials, AcceptsAndRefuses) {
  // The ports value is a comma-separated list of number/udp with numbers from 1 to 65535. A null
  // counts as absent, while an empty string or a bare number is refused. The user may be called
  // username or user, but not both, and may not be blank. The server must be a well-formed host,
  // the psk must be a string, and the whole text must be one object.
  const std::pair<std::string, bool> cases[] = {
      {kCredentials, true},
      {R"({"user":"u","password":"p","server":"10.0.0.1","psk":"k"})", true},
      {credentialsWith(R"("ports":"500/udp, 4500/udp")"), true},
      {credentialsWith(R"("ports":null)"), true},
      {credentialsWith(R"("ports":"500/tcp")"), false},
      {credentialsWith(R"("ports":"0/udp")"), false},
      {credentialsWith(R"("ports":"65536/udp")"), false},
      {credentialsWith(R"("ports":"")"), false},
      {credentialsWith(R"("ports":500)"), false},
      {credentialsWith(R"("user":"u")"), false},  // both names
      {credentialsWith(R"("remote_id":"vpn")"), false},
      {R"({"password":"p","server":"vpn.example.com","psk":"k"})", false},
      {R"({"username":" ","password":"p","server":"vpn.example.com","psk":"k"})", false},
      {R"({"username":"u","password":"p","server":"bad..host","psk":"k"})", false},
      {R"({"username":"u","password":"p","server":"vpn.example.com"})", false},
      {R"({"username":"u","password":"p","server":"vpn.example.com","psk":7})", false},
      {"[" + kCredentials + "]", false},
      {"\"text\"", false},
      {"{", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(F::isValidIkeV2CredentialsJson_(text), valid) << text;
  }
}

TEST(LightwayConfig, AcceptsAndRefuses) {
  // All four keys must be there, each once, and no others. Key names and the mode are read without
  // regard to case, and a pair of matching quotes is taken off before the value is checked, so a
  // quoted blank is still blank. The server needs a port, and an IPv6 address needs brackets: in
  // 2001:db8::1:443 the port could not be told from the address.
  const std::pair<std::string, bool> cases[] = {
      {kLightway, true},
      {"# comment\n\nSERVER: \"[2001:db8::1]:443\"\nmode: 'UDP'\nuser: u\npassword: p", true},
      {kLightway + "mode: udp\n", false},  // a key twice
      {kLightway + "extra: x\n", false},
      {kLightway + "---\n", false},  // no colon
      {"server: vpn.example.com:443\nmode: tcp\nuser: u\npassword: p", false},
      {"server: vpn.example.com\nmode: udp\nuser: u\npassword: p", false},
      {"server: 2001:db8::1:443\nmode: udp\nuser: u\npassword: p", false},
      {"server: vpn.example.com:443\nmode: udp\nuser: \" \"\npassword: p", false},
      {"server: vpn.example.com:443\nmode: udp\nuser: \"u'\npassword: p", false},
      {"server: vpn.example.com:443\nmode: udp\nuser: u\"\npassword: p", false},
      {"server: vpn.example.com:443\nmode: udp\nuser: \"\"\npassword: p", false},
      {"server: vpn.example.com:443\nmode: udp\nuser:\npassword: p", false},
      {"server: vpn.example.com:443\nmode: udp\nuser: u", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(F::isValidLightwayConfig_(text), valid) << text;
}

TEST(LightwayConfig, CaCertificates) {
  const std::string pem = kTestCaPem;
  // Start of the first base64 line, just after the BEGIN line.
  const size_t bodyStart = pem.find('\n') + 1;
  const size_t endMarker = pem.find("-----END");
  std::string indented = pem;
  // Puts two spaces in front of the second base64 line. White space around a whole certificate is
  // accepted, but not inside one.
  indented.insert(pem.find('\n', bodyStart) + 1, "  ");
  std::string endOnBodyLine = pem;
  // Removes the line feed before the END marker, which then stands on the last base64 line.
  endOnBodyLine.erase(endMarker - 1, 1);
  std::string notACertificate = pem;
  // Swaps four base64 characters for four others. Length and alphabet stay valid, so the text
  // still decodes, and it takes a look at the decoded certificate to refuse it.
  notACertificate.replace(bodyStart + 10, 4, "AAAA");
  // Correct markers around valid base64, which decodes to just three zero bytes.
  const std::string tooShort = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::pair<std::string, bool> cases[] = {
      {pem, true},
      {"\n  " + pem + "\n\n" + pem + "  \n", true},
      {pem + "trailing text\n", false},
      {"leading text\n" + pem, false},
      {indented, false},
      {endOnBodyLine, false},
      {notACertificate, false},
      {tooShort, false},
      {"-----BEGIN CERTIFICATE-----", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(F::isValidPemCertificate_(text), valid) << text;
}

TEST(IkeV2AndLightway, Pickers) {
  const auto protocol = [](Json json) { return models::ServiceProtocol::fromJson(json); };
  // A strongSwan entry must say it speaks IKEv2 to a strongSwan server.
  EXPECT_EQ(F::validatedIkeV2Artifact_(protocol(
                Json{{"name", "ikev2"}, {"artefacts", {{"credentials_json", b64(kCredentials)}}}})),
            kCredentials);
  // The credentials are the same as in the accepted entry above, so it is the client protocol that
  // rules this one out.
  EXPECT_EQ(F::validatedIkeV2Artifact_(
                protocol(Json{{"id", "strongswan"},
                              {"name", "IKEv2"},
                              {"client_protocol", "wireguard"},
                              {"artefacts", {{"credentials_json", b64(kCredentials)}}}})),
            std::nullopt);
  // The file decodes and is a JSON object, but lacks the required members, so the picker must run
  // the credentials check and not just decode.
  EXPECT_EQ(F::validatedIkeV2Artifact_(protocol(
                Json{{"name", "ikev2"}, {"artefacts", {{"credentials_json", b64("{}")}}}})),
            std::nullopt);

  const Json lightway{
      {"name", "lightway"},
      {"artefacts", {{"client_yaml", b64(kLightway)}, {"ca_crt", b64(kTestCaPem)}}}};
  // The picker returns the configuration without its final line feed, hence the trim on the
  // expected side.
  EXPECT_EQ(F::validatedLightwayConfig_(protocol(lightway)), models::text::trim(kLightway));
  Json noCa = lightway;
  // The CA does not appear in the result, yet an entry without one gives no configuration.
  noCa["artefacts"].erase("ca_crt");
  EXPECT_EQ(F::validatedLightwayConfig_(protocol(noCa)), std::nullopt);
  Json badCa = lightway;
  // Valid base64 of a text that is no certificate: the CA's content is checked, not just its
  // presence.
  badCa["artefacts"]["ca_crt"] = b64("not a certificate");
  EXPECT_EQ(F::validatedLightwayConfig_(protocol(badCa)), std::nullopt);
}

}  // namespace
}  // namespace tolvan::vpn
