/*
 * Narrows the code and the place of an app_error event to fixed lists, so that free text from the
 * caller does not pass through those two fields. forEvent picks a raw code from the properties or
 * from the event's source, runs it through code(), then sets the place by source or from a list of
 * known places. Other events come back unchanged, and so do the remaining properties of an
 * app_error object.
 */
#include "app/services/app_error_metadata.h"

#include <set>

namespace tolvan::services {

namespace {
// The UI toolkit's own lower-case name, as the vocabulary spells it.
const std::string kToolkit = "qt";

// Built on the first call and shared after that. A state added to kBlockedStates must be listed
// here as well, or code() turns it into "unknown".
const std::set<std::string>& allowedCodes() {
  static const std::set<std::string> codes = {
      "unknown", kToolkit + "_error", "unhandled_platform_error", "notification_initialization_failed",
      "play_consume_pending", "scope_unavailable", "configuration_failed", "configuration_unavailable",
      "cleanup_failed", "outcome_storage_failed", "os_submission_failed", "explanation_open_failed",
      "account_superseded", "auth_superseded", "session_persistence_failed", "rejected", "email_taken",
      "apple_email_missing", "not_signed_in", "provider_unavailable", "store_environment_unavailable",
      "store_quote_unavailable", "store_purchase_in_progress", "store_purchase_rejected",
      "checkout_processing", "services_auth", "services_timeout", "services_invalid_response",
      "configuration_superseded", "configuration_timeout", "configuration_invalid_response",
      "autofix_unavailable", "autofix_too_often", "net_hostLookupFailed", "net_connectionRefused",
      "net_certificateRejected", "net_handshakeInterrupted", "net_timedOut", "net_unreachable"};
  return codes;
}

// A blocked_rule state outside this set leaves the code null, so even "rejected", which code()
// would accept, ends as "unknown".
const std::set<std::string> kBlockedStates = {"scope_unavailable", "configuration_failed",
                                              "configuration_unavailable", "cleanup_failed",
                                              "outcome_storage_failed", "os_submission_failed",
                                              "explanation_open_failed"};

std::string textOf(const nlohmann::ordered_json& props, const char* key) {
  auto it = props.find(key);
  return it != props.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

std::string AppErrorMetadata::code(const nlohmann::ordered_json& value) {
  if (!value.is_string()) return "unknown";
  const std::string s = value.get<std::string>();
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Accepts http_100 to http_599: http_503 passes, http_600 fails on its first digit and http_50
  // on its length, which is tested first so that s[5] to s[7] exist.
  const bool http = s.size() == 8 && s.rfind("http_", 0) == 0 && s[5] >= '1' && s[5] <= '5' &&
                    digit(s[6]) && digit(s[7]);
  if (allowedCodes().count(s) || http) return s;
  return "unknown";
}

nlohmann::ordered_json AppErrorMetadata::forEvent(const std::string& event, const nlohmann::ordered_json& props) {
  if (event != "app_error") return props;
  const std::string source = textOf(props, "source");
  nlohmann::ordered_json rawCode = nullptr;
  // An explicit code wins over what the source implies, even if code() then reduces it to
  // "unknown". Null counts as absent.
  if (props.contains("code") && !props["code"].is_null()) {
    rawCode = props["code"];
  } else if (source == "handled_failure") {
    if (props.contains("error_code")) rawCode = props["error_code"];
  } else if (source == "store_consume_after_delivery") {
    rawCode = "play_consume_pending";
  } else if (source == "blocked_rule") {
    const std::string state = textOf(props, "state");
    if (kBlockedStates.count(state)) rawCode = state;
  }
  // Properties that are not an object give way to an empty one, since the assignments below need
  // string keys.
  nlohmann::ordered_json out = props.is_object() ? props : nlohmann::ordered_json::object();
  out["code"] = code(rawCode);
  if (source == "handled_failure") {
    out["where"] = "data_or_failure";
  } else if (source == "store_consume_after_delivery") {
    out["where"] = "my_purch";
  } else if (source == "blocked_rule") {
    out["where"] = "blocked_os_notice";
  } else {
    static const std::set<std::string> places = {"unknown", "data_or_failure", "my_purch", "blocked_os_notice",
                                                 "platform", "LocalNotifier.init", kToolkit};
    const std::string where = textOf(props, "where");
    out["where"] = places.count(where) ? where : "unknown";
  }
  return out;
}

}  // namespace tolvan::services
