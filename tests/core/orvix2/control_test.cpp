#include <gtest/gtest.h>

#include "core/protocol/orvix2/session.h"
#include "tests/core/orvix2/session_test_support.h"
#include "tests/core/protocol_v1/v1_test_support.h"

namespace orvix::orvix2 {
namespace {

using namespace testing_support;
using std::chrono::milliseconds;

// The node's end of stream 0 on carrier 0: control messages it reads and
// writes as chunks of stream 0.
struct nodeCtrl {
  sessionBed& bed;
  std::vector<uint8_t> in;
  uint32_t seq = 0;

  asio::awaitable<ctrlMsg> read() {
    for (;;) {
      if (in.size() >= ctrlHeader) {
        size_t len = getU16(in.data() + 2);
        if (in.size() >= ctrlHeader + len) {
          ctrlMsg m{static_cast<ctrlType>(in[0]), getU32(in.data() + 4),
                    std::vector<uint8_t>(in.begin() + ctrlHeader, in.begin() + ctrlHeader + len)};
          in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(ctrlHeader + len));
          co_return m;
        }
      }
      frame f = co_await bed.nodeReads(0);
      if (f.type == fChunk && getU32(f.payload.data()) == 0)
        in.insert(in.end(), f.payload.begin() + chunkFields, f.payload.end());
    }
  }

  asio::awaitable<void> write(ctrlType t, uint32_t flow, std::vector<uint8_t> payload) {
    ctrlMsg m{t, flow, std::move(payload)};
    std::vector<uint8_t> p = u32s({0, seq++, 1});
    auto body = encodeCtrl(m);
    p.insert(p.end(), body.begin(), body.end());
    const std::vector<uint8_t> wire = encodeFrame(fChunk, p);
    EXPECT_FALSE(co_await bed.far[0]->Write(wire));
  }
};

std::vector<uint8_t> code16(uint16_t v) {
  return {uint8_t(v >> 8), uint8_t(v)};
}

std::vector<uint8_t> goAway(uint16_t code, uint32_t drainMS) {
  std::vector<uint8_t> p = code16(code);
  p.resize(6);
  putU32(p.data() + 2, drainMS);
  return p;
}

std::vector<uint8_t> textBytes(const std::string& s) {
  return {s.begin(), s.end()};
}

std::vector<uint8_t> endpointBytes(const std::string& address) {
  return protocol::ParseEndpoint(address).value().MarshalBinary().value();
}

// Runs the start exchange up to the node's authorization.
asio::awaitable<void> authorize(sessionBed& bed, nodeCtrl& node) {
  asio::co_spawn(
      bed.io,
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await bed.s->start(Context::Background(), 4));
      },
      asio::detached);
  ctrlMsg caps = co_await node.read();
  ctrlMsg sess = co_await node.read();
  EXPECT_EQ(caps.t, cCapabilities);
  EXPECT_EQ(std::string(caps.payload.begin(), caps.payload.end()),
            R"({"features":["m4","resume"],"max_chunk":16384,"max_datagram":65507,"carriers":4})");
  EXPECT_EQ(sess.t, cSession);
  EXPECT_EQ(std::string(sess.payload.begin(), sess.payload.end()),
            R"({"routing_revision":7,"split_config_revision":0,"policy_generation":0,)"
            R"("device_id":"dev-1"})");
  EXPECT_FALSE(bed.s->isAuthorized());
  co_await node.write(cAuthorized, 0, textBytes(R"({"policy_generation":1,"lease_seconds":60})"));
  while (!bed.s->isAuthorized()) co_await protocol::testing::sleep(milliseconds(1));
}

sessionBed::tuneFn announce = [](Limits&, Config& c) {
  c.Session.routing_revision = 7;
  c.Session.device_id = "dev-1";
};

TEST(Orvix2ControlTest, OpensGetOddIdsAndTheNodesAnswer) {
  sessionBed bed(announce);
  bed.join();
  nodeCtrl node{bed};
  run(bed.io, [&]() -> asio::awaitable<void> {
    co_await authorize(bed, node);
    Result<streamPtr> first = Error{}, second = Error{};
    bool firstDone = false, secondDone = false;
    asio::co_spawn(
        bed.io,
        [&]() -> asio::awaitable<void> {
          first = co_await bed.s->DialContext(Context::Background(), "tcp", "192.0.2.1:443");
          firstDone = true;
          second = co_await bed.s->DialContext(Context::Background(), "tcp", "example.com:80");
          secondDone = true;
        },
        asio::detached);
    ctrlMsg open1 = co_await node.read();
    EXPECT_EQ(open1.t, cOpenTCP);
    EXPECT_EQ(open1.flow, 1u);
    EXPECT_EQ(open1.payload, endpointBytes("192.0.2.1:443"));
    co_await node.write(cOpenOK, 1, endpointBytes("198.51.100.9:40000"));
    ctrlMsg open3 = co_await node.read();
    EXPECT_EQ(open3.flow, 3u);
    co_await node.write(cOpenErr, 3, code16(9));
    while (!secondDone) co_await protocol::testing::sleep(milliseconds(1));
    EXPECT_TRUE(first);
    if (first) {
      EXPECT_EQ(first.value()->RemoteAddr().address, "192.0.2.1:443");
      EXPECT_EQ(first.value()->LocalAddr().address, "198.51.100.9:40000");
    }
    EXPECT_TRUE(!second && second.error().Is(Error::FromCode(Code::ConnectionRefused)));
  });
  EXPECT_EQ(bed.s->stats.opens.load(), 2u);
  EXPECT_EQ(bed.s->stats.openErrors.load(), 1u);
  EXPECT_EQ(bed.s->stats.streamsOpened.load(), 1u);
}

TEST(Orvix2ControlTest, OpensRefusedBeforeAnythingIsSent) {
  sessionBed bed(announce);
  bed.join();
  nodeCtrl node{bed};
  run(bed.io, [&]() -> asio::awaitable<void> {
    co_await authorize(bed, node);
    auto tcp4 = co_await bed.s->DialContext(Context::Background(), "tcp4", "192.0.2.1:443");
    EXPECT_TRUE(!tcp4 && tcp4.error().Is(Error::FromCode(Code::FeatureUnsupported)));
    protocol::Endpoint hinted = protocol::ParseEndpoint("192.0.2.1:443").value();
    hinted.ExitHint = "12";
    auto hint = co_await bed.s->DialEndpoint(Context::Background(), "tcp", hinted);
    EXPECT_TRUE(!hint && hint.error().Is(Error::FromCode(Code::FeatureUnsupported)));
    auto bad = co_await bed.s->DialContext(Context::Background(), "tcp", "192.0.2.1:0");
    EXPECT_FALSE(bad);
  });
  EXPECT_EQ(bed.s->stats.opens.load(), 0u);

  // A full flow table.
  sessionBed full([](Limits& l, Config& c) {
    announce(l, c);
    l.MaxFlows = 1;
  });
  full.join();
  nodeCtrl fnode{full};
  run(full.io, [&]() -> asio::awaitable<void> {
    co_await authorize(full, fnode);
    asio::co_spawn(
        full.io,
        [&]() -> asio::awaitable<void> {
          co_await full.s->DialContext(Context::Background(), "tcp", "192.0.2.1:1");
        },
        asio::detached);
    co_await fnode.read();
    auto refused = co_await full.s->DialContext(Context::Background(), "tcp", "192.0.2.1:2");
    EXPECT_TRUE(!refused && refused.error().Is(Error::FromCode(Code::LimitExceeded)));
  });
  EXPECT_EQ(full.s->stats.limitRefused.load(), 1u);
}

TEST(Orvix2ControlTest, AFullTableEvictsByClassThenIdleTime) {
  sessionBed bed([](Limits& l, Config& c) {
    announce(l, c);
    l.MaxFlows = 2;
  });
  bed.join();
  nodeCtrl node{bed};
  run(bed.io, [&]() -> asio::awaitable<void> {
    co_await authorize(bed, node);
    std::vector<streamPtr> open;
    // Opens one flow and has the node accept it; the victim's reset, when
    // one is due, comes first.
    auto openOne = [&](uint32_t wantReset) -> asio::awaitable<void> {
      bool done = false;
      asio::co_spawn(
          bed.io,
          [&]() -> asio::awaitable<void> {
            auto st = co_await bed.s->DialContext(Context::Background(), "tcp", "192.0.2.1:443");
            EXPECT_TRUE(st);
            if (st) open.push_back(st.value());
            done = true;
          },
          asio::detached);
      ctrlMsg m = co_await node.read();
      if (wantReset != 0) {
        EXPECT_EQ(m.t, cReset);
        EXPECT_EQ(m.flow, wantReset);
        EXPECT_EQ(m.payload, code16(12));
        m = co_await node.read();
      }
      EXPECT_EQ(m.t, cOpenTCP);
      co_await node.write(cOpenOK, m.flow, endpointBytes("198.51.100.9:1"));
      while (!done) co_await protocol::testing::sleep(milliseconds(1));
    };
    co_await openOne(0);
    co_await openOne(0);
    {
      std::lock_guard lk(bed.s->mu);
      open[0]->finRecv = true;  // half closed by the peer
    }
    // Idle times set back rather than the clock moved on, which would
    // stall the carrier the stand-in never answers.
    open[0]->activity = bed.clock - 20 * kSecond;   // past EvictIdle
    open[1]->activity = bed.clock - 500 * kSecond;  // open both ways: under 600 s
    co_await openOne(1);
    open[1]->activity = bed.clock - 700 * kSecond;
    open[2]->activity = bed.clock - 650 * kSecond;
    co_await openOne(3);
  });
  EXPECT_TRUE(bed.s->streams.contains(5));
  EXPECT_TRUE(bed.s->streams.contains(7));
  EXPECT_EQ(bed.s->stats.evictedBy[1].load(), 1u);
  EXPECT_EQ(bed.s->stats.evictedBy[3].load(), 1u);
}

TEST(Orvix2ControlTest, ACancelledOpenIsResetAndItsLateAnswerIgnored) {
  sessionBed bed(announce);
  bed.join();
  nodeCtrl node{bed};
  run(bed.io, [&]() -> asio::awaitable<void> {
    co_await authorize(bed, node);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Result<streamPtr> got = Error{};
    bool done = false;
    asio::co_spawn(
        bed.io,
        [&, ctx = ctx]() -> asio::awaitable<void> {
          got = co_await bed.s->DialContext(ctx, "tcp", "192.0.2.1:443");
          done = true;
        },
        asio::detached);
    ctrlMsg open = co_await node.read();
    cancel();
    ctrlMsg reset = co_await node.read();
    EXPECT_EQ(reset.t, cReset);
    EXPECT_EQ(reset.flow, open.flow);
    EXPECT_EQ(reset.payload, code16(13));
    while (!done) co_await protocol::testing::sleep(milliseconds(1));
    EXPECT_TRUE(!got && got.error().Is(ErrCanceled()));
    co_await node.write(cOpenOK, open.flow, endpointBytes("198.51.100.9:1"));
    co_await node.write(cAuthorized, 0, textBytes("{}"));  // the loop went on
  });
  EXPECT_FALSE(bed.s->Done().fired());
}

TEST(Orvix2ControlTest, ControlViolationsAndGoAwayEndTheSession) {
  struct Case {
    const char* what;
    std::function<asio::awaitable<void>(sessionBed&, nodeCtrl&)> play;
    Error want;
    bool violationLine;
  } cases[] = {
      {"a second cOpenOK",
       [](sessionBed& bed, nodeCtrl& node) -> asio::awaitable<void> {
         asio::co_spawn(
             bed.io,
             [&]() -> asio::awaitable<void> {
               co_await bed.s->DialContext(Context::Background(), "tcp", "192.0.2.1:443");
             },
             asio::detached);
         ctrlMsg open = co_await node.read();
         co_await node.write(cOpenOK, open.flow, endpointBytes("198.51.100.9:1"));
         co_await node.write(cOpenOK, open.flow, endpointBytes("198.51.100.9:1"));
       },
       ErrProtocol, true},
      {"cFinal without credit",
       [](sessionBed&, nodeCtrl& node) -> asio::awaitable<void> {
         co_await node.write(cFinal, 1, std::vector<uint8_t>(8, 0));
       },
       ErrProtocol, true},
      {"a bad endpoint in cOpenOK",
       [](sessionBed&, nodeCtrl& node) -> asio::awaitable<void> {
         co_await node.write(cOpenOK, 1, std::vector<uint8_t>(3, 9));
       },
       ErrProtocol, false},
      {"cGoAway 0 with no drain",
       [](sessionBed&, nodeCtrl& node) -> asio::awaitable<void> {
         co_await node.write(cGoAway, 0, goAway(0, 0));
       },
       Error::FromCode(Code::Draining), false},
  };
  for (const Case& k : cases) {
    sessionBed bed(announce);
    bed.join();
    nodeCtrl node{bed};
    run(bed.io, [&]() -> asio::awaitable<void> {
      co_await authorize(bed, node);
      co_await k.play(bed, node);
      while (!bed.s->Done().fired()) co_await protocol::testing::sleep(milliseconds(1));
    });
    EXPECT_TRUE(bed.s->Err().Is(k.want)) << k.what << ": " << bed.s->Err().message();
    EXPECT_EQ(bed.hasLine("orvix2: control violation: orvix2: protocol violation"), k.violationLine)
        << k.what;
  }

  // A drain: opens fail at once, the session ends when the drain is over.
  sessionBed bed(announce);
  bed.join();
  nodeCtrl node{bed};
  run(bed.io, [&]() -> asio::awaitable<void> {
    co_await authorize(bed, node);
    co_await node.write(cGoAway, 0, goAway(4, 5000));
    while (!bed.s->draining.load()) co_await protocol::testing::sleep(milliseconds(1));
    auto late = co_await bed.s->DialContext(Context::Background(), "tcp", "192.0.2.1:443");
    EXPECT_TRUE(!late && late.error().Is(Error::FromCode(Code::Draining)));
  });
  ASSERT_EQ(bed.timers.size(), 1u);
  EXPECT_EQ(bed.timers[0].delay, 5 * kSecond);
  bed.timers[0].work();
  EXPECT_TRUE(bed.s->Err().Is(Error::FromCode(Code::PolicyDenied)));
}

}  // namespace
}  // namespace orvix::orvix2
