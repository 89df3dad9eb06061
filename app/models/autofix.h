// The records of a connection repair: the server's run and its diagnosis,
// the solutions it proposes, the health verdict the services list carries,
// and the device report the app sends with the start of a run.
//
// Readers never throw: a value that is no object, or lacks its identifying
// key, gives no record; a field of the wrong type takes its default.

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/models/json_read.h"
#include "app/utils/date_time.h"

namespace tolvan::models {

enum class ConnectionHealthReason { tunnelDead, connectFailed, closedFromRu, orvixRefused, unknown };
enum class AutofixStatus { running, ready, applying, applied, failed, noSolution, unknown };
enum class AutofixKind {
  protocol,
  changeIp,
  changeLocation,
  redeploy,
  splitExisting,
  splitBuy,
  device,
  none
};
enum class AutofixReason {
  protocolBlocked,
  addressBlocked,
  locationBlocked,
  nodeBroken,
  staleConfig,
  foreignThrottled,
  orvixFiltered,
  deviceSignin,
  deviceExtension,
  deviceAppLocation,
  deviceBusy,
  devicePermission,
  deviceKey,
  verifyConnection,
  unknown
};
enum class AutofixNext { reconnect, localProtocol, checkout, localDevice, none };
enum class AutofixStepKey { node, russia, internet, devices, solution };
enum class AutofixStepState { pending, running, ok, warn, fail, skipped };

ConnectionHealthReason parseConnectionHealthReason(const Json* value);
AutofixStatus parseAutofixStatus(const Json* value);
AutofixKind parseAutofixKind(const Json* value);
AutofixReason parseAutofixReason(const Json* value);
AutofixNext parseAutofixNext(const Json* value);
std::optional<AutofixStepKey> parseAutofixStepKey(const Json* value);
AutofixStepState parseAutofixStepState(const Json* value);
const char* autofixStatusCode(AutofixStatus status);
const char* autofixKindWire(AutofixKind kind);
const char* autofixReasonWire(AutofixReason reason);  // "unknown" for unknown
const char* autofixNextWire(AutofixNext next);        // "none" for none
const char* autofixStepKeyName(AutofixStepKey key);
const char* autofixStepStateName(AutofixStepState state);

namespace autofix_read {
// Trimmed text form; null and missing give the empty text.
std::string str(const Json* value);
// Integer part of a number (none when out of 64 bits); a text in decimal
// with an optional sign, or hexadecimal after 0x.
std::optional<std::int64_t> optionalInt(const Json* value);
std::optional<DateTime> optionalTime(const Json* value);
}  // namespace autofix_read

// Minutes to wait before the next run, from the server's `retry_after_sec`:
// rounded up, between 1 and 60; 10 when the server named no usable wait.
int autofixWaitMinutes(std::optional<std::int64_t> retryAfterSec);

struct AutofixProbe {
  std::string name;
  bool ok = false;
  // The objects of a list whose text under `nameKey` is not empty.
  static std::vector<AutofixProbe> listFrom(const Json* value, std::string_view nameKey);
  bool operator==(const AutofixProbe&) const = default;
};

struct AutofixStep {
  AutofixStepKey key = AutofixStepKey::node;
  AutofixStepState state = AutofixStepState::pending;
  std::vector<AutofixProbe> cities;
  std::vector<AutofixProbe> sites;
  std::vector<AutofixProbe> protocols;
  static std::optional<AutofixStep> fromJson(const Json& value);
};

struct AutofixPlace {
  std::string region;
  std::string city;
  std::string country;  // upper-case
  std::optional<std::int64_t> rttMs;
  std::string serviceId;
  std::vector<std::pair<std::string, std::string>> cityNames;  // (language, name)
  static std::optional<AutofixPlace> fromJson(const Json& value);
  bool operator==(const AutofixPlace&) const = default;
};

struct AutofixPurchase {
  std::string packageId;
  std::string price;     // as the server formats it
  std::string currency;  // upper-case
  std::string period = "month";
  // The price as a number: digits with at most one decimal point or comma;
  // none for anything else, so that the raw price is shown.
  std::optional<double> amount() const;
  static std::optional<AutofixPurchase> fromJson(const Json& value);
  bool operator==(const AutofixPurchase&) const = default;
};

struct AutofixSolution {
  AutofixKind kind = AutofixKind::none;
  AutofixReason reason = AutofixReason::unknown;
  std::vector<std::string> tested;
  bool samePrice = true;
  std::string protocol;
  std::optional<AutofixPlace> target;
  std::optional<AutofixPlace> entry;
  std::optional<AutofixPlace> exit;
  std::optional<AutofixPurchase> purchase;
  bool disruptive = false;
  bool recommended = false;
  // The option's number in the server's own list (0 for the recommended one,
  // n for its n-th alternative): kept when a copy leaves options out, since
  // apply must name the server's option.
  int serverChoice = 0;
  static std::optional<AutofixSolution> fromJson(const Json& value);
};

struct AutofixState {
  std::string fixId;
  std::string serviceId;
  AutofixStatus status = AutofixStatus::unknown;
  std::vector<AutofixStep> steps;
  std::optional<AutofixSolution> solution;
  std::vector<AutofixSolution> alternatives;
  bool escalated = false;
  bool nodeSettling = false;
  bool allOk = false;
  std::optional<std::string> error;

  const AutofixStep* step(AutofixStepKey key) const;
  // For an account that may not change the service on the server: no change
  // of IP or location and no redeploy, the first of the rest recommended.
  AutofixState withoutServerActions() const;
  // Without protocol switches this service cannot make: to a protocol it does
  // not offer (`offered`, wire names; empty: not known, nothing dropped), or
  // to `current`, the one in use. The first of the rest is the solution.
  AutofixState withProtocolsOf(const std::vector<std::string>& offered,
                               const std::string& current) const;
  // The option at a position of this state (0 the solution, n the n-th
  // alternative); none past the end.
  const AutofixSolution* option(int index) const;
  static std::optional<AutofixState> fromJson(const Json& value);

 private:
  // A copy with only the options `keep` accepts, in order; the first is the
  // solution. Each keeps its server number for apply.
  AutofixState keeping(const std::function<bool(const AutofixSolution&)>& keep) const;
};

struct AutofixStarted {
  std::string fixId;
  AutofixStatus status = AutofixStatus::unknown;
  static std::optional<AutofixStarted> fromJson(const Json& value);
};

struct AutofixApplyResult {
  AutofixNext next = AutofixNext::none;
  static std::optional<AutofixApplyResult> fromJson(const Json& value);
};

// The last automatic fix the server remembers for the service.
struct AutofixLastFix {
  std::string fixId;
  AutofixStatus status = AutofixStatus::unknown;
  AutofixKind kind = AutofixKind::none;
  std::optional<DateTime> at;

  static std::optional<AutofixLastFix> fromJson(const Json& value);
  Json toJson() const;
  bool operator==(const AutofixLastFix&) const = default;
};

// The server's verdict on a service's connection, carried in the services list.
struct ConnectionHealth {
  bool needsFix = false;
  ConnectionHealthReason reason = ConnectionHealthReason::unknown;
  std::int64_t failures = 0;
  std::optional<DateTime> lastFailureAt;
  std::optional<AutofixLastFix> lastFix;

  static std::optional<ConnectionHealth> fromJson(const Json& value);
  Json toJson() const;
  bool operator==(const ConnectionHealth&) const = default;
};

// The last local outcome of one protocol on one service.
struct AutofixProtocolOutcome {
  std::string protocol;  // backend name
  bool connected = false;
  std::optional<bool> traffic;  // none: not measured
  std::string reason;           // "stuck", "tunnel_dead", a connect reason's name; empty: none
  std::string detail;           // at most 300 characters
  std::chrono::milliseconds at{0};  // since the epoch
  Json toJson() const;
  bool operator==(const AutofixProtocolOutcome&) const = default;
};

struct AutofixReachProbe {
  std::string region;
  bool ok = false;
  std::int64_t rttMs = 0;
  Json toJson() const;
  std::string toString() const;  // de:48, ru:x
  bool operator==(const AutofixReachProbe&) const = default;
};

// What the network check around a failing tunnel found.
struct AutofixNetworkFacts {
  bool wasConnected = false;
  std::optional<bool> tunnelInternet;  // none: the tunnel was not up
  bool directInternet = false;
  bool apiReachable = false;
  bool link = false;
  std::vector<AutofixReachProbe> reach;
  bool stuck = false;  // the VPN would not stop; nothing measured directly

  bool noInternet() const;
  std::string toString() const;
};

struct AutofixDeviceReport {
  std::optional<std::string> appVersion;
  std::string networkType;
  std::string deviceId;
  std::string currentProtocol;
  std::optional<DateTime> measuredAt;
  std::vector<AutofixProtocolOutcome> protocols;
  std::optional<bool> directInternet;
  std::optional<bool> tunnelInternet;
  std::vector<AutofixReachProbe> probes;

  Json toJson() const;
  // The report with a run's network facts: a dead tunnel's protocol is
  // reported first as "tunnel_dead"; `now` is the measurement time.
  AutofixDeviceReport withNetwork(const std::optional<AutofixNetworkFacts>& facts,
                                  DateTime now = DateTime::now()) const;
};

}  // namespace tolvan::models
