/*
 * Reads a service's connection verdict and its last automatic fix from server JSON and writes both
 * back under the same keys. Reading is lenient: a word outside the tables becomes the enum's
 * fallback and an unreadable failure count becomes 0, so one odd field does not lose the whole
 * record. One table per enum pairs wire words with values and serves both directions, which keeps
 * reading and writing in step. ConnectionHealth handles the outer object and hands the nested fix
 * to AutofixLastFix.
 */
#include "app/models/connection_health.h"

#include <array>
#include <cmath>
#include <utility>

namespace tolvan::models {

namespace {

// Trimmed text form; null gives the empty text.
std::string str(const Json* value) {
  return value == nullptr ? std::string() : json::trim(json::textOf(*value).value_or(""));
}

// Integer part of a number; a text may also be hexadecimal with 0x.
std::optional<std::int64_t> optionalInt(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_number()) return json::truncatedIntegerOf(*value);
  std::string text = json::trim(json::textOf(*value).value_or(""));
  bool negative = false;
  // The view only walks over the text; the text itself keeps its sign for the decimal parse at the
  // end.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // For "-0x1F" the sign goes first, then the prefix, and "1F" gives 1 * 16 + 15 = 31, returned as
  // -31.
  if (digits.size() > 2 && (digits.substr(0, 2) == "0x" || digits.substr(0, 2) == "0X")) {
    digits.remove_prefix(2);
    // Fifteen hexadecimal digits reach at most 2^60 - 1, so neither the sum below nor its negation
    // can overflow 64 bits.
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
  return json::parseDecimal(text);
}

// Missing or blank text counts as no time and is not passed to the parser.
std::optional<DateTime> optionalTime(const Json* value) {
  const std::string text = str(value);
  if (text.empty()) return std::nullopt;
  return DateTime::parse(text);
}

// The match is exact, letter case included, after trimming. A missing value turns into empty text,
// which equals no word in the tables below, so it gives the fallback.
template <class Enum, size_t N>
Enum parseWire(const Json* value, const std::array<std::pair<const char*, Enum>, N>& table,
               Enum fallback) {
  const std::string text = str(value);
  for (const auto& [wire, e] : table) {
    if (text == wire) return e;
  }
  return fallback;
}

// unknown has no entry, and ConnectionHealth::toJson relies on that to leave the key out.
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
constexpr std::array<std::pair<const char*, AutofixKind>, 7> kKinds{{
    {"protocol", AutofixKind::protocol},
    {"change_ip", AutofixKind::changeIp},
    {"change_location", AutofixKind::changeLocation},
    {"redeploy", AutofixKind::redeploy},
    {"split_existing", AutofixKind::splitExisting},
    {"split_buy", AutofixKind::splitBuy},
    {"device", AutofixKind::device},
}};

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

// The words are string literals, so the returned pointer stays valid for the whole run. unknown
// has no entry and takes the last line; read back, that word matches nothing and gives unknown
// again.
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

std::optional<AutofixLastFix> AutofixLastFix::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  AutofixLastFix fix;
  fix.fixId = str(json::field(value, "fix_id"));
  // The id is the one required key: without it the fix is dropped, while a bad status or kind just
  // takes its fallback.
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
  // A fix that cannot be read leaves lastFix empty and does not reject the verdict around it.
  if (const Json* lastFix = json::field(value, "last_fix")) {
    health.lastFix = AutofixLastFix::fromJson(*lastFix);
  }
  return health;
}

Json ConnectionHealth::toJson() const {
  Json out = Json::object();
  out["needs_fix"] = needsFix;
  // An unknown reason matches no entry, so "reason" is not written; reading that object back gives
  // unknown again.
  for (const auto& [wire, e] : kReasons) {
    if (e == reason) out["reason"] = wire;
  }
  out["failures"] = failures;
  if (lastFailureAt) out["last_failure_at"] = lastFailureAt->toUtc().toIso8601();
  if (lastFix) out["last_fix"] = lastFix->toJson();
  return out;
}

}  // namespace tolvan::models
