// The checks the protocol validators share.

#include <gtest/gtest.h>

#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "tests/app/services/vpn_protocol/protocol_fixtures.h"

namespace tolvan::vpn {
namespace {

using namespace fixtures;
using F = VPNProtocolFactory;

TEST(ValidationPrimitives, HostsEndpointsAndNetworks) {
  const std::string label63(63, 'a');
  const std::string long254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');
  ASSERT_EQ(long254.size(), 254u);
  const std::pair<std::string, bool> hosts[] = {
      {"vpn.example.com", true},
      {"vpn.example.com.", true},
      {"a..b", false},
      {"-a.example", false},
      {"a-.example", false},
      {"10.0.0.1", true},
      {"2001:db8::1", true},
      {"a_b.example", false},
      {long254, false},
      {long254.substr(1), true},
      {long254.substr(1) + ".", true},
      {" vpn.example.com ", true},
      {std::string(63, 'a') + ".example", true},
      {std::string(64, 'a') + ".example", false},
      {"a.b-c.d1", true},
      {"", false},
  };
  for (const auto& [host, valid] : hosts) EXPECT_EQ(F::isValidHost_(host), valid) << host;

  const std::pair<std::string, bool> endpoints[] = {
      {"[2001:db8::1]:51820", true},
      {"2001:db8::1:51820", false},
      {"[2001:db8::1]", false},
      {"[2001:db8::1]:", false},
      {"[]:51820", false},
      {"[10.0.0.1]:1", false},
      {"host:0", false},
      {"host:65536", false},
      {"host:65535", true},
      {":443", false},
      {"host:", false},
      {"host: 443 ", true},
      // inet_pton stops at a NUL: the bytes after it must not vanish.
      {std::string("10.0.0.1\0junk:1", 15), false},
      {std::string("[::1\0x]:1", 9), false},
  };
  for (const auto& [endpoint, valid] : endpoints) {
    EXPECT_EQ(F::isValidEndpoint_(endpoint), valid) << endpoint;
  }

  const std::pair<std::string, bool> networks[] = {
      {"10.0.0.0/8", true},
      {"::/0", true},
      {"10.0.0.0/33", false},
      {"/8", false},
      {"10.0.0.0/", false},
      {"fd00::/129", false},
      {"10.0.0.1", false},
      {" 10.0.0.0/8", false},  // the address is not trimmed
      {std::string("10.0.0.1\0junk/32", 16), false},
  };
  for (const auto& [network, valid] : networks) {
    EXPECT_EQ(F::isValidNetwork_(network), valid) << network;
  }
  EXPECT_TRUE(F::isValidNetworkList_("0.0.0.0/0, ::/0"));
  EXPECT_FALSE(F::isValidNetworkList_("0.0.0.0/0,"));
  EXPECT_FALSE(F::isValidInterfaceAddressList_(std::string("10.0.0.1\0junk", 13)));
  EXPECT_FALSE(F::isValidHost_(std::string("10.0.0.1\0junk", 13)));
}

TEST(ValidationPrimitives, KeysUuidsCredentialsAndPorts) {
  // The same 32 bytes in URL-safe base64, and unpadded.
  std::string urlSafe = kKeyA;
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  EXPECT_TRUE(F::isValidWireGuardKey_(kKeyA));
  EXPECT_TRUE(F::isWireGuardKey_(kKeyA));
  EXPECT_TRUE(F::isValidWireGuardKey_(urlSafe));
  EXPECT_FALSE(F::isWireGuardKey_(urlSafe));
  EXPECT_FALSE(F::isValidWireGuardKey_(kKeyA.substr(0, 43)));
  EXPECT_FALSE(F::isWireGuardKey_(kKeyA.substr(0, 43)));
  // The character before "=" may carry no bits past the key's 256.
  std::string loose = kKeyA;
  loose[42] = loose[42] == 'B' ? 'C' : 'B';
  EXPECT_FALSE(F::isWireGuardKey_(loose));

  for (const char* uuid :
       {"123e4567-e89b-12d3-a456-426614174000", "123E4567E89B12D3A456426614174000",
        " 123e4567-e89b-12d3-a456-426614174000 "}) {
    EXPECT_TRUE(F::isValidUuid_(uuid)) << uuid;
  }
  for (const char* uuid :
       {"123e4567-e89b-12d3-a456-42661417400", "uuid", "123e4567e89b-12d3-a456-426614174000",
        "g23e4567-e89b-12d3-a456-426614174000"}) {
    EXPECT_FALSE(F::isValidUuid_(uuid)) << uuid;
  }
  EXPECT_FALSE(F::isValidUuidValue_(Json(42)));

  EXPECT_TRUE(F::hasCredentialSeparator_("aes-256-gcm:secret"));
  EXPECT_TRUE(F::hasCredentialSeparator_("a:b:c"));
  for (const char* text : {":secret", "method:", "method", ""}) {
    EXPECT_FALSE(F::hasCredentialSeparator_(text)) << text;
  }

  const Json number = 443;
  const Json text = "443";
  const Json hex = "0x1BB";
  const Json real = 443.5;
  const Json integralReal = 443.0;
  const Json zero = 0;
  const Json big = 70000;
  const Json flag = true;
  EXPECT_TRUE(F::validPortValue_(&number));
  EXPECT_TRUE(F::validPortValue_(&text));
  EXPECT_TRUE(F::validPortValue_(&hex));
  for (const Json* value : {&real, &integralReal, &zero, &big, &flag}) {
    EXPECT_FALSE(F::validPortValue_(value)) << value->dump();
  }
  EXPECT_FALSE(F::validPortValue_(nullptr));

  EXPECT_EQ(F::decodeFlexibleBase64_("YWVzOnB3"), "aes:pw");
  EXPECT_EQ(F::decodeFlexibleBase64_(" YWVzOnB3ZA "), "aes:pwd");  // padding added
  EXPECT_EQ(F::decodeFlexibleBase64_("YWVzOnB3ZA%3D%3D"), "aes:pwd");
  EXPECT_EQ(F::decodeFlexibleBase64_("YWVzOnB3ZA="), std::nullopt);  // wrong padding
  EXPECT_EQ(F::decodeFlexibleBase64_("/w=="), std::nullopt);         // not UTF-8
  EXPECT_EQ(F::decodeFlexibleBase64_("a b"), std::nullopt);
}

}  // namespace
}  // namespace tolvan::vpn
