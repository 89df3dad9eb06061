#pragma once

// The health of a node's two carrier addresses: the primary read as its
// IPv4 path, the alternate as its IPv6 path. A role that fails while the
// other worked recently is marked bad, probed after 60 s and then at
// doubling intervals up to 600 s, and cleared by any success; the mark is
// remembered for 30 min per network and node, so that the next tunnel
// there starts with it. Also the host's view of its own paths (which
// families it can reach the world over, and the identity of the network
// it is on), read from its interfaces.
//
// Every member of familyHealth takes its lock; the cache has its own,
// always taken after the health's.
//
//   familyHealth h(primary, alternate, key);
//   h.record(primary, dialErr);    // from every carrier dial
//   h.describe(true);              // "alternate-only (primary failed, ...)"

#include <asio/ip/address.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context/context.h"

namespace orvix::tunnel {

inline constexpr int rolePrimary = 0;
inline constexpr int roleAlternate = 1;

inline constexpr std::chrono::seconds familyEvidenceWindow{600};
inline constexpr std::chrono::seconds familyCacheTTL{1800};
inline constexpr std::chrono::seconds familyProbeFloor{60};
inline constexpr std::chrono::seconds familyProbeCeiling{600};
inline constexpr std::chrono::seconds familyProbeTick{5};

// ---- the host's interfaces

struct hostInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // Each address with its prefix length.
  std::vector<std::pair<asio::ip::address, int>> addresses;
};
// The host's interfaces; none when the list cannot be read.
using interfaceSource = std::function<std::optional<std::vector<hostInterface>>()>;
std::optional<std::vector<hostInterface>> readHostInterfaces();
// Process-wide; an empty source restores readHostInterfaces.
void setInterfaceSource(interfaceSource source);

// The Linux name of this program's own adapter, so that it never counts
// as a path; set when the adapter is made.
void setOwnAdapterInterface(std::string name);

// A tunnel by its name: "utun", "tun", "tap", "wg", "ipsec", "ppp" and
// "tolvan" as case-sensitive prefixes, and this program's own adapter.
bool tunnelInterfaceName(std::string_view name);
// A global unicast IPv6 address, neither ULA (fc00::/7) nor link-local;
// IPv4 and IPv4-mapped addresses are not.
bool addressCountsAsIPv6(std::string_view text);
// Some usable interface (up, not a tunnel) has an address that counts as
// IPv6; false when the list cannot be read.
bool pathHasIPv6();
// Some interface that is up, not loopback and not a tunnel has an IPv4
// address outside 127/8 and 169.254/16; true when the list cannot be read.
bool pathHasIPv4();
// The /64 of every such IPv6 address, as text, sorted; duplicates stay.
std::vector<std::string> globalIPv6Prefixes();
// "v6:" and the prefixes joined by ",".
std::string networkIdentity();

// ---- the memory across tunnels

struct familyCacheEntry {
  int role = rolePrimary;
  std::chrono::system_clock::duration backoff{};
  std::chrono::system_clock::time_point until{};
};

class familyCacheMap {
 public:
  using Clock = std::chrono::system_clock;
  // A missing or lapsed entry (now not before until) is none, and goes.
  std::optional<familyCacheEntry> get(const std::string& key, Clock::time_point now);
  void put(const std::string& key, int role, Clock::duration backoff, Clock::time_point until);
  void forget(const std::string& key);
  void clear();

 private:
  std::mutex mu_;
  std::map<std::string, familyCacheEntry> entries_;
};
// The process's one cache; it outlives every tunnel.
familyCacheMap& familyCache();

// ---- one plan's health

class familyHealth {
 public:
  using Clock = std::chrono::system_clock;
  using Now = std::function<Clock::time_point()>;

  // Starts with the cache's mark for the key, when it holds a live one.
  familyHealth(std::string primary, std::string alternate, std::string cacheKey, Now now = {});

  // One dial's outcome for `address` (none: it worked).
  void record(const std::string& address, const Error& err);
  // Marks a role out from the start, unless the other is bad; not cached.
  void markOut(int role);
  // Which roles to dial: both unless exactly one is bad.
  std::pair<bool, bool> usable() const;
  struct outInfo {
    std::string address;
    Clock::duration wait;
  };
  // The role that is bad alone, and the time to its next probe.
  std::optional<outInfo> outRole() const;
  struct probeInfo {
    std::string address;
    int role;
  };
  // The bad role whose probe is due; marks a probe as running.
  std::optional<probeInfo> dueProbe();
  void probeDone(int role, const Error& err);
  // Every familyProbeTick until ctx ends: the due probe, one at a time.
  // `wait` waits a tick, false once ctx ended; the context's own wait when
  // empty.
  void runProbes(const Context& ctx,
                 const std::function<Error(const Context&, const std::string&)>& probe,
                 const std::function<bool(const Context&, Clock::duration)>& wait = {});
  // "v4" when not dual-stack; "dual", or "<role>-only (<other> failed,
  // probe in 1m0s, probes 0)".
  std::string describe(bool dualStack) const;

  const std::string& cacheKey() const { return cacheKey_; }
  int probes(int role) const;

 private:
  int roleOf(const std::string& address) const;
  void markBadLocked(int role, Clock::time_point now);
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  const std::string addr_[2];
  const std::string cacheKey_;
  const Now now_;
  mutable std::mutex mu_;
  Clock::time_point lastGood_[2]{}, lastFail_[2]{};
  int failRun_[2]{};
  bool bad_[2]{};
  Clock::time_point nextProbe_[2]{};
  Clock::duration backoff_[2]{};
  bool probing_ = false;
  int probes_[2]{};
};

// Whole seconds as "0s", "45s", "1m0s", "1h2m3s".
std::string familyWaitText(std::chrono::system_clock::duration d);

}  // namespace orvix::tunnel
