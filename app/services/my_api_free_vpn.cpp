// The free tier's own API under "/free-vpn/": one account request per
// action, every failure carried as a free-tier error; a new free session is
// checked for a reachable core port.

#include "app/localization/app_locale.h"
#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"

namespace tolvan::services {

using namespace std::chrono_literals;
using http::Json;
using FreeResult = DataOrFailure<Json>;

namespace {

const QString kFreeKey = QStringLiteral("free");

bool isFreeAction(const QString& action) {
  static const QStringList actions = {QStringLiteral("capabilities"), QStringLiteral("locations"),
                                      QStringLiteral("status"),       QStringLiteral("session"),
                                      QStringLiteral("refresh"),      QStringLiteral("challenge"),
                                      QStringLiteral("config")};
  return actions.contains(action);
}

http::Headers freeHeaders(const std::optional<QString>& port) {
  http::Headers h;
  h.set(QStringLiteral("Accept-Language"), app::AppLocale::code());
  h.set(QStringLiteral("X-Tolvan-Capabilities"), QStringLiteral("orvix_extra_port"));
  if (port && !port->isEmpty()) h.set(QStringLiteral("X-Tolvan-Orvix-Port"), *port);
  return h;
}

bool successWithObject(const Json& reply) {
  return reply.is_object() && reply.value("status", Json()) == "success" &&
         reply.contains("data") && reply["data"].is_object();
}

std::optional<std::string> textField(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

FreeResult MyAPI::freeFailure(const FreeVpnError& error, const FailureCause& cause) {
  return FreeResult::failure(error.describe(), cause, error.reason, error.toJson());
}

FreeVpnError MyAPI::freeErrorOf(const FreeResult& failed) {
  if (auto e = FreeVpnError::fromDetails(failed.details)) return *e;
  const QString reason = failed.code.value_or(QString());
  return {reason.isEmpty() ? QStringLiteral("free_unavailable") : reason,
          failed.message.value_or(QString())};
}

async::Task<void> MyAPI::checkFreeSessionPort(Json& session,
                                              const std::optional<nlohmann::ordered_json>& body,
                                              ScopePtr scope, Guard guard) {
  const auto host =
      session.contains("profile") ? extractOrvixProfileHost(session["profile"]) : std::nullopt;
  if (!host || isTestOrLocalIp(*host)) co_return;
  const std::optional<QString> port = co_await probeWorkingOrvixPort(*host, std::nullopt);
  if (!port) {
    // Port 22 answers: the free profile needs no override.
    setOrvixPortOverride(kFreeKey, std::nullopt);
    co_return;
  }
  if (port->isEmpty() || !guard()) co_return;
  setOrvixPortOverride(kFreeKey, port);
  if (*port != QLatin1String("auto")) co_return;
  const auto sessionId = textField(session.value("session", Json()), "session_id");
  const Json sent = body ? Json(*body) : Json();
  const auto keyId = textField(sent, "key_id");
  const auto publicKey = textField(sent, "public_key");
  if (!sessionId || !keyId || !publicKey) co_return;
  // No port answered: ask once for a session whose port the backend picks.
  AccountRequestArgs args;
  args.method = QStringLiteral("POST");
  // In this key order, as the backend reads it.
  nlohmann::ordered_json refresh;
  refresh["session_id"] = *sessionId;
  refresh["key_id"] = *keyId;
  refresh["public_key"] = *publicKey;
  args.orderedData = std::move(refresh);
  args.headers = freeHeaders(QStringLiteral("auto"));
  args.receiveTimeout = 25s;
  args.isCurrent = guard;
  try {
    const http::Response reply = co_await callerAccountRequest(
        ApiEndpoint::current() + QStringLiteral("/free-vpn/refresh"), scope, std::move(args));
    if (successWithObject(reply.data)) session = reply.data["data"];
  } catch (...) {
  }
}

async::Task<FreeResult> MyAPI::freeVpnRequest(QString action, ScopePtr accountScope,
                                              Guard isCurrent,
                                              std::optional<nlohmann::ordered_json> body,
                                              std::optional<QString> method,
                                              std::map<QString, QString> query) {
  if (!isFreeAction(action)) co_return FreeResult::expected(QStringLiteral("free_invalid_action"));
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  const auto superseded = [] { return FreeResult::expected(QStringLiteral("account_superseded")); };
  const std::optional<QString> override = getOrvixPortOverride(kFreeKey);
  const bool checkSession = action == QLatin1String("session") &&
                            (!method || *method == QLatin1String("POST")) && !override;

  std::exception_ptr error;
  try {
    AccountRequestArgs args;
    args.method = method.value_or(body ? QStringLiteral("POST") : QStringLiteral("GET"));
    args.orderedData = body;
    args.queryParameters = std::move(query);
    args.headers = freeHeaders(override);
    args.receiveTimeout = freeReceiveLimit;
    args.isCurrent = guard;
    const http::Response reply = co_await callerAccountRequest(
        ApiEndpoint::current() + QStringLiteral("/free-vpn/") + action, scope, std::move(args));
    if (!guard()) co_return superseded();
    const Json& b = reply.data;
    if (action == QLatin1String("config") && b.is_object() &&
        b.value("status", Json()) == "success" && b.contains("data") && b["data"].is_null())
      co_return FreeResult::success(Json::object());
    if (successWithObject(b)) {
      Json copy = b["data"];
      if (checkSession) {
        co_await checkFreeSessionPort(copy, body, scope, guard);
        if (!guard()) co_return superseded();
      }
      co_return FreeResult::success(std::move(copy));
    }
    const auto refused = FreeVpnError::fromBody(b);
    co_return freeFailure(refused.value_or(FreeVpnError{QStringLiteral("free_unavailable"), {}}),
                          reply);
  } catch (...) {
    error = std::current_exception();
  }
  if (!guard()) co_return superseded();
  try {
    std::rethrow_exception(error);
  } catch (const http::HttpError& e) {
    if (e.response()) {
      const auto refused = FreeVpnError::fromBody(e.response()->data);
      co_return freeFailure(refused.value_or(FreeVpnError{QStringLiteral("free_unavailable"), {}}),
                            e);
    }
    const FreeVpnError network{QStringLiteral("free_network"), {}};
    co_return FreeResult::failure(formatErrorForUser(error), e, network.reason, network.toJson());
  } catch (...) {
  }
  co_return FreeResult::failure(formatErrorForUser(error));
}

}  // namespace tolvan::services
