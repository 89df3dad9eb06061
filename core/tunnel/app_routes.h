#pragma once

// App routes: the flows of chosen programs (by their executable's path) go
// "direct" or to a numbered exit service instead of where the plan sends
// them. Each new flow's owner is looked up (cached per flow source for 5 s)
// and the flow is tagged with its program's hint for the split dialer.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error/error.h"
#include "core/appowner/flow_owner.h"
#include "core/tunnel/split_dialer.h"

namespace orvix::tunnel {

inline constexpr std::size_t kMaxAppRoutes = 512;
inline constexpr std::size_t kMaxAppRouteKey = 1024;
inline constexpr std::size_t kAppOwnerCacheLimit = 4096;
inline constexpr auto kAppOwnerCacheFor = std::chrono::seconds(5);

// Program paths keep their case and "/" here: Linux names are
// case-sensitive.
std::string normalizeOwner(std::string_view path);

// A flow's program side and destination, addresses as text (IPv4-mapped
// ones as IPv4).
struct flowSource {
  bool udp = false;
  std::string src;
  int srcPort = 0;
  std::string dst;
  int dstPort = 0;
  friend bool operator==(const flowSource&, const flowSource&) = default;
};

class appRoutes {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  appRoutes(std::unordered_map<std::string, std::string> exits, appowner::FlowOwner* owner,
            Clock clock = {});

  // The program's hint ("direct" or an exit id), or empty.
  std::string hintFor(const flowSource& source);
  std::size_t size() const { return exits_.size(); }
  // "apps=… lookups=… hinted=… direct=… fallback=…".
  std::string status() const;
  appRouteCounters& counters() { return counters_; }
  std::uint64_t lookups() const { return lookups_.load(); }

 private:
  struct recentOwner {
    std::string hint;
    std::chrono::steady_clock::time_point at;
  };
  static std::string key(const flowSource& s);

  const std::unordered_map<std::string, std::string> exits_;
  appowner::FlowOwner* const owner_;
  const Clock now_;
  appRouteCounters counters_;
  std::atomic<std::uint64_t> lookups_{0};
  // The recent owners in shards by flow source, each under its own lock:
  // every new flow adds one, and flow tasks on all I/O threads ask at once.
  static constexpr std::size_t kShards = 64;
  struct alignas(64) recentShard {
    std::mutex mu;
    std::unordered_map<std::string, recentOwner> owners;
  };
  std::array<recentShard, kShards> recent_;
};
using appRoutesPtr = std::shared_ptr<appRoutes>;

// The routes document: none (and no error) for "", "{}" or no owner.
Result<appRoutesPtr> parseAppRoutes(std::string_view raw, appowner::FlowOwner* owner);

}  // namespace orvix::tunnel
