/*
 * Pins the binary and text forms of Endpoint. MarshalBinary turns the fields into a kind byte
 * followed by the parts that kind carries, and DecodeEndpoint must give back an equal endpoint.
 * The refusal tables feed both sides input that has no valid form and expect ErrProtocol in place
 * of a value. ParseEndpoint and String cover the host and port text, which leaves some fields out
 * and so is no substitute for the binary form.
 */
#include "core/protocol/endpoint.h"

#include <gtest/gtest.h>

#include "tests/core/protocol/wire_test_support.h"

namespace orvix::protocol {
namespace {

using testing::hex;
using testing::labels;

struct GoldenCase {
  const char* name;
  Endpoint endpoint;
  // Hex text, spaced between fields for the reader; hex() turns it into the bytes to compare.
  std::string wire;
};

// The fields choose the kind: a plain host gives 1 to 3, the DNS service 4, echo 5 or 6, a routing
// domain 7 to 10, an exit hint 11 or 12. Domain, hint, address and port follow in that order, with
// a length byte before a domain, hint or name. So hinted4 reads 0B, 04 and a.io, 02 and 42, four
// address bytes, then 01BB for port 443. Without a domain a hinted form still carries the length
// byte, as 00. Names keep their case: Example.com starts with 45.
TEST(EndpointTest, EncodesToGoldenBytesAndBack) {
  const GoldenCase cases[] = {
      {"ipv4", {.Host = "192.0.2.1", .Port = 443}, "01 C0000201 01BB"},
      {"ipv6", {.Host = "2001:db8::1", .Port = 80}, "02 20010DB8000000000000000000000001 0050"},
      {"name", {.Host = "Example.com", .Port = 22}, "03 0B 4578616D706C652E636F6D 0016"},
      {"dns", {.Port = 53, .DNSService = true}, "04 0035"},
      {"icmp4", {.Host = "192.0.2.9", .Port = 1, .ICMPEcho = true}, "05 C0000209 0001"},
      {"icmp6",
       {.Host = "2001:db8::1", .Port = 1, .ICMPEcho = true},
       "06 20010DB8000000000000000000000001 0001"},
      {"routed4",
       {.RoutingDomain = "a.io", .Host = "10.0.0.1", .Port = 443},
       "07 04 612E696F 0A000001 01BB"},
      {"routed6",
       {.RoutingDomain = "a.io", .Host = "2001:db8::2", .Port = 443},
       "08 04 612E696F 20010DB8000000000000000000000002 01BB"},
      {"routed-icmp4",
       {.RoutingDomain = "a.io", .Host = "10.0.0.1", .Port = 1, .ICMPEcho = true},
       "09 04 612E696F 0A000001 0001"},
      {"routed-icmp6",
       {.RoutingDomain = "a.io", .Host = "2001:db8::2", .Port = 1, .ICMPEcho = true},
       "0A 04 612E696F 20010DB8000000000000000000000002 0001"},
      {"hinted4",
       {.RoutingDomain = "a.io", .Host = "10.0.0.1", .Port = 443, .ExitHint = "42"},
       "0B 04 612E696F 02 3432 0A000001 01BB"},
      {"hinted4-no-domain",
       {.Host = "10.0.0.1", .Port = 443, .ExitHint = "7"},
       "0B 00 01 37 0A000001 01BB"},
      {"hinted6",
       {.Host = "2001:db8::2", .Port = 8443, .ExitHint = "123456789012345678"},
       "0C 00 12 313233343536373839303132333435363738 20010DB8000000000000000000000002 20FB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = c.endpoint.MarshalBinary();
    // ASSERT leaves the whole test, so value() is not reached on an error and the remaining cases
    // do not run.
    ASSERT_TRUE(wire.ok()) << wire.error().message();
    EXPECT_EQ(wire.value(), hex(c.wire));
    auto back = DecodeEndpoint(wire.value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), c.endpoint);
  }
}

TEST(EndpointTest, MappedAddressesTravelAsIPv4) {
  const Endpoint mapped{.Host = "::ffff:192.0.2.1", .Port = 443};
  EXPECT_EQ(mapped.MarshalBinary().value(), hex("01 C0000201 01BB"));
  EXPECT_EQ(DecodeEndpoint(hex("01 C0000201 01BB")).value().Host, "192.0.2.1");
  const Endpoint icmp{.Host = "::ffff:10.0.0.1", .Port = 1, .ICMPEcho = true};
  // The first byte is the kind: mapped echo is 5, the IPv4 form, not 6.
  EXPECT_EQ(icmp.MarshalBinary().value()[0], 5);
  // A kind 2 form holding a mapped address reads as the IPv4 text.
  EXPECT_EQ(DecodeEndpoint(hex("02 00000000000000000000FFFFC0000201 01BB")).value().Host,
            "192.0.2.1");
}

// The DNS service needs port 53 and an empty host; echo needs port 1 and an address. A hint is a
// decimal number of at most 18 digits without a leading zero, and goes with an address host and no
// echo. Routed forms need an address host too, as their kinds have no room for a name.
TEST(EndpointTest, RefusesEndpointsWithoutBinaryForm) {
  const std::pair<const char*, Endpoint> cases[] = {
      {"port 0", {.Host = "192.0.2.1", .Port = 0}},
      {"dns with host", {.Host = "10.0.0.1", .Port = 53, .DNSService = true}},
      {"dns port 54", {.Port = 54, .DNSService = true}},
      {"icmp port 7", {.Host = "2001:db8::1", .Port = 7, .ICMPEcho = true}},
      {"icmp name", {.Host = "example.com", .Port = 1, .ICMPEcho = true}},
      {"zone", {.Host = "fe80::1%eth0", .Port = 80}},
      {"254 chars", {.Host = labels(254), .Port = 80}},
      {"label 64", {.Host = std::string(64, 'a') + ".com", .Port = 80}},
      {"trailing dot", {.Host = "example.com.", .Port = 80}},
      {"leading hyphen", {.Host = "-a.com", .Port = 80}},
      {"trailing hyphen", {.Host = "a-.com", .Port = 80}},
      {"underscore", {.Host = "a_b.com", .Port = 80}},
      {"empty host", {.Host = "", .Port = 80}},
      {"hint 0", {.Host = "10.0.0.1", .Port = 80, .ExitHint = "0"}},
      {"hint 012", {.Host = "10.0.0.1", .Port = 80, .ExitHint = "012"}},
      {"hint 19 digits", {.Host = "10.0.0.1", .Port = 80, .ExitHint = "1234567890123456789"}},
      {"hint letters", {.Host = "10.0.0.1", .Port = 80, .ExitHint = "1a"}},
      {"hint with name host", {.Host = "example.com", .Port = 80, .ExitHint = "1"}},
      {"hint with icmp", {.Host = "10.0.0.1", .Port = 1, .ICMPEcho = true, .ExitHint = "1"}},
      {"hint bad domain",
       {.RoutingDomain = "a..b", .Host = "10.0.0.1", .Port = 80, .ExitHint = "1"}},
      {"routed name host", {.RoutingDomain = "a.io", .Host = "example.com", .Port = 80}},
      {"routed dns", {.RoutingDomain = "a.io", .Host = "10.0.0.1", .Port = 53, .DNSService = true}},
      {"routed icmp port",
       {.RoutingDomain = "a.io", .Host = "10.0.0.1", .Port = 2, .ICMPEcho = true}},
  };
  for (const auto& [name, ep] : cases) {
    SCOPED_TRACE(name);
    auto wire = ep.MarshalBinary();
    ASSERT_FALSE(wire.ok());
    EXPECT_EQ(wire.error(), ErrProtocol);
  }
}

// Every form up to the longest (292 bytes) encodes and decodes: protocol v2
// carries them all; the v1 open frame's own limit is the flow opener's.
TEST(EndpointTest, LengthLimitsOfNamesAndRoutedForms) {
  const struct {
    const char* name;
    Endpoint endpoint;
    // The longest name takes kind, length byte, name and port: 1 + 1 + 253 + 2 = 257. A routed
    // IPv6 form adds 16 address bytes, so a domain of 237 characters also reaches 257 and one of
    // 238 gives 258. The longest form adds a length byte and 18 digits for the hint: 1 + 1 + 253 +
    // 1 + 18 + 16 + 2 = 292.
    size_t size;
  } cases[] = {
      {"longest name", {.Host = labels(253), .Port = 80}, 257},
      {"routed at the v1 limit",
       {.RoutingDomain = labels(237), .Host = "2001:db8::1", .Port = 80},
       257},
      {"routed over the v1 limit",
       {.RoutingDomain = labels(238), .Host = "2001:db8::1", .Port = 80},
       258},
      {"longest form",
       {.RoutingDomain = labels(253),
        .Host = "2001:db8::1",
        .Port = 80,
        .ExitHint = "123456789012345678"},
       292},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = c.endpoint.MarshalBinary();
    ASSERT_TRUE(wire.ok());
    EXPECT_EQ(wire.value().size(), c.size);
    auto back = DecodeEndpoint(wire.value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), c.endpoint);
    // A form that grows past this constant no longer fits a buffer sized by it, so the two have to
    // change together.
    EXPECT_LE(wire.value().size(), kMaxEndpointSize) << "the bound readers and buffers use";
  }
}

// Length bytes must account for the body exactly. In "hinted length" the hint claims two bytes, 31
// and 0A, which leaves three for an IPv4 address that needs four. In "name length over" one byte
// remains between the name and the port. Decoding also applies the rules on values: 0036 is port
// 54 for the DNS service, and 612E2D6F is "a.-o", whose second label starts with a hyphen.
TEST(EndpointTest, RefusesMalformedBinaryForms) {
  const std::pair<const char*, std::string> cases[] = {
      {"too short", "01 00"},
      {"port zero", "01 C0000201 0000"},
      {"kind 0", "00 C0000201 01BB"},
      {"kind 13", "0D C0000201 01BB"},
      {"kind 255", "FF C0000201 01BB"},
      {"ipv4 long", "01 C000020100 01BB"},
      {"ipv6 short", "02 20010DB8 01BB"},
      {"name length over", "03 04 612E696F00 0016"},
      {"name length under", "03 05 612E696F 0016"},
      {"name invalid", "03 04 612E2D6F 0016"},
      {"name empty", "03 00 0016"},
      {"dns port", "04 0036"},
      {"dns body", "04 00 0035"},
      {"icmp port", "05 C0000209 0002"},
      {"routed empty domain", "07 00 0A000001 01BB"},
      {"routed length", "07 05 612E696F 0A000001 01BB"},
      {"routed icmp port", "09 04 612E696F 0A000001 0002"},
      {"hinted no hint", "0B 00 00 0A000001 01BB"},
      {"hinted leading zero", "0B 00 01 30 0A000001 01BB"},
      {"hinted length", "0B 00 02 31 0A000001 01BB"},
      {"hinted domain over body", "0B 10 01 31 0A000001 01BB"},
  };
  for (const auto& [name, wire] : cases) {
    SCOPED_TRACE(name);
    auto ep = DecodeEndpoint(hex(wire));
    ASSERT_FALSE(ep.ok());
    EXPECT_EQ(ep.error(), ErrProtocol);
  }
  // Kind 11 without a routing domain decodes to an endpoint without one.
  auto hinted = DecodeEndpoint(hex("0B 00 01 31 0A000001 01BB"));
  ASSERT_TRUE(hinted.ok());
  EXPECT_EQ(hinted.value().RoutingDomain, "");
  EXPECT_EQ(hinted.value().ExitHint, "1");
}

TEST(EndpointTest, ParsesHostPortText) {
  auto name = ParseEndpoint("example.com:80");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name.value(), (Endpoint{.Host = "example.com", .Port = 80}));
  auto v6 = ParseEndpoint("[2001:db8::1]:443");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6.value().Host, "2001:db8::1");

  // These do split into host and port; what fails is the port, which must be a number from 1 to
  // 65535, or the host, where an underscore or a zone is refused as in MarshalBinary.
  for (const char* bad : {"[2001:db8::1]:0", "example.com:65536", "example.com:", "example.com:x",
                          "bad_name:80", "[fe80::1%eth0]:80"}) {
    SCOPED_TRACE(bad);
    auto ep = ParseEndpoint(bad);
    ASSERT_FALSE(ep.ok());
    EXPECT_EQ(ep.error(), ErrProtocol);
  }
  // The splitter's own error, not the protocol error.
  for (const char* bad : {"example.com", "2001:db8::1", "[::1]", "[::1]x:80"}) {
    SCOPED_TRACE(bad);
    auto ep = ParseEndpoint(bad);
    ASSERT_FALSE(ep.ok());
    // With no port, bare IPv6 colons or text after the bracket there is no host and port to judge
    // yet, and a caller can tell this from a refused endpoint by the error.
    EXPECT_FALSE(ep.error().Is(ErrProtocol));
  }
}

TEST(EndpointTest, TextForm) {
  EXPECT_EQ((Endpoint{.Host = "2001:db8::1", .Port = 53}).String(), "[2001:db8::1]:53");
  // String does not require a valid endpoint: this one has a host beside the DNS service, which
  // MarshalBinary refuses, yet it prints, with the host left out.
  EXPECT_EQ((Endpoint{.Host = "2001:db8::1", .Port = 53, .DNSService = true}).String(),
            "dns-service:53");
  EXPECT_EQ((Endpoint{.Host = "10.0.0.1", .Port = 1, .ICMPEcho = true}).String(), "icmp:10.0.0.1");
  // Routing domain and exit hint do not show, so endpoints that differ just in those print alike
  // and the text cannot tell them apart.
  EXPECT_EQ(
      (Endpoint{.RoutingDomain = "a.io", .Host = "10.0.0.1", .Port = 9, .ExitHint = "3"}).String(),
      "10.0.0.1:9");
}

// The longest run of zero groups becomes "::", and the first one on a tie: 2001:db8:0:0:1:0:0:1
// gives 2001:db8::1:0:0:1. A single zero group stays as 0, and leading zeros within a group are
// dropped. Code that compares Host as text depends on this one spelling.
TEST(EndpointTest, DecodedIPv6TextIsCanonical) {
  const std::pair<std::string, std::string> cases[] = {
      {"20010DB8000000000000000000000001", "2001:db8::1"},
      {"20010DB8000000010000000000000001", "2001:db8:0:1::1"},
      {"20010DB8000000000001000000000001", "2001:db8::1:0:0:1"},
      {"20010DB8000100010001000100010001", "2001:db8:1:1:1:1:1:1"},
      {"20010DB8000000010001000100010001", "2001:db8:0:1:1:1:1:1"},
      {"00000000000000000000000000000000", "::"},
      {"00000000000000000000000000000001", "::1"},
      {"FF020000000000000000000000000000", "ff02::"},
  };
  for (const auto& [bytes, text] : cases) {
    // Builds a whole kind 2 form around the address: the kind byte, 16 address bytes, and 0050 for
    // port 80.
    auto ep = DecodeEndpoint(hex("02" + bytes + "0050"));
    ASSERT_TRUE(ep.ok());
    EXPECT_EQ(ep.value().Host, text);
  }
}

}  // namespace
}  // namespace orvix::protocol
