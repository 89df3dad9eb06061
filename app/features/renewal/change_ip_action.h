#pragma once

// A request for a new IP address of a service, from a notice, a push or a
// link: kept in the preferences until the app can show the service's server
// settings (signed in, navigator built), so that it survives a restart.
// Only the newest request is followed; one page opens at a time.

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/models/active_services.h"
#include "platform/async/task.h"

namespace tolvan::app {

class ChangeIpAction {
 public:
  ChangeIpAction() = delete;

  static constexpr const char* kPendingKey = "pending_change_ip";
  static constexpr std::chrono::milliseconds kPollEvery{500};

  // Ignores an id that is not 1 to 19 digits without a leading zero, and the
  // id whose page is open.
  static async::Task<> enqueue(QString serviceId);
  // Queues the request a previous run left.
  static async::Task<> restore();

  // Shows the service's server settings in blocked-site mode and ends when
  // the page closes; the app shell installs it.
  using PageOpener = std::function<async::Task<>(models::ActiveService service)>;
  static inline PageOpener pageOpener;
  // A short message near the navigator ("change_ip_vpn_gone").
  static inline std::function<void(const QString& key)> showMessage;
  // The poll's timer (tests drive it): calls `tick` every period until cancelled.
  struct Timer {
    virtual ~Timer() = default;
  };
  static inline std::function<std::unique_ptr<Timer>(std::chrono::milliseconds period,
                                                     std::function<void()> tick)>
      startTimer;
  // Whether the root navigator is built (tests); empty: the app's own.
  static inline std::function<bool()> navigatorReady;
  static std::optional<QString> opening() { return opening_; }
  static bool polling() { return timer_ != nullptr; }
  static void resetForTesting();

 private:
  static void tick_(QString serviceId);
  static async::Task<> open_(QString serviceId);

  static inline std::unique_ptr<Timer> timer_;
  static inline std::optional<QString> opening_;
};

// "26:00:05" from one hour on, else "59:59"; negative seconds count as none.
QString formatChangeIpCountdown(long long seconds);

}  // namespace tolvan::app
