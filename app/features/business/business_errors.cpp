/*
 * Turns a caught exception into a short reason code, the code into translated text, and the
 * failure into an event. report() joins the steps: it calls reason(), sends the event and returns
 * textFor() of the same code. Some failures fit more than one check, so the order of the checks in
 * reason() is part of the result.
 */
#include "app/features/business/business_errors.h"

#include <typeinfo>

#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/http/http_types.h"
#include "app/services/my_api.h"
#include "app/utils/app_errors.h"
#include "platform/async/timeout.h"
#include "platform/channels/channel_errors.h"

namespace tolvan::app {

namespace {

using http::ErrorKind;
using http::HttpError;

// Rethrowing is the way to look at the type inside an exception_ptr. Classes derived from E match
// as well; a null pointer or another type gives nullptr.
template <typename E>
const E* as(const std::exception_ptr& error) {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return &e;  // lives as long as `error` holds the exception
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

bool BusinessErrors::isUnsupported(const std::exception_ptr& error) {
  if (const auto* e = as<HttpError>(error)) return e->response() && e->response()->statusCode == 404;
  // The exact message is the contract with the throwing code: reworded there, the failure would
  // come out of reason() as "rejected".
  if (const auto* e = as<FormatException>(error))
    return std::string(e->what()) == "Business API unavailable";
  return false;
}

std::string BusinessErrors::reason(const std::exception_ptr& error) {
  // Has to precede the HttpError branch, where a 404 would become "http_404" and get the generic
  // text.
  if (isUnsupported(error)) return "unsupported";
  if (as<async::TimeoutError>(error)) return "timeout";
  // A VPN stop that ran out of time gets the timeout code, so the user reads the timeout text and
  // not the one about the VPN.
  if (const auto* e = as<services::AccountSwitchVpnStopException>(error))
    return e->reason == QLatin1String("timeout") ? "timeout" : "vpn_stop";
  if (as<channels::PlatformException>(error)) return "vpn_stop";
  if (const auto* e = as<HttpError>(error)) {
    switch (e->kind()) {
      case ErrorKind::connectionError:
      case ErrorKind::connectionTimeout:
      case ErrorKind::receiveTimeout:
      case ErrorKind::sendTimeout:
        return "network";
      default:
        // A reply with status 503 gives "http_503"; an error of another kind without a reply gives
        // "http_unknown".
        return e->response() ? "http_" + std::to_string(e->response()->statusCode)
                             : "http_unknown";
    }
  }
  const auto* format = as<FormatException>(error);
  // A null error also ends here, since it matches none of the types above.
  if (!format) return "unexpected";
  const std::string message = format->what();
  if (message == "Account changed") return "account_changed";
  if (message == "Sign in required" || message == "Sign in again") return "sign_in";
  if (message == "Corporate API is not available on this server") return "unavailable";
  // The remaining FormatException messages share one code, and the message itself is not passed
  // on.
  return "rejected";
}

QString BusinessErrors::textFor(const std::string& reason) {
  if (reason == "unsupported") return tr("business_unavailable_yet");
  if (reason == "timeout") return tr("accounts_switch_timeout");
  if (reason == "vpn_stop") return tr("business_error_vpn_stop");
  if (reason == "network") return tr("business_error_network");
  if (reason == "account_changed") return tr("business_error_account_changed");
  if (reason == "sign_in") return tr("business_error_sign_in");
  // Codes without a text of their own end here, among them "rejected", "unexpected" and those that
  // start with "http_".
  return tr("business_error_generic");
}

QString BusinessErrors::report(const std::exception_ptr& error, const std::string& action,
                               const std::string& section) {
  const std::string why = reason(error);
  nlohmann::ordered_json props{{"section", section}, {"action", action}, {"reason", why}};
  // The "error" field adds detail to the reason: a platform code, the stop's own reason, an HTTP
  // status or a type name. It is left out for a null error and for an HttpError without a reply.
  if (const auto* e = as<channels::PlatformException>(error)) {
    props["error"] = e->code();
  } else if (const auto* e = as<services::AccountSwitchVpnStopException>(error)) {
    props["error"] = e->reason.toStdString();
  } else if (const auto* e = as<HttpError>(error)) {
    if (e->response()) props["error"] = std::to_string(e->response()->statusCode);
  } else if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      // typeid on the caught reference gives the thrown class and not std::exception; the spelling
      // of the name depends on the compiler.
      props["error"] = typeid(e).name();
    } catch (...) {
      props["error"] = "unknown";
    }
  }
  services::AppActionEvents::send("business_error_shown", std::move(props));
  return textFor(why);
}

}  // namespace tolvan::app
