/*
 * Builds matchers from small routing plans and asks them where a host name or an address should
 * go. The position of a rule in the plan decides, not how narrow it is, and the plan's others
 * value answers when no rule fits. NewMatcher refuses malformed rules up front, while lookups take
 * loosely written hosts. ParsePrefix and DecodePlan, which prepare networks and plan text, are
 * checked at the end.
 */
#include "core/protocol/split/matcher.h"

#include <gtest/gtest.h>

namespace orvix::protocol::split {
namespace {

// The fallback is always "tunnel", so that answer in a test means that no rule matched.
Plan plan(std::vector<Route> rules) {
  return Plan{
      .revision = 1, .entry_service_id = "svc", .rules = std::move(rules), .others = "tunnel"};
}

Matcher build(std::vector<Route> rules) {
  auto m = NewMatcher(plan(std::move(rules)));
  EXPECT_TRUE(m.ok()) << m.error().message();
  return std::move(m).value();
}

TEST(MatcherTest, EarliestRuleWinsForNamesAndAddresses) {
  const Matcher m = build({
      {.networks = {"10.0.0.0/8"}, .destination = "A"},
      {.networks = {"10.1.0.0/16", "2001:db8::/32"},
       .domains = {"mail.example.com"},
       .destination = "B"},
      {.networks = {"0.0.0.0/0"}, .domains = {"example.com"}, .destination = "C"},
      {.domains = {"deep.mail.example.com", "shop.example.org"}, .destination = "D"},
      {.networks = {"10.1.2.3/8", "::ffff:0.0.0.0/96"},
       .domains = {"mail.example.com"},
       .destination = "E"},
  });
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3", "A"},  // rule 0's broad network beats rule 1's narrower one
      {"10.200.0.1", "A"},
      {"::ffff:10.1.2.3", "A"},  // mapped addresses are IPv4
      {"192.0.2.1", "C"},        // the IPv4 catch-all
      {"::ffff:192.0.2.1", "C"},
      {"2001:db8::1", "B"},
      {"2001:db8::1%eth0", "B"},  // the zone is ignored
      {"2001:db9::1", "tunnel"},  // 0.0.0.0/0 holds no IPv6 address
      {"::ffff:0:1", "C"},        // ::ffff:0.0.0.0/96 never meets a mapped address
      {"mail.example.com", "B"},
      {"deep.mail.example.com", "B"},  // a parent in an earlier rule wins
      {"MAIL.Example.COM.", "B"},
      {"other.example.com", "C"},
      {"example.com", "C"},
      {"shop.example.org", "D"},
      {"example.org", "tunnel"},
      {"com", "tunnel"},
      {"", "tunnel"},
      {"example.com..", "tunnel"},  // only one trailing dot goes
  };
  for (const auto& [host, want] : cases) {
    EXPECT_EQ(m.Destination(host), want) << host;
  }
  EXPECT_TRUE(m.HasDomain("x.y.shop.example.org"));
  EXPECT_FALSE(m.HasDomain("example.net"));
  // The plan has five rules, 0 to 4, so index 5 stands for no match and must not be used to look
  // up a rule.
  EXPECT_EQ(m.index("example.net"), 5u);
}

// Name and address are looked up separately and the lower rule index wins. three.io is rule 3 and
// its address rule 1, giving R1; zero.io is rule 0 and beats the same address.
TEST(MatcherTest, DestinationForTakesTheEarlierOfNameAndAddress) {
  const Matcher m = build({
      {.domains = {"zero.io"}, .destination = "R0"},
      {.networks = {"192.0.2.0/24"}, .destination = "R1"},
      {.domains = {"two.io"}, .destination = "R2"},
      {.domains = {"three.io"}, .destination = "R3"},
      {.domains = {"two.io"}, .destination = "R4"},
  });
  EXPECT_EQ(m.DestinationFor("three.io", "192.0.2.5"), "R1");
  EXPECT_EQ(m.DestinationFor("zero.io", "192.0.2.5"), "R0");
  // An empty name adds nothing, so the address alone decides.
  EXPECT_EQ(m.DestinationFor("", "198.51.100.1"), "tunnel");
  EXPECT_EQ(m.DestinationFor("", "192.0.2.9"), "R1");
  EXPECT_EQ(m.index("two.io"), 2u);  // the first rule that lists a domain keeps it
}

TEST(MatcherTest, ASingleAddressRuleMatchesThatAddressAndNoNeighbour) {
  // The single addresses must stand before the wider networks, since with the order reversed the
  // earlier "net" rule would win for them too.
  const Matcher m = build({
      {.networks = {"192.0.2.7/32", "2001:db8::7/128"}, .destination = "host"},
      {.networks = {"192.0.2.0/24", "2001:db8::/64"}, .destination = "net"},
  });
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "host"},
      {"::ffff:192.0.2.7", "host"},
      {"2001:db8::7", "host"},
      {"192.0.2.6", "net"},
      {"192.0.2.8", "net"},
      {"2001:db8::6", "net"},
      {"2001:db8::8", "net"},
      {"198.51.100.7", "tunnel"},
  };
  for (const auto& [host, want] : cases) {
    EXPECT_EQ(m.Destination(host), want) << host;
  }
}

TEST(MatcherTest, EmptyPlanSendsEverythingToOthers) {
  const Matcher m = build({});
  EXPECT_EQ(m.Destination("example.com"), "tunnel");
  EXPECT_EQ(m.Destination("10.0.0.1"), "tunnel");
  EXPECT_FALSE(m.HasDomain("example.com"));
}

TEST(MatcherTest, RefusesBadRules) {
  // Rules must already be in lower case and without a trailing dot, although a lookup for
  // MAIL.Example.COM. is accepted. They also need at least two labels, so localhost fails.
  for (const char* domain : {"Example.com", "example.com.", "localhost", "-a.com", "a-.com",
                             "a_b.com", "", "a..com", "exa mple.com"}) {
    auto m = NewMatcher(plan({{.domains = {domain}, .destination = "x"}}));
    ASSERT_FALSE(m.ok()) << domain;
    EXPECT_EQ(m.error().message(), "invalid domain");
  }
  // Lengths are checked by address family, 32 for IPv4 and 128 for IPv6, and must be plain
  // decimal, so /08 fails. A zone is refused on either side of the slash.
  for (const char* network :
       {"10.0.0.0", "10.0.0.0/33", "2001:db8::/129", "10.0.0.0/-1", "10.0.0.0/08", "fe80::/10%eth0",
        "fe80::%eth0/10", "host/8", "10.0.0/8"}) {
    auto m = NewMatcher(plan({{.networks = {network}, .destination = "x"}}));
    ASSERT_FALSE(m.ok()) << network;
    EXPECT_NE(m.error().message().find("invalid IP prefix"), std::string::npos);
  }
}

TEST(MatcherTest, PrefixesAreNormalised) {
  // Bits beyond the prefix length are cleared, so two spellings of one network compare equal.
  auto p = ParsePrefix("10.1.2.3/8");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value(), ParsePrefix("10.0.0.0/8").value());
  // With 33 bits, only the top bit of the third group counts, so ffff shrinks to 8000.
  EXPECT_EQ(ParsePrefix("2001:db8:ffff::1/33").value(), ParsePrefix("2001:db8:8000::/33").value());
  EXPECT_FALSE(ParsePrefix("10.0.0.0/8").value() == ParsePrefix("::a00:0/104").value());
}

TEST(MatcherTest, DecodesPlansLeniently) {
  // Unlike parseLimits, this reader allows a repeated key, and the last one wins. Unknown keys may
  // hold values, such as 1.5, that would be refused in a known field.
  auto p = DecodePlan(
      R"({"revision":3,"entry_service_id":"e","rules":[{"networks":["10.0.0.0/8"],)"
      R"("destination":"direct","x":1.5}],"others":"tunnel","others":"block","extra":[1e3]})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p.value().revision, 3);
  EXPECT_EQ(p.value().others, "block");
  ASSERT_EQ(p.value().rules.size(), 1u);
  EXPECT_EQ(p.value().rules[0].destination, "direct");
  EXPECT_FALSE(DecodePlan(R"({"revision":1.5})").ok());
  EXPECT_FALSE(DecodePlan(R"({"rules":{}})").ok());
  // A second value after the first is still an error.
  EXPECT_FALSE(DecodePlan("{} {}").ok());
}

}  // namespace
}  // namespace orvix::protocol::split
