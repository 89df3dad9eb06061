/*
 * Turns the server's autofix and connection-health JSON into typed values, narrows the proposed
 * solutions, and builds the device report as JSON. The readers are lenient: an unknown word falls
 * back to a default, and a record is refused only when it is no object or lacks what identifies
 * it. One set of word tables serves both reading and writing, so the two directions cannot drift
 * apart. AutofixState::fromJson calls the readers of steps, solutions and places, and its filters
 * return changed copies. A report takes in the network facts through withNetwork before toJson
 * writes it.
 */
#include "app/models/autofix.h"

#include <algorithm>
#include <cstdio>

#include <array>
#include <cmath>
#include <utility>

namespace tolvan::models {

namespace autofix_read {

// Absent values and values without a text form both become the empty string, which the readers
// below treat as missing.
std::string str(const Json* value) {
  return value == nullptr ? std::string() : json::trim(json::textOf(*value).value_or(""));
}

// Takes a JSON number, or text in decimal or hexadecimal. " -0x1F " is trimmed, loses its sign and
// prefix, adds up to 1 * 16 + 15 = 31 and returns -31.
std::optional<std::int64_t> optionalInt(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_number()) return json::truncatedIntegerOf(*value);
  std::string text = json::trim(json::textOf(*value).value_or(""));
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.size() > 2 && (digits.substr(0, 2) == "0x" || digits.substr(0, 2) == "0X")) {
    digits.remove_prefix(2);
    // Fifteen hexadecimal digits are 60 bits, so neither the sum nor its negation can overflow 64
    // bits.
    if (digits.empty() || digits.size() > 15) return std::nullopt;
    std::int64_t out = 0;
    for (char c : digits) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return std::nullopt;
      out = out * 16 + d;
    }
    return negative ? -out : out;
  }
  // Passes the whole text, not `digits`, because the sign has been cut from `digits` and would be
  // lost.
  return json::parseDecimal(text);
}

std::optional<DateTime> optionalTime(const Json* value) {
  const std::string text = str(value);
  if (text.empty()) return std::nullopt;
  return DateTime::parse(text);
}

}  // namespace autofix_read

namespace {

using autofix_read::optionalInt;
using autofix_read::optionalTime;
using autofix_read::str;

// The match is exact after trimming, so a word in another case gives the fallback, as does a
// missing value.
template <class Enum, size_t N>
Enum parseWire(const Json* value, const std::array<std::pair<const char*, Enum>, N>& table,
               Enum fallback) {
  const std::string text = str(value);
  for (const auto& [wire, e] : table) {
    if (text == wire) return e;
  }
  return fallback;
}

// In these tables the array size must equal the number of rows. A larger size compiles but leaves
// rows with a null word, and parseWire would compare text with a null pointer.
constexpr std::array<std::pair<const char*, ConnectionHealthReason>, 4> kReasons{{
    {"tunnel_dead", ConnectionHealthReason::tunnelDead},
    {"connect_failed", ConnectionHealthReason::connectFailed},
    {"closed_from_ru", ConnectionHealthReason::closedFromRu},
    {"orvix_refused", ConnectionHealthReason::orvixRefused},
}};
constexpr std::array<std::pair<const char*, AutofixStatus>, 6> kStatuses{{
    {"running", AutofixStatus::running},
    {"ready", AutofixStatus::ready},
    {"applying", AutofixStatus::applying},
    {"applied", AutofixStatus::applied},
    {"failed", AutofixStatus::failed},
    {"no_solution", AutofixStatus::noSolution},
}};
// `none` has no row: an unknown kind reads as `none`, and AutofixState::fromJson drops
// alternatives of that kind.
constexpr std::array<std::pair<const char*, AutofixKind>, 7> kKinds{{
    {"protocol", AutofixKind::protocol},
    {"change_ip", AutofixKind::changeIp},
    {"change_location", AutofixKind::changeLocation},
    {"redeploy", AutofixKind::redeploy},
    {"split_existing", AutofixKind::splitExisting},
    {"split_buy", AutofixKind::splitBuy},
    {"device", AutofixKind::device},
}};
constexpr std::array<std::pair<const char*, AutofixReason>, 14> kSolutionReasons{{
    {"protocol_blocked", AutofixReason::protocolBlocked},
    {"address_blocked", AutofixReason::addressBlocked},
    {"location_blocked", AutofixReason::locationBlocked},
    {"node_broken", AutofixReason::nodeBroken},
    {"stale_config", AutofixReason::staleConfig},
    {"foreign_throttled", AutofixReason::foreignThrottled},
    {"orvix_filtered", AutofixReason::orvixFiltered},
    {"device_signin", AutofixReason::deviceSignin},
    {"device_extension", AutofixReason::deviceExtension},
    {"device_app_location", AutofixReason::deviceAppLocation},
    {"device_busy", AutofixReason::deviceBusy},
    {"device_permission", AutofixReason::devicePermission},
    {"device_key", AutofixReason::deviceKey},
    {"verify_connection", AutofixReason::verifyConnection},
}};
constexpr std::array<std::pair<const char*, AutofixNext>, 4> kNexts{{
    {"reconnect", AutofixNext::reconnect},
    {"local_protocol", AutofixNext::localProtocol},
    {"checkout", AutofixNext::checkout},
    {"local_device", AutofixNext::localDevice},
}};
constexpr std::array<std::pair<const char*, AutofixStepKey>, 5> kStepKeys{{
    {"node", AutofixStepKey::node},
    {"russia", AutofixStepKey::russia},
    {"internet", AutofixStepKey::internet},
    {"devices", AutofixStepKey::devices},
    {"solution", AutofixStepKey::solution},
}};
constexpr std::array<std::pair<const char*, AutofixStepState>, 6> kStepStates{{
    {"pending", AutofixStepState::pending},
    {"running", AutofixStepState::running},
    {"ok", AutofixStepState::ok},
    {"warn", AutofixStepState::warn},
    {"fail", AutofixStepState::fail},
    {"skipped", AutofixStepState::skipped},
}};

// The reverse of parseWire. The result points to a string literal or to the given fallback, so the
// caller must not free it.
template <class Enum, size_t N>
const char* wireOf(Enum value, const std::array<std::pair<const char*, Enum>, N>& table,
                   const char* fallback) {
  for (const auto& [wire, e] : table) {
    if (e == value) return wire;
  }
  return fallback;
}

std::string utcText(std::chrono::milliseconds sinceEpoch) {
  return DateTime(std::chrono::duration_cast<DateTime::Micros>(sinceEpoch), true).toIso8601();
}

// A missing key and a place that AutofixPlace refuses look the same to the caller: no value.
std::optional<AutofixPlace> placeAt(const Json& value, std::string_view key) {
  const Json* place = json::field(value, key);
  return place ? AutofixPlace::fromJson(*place) : std::nullopt;
}

// Returns copies of the object elements and skips the rest, so positions in the result may differ
// from those in the server's list. Do not use it where the position matters, as it does for the
// alternatives.
std::vector<Json> maps(const Json* value) {
  std::vector<Json> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const Json& element : *value) {
    if (element.is_object()) out.push_back(element);
  }
  return out;
}

}  // namespace

ConnectionHealthReason parseConnectionHealthReason(const Json* value) {
  return parseWire(value, kReasons, ConnectionHealthReason::unknown);
}
AutofixStatus parseAutofixStatus(const Json* value) {
  return parseWire(value, kStatuses, AutofixStatus::unknown);
}
AutofixKind parseAutofixKind(const Json* value) {
  return parseWire(value, kKinds, AutofixKind::none);
}

AutofixReason parseAutofixReason(const Json* value) {
  return parseWire(value, kSolutionReasons, AutofixReason::unknown);
}
AutofixNext parseAutofixNext(const Json* value) {
  return parseWire(value, kNexts, AutofixNext::none);
}
// Has no fallback, unlike the other parsers: a step with an unknown key has no place to be shown
// under, so AutofixStep::fromJson refuses it.
std::optional<AutofixStepKey> parseAutofixStepKey(const Json* value) {
  const std::string text = str(value);
  for (const auto& [wire, e] : kStepKeys) {
    if (text == wire) return e;
  }
  return std::nullopt;
}
AutofixStepState parseAutofixStepState(const Json* value) {
  return parseWire(value, kStepStates, AutofixStepState::pending);
}
const char* autofixReasonWire(AutofixReason reason) {
  return wireOf(reason, kSolutionReasons, "unknown");
}
const char* autofixNextWire(AutofixNext next) { return wireOf(next, kNexts, "none"); }
const char* autofixStepKeyName(AutofixStepKey key) { return wireOf(key, kStepKeys, ""); }
const char* autofixStepStateName(AutofixStepState state) {
  return wireOf(state, kStepStates, "pending");
}

// "unknown" is not in the table, yet it survives a round trip, since parsing it falls back to
// AutofixStatus::unknown.
const char* autofixStatusCode(AutofixStatus status) {
  for (const auto& [wire, e] : kStatuses) {
    if (e == status) return wire;
  }
  return "unknown";
}

const char* autofixKindWire(AutofixKind kind) {
  for (const auto& [wire, e] : kKinds) {
    if (e == kind) return wire;
  }
  return "none";
}

// Only the fix id is required. An unknown status or kind takes its default, and a missing time
// leaves `at` unset.
std::optional<AutofixLastFix> AutofixLastFix::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  AutofixLastFix fix;
  fix.fixId = str(json::field(value, "fix_id"));
  if (fix.fixId.empty()) return std::nullopt;
  fix.status = parseAutofixStatus(json::field(value, "status"));
  fix.kind = parseAutofixKind(json::field(value, "kind"));
  fix.at = optionalTime(json::field(value, "at"));
  return fix;
}

Json AutofixLastFix::toJson() const {
  Json out = Json::object();
  out["fix_id"] = fixId;
  out["status"] = autofixStatusCode(status);
  out["kind"] = autofixKindWire(kind);
  // Written in UTC so that the text does not depend on the local time zone.
  if (at) out["at"] = at->toUtc().toIso8601();
  return out;
}

std::optional<ConnectionHealth> ConnectionHealth::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ConnectionHealth health;
  health.needsFix = json::isTrue(value, "needs_fix");
  health.reason = parseConnectionHealthReason(json::field(value, "reason"));
  health.failures = optionalInt(json::field(value, "failures")).value_or(0);
  health.lastFailureAt = optionalTime(json::field(value, "last_failure_at"));
  // A last fix without an id leaves `lastFix` unset but does not spoil the rest of the health
  // record.
  if (const Json* lastFix = json::field(value, "last_fix")) {
    health.lastFix = AutofixLastFix::fromJson(*lastFix);
  }
  return health;
}

Json ConnectionHealth::toJson() const {
  Json out = Json::object();
  out["needs_fix"] = needsFix;
  // An unknown reason matches no row, so the key is left out. fromJson reads the missing key as
  // unknown again.
  for (const auto& [wire, e] : kReasons) {
    if (e == reason) out["reason"] = wire;
  }
  out["failures"] = failures;
  if (lastFailureAt) out["last_failure_at"] = lastFailureAt->toUtc().toIso8601();
  if (lastFix) out["last_fix"] = lastFix->toJson();
  return out;
}

// Whole minutes, rounded up, from 1 to 60, with 10 when the server names no wait. 0 gives 1, 61
// gives (61 + 59) / 60 = 2, and 5000 is cut to 3600 and gives 60.
int autofixWaitMinutes(std::optional<std::int64_t> retryAfterSec) {
  if (!retryAfterSec) return 10;
  // Clamped before rounding up, so a huge wait cannot overflow.
  const std::int64_t seconds = std::clamp<std::int64_t>(*retryAfterSec, 0, 3600);
  return static_cast<int>(std::clamp<std::int64_t>((seconds + 59) / 60, 1, 60));
}

// `nameKey` is the field that holds the name, since each kind of probe uses another one. Entries
// without a name are skipped, and a value that is no array gives an empty list.
std::vector<AutofixProbe> AutofixProbe::listFrom(const Json* value, std::string_view nameKey) {
  std::vector<AutofixProbe> out;
  for (const Json& item : maps(value)) {
    std::string name = str(json::field(item, nameKey));
    if (name.empty()) continue;
    out.push_back({std::move(name), json::isTrue(item, "ok")});
  }
  return out;
}

// The key must be known; an unknown state becomes `pending`, and missing probe lists become empty
// ones.
std::optional<AutofixStep> AutofixStep::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto key = parseAutofixStepKey(json::field(value, "key"));
  if (!key) return std::nullopt;
  AutofixStep step;
  step.key = *key;
  step.state = parseAutofixStepState(json::field(value, "state"));
  step.cities = AutofixProbe::listFrom(json::field(value, "cities"), "city");
  step.sites = AutofixProbe::listFrom(json::field(value, "sites"), "site");
  step.protocols = AutofixProbe::listFrom(json::field(value, "protocols"), "protocol");
  return step;
}

std::optional<AutofixPlace> AutofixPlace::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  AutofixPlace place;
  place.region = str(json::field(value, "region"));
  place.city = str(json::field(value, "city"));
  // Either a region or a city is enough to name a place. The remaining fields may be empty without
  // the place being refused.
  if (place.region.empty() && place.city.empty()) return std::nullopt;
  place.country = json::toUpper(str(json::field(value, "country")));
  place.rttMs = optionalInt(json::field(value, "rtt_ms"));
  place.serviceId = str(json::field(value, "service_id"));
  for (const Json& item : maps(json::field(value, "city_names"))) {
    std::string lang = str(json::field(item, "lang"));
    std::string name = str(json::field(item, "name"));
    // A pair needs both language and name. The pairs keep the server's order, and a repeated
    // language is not merged.
    if (!lang.empty() && !name.empty()) place.cityNames.emplace_back(std::move(lang), std::move(name));
  }
  return place;
}

// Reads the price text as a number, with a comma taken as the decimal point: "4,99" gives 4.99.
// "1,299.00" ends up with two points and gives no value, as do an empty price and a lone ".".
std::optional<double> AutofixPurchase::amount() const {
  std::string text = price;
  std::replace(text.begin(), text.end(), ',', '.');
  // Plain digits with one decimal point: no sign, exponent, "inf" or "nan"
  // ever reaches the money formatter.
  size_t digits = 0;
  size_t points = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      return std::nullopt;
    }
  }
  // The limit of 15 digits counts those on both sides of the point, which a double can hold
  // without losing a decimal digit.
  if (digits == 0 || points > 1 || digits > 15) return std::nullopt;
  return std::strtod(text.c_str(), nullptr);
}

// The package id is required. The price is kept as the server's text and is only interpreted by
// amount(), so an odd price does not refuse the purchase.
std::optional<AutofixPurchase> AutofixPurchase::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  AutofixPurchase purchase;
  purchase.packageId = str(json::field(value, "package_id"));
  if (purchase.packageId.empty()) return std::nullopt;
  purchase.price = str(json::field(value, "price"));
  purchase.currency = json::toUpper(str(json::field(value, "currency")));
  purchase.period = str(json::field(value, "period"));
  if (purchase.period.empty()) purchase.period = "month";
  return purchase;
}

std::optional<AutofixSolution> AutofixSolution::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  AutofixSolution solution;
  solution.kind = parseAutofixKind(json::field(value, "kind"));
  // For kind "device" with the action "app_location" that pair settles the reason, and the
  // "reason" field is not read. In other cases the field decides.
  solution.reason = str(json::field(value, "kind")) == "device" &&
                            str(json::field(value, "device_action")) == "app_location"
                        ? AutofixReason::deviceAppLocation
                        : parseAutofixReason(json::field(value, "reason"));
  if (const Json* tested = json::field(value, "tested"); tested && tested->is_array()) {
    for (const Json& item : *tested) {
      if (item.is_null()) continue;
      std::string text = str(&item);
      if (!text.empty()) solution.tested.push_back(std::move(text));
    }
  }
  const Json* samePrice = json::field(value, "same_price");
  // True unless the server sends the boolean false. A missing key, a null or the text "false"
  // leaves it true, so it cannot be read with isTrue like the flags below.
  solution.samePrice = !(samePrice && samePrice->is_boolean() && !samePrice->get<bool>());
  solution.protocol = str(json::field(value, "protocol"));
  solution.target = placeAt(value, "target");
  solution.entry = placeAt(value, "entry");
  solution.exit = placeAt(value, "exit");
  if (const Json* purchase = json::field(value, "purchase")) {
    solution.purchase = AutofixPurchase::fromJson(*purchase);
  }
  solution.disruptive = json::isTrue(value, "disruptive");
  solution.recommended = json::isTrue(value, "recommended");
  return solution;
}

// Gives the first step with the key, or null. The pointer refers into `steps` and is valid only
// while this state lives and the vector is unchanged.
const AutofixStep* AutofixState::step(AutofixStepKey key) const {
  for (const AutofixStep& s : steps) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

// Index 0 is the main solution and n is alternatives[n - 1], so 2 gives the second alternative.
// This index is not `serverChoice`: the two differ once entries have been skipped or filtered out.
// The negative test must stand before the cast, which would turn -1 into a huge number.
const AutofixSolution* AutofixState::option(int index) const {
  if (index == 0) return solution ? &*solution : nullptr;
  if (index < 0 || static_cast<size_t>(index) > alternatives.size()) return nullptr;
  return &alternatives[static_cast<size_t>(index) - 1];
}

// Lines up the main solution and then the alternatives, and promotes the first that passes. If the
// main solution A is refused and B and C pass, B becomes the solution and C the only alternative.
// Each option carries its own `serverChoice` along, so a promoted one still names its place in the
// server's list. If nothing passes, the state has no solution.
AutofixState AutofixState::keeping(const std::function<bool(const AutofixSolution&)>& keep) const {
  std::vector<AutofixSolution> candidates;
  if (solution && keep(*solution)) candidates.push_back(*solution);
  for (const AutofixSolution& s : alternatives)
    if (keep(s)) candidates.push_back(s);
  AutofixState copy = *this;
  copy.solution.reset();
  copy.alternatives.clear();
  if (!candidates.empty()) {
    copy.solution = candidates.front();
    copy.alternatives.assign(candidates.begin() + 1, candidates.end());
  }
  return copy;
}

// Removes the address change, the location change and the redeploy; the other kinds pass,
// including the split and device ones.
AutofixState AutofixState::withoutServerActions() const {
  return keeping([](const AutofixSolution& s) {
    return s.kind != AutofixKind::changeIp && s.kind != AutofixKind::changeLocation &&
           s.kind != AutofixKind::redeploy;
  });
}

// Drops protocol solutions that the device cannot use or uses already. Names are compared trimmed
// and in lower case, so " Abc" equals "abc".
AutofixState AutofixState::withProtocolsOf(const std::vector<std::string>& offered,
                                           const std::string& current) const {
  const auto norm = [](const std::string& name) { return json::toLower(json::trim(name)); };
  return keeping([&](const AutofixSolution& s) {
    // Other kinds, and protocol solutions that name no protocol, have nothing to compare and are
    // kept.
    if (s.kind != AutofixKind::protocol || s.protocol.empty()) return true;
    const std::string wanted = norm(s.protocol);
    if (!current.empty() && wanted == norm(current)) return false;
    // An empty list of offers sets no limit; it does not mean that nothing is offered. The current
    // protocol has been refused before this point in either case.
    if (offered.empty()) return true;
    return std::any_of(offered.begin(), offered.end(),
                       [&](const std::string& o) { return norm(o) == wanted; });
  });
}

// The fix id is required. Steps and alternatives that cannot be read are left out one by one, and
// the rest of the state is kept.
std::optional<AutofixState> AutofixState::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  AutofixState state;
  state.fixId = str(json::field(value, "fix_id"));
  if (state.fixId.empty()) return std::nullopt;
  state.serviceId = str(json::field(value, "service_id"));
  state.status = parseAutofixStatus(json::field(value, "status"));
  for (const Json& item : maps(json::field(value, "steps"))) {
    if (auto step = AutofixStep::fromJson(item)) state.steps.push_back(std::move(*step));
  }
  // Unlike the alternatives below, the main solution is kept even when its kind is `none`, so its
  // presence alone does not tell that the kind was understood.
  if (const Json* solution = json::field(value, "solution")) {
    state.solution = AutofixSolution::fromJson(*solution);
  }
  // Each option remembers its place in the server's list, counted over every
  // element the server sent, since apply names that place.
  int index = 0;
  if (const Json* list = json::field(value, "alternatives"); list && list->is_array()) {
    for (const Json& item : *list) {
      ++index;
      auto alternative = AutofixSolution::fromJson(item);
      // The count has already moved on here. Of three entries with an unknown kind in the middle,
      // the first keeps place 1 and the last keeps place 3, although only two are stored.
      if (!alternative || alternative->kind == AutofixKind::none) continue;
      alternative->serverChoice = index;
      state.alternatives.push_back(std::move(*alternative));
    }
  }
  state.escalated = json::isTrue(value, "escalated");
  // Both flags come from the same word, so at most one of them is true.
  const std::string reason = str(json::field(value, "reason"));
  state.nodeSettling = reason == "node_settling";
  state.allOk = reason == "all_ok";
  std::string error = str(json::field(value, "error"));
  if (!error.empty()) state.error = std::move(error);
  return state;
}

std::optional<AutofixStarted> AutofixStarted::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  AutofixStarted started;
  started.fixId = str(json::field(value, "fix_id"));
  if (started.fixId.empty()) return std::nullopt;
  started.status = parseAutofixStatus(json::field(value, "status"));
  return started;
}

// Any object counts as an answer: a missing or unknown "next" gives `none`, while a value that is
// no object gives no result.
std::optional<AutofixApplyResult> AutofixApplyResult::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  return AutofixApplyResult{parseAutofixNext(json::field(value, "next"))};
}

Json AutofixProtocolOutcome::toJson() const {
  Json out = Json::object();
  out["protocol"] = protocol;
  out["connected"] = connected;
  // Left out when it was not measured, so that the reader can tell this from a measured false.
  if (traffic) out["traffic"] = *traffic;
  json::putIfNotEmpty(out, "reason", reason);
  json::putIfNotEmpty(out, "detail", detail);
  out["at"] = utcText(at);
  return out;
}

Json AutofixReachProbe::toJson() const {
  Json out = Json::object();
  out["region"] = region;
  out["ok"] = ok;
  // A time of zero or less is not sent.
  if (rttMs > 0) out["rtt_ms"] = rttMs;
  return out;
}

// The short form for logs: a region with its time, as in "eu:35", or "eu:x" when the probe failed.
std::string AutofixReachProbe::toString() const {
  return region + ":" + (ok ? std::to_string(rttMs) : std::string("x"));
}

bool AutofixNetworkFacts::noInternet() const {
  if (directInternet || apiReachable) return false;
  // none_of is true for an empty list, so without probes the two flags above decide alone.
  return std::none_of(reach.begin(), reach.end(), [](const AutofixReachProbe& p) { return p.ok; });
}

std::string AutofixNetworkFacts::toString() const {
  // Shows unset apart from false, so the text tells what was never measured.
  const auto flag = [](std::optional<bool> v) {
    return v ? std::string(*v ? "true" : "false") : std::string("null");
  };
  std::string out = "AutofixNetworkFacts(wasConnected: " + flag(wasConnected) +
                    ", tunnel: " + flag(tunnelInternet) + ", direct: " + flag(directInternet) +
                    ", api: " + flag(apiReachable) + ", link: " + flag(link);
  if (stuck) out += ", stuck";
  if (!reach.empty()) {
    out += ", reach: [";
    for (size_t i = 0; i < reach.size(); ++i) out += (i ? ", " : "") + reach[i].toString();
    out += "]";
  }
  return out + ")";
}

Json AutofixDeviceReport::toJson() const {
  Json out = Json::object();
  out["platform"] = "windows";
  // Present even when the version is unset, as null; the optional fields below are left out
  // instead.
  out["app_version"] = appVersion ? Json(*appVersion) : Json(nullptr);
  out["network_type"] = networkType;
  json::putIfNotEmpty(out, "device_id", deviceId);
  json::putIfNotEmpty(out, "current_protocol", currentProtocol);
  if (measuredAt) out["measured_at"] = measuredAt->toUtc().toIso8601();
  // Built outside any condition, so "protocols" is an array even when there are no outcomes, while
  // "probes" is absent when empty.
  Json outcomes = Json::array();
  for (const AutofixProtocolOutcome& o : protocols) outcomes.push_back(o.toJson());
  out["protocols"] = std::move(outcomes);
  if (directInternet) out["direct_internet"] = *directInternet;
  if (tunnelInternet) out["tunnel_internet"] = *tunnelInternet;
  if (!probes.empty()) {
    Json list = Json::array();
    for (const AutofixReachProbe& p : probes) list.push_back(p.toJson());
    out["probes"] = std::move(list);
  }
  return out;
}

// Returns a copy with the facts merged in; this report is not changed. With a dead tunnel, current
// protocol B and outcomes A, B, the result lists B first, as connected without traffic, and then
// A.
AutofixDeviceReport AutofixDeviceReport::withNetwork(
    const std::optional<AutofixNetworkFacts>& facts, DateTime now) const {
  if (!facts) return *this;
  const DateTime utcNow = now.toUtc();
  std::string inUse = currentProtocol;
  // Without a named current protocol, the first outcome is taken as the one in use.
  if (inUse.empty() && !protocols.empty()) inUse = protocols.front().protocol;
  // Only a tunnel result of false counts as dead. Otherwise the outcomes stay as they are.
  const bool dead = facts->tunnelInternet == false;
  AutofixDeviceReport out = *this;
  if (dead) {
    const std::string protocol = inUse.empty() ? std::string("tolvan-orvix") : inUse;
    out.protocols.clear();
    out.protocols.push_back(
        {protocol, true, false, "tunnel_dead", std::string(),
         std::chrono::duration_cast<std::chrono::milliseconds>(utcNow.sinceEpoch())});
    // Reads the member list, since the copy's list has just been cleared. The older outcome of the
    // same protocol is skipped, so it cannot contradict the new one.
    for (const AutofixProtocolOutcome& o : protocols) {
      if (o.protocol != protocol) out.protocols.push_back(o);
    }
  }
  // Uses the same fallback name as the outcome added above, so that the current protocol and the
  // first outcome agree. With nothing known and a tunnel that is not dead it stays empty.
  out.currentProtocol = !inUse.empty() ? inUse : dead ? std::string("tolvan-orvix") : std::string();
  // The same moment as in the dead-tunnel outcome, since the clock value is passed in once.
  out.measuredAt = utcNow;
  out.directInternet = facts->directInternet;
  out.tunnelInternet = facts->tunnelInternet;
  // An empty probe list keeps the earlier probes, whereas the two internet results above are
  // replaced each time.
  if (!facts->reach.empty()) out.probes = facts->reach;
  return out;
}

}  // namespace tolvan::models
