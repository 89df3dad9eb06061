#pragma once

// Local notifications as start-up sets them up: the tap handler and the
// check that tells when taps can be routed. Showing notifications belongs
// to the notifications subsystem.

#include <QString>
#include <functional>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::app {

class LocalNotifier {
 public:
  using TapHandler =
      std::function<async::Task<>(QString payload, std::optional<QString> reminderId)>;
  using TapReady = std::function<async::Task<bool>()>;

  static async::Task<> init(TapHandler onTap, TapReady waitForTapReady) {
    onTap_ = std::move(onTap);
    waitForTapReady_ = std::move(waitForTapReady);
    co_return;
  }
  // A tap on a shown notification: routed once taps can be.
  static async::Task<bool> tap(QString payload, std::optional<QString> reminderId) {
    if (!onTap_ || !waitForTapReady_) co_return false;
    if (!co_await waitForTapReady_()) co_return false;
    co_await onTap_(std::move(payload), std::move(reminderId));
    co_return true;
  }
  static bool initialized() { return static_cast<bool>(onTap_); }

 private:
  static inline TapHandler onTap_;
  static inline TapReady waitForTapReady_;
};

}  // namespace tolvan::app
