#pragma once

// The split dialer: where each flow of a tunnel with a routing plan (or
// with local DNS overrides) goes. The in-tunnel DNS service is answered
// here, with fake addresses for the names the plan mentions; a flow to a
// fake address is dialled by its name, resolved for real inside the tunnel,
// and sent direct, through the tunnel with the name attached, or refused
// by a "block" rule.
//
// Made at each tunnel start and kept for the tunnel's life; the fake tables
// (guarded by `mu_`, held only while they are read or changed, never across
// a dial) begin empty at each start, so a fake address from an earlier
// start fails with code 4. At their ceiling, the least recently used name
// that no live flow holds and whose answer is older than kFakeReuseAfter
// gives up its address; a name asked for again gets a fresh one. Safe to
// call from any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/protocol/split/matcher.h"
#include "core/tunnel/conn.h"
#include "core/tunnel/local_router.h"
#include "core/tunnel/split_block.h"
#include "platform/netstack/stack/address.h"

namespace orvix::tunnel {

// What the dialer counts of app-routed flows.
struct appRouteCounters {
  std::atomic<std::uint64_t> hinted{0}, direct{0}, fallback{0};
};

// A flow that an app route tagged: "direct" or an exit service id, and the
// counters the dialer moves.
struct appDestination {
  std::string dest;
  appRouteCounters* apps = nullptr;
};

inline constexpr std::size_t kMaxFakeNames = 32768;
// How long past its answer (whose TTL is 0) a fake address stays its name's
// without a flow: programs that cache answers regardless of their TTL
// still reach the name they asked for.
inline constexpr std::chrono::minutes kFakeReuseAfter{5};

class egressTracker;

class splitDialer : public Dialer, public std::enable_shared_from_this<splitDialer> {
 public:
  splitDialer(std::shared_ptr<Dialer> vpn, std::shared_ptr<Dialer> physical,
              protocol::split::Matcher matcher, splitBlockIndex blocks);

  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override;
  // The same with the flow's app-route destination, when it has one.
  Result<ConnPtr> dialWith(const Context& ctx, std::string_view network, std::string_view address,
                           const appDestination* app);
  bool CanDialICMP() const override { return true; }
  Result<ConnPtr> DialICMP(const Context& ctx, std::string_view address) override;

  // The addresses of `host` ("ip", "ip4" or "ip6"), asked only of the
  // in-tunnel DNS service (or, for names under a local override, of the
  // override's resolvers).
  Result<std::vector<tolvan::netstack::Address>> lookupIPs(const Context& ctx,
                                                           std::string_view family,
                                                           std::string_view host);
  bool mandatoryDirect(std::string_view host) const;

  // Fake-address DNS (split_dns.cpp).
  Result<std::optional<std::vector<std::uint8_t>>> localDNSAnswer(
      std::span<const std::uint8_t> query);
  Result<tolvan::netstack::Address> fake(const std::string& host, bool v6);
  Result<std::vector<std::uint8_t>> answer(const Context& ctx, std::span<const std::uint8_t> query);
  // The name a fake address stands for.
  std::optional<std::string> nameFor(const tolvan::netstack::Address& address) const;
  std::size_t fakeNames() const;
  // The name of a fake address with a hold on it for one flow: while the
  // hold lives, the address is not given to another name.
  struct fakeHold {
    std::string name;
    std::shared_ptr<void> hold;
  };
  std::optional<fakeHold> holdName(const tolvan::netstack::Address& address);
  // The clock of the fake tables' ages; tests set their own before use.
  std::function<std::chrono::steady_clock::time_point()> fakeClock = [] {
    return std::chrono::steady_clock::now();
  };

  // Blocked destinations: the plan says "block" and the destination is not
  // protected; `block` records the event and gives the outcome (the block
  // page for plain HTTP, else the blocked error).
  bool blocks(std::string_view host, const std::optional<tolvan::netstack::Address>& address) const;
  Result<ConnPtr> block(std::string_view network, std::string_view host,
                        const std::optional<tolvan::netstack::Address>& address,
                        std::string_view port);

  // Set by the start before the tunnel runs.
  std::shared_ptr<Dialer> vpn() const { return vpn_; }
  localNetRouterPtr localNet;
  bool rawLocalDNS = false;
  bool localOnly = false;
  bool company = false;
  bool directNoIPv6 = false;
  // Normalised names for which an app route's hint is ignored.
  std::vector<std::string> mandatoryDirectDomains;
  blockedSink blockedHistory;
  // The tunnel's egress tracker, once the tunnel exists.
  std::atomic<const egressTracker*> egress{nullptr};

  const protocol::split::Matcher& matcher() const { return matcher_; }

 private:
  // The dial of dialWith; `hold` takes the hold on a fake address's name.
  Result<ConnPtr> dial_(const Context& ctx, std::string_view network, std::string_view address,
                        const appDestination* app, std::shared_ptr<void>& hold);
  Result<ConnPtr> dialHinted_(const Context& ctx, std::string_view network,
                              std::string_view address, std::string_view domain,
                              std::string_view hint);
  // One query to the in-tunnel DNS service through the tunnel dialer.
  Result<std::vector<std::uint8_t>> forward_(const Context& ctx,
                                             std::span<const std::uint8_t> query);

  const std::shared_ptr<Dialer> vpn_;
  const std::shared_ptr<Dialer> physical_;
  const protocol::split::Matcher matcher_;
  const splitBlockIndex blockIndex_;

  // One fake address handed out: its name, allocation key, last answer or
  // flow, live flows and place in `lru_`.
  struct fakeEntry {
    std::string name;
    std::string key;
    std::chrono::steady_clock::time_point used;
    int flows = 0;
    std::list<std::string>::iterator at;
  };
  // Under mu_: marks an entry used now (to the back of `lru_`).
  void touch_(fakeEntry& entry);
  // Under mu_: frees the least recently used address that may be reused;
  // false when none may.
  bool reclaim_();
  void releaseHold_(const std::string& address);

  mutable std::mutex mu_;
  std::unordered_map<std::string, fakeEntry> names_;  // by address text
  std::unordered_map<std::string, tolvan::netstack::Address> addresses_;
  std::list<std::string> lru_;  // address texts, least recently used first
};
using splitDialerPtr = std::shared_ptr<splitDialer>;

// The plan's matcher (its error unchanged) and block index; the caller sets
// the rest.
Result<splitDialerPtr> newSplitDialer(std::shared_ptr<Dialer> vpn, std::shared_ptr<Dialer> physical,
                                      const protocol::split::Plan& plan);

// Where a tunnel's flows go: a split dialer when there is a plan or a router
// with overrides (local-only without a plan), else `vpn` itself.
Result<std::shared_ptr<Dialer>> installLocalRouter(std::shared_ptr<Dialer> vpn,
                                                   std::shared_ptr<Dialer> physical,
                                                   const std::optional<protocol::split::Plan>& plan,
                                                   const localNetRouterPtr& router);

// A datagram connection to the in-tunnel DNS service answered by the split
// dialer, one query per write (split_dns.cpp).
ConnPtr newSplitDNS(splitDialerPtr d, std::string network);
// DNS over TCP to the in-tunnel DNS service (split_tcp_dns.cpp).
ConnPtr newSplitTCPDNS(splitDialerPtr d);

// The fake ranges: 198.18.0.0/15 and fd20:203:ffff::/48.
bool isFakeAddress(const tolvan::netstack::Address& address);

}  // namespace orvix::tunnel
