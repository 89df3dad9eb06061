// The v2 client on a clock the test drives: the first-dial race, the start
// exchange's limit, slot supervision, the watch and parking, against a small
// node that answers handshakes over in-memory carriers.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>

#include "core/protocol/orvix2/client.h"
#include "core/protocol/orvix2/ctrl.h"
#include "core/protocol/orvix2/frame_io.h"
#include "tests/core/orvix2/carrier_test_support.h"

namespace orvix::orvix2::client_test {
namespace {

using protocol::Signal;
using SignalPtr = std::shared_ptr<Signal>;
using testing_support::kStart;

// Time for the client's waits, moved on by the test.
struct manualClock {
  asio::io_context& io;
  nanos t = kStart;
  double rnd = 0.5;
  struct waiter {
    nanos due;
    SignalPtr wake;
  };
  std::vector<waiter> waiters;
  std::vector<nanos> asked;

  static asio::awaitable<bool> sleepOn(manualClock* m, SignalPtr stop, nanos d) {
    auto w = Signal::make(m->io.get_executor());
    m->waiters.push_back({m->t + d, w});
    m->asked.push_back(d);
    co_return co_await protocol::waitAny(std::nullopt, stop.get(), w.get()) == 1;
  }
  clientClock clock() {
    return {[this] { return t; },
            [this](SignalPtr stop, nanos d) { return sleepOn(this, stop, d); },
            [this] { return rnd; }};
  }
  // Runs what is ready, without waiting for time to pass.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      io.restart();
      if (io.poll() == 0) {
        // Carrier and session work may sit on short real timers.
        io.restart();
        io.run_for(std::chrono::milliseconds(2));
        io.restart();
        if (io.poll() == 0) return;
      }
    }
  }
  // Runs what is ready until `done` holds; the real deadline is there for
  // faults only, as carrier and session work may wait on real timers.
  template <class Done>
  bool settleUntil(Done&& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      settle();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
    }
  }
  // Moves to each due wake-up in turn, up to `d` from now.
  void advance(nanos d) {
    const nanos target = t + d;
    for (;;) {
      settle();
      nanos next = target + 1;
      for (auto& w : waiters)
        if (!w.wake->fired() && w.due < next) next = w.due;
      if (next > target) break;
      t = next;
      for (auto& w : waiters)
        if (!w.wake->fired() && w.due <= t) w.wake->fire();
    }
    t = target;
    settle();
  }
};

// How the node answers one carrier.
enum class answer { grant, silent, sessionError, noAuthorize, otherWindow, hangUp, reset };

// A carrier stream whose transport counts the stall marks it was given; a
// muted one's node end reads on and answers nothing, as a stalled path does.
struct markingCarrier final : protocol::Carrier, stallMarkable {
  markingCarrier(protocol::CarrierPtr in, std::shared_ptr<int> marks, std::shared_ptr<bool> muted)
      : in(std::move(in)), marks(std::move(marks)), muted(std::move(muted)) {}
  protocol::CarrierPtr in;
  std::shared_ptr<int> marks;
  std::shared_ptr<bool> muted;
  void MarkStalled() override { ++*marks; }
  const asio::any_io_executor& executor() const override { return in->executor(); }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return in->Read(b); }
  asio::awaitable<Error> Write(std::span<const uint8_t> b) override { return in->Write(b); }
  Error Close() override { return in->Close(); }
  Error Abort() override { return in->Abort(); }
  void SetReadDeadline(protocol::Clock::time_point at) override { in->SetReadDeadline(at); }
  void SetWriteDeadline(protocol::Clock::time_point at) override { in->SetWriteDeadline(at); }
};

struct outcome {
  Error dialErr;  // the dial fails with it
  bool hang = false;
  answer a = answer::grant;
  uint16_t code = 0;      // for sessionError
  SignalPtr answerAfter;  // when set, the node answers the hello once it fires
};

// The node's end: every dial is recorded and answered as `plan` says.
struct fakeNode {
  asio::io_context& io;
  manualClock& clock;
  std::function<outcome(int slot, int dialNo)> plan = [](int, int) { return outcome{}; };
  struct dialed {
    int slot;
    nanos at;
  };
  std::vector<dialed> dials;
  std::vector<hello> hellos;
  std::vector<ctrlMsg> ctrl;
  std::vector<protocol::CarrierPtr> far;
  std::vector<std::shared_ptr<int>> marks;  // per dial that connected
  uint32_t carrierIDs = 0;

  CarrierDialer dialer() {
    return [this](Context ctx, int slot) { return dial(this, std::move(ctx), slot); };
  }

  static asio::awaitable<carrierDial> dial(fakeNode* n, Context ctx, int slot) {
    n->dials.push_back({slot, n->clock.t});
    const outcome o = n->plan(slot, static_cast<int>(n->dials.size()) - 1);
    if (o.dialErr) co_return carrierDial{nullptr, "v4", o.dialErr};
    if (o.hang) {
      auto done = Signal::whenDone(n->io.get_executor(), ctx);
      co_await protocol::waitAny(std::nullopt, done.get());
      co_return carrierDial{nullptr, "v4", ctx.Err()};
    }
    auto [near, farEnd] = protocol::makeMemoryCarrierPair(n->io.get_executor(), 1 << 20);
    n->far.push_back(farEnd);
    n->marks.push_back(std::make_shared<int>(0));
    auto muted = std::make_shared<bool>(false);
    asio::co_spawn(n->io, serve(n, farEnd, o, muted), asio::detached);
    co_return carrierDial{std::make_shared<markingCarrier>(near, n->marks.back(), muted), "v4",
                          Error()};
  }

  // Answers probes, acknowledges stream 0 and hands its control messages to
  // `ctrlMsgs` (on the first carrier only); while `muted`, only reads.
  static asio::awaitable<void> drain(fakeNode* n, protocol::CarrierPtr c, bool first, outcome o,
                                     std::shared_ptr<bool> muted) {
    std::array<uint8_t, headerSize> hdr;
    std::vector<uint8_t> in;
    uint32_t seq = 0;
    for (;;) {
      auto fr = co_await readFrameAsync(*c, hdr, true);
      if (!fr) co_return;
      if (*muted) continue;
      const frame& f = fr.value();
      if (f.type == fProbe) {
        co_await writeFrameAsync(*c, fProbeAck, f.payload);
        continue;
      }
      if (f.type != fChunk || getU32(f.payload.data()) != 0) continue;
      ackFrame a;
      a.cum = getU32(f.payload.data() + 4) + 1;
      a.window = 1 << 22;
      co_await writeFrameAsync(*c, fAck, encodeAck(a));
      if (!first) continue;
      in.insert(in.end(), f.payload.begin() + chunkFields, f.payload.end());
      while (in.size() >= ctrlHeader && in.size() >= ctrlHeader + getU16(in.data() + 2)) {
        const size_t len = getU16(in.data() + 2);
        ctrlMsg m{static_cast<ctrlType>(in[0]), getU32(in.data() + 4),
                  std::vector<uint8_t>(in.begin() + ctrlHeader, in.begin() + ctrlHeader + len)};
        in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(ctrlHeader + len));
        n->ctrl.push_back(m);
        if (m.t == cSession && o.a != answer::noAuthorize) {
          ctrlMsg ok{cAuthorized, 0, {}};
          const std::string body = R"({"policy_generation":1,"lease_seconds":60})";
          ok.payload.assign(body.begin(), body.end());
          std::vector<uint8_t> p(12);
          putU32(p.data(), 0);
          putU32(p.data() + 4, seq++);
          putU32(p.data() + 8, 1);
          auto e = encodeCtrl(ok);
          p.insert(p.end(), e.begin(), e.end());
          co_await writeFrameAsync(*c, fChunk, p);
        }
      }
    }
  }

  static asio::awaitable<void> serve(fakeNode* n, protocol::CarrierPtr c, outcome o,
                                     std::shared_ptr<bool> muted) {
    std::array<uint8_t, headerSize> hdr;
    auto f = co_await readFrameAsync(*c, hdr, false);
    if (!f || f.value().type != fHello) co_return;
    auto h = decodeHello(std::string(f.value().payload.begin(), f.value().payload.end()));
    if (!h) co_return;
    n->hellos.push_back(h.value());
    if (o.answerAfter) co_await protocol::waitAny(std::nullopt, o.answerAfter.get());
    if (o.a == answer::silent) {
      std::vector<uint8_t> buf(4096);
      while (true) {
        const auto n = co_await c->Read(buf);
        if (!n) break;
      }
      co_return;
    }
    if (o.a == answer::hangUp || o.a == answer::reset) {
      o.a == answer::reset ? c->Abort() : c->Close();
      co_return;
    }
    if (o.a == answer::sessionError) {
      uint8_t code[2] = {uint8_t(o.code >> 8), uint8_t(o.code)};
      co_await writeFrameAsync(*c, fSessionError, code);
      co_return;
    }
    settings s;
    s.Protocol = kProtocolName;
    s.Major = 2;
    s.SessionState = h.value().Join ? "joined" : "new";
    s.SessionID = h.value().SessionID;
    s.Generation = h.value().Generation;
    s.CarrierID = ++n->carrierIDs;
    for (const auto& feature : h.value().Features)
      if (feature == "m4" || feature == "resume" || feature == "standby")
        s.Features.push_back(feature);
    s.MaxChunk = h.value().MaxChunk;
    s.MaxDatagram = h.value().MaxDatagram;
    s.StreamWindow = h.value().StreamWindow / (o.a == answer::otherWindow ? 2 : 1);
    s.ConnectionWindow = h.value().ConnectionWindow;
    s.MaxFlows = h.value().MaxFlows;
    s.UDPIdleMS = 60000;
    s.IdleProbeMS = 15000;
    s.SessionGraceMS = 60000;
    const std::string json = s.toJSON();
    co_await writeFrameAsync(*c, fSettings,
                             {reinterpret_cast<const uint8_t*>(json.data()), json.size()});
    auto ready = co_await readFrameAsync(*c, hdr, false);
    if (!ready) co_return;
    co_await drain(n, c, !h.value().Join, o, std::move(muted));
  }

  // Forgets every dial, for the next case of a table.
  void reset() {
    plan = [](int, int) { return outcome{}; };
    dials.clear();
    hellos.clear();
    ctrl.clear();
    far.clear();
    marks.clear();
  }

  std::vector<int> slotsDialled() const {
    std::vector<int> out;
    for (auto& d : dials) out.push_back(d.slot);
    return out;
  }
};

class ClientTest : public ::testing::Test {
 protected:
  asio::io_context io;
  manualClock clock{io};
  fakeNode node{io, clock};
  std::vector<std::string> journal;

  ClientConfig config(int carriers) {
    ClientConfig cfg;
    cfg.Carriers = carriers;
    cfg.Dial = node.dialer();
    cfg.Time = clock.clock();
    cfg.Session.Logf = [this](const std::string& l) { journal.push_back(l); };
    return cfg;
  }

  // Starts Dial; its result lands in `result` once it returns.
  std::optional<Result<ClientPtr>> result;
  void dial(ClientConfig cfg) {
    result.reset();
    asio::co_spawn(
        io,
        [](ClientTest* t, ClientConfig cfg) -> asio::awaitable<void> {
          t->result = co_await Dial(Context::Background(), std::move(cfg));
        }(this, std::move(cfg)),
        asio::detached);
    clock.settle();
  }
  ClientPtr client() {
    EXPECT_TRUE(result && *result) << (result && !*result ? result->error().message() : "none");
    return result && *result ? result->value() : nullptr;
  }
  bool journalHas(const std::string& part) const {
    for (auto& l : journal)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  void TearDown() override {
    if (result && *result) {
      ClientPtr c = result->value();
      auto closed = std::make_shared<bool>(false);
      asio::co_spawn(
          io,
          [](ClientPtr c, std::shared_ptr<bool> closed) -> asio::awaitable<void> {
            co_await c->Close();
            *closed = true;
          }(c, closed),
          asio::detached);
      EXPECT_TRUE(clock.settleUntil([&] { return *closed; })) << "the client never closed";
    }
    result.reset();
    node.far.clear();
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }
};

TEST(ClientHello, FlowsTokenAndLimits) {
  const struct {
    uint32_t maxFlows;
    uint32_t field;
    const char* token;  // nullptr: none
  } cases[] = {{8192, 4096, "flows-8192"},
               {5000, 4096, "flows-5000"},
               {20000, 4096, "flows-8192"},
               {4096, 4096, nullptr},
               {100, 100, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxFlows);
    ClientConfig cfg;
    cfg.Limits = DefaultLimits();
    cfg.Limits.MaxFlows = c.maxFlows;
    std::array<uint8_t, 16> id{};
    id[0] = 0xab;
    const hello h = helloRole(cfg, id, 3, true, "standby");
    EXPECT_EQ(h.MaxFlows, c.field);
    std::vector<std::string> want = {"m4", "dgram-dup", "resume", "credit"};
    if (c.token) want.push_back(c.token);
    EXPECT_EQ(h.Features, want);
    EXPECT_EQ(h.SessionID, "ab000000000000000000000000000000");
    EXPECT_EQ(h.CarrierSeq, 3u);
    EXPECT_TRUE(h.Join);
    EXPECT_EQ(h.CarrierRole, "standby");
  }
}

TEST(ClientStats, SummaryLineAndRates) {
  Stats st;
  CarrierStats a, b;
  a.ID = 1, a.State = "healthy", a.SRTTMS = 38, a.RateKbps = 5200;
  b.ID = 2, b.State = "healthy", b.SRTTMS = 41, b.RateKbps = 870;
  st.Carriers = {a, b};
  st.Streams = 12;
  st.Assocs = 3;
  EXPECT_EQ(st.Summary(2),
            "ORVIX/2 2/2 c1=healthy/38ms/5.2M c2=healthy/41ms/870k flows=12/3 rtx=0 resumes=0 "
            "dup=0.0%/0");
  // A draining carrier is listed but not counted; a stalled one shows how
  // long; a held standby carrier and a stalled one; standby events.
  CarrierStats draining = a, stalled = b, held, sbStalled;
  draining.Draining = true;
  stalled.State = "stalled", stalled.StalledMS = 2500;
  held.ID = 3, held.State = "healthy", held.Role = "standby";
  sbStalled.ID = 4, sbStalled.State = "stalled", sbStalled.Role = "standby";
  sbStalled.StalledMS = 1000;
  st.Carriers = {draining, stalled, held, sbStalled};
  st.Blackouts = 1;
  st.StandbyFires = 2;
  EXPECT_EQ(st.Summary(8),
            "ORVIX/2 0/8 c1=healthy/38ms/5.2M c2=stalled(2.5s) sb=held sb=stalled(1.0s) "
            "flows=12/3 rtx=0 resumes=0 dup=0.0%/0 blackouts=1 fires=2");
  for (auto [kbps, text] : std::vector<std::pair<int64_t, std::string>>{
           {0, "0k"}, {999, "999k"}, {1000, "1.0M"}, {1250, "1.2M"}, {1350, "1.4M"}})
    EXPECT_EQ(rateText(kbps), text) << kbps;
  // Empty counters and flags stay out of the record.
  const std::string json = st.toJSON();
  EXPECT_EQ(json.rfind(R"({"protocol":"ORVIX/2","session":"","carriers":[{"id":1,)", 0), 0u)
      << json;
  EXPECT_EQ(json.find("credit"), std::string::npos);
  EXPECT_NE(json.find(R"("blackouts":1,"standby_fires":2,"max_flows":0)"), std::string::npos)
      << json;
}

TEST(ClientErrors, TerminalAndHandshakeMapping) {
  EXPECT_TRUE(terminal(Error::FromCode(Code::PolicyDenied)));
  EXPECT_TRUE(terminal(Error::Wrap("x", Error::FromCode(Code::AccessRevoked))));
  EXPECT_TRUE(terminal(Error::FromCode(Code::AuthorizationExpired)));
  EXPECT_FALSE(terminal(Error::FromCode(Code::LimitExceeded)));
  EXPECT_FALSE(terminal(ErrUnsupported));
  EXPECT_TRUE(handshakeError(SessionError(64)).Is(ErrSessionLost));
  EXPECT_TRUE(handshakeError(SessionError(65)).Is(ErrSessionLost));
  EXPECT_EQ(handshakeError(SessionError(7)).code(), Code::LimitExceeded);
}

// A caller's own features without a chunk size get the default list, the
// standby feature once, and the first carrier's hello is the only "new".
TEST_F(ClientTest, DialJoinsEverySlotWithItsOwnSequence) {
  ClientConfig cfg = config(4);
  cfg.Limits.Features = {"mine"};
  cfg.Limits.RoutingRevision = 9;
  cfg.Standby = true;
  dial(cfg);
  ClientPtr c = client();
  ASSERT_TRUE(c);
  EXPECT_EQ(node.slotsDialled(), (std::vector<int>{0, 1, 2, 3}));
  clock.settle();
  ASSERT_GE(node.hellos.size(), 4u);
  EXPECT_FALSE(node.hellos[0].Join);
  EXPECT_EQ(node.hellos[0].CarrierSeq, 0u);
  EXPECT_EQ(node.hellos[0].RoutingRevision, 9u);
  EXPECT_EQ(node.hellos[0].Features, (std::vector<std::string>{"m4", "dgram-dup", "resume",
                                                               "credit", "standby", "flows-8192"}));
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(node.hellos[i].Join);
    EXPECT_EQ(node.hellos[i].CarrierSeq, 1u);
  }
  EXPECT_EQ(c->s->CarrierCount(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(c->slot(i)) << i;
  const std::string summary = c->Summary();
  EXPECT_EQ(summary.rfind("ORVIX/2 4/4 c1=", 0), 0u) << summary;
  const std::string json = c->Stats().toJSON();
  EXPECT_NE(json.find(R"("streams":0,"assocs":0)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("carrier_joins":4)"), std::string::npos) << json;
  // cCapabilities then cSession, announcing four carriers.
  ASSERT_GE(node.ctrl.size(), 2u);
  EXPECT_EQ(node.ctrl[0].t, cCapabilities);
  EXPECT_EQ(node.ctrl[1].t, cSession);
}

// The second attempt: 3 s after the first when the first hangs, at once
// after an ordinary failure, never with one carrier; a refusal or a node
// without v2 ends the race at once.
TEST_F(ClientTest, FirstDialRace) {
  {
    SCOPED_TRACE("head start");
    node.plan = [](int, int n) { return n < 2 ? outcome{.a = answer::silent} : outcome{}; };
    dial(config(2));
    EXPECT_FALSE(result);
    EXPECT_EQ(node.dials.size(), 2u);
    clock.advance(firstHead - kMilli);
    EXPECT_EQ(node.dials.size(), 2u);
    clock.advance(kMilli);
    ASSERT_EQ(node.dials.size(), 4u);
    EXPECT_EQ(node.dials[2].slot, 1);  // attempt 1 dials its own slot first
    EXPECT_EQ(node.dials[2].at, kStart + firstHead);
    ASSERT_TRUE(client());
    TearDown();
  }
  const struct {
    const char* name;
    int carriers;
    Error err;
    size_t dials;
    bool lost;  // the caller sees ErrSessionLost
  } cases[] = {
      {"ordinary failure", 2, Error::FromCode(Code::ConnectTimeout), 4, false},
      {"one carrier", 1, Error::FromCode(Code::ConnectTimeout), 1, false},
      {"refused", 2, Error::FromCode(Code::AccessRevoked), 2, false},
      {"no v2", 2, ErrUnsupported, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.dials.clear();
    clock.asked.clear();
    node.plan = [err = c.err](int, int) { return outcome{.dialErr = err}; };
    const nanos from = clock.t;
    dial(config(c.carriers));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().Is(c.err)) << result->error().message();
    EXPECT_EQ(node.dials.size(), c.dials);
    // Nothing waited for the head start.
    EXPECT_EQ(clock.t, from);
    for (auto& d : node.dials) EXPECT_EQ(d.at, from);
  }
  {
    SCOPED_TRACE("session errors");
    for (const auto& [sessionCode, want] :
         std::vector<std::pair<uint16_t, Error>>{{64, ErrSessionLost},
                                                 {65, ErrSessionLost},
                                                 {7, Error::FromCode(Code::LimitExceeded)}}) {
      // A copy: clang captures no structured binding.
      const uint16_t code = sessionCode;
      node.plan = [code](int, int) { return outcome{.a = answer::sessionError, .code = code}; };
      dial(config(1));
      ASSERT_TRUE(result);
      ASSERT_FALSE(*result);
      EXPECT_TRUE(result->error().Is(want)) << code << ": " << result->error().message();
    }
  }
}

// A start exchange the node leaves unanswered fails after 6 s with cGoAway
// code 13 sent first.
TEST_F(ClientTest, UnansweredStartSendsGoAwayAndFails) {
  node.plan = [](int, int) { return outcome{.a = answer::noAuthorize}; };
  dial(config(1));
  EXPECT_FALSE(result);
  clock.advance(startLimit - kMilli);
  EXPECT_FALSE(result);
  clock.advance(kMilli);
  // The announcement gets its real 150 ms before the session ends.
  ASSERT_TRUE(clock.settleUntil([&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(ErrDeadlineExceeded())) << result->error().message();
  ASSERT_EQ(node.marks.size(), 1u);
  EXPECT_EQ(*node.marks[0], 1);  // a time-out: its port is marked
  bool goAway = false;
  for (auto& m : node.ctrl)
    if (m.t == cGoAway && m.payload.size() >= 2 && getU16(m.payload.data()) == 13) goAway = true;
  EXPECT_TRUE(goAway);
}

// A slot whose redials keep failing backs off 0.5 s doubling to 8 s, with
// up to half again of jitter.
TEST_F(ClientTest, RedialsBackOff) {
  for (double rnd : {0.0, 1.0}) {
    SCOPED_TRACE(rnd);
    clock.rnd = rnd;
    node.dials.clear();
    node.plan = [](int slot, int n) {
      return slot == 1 && n >= 2 ? outcome{.dialErr = Error::FromCode(Code::Unreachable)}
                                 : outcome{};
    };
    dial(config(2));
    ClientPtr c = client();
    ASSERT_TRUE(c);
    // Slot 1's carrier dies: it redials, and keeps failing.
    c->s->carrierLost(*c->slot(1), errRetired);
    clock.settle();
    std::vector<nanos> waits;
    for (int i = 0; i < 5; ++i) {
      const size_t before = node.dials.size();
      const nanos from = node.dials.back().at;
      while (node.dials.size() == before) clock.advance(50 * kMilli);
      waits.push_back(node.dials.back().at - from);
    }
    const nanos base[] = {500 * kMilli, kSecond, 2 * kSecond, 4 * kSecond, 8 * kSecond};
    ASSERT_EQ(waits.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      const nanos want = base[i] + static_cast<nanos>(rnd * static_cast<double>(base[i] / 2));
      // The test moves in steps of 50 ms.
      EXPECT_GE(waits[i], want) << i;
      EXPECT_LT(waits[i], want + 50 * kMilli) << i;
    }
    EXPECT_TRUE(journal.empty() || !journalHas("join failed"));
    TearDown();
  }
}

// The watch: a carrier stalled past StallReplace is replaced while another
// lives; with every carrier stalled the blackout rule dials fresh ones
// alongside after twice that; without any carrier the session fails after
// the grace. The session's clock and the client's are apart, as the wall
// clock and a steady one are.
TEST_F(ClientTest, WatchReplacesBlackoutsAndGivesUp) {
  ClientConfig cfg = config(2);
  cfg.StallReplace = 4 * kSecond;
  cfg.Session.clock = [this] { return clock.t + 1000 * kSecond; };
  dial(cfg);
  ClientPtr c = client();
  ASSERT_TRUE(c);
  // The node stops answering on the carrier, so that nothing it sends marks
  // the carrier heard again; the mark is stamped as the session stamps it.
  auto stall = [&](const carrierPtr& car) {
    auto marking = std::dynamic_pointer_cast<markingCarrier>(car->rwc);
    ASSERT_TRUE(marking);
    *marking->muted = true;
    clock.settle();  // what it answered before lands first
    std::lock_guard lk(c->s->mu);
    c->s->noteStall(*car, c->s->now());
  };
  carrierPtr first = c->slot(0);
  stall(first);
  clock.advance(4 * kSecond);
  EXPECT_FALSE(first->stopSignal().fired());
  clock.advance(500 * kMilli);
  // Its slot joins a replacement first and lets it go then.
  ASSERT_TRUE(clock.settleUntil([&] { return c->slot(0) && c->slot(0) != first; }));
  EXPECT_TRUE(
      journalHas("orvix2: replacing carrier " + std::to_string(first->id) + " stalled for 4s"));
  EXPECT_TRUE(clock.settleUntil([&] { return first->stopSignal().fired(); }));

  // Both stalled: none is replaced one by one; after 8 s fresh dials go
  // out beside them.
  stall(c->slot(0));
  stall(c->slot(1));
  const size_t dialsBefore = node.dials.size();
  clock.advance(8 * kSecond);
  EXPECT_EQ(node.dials.size(), dialsBefore);
  clock.advance(kSecond);
  EXPECT_TRUE(clock.settleUntil([&] { return node.dials.size() >= dialsBefore + 2; }));
  EXPECT_TRUE(journalHas("orvix2: every carrier stalled for 8s: dialling fresh ones alongside") ||
              journalHas("orvix2: every carrier stalled for 9s: dialling fresh ones alongside"));
  EXPECT_EQ(node.dials.size(), dialsBefore + 2);

  // Every dial fails and every carrier goes: 25 s later the session fails.
  node.plan = [](int, int) { return outcome{.dialErr = Error::FromCode(Code::Unreachable)}; };
  {
    std::vector<carrierPtr> all;
    {
      std::lock_guard lk(c->s->mu);
      all = c->s->carriers;
    }
    for (auto& car : all) c->s->carrierLost(*car, errRetired);
  }
  clock.advance(24 * kSecond);
  EXPECT_FALSE(c->s->Done().fired());
  clock.advance(2 * kSecond);
  EXPECT_TRUE(clock.settleUntil([&] { return c->s->Done().fired(); }));
  EXPECT_TRUE(c->s->Err().Is(ErrAllCarriersDown)) << c->s->Err().message();
}

// Make before break: six of seven carriers stall while the node, reachable
// but slow, loses each slot's first new join and takes its time over the
// next. Each stalled carrier stays until its slot's replacement has joined,
// so the session keeps carriers when the seventh is lost meanwhile, and
// ends with seven fresh ones.
TEST_F(ClientTest, StalledCarriersStayUntilTheirReplacementsJoin) {
  ClientConfig cfg = config(7);
  cfg.StallReplace = 4 * kSecond;
  cfg.Session.clock = [this] { return clock.t + 1000 * kSecond; };
  dial(cfg);
  ClientPtr c = client();
  ASSERT_TRUE(c);
  auto joins = Signal::make(io.get_executor());
  const size_t firstDials = node.dials.size();
  std::map<int, int> tries;
  node.plan = [&](int slot, int n) {
    if (static_cast<size_t>(n) < firstDials) return outcome{};
    if (++tries[slot] == 1) return outcome{.dialErr = Error::FromCode(Code::Unreachable)};
    return outcome{.answerAfter = joins};
  };
  std::vector<carrierPtr> stalled;
  for (int i = 1; i < 7; ++i) {
    stalled.push_back(c->slot(i));
    ASSERT_TRUE(stalled.back());
    auto marking = std::dynamic_pointer_cast<markingCarrier>(stalled.back()->rwc);
    ASSERT_TRUE(marking);
    *marking->muted = true;
  }
  clock.settle();
  {
    std::lock_guard lk(c->s->mu);
    for (auto& car : stalled) c->s->noteStall(*car, c->s->now());
  }
  int fewest = 7;
  auto step = [&](nanos d) {
    for (nanos t = 0; t < d; t += 500 * kMilli) {
      clock.advance(500 * kMilli);
      fewest = std::min(fewest, c->s->CarrierCount());
    }
  };
  step(5 * kSecond);
  EXPECT_EQ(fewest, 7) << "stalled carriers were let go before their replacements joined";
  // The one live carrier is lost while the joins are still under way.
  c->s->carrierLost(*c->slot(0), Error::New("read: connection reset by peer"));
  step(5 * kSecond);
  EXPECT_EQ(fewest, 6);
  for (int i = 1; i < 7; ++i) EXPECT_EQ(tries[i], 2) << "slot " << i << " tried again";
  for (auto& car : stalled) EXPECT_FALSE(car->stopSignal().fired()) << "carrier " << car->id;
  size_t replacing = 0;
  for (auto& l : journal) replacing += l.find("orvix2: replacing carrier") != std::string::npos;
  EXPECT_EQ(replacing, 6u) << "once per stalled carrier";

  joins->fire();
  ASSERT_TRUE(clock.settleUntil([&] {
    for (auto& car : stalled)
      if (!car->stopSignal().fired()) return false;
    return true;
  }));
  step(10 * kSecond);
  EXPECT_FALSE(c->s->Done().fired()) << c->s->Err().message();
  EXPECT_EQ(c->s->CarrierCount(), 7);
  for (int i = 0; i < 7; ++i) {
    carrierPtr now = c->slot(i);
    ASSERT_TRUE(now) << "slot " << i;
    EXPECT_FALSE(now->wasStalled) << "slot " << i;
    if (i > 0) {
      EXPECT_NE(now, stalled[static_cast<size_t>(i - 1)]) << "slot " << i;
    }
  }
}

// Refreshes come at 180 s + 35 s x slot; parking keeps slot 0 only and the
// others come back, staggered, when it ends.
TEST_F(ClientTest, RefreshAndParking) {
  ClientConfig cfg = config(3);
  cfg.CarrierRefresh = 180 * kSecond;
  dial(cfg);
  ClientPtr c = client();
  ASSERT_TRUE(c);
  clock.settle();
  const size_t base = node.dials.size();
  clock.advance(180 * kSecond - kMilli);
  EXPECT_EQ(node.dials.size(), base);
  clock.advance(kMilli);
  ASSERT_EQ(node.dials.size(), base + 1);
  EXPECT_EQ(node.dials.back().slot, 0);
  clock.advance(35 * kSecond);
  ASSERT_EQ(node.dials.size(), base + 2);
  EXPECT_EQ(node.dials.back().slot, 1);
  EXPECT_EQ(node.dials.back().at, kStart + 215 * kSecond);
  EXPECT_EQ(node.hellos.back().CarrierSeq, 2u);

  c->SetParked(true);
  clock.settle();
  EXPECT_TRUE(c->isParked());
  EXPECT_EQ(c->parks(), 1u);
  EXPECT_TRUE(c->slot(0));
  EXPECT_FALSE(c->slot(1));
  EXPECT_FALSE(c->slot(2));
  EXPECT_TRUE(journalHas("orvix2: parked: keeping slot 0 only"));
  // No refresh or redial while parked.
  const size_t parkedDials = node.dials.size();
  clock.advance(400 * kSecond);
  EXPECT_EQ(node.dials.size(), parkedDials);

  clock.rnd = 0;
  c->SetParked(false);
  clock.advance(150 * kMilli);
  EXPECT_TRUE(c->slot(1));
  EXPECT_FALSE(c->slot(2));
  clock.advance(150 * kMilli);
  EXPECT_TRUE(c->slot(2));
  EXPECT_TRUE(journalHas("orvix2: unparked: bringing every carrier back"));

  // Slot 0's carrier lost while parked lifts the park.
  c->SetParked(true);
  clock.settle();
  ASSERT_TRUE(c->isParked());
  c->s->carrierLost(*c->slot(0), errRetired);
  clock.settle();
  EXPECT_FALSE(c->isParked());
  EXPECT_TRUE(journalHas("orvix2: park lifted: carrier of slot 0 lost"));
}

// A joining carrier granted other windows means the node answered for
// another session: the session is lost.
TEST_F(ClientTest, JoinForAnotherSessionLosesTheSession) {
  node.plan = [](int slot, int) {
    return slot == 1 ? outcome{.a = answer::otherWindow} : outcome{};
  };
  dial(config(2));
  ClientPtr c = client();
  ASSERT_TRUE(c);
  clock.settle();
  EXPECT_TRUE(c->s->Done().fired());
  EXPECT_TRUE(c->s->Err().Is(ErrSessionLost)) << c->s->Err().message();
}

// Only a time-out or a failing stream marks a carrier's transport stalled;
// the node's answers prove the path works and leave the port alone.
TEST_F(ClientTest, OnlyTimeOutsAndBrokenStreamsMarkTheTransport) {
  const struct {
    const char* what;
    outcome join;
    bool marks;
  } joins[] = {
      {"the stream reset", {.a = answer::reset}, true},
      {"the node ended the channel", {.a = answer::hangUp}, false},
      {"a session error", {.a = answer::sessionError, .code = 66}, false},
      {"limit exceeded", {.a = answer::sessionError, .code = 7}, false},
      {"a terminal refusal", {.a = answer::sessionError, .code = 6}, false},
      {"session lost", {.a = answer::sessionError, .code = 64}, false},
      {"a join for another session", {.a = answer::otherWindow}, false},
  };
  for (const auto& j : joins) {
    node.reset();
    node.plan = [&](int slot, int) { return slot == 1 ? j.join : outcome{}; };
    dial(config(2));
    ASSERT_TRUE(client()) << j.what;
    clock.settle();
    // A join that failed plainly is redialled at once; the first one counts.
    ASSERT_GE(node.marks.size(), 2u) << j.what;
    EXPECT_EQ(*node.marks[0], 0) << j.what;
    EXPECT_EQ(*node.marks[1], j.marks ? 1 : 0) << j.what;
    TearDown();
  }

  // A carrier that stopped: marked only when its stream failed or timed out.
  const struct {
    const char* what;
    Error why;
    bool marks;
  } stops[] = {
      {"a read time-out", protocol::ErrTimeout, true},
      {"a reset", Error::New("connection reset by peer"), true},
      {"no free session slot", errNoSlot, false},
      {"the node ended the channel", protocol::ErrUnexpectedEOF, false},
      {"a malformed frame", ErrProtocol, false},
  };
  for (const auto& st : stops) {
    node.reset();
    dial(config(2));
    ClientPtr c = client();
    ASSERT_TRUE(c) << st.what;
    clock.settle();
    ASSERT_EQ(node.marks.size(), 2u) << st.what;
    carrierPtr second = c->slot(1);
    ASSERT_TRUE(second) << st.what;
    c->s->carrierLost(*second, st.why);
    clock.settle();
    EXPECT_EQ(*node.marks[1], st.marks ? 1 : 0) << st.what;
    TearDown();
  }

  // The first carrier: a handshake the node refused marks nothing (a start
  // exchange that ran out of time does, above).
  node.reset();
  node.plan = [](int, int) { return outcome{.a = answer::sessionError, .code = 7}; };
  dial(config(1));
  clock.settle();
  ASSERT_TRUE(result && !*result);
  ASSERT_EQ(node.marks.size(), 1u);
  EXPECT_EQ(*node.marks[0], 0);
}

// The racer's attempts, answered as the case says.
struct racerBed {
  asio::io_context& io;
  manualClock& clock;
  enum mode { fail, hang, succeedSecond } m = fail;
  std::vector<nanos> at;
  std::vector<Context> ctxs;
  std::optional<Racer::outcome> out;

  static asio::awaitable<Result<protocol::tcp::socket>> attempt(racerBed* b, Context ctx) {
    b->at.push_back(b->clock.t);
    b->ctxs.push_back(ctx);
    const int n = static_cast<int>(b->at.size());
    if (b->m == fail) co_return Error::New("refused " + std::to_string(n));
    if (b->m == succeedSecond && n == 2) {
      protocol::tcp::socket sock(b->io);
      sock.open(protocol::tcp::v4());
      co_return std::move(sock);
    }
    auto done = Signal::whenDone(b->io.get_executor(), ctx);
    co_await protocol::waitAny(std::nullopt, done.get());
    co_return ctx.Err();
  }
  RacerDial dial() {
    return [this](Context ctx) { return attempt(this, std::move(ctx)); };
  }
  void run(Racer r, Context ctx) {
    out.reset();
    r.Dial = dial();
    r.Time = clock.clock();
    asio::co_spawn(
        io,
        [](racerBed* b, Racer r, Context ctx) -> asio::awaitable<void> {
          b->out = co_await r.Run(ctx);
        }(this, std::move(r), std::move(ctx)),
        asio::detached);
    clock.settle();
  }
};

TEST_F(ClientTest, RacerCadenceBudgetAndAttemptsInFlight) {
  racerBed rb{io, clock};
  {
    // Every attempt refused: three, 250 ms apart; the last one's error.
    Racer r;
    r.Budget = 3;
    rb.run(r, Context::Background());
    clock.advance(500 * kMilli);
    ASSERT_TRUE(rb.out);
    EXPECT_FALSE(rb.out->conn);
    EXPECT_EQ(rb.out->attempts, 3);
    EXPECT_EQ(rb.out->err.message(), "refused 3");
    EXPECT_EQ(rb.at, (std::vector<nanos>{kStart, kStart + 250 * kMilli, kStart + 500 * kMilli}));
  }
  {
    // One attempt open at a time: each new one cancels the one before; the
    // caller's end ends the run with its error.
    rb.at.clear();
    rb.ctxs.clear();
    rb.m = racerBed::hang;
    const nanos t0 = clock.t;
    auto [ctx, cancel] = WithCancel(Context::Background());
    Racer r;
    r.MaxInFlight = 1;
    r.Cadence = 100 * kMilli;
    rb.run(r, ctx);
    clock.advance(100 * kMilli);
    ASSERT_EQ(rb.ctxs.size(), 2u);
    EXPECT_TRUE(rb.ctxs[0].Done());
    EXPECT_FALSE(rb.ctxs[1].Done());
    EXPECT_FALSE(rb.out);
    cancel();
    clock.settle();
    ASSERT_TRUE(rb.out);
    EXPECT_TRUE(rb.out->err.Is(ErrCanceled())) << rb.out->err.message();
    EXPECT_EQ(rb.out->attempts, 2);
    EXPECT_TRUE(rb.ctxs[1].Done());
    EXPECT_EQ(rb.at, (std::vector<nanos>{t0, t0 + 100 * kMilli}));
  }
  {
    // Slowed after 500 ms to one a second; the second attempt's connection
    // ends the run and the first attempt with it.
    rb.at.clear();
    rb.ctxs.clear();
    rb.m = racerBed::hang;
    const nanos t0 = clock.t;
    Racer r;
    r.SlowAfter = 500 * kMilli;
    r.Slow = kSecond;
    rb.run(r, Context::Background());
    clock.advance(1600 * kMilli);
    EXPECT_EQ(rb.at,
              (std::vector<nanos>{t0, t0 + 250 * kMilli, t0 + 500 * kMilli, t0 + 1500 * kMilli}));
    ASSERT_EQ(rb.ctxs.size(), 4u);
    EXPECT_TRUE(rb.ctxs[0].Done());  // two in flight at most
    EXPECT_TRUE(rb.ctxs[1].Done());
    EXPECT_FALSE(rb.ctxs[3].Done());
    rb.at.clear();
    rb.ctxs.clear();
    rb.m = racerBed::succeedSecond;
    rb.run(Racer{}, Context::Background());
    clock.advance(250 * kMilli);
    ASSERT_TRUE(rb.out);
    ASSERT_TRUE(rb.out->conn);
    EXPECT_EQ(rb.out->attempts, 2);
    EXPECT_TRUE(rb.ctxs[0].Done());
  }
}

// A standby carrier held beside the regular ones: a blackout starts the
// racer once, whose first connection fires the standby carrier.
TEST_F(ClientTest, ABlackoutRacesThePathBackAndFiresTheStandbyCarrier) {
  racerBed rb{io, clock};
  rb.m = racerBed::succeedSecond;
  ClientConfig cfg = config(2);
  cfg.Standby = true;
  cfg.Racer = rb.dial();
  dial(cfg);
  ClientPtr c = client();
  ASSERT_TRUE(c);
  clock.advance(100 * kMilli);
  carrierPtr standby;
  std::vector<carrierPtr> regular;
  {
    std::lock_guard lk(c->s->mu);
    for (auto& car : c->s->carriers) (car->standby ? standby : regular.emplace_back()) = car;
  }
  ASSERT_TRUE(standby);
  ASSERT_EQ(regular.size(), 2u);
  EXPECT_FALSE(standby->active);
  // The blackout: the node answers nothing more on the regular carriers, so
  // that no probe the session sends meanwhile proves the path back early.
  for (auto& car : regular) {
    auto marking = std::dynamic_pointer_cast<markingCarrier>(car->rwc);
    ASSERT_TRUE(marking);
    *marking->muted = true;
  }
  clock.settle();  // what it answered before lands first
  {
    std::lock_guard lk(c->s->mu);
    const nanos now = c->s->now();
    for (auto& car : regular) {
      car->inflight = 1000;
      car->oweSince = now - kSecond;
      car->lastRecv = now - kSecond;
    }
    c->s->watchRecovery(now);
    ASSERT_TRUE(c->s->allSilent);
  }
  // A second report while the racer runs starts no second racer.
  std::function<void()> again;
  {
    std::lock_guard lk(c->s->mu);
    again = c->s->onAllSilent;
  }
  again();
  clock.settle();
  EXPECT_EQ(rb.at.size(), 1u);
  clock.advance(250 * kMilli);
  ASSERT_TRUE(clock.settleUntil([&] { return rb.at.size() == 2u && standby->active; }));
  EXPECT_EQ(rb.at.size(), 2u);
  EXPECT_TRUE(journalHas("orvix2: path back after 250ms (2 SYNs); fired 1 standby"));
  EXPECT_EQ(c->s->standbyFires.load(), 1u);
}

}  // namespace
}  // namespace orvix::orvix2::client_test
