// The split dialer over in-memory carriers: fake-address answers, where each
// destination goes (direct, routed with its name, hinted, blocked), the
// block page and the blocked-events log, and DNS over TCP to the in-tunnel
// DNS service.

#include <random>

#include <gtest/gtest.h>

#include "common/crypto/crypto.h"
#include "core/protocol/error.h"
#include "core/tunnel/dns_wire.h"
#include "core/tunnel/local_dns_overrides.h"
#include "core/tunnel/routed_dialer.h"
#include "core/tunnel/split_dialer.h"
#include "core/tunnel/split_routing.h"
#include "dns_test_support.h"
#include "tunnel_test_support.h"

namespace orvix::tunnel::testing {
namespace {

namespace split = protocol::split;

// The in-tunnel DNS service of a carrier: A and AAAA answers from a table,
// NXDOMAIN for other names; each query gets its datagram connection.
class DNSServiceConn : public MemConn {
 public:
  explicit DNSServiceConn(std::map<std::string, std::vector<std::string>> table)
      : table_(std::move(table)) {}
  // Builds the reply from a copy of the query: the ID and question stay, the flags and answer
  // count are overwritten, and records are appended. This works only for a query that ends with
  // its question, with no EDNS record behind it.
  Result<std::size_t> Write(std::span<const std::uint8_t> q) override {
    auto name = dnsQueryName(q);
    // The last four bytes of the question are the type and the class, two bytes each, so an AAAA
    // query ends in 0, 28, 0, 1 and gives 28.
    const std::uint16_t type = static_cast<std::uint16_t>((q[q.size() - 4] << 8) | q[q.size() - 3]);
    DNSBytes reply(q.begin(), q.end());
    // 0x81 marks a response with recursion desired; 0x80 in the next byte is recursion available
    // with response code 0.
    reply[2] = 0x81;
    reply[3] = 0x80;
    std::uint16_t answers = 0;
    auto it = name ? table_.find(*name) : table_.end();
    if (it == table_.end()) {
      // The low four bits are the response code: 3 is NXDOMAIN.
      reply[3] = 0x83;
    } else {
      for (const auto& text : it->second) {
        auto a = *ns::Address::parse(text);
        // Skips addresses of the other family. A name that has only those still gets response code
        // 0, with an answer count of zero.
        if ((type == 1) != a.isV4()) continue;
        ++answers;
        // The record's name is a pointer to offset 12, where the question's name begins right
        // after the header. Type, class IN, a TTL of 30 seconds and the address length (4 or 16)
        // follow.
        reply.insert(reply.end(), {0xc0, 0x0c, 0, static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0,
                                   30, 0, static_cast<std::uint8_t>(a.bytes().size())});
        reply.insert(reply.end(), a.bytes().begin(), a.bytes().end());
      }
    }
    reply[7] = static_cast<std::uint8_t>(answers);
    deliver(reply);
    return q.size();
  }

 private:
  std::map<std::string, std::vector<std::string>> table_;
};

// A carrier with routed dials (and, when asked, exit hints it refuses).
class RoutedCarrier : public FakeDialer, public RoutedDialer {
 public:
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override {
    // DNS dials are logged without the address, so a test can tell from the log whether a name was
    // looked up through the tunnel at all.
    if (address == kTunnelDNSAddress) {
      record("dns " + std::string(network));
      return ConnPtr(std::make_shared<DNSServiceConn>(names));
    }
    record(std::string(network) + " " + std::string(address));
    return FakeDialer::DialContext(ctx, network, address);
  }
  // Logs the domain behind the address, which shows that a flow to a fake address went out with
  // its real address and its name together.
  Result<ConnPtr> DialRoutedIP(const Context&, std::string_view network, std::string_view address,
                               std::string_view domain) override {
    record("routed " + std::string(network) + " " + std::string(address) + " " +
           std::string(domain));
    return ConnPtr(std::make_shared<MemConn>());
  }
  Result<ConnPtr> DialRoutedICMP(const Context&, std::string_view address,
                                 std::string_view domain) override {
    record("routed icmp " + std::string(address) + " " + std::string(domain));
    return ConnPtr(std::make_shared<MemConn>());
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // The order of addresses matters: direct.example lists IPv6 first, so a test can see that
  // candidate being passed over for the IPv4 one.
  std::map<std::string, std::vector<std::string>> names = {
      {"www.routed.example", {"203.0.113.80", "2001:db8::80"}},
      {"direct.example", {"2001:db8::1", "192.0.2.77"}},
      {"v6only.direct.example", {"2001:db8::2"}},
      {"www.example.com", {"93.184.216.34"}},
      {"blocked.example", {"192.0.2.10"}},
      {"api.tolvanvpn.com", {"203.0.113.10"}}};

 private:
  void record(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> log_;
};

split::Plan testPlan() {
  split::Plan plan;
  plan.revision = 3;
  plan.entry_service_id = "svc-entry";
  plan.rules = {
      {{}, {"routed.example"}, "svc-exit"},
      {{}, {"direct.example"}, "direct"},
      {{"192.0.2.0/24", "198.51.100.0/24", "198.51.100.128/25"},
       {"blocked.example", "tolvanvpn.com"},
       "block"},
      {{"10.99.0.0/16"}, {}, "direct"},
  };
  plan.others = "svc-entry";
  return plan;
}

struct SplitBed {
  explicit SplitBed(split::Plan plan = testPlan()) {
    carrier = std::make_shared<RoutedCarrier>();
    physical = std::make_shared<FakeDialer>();
    d = newSplitDialer(carrier, physical, std::move(plan)).value();
    d->directNoIPv6 = true;
    // The callback writes to this bed's log through a captured pointer, so a bed must stay where
    // it was built and not be copied or moved.
    d->blockedHistory = [this](const std::string& host, const std::string& rule,
                               const std::string& network, int port, bool page,
                               const std::string& source) {
      log.addSourced(host, rule, network, port, page, source);
    };
  }
  // Reports a failure but goes on with an empty reply, so callers that index into the result
  // depend on the query having succeeded.
  DNSBytes ask(const DNSBytes& query) {
    auto r = d->answer(Context(), query);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r.value() : DNSBytes{};
  }
  // The fake address the dialer answers for `name`.
  ns::Address fakeOf(const std::string& name, bool v6 = false) {
    auto reply = ask(dnsQuery(1, name, v6 ? 28 : 1));
    // The address is the tail of the last record, so the final 4 or 16 bytes of the reply are
    // taken. That needs a reply with an answer and nothing after it.
    return ns::Address(std::span<const std::uint8_t>(reply).subspan(reply.size() - (v6 ? 16 : 4)));
  }
  std::shared_ptr<RoutedCarrier> carrier;
  std::shared_ptr<FakeDialer> physical;
  splitDialerPtr d;
  blockedLog log;
};

TEST(SplitDNS, PlannedNamesGetStableFakeAddressesWithTTLZero) {
  SplitBed bed;
  auto query = dnsQuery(0x1111, "WWW.Routed.Example");
  // Byte 11 is the low byte of the additional-record count. The 11 bytes added below are an OPT
  // record: root name, type 41, a payload size of 4096 (16, 0), four zero bytes and an empty data
  // length.
  query[11] = 1;  // an EDNS record follows
  query.insert(query.end(), {0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 0});
  const auto reply = bed.ask(query);
  // The reply loses the 11-byte OPT record and gains one 16-byte A record: 12 bytes of fixed
  // fields and a 4-byte address.
  ASSERT_EQ(reply.size(), query.size() - 11 + 16);
  EXPECT_EQ(dnsID(reply), 0x1111);
  EXPECT_EQ(reply[2], 0x81);
  EXPECT_EQ(reply[3], 0x80);
  // One question, one answer, and no authority or additional records, so the count set for EDNS
  // must be cleared too.
  EXPECT_EQ(DNSBytes(reply.begin() + 4, reply.begin() + 12), (DNSBytes{0, 1, 0, 1, 0, 0, 0, 0}));
  const std::size_t at = query.size() - 11;
  // The four zero bytes after type and class are the TTL. The final 4 is the address length.
  EXPECT_EQ(DNSBytes(reply.begin() + at, reply.begin() + at + 12),
            (DNSBytes{0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4}));
  const ns::Address fake(std::span<const std::uint8_t>(reply).subspan(reply.size() - 4));
  EXPECT_TRUE(isFakeAddress(fake));
  // The first query used mixed case; the lower-case name must lead to the same address.
  EXPECT_EQ(bed.fakeOf("www.routed.example"), fake);
  const auto v6 = bed.fakeOf("www.routed.example", true);
  EXPECT_TRUE(v6.isV6() && isFakeAddress(v6));
  EXPECT_EQ(v6.toString().rfind("fd20:203:ffff:", 0), 0u);
  EXPECT_EQ(bed.d->nameFor(fake), "www.routed.example");

  // HTTPS of a planned name: no data; an unplanned name: the service's
  // answer unchanged.
  const auto https = bed.ask(dnsQuery(2, "www.routed.example", 65));
  EXPECT_EQ(https[3], 0x80);
  EXPECT_EQ(https[7], 0);
  const auto other = bed.ask(dnsQuery(3, "www.example.com"));
  EXPECT_EQ(DNSBytes(other.end() - 4, other.end()), (DNSBytes{93, 184, 216, 34}));
  EXPECT_EQ(bed.carrier->log(), std::vector<std::string>{"dns udp"});
}

TEST(SplitDNS, QueriesItRefuses) {
  SplitBed bed;
  auto pointer = dnsQuery(1, "a.routed.example");
  // Offset 12 is where the name starts, so the question now opens with a compression pointer,
  // which is refused in a query.
  pointer.insert(pointer.begin() + 12, {0xc0, 0x0c});
  auto response = dnsReply(dnsQuery(1, "x.example"), 0);
  std::string longName;
  // Five labels of 61 characters with their dots make 305, over the 255 bytes a DNS name may take,
  // though each label alone is within the limit of 63.
  for (int i = 0; i < 5; ++i) longName += std::string(60, 'a') + ".";
  longName += "routed.example";
  auto cut = dnsQuery(1, "x.routed.example");
  // Removes the two class bytes, so the message ends inside its question.
  cut.resize(cut.size() - 2);
  const std::pair<DNSBytes, std::string> cases[] = {
      {pointer, "invalid DNS name"},
      {response, "invalid DNS query"},
      {DNSBytes(11, 0), "invalid DNS query"},
      {dnsQuery(1, longName), "DNS name too long"},
      {cut, protocol::ErrUnexpectedEOF.message()},
  };
  for (const auto& [query, error] : cases) {
    auto r = bed.d->localDNSAnswer(query);
    EXPECT_EQ(r ? "" : r.error().message(), error);
  }
}

TEST(SplitDNS, CollidingNamesProbeOnAndTheTablesHaveACeiling) {
  SplitBed bed;
  // Two names whose first IPv4 candidates are the same.
  auto first = [](const std::string& name) {
    const std::string key = name + "false";
    auto d =
        protocol::Sha256(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    return ((std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3]) & 0x1ffff;
  };
  std::map<std::uint32_t, std::string> seen;
  std::string a, b;
  // Must end, since 131072 slots can't hold more names without a repeat; by the birthday effect a
  // few hundred names are usually enough.
  for (int i = 0; b.empty(); ++i) {
    const std::string name = "n" + std::to_string(i) + ".routed.example";
    if (auto it = seen.find(first(name)); it != seen.end()) {
      a = it->second;
      b = name;
    }
    seen.emplace(first(name), name);
  }
  // The order counts: a is allocated first and gets the shared candidate, so b has to move on.
  const auto fa = bed.d->fake(a, false).value();
  const auto fb = bed.d->fake(b, false).value();
  const auto asNumber = [](const ns::Address& x) {
    return (std::uint32_t{x.data()[1]} << 16 | std::uint32_t{x.data()[2]} << 8 | x.data()[3]) -
           (18u << 16);
  };
  // The next address is free because only these two names are allocated. The mask wraps offset
  // 131071 round to 0.
  EXPECT_EQ(asNumber(fb), (asNumber(fa) + 1) & 0x1ffff);

  // Starts from the names already held so that the last pass reaches the ceiling exactly.
  // Alternating the family shows that IPv4 and IPv6 names count toward one limit.
  for (std::size_t i = bed.d->fakeNames(); i < kMaxFakeNames; ++i) {
    ASSERT_TRUE(bed.d->fake("f" + std::to_string(i), i % 2 == 0)) << i;
  }
  EXPECT_EQ(bed.d->fake("one-more", false).error().message(), "DNS route capacity reached");
  EXPECT_EQ(bed.d->fake(a, false).value(), fa);  // allocated names keep theirs
}

// At the ceiling, the least recently used address whose answer is older
// than the reuse age and that no live flow holds goes to the new name.
TEST(SplitDNS, AtTheCeilingStaleUnheldAddressesAreReusedOldestFirst) {
  SplitBed bed;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The test owns the time, so answers age only when now is moved; the lambda reads the variable
  // on every call.
  bed.d->fakeClock = [&] { return now; };
  const auto held = bed.fakeOf("www.routed.example");
  auto dialed = bed.d->DialContext(Context(), "tcp", joinHostPort(held, "443"));
  ASSERT_TRUE(dialed);
  ConnPtr flow = dialed.value();
  const auto oldest = bed.d->fake("a0.routed.example", false).value();
  const auto refreshed = bed.d->fake("a1.routed.example", false).value();
  // The clock stands still while the tables fill, so all these names share one age and only the
  // order of use separates them.
  for (std::size_t i = bed.d->fakeNames(); i < kMaxFakeNames; ++i) {
    ASSERT_TRUE(bed.d->fake("f" + std::to_string(i) + ".routed.example", false)) << i;
  }
  // Brings every answer to exactly the reuse age, which isn't yet old enough: an address must be
  // older than that to be given away.
  now += kFakeReuseAfter;
  // Asking again returns the same address and renews its age, which protects a1 in the next step.
  EXPECT_EQ(bed.d->fake(std::string("a1.routed.example"), false).value(), refreshed);
  EXPECT_EQ(bed.d->fake("new.routed.example", false).error().message(),
            "DNS route capacity reached")
      << "answers no older than the reuse age keep their addresses";

  // Now a0 is one second past the limit while a1, renewed a moment ago, is just one second old.
  now += std::chrono::seconds(1);
  // The held name is the oldest, but its flow lives: a0's address goes.
  const auto fresh = bed.d->fake("new.routed.example", false);
  ASSERT_TRUE(fresh);
  // The new name took over an entry, so the count stays at the ceiling.
  EXPECT_EQ(bed.d->fakeNames(), kMaxFakeNames);
  EXPECT_EQ(bed.d->nameFor(held), "www.routed.example");
  // The address may now belong to another name or to none; either way it no longer leads to a0.
  EXPECT_NE(bed.d->nameFor(oldest), "a0.routed.example");
  EXPECT_EQ(bed.d->nameFor(refreshed), "a1.routed.example");
  EXPECT_EQ(bed.d->nameFor(fresh.value()), "new.routed.example");

  // The end of a flow counts as a use: names unused for longer go first.
  // A name whose address went gets one anew.
  flow->Close();
  flow.reset();
  // The closed flow's name is past the reuse age as well, so only the order of last use keeps it:
  // the filler names have been idle about twice as long and go first.
  now += kFakeReuseAfter + std::chrono::seconds(1);
  ASSERT_TRUE(bed.d->fake("again.routed.example", false));
  EXPECT_EQ(bed.d->nameFor(held), "www.routed.example");
  const auto back = bed.fakeOf("a0.routed.example");
  EXPECT_EQ(bed.d->nameFor(back), "a0.routed.example");
}

// A local program asking for random subdomains of a planned domain, one
// every 10 ms, never locks planned names out.
TEST(SplitDNS, AFloodOfRandomPlannedSubdomainsLeavesNewNamesResolvable) {
  SplitBed bed;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  bed.d->fakeClock = [&] { return now; };
  // A fixed seed gives the same names on every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  // 100000 queries 10 ms apart cover 1000 seconds of the test's clock. The 16-bit query ID wraps
  // after 65535, which does no harm as each answer is read at once.
  for (int i = 0; i < 100000; ++i) {
    const std::string name = std::to_string(random()) + ".routed.example";
    auto reply = bed.d->answer(Context(), dnsQuery(static_cast<std::uint16_t>(i), name));
    ASSERT_TRUE(reply) << i << ": " << reply.error().message();
    // Byte 7 is the low byte of the answer count, so an empty reply fails here too.
    ASSERT_EQ(reply.value()[7], 1) << i;
    now += std::chrono::milliseconds(10);
  }
  EXPECT_LE(bed.d->fakeNames(), kMaxFakeNames);
  const auto fake = bed.fakeOf("www.routed.example");
  EXPECT_TRUE(isFakeAddress(fake));
  ASSERT_TRUE(bed.d->DialContext(Context(), "tcp", joinHostPort(fake, "443")));
  EXPECT_EQ(bed.carrier->log().back(), "routed tcp 203.0.113.80:443 www.routed.example");
}

TEST(SplitDialer, FakeAddressesAreDialledByTheirNames) {
  SplitBed bed;
  // Never handed out: code 4.
  auto stale = bed.d->DialContext(Context(), "tcp", "198.18.3.4:80");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), Code::PolicyDenied);
  EXPECT_EQ(stale.error().message(), "orvix error 4");

  const auto fake = bed.fakeOf("www.routed.example");
  ASSERT_TRUE(bed.d->DialContext(Context(), "tcp", joinHostPort(fake, "443")));
  // A literal routed to the tunnel: once, without a name.
  ASSERT_TRUE(bed.d->DialContext(Context(), "tcp", "93.184.216.34:443"));
  const auto log = bed.carrier->log();
  // The first two lines come from looking up the real addresses, which happens at the dial and not
  // when the fake address is handed out.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2], "routed tcp 203.0.113.80:443 www.routed.example");
  EXPECT_EQ(log[3], "tcp 93.184.216.34:443");
  EXPECT_TRUE(bed.physical->dials().empty());
}

TEST(SplitDialer, DirectRulesLeaveOverThePhysicalNetworkAndIPv6NeedsTheFeature) {
  SplitBed bed;
  ASSERT_TRUE(
      bed.d->DialContext(Context(), "tcp", joinHostPort(bed.fakeOf("direct.example"), "443")));
  // The IPv6 candidate is skipped without "ipv6".
  EXPECT_EQ(bed.physical->dials(), std::vector<std::string>{"tcp 192.0.2.77:443"});
  auto v6only = bed.d->DialContext(Context(), "tcp",
                                   joinHostPort(bed.fakeOf("v6only.direct.example"), "443"));
  // With its only address skipped there is no candidate left, and the flow fails instead of going
  // through the tunnel.
  EXPECT_EQ(v6only.error().code(), Code::Unreachable);
  bed.d->directNoIPv6 = false;
  ASSERT_TRUE(bed.d->DialContext(Context(), "tcp",
                                 joinHostPort(bed.fakeOf("v6only.direct.example"), "443")));
  EXPECT_EQ(bed.physical->dials().back(), "tcp [2001:db8::2]:443");
  // A literal in a direct network, and ICMP toward one.
  ASSERT_TRUE(bed.d->DialContext(Context(), "udp", "10.99.1.2:53"));
  EXPECT_EQ(bed.physical->dials().back(), "udp 10.99.1.2:53");
  // An ICMP flow to a direct network is refused, while one to a routed name goes through the
  // carrier with its resolved address and name.
  EXPECT_EQ(bed.d->DialICMP(Context(), "10.99.1.2").error().code(), Code::Unreachable);
  ASSERT_TRUE(bed.d->DialICMP(Context(), bed.fakeOf("www.routed.example").toString()));
  EXPECT_EQ(bed.carrier->log().back(), "routed icmp 203.0.113.80 www.routed.example");
}

TEST(SplitDialer, AppHintsGoDirectOrFallBackWhereTheCarrierTakesNone) {
  SplitBed bed;
  appRouteCounters counters;
  appDestination direct{"direct", &counters};
  // Every physical dial fails, so a silent retry through the tunnel would show as a success below.
  bed.physical->dial = [](const Context&, std::string_view, std::string_view) -> Result<ConnPtr> {
    return SysError(ECONNREFUSED);
  };
  const auto routed = joinHostPort(bed.fakeOf("www.routed.example"), "443");
  auto refused = bed.d->dialWith(Context(), "tcp", routed, &direct);
  EXPECT_EQ(refused.error(), SysError(ECONNREFUSED));  // never the tunnel
  EXPECT_EQ(bed.physical->dials().size(), 2u);         // each resolved address
  // RoutedCarrier offers no exit hints, so the flow takes the plan's route and counts as a
  // fallback, not as hinted.
  appDestination exit{"svc-other", &counters};
  ASSERT_TRUE(bed.d->dialWith(Context(), "tcp", routed, &exit));
  EXPECT_EQ(counters.fallback.load(), 1u);
  EXPECT_EQ(counters.hinted.load(), 0u);
  EXPECT_EQ(bed.carrier->log().back(), "routed tcp 203.0.113.80:443 www.routed.example");
}

TEST(SplitDialer, MandatoryDirectDomainsAreComparedNormalised) {
  protocol::Profile profile;
  profile.profile_type = "free";
  profile.free_policy = protocol::FreeProfilePolicy{};
  // Spaces, capitals and the final dot must all be dropped before comparing; the name asked for
  // below differs in case and carries a dot as well.
  profile.free_policy->domains = {" Bank.Example. "};
  profile.Routing = testPlan();
  auto carrier = std::make_shared<RoutedCarrier>();
  auto routed =
      splitRouting(carrier, std::make_shared<FakeDialer>(), profile, nullptr, nullptr, {});
  ASSERT_TRUE(routed);
  auto d = std::dynamic_pointer_cast<splitDialer>(routed.value().dialer);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->mandatoryDirect("WWW.bank.example."));
  // Domains match at label boundaries, so a name that merely ends in the same letters doesn't
  // count.
  EXPECT_FALSE(d->mandatoryDirect("notbank.example"));
  EXPECT_TRUE(d->directNoIPv6);
  // A plan is present, so the dialer does more than local overrides.
  EXPECT_FALSE(d->localOnly);
}

TEST(SplitDialer, InstallingTheRouterWithoutPlanOrOverridesKeepsTheCarrier) {
  auto carrier = std::make_shared<RoutedCarrier>();
  auto plain = installLocalRouter(carrier, nullptr, std::nullopt, nullptr);
  // The same pointer comes back: with nothing to route, no dialer is put round the carrier.
  EXPECT_EQ(plain.value(), carrier);
  struct Net : LocalNetwork, LocalDNSOverridesSource {
    std::string LocalDNSServers() override { return "192.168.1.1"; }
    std::string LocalDNSSuffixes() override { return ""; }
    bool LocalNetworkUp() override { return true; }
    std::string LocalDNSOverrides() override {
      return R"([{"domain":"corp.example","resolvers":["10.0.0.53"]}])";
    }
  } net;
  // The router is given a plain pointer, so net has to stay alive as long as the router does.
  auto router = newLocalNetRouter(&net, nullptr);
  auto withOverrides = installLocalRouter(carrier, nullptr, std::nullopt, router);
  auto d = std::dynamic_pointer_cast<splitDialer>(withOverrides.value());
  ASSERT_TRUE(d);
  // Overrides without a plan do need a dialer, but one limited to local names.
  EXPECT_TRUE(d->localOnly);
  EXPECT_TRUE(router->overridesInDialer());
  split::Plan bad = testPlan();
  bad.rules[0].domains = {"Not Valid"};
  // A plan with an invalid domain is an error; the carrier isn't returned unrouted.
  EXPECT_FALSE(installLocalRouter(carrier, nullptr, bad, nullptr));
}

// Collects bytes until an end of stream or an error. One deadline covers the whole loop, so a peer
// that never closes costs ten seconds and returns what came so far, instead of hanging the test.
std::string readWholeStream(Conn& conn) {
  std::string out;
  std::uint8_t buf[1024];
  conn.SetReadDeadline(ConnClock::now() + 10s);
  for (;;) {
    auto n = conn.Read(buf);
    if (!n || n.value() == 0) return out;
    out.append(reinterpret_cast<char*>(buf), n.value());
  }
}

TEST(SplitBlock, PlainHTTPGetsTheBlockPageOtherFlowsTheBlockedError) {
  SplitBed bed;
  const auto fake = joinHostPort(bed.fakeOf("www.blocked.example"), "80");
  // In order: a Host header is lower-cased and loses its port; an invalid one leaves the host out;
  // a missing one falls back to the name behind the dialled address; and a request that can't be
  // parsed gets the page without a host.
  const std::pair<std::string, std::string> requests[] = {
      {"GET / HTTP/1.1\r\nHost: WWW.Blocked.Example:80\r\n\r\n",
       "https://tolvanvpn.com/blocked?host=www.blocked.example"},
      {"GET / HTTP/1.1\r\nHost: <script>\r\n\r\n", "https://tolvanvpn.com/blocked"},
      {"GET / HTTP/1.0\r\n\r\n", "https://tolvanvpn.com/blocked?host=www.blocked.example"},
      {"garbage\r\n\r\n", "https://tolvanvpn.com/blocked"},
  };
  for (const auto& [request, location] : requests) {
    // The dial itself succeeds although the name is blocked: the page can be served only on a
    // connection that first takes the request.
    auto conn = bed.d->DialContext(Context(), "tcp", fake);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn.value()->Write(
        std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));
    EXPECT_EQ(readWholeStream(*conn.value()),
              "HTTP/1.1 302 Found\r\nLocation: " + location +
                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  // Port 443 can't be given a readable page, so the dial fails and its message carries the rule
  // that matched.
  auto tls =
      bed.d->DialContext(Context(), "tcp", joinHostPort(bed.fakeOf("blocked.example"), "443"));
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().message(), "blocked by split rule: blocked.example");
  EXPECT_EQ(tls.error().code(), Code::ConnectionRefused);
  // A blocked network keeps its most specific prefix as the rule.
  EXPECT_FALSE(bed.d->DialContext(Context(), "udp", "198.51.100.200:53"));
  // A protected domain is never blocked: through the tunnel by name.
  ASSERT_TRUE(
      bed.d->DialContext(Context(), "tcp", joinHostPort(bed.fakeOf("api.tolvanvpn.com"), "443")));

  const auto events = bed.log.events();
  // Four page requests merge into one event, and the TLS and UDP dials add one each. The protected
  // domain adds none.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].host, "www.blocked.example");
  EXPECT_EQ(events[0].rule, "blocked.example");
  EXPECT_EQ(events[0].count, 4);
  EXPECT_TRUE(events[0].page);
  EXPECT_EQ(events[1].port, 443);
  EXPECT_FALSE(events[1].page);
  EXPECT_EQ(events[2].rule, "198.51.100.128/25");
  EXPECT_EQ(events[2].network, "udp");
}

TEST(SplitBlock, OthersBlockBlocksWhatNoRuleRoutesInAPlanWithoutBlockRules) {
  split::Plan plan = testPlan();
  plan.rules = {{{}, {"routed.example"}, "svc-exit"}, {{"10.99.0.0/16"}, {}, "direct"}};
  // With no block rule in the plan, whatever gets blocked here is blocked by the default alone.
  plan.others = "block";
  SplitBed bed(plan);
  for (const char* network : {"tcp", "udp"}) {
    auto conn = bed.d->DialContext(Context(), network, "93.184.216.34:443");
    ASSERT_FALSE(conn) << network;
    // No rule matched, so the destination itself stands in the rule's place.
    EXPECT_EQ(conn.error().message(), "blocked by split rule: 93.184.216.34");
  }
  EXPECT_FALSE(bed.d->DialICMP(Context(), "93.184.216.34"));
  // Plain HTTP gets the block page.
  auto page = bed.d->DialContext(Context(), "tcp", "93.184.216.34:80");
  ASSERT_TRUE(page);
  // Closed without sending a request; the event is counted all the same.
  page.value()->Close();
  // Checked before the permitted dials below, so it proves that none of the blocked ones reached
  // either network.
  EXPECT_TRUE(bed.carrier->log().empty());
  EXPECT_TRUE(bed.physical->dials().empty());

  // What the rules route, the in-tunnel DNS and protected addresses pass.
  ASSERT_TRUE(bed.d->DialContext(Context(), "udp", kTunnelDNSAddress));
  ASSERT_TRUE(
      bed.d->DialContext(Context(), "tcp", joinHostPort(bed.fakeOf("www.routed.example"), "443")));
  ASSERT_TRUE(bed.d->DialContext(Context(), "tcp", "10.99.1.2:443"));
  ASSERT_TRUE(bed.d->DialContext(Context(), "tcp", "203.0.113.10:443"));
  EXPECT_EQ(bed.physical->dials(), std::vector<std::string>{"tcp 10.99.1.2:443"});
  const auto log = bed.carrier->log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2], "routed tcp 203.0.113.80:443 www.routed.example");
  EXPECT_EQ(log[3], "tcp 203.0.113.10:443");

  const auto events = bed.log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rule, "93.184.216.34");
  // TCP, UDP, ICMP and the page are four attempts at one host under one rule, and merge although
  // their networks differ.
  EXPECT_EQ(events[0].count, 4);
}

TEST(SplitBlock, TheLogMergesWithinAMinuteAndKeepsAHundred) {
  auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50));
  blockedLog log([&] { return now; });
  log.addSourced("a.example", "a.example", "tcp", 443, false, "");
  // 30 seconds is inside the merging minute. The entry's count goes to 2 and it takes the later
  // port, page flag and source.
  now += 30s;
  log.addSourced("a.example", "a.example", "tcp", 80, true, "company");
  // 61 seconds after the last event is past the minute, so the same host starts a second entry.
  now += 61s;
  log.addSourced("a.example", "a.example", "udp", 53, false, "");
  auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].count, 2);
  EXPECT_EQ(events[0].port, 80);
  EXPECT_TRUE(events[0].page);
  EXPECT_EQ(events[0].source, "company");
  // Merging gives the entry a new sequence number, so the next separate event gets 3.
  EXPECT_EQ(events[0].seq, 2u);
  EXPECT_EQ(events[1].count, 1);
  auto json = nlohmann::json::parse(log.json());
  ASSERT_EQ(json.size(), 2u);
  // The JSON lists the newest entry first, the reverse of events(). An empty source is left out of
  // it.
  EXPECT_EQ(json[0]["seq"], 3);
  EXPECT_FALSE(json[0].contains("source"));
  EXPECT_EQ(json[1]["source"], "company");
  EXPECT_EQ(json[1]["count"], 2);
  // 120 different hosts can't merge. Of h0 to h119 the last hundred stay, so h20 becomes the
  // oldest and both earlier entries are gone.
  for (int i = 0; i < 120; ++i) log.addSourced("h" + std::to_string(i), "r", "tcp", 1, false, "");
  events = log.events();
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(events.front().host, "h20");
  log.clear();
  EXPECT_EQ(log.json(), "[]");
}

TEST(SplitBlock, HostHeaderAndLocation) {
  // Names are lower-cased and lose a final dot, a port and IPv6 brackets; characters that don't
  // belong in a host give an empty string. The UTF-8 literals are split because the "c" that
  // follows would otherwise be read as part of the hex escape.
  const std::pair<const char*, const char*> hosts[] = {
      {"Example.COM.", "example.com"},
      {"[2001:db8::1]:8080", "2001:db8::1"},
      {"a<b", ""},
      {"a b", ""},
      {"a%2f", ""},
      {"user@host", ""},
      {"", ""},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"b\xc3\xbc"
       "cher.example",
       "b\xc3\xbc"
       "cher.example"}};
  for (const auto& [in, out] : hosts) EXPECT_EQ(splitBlockHostHeader(in), out) << in;
  // The host is encoded as a query value, so a space becomes + and an ampersand %26 and neither
  // can start another parameter. The flag adds the source.
  EXPECT_EQ(splitBlockLocationFor("a b&c", true),
            "https://tolvanvpn.com/blocked?host=a+b%26c&source=company");
  EXPECT_EQ(splitBlockLocationFor("", false), "https://tolvanvpn.com/blocked");
}

// Writes one framed query on the flow end of a TCP DNS relay and reads one
// framed reply.
DNSBytes askTCP(Conn& conn, const DNSBytes& query) {
  // DNS over TCP puts the message length in front as two bytes, high byte first: a 36-byte query
  // is preceded by 0, 36.
  DNSBytes f = {static_cast<std::uint8_t>(query.size() >> 8),
                static_cast<std::uint8_t>(query.size())};
  f.insert(f.end(), query.begin(), query.end());
  if (!conn.Write(f)) return {};
  std::vector<std::uint8_t> storage(kDNSFrameStorage);
  dnsTCPReadState state;
  auto r = state.readFrame(conn, storage, 10s, 10s);
  // A failed read gives an empty message, so callers check the size before looking inside.
  if (!r) return {};
  return DNSBytes(r.value().begin(), r.value().end());
}

TEST(SplitTCPDNS, FakeAnswersNeedNoUpstreamAndABadLengthEndsTheRelay) {
  SplitBed bed;
  auto conn = bed.d->DialContext(Context(), "tcp", "10.203.0.1:53");
  ASSERT_TRUE(conn);
  const auto reply = askTCP(*conn.value(), dnsQuery(9, "www.routed.example"));
  ASSERT_GE(reply.size(), 16u);
  EXPECT_TRUE(
      isFakeAddress(ns::Address(std::span<const std::uint8_t>(reply).subspan(reply.size() - 4))));
  // The carrier wasn't dialled at all, not even to open the relay: an upstream is needed only for
  // names the dialer can't answer.
  EXPECT_TRUE(bed.carrier->log().empty());
  // A length of 11 can't hold the 12-byte DNS header. The relay ends without waiting for the
  // message.
  const DNSBytes eleven = {0, 11};
  ASSERT_TRUE(conn.value()->Write(eleven));
  std::uint8_t buf[16];
  conn.value()->SetReadDeadline(ConnClock::now() + 10s);
  auto n = conn.value()->Read(buf);
  // Closing may show as an error or as a read of zero bytes; both count.
  EXPECT_TRUE(!n || n.value() == 0);  // closed
  conn.value()->Close();
}

TEST(SplitTCPDNS, AThirdOverlappingOverrideQueryGetsServfail) {
  struct Net : LocalNetwork, LocalDNSOverridesSource {
    std::string LocalDNSServers() override { return ""; }
    std::string LocalDNSSuffixes() override { return ""; }
    bool LocalNetworkUp() override { return true; }
    std::string LocalDNSOverrides() override {
      return R"([{"domain":"corp.example","resolvers":["10.0.0.53"]}])";
    }
  } net;
  auto router = newLocalNetRouter(&net, nullptr);
  std::promise<void> release;
  // A shared future, because two exchanges wait on it at the same time.
  auto gate = release.get_future().share();
  std::atomic<int> entered{0};
  router->setExchange([&](const Context&, const std::string&,
                          std::span<const std::uint8_t> q) -> Result<std::vector<std::uint8_t>> {
    ++entered;
    gate.wait();
    return dnsReply(DNSBytes(q.begin(), q.end()), 0);
  });
  SplitBed bed;
  bed.d->localNet = router;
  auto conn = bed.d->DialContext(Context(), "tcp", "10.203.0.1:53").value();
  auto frame = [](const DNSBytes& q) {
    // One length byte is enough, as these queries are far shorter than 256 bytes.
    DNSBytes f = {0, static_cast<std::uint8_t>(q.size())};
    f.insert(f.end(), q.begin(), q.end());
    return f;
  };
  // The first two queries stay inside the exchange until the gate opens, so they are still running
  // when the third is read.
  ASSERT_TRUE(conn->Write(frame(dnsQuery(1, "a.corp.example", 16))));
  ASSERT_TRUE(conn->Write(frame(dnsQuery(2, "b.corp.example", 16))));
  ASSERT_TRUE(conn->Write(frame(dnsQuery(3, "c.corp.example", 16))));
  std::vector<std::uint8_t> storage(kDNSFrameStorage);
  dnsTCPReadState state;
  auto first = state.readFrame(*conn, storage, 10s, 10s);
  ASSERT_TRUE(first);
  // The third query is answered first, while the other two are held, so it is neither queued nor
  // left waiting.
  EXPECT_EQ(dnsID(first.value()), 3);
  // 0x80 is recursion available and 2 is SERVFAIL.
  EXPECT_EQ(first.value()[3], 0x82);
  release.set_value();
  // A set, because the two released exchanges may finish in either order.
  std::set<int> ids;
  for (int i = 0; i < 2; ++i) {
    auto r = state.readFrame(*conn, storage, 10s, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(dnsRcode(r.value()), 0);
    ids.insert(dnsID(r.value()));
  }
  EXPECT_EQ(ids, (std::set<int>{1, 2}));
  // The refused query never reached the exchange.
  EXPECT_EQ(entered.load(), 2);
  conn->Close();
}

// A DNS service over TCP that never answers. It keeps each read deadline the
// relay sets with the time it was set, and lets them pass only on `expire`.
class SilentDNSUpstream : public MemConn {
 public:
  struct deadline {
    ConnClock::time_point setAt, at;
  };
  // One lock over the record and the deadline it leads to, so that a
  // deadline set while `expire` runs cannot undo it.
  void SetReadDeadline(ConnClock::time_point at) override {
    std::lock_guard lock(deadlinesMu_);
    deadlines_.push_back({ConnClock::now(), at});
    // Keeps the relay's own deadline only in the record and sets one an hour away, so the test can
    // check the twenty seconds without waiting for them.
    MemConn::SetReadDeadline(expired_ ? ConnClock::time_point{} : ConnClock::now() + 1h);
  }
  void expire() {
    std::lock_guard lock(deadlinesMu_);
    // Set before the deadline is moved, so a deadline the relay sets later is past as well.
    expired_ = true;
    MemConn::SetReadDeadline(ConnClock::time_point{});
  }
  std::vector<deadline> deadlines() {
    std::lock_guard lock(deadlinesMu_);
    return deadlines_;
  }

 private:
  std::mutex deadlinesMu_;
  std::vector<deadline> deadlines_;
  bool expired_ = false;
};

class SilentDNSCarrier : public RoutedCarrier {
 public:
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override {
    // Takes over only DNS over TCP; other dials behave as in the base class. Each such dial gets
    // the same connection.
    if (network == "tcp" && address == kTunnelDNSAddress) return ConnPtr(upstream);
    return RoutedCarrier::DialContext(ctx, network, address);
  }
  // Created with the carrier, so the test can watch it before the relay has dialled.
  const std::shared_ptr<SilentDNSUpstream> upstream = std::make_shared<SilentDNSUpstream>();
};

TEST(SplitTCPDNS, ASilentUpstreamEndsTheRelayTwentySecondsAfterItsLastQuery) {
  auto carrier = std::make_shared<SilentDNSCarrier>();
  auto d = newSplitDialer(carrier, std::make_shared<FakeDialer>(), testPlan()).value();
  auto conn = d->DialContext(Context(), "tcp", "10.203.0.1:53").value();
  // A name outside the plan, which the dialer can't answer itself and has to send upstream.
  const DNSBytes query = dnsQuery(4, "www.example.com");
  DNSBytes frame = {0, static_cast<std::uint8_t>(query.size())};
  frame.insert(frame.end(), query.begin(), query.end());
  ASSERT_TRUE(conn->Write(frame));
  // The query went on as its length and its message.
  ASSERT_EQ(carrier->upstream->waitWritten(2, 20s).size(), 2u);
  // The read deadline may be set after the query was written, so the test waits for it separately.
  ASSERT_TRUE(waitUntil([&] { return !carrier->upstream->deadlines().empty(); }, 20s));
  for (const auto& [setAt, at] : carrier->upstream->deadlines()) {
    // The record is stamped after the relay worked out its deadline, so the difference comes out
    // slightly under 20 seconds. The lower bound leaves a second for a slow machine.
    EXPECT_LE(at - setAt, 20s);
    EXPECT_GT(at - setAt, 19s);
  }
  carrier->upstream->expire();
  // The relay ends: the program reads the end of the connection.
  conn->SetReadDeadline(ConnClock::now() + 20s);
  std::uint8_t buf[16];
  auto n = conn->Read(buf);
  // A timeout would only be this test's own deadline passing with the relay still open, so it
  // doesn't count as an end.
  EXPECT_TRUE(n ? n.value() == 0 : !IsTimeout(n.error()));
  conn->Close();
}

}  // namespace
}  // namespace orvix::tunnel::testing
