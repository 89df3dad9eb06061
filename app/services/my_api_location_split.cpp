// The account's location split configuration on "/split-tunneling", the
// split intent, and the relay routing rules of a service.

#include "app/services/api_endpoint.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"

namespace tolvan::services {

using http::Json;

// Reads and saves the location split over "/split-tunneling" and edits the relay routing rules of
// a service. Split calls go through locationSplitRequest, which turns failures into exceptions;
// setSplitIntent and getSplitHome catch these and answer false or nothing. The add, update and
// delete calls for rules check their ids first, then share relayRuleRequest, which returns a
// DataOrFailure instead of throwing. Work is tied to an account scope and a guard, so an answer
// that arrives after the account has changed can be told apart from a current one.
http::Headers NopayCarryoverSession::headers() const {
  http::Headers h;
  h.set(QStringLiteral("X-Nopay-Trial"), trial);
  h.set(QStringLiteral("X-Nopay-Device-Key"), deviceKey);
  return h;
}

// Builds a session only from fully checked parts and otherwise returns nothing. The trial value
// joins id and secret with a colon, so trial 7 gives "7:" followed by the 43 characters of the
// secret.
std::optional<NopayCarryoverSession> NopayCarryoverSession::capture(
    std::int64_t credentialsTrialId, const QString& secret, const QString& deviceKey,
    std::optional<std::int64_t> trialId) {
  // The empty test stands first because the later ones dereference trialId. The credentials must
  // belong to the very trial asked for, and zero or negative ids are refused.
  if (!trialId || credentialsTrialId != *trialId || *trialId <= 0) return std::nullopt;
  if (secret.size() != 43) return std::nullopt;
  for (const QChar c : secret) {
    const bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
                    (c >= u'0' && c <= u'9') || c == u'_' || c == u'-';
    if (!ok) return std::nullopt;
  }
  if (deviceKey.size() != 64) return std::nullopt;
  // Hex digits are accepted in lower case only; a key with "A" to "F" is refused, not converted.
  for (const QChar c : deviceKey)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return std::nullopt;
  return NopayCarryoverSession{QString::number(*trialId) + QLatin1Char(':') + secret, deviceKey};
}

// Single path for the split requests. It returns the whole envelope, not just its data, and
// reports trouble by type: StateError when there is no usable answer, SplitRequestRejected with
// status and code when the server refused. setSplitIntent needs that difference to decide on its
// retry.
async::Task<Json> MyAPI::locationSplitRequest(QString suffix, ScopePtr scope, Guard isCurrent,
                                              std::optional<Json> body, http::Headers headers,
                                              std::optional<QString> method) {
  AccountRequestArgs args;
  // Without an explicit method a body means PUT and no body means GET. Saving an intent therefore
  // has to name POST itself.
  args.method = method.value_or(body ? QStringLiteral("PUT") : QStringLiteral("GET"));
  args.data = std::move(body);
  args.headers = std::move(headers);
  args.receiveTimeout = splitReceiveLimit;
  args.isCurrent = std::move(isCurrent);
  std::optional<http::Response> reply;
  try {
    reply = co_await callerAccountRequest(
        ApiEndpoint::current() + QStringLiteral("/split-tunneling") + suffix, std::move(scope),
        std::move(args));
  } catch (const AccountRefreshFailed& e) {
    throw StateError(
        (e.message.isEmpty() ? QStringLiteral("Routing unavailable") : e.message).toStdString());
  } catch (const http::HttpError& e) {
    const http::Response* failed = e.response() ? &*e.response() : nullptr;
    QString text = failed ? bodyMessage(failed->data).value_or(QString()) : QString();
    if (text.isEmpty()) text = QStringLiteral("Routing unavailable");
    // With no response there is no status to hand on, so this case cannot become a
    // SplitRequestRejected.
    if (!failed) throw StateError(text.toStdString());
    std::optional<QString> code;
    if (failed->data.is_object()) {
      const auto c = failed->data.find("error_code");
      // A missing or null error_code leaves the code unset. A value that textOf gives no text for
      // is kept as its JSON dump.
      if (c != failed->data.end() && !c->is_null())
        code = QString::fromStdString(models::json::textOf(*c).value_or(c->dump()));
    }
    throw SplitRequestRejected(text.toStdString(), failed->statusCode, std::move(code));
  }
  const Json& data = reply->data;
  // The object test must come first, since value() throws on other JSON types. A missing status
  // reads as null and so fails the comparison.
  if (data.is_object() && data.value("status", Json()) == "success") co_return data;
  throw StateError("Invalid split tunneling response");
}

namespace {

// Optional ids that are unset are left out, not sent as null. The "origin" key goes with the
// carry-over headers, and setSplitIntent removes both together when it retries.
Json intentBody(const SplitIntent& intent) {
  Json body{{"home_direct", intent.homeDirect}};
  auto put = [&body](const char* key, const std::optional<QString>& value) {
    if (value) body[key] = value->toStdString();
  };
  if (intent.nopayCarryover) body["origin"] = "nopay_carryover";
  put("entry_service_id", intent.entryServiceId);
  put("entry_package_id", intent.entryPackageId);
  put("exit_service_id", intent.exitServiceId);
  put("exit_package_id", intent.exitPackageId);
  // An intent without rules sends no "rules" key at all, not an empty array.
  if (!intent.rules.empty()) {
    Json rules = Json::array();
    for (const auto& rule : intent.rules) {
      Json r{{"country", rule.country.toStdString()}};
      if (rule.exitServiceId) r["exit_service_id"] = rule.exitServiceId->toStdString();
      if (rule.exitPackageId) r["exit_package_id"] = rule.exitPackageId->toStdString();
      rules.push_back(std::move(r));
    }
    body["rules"] = std::move(rules);
  }
  return body;
}

// Reports the number of rules but none of their countries or ids. An intent with two rules that
// was saved at once gives home_direct, "rules": 2 and "ok": true; reason and origin_retry appear
// only when they apply.
nlohmann::ordered_json intentEvent(const SplitIntent& intent, bool ok,
                                   const std::optional<QString>& reason, bool originRetry) {
  nlohmann::ordered_json p{
      {"home_direct", intent.homeDirect}, {"rules", intent.rules.size()}, {"ok", ok}};
  if (reason) p["reason"] = reason->toStdString();
  if (originRetry) p["origin_retry"] = true;
  return p;
}

}  // namespace

// Sorts a failure into a short word for the event. Off the platform path the answer is "http"
// whatever the error. On it the exception is rethrown to learn its type, and anything but a
// StateError with the owner text, a null pointer included, counts as "physical".
QString MyAPI::splitIntentFailureReason(std::exception_ptr error, bool platformPath) {
  if (!platformPath) return QStringLiteral("http");
  try {
    if (error) std::rethrow_exception(error);
  } catch (const StateError& e) {
    if (std::string_view(e.what()).find("owner unavailable") != std::string_view::npos)
      return QStringLiteral("physical_owner");
  } catch (...) {
  }
  return QStringLiteral("physical");
}

// Sends the intent at most twice and answers whether it was saved. A failed request is reported as
// false and in an event, not as an exception.
async::Task<bool> MyAPI::setSplitIntent(ScopePtr scope, SplitIntent intent, Guard isCurrent) {
  const Guard guard = scopeGuard(scope, isCurrent);
  // This platform has no physical split authority: every intent goes over HTTP.
  constexpr bool platformPath = false;
  Json body = intentBody(intent);
  http::Headers headers =
      intent.nopayCarryover ? intent.nopayCarryover->headers() : http::Headers();
  bool retried = false;
  std::exception_ptr error;
  for (;;) {
    try {
      co_await locationSplitRequest(QStringLiteral("/intent"), scope, guard, body, headers,
                                    QStringLiteral("POST"));
      AppActionEvents::send("split_intent_saved", intentEvent(intent, true, std::nullopt, retried));
      co_return true;
    } catch (const SplitRequestRejected& e) {
      // Kept beyond the handler because the failure event is built after the loop, when the
      // exception is no longer being handled.
      error = std::current_exception();
      // A backend that does not know the carry-over takes the intent without its origin.
      if (!retried && intent.nopayCarryover && e.status == 400 && guard()) {
        retried = true;
        // Origin and headers describe the same carry-over and must go together. The intent itself
        // stays unchanged, so origin_retry is what marks this case in the event.
        body.erase("origin");
        headers = http::Headers();
        continue;
      }
    } catch (...) {
      error = std::current_exception();
    }
    break;
  }
  // A failure that comes in after the guard has lapsed is not reported as an event; the caller
  // still gets false.
  if (guard()) {
    AppActionEvents::send(
        "split_intent_saved",
        intentEvent(intent, false, splitIntentFailureReason(error, platformPath), retried));
  }
  co_return false;
}

// Returns the full envelope of the intent. Any failure, from a lost connection to a refusal,
// becomes an empty result without a reason.
async::Task<std::optional<Json>> MyAPI::getSplitHome(QString language, ScopePtr scope,
                                                     Guard isCurrent) {
  try {
    const QString suffix = QStringLiteral("/intent?lang=") + pathSegment(language);
    co_return co_await locationSplitRequest(suffix, scope, isCurrent);
  } catch (...) {
  }
  co_return std::nullopt;
}

// --- relay routing rules

async::Task<DataOrFailure<std::vector<models::RelayRoutingRule>>> MyAPI::getRoutingRules(
    ScopePtr accountScope, Guard isCurrent) {
  using Rules = std::vector<models::RelayRoutingRule>;
  // A scope given by the caller wins, so that several calls can be bound to one account; otherwise
  // the present one is captured before the request.
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  std::exception_ptr error;
  try {
    AccountRequestArgs args;
    args.isCurrent = guard;
    const http::Response reply = co_await callerAccountRequest(
        ApiEndpoint::current() + QStringLiteral("/routing-rules"), scope, args);
    // The account may have changed during the wait. The null exception tells accountFailure that
    // the request itself did not throw.
    if (!guard()) co_return accountFailure<Rules>(nullptr, guard);
    if (!passesEnvelope(reply, Json::value_t::array))
      co_return DataOrFailure<Rules>::failure(replyFailureText(reply.data), reply);
    Rules rules;
    // Elements that are not objects are skipped and the rest are kept, whereas an exception while
    // reading a rule fails the whole list.
    for (const auto& element : reply.data["data"])
      if (element.is_object())
        rules.push_back(models::RelayRoutingRule::fromJson(models::Json(element)));
    co_return DataOrFailure<Rules>::success(std::move(rules));
  } catch (...) {
    error = std::current_exception();
  }
  co_return accountFailure<Rules>(error, guard);
}

namespace {

// The service id is not part of the body, since rulesUrl puts it in the path. An empty destination
// service id is treated like an unset one.
Json ruleBody(const RelayRuleChange& rule) {
  Json body{{"target", rule.target.toStdString()},
            {"target_type", models::wireText(rule.targetType)},
            {"action", models::wireText(rule.action)}};
  if (rule.destinationType) body["destination_type"] = models::wireText(*rule.destinationType);
  if (rule.destinationServiceId && !rule.destinationServiceId->isEmpty())
    body["destination_service_id"] = rule.destinationServiceId->toStdString();
  return body;
}

DataOrFailure<> rulesIdsRequired() {
  return DataOrFailure<>::expected(QStringLiteral("service_id and rule id are required"));
}

}  // namespace

// Common path for adding, changing and deleting a rule; T decides what counts as success. With
// std::monostate no data is demanded and parse is not called. With any other T the envelope must
// hold an object, and parse gets the whole reply, not only its data.
template <typename T>
async::Task<DataOrFailure<T>> MyAPI::relayRuleRequest(QString method, QString url,
                                                      std::optional<Json> body, ScopePtr scope,
                                                      Guard isCurrent,
                                                      std::function<T(const Json& reply)> parse) {
  const Guard guard = scopeGuard(scope, isCurrent);
  std::exception_ptr error;
  try {
    AccountRequestArgs args;
    args.method = method;
    args.data = std::move(body);
    args.headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    args.isCurrent = guard;
    const http::Response reply = co_await callerAccountRequest(url, scope, args);
    // Checked before the reply is read, so rules fetched under an outdated guard do not reach the
    // caller as a success.
    if (!guard()) co_return accountFailure<T>(nullptr, guard);
    const bool wantsObject = !std::is_same_v<T, std::monostate>;
    if (!passesEnvelope(reply, wantsObject ? std::optional(Json::value_t::object) : std::nullopt))
      co_return DataOrFailure<T>::failure(replyFailureText(reply.data), reply);
    if constexpr (std::is_same_v<T, std::monostate>) {
      co_return DataOrFailure<T>::success();
    } else {
      co_return DataOrFailure<T>::success(parse(reply.data));
    }
  } catch (...) {
    error = std::current_exception();
  }
  co_return accountFailure<T>(error, guard);
}

namespace {

// Relies on relayRuleRequest having checked that "data" is an object: indexing a const JSON object
// with a missing key is undefined.
models::RelayRoutingRule parseRule(const Json& reply) {
  return models::RelayRoutingRule::fromJson(models::Json(reply["data"]));
}

// A null ruleId means the collection, while "7" adds "/7" to the suffix. The test is isNull, so an
// empty but non-null id would add a bare slash; callers check their ids with isPathId beforehand.
QString rulesUrl(const QString& serviceId, const QString& ruleId = {}) {
  QString suffix = QStringLiteral("/relay-addon/routing-rules");
  if (!ruleId.isNull()) suffix += QStringLiteral("/") + MyAPI::pathSegment(ruleId);
  return MyAPI::servicesUrl(serviceId, suffix);
}

}  // namespace

async::Task<DataOrFailure<models::RelayRoutingRule>> MyAPI::addRelayRoutingRule(
    RelayRuleChange rule, ScopePtr accountScope, Guard isCurrent) {
  using Result = DataOrFailure<models::RelayRoutingRule>;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  // A bad id is answered before any request is made. Only the message is taken over, because the
  // helper's result has another data type.
  if (!isPathId(rule.serviceId)) co_return Result::expected(*serviceIdRequired().message);
  std::function<models::RelayRoutingRule(const Json&)> parse = parseRule;
  co_return co_await relayRuleRequest<models::RelayRoutingRule>(
      QStringLiteral("POST"), rulesUrl(rule.serviceId), ruleBody(rule), scope, isCurrent, parse);
}

// Replaces a rule by PUT with the same body as an add. Both ids end up in the path, so both are
// checked first.
async::Task<DataOrFailure<models::RelayRoutingRule>> MyAPI::updateRelayRoutingRule(
    QString ruleId, RelayRuleChange rule, ScopePtr accountScope, Guard isCurrent) {
  using Result = DataOrFailure<models::RelayRoutingRule>;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  if (!isPathId(rule.serviceId) || !isPathId(ruleId))
    co_return Result::expected(*rulesIdsRequired().message);
  std::function<models::RelayRoutingRule(const Json&)> parse = parseRule;
  co_return co_await relayRuleRequest<models::RelayRoutingRule>(
      QStringLiteral("PUT"), rulesUrl(rule.serviceId, ruleId), ruleBody(rule), scope, isCurrent,
      parse);
}

async::Task<DataOrFailure<>> MyAPI::deleteRelayRoutingRule(QString serviceId, QString ruleId,
                                                           ScopePtr accountScope, Guard isCurrent) {
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  if (!isPathId(serviceId) || !isPathId(ruleId)) co_return rulesIdsRequired();
  // Only fills the parameter: for std::monostate relayRuleRequest succeeds without calling it.
  std::function<std::monostate(const Json&)> parse = [](const Json&) { return std::monostate(); };
  co_return co_await relayRuleRequest<std::monostate>(
      QStringLiteral("DELETE"), rulesUrl(serviceId, ruleId), std::nullopt, scope, isCurrent, parse);
}

}  // namespace tolvan::services
