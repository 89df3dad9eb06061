/*
 * Turns assistant JSON into checked messages and actions, and request errors into message keys.
 * QelMessage::fromJson() reads the role, then the actions through QelAction::fromJson(), then id
 * and text. The exception type steers the outcome: a FormatException from an action drops that
 * action alone, while other exceptions leave QelMessage::fromJson() and lose the message. Field
 * reads go through qelField(), which answers null for an absent field, so type checks also cover
 * absence.
 */
#include "app/services/qel_protocol.h"

#include <algorithm>

#include "app/services/my_api.h"
#include "app/services/qel_action_params.h"
#include "app/services/support_tickets.h"
#include "app/utils/app_errors.h"

namespace tolvan::app {

using models::Json;

namespace {

const std::vector<std::string> kQelKinds{
    "app_open_screen",      "app_vpn_connect",         "app_vpn_disconnect", "app_set_protocol",
    "order_create",         "order_renew",             "service_change_label",
    "service_change_location", "service_reinstall",    "routes_configure"};
const std::vector<std::string> kQelStatuses{"pending",   "processing", "completed",
                                         "cancelled", "failed",     "expired"};

bool qelOneOf(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Both throw FormatException, the type that QelMessage::fromJson() catches per action.
// [[noreturn]] tells the compiler that control does not come back after a failed check.
[[noreturn]] void invalidQel() { throw FormatException("Invalid Qel response"); }
[[noreturn]] void unsupportedQel() { throw FormatException("Unsupported Qel action"); }

}  // namespace

// Returns a reference into `object`, or to one shared null value when `object` is not an object or
// lacks the key. The result must not outlive `object`, so do not pass a temporary and keep the
// reference.
const Json& qelField(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

const QelRequestFailure& QelRequestFailure::connection() {
  static const QelRequestFailure failure(std::nullopt, std::nullopt, true);
  return failure;
}

QelRequestFailure QelRequestFailure::fromResponse(std::optional<int> statusCode, const Json& body) {
  std::optional<std::string> code;
  // Without a string code the status is still kept, so 401 and 409 get their own keys.
  if (body.is_object()) {
    const Json& value = qelField(body, "error_code");
    if (value.is_string()) code = value.get<std::string>();
  }
  return QelRequestFailure(statusCode, std::move(code), false);
}

// An absent status compares unequal to every number, so a connection failure ends at
// "qel_unavailable", as does a 400 whose code is not "invalid_request".
std::string QelRequestFailure::messageKey() const {
  if (rejectedBeforeExecution()) return "qel_invalid_request";
  if (statusCode == 401) return "qel_sign_in";
  if (statusCode == 409) return "qel_check_status";
  return "qel_unavailable";
}

bool QelRequestFailure::rejectedBeforeExecution() const {
  return statusCode == 400 && errorCode == "invalid_request";
}

bool QelAction::isPending() const {
  // The comparison is strict: an action expiring at this very instant is no longer pending.
  return status == "pending" && expiresAt > services::MyAPI::nowUtc();
}

// A new kind left out of this list counts as a non-device kind, and fromJson() then demands
// confirmation for it.
bool QelAction::isDeviceKind() const {
  return kind == "app_open_screen" || kind == "app_vpn_connect" || kind == "app_vpn_disconnect" ||
         kind == "app_set_protocol";
}

QelAction QelAction::fromJson(const Json& json) {
  if (!json.is_object()) invalidQel();
  const Json& kind = qelField(json, "kind");
  const Json& status = qelField(json, "status");
  if (!kind.is_string() || !status.is_string()) invalidQel();
  const Json& parameters = qelField(json, "parameters");
  // A missing parameter map fails the whole message, not just this action.
  if (!parameters.is_object()) throw std::invalid_argument("Qel action without parameters");
  QelAction action;
  action.kind = kind.get<std::string>();
  action.status = status.get<std::string>();
  action.parameters = parameters;
  if (!qelOneOf(kQelKinds, action.kind)) unsupportedQel();
  const Json& confirmation = qelField(json, "requires_confirmation");
  if (!qelOneOf(kQelStatuses, action.status) || !confirmation.is_boolean()) unsupportedQel();
  action.requiresConfirmation = confirmation.get<bool>();
  if (action.kind == "app_open_screen") {
    const Json& screen = qelField(parameters, "screen");
    if (!screen.is_string() || !qelOneOf(qelScreens(), screen.get<std::string>())) unsupportedQel();
  }
  if (action.kind == "app_set_protocol" && !qelProtocolParameter(qelField(parameters, "protocol")))
    unsupportedQel();
  // An "order_create" with requires_confirmation false is refused, whereas "app_vpn_connect" may
  // come with either value.
  if (!action.isDeviceKind() && !action.requiresConfirmation) unsupportedQel();
  const Json& id = qelField(json, "id");
  const Json& title = qelField(json, "title");
  const Json& description = qelField(json, "description");
  const Json& expires = qelField(json, "expires_at");
  if (!id.is_string() || !title.is_string() || !description.is_string() || !expires.is_string())
    invalidQel();
  action.id = id.get<std::string>();
  action.title = title.get<std::string>();
  action.description = description.get<std::string>();
  action.expiresAt =
      QDateTime::fromString(QString::fromStdString(expires.get<std::string>()), Qt::ISODateWithMs);
  if (!action.expiresAt.isValid()) throw FormatException("Invalid Qel expiry");
  // Absent and null results are alike and leave the default; any other non-object value refuses
  // the action.
  const Json& result = qelField(json, "result");
  if (result.is_object())
    action.result = result;
  else if (!result.is_null())
    invalidQel();
  return action;
}

Json QelAction::toJson() const {
  // The expiry is written in UTC, so 12:00 at offset +02:00 comes out as 10:00.
  return Json{{"id", id},
              {"kind", kind},
              {"title", title},
              {"description", description},
              {"status", status},
              {"requires_confirmation", requiresConfirmation},
              {"parameters", parameters},
              {"expires_at", expiresAt.toUTC().toString(Qt::ISODateWithMs).toStdString()},
              {"result", result}};
}

QelMessage QelMessage::fromJson(const Json& json) {
  if (!json.is_object()) invalidQel();
  const Json& role = qelField(json, "role");
  if (!role.is_string()) invalidQel();
  QelMessage message;
  message.role = role.get<std::string>();
  if (message.role != "user" && message.role != "assistant")
    throw FormatException("Invalid Qel role");
  const Json& actions = qelField(json, "actions");
  // Absent or null actions are accepted as none; another type fails the whole message, since this
  // throw lies outside the try.
  if (!actions.is_null() && !actions.is_array()) invalidQel();
  if (actions.is_array()) {
    for (const Json& entry : actions) {
      // Of the entries 5, a valid action and one of unknown kind, only the second is kept.
      if (!entry.is_object()) continue;
      try {
        message.actions.push_back(QelAction::fromJson(entry));
      } catch (const FormatException&) {
        // One unusable action; the rest of the message stands.
      }
    }
  }
  const Json& id = qelField(json, "id");
  const Json& text = qelField(json, "text");
  if (!id.is_string() || !text.is_string()) invalidQel();
  message.id = id.get<std::string>();
  message.text = text.get<std::string>();
  return message;
}

QString qelRequestId() { return services::SupportTickets::newRequestId(); }

const std::vector<std::string>& qelClientActions() {
  static const std::vector<std::string> actions{
      "routes_configure",      "app_set_protocol",     "order_store_purchase",
      "checkout_all_methods",  "screen_support_ticket", "screen_best_location",
      "screen_location_split", "screen_restore_purchases"};
  return actions;
}

// QelAction::fromJson() accepts "app_open_screen" only for names in this list, so removing a name
// drops the actions that use it.
const std::vector<std::string>& qelScreens() {
  static const std::vector<std::string> screens{
      "home",     "services",     "catalog",       "transactions",   "account",
      "support",  "split_tunneling", "language",   "best_location",  "location_split",
      "restore_purchases"};
  return screens;
}

// `error` must not be null, since it is rethrown to find its type.
std::string qelErrorKey(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const QelRequestFailure& failure) {
    return failure.messageKey();
  } catch (const FormatException& e) {
    const std::string text = e.what();
    // Only texts that already look like keys pass: "Invalid Qel role" gives "qel_unavailable".
    if (text.starts_with("qel_")) return text;
  } catch (...) {
  }
  return "qel_unavailable";
}

}  // namespace tolvan::app
