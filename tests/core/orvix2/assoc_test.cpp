// Datagram associations of a session, the test speaking for the node over
// in-memory carriers on an injected clock.

#include <gtest/gtest.h>

#include "core/protocol/orvix2/session.h"
#include "tests/core/orvix2/control_test_support.h"
#include "tests/core/orvix2/session_test_support.h"

namespace orvix::orvix2 {
namespace {

using namespace testing_support;

std::vector<uint8_t> bytesN(size_t n, uint8_t fill) {
  return std::vector<uint8_t>(n, fill);
}

std::vector<uint8_t> dgramPayload(uint32_t id, uint32_t seq, const std::vector<uint8_t>& d) {
  std::vector<uint8_t> p = u32s({id, seq, 1});
  p.insert(p.end(), d.begin(), d.end());
  return p;
}

// Opens a UDP flow to `address` and has the node accept it.
asio::awaitable<assocPtr> openUDP(sessionBed& bed, nodeCtrl& node, const std::string& address) {
  Result<connPtr> got = Error{};
  bool done = false;
  asio::co_spawn(
      bed.io,
      [&]() -> asio::awaitable<void> {
        got = co_await bed.s->DialContext(Context::Background(), "udp", address);
        done = true;
      },
      asio::detached);
  ctrlMsg open = co_await node.read();
  EXPECT_EQ(open.t, cOpenUDP);
  EXPECT_EQ(open.payload, endpointBytes(address));
  co_await node.write(cOpenOK, open.flow, endpointBytes("198.51.100.9:5000"));
  while (!done) co_await protocol::testing::sleep(milliseconds(1));
  EXPECT_TRUE(got) << (got ? "" : got.error().message());
  co_return got ? std::dynamic_pointer_cast<assoc>(got.value()) : nullptr;
}

TEST(Orvix2AssocTest, DatagramsTravelBothWaysWithTheirNumbersAndAddresses) {
  sessionBed bed(announce);
  bed.join();
  nodeCtrl node{bed};
  run(bed.io, [&]() -> asio::awaitable<void> {
    co_await authorize(bed, node);
    Result<connPtr> tcp = Error{};
    asio::co_spawn(
        bed.io,
        [&]() -> asio::awaitable<void> {
          tcp = co_await bed.s->DialContext(Context::Background(), "tcp", "192.0.2.1:443");
        },
        asio::detached);
    ctrlMsg first = co_await node.read();
    EXPECT_EQ(first.t, cOpenTCP);
    EXPECT_EQ(first.flow, 1u);
    co_await node.write(cOpenOK, 1, endpointBytes("198.51.100.9:40000"));
    assocPtr a = co_await openUDP(bed, node, "192.0.2.7:5353");
    if (!a) co_return;
    EXPECT_EQ(a->id, 3u);
    EXPECT_FALSE(a->latency);
    EXPECT_EQ(a->LocalAddr().network, "udp");
    EXPECT_EQ(a->LocalAddr().address, "198.51.100.9:5000");
    EXPECT_EQ(a->RemoteAddr().address, "192.0.2.7:5353");

    for (uint8_t i = 0; i < 2; ++i) {
      auto w = co_await a->Write(bytesN(100 + i, i));
      EXPECT_EQ(w.n, 100u + i);
      EXPECT_FALSE(w.err);
    }
    for (uint32_t i = 0; i < 2; ++i) {
      frame f = co_await node.next(fDgram);
      EXPECT_EQ(f.payload.size(), dgramFields + 100 + i);
      EXPECT_EQ(getU32(f.payload.data()), 3u);
      EXPECT_EQ(getU32(f.payload.data() + 4), i);  // numbered from 0
      EXPECT_EQ(getU32(f.payload.data() + 8), 1u);
      EXPECT_EQ(f.payload.back(), i);
    }

    // From the node: one datagram each read, copies and stale ones dropped.
    const auto one = bytesN(100, 0xab);
    for (uint32_t seq : {0u, 1u, 1u, 1000u, 40u, 41u})
      EXPECT_FALSE(co_await bed.far[0]->Write(encodeFrame(fDgram, dgramPayload(3, seq, one))));
    // An unknown association's datagram is dropped without harm.
    EXPECT_FALSE(co_await bed.far[0]->Write(encodeFrame(fDgram, dgramPayload(99, 0, one))));
    std::vector<uint8_t> small(10);
    auto r = co_await a->Read(small);  // the rest of a longer datagram is lost
    EXPECT_EQ(r.n, 10u);
    EXPECT_FALSE(r.err);
    for (int i = 0; i < 3; ++i) {
      auto d = co_await a->ReadDatagram();
      EXPECT_TRUE(d && d.value() == one);
    }
    EXPECT_EQ(a->queued(), 0u);
    EXPECT_EQ(bed.s->stats.dupDropped.load(), 2u);  // the second 1 and 40
  });
  EXPECT_EQ(bed.s->stats.assocsOpened.load(), 1u);
}

// The writer drops a datagram whose lifetime passed in the queue: 500 ms for
// the first three datagrams and for latency associations, 2 s after that.
TEST(Orvix2AssocTest, QueueLifetimesFollowTheDatagramsClass) {
  for (const char* address : {"192.0.2.7:4000", "192.0.2.7:53"}) {
    SCOPED_TRACE(address);
    sessionBed bed(announce);
    bed.join();
    nodeCtrl node{bed};
    run(bed.io, [&]() -> asio::awaitable<void> {
      co_await authorize(bed, node);
      assocPtr a = co_await openUDP(bed, node, address);
      if (!a) co_return;
      {
        std::lock_guard lk(bed.s->mu);
        bed.s->publishRanking(bed.clock);
      }
      // Written together; the writer runs after the clock moved on.
      for (uint8_t i = 0; i < 5; ++i) co_await a->Write(bytesN(20, i));
      bed.clock += 600 * kMilli;
      co_await a->Write(bytesN(20, 9));
      std::vector<uint32_t> seqs;
      while (seqs.empty() || seqs.back() != 5) {
        frame f = co_await node.next(fDgram);
        seqs.push_back(getU32(f.payload.data() + 4));
      }
      if (a->latency)
        EXPECT_EQ(seqs, (std::vector<uint32_t>{5}));
      else
        EXPECT_EQ(seqs, (std::vector<uint32_t>{3, 4, 5}));
    });
  }
}

// Small interactive datagrams go a second time over another carrier when
// the chosen one is worth a copy; big or late ones never.
TEST(Orvix2AssocTest, SmallInteractiveDatagramsAreCopiedToASecondCarrier) {
  sessionBed bed([](Limits& l, Config& c) {
    announce(l, c);
    l.Features = {"m4", "resume", "dgram-dup"};
    c.Duplicate = true;
  });
  bed.join();
  bed.join();
  nodeCtrl node{bed};
  run(bed.io, [&]() -> asio::awaitable<void> {
    co_await authorize(bed, node, R"(["m4","resume","dgram-dup"])");
    assocPtr a = co_await openUDP(bed, node, "192.0.2.7:53");
    if (!a) co_return;
    // Bulk traffic within the last second makes every carrier worth a copy.
    bed.s->bulkAt = bed.clock;
    {
      std::lock_guard lk(bed.s->mu);
      bed.s->publishRanking(bed.clock);
    }
    co_await a->Write(bytesN(512, 1));
    co_await a->Write(bytesN(513, 2));
    EXPECT_EQ(bed.s->stats.dupDatagrams.load(), 1u);
    EXPECT_EQ(bed.s->stats.dupBytes.load(), 512u + 28u);
  });
}

TEST(Orvix2AssocTest, TheReceiveQueueDropsTheOldest) {
  sessionBed bed(announce);
  auto a = newAssoc(*bed.s, 3, protocol::ParseEndpoint("192.0.2.7:4000").value());
  for (uint32_t i = 0; i < assocQueue; ++i) {
    auto d = bytesN(4, 0);
    putU32(d.data(), i);
    a->push(d);
  }
  a->push(bytesN(4, 0xff));
  EXPECT_EQ(a->queued(), assocQueue);
  run(bed.io, [&]() -> asio::awaitable<void> {
    auto d = co_await a->ReadDatagram();
    EXPECT_EQ(getU32(d.value().data()), 1u);  // only datagram 0 went
  });

  auto b = newAssoc(*bed.s, 5, protocol::ParseEndpoint("192.0.2.7:4000").value());
  for (int i = 0; i < 128; ++i) b->push(bytesN(1024, static_cast<uint8_t>(i)));
  EXPECT_EQ(b->queuedBytes(), assocQueueBytes);
  b->push(bytesN(100, 0xee));
  EXPECT_EQ(b->queued(), 128u);
  EXPECT_EQ(b->queuedBytes(), assocQueueBytes - 1024 + 100);
}

TEST(Orvix2AssocTest, ReadDeadlinesWritesTooLargeAndClosing) {
  sessionBed bed(announce);
  bed.join();
  nodeCtrl node{bed};
  run(bed.io, [&]() -> asio::awaitable<void> {
    co_await authorize(bed, node);
    assocPtr a = co_await openUDP(bed, node, "192.0.2.7:4000");
    if (!a) co_return;
    a->SetReadDeadline(protocol::Clock::now() - std::chrono::seconds(1));
    auto late = co_await a->ReadDatagram();
    EXPECT_TRUE(!late && late.error().Is(protocol::ErrTimeout));
    a->push(bytesN(3, 7));
    auto queued = co_await a->ReadDatagram();  // queued ones come regardless
    EXPECT_TRUE(queued);
    // A datagram arriving before the deadline ends the wait.
    a->SetReadDeadline(protocol::Clock::now() + std::chrono::seconds(30));
    asio::co_spawn(
        bed.io,
        [&]() -> asio::awaitable<void> {
          co_await bed.far[0]->Write(encodeFrame(fDgram, dgramPayload(a->id, 0, bytesN(5, 1))));
        },
        asio::detached);
    auto arrived = co_await a->ReadDatagram();
    EXPECT_TRUE(arrived && arrived.value().size() == 5u);

    auto big = co_await a->Write(bytesN(bed.s->lim.MaxDatagram + 1, 0));
    EXPECT_EQ(big.n, 0u);
    EXPECT_TRUE(big.err.Is(Error::FromCode(Code::LimitExceeded))) << big.err.message();

    EXPECT_FALSE(a->Close());
    EXPECT_FALSE(a->Close());
    ctrlMsg reset = co_await node.read();
    EXPECT_EQ(reset.t, cReset);
    EXPECT_EQ(reset.flow, a->id);
    EXPECT_EQ(reset.payload, code16(0));
    auto after = co_await a->Write(bytesN(1, 0));
    EXPECT_TRUE(after.err.Is(protocol::ErrClosed));
    auto read = co_await a->ReadDatagram();
    EXPECT_TRUE(!read && read.error().Is(protocol::ErrClosed));
    // Only one reset went out: the next control message is the node's next open.
    asio::co_spawn(
        bed.io,
        [&]() -> asio::awaitable<void> {
          co_await bed.s->DialContext(Context::Background(), "udp", "192.0.2.7:4001");
        },
        asio::detached);
    EXPECT_EQ((co_await node.read()).t, cOpenUDP);
    EXPECT_TRUE(bed.s->stats.dgramNoCarrier.load() == 0u);
  });
  EXPECT_EQ(bed.s->stats.bytesOut.load() > 0, true);
}

// The node's reset and refusal, an idle association and the session's end
// each end the association with their error.
TEST(Orvix2AssocTest, ResetsIdleExpiryAndTheSessionsEnd) {
  sessionBed bed([](Limits& l, Config& c) {
    announce(l, c);
    l.UDPIdle = kSecond;
  });
  bed.join();
  nodeCtrl node{bed};
  run(bed.io, [&]() -> asio::awaitable<void> {
    co_await authorize(bed, node);
    assocPtr reset = co_await openUDP(bed, node, "192.0.2.7:4000");
    if (!reset) co_return;
    co_await node.write(cReset, reset->id, code16(10));
    auto r = co_await reset->ReadDatagram();
    EXPECT_TRUE(!r && r.error().Is(Error::FromCode(Code::Unreachable))) << r.error().message();

    Result<connPtr> refused = Error{};
    bool done = false;
    asio::co_spawn(
        bed.io,
        [&]() -> asio::awaitable<void> {
          refused = co_await bed.s->DialContext(Context::Background(), "udp", "192.0.2.7:4001");
          done = true;
        },
        asio::detached);
    ctrlMsg open = co_await node.read();
    co_await node.write(cOpenErr, open.flow, code16(11));
    while (!done) co_await protocol::testing::sleep(milliseconds(1));
    EXPECT_TRUE(!refused && refused.error().Is(Error::FromCode(Code::DNSFailure)));

    assocPtr idle = co_await openUDP(bed, node, "192.0.2.7:4002");
    assocPtr busy = co_await openUDP(bed, node, "192.0.2.7:4003");
    if (!idle || !busy) co_return;
    bed.clock += bed.s->lim.UDPIdle / 2;
    co_await busy->Write(bytesN(1, 0));
    bed.clock += bed.s->lim.UDPIdle / 2 + 100 * kMilli;
    bed.s->kick().signal();
    auto i = co_await idle->ReadDatagram();
    EXPECT_TRUE(!i && i.error().Is(Error::FromCode(Code::IdleTimeout)));
    EXPECT_FALSE(busy->storedErr());
    {
      std::shared_lock lk(bed.s->amu);
      EXPECT_FALSE(bed.s->assocs.contains(idle->id));
      EXPECT_TRUE(bed.s->assocs.contains(busy->id));
    }

    bed.s->fail(Error::FromCode(Code::PolicyDenied));
    auto end = co_await busy->ReadDatagram();
    EXPECT_TRUE(!end && end.error().Is(Error::FromCode(Code::PolicyDenied)));
    std::shared_lock lk(bed.s->amu);
    EXPECT_TRUE(bed.s->assocs.empty());
  });
}

// With the flow table full, an idle association goes before a stream open
// both ways, and the new open follows its reset.
TEST(Orvix2AssocTest, AnIdleAssociationIsEvictedBeforeAnOpenStream) {
  sessionBed bed([](Limits& l, Config& c) {
    announce(l, c);
    l.MaxFlows = 2;
  });
  bed.join();
  nodeCtrl node{bed};
  run(bed.io, [&]() -> asio::awaitable<void> {
    co_await authorize(bed, node);
    asio::co_spawn(
        bed.io,
        [&]() -> asio::awaitable<void> {
          co_await bed.s->DialContext(Context::Background(), "tcp", "192.0.2.1:443");
        },
        asio::detached);
    ctrlMsg tcp = co_await node.read();
    co_await node.write(cOpenOK, tcp.flow, endpointBytes("198.51.100.9:40000"));
    assocPtr a = co_await openUDP(bed, node, "192.0.2.7:4000");
    if (!a) co_return;
    a->lastActivity = bed.clock - bed.s->cfg.EvictIdle;
    asio::co_spawn(
        bed.io,
        [&]() -> asio::awaitable<void> {
          co_await bed.s->DialContext(Context::Background(), "udp", "192.0.2.7:4001");
        },
        asio::detached);
    ctrlMsg reset = co_await node.read();
    EXPECT_EQ(reset.t, cReset);
    EXPECT_EQ(reset.flow, a->id);
    EXPECT_EQ(reset.payload, code16(12));
    EXPECT_EQ((co_await node.read()).t, cOpenUDP);
    EXPECT_TRUE(a->storedErr().Is(Error::FromCode(Code::IdleTimeout)));
    EXPECT_EQ(bed.s->stats.evictedBy[2].load(), 1u);
  });
}

}  // namespace
}  // namespace orvix::orvix2
