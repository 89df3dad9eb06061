// The local network's DNS: the router's view of the physical network's
// servers and suffixes, name classes, local resolution (against dnsmasq and
// a scripted server), local DNS overrides and the local DNS connection that
// sits between a flow to the in-tunnel DNS service and the tunnel.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/protocol/error.h"
#include "core/tunnel/dns_wire.h"
#include "core/tunnel/egress.h"
#include "core/tunnel/local_dns_conn.h"
#include "core/tunnel/local_dns_overrides.h"
#include "core/tunnel/local_router.h"
#include "core/tunnel/socket_dial.h"
#include "dns_test_support.h"
#include "dnsmasq_peer.h"
#include "tunnel_test_support.h"

namespace orvix::tunnel::testing {
namespace {

struct CountingNetwork : LocalNetwork {
  std::string LocalDNSServers() override {
    ++reads;
    return servers;
  }
  std::string LocalDNSSuffixes() override { return suffixes; }
  bool LocalNetworkUp() override { return up.load(); }
  std::string servers = "192.168.1.1";
  std::string suffixes = "corp.example";
  std::atomic<bool> up{true};
  std::atomic<int> reads{0};
};

TEST(LocalDNS, NameClassesAndUsableSuffixes) {
  const std::vector<std::string> suffixes = {"corp.example", "lan"};
  const std::pair<const char*, localNameClass> cases[] = {
      {"", localNameClass::notLocal},
      {"printer", localNameClass::localNamespace},
      {"nas.local", localNameClass::localNamespace},
      {"local", localNameClass::localNamespace},
      {"box.fritz.box", localNameClass::localNamespace},
      {"1.1.168.192.in-addr.arpa", localNameClass::localNamespace},
      {"168.192.in-addr.arpa", localNameClass::notLocal},
      {"5.20.172.in-addr.arpa", localNameClass::localNamespace},
      {"5.32.172.in-addr.arpa", localNameClass::notLocal},
      {"wiki.corp.example", localNameClass::networkSuffix},
      {"corp.example", localNameClass::networkSuffix},
      {"xcorp.example", localNameClass::notLocal},
      {"www.example.com", localNameClass::notLocal},
  };
  for (const auto& [name, kind] : cases) {
    EXPECT_EQ(classifyLocalName(name, suffixes), kind) << name;
  }
  EXPECT_TRUE(usableSuffix("lan"));
  EXPECT_FALSE(usableSuffix("office"));
  EXPECT_TRUE(usableSuffix("a.b"));
  EXPECT_FALSE(usableSuffix(""));
  EXPECT_TRUE(usableSuffix(std::string(251, 'a') + ".b"));
  EXPECT_FALSE(usableSuffix(std::string(252, 'a') + ".b"));
}

TEST(LocalDNS, SnapshotKeepsThreePrivateServersAndReadsTheSourceOncePerTwoSeconds) {
  CountingNetwork net;
  net.servers =
      "8.8.8.8,192.168.1.1, 192.168.1.1,fd00::1, 10.0.0.1,172.16.0.1,192.168.0.1,10.203.0.1";
  net.suffixes = "Corp.Example., lan, office,,home.arpa";
  auto router = newLocalNetRouter(&net, nullptr);
  ConnClock::time_point now{std::chrono::hours(1)};
  router->setClock([&] { return now; });
  auto view = router->snapshot();
  EXPECT_EQ(*view.servers,
            (std::vector<std::string>{"192.168.1.1:53", "10.0.0.1:53", "172.16.0.1:53"}));
  EXPECT_EQ(*view.suffixes, (std::vector<std::string>{"corp.example", "lan", "home.arpa"}));
  now += 1900ms;
  router->snapshot();
  EXPECT_EQ(net.reads.load(), 1);
  now += 100ms;
  router->snapshot();
  EXPECT_EQ(net.reads.load(), 2);
}

TEST(LocalDNS, RouterWrapsOnlyUDPToTheTunnelsDNSService) {
  CountingNetwork net;
  auto router = newLocalNetRouter(&net, std::make_shared<FakeDialer>());
  int tunnelDials = 0;
  localNetRouter::TunnelDial tunnel = [&](const Context&) -> Result<ConnPtr> {
    ++tunnelDials;
    return ConnPtr(std::make_shared<MemConn>());
  };
  auto dns = router->dial(Context(), "udp", "10.203.0.1:53", tunnel);
  ASSERT_TRUE(dns.handled);
  EXPECT_TRUE(std::dynamic_pointer_cast<localDNSConn>(dns.conn));
  EXPECT_EQ(tunnelDials, 1);
  EXPECT_FALSE(router->dial(Context(), "tcp", "10.203.0.1:53", tunnel).handled);
  EXPECT_FALSE(router->dial(Context(), "udp", "10.203.0.1:5353", tunnel).handled);
  // A failed tunnel dial is the answer.
  tunnel = [](const Context&) -> Result<ConnPtr> { return Error::New("no carrier"); };
  auto failed = router->dial(Context(), "udp", "10.203.0.1:53", tunnel);
  EXPECT_TRUE(failed.handled);
  EXPECT_EQ(failed.error.message(), "no carrier");
}

using Exchanged = Result<std::vector<std::uint8_t>>;

TEST(LocalDNS, ResolutionTakesOnlyARepliesWithTheQuerysIDAndQuestion) {
  CountingNetwork net;
  auto router = newLocalNetRouter(&net, nullptr);
  std::vector<std::string> asked;
  router->setExchange(
      [&](const Context&, const std::string& server, std::span<const std::uint8_t> q) -> Exchanged {
        asked.push_back(server);
        if (server == "a:53") return dnsReply(dnsQuery(99, "printer"), 0);  // another ID
        if (server == "b:53")
          return dnsReply(dnsQuery(dnsID(q), "scanner"), 0);  // another question
        if (server == "c:53") return Error::New("timeout");
        return dnsReply(DNSBytes(q.begin(), q.end()), 3);  // NXDOMAIN counts as an answer
      });
  const auto query = dnsQuery(5, "PRINTER");
  auto reply = router->resolveServers(Context(), query, {"a:53", "b:53", "c:53", "d:53"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(dnsRcode(*reply), 3);
  EXPECT_EQ(asked, (std::vector<std::string>{"a:53", "b:53", "c:53", "d:53"}));
  EXPECT_FALSE(router->resolveServers(Context(), query, {}));
  EXPECT_FALSE(router->resolveServers(Context(), DNSBytes(8, 0), {"d:53"}));
}

TEST(LocalDNS, TheSeventeenthConcurrentResolutionFailsAtOnce) {
  CountingNetwork net;
  auto router = newLocalNetRouter(&net, nullptr);
  std::latch entered(16);
  std::promise<void> release;
  auto gate = release.get_future().share();
  router->setExchange(
      [&](const Context&, const std::string&, std::span<const std::uint8_t> q) -> Exchanged {
        entered.count_down();
        gate.wait();
        return dnsReply(DNSBytes(q.begin(), q.end()), 0);
      });
  std::vector<std::future<bool>> inFlight;
  for (int i = 0; i < 16; ++i) {
    inFlight.push_back(std::async(std::launch::async, [&, i] {
      return router->resolve(Context(), dnsQuery(static_cast<std::uint16_t>(i), "nas")).has_value();
    }));
  }
  entered.wait();
  EXPECT_EQ(router->slotsInUse(), 16);
  EXPECT_FALSE(router->resolve(Context(), dnsQuery(100, "nas")));  // no waiting
  release.set_value();
  for (auto& f : inFlight) EXPECT_TRUE(f.get());
  EXPECT_EQ(router->slotsInUse(), 0);
}

TEST(LocalDNS, ExchangesWithDnsmasqOverUDPAndTCP) {
  DnsmasqPeer dnsmasq("192.168.77.5 printer.lan\n", {"lan"});
  CountingNetwork net;
  auto router = newLocalNetRouter(&net, newSocketDialer(std::chrono::seconds(5), nullptr));
  const auto query = dnsQuery(0x1234, "Printer.LAN");
  for (bool tcp : {false, true}) {
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(10));
    auto reply = tcp ? router->exchangeTCP(ctx, dnsmasq.server(), query)
                     : router->exchangeUDP(ctx, dnsmasq.server(), query);
    cancel();
    ASSERT_TRUE(reply) << reply.error().message();
    const auto& r = reply.value();
    EXPECT_EQ(dnsID(r), 0x1234);
    EXPECT_EQ(dnsRcode(r), 0);
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(DNSBytes(r.end() - 4, r.end()), (DNSBytes{192, 168, 77, 5}));
    EXPECT_EQ(dnsQuestionDigest(r, true), dnsQuestionDigest(query, false));
  }
  // An unknown name in the local zone: dnsmasq's NXDOMAIN.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(10));
  auto nx = router->exchangeUDP(ctx, dnsmasq.server(), dnsQuery(7, "nobody.lan"));
  cancel();
  ASSERT_TRUE(nx);
  EXPECT_EQ(dnsRcode(nx.value()), 3);
  EXPECT_NE(dnsmasq.queries().find("nobody.lan"), std::string::npos);
}

// A server on one loopback port, UDP and TCP: over UDP it first sends a
// datagram with another ID, then the reply with TC set; over TCP the whole
// reply.
class TruncatingServer {
 public:
  TruncatingServer() {
    // The kernel picks the UDP port; another process may hold that number
    // for TCP, so a pair that cannot be had is given back and taken anew.
    for (int attempt = 0; attempt < 50 && !takePorts(); ++attempt) {
    }
    if (port_ == 0) throw std::runtime_error("no loopback port free for both UDP and TCP");
    udpThread_ = std::thread([this] {
      std::uint8_t buf[512];
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      const ssize_t n =
          ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 12) return;
      DNSBytes q(buf, buf + n);
      auto other = dnsReply(q, 0);
      other[0] ^= 0xff;
      ::sendto(udp_, other.data(), other.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      auto tc = dnsReply(q, 0);
      tc[2] |= 0x02;
      ::sendto(udp_, tc.data(), tc.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    });
    tcpThread_ = std::thread([this] {
      const int c = ::accept(tcp_, nullptr, nullptr);
      if (c < 0) return;
      std::uint8_t buf[514];
      ssize_t got = 0, n;
      while (got < 2 || got < 2 + ((buf[0] << 8) | buf[1])) {
        if ((n = ::recv(c, buf + got, sizeof buf - static_cast<std::size_t>(got), 0)) <= 0) break;
        got += n;
      }
      DNSBytes q(buf + 2, buf + got);
      auto full = dnsReply(q, 0);
      full.insert(full.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 9, 8, 7});
      full[7] = 1;
      DNSBytes framed = {static_cast<std::uint8_t>(full.size() >> 8),
                         static_cast<std::uint8_t>(full.size())};
      framed.insert(framed.end(), full.begin(), full.end());
      ::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~TruncatingServer() {
    ::shutdown(udp_, SHUT_RDWR);
    ::shutdown(tcp_, SHUT_RDWR);
    udpThread_.join();
    tcpThread_.join();
    ::close(udp_);
    ::close(tcp_);
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  bool takePorts() {
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (udp_ < 0 || tcp_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot bind a loopback UDP port");
    }
    if (::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(tcp_, 2) == 0) {
      port_ = ntohs(a.sin_port);
      return true;
    }
    ::close(udp_);
    ::close(tcp_);
    udp_ = tcp_ = -1;
    return false;
  }

  int udp_ = -1, tcp_ = -1;
  std::uint16_t port_ = 0;
  std::thread udpThread_, tcpThread_;
};

TEST(LocalDNS, ATruncatedUDPReplyIsAskedAgainOverTCP) {
  TruncatingServer server;
  CountingNetwork net;
  auto router = newLocalNetRouter(&net, newSocketDialer(std::chrono::seconds(5), nullptr));
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(10));
  auto reply = router->exchangeUDP(ctx, server.server(), dnsQuery(0x4242, "big.lan"));
  cancel();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(dnsID(reply.value()), 0x4242);
  EXPECT_EQ(DNSBytes(reply.value().end() - 4, reply.value().end()), (DNSBytes{10, 9, 8, 7}));
}

TEST(LocalDNSOverrides, ParseTable) {
  std::string sixteen = "[", seventeen;
  for (int i = 0; i < 16; ++i) {
    sixteen += std::string(i ? "," : "") + R"({"domain":"d)" + std::to_string(i) +
               R"(.example","resolvers":["192.168.1.1"]})";
  }
  seventeen = sixteen + R"(,{"domain":"x.example","resolvers":["192.168.1.1"]}])";
  sixteen += "]";
  auto rule = [](const std::string& domain, const std::string& resolvers) {
    return R"([{"domain":")" + domain + R"(","resolvers":)" + resolvers + "}]";
  };
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"null", ""},
      {sixteen, ""},
      {seventeen, "invalid local DNS rules"},
      {std::string(16385, ' '), "invalid local DNS rules"},
      {"{}", "invalid local DNS rules"},
      {"[1]", "invalid local DNS rules"},
      {rule(" Corp.Example. ", R"(["192.168.1.1"])"), ""},
      {R"([{"DOMAIN":"a.example","Resolvers":["10.0.0.53"]}])", ""},
      {R"([{"domain":"a.example","resolvers":["10.0.0.53"]},{"domain":"A.example.","resolvers":["10.0.0.53"]}])",
       "invalid local DNS domain"},
      {rule("single", R"(["192.168.1.1"])"), "invalid local DNS domain"},
      {rule(std::string(250, 'a') + ".com", R"(["192.168.1.1"])"), "invalid local DNS domain"},
      {rule("192.168.1.1", R"(["192.168.1.1"])"), "IP is not a DNS domain"},
      {rule("::ffff:1.2.3.4", R"(["192.168.1.1"])"), "IP is not a DNS domain"},
      {rule("fd00::1", R"(["192.168.1.1"])"), "invalid local DNS domain"},
      {rule("a..example", R"(["192.168.1.1"])"), "invalid local DNS label"},
      {rule("a_b.example", R"(["192.168.1.1"])"), "invalid local DNS label"},
      {rule("-a.example", R"(["192.168.1.1"])"), "invalid local DNS label"},
      {rule("a-.example", R"(["192.168.1.1"])"), "invalid local DNS label"},
      {rule("a.example", "[]"), "invalid local DNS resolvers"},
      {rule("a.example", R"(["10.0.0.1","10.0.0.2","10.0.0.3","10.0.0.4"])"),
       "invalid local DNS resolvers"},
      {rule("a.example", R"(["8.8.8.8"])"), "local DNS requires private IPv4 resolvers"},
      {rule("a.example", R"(["fd00::53"])"), "local DNS requires private IPv4 resolvers"},
      {rule("a.example", R"(["10.203.0.1"])"), "local DNS requires private IPv4 resolvers"},
      {rule("a.example", R"(["::ffff:192.168.1.1"])"), "local DNS requires private IPv4 resolvers"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parseLocalDNSOverrides(text);
    EXPECT_EQ(parsed ? "" : parsed.error().message(), error) << text.substr(0, 120);
  }
  auto normal = parseLocalDNSOverrides(rule(" Corp.Example. ", R"(["192.168.1.1"])"));
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal.value()[0].Domain, "corp.example");
}

struct OverrideNetwork : CountingNetwork, LocalDNSOverridesSource {
  std::string LocalDNSOverrides() override { return rules; }
  std::string rules;
};

TEST(LocalDNSOverrides, TheLongestRuleWinsAndAFailedRuleGivesServfail) {
  OverrideNetwork net;
  net.rules =
      R"([{"domain":"corp.example","resolvers":["10.0.0.53"]},{"domain":"lab.corp.example","resolvers":["10.1.0.53","10.1.0.54"]}])";
  auto router = newLocalNetRouter(&net, nullptr);
  EXPECT_EQ(router->explicitServers("x.lab.corp.example"),
            (std::vector<std::string>{"10.1.0.53:53", "10.1.0.54:53"}));
  EXPECT_EQ(router->explicitServers("WIKI.corp.example."),
            (std::vector<std::string>{"10.0.0.53:53"}));
  EXPECT_FALSE(router->explicitServers("xlab.corp.example").has_value() &&
               router->explicitServers("xlab.corp.example")->size() == 2);
  EXPECT_FALSE(router->explicitServers("mycorp.example"));
  EXPECT_FALSE(router->explicitServers("www.example.com"));

  std::vector<std::string> asked;
  router->setExchange(
      [&](const Context&, const std::string& s, std::span<const std::uint8_t>) -> Exchanged {
        asked.push_back(s);
        return Error::New("refused");
      });
  auto query = dnsQuery(0xbeef, "wiki.corp.example", 1);
  query.insert(query.end(), {0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 0});  // an OPT record
  query[11] = 1;
  for (bool up : {true, false}) {
    net.up = up;
    auto answer = router->explicitAnswer(Context(), query);
    ASSERT_TRUE(answer);
    const auto& r = *answer;
    ASSERT_EQ(r.size(), query.size() - 11);
    EXPECT_EQ(dnsID(r), 0xbeef);
    EXPECT_EQ(r[2], 0x81);  // QR and the query's RD
    EXPECT_EQ(r[3], 0x82);  // RA, SERVFAIL
    EXPECT_EQ(DNSBytes(r.begin() + 4, r.begin() + 12), (DNSBytes{0, 1, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_EQ(asked, std::vector<std::string>{"10.0.0.53:53"});  // only while up
  EXPECT_FALSE(router->explicitAnswer(Context(), dnsQuery(1, "www.example.com")));
}

TEST(LocalDNSOverrides, ConfiguredRouterSkipsFreeProfilesAndCompanyDevices) {
  CountingNetwork net;
  struct ProtectingNetwork : SocketProtector, CountingNetwork {
    bool Protect(int, const sockaddr&) override { return true; }
  } host;
  const std::string grant =
      R"({"v2":true,"local_dns":[{"domain":"corp.example","resolvers":["10.0.0.53"]}]})";
  const std::string invalid = R"({"local_dns":[{"domain":"single","resolvers":["10.0.0.53"]}]})";
  protocol::Profile paid;
  paid.device_id = "0123456789abcdef0123456789abcdef";
  auto made = configuredLocalRouter(&host, nullptr, grant, paid);
  ASSERT_TRUE(made);
  ASSERT_TRUE(made.value());
  EXPECT_TRUE(made.value()->hasOverrides());
  EXPECT_EQ(configuredLocalRouter(&host, nullptr, invalid, paid).error().message(),
            "invalid local DNS domain");
  auto none = configuredLocalRouter(&host, nullptr, "not json", paid);
  ASSERT_TRUE(none && none.value());
  EXPECT_FALSE(none.value()->hasOverrides());

  protocol::Profile free = paid;
  free.profile_type = "free";
  protocol::Profile company = paid;
  company.device_id = "C0B0C0B0456789abcdef0123456789ab";
  for (const auto* profile : {&free, &company}) {
    auto skipped = configuredLocalRouter(&host, nullptr, invalid, *profile);
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(skipped.value());
  }
  EXPECT_FALSE(splitCompanyDevice("c0b0c0b0"));
  EXPECT_TRUE(splitCompanyDevice("c0b0c0b0c0b0c0b0c0b0c0b0c0b0c0b0"));
}

// A local DNS connection over a tunnel connection (a MemConn the test
// answers), with a router whose local servers are scripted.
struct DNSConnBed {
  explicit DNSConnBed(std::string servers = "192.168.1.1") {
    net.servers = std::move(servers);
    router = newLocalNetRouter(&net, nullptr);
    router->setExchange([this](const Context&, const std::string& server,
                               std::span<const std::uint8_t> q) -> Exchanged {
      std::lock_guard lock(mu);
      asked.push_back(server + " " + *dnsQueryName(q));
      if (localAnswer) return localAnswer(DNSBytes(q.begin(), q.end()));
      return Error::New("no answer");
    });
    upstream = std::make_shared<MemConn>();
    conn = std::dynamic_pointer_cast<localDNSConn>(newLocalDNSConn(router, upstream));
  }
  DNSBytes read(std::chrono::milliseconds within = 10s) {
    conn->SetReadDeadline(ConnClock::now() + within);
    std::vector<std::uint8_t> buf(4096);
    auto n = conn->Read(buf);
    if (!n) return {};
    buf.resize(n.value());
    return buf;
  }
  std::vector<std::string> askedLocally() {
    std::lock_guard lock(mu);
    return asked;
  }
  CountingNetwork net;
  localNetRouterPtr router;
  std::shared_ptr<MemConn> upstream;
  std::shared_ptr<localDNSConn> conn;
  std::function<Exchanged(DNSBytes)> localAnswer;
  std::mutex mu;
  std::vector<std::string> asked;
};

TEST(LocalDNSConn, LocalNamesAreAnsweredByTheNetworksOwnServer) {
  DNSConnBed bed;
  bed.localAnswer = [](DNSBytes q) -> Exchanged { return dnsReply(q, 0); };
  const auto query = dnsQuery(11, "printer");
  ASSERT_TRUE(bed.conn->Write(query));
  EXPECT_EQ(bed.read(), dnsReply(query, 0));
  EXPECT_EQ(bed.askedLocally(), std::vector<std::string>{"192.168.1.1:53 printer"});
  EXPECT_FALSE(bed.conn->pumping());  // the tunnel never saw it

  // A public name goes to the tunnel unchanged.
  const auto pub = dnsQuery(12, "www.example.com");
  ASSERT_TRUE(bed.conn->Write(pub));
  EXPECT_EQ(bed.upstream->waitWritten(1), std::vector<DNSBytes>{pub});
  bed.upstream->deliver(dnsReply(pub, 0));
  EXPECT_EQ(bed.read(), dnsReply(pub, 0));
}

TEST(LocalDNSConn, WithOnlyPublicServersOrNoAnswerLocalNamesGoToTheTunnel) {
  for (const char* servers : {"8.8.8.8,1.1.1.1", "192.168.1.1"}) {
    DNSConnBed bed(servers);  // the private server answers nothing
    const auto query = dnsQuery(21, "printer.lan");
    ASSERT_TRUE(bed.conn->Write(query));
    EXPECT_EQ(bed.upstream->waitWritten(1), std::vector<DNSBytes>{query}) << servers;
  }
}

TEST(LocalDNSConn, ANetworkSuffixNameIsAskedLocallyOnlyAfterTheTunnelsNXDOMAIN) {
  struct Case {
    int tunnelRcode;
    std::optional<int> localRcode;  // none: the local server fails
    int delivered;
  };
  const Case cases[] = {{3, 0, 0}, {3, 3, 3}, {3, std::nullopt, 3}, {0, 0, 0}};
  for (const auto& c : cases) {
    DNSConnBed bed;
    bed.localAnswer = [&](DNSBytes q) -> Exchanged {
      if (!c.localRcode) return Error::New("timeout");
      auto r = dnsReply(q, *c.localRcode);
      r.push_back(0xaa);  // tells the local reply from the tunnel's
      return r;
    };
    const auto query = dnsQuery(31, "wiki.corp.example");
    ASSERT_TRUE(bed.conn->Write(query));
    EXPECT_EQ(bed.upstream->waitWritten(1), std::vector<DNSBytes>{query});
    EXPECT_EQ(bed.conn->pendingAfter(), 1u);
    bed.upstream->deliver(dnsReply(query, c.tunnelRcode));
    const auto reply = bed.read();
    ASSERT_GE(reply.size(), 12u);
    EXPECT_EQ(dnsRcode(reply), c.delivered);
    const bool local = reply.back() == 0xaa;
    EXPECT_EQ(local, c.tunnelRcode == 3 && c.localRcode == 0);
    EXPECT_EQ(bed.conn->pendingAfter(), 0u);
    EXPECT_EQ(bed.askedLocally().size(), c.tunnelRcode == 3 ? 1u : 0u);
  }
}

TEST(LocalDNSConn, AnOverriddenNameWithTheNetworkDownGetsServfail) {
  OverrideNetwork net;
  net.rules = R"([{"domain":"corp.example","resolvers":["10.0.0.53"]}])";
  net.up = false;
  auto router = newLocalNetRouter(&net, nullptr);
  auto upstream = std::make_shared<MemConn>();
  auto conn = newLocalDNSConn(router, upstream);
  const auto query = dnsQuery(41, "wiki.corp.example");
  ASSERT_TRUE(conn->Write(query));
  conn->SetReadDeadline(ConnClock::now() + 10s);
  std::vector<std::uint8_t> buf(512);
  auto n = conn->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf[3], 0x82);
  EXPECT_EQ(dnsID(buf), 41);
  // With the split dialer answering overrides, the query goes on to it.
  router->setOverridesInDialer(true);
  ASSERT_TRUE(conn->Write(query));
  EXPECT_EQ(upstream->waitWritten(1), std::vector<DNSBytes>{query});
}

TEST(LocalDNSConn, DeadlinesCloseAndTheReplyQueue) {
  DNSConnBed bed;
  std::vector<std::uint8_t> buf(512);
  bed.conn->SetReadDeadline(ConnClock::now() + 100ms);
  EXPECT_EQ(bed.conn->Read(buf).error(), protocol::ErrTimeout);
  EXPECT_EQ(bed.conn->Read(buf).error(), protocol::ErrTimeout);  // the deadline stays past

  // A full queue of 32 drops what comes next: the 33rd, and a 34th whose
  // taking shows that the pump is done with the 33rd.
  const auto pub = dnsQuery(1, "www.example.com");
  ASSERT_TRUE(bed.conn->Write(pub));
  auto reply = [&](int i) {
    return dnsReply(dnsQuery(static_cast<std::uint16_t>(100 + i), "www.example.com"), 0);
  };
  for (int i = 0; i < 32; ++i) bed.upstream->deliver(reply(i));
  ASSERT_TRUE(bed.upstream->waitDrained());
  bed.upstream->deliver(reply(32));
  ASSERT_TRUE(bed.upstream->waitDrained());
  bed.upstream->deliver(reply(33));
  ASSERT_TRUE(bed.upstream->waitDrained());
  EXPECT_EQ(bed.conn->queued(), 32u);
  for (int i = 0; i < 32; ++i) {
    auto r = bed.read();
    ASSERT_GE(r.size(), 12u) << i;
    EXPECT_EQ(dnsID(r), 100 + i);
  }

  bed.conn->Close();
  EXPECT_EQ(bed.conn->Write(pub).error(), protocol::ErrClosed);
  bed.conn->SetReadDeadline(ConnClock::time_point{});
  EXPECT_FALSE(bed.conn->Read(buf));
  EXPECT_TRUE(bed.upstream->closed());
}

}  // namespace
}  // namespace orvix::tunnel::testing

namespace orvix::tunnel::testing {
namespace {

TEST(EgressDNS, WithIPv6DownAAAAQueriesGetAnEmptyAnswerAndAQueriesPass) {
  auto now = egressTracker::Clock::time_point(std::chrono::hours(1000));
  egressTracker tracker([&] { return now; });
  tracker.observe(false, true);
  for (int i = 0; i < 3; ++i) tracker.observe(true, false);
  ASSERT_TRUE(tracker.verdict(true));

  DNSConnBed bed;
  bed.router->setEgress(&tracker);
  auto aaaa = dnsQuery(0x6666, "www.example.com", 28);
  aaaa[11] = 1;  // an OPT record, not copied
  aaaa.insert(aaaa.end(), {0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(bed.conn->Write(aaaa));
  const auto empty = bed.read();
  ASSERT_EQ(empty.size(), aaaa.size() - 11);
  EXPECT_EQ(dnsID(empty), 0x6666);
  EXPECT_EQ(empty[2], 0x81);
  EXPECT_EQ(empty[3], 0x80);
  EXPECT_EQ(DNSBytes(empty.begin() + 4, empty.begin() + 12), (DNSBytes{0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(bed.conn->pumping());
  const auto a = dnsQuery(0x6667, "www.example.com", 1);
  ASSERT_TRUE(bed.conn->Write(a));
  EXPECT_EQ(bed.upstream->waitWritten(1), std::vector<DNSBytes>{a});

  // The reply's own checks: type and the question's end.
  EXPECT_FALSE(emptyAddressReply(a, a.size(), 28));
  EXPECT_FALSE(emptyAddressReply(DNSBytes(15, 0), 15, 28));
  auto flags = dnsQuery(1, "x.example", 28);
  flags[2] = 0x87;  // AA, TC and RD set
  EXPECT_EQ((*emptyAddressReply(flags, flags.size(), 28))[2], 0x81);
}

}  // namespace
}  // namespace orvix::tunnel::testing
