/*
 * Checks how local DNS facts are gathered and cached, with no system access. Server addresses are
 * reduced to IPv4 text, system suffixes are read through a callback and split, and both are joined
 * into comma-separated strings. The cache is driven by time points passed in, so expiry is tested
 * without waiting, and once by real threads.
 */
#include "core/physnet/local_dns.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/physnet/memo.h"

namespace orvix::physnet {
namespace {

using tolvan::netcfg::IpBytes;

// Fills the gap between head and tail with zeros, as "::" does: {0xfe, 0x80} and {1} give fe80::1.
// Both together must not exceed 16 bytes.
IpBytes v6(std::initializer_list<uint8_t> head, std::initializer_list<uint8_t> tail) {
  IpBytes a(16, 0);
  std::copy(head.begin(), head.end(), a.begin());
  std::copy(tail.begin(), tail.end(), a.end() - static_cast<long>(tail.size()));
  return a;
}

TEST(ResolversTest, KeepsIPv4InOrder) {
  const std::vector<IpBytes> servers = {
      {192, 168, 1, 1},
      v6({0xfe, 0x80}, {1}),               // fe80::1
      v6({}, {0xff, 0xff, 10, 0, 0, 53}),  // ::ffff:10.0.0.53
      {},                                  // an entry of another family
      {192, 168, 1, 1},                    // duplicates stay
      {1, 2, 3},                           // malformed
  };
  EXPECT_EQ(Resolvers(servers),
            (std::vector<std::string>{"192.168.1.1", "10.0.0.53", "192.168.1.1"}));
  EXPECT_EQ(Compose(Resolvers({{192, 168, 1, 1}, v6({0xfe, 0x80}, {1})}), {}, {}).servers,
            "192.168.1.1");
}

TEST(SystemSuffixesTest, ReadsEveryKeyInOrderAndSplits) {
  std::map<std::pair<std::string, std::string>, std::string> values;
  std::vector<std::string> asked;
  // The bool tells a missing value from one that is present but empty.
  const ValueReader reader = [&](std::string_view key, std::string_view value) {
    asked.push_back(std::string(key) + "|" + std::string(value));
    const auto it = values.find({std::string(key), std::string(value)});
    if (it == values.end()) return std::pair<std::string, bool>{"", false};
    return std::pair<std::string, bool>{it->second, true};
  };
  const std::string tcpip(SystemKeys[0].path), policy(SystemKeys[1].path);

  values[{tcpip, "SearchList"}] = "lab;dev test";
  EXPECT_EQ(SystemSuffixes(reader), (std::vector<std::string>{"lab", "dev", "test"}));
  // Two keys with three values each make six reads, and missing values do not cut the walk short.
  ASSERT_EQ(asked.size(), 6u);
  EXPECT_EQ(asked[0], tcpip + "|Domain");
  EXPECT_EQ(asked[2], tcpip + "|SearchList");
  EXPECT_EQ(asked[5], policy + "|SearchList");

  values[{tcpip, "Domain"}] = "corp.example";
  // Commas, semicolons and spaces all separate, and the empty pieces between them vanish, leaving
  // one suffix.
  values[{policy, "NV Domain"}] = ",, ;policy.example;;";
  EXPECT_EQ(SystemSuffixes(reader),
            (std::vector<std::string>{"corp.example", "lab", "dev", "test", "policy.example"}));
}

TEST(ComposeTest, JoinsWithoutChangingEntries) {
  EXPECT_EQ(Compose({}, {}, {}), (LocalDNSFacts{"", ""}));
  EXPECT_EQ(Compose({"10.0.0.1", "10.0.0.2"}, {"office"}, {"lab", "dev", "test"}),
            (LocalDNSFacts{"10.0.0.1,10.0.0.2", "office,lab,dev,test"}));
  // The same suffix from the adapter and the system is listed twice, case kept.
  EXPECT_EQ(Compose({}, {"Office"}, {"Office"}).suffixes, "Office,Office");
  EXPECT_EQ(Compose({}, {}, {"lab"}).suffixes, "lab");
}

TEST(MemoTest, LoadsOncePerTimeToLive) {
  Memo<int> memo;
  int loads = 0;
  const auto loader = [&] { return ++loads; };
  const Clock::time_point t0{std::chrono::seconds(100)};
  EXPECT_EQ(memo.Get(t0, CacheFor, loader), 1);
  EXPECT_EQ(memo.Get(t0 + std::chrono::milliseconds(999), CacheFor, loader), 1);
  // A caller that read the clock before the load finished still gets the value.
  EXPECT_EQ(memo.Get(t0 - std::chrono::milliseconds(5), CacheFor, loader), 1);
  // The lifetime excludes its end: at 999 ms the value is still served, at exactly CacheFor it is
  // loaded again.
  EXPECT_EQ(memo.Get(t0 + CacheFor, CacheFor, loader), 2);
  EXPECT_EQ(loads, 2);
}

TEST(MemoTest, ConcurrentCallersShareOneLoad) {
  Memo<int> memo;
  std::atomic<int> loads{0};
  const auto now = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      memo.Get(now, CacheFor, [&] {
        // The sleep keeps the first load running while the other threads arrive. All pass the same
        // time, so a late thread also finds the value fresh.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return ++loads;
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
}

}  // namespace
}  // namespace orvix::physnet
