#include "core/protocol/orvix2/family_dialer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/strand_loop.h"

namespace orvix::orvix2 {
namespace {

using namespace std::chrono_literals;
using Clock = FamilyDialer::Clock;

const std::string kV4 = "203.0.113.5:22";
const std::string kV6 = "[2001:db8::5]:22";

// A dialer over both families on a clock the test moves.
struct Fixture {
  Fixture(std::string v4 = kV4, std::string v6 = kV6) {
    d.V4 = std::move(v4);
    d.V6 = std::move(v6);
    d.Now = [this] { return now; };
    d.OnReport = [this](const std::string& f, const Error& e) { reports.emplace_back(f, e); };
  }
  std::vector<std::string> bad() {
    auto b = d.Bad();
    std::sort(b.begin(), b.end());
    return b;
  }
  FamilyDialer d;
  Clock::time_point now = Clock::time_point(1000h);
  std::vector<std::pair<std::string, Error>> reports;
};

TEST(Orvix2FamilyDialerTest, AddressesByFamily) {
  const struct {
    std::string primary, alternate, v4, v6;
  } cases[] = {
      {"203.0.113.5:22", "[2001:db8::5]:22", "203.0.113.5:22", "[2001:db8::5]:22"},
      {"[2001:db8::5]:22", "203.0.113.5:22", "203.0.113.5:22", "[2001:db8::5]:22"},
      {"node.example:22", "", "node.example:22", ""},
      {"node.example", "[2001:db8::5]:22", "", "[2001:db8::5]:22"},
      {"[::ffff:203.0.113.5]:22", "", "[::ffff:203.0.113.5]:22", ""},
      {"203.0.113.5:22", "198.51.100.7:22", "198.51.100.7:22", ""},
  };
  for (const auto& c : cases) {
    protocol::SSHConfig cfg;
    cfg.Address = c.primary;
    cfg.AlternateAddress = c.alternate;
    EXPECT_EQ(FamilyAddresses(cfg), std::pair(c.v4, c.v6)) << c.primary << " " << c.alternate;
  }
}

TEST(Orvix2FamilyDialerTest, SlotsLeanToTheirFamilyAndAvoidAMarkedOne) {
  Fixture onlyV6("", kV6);
  EXPECT_EQ(onlyV6.d.Choose(0), "v6");
  Fixture onlyV4(kV4, "");
  EXPECT_EQ(onlyV4.d.Choose(1), "v4");

  Fixture f;
  EXPECT_EQ(f.d.Choose(0), "v4");
  EXPECT_EQ(f.d.Choose(1), "v6");
  EXPECT_EQ(f.d.Choose(2), "v4");
  f.d.Report("v4", Error::New("connect: timed out"));
  for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(f.d.Choose(slot), "v6") << slot;
  f.d.Report("v6", Error::New("connect: timed out"));
  EXPECT_EQ(f.bad(), (std::vector<std::string>{"v4", "v6"}));
  EXPECT_EQ(f.d.Choose(0), "v4");
  EXPECT_EQ(f.d.Choose(1), "v6");
  // A success clears the mark at once.
  f.d.Report("v4", {});
  EXPECT_EQ(f.bad(), std::vector<std::string>{"v6"});
  EXPECT_EQ(f.d.Choose(1), "v4");
}

TEST(Orvix2FamilyDialerTest, ProbesBackOffFrom30sTo300s) {
  Fixture f;
  const Error down = Error::New("connect: network unreachable");
  f.d.Report("v6", down);
  const auto start = f.now;
  EXPECT_FALSE(f.d.ProbeDue());
  // A second failure while marked changes neither due time nor interval.
  f.now += 10s;
  f.d.Report("v6", down);
  f.now = start + 29s;
  EXPECT_FALSE(f.d.ProbeDue());
  std::vector<Clock::duration> gaps;
  Clock::time_point failedAt = start;
  for (int probe = 0; probe < 6; ++probe) {
    // Due exactly the interval after the last failure, in steps of 1 s.
    while (!f.d.ProbeDue()) {
      f.now += 1s;
      ASSERT_LT(f.now - failedAt, 400s);
    }
    gaps.push_back(f.now - failedAt);
    // Being probed: not due again.
    EXPECT_FALSE(f.d.ProbeDue());
    f.now += 2s;  // the probe's own dial time
    failedAt = f.now;
    f.d.ProbeDone("v6", down);
  }
  EXPECT_EQ(gaps, (std::vector<Clock::duration>{30s, 60s, 120s, 240s, 300s, 300s}));
  // A probe that succeeds clears mark, interval and probing flag.
  while (!f.d.ProbeDue()) f.now += 1s;
  f.d.ProbeDone("v6", {});
  EXPECT_TRUE(f.bad().empty());
  f.d.Report("v6", down);
  f.now += 30s;
  EXPECT_EQ(f.d.ProbeDue(), "v6");  // back to the first interval
}

TEST(Orvix2FamilyDialerTest, WhatMarksAFamilyOut) {
  const struct {
    const char* what;
    Error err;
    bool marks;
  } cases[] = {
      {"a connect failure", Error::New("dial tcp: refused"), true},
      {"a time-out", ErrDeadlineExceeded(), true},
      {"no protocol v2", Error::Wrap("carrier 1", ErrUnsupported), false},
      {"session lost", ErrSessionLost, false},
      {"no free session slot", Error::Wrap("carrier 2", errNoSlot), false},
      {"a session error", SessionError(66), false},
      {"policy denied", Error::FromCode(Code::PolicyDenied), false},
      {"authorization expired", Error::FromCode(Code::AuthorizationExpired), false},
      {"access revoked", Error::FromCode(Code::AccessRevoked), false},
      {"limit exceeded", Error::FromCode(Code::LimitExceeded), true},
      {"cancelled", ErrCanceled(), false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.d.Report("v4", c.err);
    EXPECT_EQ(!f.bad().empty(), c.marks) << c.what;
    EXPECT_EQ(f.reports.size(), c.marks ? 1u : 0u) << c.what;
  }
  Fixture f;
  for (const std::string family : {"", "v5", "V4"}) f.d.Report(family, Error::New("x"));
  EXPECT_TRUE(f.bad().empty());
  EXPECT_TRUE(f.reports.empty());
  // One family only: never marked out, but still reported.
  Fixture single(kV4, "");
  single.d.Report("v4", Error::New("dial tcp: refused"));
  EXPECT_TRUE(single.bad().empty());
  EXPECT_EQ(single.reports.size(), 1u);
}

TEST(Orvix2FamilyDialerTest, MarkOutFromOutsideKnowledge) {
  Fixture f;
  f.d.MarkOut("v6", -5s);
  EXPECT_EQ(f.d.ProbeDue(), "v6");
  Fixture g;
  g.d.MarkOut("v6", 40s);
  g.d.MarkOut("v4", 0s);  // never both by this path
  EXPECT_EQ(g.bad(), std::vector<std::string>{"v6"});
  g.now += 39s;
  EXPECT_FALSE(g.d.ProbeDue());
  g.now += 1s;
  EXPECT_EQ(g.d.ProbeDue(), "v6");
  // The interval after a failed probe doubles from the first one.
  g.d.ProbeDone("v6", Error::New("down"));
  g.now += 59s;
  EXPECT_FALSE(g.d.ProbeDue());
  g.now += 1s;
  EXPECT_EQ(g.d.ProbeDue(), "v6");
  Fixture single(kV4, "");
  single.d.MarkOut("v4", 0s);
  EXPECT_TRUE(single.bad().empty());
}

TEST(Orvix2FamilyDialerTest, DialsTheChosenFamilysAddressAlone) {
  tolvan::test::StrandLoop loop;
  Fixture f;
  f.d.Base.AlternateAddress = "ignored:22";
  std::vector<std::pair<std::string, std::string>> dialled;
  f.d.dialSSH = [&](Context, protocol::SSHConfig cfg) -> asio::awaitable<Result<SSHCarrierPtr>> {
    dialled.emplace_back(cfg.Address, cfg.AlternateAddress);
    co_return Error::New("refused");
  };
  auto a = loop.run(f.d.Dial(Context::Background(), 1));
  EXPECT_EQ(a.name, "v6");
  EXPECT_EQ(a.err.message(), "refused");
  auto b = loop.run(f.d.DialFamily(Context::Background(), "anything"));
  EXPECT_EQ(b.name, "anything");
  EXPECT_EQ(dialled, (std::vector<std::pair<std::string, std::string>>{{kV6, ""}, {kV4, ""}}));
  Fixture single(kV4, "");
  auto none = loop.run(single.d.DialFamily(Context::Background(), "v6"));
  EXPECT_TRUE(none.err == ErrNoFamilyAddress);
  EXPECT_EQ(none.err.message(), "orvix2: no address in that family");
}

}  // namespace
}  // namespace orvix::orvix2
