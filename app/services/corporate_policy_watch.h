#pragma once

// The periodic check of a connected company service's policy: every 60 s it
// checks the policy while it owns the connection, and stops the tunnel when
// the policy no longer holds. One watch runs at a time.

#include <chrono>
#include <functional>

#include "platform/async/task.h"

namespace tolvan::app {

class CorporatePolicyWatch {
 public:
  using Stop = std::function<async::Task<>()>;
  // Given the watch's own ownership test, the stop of the watched session.
  using StopFactory = std::function<Stop(std::function<bool()> owns)>;
  using Check = std::function<async::Task<bool>()>;
  using Schedule = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

  static constexpr std::chrono::milliseconds kPeriod{60'000};

  explicit CorporatePolicyWatch(Schedule schedule, std::chrono::milliseconds period = kPeriod)
      : schedule_(std::move(schedule)), period_(period) {}

  // Cancels any earlier run. Answers the first check when `checkImmediately`, else true.
  async::Task<bool> start(StopFactory stopFactory, bool checkImmediately,
                          std::function<bool()> ownsConnection, Check check);
  void cancel();
  bool isRunning() const { return target_ != nullptr; }

 private:
  struct Target {
    int generation;
    StopFactory stopFactory;
    std::function<bool()> ownsConnection;
    Check check;
    bool checking = false;
  };
  static async::Task<bool> runCheck(CorporatePolicyWatch* self, std::shared_ptr<Target> target);
  void scheduleTick(std::shared_ptr<Target> target);
  bool isCurrent(const std::shared_ptr<Target>& target) const { return target_ == target; }

  Schedule schedule_;
  std::chrono::milliseconds period_;
  std::shared_ptr<Target> target_;
  int generation_ = 0;
};

}  // namespace tolvan::app
