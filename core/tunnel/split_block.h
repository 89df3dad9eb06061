#pragma once

// Blocked destinations: the "block" rules of a routing plan, the service's
// own destinations no plan can block, the record of each block, and the
// block page: a plain-HTTP request to a blocked name gets a redirect to it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/protocol/split/matcher.h"
#include "core/tunnel/conn.h"
#include "platform/netstack/stack/address.h"

namespace orvix::tunnel {

// The service's web, API and core domains.
const std::array<std::string_view, 3>& splitProtectedDomains();
// The service's own server addresses (/32 each).
const std::array<tolvan::netstack::Subnet, 9>& splitProtectedNetworks();
bool splitProtected(std::string_view host, const std::optional<tolvan::netstack::Address>& address);

class splitBlockIndex {
 public:
  splitBlockIndex() = default;
  explicit splitBlockIndex(const protocol::split::Plan& plan);
  bool empty() const { return domains_.empty() && prefixes_.empty(); }
  // What matched: the blocked domain, the longest blocked network in prefix
  // notation, or the host itself.
  std::string pattern(std::string_view host,
                      const std::optional<tolvan::netstack::Address>& address) const;

 private:
  std::unordered_set<std::string> domains_;
  std::vector<tolvan::netstack::Subnet> prefixes_;  // in plan order
};

// "blocked by split rule: " and the host; code 9.
Error blockedError(std::string_view host);

struct BlockedEvent {
  std::uint64_t seq = 0;
  std::chrono::system_clock::time_point at, first;
  std::string host, rule;
  int port = 0;
  std::string network;
  bool page = false;
  int count = 1;
  std::string source;
};

// One profile's blocked events, newest last, at most 100; blocks of the
// same host and rule within 60 s merge.
class blockedLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::size_t kMaxEvents = 100;
  static constexpr auto kMergeWindow = std::chrono::seconds(60);

  explicit blockedLog(Clock now = {});
  void addSourced(const std::string& host, const std::string& rule, const std::string& network,
                  int port, bool page, const std::string& source);
  // Newest first; "[]" when empty.
  std::string json() const;
  void clear();
  std::vector<BlockedEvent> events() const;

 private:
  mutable std::mutex mu_;
  Clock now_;
  std::uint64_t seq_ = 0;
  std::vector<BlockedEvent> events_;
};

// Where a split dialer records its blocks; empty drops them.
using blockedSink =
    std::function<void(const std::string& host, const std::string& rule, const std::string& network,
                       int port, bool page, const std::string& source)>;

// The block page's address, with "host" and, for a company device,
// "source=company" as query members.
std::string splitBlockLocationFor(std::string_view host, bool company);
// A Host header's host, or empty when it is unfit for the page's address.
std::string splitBlockHostHeader(std::string_view value);
// What the block page read of an HTTP/1.x request: whether a whole request
// head came, and its first Host value.
struct splitBlockRequest {
  bool complete = false;
  std::optional<std::string> host;
};
splitBlockRequest readSplitBlockRequest(Conn& conn);
// The flow's end of a pair whose other end answers one request with the
// redirect, within 15 s.
ConnPtr newSplitBlockRedirectFor(std::string host, bool company);

}  // namespace orvix::tunnel
