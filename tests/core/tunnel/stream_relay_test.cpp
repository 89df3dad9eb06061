// The relay threads that carry the TCP flows' bytes.

#include "core/tunnel/stream_relay.h"

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/wait_until.h"

namespace orvix::tunnel {
namespace {

// New flows go to the thread with the fewest, and every job of a flow's
// thread runs on that one thread, so a flow is never run by two threads
// and a notice wakes no other; a flow that leaves frees its place.
TEST(RelayThreads, FlowsSpreadOverTheThreadsAndEachStaysOnItsOwn) {
  auto threads = relayThreads::start(3, "relay test");
  std::vector<std::size_t> lanes;
  for (int i = 0; i < 6; ++i) lanes.push_back(threads->join());
  EXPECT_EQ(threads->flows(), (std::vector<std::size_t>{2, 2, 2}));

  std::mutex mu;
  std::map<std::size_t, std::set<std::thread::id>> ranOn;
  int ran = 0;
  for (int round = 0; round < 50; ++round) {
    for (std::size_t lane : lanes) {
      threads->post(lane, [&, lane] {
        std::lock_guard lock(mu);
        ranOn[lane].insert(std::this_thread::get_id());
        ++ran;
      });
    }
  }
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    std::lock_guard lock(mu);
    return ran == 300;
  }));
  std::set<std::thread::id> all;
  for (const auto& [lane, ids] : ranOn) {
    EXPECT_EQ(ids.size(), 1u) << "thread " << lane;
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 3u);

  threads->leave(lanes[1]);
  threads->leave(lanes[4]);
  EXPECT_EQ(threads->flows()[lanes[1]], lanes[1] == lanes[4] ? 0u : 1u);
  const std::size_t next = threads->join();
  EXPECT_TRUE(next == lanes[1] || next == lanes[4]);
  threads->stop();
}

}  // namespace
}  // namespace orvix::tunnel
