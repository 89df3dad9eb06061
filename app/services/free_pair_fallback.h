#pragma once

// The free tier's second try: when a tunnel over a saved one-city route
// abroad with the home country RU fails at the tunnel level, the route is
// tried once as a pair (an entry city inside RU, then the same exit), and
// saved as the user's route when it connects, unless the user chose the
// single city on purpose.

#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/models/free_domestic_policy.h"
#include "app/models/free_vpn_capabilities.h"
#include "app/models/free_vpn_location.h"
#include "platform/async/task.h"

namespace tolvan::services {

struct FreePairPlan {
  long long singleCityId = 0;
  std::vector<long long> route;  // [entry, singleCityId]
  models::FreeDomesticPolicy policy;
  std::vector<nlohmann::json> splitRules;
  bool explicitSingle = false;
};

class FreePairFallback {
 public:
  using Test = std::function<bool()>;
  FreePairFallback() = delete;

  static const std::vector<std::string>& tunnelFailureCodes();
  static constexpr const char* kExplicitKeyPrefix = "free_single_explicit_v1:";

  // A failure of the tunnel itself; a "free_error:" detail is the allocation's own.
  static bool isTunnelFailure(const std::optional<std::string>& detail);
  // [entry, exit] for a one-city route of a fallback home country, or none.
  static std::optional<std::vector<long long>> pairFor(
      const models::FreeVpnCapabilities* capabilities, const std::vector<long long>& routeIds,
      const std::string& homeCountry, const std::vector<models::FreeVpnLocation>& locations);
  // The pair plan of the route saved on the server; none on any failure.
  static async::Task<std::optional<FreePairPlan>> planFromSaved(Test stillValid);
  static async::Task<bool> isExplicitSingle(QString owner, long long cityId);
  static async::Task<> rememberChoice(std::vector<long long> routeIds, bool isExplicit,
                                      QString owner);
  // Saves the plan's pair as the route; on success the explicit mark goes.
  static async::Task<bool> persist(FreePairPlan plan);
  static void track(const std::string& placement, bool connected, bool explicitSingle,
                    bool persisted, const std::string& failureCode);
  // None when nothing was attempted; else whether the pair connected.
  static async::Task<std::optional<bool>> retryOnHome(std::string detail, Test stillValid,
                                                      std::function<async::Task<bool>()> reconnect);

  // Where retryOnHome takes its plan from (tests); empty: planFromSaved.
  static inline std::function<async::Task<std::optional<FreePairPlan>>(Test)> planSource;
  static void resetForTesting() { planSource = nullptr; }
};

}  // namespace tolvan::services
