#pragma once

// What autofix knows about the device between its runs.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tolvan::services {

class AutofixTrigger {
 public:
  using Ms = std::chrono::milliseconds;
  static constexpr Ms offlineWindow{90'000};

  // The device counts as offline for the next 90 s; stuck connects are not
  // counted meanwhile.
  static void markOffline();
  static bool markedOffline();

  // Whether traffic passed a service's tunnel with a protocol (wire id):
  // traffic clears its failures and dead mark, none stamps a dead time.
  static void recordTraffic(bool traffic, const std::string& protocol,
                            const std::string& serviceId);
  struct Record {
    int failures = 0;
    std::optional<Ms> deadAt;
    bool deadInSession = false;
    std::string lastProtocol;
  };
  // The service's record (made on first use).
  static Record& of(const std::string& serviceId);

  // The time source (milliseconds on one monotonic scale); empty: the steady clock.
  static inline std::function<Ms()> now;
  static void resetForTesting();

 private:
  static inline std::optional<Ms> offlineUntil_;
  static inline std::map<std::string, Record> records_;
};

}  // namespace tolvan::services
