#pragma once

// Round-trip times per location host, kept for the process and in the
// preferences so a value measured anywhere (the picker, the best-location
// test, the trial) shows everywhere for a day. RttVantage says where a value
// was measured from, so values from another network or through a tunnel are
// not taken as comparable.

#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/shared_task.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::models {
struct VpnCountry;
}

namespace tolvan::app {
class SharedPreferences;
}

namespace tolvan::services {

// Wall-clock time with microseconds: a row is absent one microsecond after
// its 24 hours.
using RttTime = std::chrono::sys_time<std::chrono::microseconds>;

struct LocationRtt {
  int ms = 0;
  RttTime at;
  QString source;
  std::optional<QString> context;

  // Negative when the clock went back.
  std::chrono::microseconds age() const;
  QString toString() const;
  bool operator==(const LocationRtt&) const = default;
};

size_t qHash(const LocationRtt& row, size_t seed = 0);

class LocationRttCache {
 public:
  LocationRttCache() = delete;

  static constexpr const char* kPrefsKey = "location_rtt_v1";
  static constexpr std::chrono::microseconds kValidFor = std::chrono::hours(24);
  static constexpr std::chrono::microseconds kFreshFor = std::chrono::seconds(300);
  // How far ahead of the clock a row may be dated and still count (clocks
  // of two sources disagree a little); further ahead it is absent.
  static constexpr std::chrono::microseconds kAheadTolerance = std::chrono::seconds(60);
  static constexpr std::chrono::microseconds kReusableFor = std::chrono::seconds(600);

  // The one load of the stored rows, started at the first call.
  static async::Task<void> load();
  static std::optional<LocationRtt> of(const QString& host);
  static std::optional<LocationRtt> reusable(const QString& host,
                                             const std::optional<QString>& context);
  // False when nothing was stored (an empty host or ms below 1).
  static bool record(const QString& host, int ms, const QString& source,
                     const std::optional<QString>& context = std::nullopt);
  static void recordAll(const std::vector<std::pair<QString, int>>& values,
                        const std::optional<QString>& context, const QString& source);
  // Stores a row with its own time; false when refused. Notifies and queues
  // a save when stored.
  static bool put(const QString& host, int ms, const QString& source, RttTime at,
                  const std::optional<QString>& context);
  // The valid row with the lowest ms among the hosts; the earlier host wins a tie.
  static std::optional<LocationRtt> bestOf(const std::vector<QString>& hosts);
  static RttTime clock();
  static QString keyOf(const QString& host);
  static bool isValid(const LocationRtt& row, RttTime now);

  static ValueNotifier<int>& changes();

  static inline std::function<async::Task<app::SharedPreferences*>()> prefs;
  static inline std::function<RttTime()> now;

  // Forgets rows, the load and pending saves (tests).
  static void resetForTest();

 private:
  static void queueSave();
  static async::Task<void> loadStored();
  static async::Task<void> save();
};

struct RttVantage {
  QString network;
  bool tunnel = true;
  std::optional<QString> country;

  static RttVantage unknown() { return {}; }
  QString toString() const;
  bool operator==(const RttVantage&) const = default;

  // The device's vantage by default; tests put their own.
  static inline std::function<async::Task<RttVantage>(std::optional<QString> country)> read;
  static async::Task<RttVantage> readDevice(std::optional<QString> country);
  static std::optional<QString> countryOf(const std::vector<models::VpnCountry>& countries);
  // bypass: the measuring probe leaves the tunnel itself.
  static std::optional<QString> contextFor(const RttVantage& vantage, bool bypass);
  static QString digest(const QString& networkFingerprint);

  // The interface names, or none when they cannot be listed; tests put their own.
  static inline std::function<async::Task<std::optional<std::vector<QString>>>()> interfaceNames;
};

}  // namespace tolvan::services
