#pragma once

// One classified TCP flow of the hybrid pool: the engine's connection,
// wrapped so that what the flow sends and receives reaches the classifier,
// received bytes reach the pool's totals and the slow-path detector, and
// the facts the policy scores (bytes received, time to the first byte,
// closed) are kept. Reads and writes take no lock of their own and
// allocate nothing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/tunnel/conn.h"
#include "core/tunnel/hybrid_classifier.h"
#include "core/tunnel/hybrid_slow_path.h"

namespace orvix::tunnel {

inline constexpr std::chrono::milliseconds engineRateWindow{50};
inline constexpr std::chrono::seconds engineRateHold{10};
inline constexpr std::chrono::seconds engineRatePeakHold{1};
inline constexpr int engineRateWindows = 3;

// What one bulk flow of an engine receives per second, measured over
// windows of 50 to 250 ms while its bulk flows deliver: a longer window
// held a pause and starts again, so idle time between groups never counts.
// A window counts only while the other engine carries bulk flows too and
// this one as many as at its peak (fewer held for a second become the
// peak): a group's last flows, alone on the machine, read faster than any
// group would and drew the next groups to their engine. The first window
// after a pause is the flows' start and counts neither. A rate is known
// from its third window on, since a group placed wholly on one engine
// renews neither rate and a chance reading held every group there. A rate
// not renewed for 10 s is forgotten. A read adds with one atomic addition;
// only a read past the window's end tries the lock.
class engineRate {
 public:
  // `n` bytes of a bulk flow at `at`, with `flows` bulk flows open on the
  // engine and `others` on the other one.
  void add(std::uint64_t n, int flows, int others, HybridClock::time_point at);
  // The engine's last bulk flow closed: the next group sets the peak.
  void idle();
  // Bytes per second per flow; 0 while unknown.
  double perFlow(HybridClock::time_point at) const;

 private:
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<HybridClock::rep> due_{0};  // when the window may close
  mutable std::mutex mu_;
  HybridClock::time_point epoch_{}, at_{}, peakAt_{};  // under mu_
  double rate_ = 0;                                    // under mu_
  int peak_ = 0, windows_ = 0;                         // under mu_
  bool warm_ = false;  // under mu_: the start after the last pause is over
};

// The share of a group's bulk flows that v1 takes, from when each
// engine's part of the groups before ended: a group ends with its last
// flow, so each engine should carry as much as it moves in the same time.
// The rates above miss what decides that at first: how fast each engine's
// flows start. A group is the bulk flows from one opening while none was
// open to the close of the last; only groups on both engines teach.
//
// Where both engines share what bounds them (a busy processor, one link),
// every split teaches its own shares back, and v1's part only adds its
// cost. So a whole group goes to the engine that carried most once no
// whole group ran for bulkRetryGroups groups, and a split one once no split
// one did; of the last of each, if alike (as many flows, bytes within
// twice each other), the faster kind is kept. Groups unlike the last of
// the other kind keep what such a comparison chose, else split.
inline constexpr int bulkRetryGroups = 8;

class bulkSplit {
 public:
  void opened(int engine, HybridClock::time_point at);
  // `n` bytes of a bulk flow of `engine`.
  void add(int engine, std::uint64_t n) { bytes_[engine] += n; }
  // A bulk flow of `engine` closed; `last`: no bulk flow is open any more.
  void closed(int engine, bool last, HybridClock::time_point at);
  // v1's share, between 1/8 and 7/8; 0 while no group taught one.
  double share() const;
  // The engine that takes the whole next group, or -1: it is split.
  int whole() const;

 private:
  // What the `seq`th group moved: its flows, bytes and bytes a second.
  struct groupRate {
    int flows = 0;
    double bytes = 0, rate = 0;
    std::uint64_t seq = 0;
  };
  // Whether two groups compare.
  static bool alike(const groupRate& a, const groupRate& b);
  void learnShare();  // under mu_

  std::atomic<std::uint64_t> bytes_[2] = {0, 0};
  mutable std::mutex mu_;
  bool open_ = false;                              // under mu_
  HybridClock::time_point start_{}, end_[2] = {};  // under mu_
  int flows_[2] = {0, 0};                          // under mu_
  double share_ = 0;                               // under mu_
  // Under mu_: groups of two or more flows ended, the last split and whole
  // ones, the engine of that whole one, the plan for the next group and
  // whether a comparison chose it.
  std::uint64_t groups_ = 0;
  groupRate split_, whole_;
  int wholeEngine_ = -1, next_ = -1;
  bool proven_ = false;
};

// Counters of one hybrid pool that its flows may outlive.
struct hybridCounters {
  std::atomic<std::uint64_t> delivered{0}, fallbacks{0};
  std::atomic<std::uint64_t> rx[2] = {0, 0};  // per engine
  std::atomic<int> bulk[2] = {0, 0};          // open bulk flows per engine
  engineRate rate[2];                         // of the bulk flows, per engine
  bulkSplit split;
  // The pool's clock, set before its first flow.
  std::function<HybridClock::time_point()> now = [] { return HybridClock::now(); };
};

class hybridConn final : public Conn {
 public:
  // A bulk flow takes over one count of `total->bulk[engine]`, which its
  // close gives back.
  hybridConn(ConnPtr inner, hybridClassifierPtr classify, std::uint64_t id,
             std::shared_ptr<hybridSlowPath> path, HybridClock::time_point opened,
             std::shared_ptr<hybridCounters> total, int engine, bool bulk = false);
  ~hybridConn() override;

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override;
  void SetReadDeadline(ConnClock::time_point at) override { inner_->SetReadDeadline(at); }
  void SetWriteDeadline(ConnClock::time_point at) override { inner_->SetWriteDeadline(at); }
  bool CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override;
  bool NotifyReadable(std::function<void()> ready) override {
    return inner_->NotifyReadable(std::move(ready));
  }
  // Counted as the waiting calls are; a try that would wait counts nothing.
  bool CanAwait() const override { return inner_->CanAwait(); }
  TryResult TryRead(std::span<std::uint8_t> buffer) override;
  TryResult TryWrite(std::span<const std::uint8_t> bytes) override;
  bool CanFill() const override { return inner_->CanFill(); }
  TryResult TryFill(std::size_t want, const Fill& read) override;
  void Await(bool write, std::size_t want, std::function<void()> ready) override {
    inner_->Await(write, want, std::move(ready));
  }

  std::uint64_t rx() const { return rx_.load(); }
  // Time from the dial's start to the first byte received; 0 while none.
  std::chrono::nanoseconds firstByte() const { return std::chrono::nanoseconds(firstByte_.load()); }
  bool closed() const { return closed_.load(); }
  HybridClock::time_point opened() const { return opened_; }
  std::uint64_t id() const { return id_; }
  const ConnPtr& inner() const { return inner_; }

 private:
  void delivered(std::size_t n, HybridClock::time_point at);
  void releaseBulk();

  const ConnPtr inner_;
  const hybridClassifierPtr classify_;
  const std::uint64_t id_;
  const std::shared_ptr<hybridSlowPath> path_;
  const HybridClock::time_point opened_;
  const std::shared_ptr<hybridCounters> total_;
  const int engine_;
  std::once_flag once_;
  std::atomic<std::uint64_t> rx_{0};
  std::atomic<std::int64_t> firstByte_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> bulk_;
};

}  // namespace orvix::tunnel
