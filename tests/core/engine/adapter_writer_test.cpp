#include "core/engine/adapter_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace orvix::engine {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// An adapter session whose writes each wait (up to 30 s) until another
// write is in progress too: writes serialised by the writer never see that.
class MeetingSession : public tolvan::tun::Session {
 public:
  size_t receivePackets(std::vector<Bytes>&, size_t) override { return 0; }
  tolvan::tun::TunResult sendPackets(std::span<const Bytes> packets) override {
    meet(packets.size());
    return {};
  }
  bool sendsSegmented() const override { return true; }
  tolvan::tun::TunResult sendSegmented(std::span<const std::uint8_t>, uint16_t) override {
    meet(1);
    return {};
  }
  int readWaitEvent() const override { return -1; }
  bool waitReadable(std::chrono::milliseconds) override { return false; }
  void end() override {}

  int mostAtOnce() {
    std::lock_guard lock(mu_);
    return most_;
  }
  int written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  void meet(std::size_t packets) {
    std::unique_lock lock(mu_);
    ++inside_;
    most_ = std::max(most_, inside_);
    cv_.notify_all();
    cv_.wait_for(lock, 30s, [&] { return most_ >= 2; });
    written_ += static_cast<int>(packets);
    --inside_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0, most_ = 0, written_ = 0;
};

// The download's flows each write their own packets into the adapter: a
// segmented write and a single packet from two threads are in the adapter
// at once. Closing waits for them and refuses what comes after.
TEST(AdapterWriter, WritesFromTwoThreadsReachTheAdapterAtOnceAndCloseEndsThem) {
  MeetingSession session;
  adapterWriter writer(&session);
  EXPECT_TRUE(writer.SegmentsTCP());
  Error segmented, single;
  std::thread a([&] { segmented = writer.WriteTCPSegments(Bytes(3000, 1), 1448); });
  std::thread b([&] { single = writer.WritePacket(Bytes(100, 2)); });
  a.join();
  b.join();
  EXPECT_FALSE(segmented) << segmented.message();
  EXPECT_FALSE(single) << single.message();
  EXPECT_EQ(session.mostAtOnce(), 2);
  EXPECT_EQ(session.written(), 2);

  writer.close();
  EXPECT_EQ(writer.WriteTCPSegments(Bytes(3000, 1), 1448).message(), "orvix: adapter is closed");
  EXPECT_EQ(writer.WritePacket(Bytes(100, 2)).message(), "orvix: adapter is closed");
  EXPECT_EQ(session.written(), 2);
}

}  // namespace
}  // namespace orvix::engine
