#pragma once

// The free tier's session service: it saves the user's free route on the
// server, turns a route into a running session (a new one or a refresh of
// the current one, requested with the device key), checks the signed
// profile against the route, hands the free service to the connection
// manager and ends sessions it cannot use. Static members only; every step
// re-checks its account scope and its caller's test after each wait.

#include <QDateTime>
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/models/active_services.h"
#include "app/models/free_domestic_policy.h"
#include "app/services/account_request_scope.h"
#include "app/services/free_vpn_error.h"
#include "platform/async/task.h"

namespace tolvan::services {

// Both empty: superseded. `newSession` marks a session this allocation
// created (a refreshed one belongs to the tunnel already running it).
struct FreeAllocationResult {
  std::optional<FreeVpnError> error;
  std::optional<models::ActiveService> service;
  bool newSession = false;
  bool superseded() const { return !error && !service; }
};

// "session", "refresh" (with the id) or "busy".
struct FreeAllocationDecision {
  std::string action;
  std::optional<std::string> sessionId;
  bool operator==(const FreeAllocationDecision&) const = default;
};

struct FreeConnectOutcome {
  bool connected = false;
  std::optional<FreeVpnError> error;
  std::optional<std::string> detail;  // the connection manager's, when the hand-over failed
};

struct FreeSaveResult {
  std::optional<FreeVpnError> error;
  std::optional<models::FreeDomesticPolicy> policy;  // what the server returned for the route
};

class FreeVpnConnection {
 public:
  using Json = nlohmann::json;
  using Test = std::function<bool()>;

  FreeVpnConnection() = delete;

  // The error of the latest allocation from the saved route; the home
  // screen shows it when a connect failed with a "free_error:" detail.
  static inline std::optional<FreeVpnError> lastError;
  // The revision the next save names as its base; the free page sets it.
  static inline std::optional<QString> pendingBaseRevision;

  // --- Route storage.
  static async::Task<bool> saveConfiguration(std::vector<long long> cityIds,
                                             models::FreeDomesticPolicy policy,
                                             std::vector<Json> splitRules, ScopePtr scope,
                                             Test stillValid);
  // Releases a running free session first.
  static async::Task<bool> deleteConfiguration(ScopePtr scope, Test stillValid);
  // The last saved route (ids, revision) of the current owner; taken once.
  static std::optional<std::pair<std::vector<long long>, std::optional<QString>>> takeLastSaved();
  static std::optional<models::FreeDomesticPolicy> serverDomesticPolicy(
      const Json& answer, const std::string& countryCode);

  // --- Connect and release.
  static async::Task<FreeConnectOutcome> connectDetailed(std::vector<long long> cityIds,
                                                         models::FreeDomesticPolicy policy,
                                                         std::vector<Json> splitRules,
                                                         bool persist = true,
                                                         bool takeover = false);
  static async::Task<bool> release();
  // At an orderly quit: ends the session a connect made and has not seen
  // carry the tunnel yet. (A killed program leaves it to the server's expiry.)
  static async::Task<> endUnconfirmedAtQuit();

  // --- Allocation.
  static async::Task<FreeAllocationResult> allocateSavedDetailed(Test stillValid);
  static async::Task<FreeAllocationResult> allocate_(
      std::vector<long long> route, models::FreeDomesticPolicy policy, std::vector<Json> splitRules,
      Test stillValid, bool takeover, std::optional<long long> expectedRateMbps = std::nullopt);
  static FreeAllocationDecision allocationDecision(const Json& status,
                                                   const std::vector<long long>& cityIds,
                                                   const std::string& countryCode,
                                                   const std::vector<Json>& splitRules,
                                                   const QDateTime& nowUtc);
  static bool validProfile(const Json& verified, const std::string& sessionId,
                           const models::FreeDomesticPolicy& policy,
                           const std::vector<long long>& cityIds,
                           std::optional<long long> expectedRateMbps);
  // Two values are the same configuration when their key-sorted forms match.
  static bool sameConfiguration(const Json& a, const Json& b);
  static bool isSessionId(const std::string& text);
  // The free service for an allocated session.
  static models::ActiveService freeService(const std::string& sessionId,
                                           const models::FreeDomesticPolicy& policy,
                                           const std::string& envelope);

  // --- One-shots of the current owner.
  static void requestTakeoverOnNextAllocate();
  static void useRouteOnNextAllocate(std::vector<long long> route, long long singleCityId);
  static void clearRouteOverride() { routeOverride_.reset(); }
  static bool takeoverRequested() { return takeoverRequest_.has_value(); }

  // Verifies a signed profile envelope and answers its payload; throws when
  // it fails. The composition root points it at the core driver's check.
  static inline std::function<Json(const std::string& envelope)> verifyEnvelope;

  static void resetForTesting();

 private:
  struct RouteOverride {
    QString owner;
    std::vector<long long> route;
    long long singleCityId = 0;
  };
  struct LastSaved {
    std::vector<long long> cityIds;
    QString owner;
    std::optional<QString> revision;
  };
  static async::Task<FreeSaveResult> save_(std::vector<long long> cityIds,
                                           models::FreeDomesticPolicy policy,
                                           std::vector<Json> splitRules, ScopePtr scope,
                                           Test stillValid);
  static async::Task<> endUnusedSession_(std::string sessionId, ScopePtr scope, Test stillValid);

  static inline bool busy_ = false;
  // The session a running connect made, until the tunnel runs on it.
  struct Unconfirmed {
    std::string sessionId;
    ScopePtr scope;
  };
  static inline std::optional<Unconfirmed> unconfirmed_;
  static inline std::optional<QString> takeoverRequest_;  // the owner that asked
  static inline std::optional<RouteOverride> routeOverride_;
  static inline std::optional<LastSaved> lastSaved_;
};

}  // namespace tolvan::services
