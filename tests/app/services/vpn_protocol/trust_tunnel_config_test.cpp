// Reading a TrustTunnel configuration from its TOML file and its tt:// link.

#include <gtest/gtest.h>

#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "tests/app/services/vpn_protocol/protocol_fixtures.h"

namespace tolvan::vpn {
namespace {

using namespace fixtures;
using F = VPNProtocolFactory;

// One record with a one-byte tag and length.
std::string record(unsigned char tag, const std::string& value) {
  return std::string(1, static_cast<char>(tag)) + std::string(1, static_cast<char>(value.size())) +
         value;
}

std::string link(const std::string& bytes, const char* prefix = "tt://") {
  std::string text = b64(bytes);
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return prefix + text;
}

const std::string kRecords = record(1, "vpn.example.com") + record(2, "1.2.3.4:443") +
                             record(5, "user") + record(6, "secret");
const TrustTunnelClientConfig kExpected{"vpn.example.com", {"1.2.3.4:443"}, "user", "secret"};

TEST(TrustTunnelConfig, DeepLinks) {
  EXPECT_EQ(F::trustTunnelConfigFromRaw(link(kRecords)), kExpected);
  EXPECT_EQ(F::trustTunnelConfigFromRaw(link(kRecords, "tt://?")), kExpected);
  EXPECT_EQ(F::trustTunnelConfigFromRaw("  " + link(kRecords) + "\n"), kExpected);

  // Unknown tags are skipped; two addresses keep their order; an empty one adds nothing.
  const std::string more = record(0, "x") + record(3, "x") + record(4, "") + record(7, "x") +
                           kRecords + record(2, "") + record(2, "[::1]:443");
  auto config = F::trustTunnelConfigFromRaw(link(more));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->addresses, (std::vector<std::string>{"1.2.3.4:443", "[::1]:443"}));

  // A later record replaces an earlier one; bad UTF-8 becomes U+FFFD.
  config = F::trustTunnelConfigFromRaw(link(kRecords + record(5, "n\xFF")));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->userName, "n\xEF\xBF\xBD");

  // A two-byte length (high bits 01) and a length written longer than needed.
  const std::string longValue(100, 'h');
  const std::string twoByte = std::string("\x01\x40\x64", 3) + longValue;
  const std::string eightByte = std::string("\xC0\0\0\0\0\0\0\x06", 8) + "secret";
  config = F::trustTunnelConfigFromRaw(
      link(twoByte + record(2, "a") + record(5, "u") + "\x06" + eightByte));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->hostName, longValue);
  EXPECT_EQ(config->password, "secret");

  const std::string refused[] = {
      link(kRecords + "\x09\x05" + "abc"),                     // the last value runs past the end
      link(kRecords + "\x09"),                                 // a tag without a length
      link(kRecords + "\x49"),                                 // a two-byte tag cut short
      link(record(1, "h") + record(2, "a") + record(5, "u")),  // no password
      link(record(1, "h") + record(5, "u") + record(6, "p")),  // no address
      "tt://",
      "tt://?",
      "tt://not*base64",
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(F::trustTunnelConfigFromRaw(text), std::nullopt) << text;
  }
}

TEST(TrustTunnelConfig, VarInts) {
  const std::string bytes("\x25\x7B\xBD\x7F\x3E\x9D\x7F\x3E\x9D\x7F\x3E\x9D", 12);
  EXPECT_EQ(F::readTrustTunnelVarInt_(bytes, 0), std::make_pair(size_t{1}, std::uint64_t{37}));
  EXPECT_EQ(F::readTrustTunnelVarInt_(bytes, 1), std::make_pair(size_t{3}, std::uint64_t{15293}));
  EXPECT_EQ(F::readTrustTunnelVarInt_(bytes, 12), std::nullopt);
  EXPECT_EQ(F::readTrustTunnelVarInt_(std::string("\xC2\x19", 2), 0), std::nullopt);
}

TEST(TrustTunnelConfig, Toml) {
  const std::string good =
      "# client\n"
      "hostname = \"vpn.example.com\" # the server\n"
      "addresses = [\"1.2.3.4:443\", \"\", \"[::1]:443\"]\n"
      "username = \"user\"\n"
      "password = secret\n";
  EXPECT_EQ(
      F::trustTunnelConfigFromRaw(good),
      (TrustTunnelClientConfig{"vpn.example.com", {"1.2.3.4:443", "[::1]:443"}, "user", "secret"}));
  // Keys count under any table; single quotes stay part of the value.
  const std::string tabled =
      "[endpoint]\nhostname = 'vpn'\r\naddresses = [\"a:1\"]\n[auth]\nusername = u\npassword = p\n";
  EXPECT_EQ(F::trustTunnelConfigFromRaw(tabled),
            (TrustTunnelClientConfig{"'vpn'", {"a:1"}, "u", "p"}));
  // A multi-line string is skipped, keys and all.
  EXPECT_EQ(
      F::trustTunnelConfigFromRaw("note = \"\"\"\nhostname = \"x\"\n\"\"\"\n" + good)->hostName,
      "vpn.example.com");
  EXPECT_EQ(F::trustTunnelConfigFromRaw("note = \"\"\"\nhostname = \"x\"\n\"\"\"\n" +
                                        good.substr(good.find("addresses"))),
            std::nullopt);

  const std::string refused[] = {
      "hostname = \"h\"\naddresses = [\n\"a:1\"\n]\nusername = u\npassword = p\n",
      "Hostname = \"h\"\naddresses = [\"a:1\"]\nusername = u\npassword = p\n",
      "hostname = \"h\naddresses = [\"a:1\"]\nusername = u\npassword = p\n",  // unclosed quote
      "hostname = \"h\"\naddresses = \"a:1\"\nusername = u\npassword = p\n",
      "hostname = \"h\"\naddresses = [\"a:1\"]\nusername = u\n",
      "no equals sign here",
      "",
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(F::trustTunnelConfigFromRaw(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tolvan::vpn
