/*
 * Stands in for the carriers, the clock and the dialer a pool is built on, so a test decides what
 * each carrier answers and when time passes. Muxes are queued per slot in the dialer first,
 * because a dial that finds its queue empty blocks until its context is cancelled. The pool then
 * takes them through the dialer's function, and tests change or inspect the same mux objects
 * through shared pointers while the pool runs.
 */
#pragma once

// In-memory muxes and a hand-moved clock for the v1 carrier pool's tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/error.h"
#include "core/tunnel/pool.h"
#include "tests/core/tunnel/tunnel_test_support.h"

namespace orvix::tunnel::test {

using namespace std::chrono_literals;

// A connection that only tells which carrier it came from.
class namedConn : public Conn {
 public:
  explicit namedConn(std::string name) : name(std::move(name)) {}
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return std::size_t{0}; }
  Result<std::size_t> Write(std::span<const std::uint8_t> b) override { return b.size(); }
  void SetReadDeadline(ConnClock::time_point) override {}
  void SetWriteDeadline(ConnClock::time_point) override {}
  void Close() override {}
  const std::string name;
};

// Turns a dial result into one string a test can compare: "s0" for the mux s0, "error: ..." for a
// failure. "wrapped" means the connection is of another type than namedConn, so its carrier can't
// be read from it.
inline std::string nameOf(const Result<ConnPtr>& conn) {
  if (!conn) return "error: " + conn.error().message();
  auto* named = dynamic_cast<namedConn*>(conn.value().get());
  return named ? named->name : "wrapped";
}

struct dialRecord {
  std::string network, address;
  protocol::Endpoint endpoint;
  bool viaEndpoint = false;
};

class fakeMux : public mux {
 public:
  explicit fakeMux(std::string name) : name(std::move(name)) {
    std::tie(done_, end_) = WithCancel(Context::Background());
  }

  Error Close() override {
    // Closing after end() keeps the earlier error, while closes still counts every call.
    end(protocol::ErrClosed);
    ++closes;
    return {};
  }
  // The session ends with `err` (the first end wins).
  void end(const Error& err) {
    {
      std::lock_guard lock(mu_);
      if (!err_) err_ = err;
    }
    // Cancels only after err_ is stored and the lock released, so whoever Done() wakes can call
    // Err() at once and find the reason.
    end_();
  }
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override {
    return dialed(ctx, {std::string(network), std::string(address), {}, false});
  }
  Result<ConnPtr> DialEndpoint(const Context& ctx, std::string_view network,
                               const protocol::Endpoint& endpoint) override {
    return dialed(ctx, {std::string(network), endpoint.String(), endpoint, true});
  }
  Context Done() const override { return done_; }
  Error Err() const override {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::optional<bool> CarrierAttached() const override { return attached; }
  bool offersHealth() const override { return withHealth; }
  protocol::SessionHealth Health() const override {
    std::lock_guard lock(mu_);
    // The count is 1 at the first read. The function runs under mu_, so it must not call back into
    // methods of this mux that take the lock.
    if (healthAt) return healthAt(++healthReads);
    return health;
  }
  bool Probe() override {
    ++probes;
    return probeAnswer;
  }
  std::optional<protocol::SessionStats> Stats() const override {
    std::lock_guard lock(mu_);
    return stats;
  }
  void setStats(std::uint64_t creditOutstanding, std::uint64_t received, std::size_t bulkFlows = 0,
                std::uint64_t smallEnded = 0) {
    std::lock_guard lock(mu_);
    stats = protocol::SessionStats{};
    stats->credit_outstanding = creditOutstanding;
    stats->wire_received_bytes = received;
    stats->bulk_flows = bulkFlows;
    stats->small_flows_ended = smallEnded;
  }
  void SetBulkShare(std::uint64_t bytes, std::uint64_t pace) override {
    bulkShare = bytes;
    bulkPace = pace;
  }
  std::atomic<std::uint64_t> bulkShare{0}, bulkPace{0};
  std::size_t OpenFlows() const override { return openFlows.load(); }
  std::atomic<std::size_t> openFlows{0};
  bool offersTransport() const override { return fd >= 0; }
  int Transport() const override { return fd; }
  bool ExitHints() const override { return exitHints.load(); }
  std::atomic<bool> exitHints{false};

  void setHealth(const protocol::SessionHealth& h) {
    std::lock_guard lock(mu_);
    health = h;
    // Drops the per-read function, which would otherwise win over the fixed value in Health().
    healthAt = nullptr;
  }
  // Health by the count of reads from now on: a session whose flows change
  // between two looks.
  void setHealthByRead(std::function<protocol::SessionHealth(int)> at) {
    std::lock_guard lock(mu_);
    healthAt = std::move(at);
    healthReads = 0;
  }
  std::vector<dialRecord> records() const {
    std::lock_guard lock(mu_);
    return dials_;
  }

  const std::string name;
  // What a flow open answers; by default a connection named after the mux.
  std::function<Result<ConnPtr>(const Context&)> answer;
  // Like answer, withHealth, probeAnswer and fd, this is read without the lock, so set it before
  // other threads use the mux.
  std::optional<bool> attached;
  bool withHealth = false;
  bool probeAnswer = true;
  std::optional<protocol::SessionStats> stats;  // under mu_
  int fd = -1;
  std::atomic<int> closes{0}, probes{0};

 private:
  Result<ConnPtr> dialed(const Context& ctx, dialRecord r) {
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer is asked for, so refused dials show in records() too.
      dials_.push_back(std::move(r));
    }
    // Called with mu_ released, so an answer may block or end this mux without a deadlock.
    auto conn = answer ? answer(ctx) : Result<ConnPtr>(ConnPtr(std::make_shared<namedConn>(name)));
    if (conn) ++openFlows;  // open until a test says otherwise
    return conn;
  }

  mutable std::mutex mu_;
  Context done_;
  CancelFunc end_;
  Error err_;
  protocol::SessionHealth health;
  std::function<protocol::SessionHealth(int)> healthAt;
  mutable int healthReads = 0;
  std::vector<dialRecord> dials_;
};
using fakeMuxPtr = std::shared_ptr<fakeMux>;

// A clock that moves only when told.
class manualClock {
 public:
  PoolClock::time_point now() const {
    return PoolClock::time_point(PoolClock::duration(offset_.load()));
  }
  void advance(PoolClock::duration d) { offset_ += d.count(); }
  // The returned function holds a bare pointer, so the clock must outlive whatever pool uses it.
  PoolNow fn() {
    return [this] { return now(); };
  }

 private:
  // Starting at 1000 hours leaves room to look back: an hour before the start is 999 hours, not a
  // negative time.
  std::atomic<PoolClock::rep> offset_{PoolClock::duration(std::chrono::hours(1000)).count()};
};

using testing::waitUntil;

// A dialer that hands out prepared muxes per slot, in turn; once a slot's
// list is used up, its dials wait until they are cancelled.
class slotDialer {
  using steady_clock = std::chrono::steady_clock;

 public:
  explicit slotDialer(int slots) : perSlot_(static_cast<std::size_t>(slots)) {}

  // Each call queues the outcome of one dial: offer(0, {a, b}) lets a single dial of slot 0 return
  // two muxes, while two calls serve two dials. The slot must lie between 0 and slots - 1.
  void offer(int slot, std::vector<fakeMuxPtr> muxes) {
    std::lock_guard lock(mu_);
    perSlot_[static_cast<std::size_t>(slot)].push_back(std::move(muxes));
  }
  carrierDialer fn() {
    return [this](const Context& ctx, int slot, lateSinkFunc late) -> Result<std::vector<muxPtr>> {
      std::unique_lock lock(mu_);
      ++dials_;
      lates_.push_back(late);
      dialedAt_.emplace_back(slot, steady_clock::now());
      auto& queue = perSlot_[static_cast<std::size_t>(slot)];
      if (queue.empty()) {
        // Waiting with the lock held would stall the other slots' dials as well as offer() and
        // dials().
        lock.unlock();
        ctx.Wait();
        return ctx.Err();
      }
      auto muxes = queue.front();
      queue.erase(queue.begin());
      return std::vector<muxPtr>(muxes.begin(), muxes.end());
    };
  }
  int dials() const {
    std::lock_guard lock(mu_);
    return dials_;
  }
  // When each dial of `slot` started.
  std::vector<steady_clock::time_point> dialedAt(int slot) const {
    std::lock_guard lock(mu_);
    std::vector<steady_clock::time_point> out;
    for (const auto& [s, at] : dialedAt_) {
      if (s == slot) out.push_back(at);
    }
    return out;
  }
  // Counts dials over all slots in the order they started, and throws if there was no such dial.
  lateSinkFunc late(std::size_t i) const {
    std::lock_guard lock(mu_);
    return lates_.at(i);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::vector<fakeMuxPtr>>> perSlot_;
  std::vector<lateSinkFunc> lates_;
  std::vector<std::pair<int, steady_clock::time_point>> dialedAt_;
  int dials_ = 0;
};

inline poolOptions testOptions(manualClock& clock) {
  poolOptions o;
  o.now = clock.fn();
  o.watch = false;
  o.portStalled = [](int) {};
  return o;
}

inline std::shared_ptr<pool> startPool(int slots, carrierDialer dial, manualClock& clock) {
  auto p = pool::newPoolWithStartupTimeout(Context::Background(), slots, std::move(dial), 5s,
                                           testOptions(clock));
  EXPECT_TRUE(p) << p.error().message();
  return p ? p.value() : nullptr;
}

// One mux per slot, all up.
struct fullPool {
  fullPool(int slots, manualClock& clock) : dialer(slots) {
    for (int i = 0; i < slots; ++i) {
      muxes.push_back(std::make_shared<fakeMux>("s" + std::to_string(i)));
      dialer.offer(i, {muxes.back()});
    }
    // Every slot's mux is queued before the pool starts, since a dial that came first would find
    // no list and wait.
    p = startPool(slots, dialer.fn(), clock);
    EXPECT_TRUE(waitUntil([&] { return p->Count() == slots; }));
  }
  slotDialer dialer;
  std::vector<fakeMuxPtr> muxes;
  // Declared last so it is released first, while the dialer its dial function points into still
  // exists.
  std::shared_ptr<pool> p;
};

}  // namespace orvix::tunnel::test
