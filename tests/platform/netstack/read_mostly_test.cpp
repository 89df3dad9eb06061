#include "platform/netstack/stack/read_mostly.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvan::netstack {
namespace {

// Readers must never see a value being changed or one already freed (the
// sanitizers catch the latter): each published vector holds its own size
// in every element.
TEST(ReadMostly, ReadersSeeOnlyWholeValuesWhileWritersReplaceThem) {
  ReadMostly<std::vector<size_t>> value;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!stop.load()) {
        const bool whole = value.read([](const std::vector<size_t>& v) {
          for (size_t x : v)
            if (x != v.size()) return false;
          return true;
        });
        if (!whole) ++torn;
        ++reads;
      }
    });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i)
        value.update([](std::vector<size_t>& v) {
          if (v.size() > 64) v.clear();
          v.push_back(0);
          for (auto& x : v) x = v.size();
        });
    });
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  // Every update took effect: the sizes run 1..65 and start over.
  EXPECT_EQ(value.read([](const auto& v) { return v.size(); }), (4000u - 1) % 65 + 1);
}

}  // namespace
}  // namespace tolvan::netstack
