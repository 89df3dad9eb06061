// The stream's loss rule on one carrier: an acknowledgement declares lost
// only the chunks written on that carrier before the acknowledged one.

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "core/protocol/orvix2/stream.h"
#include "tests/core/orvix2/carrier_test_support.h"

namespace orvix::orvix2 {
namespace {

using namespace testing_support;

// Only what a stream asks of its session while it is written and acknowledged.
struct quietSession : streamHost {
  explicit quietSession(asio::io_context& io)
      : ex(io.get_executor()), end(protocol::Signal::make(ex)), budget(protocol::Signal::make(ex)) {}
  nanos now() const override { return kStart; }
  const asio::any_io_executor& executor() const override { return ex; }
  const streamLimits& limits() const override { return lim; }
  streamTotals& totals() override { return tot; }
  sessionCredit& creditState() override { return cr; }
  protocol::Signal& done() override { return *end; }
  Error Err() const override { return {}; }
  void queueSend(const streamPtr&) override {}
  void queueAck(const streamPtr&) override {}
  void watchAck(const streamPtr&) override {}
  std::shared_ptr<protocol::Signal> budgetChan() override { return budget; }
  void budgetFreed() override {
    budget->fire();
    budget = protocol::Signal::make(ex);
  }
  void resetStream(const streamPtr&, uint16_t, bool) override {}
  std::shared_ptr<chunkBuffers> buffers() override { return nullptr; }

  asio::any_io_executor ex;
  streamLimits lim;
  streamTotals tot;
  sessionCredit cr;
  std::shared_ptr<protocol::Signal> end, budget;
};

TEST(Orvix2StreamLossTest, ChunksWrittenAfterTheAcknowledgedOneStayInFlight) {
  carrierBed cb;
  quietSession sess(cb.io);
  sess.lim.MaxChunk = 1000;
  streamPtr st = newStream(sess, 1);
  std::vector<uint8_t> data(5000);
  std::iota(data.begin(), data.end(), uint8_t{0});
  run(cb, [&]() -> asio::awaitable<void> {
    auto w = co_await st->Write(data);
    EXPECT_FALSE(w.err);
  });
  std::vector<chunkPtr> sent;
  while (auto c = st->popPending()) sent.push_back(c);
  ASSERT_EQ(sent.size(), 5u);

  carrier& c = *cb.c;
  c.sample(50 * kMilli);
  // Chunks 0..3 written 1..4 ms in; chunk 4 handed to the carrier, not yet written.
  for (int i = 0; i < 5; ++i) {
    chunk& ch = *sent[i];
    ch.car = &c;
    ch.on = &c;
    ch.inflight = true;
    ch.sentAt = kStart + (i + 1) * kMilli;
    ch.wrote = i < 4 ? kStart + (i + 1) * kMilli : 0;
    c.inflight += ch.len();
  }

  // Chunk 1 arrives: chunk 0, written before it, is lost; 2..4 may still arrive.
  st->onAck(kStart + 60 * kMilli, {.stream = 1, .cum = 0, .window = 65536, .sack = {{1, 2}}});
  ASSERT_EQ(st->rtxq.size(), 1u);
  EXPECT_EQ(st->rtxq[0]->seq, 0u);
  EXPECT_EQ(st->stats.lost, 1u);
  for (int i : {2, 3, 4}) EXPECT_TRUE(sent[i]->inflight) << "chunk " << i;
  EXPECT_EQ(c.inflight, 3000) << "chunks 2..4 are still on the carrier";

  // Chunk 3 arrives: chunk 2 is lost too, chunk 4 (written later, or not yet) is not.
  st->onAck(kStart + 61 * kMilli, {.stream = 1, .cum = 0, .window = 65536, .sack = {{3, 4}}});
  ASSERT_EQ(st->rtxq.size(), 2u);
  EXPECT_EQ(st->rtxq[1]->seq, 2u);
  EXPECT_EQ(st->stats.lost, 2u);
  EXPECT_TRUE(sent[4]->inflight);
  EXPECT_EQ(c.inflight, 1000);
}

}  // namespace
}  // namespace orvix::orvix2
