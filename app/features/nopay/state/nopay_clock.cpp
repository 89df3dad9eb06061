/*
 * Keeps a UTC time that runs on a stopwatch from its last anchor, so later changes of the device
 * clock do not move it, and counts down to an instant on that time. The countdown polls once a
 * second through a scheduler and compares the whole seconds left with its thresholds. The
 * scheduler's handles own their timers: dropping the last handle cancels the timer.
 */
#include "app/features/nopay/state/nopay_clock.h"

#include <QElapsedTimer>
#include <algorithm>

namespace tolvan::nopay {

Micros NopayClock::processStopwatch() {
  static QElapsedTimer timer = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return Micros(timer.nsecsElapsed() / 1000);
}

NopayClock::NopayClock(Stopwatch stopwatch, WallClock wall)
    : stopwatch_(std::move(stopwatch)),
      anchorMono_(stopwatch_()),
      anchorServer_(wall ? wall().toUTC() : QDateTime::currentDateTimeUtc()) {}

QDateTime NopayClock::now() const {
  const Micros elapsed = stopwatch_() - anchorMono_;
  return anchorServer_.addMSecs(elapsed.count() / 1000);
}

// Rounds up, so zero means the instant has been reached: 1 ms left gives 1, 1000 ms gives 1 and
// 1001 ms gives 2.
std::int64_t NopayClock::secondsUntil(const QDateTime& instant) const {
  const qint64 ms = now().msecsTo(instant.toUTC());
  return ms > 0 ? (ms + 999) / 1000 : 0;
}

void NopayClock::observe(Micros roundTrip, const QDateTime& serverNow) {
  if (aligned_ && roundTrip > Micros(8'000'000)) return;
  anchorMono_ = stopwatch_();
  // Adds half the round trip for the way back. Dividing microseconds by 2000 halves and converts
  // in one step: 300000 gives 150 ms.
  anchorServer_ = serverNow.toUTC().addMSecs(roundTrip.count() / 2000);
  aligned_ = true;
}

namespace {

class TimerCancel : public NopayCancel {
 public:
  explicit TimerCancel(QTimer* timer) : timer_(timer) {}
  ~TimerCancel() override { cancel(); }
  void cancel() override {
    if (timer_) {
      timer_->stop();
      // Deletion is deferred because cancel() may be called from inside the timer's own callback.
      timer_->deleteLater();
    }
    timer_ = nullptr;
  }

 private:
  QPointer<QTimer> timer_;
};

std::shared_ptr<NopayCancel> startTimer(std::chrono::milliseconds ms, bool single,
                                        std::function<void()> action) {
  auto* timer = new QTimer;
  timer->setSingleShot(single);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, single, action = std::move(action)] {
    if (single) timer->deleteLater();
    action();
  });
  timer->start(ms);
  return std::make_shared<TimerCancel>(timer);
}

}  // namespace

std::shared_ptr<NopayCancel> RealNopayScheduler::periodic(std::chrono::milliseconds period,
                                                          std::function<void()> action) {
  return startTimer(period, false, std::move(action));
}

std::shared_ptr<NopayCancel> RealNopayScheduler::once(std::chrono::milliseconds delay,
                                                      std::function<void()> action) {
  return startTimer(delay, true, std::move(action));
}

NopayCountdown::NopayCountdown(const NopayClock& clock, NopayScheduler& scheduler,
                               std::function<void(std::int64_t)> onWarning)
    : clock_(clock), scheduler_(scheduler), onWarning_(std::move(onWarning)) {}

NopayCountdown::~NopayCountdown() {
  stop();
}

namespace {
std::vector<std::int64_t> largestFirst(std::vector<std::int64_t> list) {
  std::sort(list.begin(), list.end(), std::greater<>());
  return list;
}
}  // namespace

void NopayCountdown::start(const QDateTime& expiry, std::vector<std::int64_t> thresholds) {
  stop();
  target_ = expiry.toUTC();
  thresholds_ = largestFirst(std::move(thresholds));
  reported_.clear();
  finished_ = false;
  // The timer is stored before the first tick, so an expiry already past can stop it at once.
  timer_ = scheduler_.periodic(std::chrono::seconds(1), [this] { tick(); });
  tick();
}

void NopayCountdown::update(const QDateTime& expiry, std::vector<std::int64_t> thresholds) {
  target_ = expiry.toUTC();
  if (!thresholds.empty()) thresholds_ = largestFirst(std::move(thresholds));
  finished_ = false;
  const std::int64_t left = clock_.secondsUntil(*target_);
  // Thresholds below the new time left may warn again. With 120 and 60 reported and 100 s left
  // after an extension, 60 is forgotten and 120 stays reported.
  for (auto it = reported_.begin(); it != reported_.end();)
    it = *it < left ? reported_.erase(it) : std::next(it);
  if (!timer_) timer_ = scheduler_.periodic(std::chrono::seconds(1), [this] { tick(); });
  tick();
}

void NopayCountdown::stop() {
  if (timer_) timer_->cancel();
  timer_.reset();
}

void NopayCountdown::dispose() {
  stop();
  target_.reset();
}

void NopayCountdown::tick() {
  if (!target_) return;
  const std::int64_t left = clock_.secondsUntil(*target_);
  if (left > 0) {
    std::vector<std::int64_t> due;
    // Several thresholds can fall due in one tick. At 50 s left, 120 and 60 are both marked as
    // reported, and the warning carries 60 alone.
    for (std::int64_t t : thresholds_)
      if (t >= left && !reported_.count(t)) due.push_back(t);
    if (!due.empty()) {
      reported_.insert(due.begin(), due.end());
      if (onWarning_) onWarning_(*std::min_element(due.begin(), due.end()));
    }
    return;
  }
  if (!finished_) {
    finished_ = true;
    stop();
  }
}

}  // namespace tolvan::nopay
