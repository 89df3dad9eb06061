// The ports each protocol of a service listens on. Bearer requests, bound to
// the account they started for: a reply that comes after an account switch
// is dropped.

#include "app/models/protocol_ports.h"
#include "app/services/my_api.h"

namespace tolvan::services {

using http::HttpError;
using http::Json;
using PortsResult = DataOrFailure<models::ProtocolPortsState>;

namespace {

PortsResult superseded() {
  return PortsResult::expected(QStringLiteral("account_superseded"),
                               QStringLiteral("account_superseded"));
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
  if (r.refreshMessage)
    co_return PortsResult::failure(r.refreshMessage->isEmpty()
                                       ? tr(QStringLiteral("unauthorized_please_try_again"))
                                       : *r.refreshMessage,
                                   e);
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

}  // namespace tolvan::services
