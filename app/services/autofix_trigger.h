#pragma once

// What autofix knows about the device between its runs.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/value_notifier.h"

namespace tolvan::services {

class AutofixTrigger {
 public:
  using Ms = std::chrono::milliseconds;
  static constexpr Ms offlineWindow{90'000};

  // The device counts as offline for the next 90 s; stuck connects are not
  // counted meanwhile.
  static void markOffline();
  static bool markedOffline();

  // Bumped whenever a service's trouble record changes.
  static ValueNotifier<int>& revision();
  // A disconnect by the user: clears the dead mark and stamps the time.
  static void recordDisconnected(const std::string& serviceId);
  static std::optional<Ms> lastDisconnectedAt(const std::string& serviceId);
  // A verdict on traffic through an established tunnel of a service with a
  // protocol (wire id): traffic clears the failures and the dead mark, none
  // stamps the time the tunnel was found dead.
  static void recordTraffic(bool traffic, const std::string& protocol,
                            const std::string& serviceId);
  struct Record {
    std::vector<Ms> failures;  // oldest first
    std::string lastProtocol;
    bool dead = false;  // health recovery gave up
    std::optional<Ms> lastTrafficAt;
    std::optional<Ms> lastConnectedAt;
    std::optional<Ms> deadAt;
    std::optional<Ms> lastDisconnectAt;
    // Found dead after the last user disconnect and not before the last connect.
    bool deadInSession() const {
      return deadAt && (!lastDisconnectAt || *deadAt > *lastDisconnectAt) &&
             (!lastConnectedAt || *deadAt >= *lastConnectedAt);
    }
  };
  // The service's record, made empty on first use.
  static Record& of(const std::string& serviceId);

  // The time source (milliseconds on one monotonic scale); empty: the steady clock.
  static inline std::function<Ms()> now;
  static void resetForTesting();

 private:
  static inline std::optional<Ms> offlineUntil_;
  static inline std::map<std::string, Record> records_;
};

}  // namespace tolvan::services
