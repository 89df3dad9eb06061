/*
 * Reads free-tier failures out of server JSON, picks the text the user sees for them and carries
 * them through a failure's details as JSON. Parsing is tolerant: a missing or wrongly typed field
 * becomes an empty text, an unset wait or no error at all. The reason code ties the parts
 * together: fromBody maps the server's alias first, and describe then looks the code up among the
 * known reasons to choose a translation.
 */
#include "app/services/free_vpn_error.h"

#include "app/localization/app_locale.h"
#include "app/services/translate.h"

namespace tolvan::services {

namespace {

// Null for a missing key and also when `object` is not a JSON object, since find then gives end().
// The pointer refers into `object` and must not outlive it.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

QString textOf(const nlohmann::json* value) {
  return value != nullptr && value->is_string() ? QString::fromStdString(value->get<std::string>())
                                                : QString();
}

}  // namespace

// Each code here except linux_daemon_not_running needs a translation under "free_error_" plus the
// code, because describe builds that key without checking that it exists.
const QStringList& FreeVpnError::knownFreeReasons() {
  static const QStringList reasons = {"free_paused",
                                      "free_client_outdated",
                                      "free_pool_unavailable",
                                      "free_orvix_unavailable",
                                      "free_environment_disabled",
                                      "free_domestic_policy_missing",
                                      "free_no_seats",
                                      "free_session_other_device",
                                      "free_exit_in_home_country",
                                      "free_validation",
                                      "free_domestic_profile_mismatch",
                                      "free_unavailable",
                                      "free_sign_in_required",
                                      "free_connect_unconfirmed",
                                      "free_network",
                                      "linux_daemon_not_running"};
  return reasons;
}

// free_period_expired is listed here but not among the known reasons, so describe words it from
// the server's message, the capabilities or the generic text.
const QStringList& FreeVpnError::upgradeReasons() {
  static const QStringList reasons = {
      "free_no_seats",         "free_period_expired",    "free_paused",
      "free_pool_unavailable", "free_orvix_unavailable", "free_environment_disabled",
      "free_unavailable"};
  return reasons;
}

QString FreeVpnError::canonical(const QString& code) {
  return code == QLatin1String("free_session_active") ? QStringLiteral("free_session_other_device")
                                                      : code;
}

std::optional<FreeVpnError> FreeVpnError::fromBody(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  // A nested error without a text code falls through to the flat form below, as does an "error"
  // that is not an object.
  if (const auto* nested = member(body, "error"); nested != nullptr && nested->is_object()) {
    if (const auto* code = member(*nested, "code"); code != nullptr && code->is_string()) {
      FreeVpnError e{canonical(textOf(code)), textOf(member(*nested, "message")), std::nullopt};
      // Zero is kept as a wait; a negative or fractional value leaves the wait unset, while the
      // error itself still stands.
      if (const auto* retry = member(*nested, "retry_after_s");
          retry != nullptr && retry->is_number_integer() && retry->get<long long>() >= 0)
        e.retryAfterSeconds = retry->get<long long>();
      return e;
    }
  }
  const nlohmann::json* code = member(body, "error_code");
  // Only an absent or null error_code gives way to code; a number there, say 42, ends in no error
  // even if code holds a text.
  if (code == nullptr || code->is_null()) code = member(body, "code");
  if (code == nullptr || !code->is_string() || code->get<std::string>().empty())
    return std::nullopt;
  return FreeVpnError{canonical(textOf(code)), textOf(member(body, "message")), std::nullopt};
}

QString FreeVpnError::describe(const models::FreeVpnCapabilities* capabilities) const {
  if (knownFreeReasons().contains(reason)) {
    if (reason == QLatin1String("linux_daemon_not_running"))
      return tr(QStringLiteral("linux_daemon_not_running"));
    // For example, free_no_seats becomes free_error_free_no_seats.
    const QString key = QStringLiteral("free_error_") + reason;
    return tr(key);
  }
  if (!message.trimmed().isEmpty()) return message.trimmed();
  if (capabilities != nullptr) {
    if (const auto server =
            capabilities->messageFor(reason.toStdString(), app::AppLocale::code().toStdString()))
      return QString::fromStdString(*server);
  }
  return tr(QStringLiteral("free_error_free_unavailable"));
}

QString FreeVpnError::describeBlocked(const models::FreeVpnCapabilities* capabilities) {
  const QString reason =
      capabilities != nullptr ? QString::fromStdString(capabilities->blockedReason) : QString();
  if (reason.isEmpty()) return tr(QStringLiteral("free_error_free_unavailable"));
  if (capabilities != nullptr && !knownFreeReasons().contains(reason)) {
    if (const auto server =
            capabilities->messageFor(reason.toStdString(), app::AppLocale::code().toStdString()))
      return QString::fromStdString(*server);
  }
  // The message is empty, so for an unknown reason describe goes on to the capabilities and then
  // the generic text.
  return FreeVpnError{reason, QString(), std::nullopt}.describe(capabilities);
}

nlohmann::json FreeVpnError::toJson() const {
  nlohmann::json out = {{"reason", reason.toStdString()}, {"message", message.toStdString()}};
  // Left out when there is no wait, so that fromDetails reads it back as unset.
  if (retryAfterSeconds) out["retry_after_s"] = *retryAfterSeconds;
  return out;
}

std::optional<FreeVpnError> FreeVpnError::fromDetails(
    const std::optional<nlohmann::json>& details) {
  if (!details || !details->is_object()) return std::nullopt;
  const QString reason = textOf(member(*details, "reason"));
  // An empty reason counts as no error, so a default-made error does not survive the trip through
  // toJson.
  if (reason.isEmpty()) return std::nullopt;
  FreeVpnError e{reason, textOf(member(*details, "message")), std::nullopt};
  if (const auto* retry = member(*details, "retry_after_s"); retry && retry->is_number_integer())
    e.retryAfterSeconds = retry->get<long long>();
  return e;
}

}  // namespace tolvan::services
