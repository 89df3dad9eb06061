#pragma once

// The blocked events kept per profile scope (the device, its credential and
// the routing plan's entry service), across the tunnel restarts of one scope.
// Every start prepares a lease before it opens carriers and commits it once
// its tunnel exists; a commit refused because a newer start prepared since
// fails that start, so at most one lease is live. A lease is live while it
// is current, committed and its context has not ended; blocks recorded at
// any other time are dropped.
//
// Lock order: a start operation's lock, then the registry's, then a log's.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/protocol/profile.h"
#include "core/tunnel/split_block.h"

namespace orvix::tunnel {

class blockedHistoryRegistry;

class blockedHistoryLease {
 public:
  std::uint64_t ticket() const { return ticket_; }
  const std::string& profile() const { return profile_; }
  const std::string& generation() const { return generation_; }
  const std::string& payloadSHA() const { return payloadSHA_; }
  const std::string& startTicket() const { return startTicket_; }
  blockedHistoryRegistry& owner() const { return *owner_; }
  Context context() const;
  // The start hands the tunnel's context over before it commits.
  void setContext(const Context& ctx);

  // A block of the split dialer; dropped unless the lease is live.
  void addSourced(const std::string& host, const std::string& rule, const std::string& network,
                  int port, bool page, const std::string& source);

 private:
  friend class blockedHistoryRegistry;
  blockedHistoryRegistry* owner_ = nullptr;
  std::uint64_t ticket_ = 0;
  std::string profile_, generation_, payloadSHA_, startTicket_;
  // Under the owner's lock:
  std::optional<Context> context_;
  std::shared_ptr<blockedLog> log_;
};
using blockedHistoryLeasePtr = std::shared_ptr<blockedHistoryLease>;

// The scope of a verified profile: 64 lower-case hex characters; none when
// its credential key does not parse.
std::optional<std::string> blockedHistoryProfileScope(const protocol::Profile& profile);

class blockedHistoryRegistry {
 public:
  using RandomFn = std::function<bool(std::span<std::uint8_t>)>;
  // Tests inject the random source and the logs' clock.
  explicit blockedHistoryRegistry(RandomFn random = {}, blockedLog::Clock clock = {});

  Result<blockedHistoryLeasePtr> prepare(const protocol::Profile& profile);
  // `ctx` is the start's context; null stands for a missing one.
  Result<blockedHistoryLeasePtr> prepareVerified(const protocol::Profile& profile,
                                                 std::string_view envelope,
                                                 const std::string& ticket, const Context* ctx);
  // True when the lease is this registry's latest prepared one, not yet
  // committed and alive; it then becomes current, keeping the current log
  // when the scope is the same.
  bool commit(const blockedHistoryLeasePtr& lease);

  // The live log's JSON, or none without a live lease.
  std::optional<std::string> liveJSON() const;
  void clearLive();
  // The log's JSON when `lease` is current, alive and committed.
  std::optional<std::string> currentJSON(const blockedHistoryLeasePtr& lease) const;

 private:
  friend class blockedHistoryLease;
  // Under mu_.
  bool liveLocked(const blockedHistoryLease& lease) const;

  mutable std::mutex mu_;
  RandomFn random_;
  blockedLog::Clock clock_;
  std::uint64_t prepared_ = 0;
  blockedHistoryLeasePtr current_;
};

// The one registry of the process.
blockedHistoryRegistry& splitBlockedHistory();

}  // namespace orvix::tunnel
