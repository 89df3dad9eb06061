#pragma once

// The trial's own time: a UTC now anchored at the last trusted server
// timestamp and advanced by one process-wide monotonic stopwatch; a small
// timer interface; and the countdown to a trial's expiry with its warnings.

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace tolvan::nopay {

using Micros = std::chrono::microseconds;

// A span in whole milliseconds, as the trial's reports carry it.
inline std::int64_t wholeMs(Micros d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class NopayClock {
 public:
  // The monotonic source and the wall clock; tests inject both.
  using Stopwatch = std::function<Micros()>;
  using WallClock = std::function<QDateTime()>;
  static Micros processStopwatch();

  explicit NopayClock(Stopwatch stopwatch = processStopwatch, WallClock wall = {});

  QDateTime now() const;
  Micros monotonic() const { return stopwatch_(); }
  std::int64_t secondsUntil(const QDateTime& instant) const;
  // A server timestamp with the round trip of its request. Once aligned, a
  // sample above 8 s of round trip is ignored.
  void observe(Micros roundTrip, const QDateTime& serverNow);
  bool aligned() const { return aligned_; }

 private:
  Stopwatch stopwatch_;
  Micros anchorMono_;
  QDateTime anchorServer_;
  bool aligned_ = false;
};

class NopayCancel {
 public:
  virtual ~NopayCancel() = default;
  virtual void cancel() = 0;
};

class NopayScheduler {
 public:
  virtual ~NopayScheduler() = default;
  virtual std::shared_ptr<NopayCancel> periodic(std::chrono::milliseconds period,
                                                std::function<void()> action) = 0;
  virtual std::shared_ptr<NopayCancel> once(std::chrono::milliseconds delay,
                                            std::function<void()> action) = 0;
};

// Over the event loop's timers.
class RealNopayScheduler : public NopayScheduler {
 public:
  std::shared_ptr<NopayCancel> periodic(std::chrono::milliseconds period,
                                        std::function<void()> action) override;
  std::shared_ptr<NopayCancel> once(std::chrono::milliseconds delay,
                                    std::function<void()> action) override;
};

class NopayCountdown {
 public:
  NopayCountdown(const NopayClock& clock, NopayScheduler& scheduler,
                 std::function<void(std::int64_t)> onWarning);
  ~NopayCountdown();

  void start(const QDateTime& expiry, std::vector<std::int64_t> thresholds);
  void update(const QDateTime& expiry, std::vector<std::int64_t> thresholds);
  void stop();
  void dispose();
  bool running() const { return timer_ != nullptr; }
  const std::vector<std::int64_t>& thresholds() const { return thresholds_; }

 private:
  void tick();

  const NopayClock& clock_;
  NopayScheduler& scheduler_;
  std::function<void(std::int64_t)> onWarning_;
  std::optional<QDateTime> target_;
  std::vector<std::int64_t> thresholds_{120, 60};
  std::set<std::int64_t> reported_;
  std::shared_ptr<NopayCancel> timer_;
  bool finished_ = false;
};

}  // namespace tolvan::nopay
