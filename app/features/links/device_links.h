#pragma once

// The pending device-link code of this signed-in device: a request of
// another device to be signed in, held until the user decides. It comes from
// a link, a push message or the server's list of waiting approvals, and is
// kept for five minutes across restarts. `pending` tells the app shell to
// open the device-link page.

#include <QString>
#include <functional>
#include <optional>

#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

class DeviceLinks {
 public:
  static constexpr const char* kCodeKey = "device_link_pending_code";
  static constexpr const char* kAtKey = "device_link_pending_at";
  static constexpr qint64 kValidMs = 300'000;

  static DeviceLinks& instance();

  // The code stored last in this run, or nothing; not loaded at start.
  ValueNotifier<std::optional<QString>> pending{std::nullopt};

  // A code from typed text, a web link on the maker's sites or an app link;
  // no side effect.
  static std::optional<QString> codeFromText(const std::optional<QString>& text);
  // The candidate without blanks, in upper case, with its hyphen; nothing
  // unless it has the code's shape.
  static std::optional<QString> valid(const std::optional<QString>& text);

  // True when the text held a code, which is then pending.
  async::Task<bool> consider(QString text);
  async::Task<void> setPendingCode(QString code);
  // The stored code while it is at most five minutes old.
  async::Task<std::optional<QString>> pendingCode();
  async::Task<void> clearPendingCode();

  // Milliseconds since the epoch; tests set the clock.
  static inline std::function<qint64()> nowMs;
};

}  // namespace tolvan::app
