// A service's network settings: its IP families, the ports each protocol
// listens on and the obfuscation parameters of its tolvan protocol. The
// changes and the ports and parameter reads are bearer requests bound to the
// account they started for: a reply that comes after an account switch is
// dropped.

#include "app/models/protocol_ports.h"
#include "app/services/my_api.h"

namespace tolvan::services {

using http::HttpError;
using http::Json;
using PortsResult = DataOrFailure<models::ProtocolPortsState>;
using IpFamilyResult = DataOrFailure<models::IpFamilyPreference>;
using AwgResult = DataOrFailure<models::TolvanAWGParams>;

namespace {

template <typename T = models::ProtocolPortsState>
DataOrFailure<T> superseded() {
  return DataOrFailure<T>::expected(QStringLiteral("account_superseded"),
                                    QStringLiteral("account_superseded"));
}

std::optional<std::string> errorCode(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto code = body.find("error_code");
  if (code == body.end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

// The translation key of a refused IP family change.
std::optional<QString> ipFamilyRefusal(const Json& body) {
  const auto code = errorCode(body);
  if (!code) return std::nullopt;
  static const std::map<std::string, const char*> keys{
      {"at_least_one_family_required", "ip_family_error_at_least_one_required"},
      {"ipv4_disable_unsupported", "ip_family_error_ipv4_disable_unsupported"},
      {"ipv6_not_available", "ip_family_error_ipv6_not_available"}};
  const auto key = keys.find(*code);
  return tr(QString::fromLatin1(key == keys.end() ? "unexpected_error" : key->second));
}

std::optional<QString> awgRefusal(const Json& body) {
  const auto code = errorCode(body);
  if (!code) return std::nullopt;
  return tr(QString::fromStdString(models::tolvanAWGParamsErrorLocalizationKey(*code)));
}

models::IpFamilyPreference ipFamilyOf(const Json& data) {
  return models::IpFamilyPreference::fromJson(models::Json(data));
}

models::TolvanAWGParams awgParamsOf(const Json& data) {
  return models::TolvanAWGParams::fromJson(models::Json(data));
}

Json rejectionDetails(const models::ProtocolPortsRejection& r) {
  Json d{{"error_code", r.errorCode}, {"fallback", r.fallback}};
  if (r.key) d["key"] = *r.key;
  if (r.other) d["other"] = *r.other;
  if (r.service) d["service"] = *r.service;
  return d;
}

}  // namespace

PortsResult MyAPI::protocolPortsResult(int status, const Json& body, const FailureCause& cause) {
  if (status == 200 && body.is_object() && body.value("status", Json()) == "success" &&
      body.contains("data") && body["data"].is_object())
    return PortsResult::success(models::ProtocolPortsState::fromJson(body["data"]));
  const auto rejection =
      status != 200 ? models::ProtocolPortsRejection::fromBody(body, status) : std::nullopt;
  QString text = bodyMessage(body).value_or(QString());
  if (text.isEmpty())
    text = status != 200 && status != 0 ? getErrorMessage(status)
                                        : tr(QStringLiteral("unexpected_error"));
  if (!rejection) return PortsResult::failure(text, cause);
  return PortsResult::failure(text, cause, QString::fromStdString(rejection->errorCode),
                              rejectionDetails(*rejection));
}

async::Task<PortsResult> MyAPI::protocolPortsRequest(QString serviceId, std::optional<Json> ports) {
  if (!isPathId(serviceId))
    co_return PortsResult::expected(QStringLiteral("service_id is required"));
  const ScopePtr scope = captureAccountRequestScope();
  BearerCall call;
  call.url = servicesUrl(serviceId, QStringLiteral("/protocol-ports"));
  call.headers.set(QStringLiteral("X-Tolvan-Capabilities"), QStringLiteral("orvix_extra_port"));
  if (ports) {
    call.method = QStringLiteral("PUT");
    call.body = Json{{"ports", *ports}};
    call.headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
  }
  call.scope = scope;
  const BearerOutcome r = co_await bearerRequest(call);
  if (!scope->isCurrent()) co_return superseded();
  if (r.reply) co_return protocolPortsResult(r.reply->statusCode, r.reply->data, {});
  if (r.other) co_return PortsResult::failure(formatErrorForUser(r.other));
  const HttpError& e = *r.error;
  if (r.refreshMessage) co_return PortsResult::failure(refreshFailureText(*r.refreshMessage), e);
  if (!e.response())
    co_return PortsResult::failure(formatErrorForUser(std::make_exception_ptr(e)), e);
  co_return protocolPortsResult(e.response()->statusCode, e.response()->data, e);
}

async::Task<PortsResult> MyAPI::getProtocolPorts(QString serviceId) {
  return protocolPortsRequest(std::move(serviceId), std::nullopt);
}

async::Task<PortsResult> MyAPI::updateProtocolPorts(QString serviceId, Json ports) {
  return protocolPortsRequest(std::move(serviceId), std::move(ports));
}

template <typename T>
async::Task<DataOrFailure<T>> MyAPI::settingsRequest(QString serviceId, SettingsCall settings,
                                                     std::function<T(const Json& data)> parse) {
  using Result = DataOrFailure<T>;
  if (!isPathId(serviceId)) co_return Result::expected(QStringLiteral("service_id is required"));
  const ScopePtr scope = captureAccountRequestScope();
  settings.call.scope = scope;
  const BearerOutcome r = co_await bearerRequest(settings.call);
  if (!scope->isCurrent()) co_return superseded<T>();
  const auto refusal = [&](const Json& body) {
    if (settings.refusalText) {
      if (auto text = settings.refusalText(body)) return text;
    }
    return bodyMessage(body);
  };
  if (r.reply) {
    if (passesEnvelope(*r.reply, Json::value_t::object)) {
      try {
        co_return Result::success(parse(r.reply->data["data"]));
      } catch (const std::exception&) {
        co_return Result::failure(tr(QStringLiteral("unexpected_error")));
      }
    }
    co_return Result::failure(
        refusal(r.reply->data).value_or(tr(QStringLiteral("unexpected_error"))));
  }
  if (r.other) co_return accountFailure<T>(r.other, {});
  const HttpError& e = *r.error;
  if (r.refreshMessage) co_return Result::failure(refreshFailureText(*r.refreshMessage), e);
  const int status = e.response() ? e.response()->statusCode : 0;
  if (e.response()) {
    if (auto text = refusal(e.response()->data)) co_return Result::failure(*text, e);
  }
  if (status == 0 && settings.transportTextWithoutStatus)
    co_return Result::failure(formatErrorForUser(std::make_exception_ptr(e)), e);
  co_return Result::failure(getErrorMessage(status), e);
}

namespace {

MyAPI::BearerCall settingsCall(const QString& serviceId, const char* suffix,
                               std::optional<Json> body, bool capabilities) {
  MyAPI::BearerCall call;
  call.url = MyAPI::servicesUrl(serviceId, QString::fromLatin1(suffix));
  if (capabilities)
    call.headers.set(QStringLiteral("X-Tolvan-Capabilities"), QStringLiteral("orvix_extra_port"));
  if (body) {
    call.method = QStringLiteral("PUT");
    call.body = std::move(body);
    call.headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
  }
  return call;
}

}  // namespace

async::Task<IpFamilyResult> MyAPI::getIpFamily(QString serviceId, ScopePtr accountScope,
                                               Guard isCurrent) {
  if (!isPathId(serviceId))
    co_return IpFamilyResult::expected(QStringLiteral("service_id is required"));
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  std::exception_ptr error;
  std::optional<HttpError> unsent;
  try {
    AccountRequestArgs args;
    args.isCurrent = guard;
    const http::Response reply = co_await callerAccountRequest(
        servicesUrl(serviceId, QStringLiteral("/ip-family")), scope, args);
    if (!guard()) co_return accountFailure<models::IpFamilyPreference>(nullptr, guard);
    if (!passesEnvelope(reply, Json::value_t::object))
      co_return IpFamilyResult::failure(replyFailureText(reply.data));
    co_return IpFamilyResult::success(ipFamilyOf(reply.data["data"]));
  } catch (const HttpError& e) {
    if (!e.response()) unsent = e;
    error = std::current_exception();
  } catch (...) {
    error = std::current_exception();
  }
  // Without a status the transport's own text says more than a status text would.
  if (unsent && guard()) co_return IpFamilyResult::failure(formatErrorForUser(error), *unsent);
  co_return accountFailure<models::IpFamilyPreference>(error, guard);
}

async::Task<IpFamilyResult> MyAPI::setIpFamily(QString serviceId, bool ipv4Enabled,
                                               bool ipv6Enabled) {
  SettingsCall settings{
      settingsCall(serviceId, "/ip-family",
                   Json{{"ipv4_enabled", ipv4Enabled}, {"ipv6_enabled", ipv6Enabled}}, true),
      ipFamilyRefusal, true};
  const std::function<models::IpFamilyPreference(const Json&)> parse = ipFamilyOf;
  co_return co_await settingsRequest<models::IpFamilyPreference>(std::move(serviceId),
                                                                 std::move(settings), parse);
}

async::Task<AwgResult> MyAPI::getTolvanAWGParams(QString serviceId) {
  SettingsCall settings{
      settingsCall(serviceId, "/tolvan-awg-params", std::nullopt, false), {}, false};
  const std::function<models::TolvanAWGParams(const Json&)> parse = awgParamsOf;
  co_return co_await settingsRequest<models::TolvanAWGParams>(std::move(serviceId),
                                                              std::move(settings), parse);
}

async::Task<AwgResult> MyAPI::updateTolvanAWGParams(QString serviceId,
                                                    models::TolvanAWGParams params) {
  SettingsCall settings{
      settingsCall(serviceId, "/tolvan-awg-params", Json::parse(params.toJson().dump()), true),
      awgRefusal, false};
  const std::function<models::TolvanAWGParams(const Json&)> parse = awgParamsOf;
  co_return co_await settingsRequest<models::TolvanAWGParams>(std::move(serviceId),
                                                              std::move(settings), parse);
}

}  // namespace tolvan::services
