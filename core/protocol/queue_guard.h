#pragma once

// The queue guard shared by the v1 sessions of one tunnel in hybrid mode:
// while the tunnel's delivery rate is low and the other path reports growing
// queueing delay, it shrinks the receive window each busy session grants.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

namespace orvix::protocol {

class QueueGuard {
 public:
  using Clock = std::chrono::steady_clock;
  struct Delay {
    std::chrono::nanoseconds queueing{};
    std::chrono::nanoseconds rtt{};
    bool valid = false;
  };
  using DelaySource = std::function<Delay()>;

  static constexpr auto kEpoch = std::chrono::milliseconds(250);
  static constexpr auto kPeakHold = std::chrono::seconds(10);
  static constexpr double kSlowRate = 2097152;
  static constexpr double kFastRate = 3145728;
  static constexpr auto kHigh = std::chrono::milliseconds(80);
  static constexpr auto kLow = std::chrono::milliseconds(40);
  static constexpr auto kRTT = std::chrono::milliseconds(250);
  static constexpr double kFloor = 262144;
  static constexpr uint64_t kMuxFloor = 32768;

  explicit QueueGuard(std::function<Clock::time_point()> now = [] { return Clock::now(); })
      : now_(std::move(now)) {}

  void SetDelaySource(DelaySource source);
  void Delivered(uint64_t n);
  bool Engaged();
  // The window for `session` (any stable identity) when the full one is `full`.
  uint64_t muxWindow(const void* session, uint64_t full, bool busy);
  void forget(const void* session);

 private:
  void stepLocked();

  std::mutex mu_;
  DelaySource delay_;
  std::function<Clock::time_point()> now_;
  Clock::time_point epoch_{};
  uint64_t bytes_ = 0;
  double rate_ = 0, peak_ = 0;
  Clock::time_point peakAt_{};
  double factor_ = 1;
  double window_ = 0;
  bool on_ = false;
  std::map<const void*, Clock::time_point> active_;
};

}  // namespace orvix::protocol
