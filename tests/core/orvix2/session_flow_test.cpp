// A session's stream carried over several in-memory carriers to a small
// stand-in for the node that acknowledges what it got, on the real clock.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/protocol/frame_io.h"
#include "core/protocol/orvix2/session.h"
#include "tests/core/orvix2/session_test_support.h"
#include "tests/core/protocol_v1/v1_test_support.h"

namespace orvix::orvix2 {
namespace {

using namespace testing_support;
using std::chrono::milliseconds;

// What the stand-in received of stream 1.
struct received {
  std::map<uint32_t, std::vector<uint8_t>> chunks;
  uint32_t next = 0;  // in order up to here
  bool fin = false;
  uint32_t finSeq = 0;
  size_t frames = 0;
  uint64_t bytes = 0;  // taken, for the credit edges
};

// Answers probes and acknowledges stream 1 cumulatively on the carrier that
// brought the frame, until the carrier ends; it grants credit 4 MiB past
// what it took, for the stream and the session alike.
asio::awaitable<void> node(protocol::CarrierPtr far, received& r) {
  for (;;) {
    std::vector<uint8_t> h(headerSize);
    if (const auto awaited = co_await protocol::readFullAsync(*far, h); awaited) co_return;
    std::vector<uint8_t> p(getU32(h.data()));
    if (const auto awaited = co_await protocol::readFullAsync(*far, p); awaited) co_return;
    ++r.frames;
    std::vector<uint8_t> out;
    if (h[4] == fProbe) {
      out = encodeFrame(fProbeAck, p);
    } else if (h[4] == fChunk && getU32(p.data()) == 1) {
      const uint32_t seq = getU32(p.data() + 4);
      if (seq >= r.next && r.chunks.try_emplace(seq, p.begin() + chunkFields, p.end()).second)
        r.bytes += p.size() - chunkFields;
      while (r.chunks.contains(r.next)) ++r.next;
    } else if (h[4] == fFin) {
      r.fin = true;
      r.finSeq = getU32(p.data() + 4);
    } else {
      continue;
    }
    if (h[4] != fProbe) {
      ackFrame a;
      a.stream = 1;
      a.cum = r.fin && r.next == r.finSeq ? r.finSeq + 1 : r.next;
      a.credit = true;
      a.edge = a.sedge = static_cast<uint32_t>(r.bytes + (4 << 20));
      out = encodeFrame(fAck2, encodeAck2(a));
    }
    if (const auto awaited = co_await far->Write(out); awaited) co_return;
  }
}

struct flowBed {
  asio::io_context io;
  std::vector<std::string> journal;
  SessionPtr s;
  std::vector<protocol::CarrierPtr> far;
  received r;

  explicit flowBed(int carriers) {
    Config cfg;
    cfg.Logf = [this](const std::string& l) { journal.push_back(l); };
    std::array<uint8_t, 16> id{1, 2, 3, 4};
    s = newSession(Context::Background(), io.get_executor(), 1, id, DefaultLimits(), cfg);
    for (int i = 0; i < carriers; ++i) {
      auto [near, other] = protocol::makeMemoryCarrierPair(io.get_executor(), 1 << 20);
      far.push_back(other);
      EXPECT_TRUE(s->addCarrierRole(near, "mem", false));
      asio::co_spawn(io, node(other, r), asio::detached);
    }
  }
  ~flowBed() {
    s->fail(protocol::ErrClosed);
    io.restart();
    io.poll();
  }

  std::vector<uint8_t> arrived() const {
    std::vector<uint8_t> all;
    for (auto& [seq, d] : r.chunks) all.insert(all.end(), d.begin(), d.end());
    return all;
  }
};

std::vector<uint8_t> randomBytes(size_t n) {
  std::mt19937 rng(7);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TEST(Orvix2SessionFlowTest, AStreamArrivesWholeAndInOrderOverThreeCarriers) {
  flowBed bed(3);
  streamPtr st = bed.s->addStream(1);
  const auto data = randomBytes(3 << 20);
  run(bed.io, [&]() -> asio::awaitable<void> {
    auto w = co_await st->Write(data);
    EXPECT_EQ(w.n, data.size());
    EXPECT_FALSE(st->CloseWrite());
    while (!(bed.r.fin && st->finAcked && st->sendHeld.load() == 0))
      co_await protocol::testing::sleep(milliseconds(2));
  });
  EXPECT_EQ(bed.arrived(), data);
  EXPECT_EQ(bed.r.finSeq, (3u << 20) / MaxChunk);
  EXPECT_EQ(bed.s->totals().sendHeld.load(), 0);
  // Every carrier took part once the stream was past its first chunks.
  std::lock_guard lk(bed.s->mu);
  for (auto& c : bed.s->carriers) EXPECT_GT(c->sentBytes.load(), 0u) << "carrier " << c->id;
}

TEST(Orvix2SessionFlowTest, ACarrierLostMidTransferLosesNothing) {
  flowBed bed(2);
  streamPtr st = bed.s->addStream(1);
  const auto data = randomBytes(2 << 20);
  run(bed.io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(
        bed.io,
        [&]() -> asio::awaitable<void> {
          auto w = co_await st->Write(data);
          EXPECT_EQ(w.n, data.size());
          EXPECT_FALSE(st->CloseWrite());
        },
        asio::detached);
    while (bed.r.next < 20) co_await protocol::testing::sleep(milliseconds(1));
    bed.far[1]->Abort();
    while (!(bed.r.fin && st->finAcked && st->sendHeld.load() == 0))
      co_await protocol::testing::sleep(milliseconds(2));
  });
  EXPECT_EQ(bed.arrived(), data);
  bool lostLine = false;
  for (auto& l : bed.journal) lostLine |= l.rfind("orvix2: carrier 2 lost (1 left): ", 0) == 0;
  EXPECT_TRUE(lostLine);
  EXPECT_EQ(bed.s->CarrierCount(), 1);
}

}  // namespace
}  // namespace orvix::orvix2
