#pragma once

// Which engine a new TCP flow of the hybrid tunnel should ride: the bulk one
// (U1, the v1 carriers) or the interactive one (U2, the v2 carriers). It
// learns per destination (host name and port, else address and port): a
// flow that carries BulkBytes is bulk, one that closes earlier after some
// bytes is short. While a destination's bulk history lives, flows that open
// to it in quick succession, with others still open, go to U1. Well-known
// interactive ports always stay on U2.
//
//   flowclassify::Classifier c(flowclassify::Config{.LearnedBurstWindow = 100ms});
//   auto d = c.OnFlowOpen(addr, 443, "example.com", now);
//   c.OnFlowBytes(d.ID, sent, received, now);
//   c.OnFlowClose(d.ID, now);
//
// One lock guards it all; every call may come from any thread. Times are
// those of the caller's clock, made monotonic inside.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/protocol/ip_addr.h"

namespace orvix::flowclassify {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

enum class Engine : std::uint8_t { U2 = 0, U1 = 1 };

struct Decision {
  int Group = 0;
  std::uint64_t ID = 0;
  Engine engine = Engine::U2;
  std::string Reason;
};

struct Config {
  std::chrono::nanoseconds LearnedBurstWindow{};
  int MaxDestinations = 0;                  // 2048
  int MaxFlows = 0;                         // 4096
  std::uint64_t BulkBytes = 0;              // 1 MiB
  std::chrono::nanoseconds HistoryTTL{};    // 300 s
  std::chrono::nanoseconds BurstWindow{};   // 1 s
  std::chrono::nanoseconds PromotionTTL{};  // 2 s
  int BurstThreshold = 0;                   // 8; above 64 becomes 64; negative: off
  int LearnedConcurrency = 0;               // 2
  std::vector<std::string> BulkHosts, InteractiveHosts;
};

// The normalised host name, or empty when it is unusable.
std::string hostname(std::string_view name);

class Classifier {
 public:
  explicit Classifier(Config cfg);
  Decision OnFlowOpen(const std::optional<protocol::IPAddr>& address, std::uint16_t port,
                      std::string_view host, Time now);
  void OnFlowBytes(std::uint64_t id, std::uint64_t sent, std::uint64_t received, Time now);
  void OnFlowClose(std::uint64_t id, Time now);

  const Config& config() const { return cfg_; }
  std::size_t destinations() const;
  std::size_t flows() const;
  // Sets the last id given out, so that tests reach the wrap-around.
  void setLastIdForTest(std::uint64_t id);

 private:
  struct destination {
    Time lastOpen{};
    std::uint32_t groupBulk = 0, groupShort = 0;
    std::uint64_t lastFlow = 0;
    int groupSize = 0;
    std::uint64_t generation = 0;
    std::string key;
    std::list<std::string>::iterator lru;
    bool listed = false;
    int active = 0;
    Time bulkUntil{};
    std::uint32_t bulk = 0, shortFlows = 0;
    bool learnedBulk() const;
    void reset();
  };
  using destinationPtr = std::shared_ptr<destination>;
  struct flow {
    bool grouped = false;
    std::uint64_t generation = 0;
    destinationPtr dst;
    std::uint64_t bytes = 0;
    bool learned = false;
  };

  Time monotonic(Time t);

  mutable std::mutex mu_;
  Config cfg_;
  std::unordered_map<std::string, destinationPtr> destinations_;
  std::unordered_map<std::uint64_t, flow> flows_;
  std::list<std::string> lru_;
  std::uint64_t next_ = 0;
  Time clock_{};
  std::set<std::string> bulkHosts_, interactiveHosts_;
};

}  // namespace orvix::flowclassify
