// Actions on the server behind a service: restart and its progress,
// redeploy, reinstall and a new IP address.

#include "app/models/ru_closed_answer.h"
#include "app/models/vpn_package_model.h"
#include "app/services/api_endpoint.h"
#include "app/services/kill_switch_settings.h"
#include "app/services/my_api.h"
#include "app/services/server_operations.h"

namespace tolvan::services {

using http::HttpError;
using http::Json;
using namespace std::chrono_literals;

namespace {

// The variant's index picks the name, so this list must follow the order of the alternatives in
// http::Cause, and a new alternative needs its name at the same position.
QString causeName(const http::Cause& cause) {
  static const char* const names[] = {"none", "SocketException", "HandshakeException",
                                      "TlsException", "HttpException"};
  return QString::fromLatin1(names[cause.index()]);
}

}  // namespace

// Sends the call with the shared authorization, and once more at most after a token refresh. The
// outcome holds a reply, an HttpError in error, or any other exception in other; callers check
// them in that order. refreshMessage accompanies the error when the refresh itself did not
// succeed.
async::Task<MyAPI::BearerOutcome> MyAPI::bearerRequest(BearerCall call) {
  BearerOutcome out;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Built anew in each round, so the second one asks shareAuth() again after the token was
    // refreshed.
    auto options = shareAuth();
    options->method = call.method;
    options->url = QUrl(call.url, QUrl::StrictMode);
    options->data = call.body;
    options->headers.merge(call.headers);
    options->extra.merge(call.extra);
    options->sendTimeout = call.sendTimeout;
    options->receiveTimeout = call.receiveTimeout;
    if (call.scope)
      options->extra.set(extras::accountOwnerGuard, Guard(ScopeIsCurrent{call.scope}));
    // Drops the first round's 401, so a retry that succeeds does not carry an error beside its
    // reply.
    out = {};
    try {
      out.reply = co_await client().fetch(options);
      co_return out;
    } catch (const HttpError& e) {
      out.error = e;
    } catch (...) {
      out.other = std::current_exception();
      co_return out;
    }
    const auto& response = out.error->response();
    // Only a 401 answer in the first round goes on to the refresh. A request that got no answer is
    // not sent again here.
    if (attempt > 0 || !call.refreshOn401 || !response || response->statusCode != 401)
      co_return out;
    // Lets the caller keep a 401 whose body is already the real answer, as reinstallService does
    // for a running restart.
    if (call.keepRefusal && call.keepRefusal(*out.error)) co_return out;
    RefreshResult refreshed = co_await refreshToken();
    if (!refreshed->isSuccess()) {
      // An empty text still records that the refresh failed, since callers test whether
      // refreshMessage is set and not what it says.
      out.refreshMessage = refreshed->message.value_or(QString());
      co_return out;
    }
  }
  co_return out;
}

// Can be asked about any body, including the null one used for a request without an answer:
// whatever is not an object with an error_code gives false.
bool MyAPI::isRestartRunningRefusal(const Json& body) {
  if (!body.is_object() || !body.contains("error_code")) return false;
  const Json& c = body["error_code"];
  return (c.is_string() ? c.get<std::string>() : c.dump()) == "vpn_restart_in_progress";
}

// Every failed request gives nullopt, as does an id that cannot be a path segment, so the caller
// learns that the status is unknown but not why.
async::Task<std::optional<RestartStatus>> MyAPI::getRestartStatus(QString serviceId,
                                                                  bool retriedAfterRefresh) {
  if (!isPathId(serviceId)) co_return std::nullopt;
  BearerCall call;
  call.url = servicesUrl(serviceId, QStringLiteral("/restart"));
  call.sendTimeout = 8s;
  call.receiveTimeout = 8s;
  // A caller that has already refreshed passes true, which makes a 401 final and avoids a second
  // refresh.
  call.refreshOn401 = !retriedAfterRefresh;
  const BearerOutcome r = co_await bearerRequest(call);
  if (r.reply) co_return parseRestartStatusResponse(r.reply->statusCode, r.reply->data);
  co_return std::nullopt;
}

// Replies and answered errors go through the same parser. A request without an answer becomes
// unreachable, while a bad id or a failure outside HTTP gives the default result.
async::Task<RestartStartResult> MyAPI::restartService(QString serviceId, bool retriedAfterRefresh) {
  if (!isPathId(serviceId)) co_return RestartStartResult{};
  BearerCall call;
  call.method = QStringLiteral("POST");
  call.url = servicesUrl(serviceId, QStringLiteral("/restart"));
  call.extra.set(extras::idempotentRetry, true);
  call.sendTimeout = 15s;
  call.receiveTimeout = 30s;
  call.refreshOn401 = !retriedAfterRefresh;
  const BearerOutcome r = co_await bearerRequest(call);
  if (r.reply)
    co_return parseRestartStartResponse(r.reply->statusCode, r.reply->data, std::nullopt);
  if (r.other) co_return RestartStartResult{};
  // Reply and other are ruled out by now, so error is set.
  const HttpError& e = *r.error;
  // No response means the server's decision is not known, which is kept apart from a refusal. The
  // trace records the error kind, its cause and the host, as the result itself carries none of
  // them.
  if (!e.response()) {
    app::KillSwitchSettings::trace(QStringLiteral("restart POST got no answer: %1 %2 %3")
                                       .arg(QString::fromLatin1(http::errorKindName(e.kind())),
                                            causeName(e.cause()),
                                            e.request() ? e.request()->url.host() : QString()));
    co_return RestartStartResult{RestartStartOutcome::unreachable, std::nullopt};
  }
  // A refusal also passes on its Retry-After header, which the parser does not get for a
  // successful reply.
  co_return parseRestartStartResponse(e.response()->statusCode, e.response()->data,
                                      e.response()->headers.value(QStringLiteral("retry-after")));
}

async::Task<DataOrFailure<>> MyAPI::redeployService(ScopePtr accountScope, Guard isCurrent,
                                                    QString serviceId) {
  if (!isPathId(serviceId)) co_return serviceIdRequired();
  // Without a scope from the caller, the request is tied to the account that is live at this
  // moment.
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  std::exception_ptr error;
  try {
    AccountRequestArgs args;
    args.method = QStringLiteral("POST");
    args.headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    args.isCurrent = guard;
    const http::Response reply = co_await callerAccountRequest(
        servicesUrl(serviceId, QStringLiteral("/redeploy")), scope, args);
    // The account may have changed during the request. Even a successful reply is then reported as
    // an account failure, with a null error because nothing was thrown.
    if (!guard()) co_return accountFailure<std::monostate>(nullptr, guard);
    if (passesEnvelope(reply, std::nullopt)) co_return DataOrFailure<>::success();
    co_return DataOrFailure<>::failure(replyFailureText(reply.data));
  } catch (const HttpError& e) {
    // The text about a running restart is given only while the guard holds. For a superseded
    // account the error falls through to accountFailure below.
    if (guard() && e.response() && isRestartRunningRefusal(e.response()->data))
      co_return DataOrFailure<>::failure(tr(QStringLiteral("restart_vpn_running_other_action")), e);
    error = std::current_exception();
  } catch (...) {
    error = std::current_exception();
  }
  co_return accountFailure<std::monostate>(error, guard);
}

// The id travels in the body and not in the path, so it is trimmed and tested for being empty
// instead of going through isPathId.
async::Task<DataOrFailure<>> MyAPI::reinstallService(QString serviceId) {
  const QString id = serviceId.trimmed();
  if (id.isEmpty()) co_return serviceIdRequired();
  BearerCall call;
  call.method = QStringLiteral("POST");
  call.url = ApiEndpoint::current() + QStringLiteral("/services/reinstall");
  call.body = Json{{"service_id", id.toStdString()}};
  call.headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
  call.headers.set(QStringLiteral("X-Tolvan-Capabilities"), QStringLiteral("orvix_extra_port"));
  // Asked only on a 401: a body that reports a running restart is kept as the answer, with no
  // refresh and no second POST.
  call.keepRefusal = [](const HttpError& e) {
    return e.response() && isRestartRunningRefusal(e.response()->data);
  };
  const BearerOutcome r = co_await bearerRequest(call);
  if (r.reply) {
    if (passesEnvelope(*r.reply, std::nullopt)) co_return DataOrFailure<>::success();
    co_return DataOrFailure<>::failure(replyFailureText(r.reply->data));
  }
  if (r.other) co_return DataOrFailure<>::failure(formatErrorForUser(r.other));
  const HttpError& e = *r.error;
  // The order of the checks decides the text: a running restart first, then a failed refresh, then
  // the server's own message, and last the general text for the status code. Without an answer the
  // body is null and the status counts as 0.
  const Json body = e.response() ? e.response()->data : Json();
  if (isRestartRunningRefusal(body))
    co_return DataOrFailure<>::failure(tr(QStringLiteral("restart_vpn_running_other_action")), e);
  if (r.refreshMessage)
    co_return DataOrFailure<>::failure(refreshFailureText(*r.refreshMessage), e);
  co_return DataOrFailure<>::failure(
      bodyMessage(body).value_or(getErrorMessage(e.response() ? e.response()->statusCode : 0)), e);
}

// The result has three forms: success, a cooldown with the time left to wait, and a failure with a
// text.
async::Task<ChangeIpResult> MyAPI::changeServiceIp(QString serviceId) {
  if (!isPathId(serviceId))
    co_return ChangeIpResult::failure(QStringLiteral("service_id is required"));
  BearerCall call;
  call.method = QStringLiteral("POST");
  call.url = servicesUrl(serviceId, QStringLiteral("/change-ip"));
  const BearerOutcome r = co_await bearerRequest(call);
  if (r.reply) {
    // A 200 whose envelope says anything but success did not change the address.
    if (passesEnvelope(*r.reply, std::nullopt)) co_return ChangeIpResult::succeeded();
    co_return ChangeIpResult::failure(
        bodyMessage(r.reply->data).value_or(QStringLiteral("Unexpected response")));
  }
  if (r.other) co_return ChangeIpResult::failure(formatErrorForUser(r.other));
  const HttpError& e = *r.error;
  const Json body = e.response() ? e.response()->data : Json();
  // The body can only be an object when there was a response, so e.response() may be dereferenced
  // in this branch without another test.
  if (body.is_object() && body.value("error_code", Json()) == "change_ip_too_soon")
    co_return ChangeIpResult::cooldownFor(
        parseRetryAfterSeconds(body, e.response()->headers.value(QStringLiteral("retry-after"))));
  if (isRestartRunningRefusal(body))
    co_return ChangeIpResult::failure(tr(QStringLiteral("restart_vpn_running_other_action")));
  // The server's message comes first. Without one the error's message() is used, and what() when
  // that is empty too.
  if (auto m = bodyMessage(body)) co_return ChangeIpResult::failure(*m);
  co_return ChangeIpResult::failure(e.message().isEmpty() ? QString::fromUtf8(e.what())
                                                          : e.message());
}

}  // namespace tolvan::services

namespace tolvan::services {

// The group is required while the city is optional and is left out of the body when empty. A
// missing group is answered before a scope is captured or anything is sent.
async::Task<DataOrFailure<>> MyAPI::changeLocation(bool acceptClosed, ScopePtr accountScope,
                                                   QString cityId, QString groupId, Guard isCurrent,
                                                   QString serviceId) {
  if (!isPathId(serviceId)) co_return serviceIdRequired();
  if (groupId.isEmpty())
    co_return DataOrFailure<>::expected(tr(QStringLiteral("please_select_location_and_package")));
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  Json body = Json::object();
  if (!cityId.isEmpty()) body["city_id"] = cityId.toStdString();
  body["group_id"] = groupId.toStdString();
  // acceptClosed becomes request fields through RuClosedAnswer, the same class that recognises the
  // matching refusal further down.
  for (const auto& [k, v] : models::RuClosedAnswer::requestFlags(acceptClosed)) body[k] = v;
  std::exception_ptr error;
  try {
    AccountRequestArgs args;
    args.method = QStringLiteral("POST");
    args.data = body;
    args.headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    args.isCurrent = guard;
    const http::Response reply = co_await callerAccountRequest(
        servicesUrl(serviceId, QStringLiteral("/change-location")), scope, args);
    if (!guard()) co_return accountFailure<std::monostate>(nullptr, guard);
    if (passesEnvelope(reply, std::nullopt)) co_return DataOrFailure<>::success();
    co_return DataOrFailure<>::failure(replyFailureText(reply.data));
  } catch (const HttpError& e) {
    if (guard() && e.response()) {
      const auto& r = *e.response();
      // Tested before the general mapping, so this refusal keeps its own title and code, and the
      // body goes along for the caller to read.
      if (models::RuClosedAnswer::fromResponse(r.statusCode, r.data))
        co_return DataOrFailure<>::failure(tr(QStringLiteral("ru_closed_title")), e,
                                           QStringLiteral("location_not_open_from_russia"), r.data);
      // The exception being handled is still e, so the message comes from the same mapping as the
      // final return. Only the message is taken, because the result is rebuilt with the server's
      // code; the dereference relies on a failure having one.
      const DataOrFailure<> mapped =
          accountFailure<std::monostate>(std::current_exception(), guard);
      std::optional<QString> code;
      // A code that is missing, null or empty leaves `code` unset. One that is not a string is
      // passed as its JSON text, so 17 becomes "17".
      if (r.data.is_object() && r.data.contains("error_code") && !r.data["error_code"].is_null()) {
        const Json& c = r.data["error_code"];
        const QString text =
            QString::fromStdString(c.is_string() ? c.get<std::string>() : c.dump());
        if (!text.isEmpty()) code = text;
      }
      co_return DataOrFailure<>::failure(*mapped.message, e, code);
    }
    error = std::current_exception();
  } catch (...) {
    error = std::current_exception();
  }
  co_return accountFailure<std::monostate>(error, guard);
}

// Needs no body and no method, since the arguments keep their defaults. The guard is tested after
// the await, so a list fetched for one account is not handed to another.
async::Task<DataOrFailure<std::vector<models::VpnCountry>>> MyAPI::getAvailableLocations(
    QString serviceId, ScopePtr accountScope, Guard isCurrent) {
  using Result = DataOrFailure<std::vector<models::VpnCountry>>;
  if (!isPathId(serviceId)) co_return Result::expected(QStringLiteral("service_id is required"));
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  std::exception_ptr error;
  try {
    AccountRequestArgs args;
    args.isCurrent = guard;
    const http::Response reply = co_await callerAccountRequest(
        servicesUrl(serviceId, QStringLiteral("/available-locations")), scope, args);
    if (!guard()) co_return accountFailure<std::vector<models::VpnCountry>>(nullptr, guard);
    // The envelope must hold an array under "data", which the loop below depends on.
    if (!passesEnvelope(reply, Json::value_t::array))
      co_return Result::failure(replyFailureText(reply.data));
    std::vector<models::VpnCountry> countries;
    // An element that does not read as a country is skipped, so one odd entry does not cost the
    // whole list. If none can be read, the result is a success with an empty list.
    for (const auto& element : reply.data["data"])
      if (auto c = models::VpnCountry::fromJson(models::Json(element))) countries.push_back(*c);
    co_return Result::success(std::move(countries));
  } catch (...) {
    error = std::current_exception();
  }
  co_return accountFailure<std::vector<models::VpnCountry>>(error, guard);
}

}  // namespace tolvan::services
