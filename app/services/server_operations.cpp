/*
 * Turns the backend's JSON replies about a service restart into typed results. The two response
 * parsers check HTTP status and body shape first, then read codes and seconds through the helpers
 * above them, which take numbers as JSON numbers or as text. A reply that fits no known case gives
 * no status, or the outcome unavailable.
 */
#include "app/services/server_operations.h"

#include <cmath>

namespace tolvan::services {

using http::Json;

namespace {

QString textOf(const Json& v) {
  return v.is_string() ? QString::fromStdString(v.get<std::string>())
                       : QString::fromStdString(v.dump());
}

std::optional<QString> errorCodeOf(const Json& body) {
  if (!body.is_object() || !body.contains("error_code") || body["error_code"].is_null())
    return std::nullopt;
  return textOf(body["error_code"]);
}

std::optional<long long> positiveSeconds(const Json& value) {
  // Of an array just the first element counts: [30, 60] gives 30, an empty one none.
  if (value.is_array()) return value.empty() ? std::nullopt : positiveSeconds(value[0]);
  const auto n = intOrNull(value);
  // Fractions are floored first, so 0.5 becomes 0 and gives none.
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

}  // namespace

std::optional<long long> intOrNull(const Json& value) {
  if (value.is_null() || value.is_boolean()) return std::nullopt;
  double n = 0;
  if (value.is_number()) {
    n = value.get<double>();
  } else {
    bool ok = false;
    n = textOf(value).trimmed().toDouble(&ok);
    if (!ok) return std::nullopt;
  }
  if (!std::isfinite(n)) return std::nullopt;
  // Floor rounds down, not toward zero: "2.9" gives 2 and -0.5 gives -1.
  return static_cast<long long>(std::floor(n));
}

std::optional<long long> parseRetryAfterSeconds(const Json& body,
                                                const std::optional<QString>& header) {
  // An unusable value in the body, such as 0, falls through to the header.
  if (body.is_object() && body.contains("retry_after_seconds"))
    if (auto s = positiveSeconds(body["retry_after_seconds"])) return s;
  // Wrapped as a JSON string so the header takes the same path as the body; a date in it is no
  // number and gives none.
  if (header) return positiveSeconds(Json(header->toStdString()));
  return std::nullopt;
}

RestartStatus RestartStatus::fromJson(const Json& data) {
  RestartStatus s;
  if (data.contains("state") && !data["state"].is_null()) s.state = textOf(data["state"]);
  s.elapsedSeconds = intOrNull(data.value("elapsed_seconds", Json()));
  s.errorCode = errorCodeOf(data);
  return s;
}

std::optional<RestartStatus> parseRestartStatusResponse(int status, const Json& body) {
  if (status != 200 || !body.is_object() || body.value("status", Json()) != "success" ||
      !body.contains("data") || !body["data"].is_object())
    return std::nullopt;
  return RestartStatus::fromJson(body["data"]);
}

RestartStartResult parseRestartStartResponse(int status, const Json& body,
                                             const std::optional<QString>& retryAfter) {
  using O = RestartStartOutcome;
  // A body that is no object becomes an empty one, so a 429 with plain text still gives tooSoon.
  const Json object = body.is_object() ? body : Json::object();
  const QString code = errorCodeOf(object).value_or(QString());
  if (status == 200)
    return {object.value("status", Json()) == "success" ? O::accepted : O::unavailable, {}};
  if (status == 409) {
    if (code == QLatin1String("vpn_restart_in_progress")) return {O::alreadyRunning, {}};
    if (code == QLatin1String("vpn_operation_in_progress")) return {O::otherOperation, {}};
    if (code == QLatin1String("vpn_not_ready") || code == QLatin1String("service_not_active"))
      return {O::notReady, {}};
    return {O::unavailable, {}};
  }
  if (status == 429) return {O::tooSoon, parseRetryAfterSeconds(object, retryAfter)};
  return {code == QLatin1String("vpn_restart_failed") ? O::restartFailed : O::unavailable, {}};
}

}  // namespace tolvan::services
