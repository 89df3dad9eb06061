#include "platform/netstack/link/channel_endpoint.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tolvan::netstack {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> packet(uint8_t a, uint16_t b = 0) {
  return {a, static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b)};
}

TEST(ChannelEndpoint, BoundedQueueDropsAndCountsTheExcessAndKeepsOrderAcrossLaps) {
  ChannelEndpoint link(3, 1500);  // not a power of two: the depth still holds exactly
  int notified = 0;
  link.setOutboundNotify([&] { ++notified; });
  for (int lap = 0; lap < 5; ++lap) {
    for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(link.writePacket(packet(i)), i < 3);
    EXPECT_EQ(link.queued(), 3u);
    std::vector<std::vector<uint8_t>> out;
    EXPECT_EQ(link.readBatch(out, 10), 3u);
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(out[i], packet(i));
    EXPECT_FALSE(link.read());
  }
  EXPECT_EQ(link.drops(), 10u);
  EXPECT_EQ(notified, 5);  // once per turn from empty
}

// A packet to be cut keeps its segment size to the reader on every read;
// the byte bound, when set, drops what would pass it but always takes a
// packet into an empty queue.
TEST(ChannelEndpoint, SegmentSizesReachTheReaderAndTheByteBoundDropsTheExcess) {
  ChannelEndpoint link(16, 1500);
  link.setQueueByteLimit(5000);
  EXPECT_TRUE(link.writePacket(std::vector<uint8_t>(9000, 1), 1448));  // alone: taken
  EXPECT_FALSE(link.writePacket(std::vector<uint8_t>(100, 2)));
  uint16_t segment = 7;
  auto p = link.read(&segment);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size(), 9000u);
  EXPECT_EQ(segment, 1448);
  EXPECT_TRUE(link.writePacket(std::vector<uint8_t>(3000, 3), 1200));
  EXPECT_TRUE(link.writePacket(std::vector<uint8_t>(1500, 4)));
  EXPECT_FALSE(link.writePacket(std::vector<uint8_t>(1000, 5), 900));
  p = link.readWait(1s, &segment);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0], 3);
  EXPECT_EQ(segment, 1200);
  p = link.readWait(1s, &segment);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0], 4);
  EXPECT_EQ(segment, 0);
  EXPECT_EQ(link.drops(), 2u);
  // What was read gave its bytes back.
  EXPECT_TRUE(link.writePacket(std::vector<uint8_t>(2500, 6)));
  EXPECT_TRUE(link.writePacket(std::vector<uint8_t>(2500, 7)));
  EXPECT_EQ(link.queued(), 2u);
}

// With an outbound writer, each packet goes to it at once from the thread
// that sends it, with its segment size: nothing waits in the queue, a packet
// the writer refuses is a drop, and a closed link hands nothing on.
TEST(ChannelEndpoint, AnOutboundWriterTakesEachPacketOnTheSendersThread) {
  ChannelEndpoint link(16, 1500);
  struct Seen {
    std::thread::id thread;
    size_t size;
    uint16_t segment;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  link.setOutboundWriter([&](std::span<const uint8_t> p, uint16_t segment) {
    std::lock_guard lock(mu);
    seen.push_back({std::this_thread::get_id(), p.size(), segment});
    return p[0] != 0xee;
  });
  EXPECT_TRUE(link.writePacket(std::vector<uint8_t>(9000, 1), 1448));
  std::thread::id other;
  std::thread sender([&] {
    other = std::this_thread::get_id();
    EXPECT_TRUE(link.writePacket(packet(2)));
  });
  sender.join();
  EXPECT_FALSE(link.writePacket(std::vector<uint8_t>(10, 0xee)));
  EXPECT_EQ(link.queued(), 0u);
  EXPECT_FALSE(link.read());
  EXPECT_EQ(link.drops(), 1u);
  link.close();
  EXPECT_FALSE(link.writePacket(packet(3)));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
  EXPECT_EQ(seen[0].size, 9000u);
  EXPECT_EQ(seen[0].segment, 1448);
  EXPECT_EQ(seen[1].thread, other);
  EXPECT_EQ(seen[1].size, 3u);
  EXPECT_EQ(seen[1].segment, 0);
  EXPECT_EQ(link.drops(), 2u);
}

TEST(ChannelEndpoint, ConcurrentWritersLoseNothingTheQueueAccepted) {
  ChannelEndpoint link(64, 1500);
  constexpr int kWriters = 4, kEach = 5000;
  std::atomic<int> accepted{0}, done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i)
        if (link.writePacket(packet(static_cast<uint8_t>(w), static_cast<uint16_t>(i)))) ++accepted;
      ++done;
    });
  int received = 0;
  int last[kWriters] = {-1, -1, -1, -1};
  bool ordered = true;
  while (done.load() < kWriters || link.queued() > 0) {
    auto p = link.readWait(10ms);
    if (!p) continue;
    ++received;
    // Each writer's packets come out in the order it wrote them.
    const int w = (*p)[0], i = (*p)[1] << 8 | (*p)[2];
    if (i <= last[w]) ordered = false;
    last[w] = i;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(received, accepted.load());
  EXPECT_EQ(static_cast<uint64_t>(accepted.load()) + link.drops(), uint64_t{kWriters} * kEach);
  EXPECT_TRUE(ordered);
}

TEST(ChannelEndpoint, ReaderWakesForAPacketAndForClose) {
  ChannelEndpoint link(16, 1500);
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    link.writePacket(packet(7));
  });
  auto p = link.readWait(5s);
  writer.join();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, packet(7));

  link.writePacket(packet(8));
  const auto t0 = std::chrono::steady_clock::now();
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    link.close();
  });
  EXPECT_TRUE(link.read());  // queued before the close
  EXPECT_FALSE(link.readWait(5s));
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(link.writePacket(packet(9)));
  EXPECT_EQ(link.queued(), 0u);
}

// The wait for an owner that reads under a lock of its own: it wakes for a
// packet another thread queues and for close, and leaves the packet queued.
TEST(ChannelEndpoint, QueuedWaitWakesForAPacketAndForCloseAndTakesNothing) {
  ChannelEndpoint link(16, 1500);
  EXPECT_FALSE(link.waitQueued(10ms));
  auto t0 = std::chrono::steady_clock::now();
  std::thread writer([&] { link.writePacket(packet(7)); });
  EXPECT_TRUE(link.waitQueued(30s));
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(link.waitQueued(30s));  // still there: the wait took nothing
  EXPECT_EQ(link.queued(), 1u);
  EXPECT_EQ(link.read(), packet(7));

  t0 = std::chrono::steady_clock::now();
  std::thread closer([&] { link.close(); });
  EXPECT_FALSE(link.waitQueued(30s));
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace
}  // namespace tolvan::netstack
