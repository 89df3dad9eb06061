// The shapes every service operation shares, and the service list.

#include <qcoro/qcorotimer.h>
#include <QDebug>
#include <QElapsedTimer>

#include "app/models/json_read.h"
#include "app/models/suspended_service.h"
#include "app/services/api_endpoint.h"
#include "app/services/client_diagnostics.h"
#include "app/services/my_api.h"
#include "app/services/service_configuration_cache.h"
#include "app/services/start_diagnostics.h"
#include "platform/async/timeout.h"

namespace tolvan::services {

using http::HttpError;
using Services = std::vector<models::ActiveService>;
using ServicesResult = DataOrFailure<Services>;

QString MyAPI::pathSegment(const QString& segment) {
  return QString::fromLatin1(QUrl::toPercentEncoding(segment));
}

QString MyAPI::servicesUrl(const QString& serviceId, const QString& suffix) {
  return ApiEndpoint::current() + QStringLiteral("/services/") + pathSegment(serviceId) + suffix;
}

bool MyAPI::isPathId(const QString& id) {
  if (id.trimmed().isEmpty() || id.size() > 256) return false;
  // Encoding leaves dots alone, and a dot segment would move the request elsewhere.
  if (id == QLatin1String(".") || id == QLatin1String("..")) return false;
  for (const QChar c : id)
    if (c.category() == QChar::Other_Control) return false;
  return true;
}

bool MyAPI::passesEnvelope(const http::Response& reply,
                           std::optional<http::Json::value_t> dataType) {
  const http::Json& b = reply.data;
  if (reply.statusCode != 200 || !b.is_object() || b.value("status", http::Json()) != "success")
    return false;
  if (!dataType) return true;
  const auto data = b.find("data");
  if (data == b.end()) return *dataType == http::Json::value_t::null;
  return data->type() == *dataType ||
         (*dataType == http::Json::value_t::number_integer && data->is_number_integer());
}

std::optional<QString> MyAPI::bodyMessage(const http::Json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto m = body.find("message");
  if (m == body.end() || m->is_null()) return std::nullopt;
  // The server's words, but never a whole body's worth of them.
  return http::bodyPrefix(*m);
}

QString MyAPI::replyFailureText(const http::Json& body) {
  return bodyMessage(body).value_or(tr(QStringLiteral("unexpected_error")));
}

MyAPI::UnansweredFailure MyAPI::unansweredFailure(std::exception_ptr error,
                                                  const UnansweredTexts& texts) {
  try {
    std::rethrow_exception(error);
  } catch (const AccountRefreshFailed& e) {
    if (e.message.isEmpty() && !texts.refreshFallback.isEmpty())
      return {texts.refreshFallback, e.error, true};
    return {refreshFailureText(e.message), e.error, true};
  } catch (const std::exception& e) {
    if (texts.exceptionText) return {QString::fromUtf8(e.what()), {}};
  } catch (...) {
  }
  return {texts.fallback, {}};
}

Guard MyAPI::scopeGuard(const ScopePtr& scope, Guard isCurrent) {
  return [scope, isCurrent] { return scope->isCurrent() && (!isCurrent || isCurrent()); };
}

http::RequestPtr MyAPI::freeAwareAccountOptions(const ScopePtr& scope, Guard isCurrent) {
  http::Headers headers;
  headers.set(QStringLiteral("X-Free-VPN-Capabilities"), QStringLiteral("1"));
  return accountOptions(scope, nullptr, nullptr, &headers, std::move(isCurrent));
}

async::Task<void> MyAPI::pauseFor(std::chrono::milliseconds delay) {
  if (pause) {
    co_await pause(delay);
  } else {
    co_await QCoro::sleepFor(delay);
  }
}

namespace {

ServicesResult servicesSuperseded() {
  return ServicesResult::expected(tr(QStringLiteral("unauthorized_please_try_again")),
                                  QStringLiteral("services_auth"));
}

ServicesResult servicesInvalid(const FailureCause& cause = {}) {
  return ServicesResult::failure(tr(QStringLiteral("services_invalid_response")), cause,
                                 QStringLiteral("services_invalid_response"));
}

}  // namespace

async::Task<ServicesResult> MyAPI::getActiveServices(ScopePtr accountScope, bool includeFree,
                                                     Guard isCurrent) {
  const bool callerGaveNothing = !accountScope && !isCurrent;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const int generation = authGeneration;
  const bool guest = callerGaveNothing && !scope->accessToken;
  Guard guard = [scope, generation, guest, isCurrent] {
    if (authGeneration != generation) return false;
    if (guest) {
      if (accountRevision().value() != scope->expectedAccountRevision || accessToken) return false;
    } else if (!scope->isCurrent()) {
      return false;
    }
    return !isCurrent || isCurrent();
  };
  if (!guard()) co_return servicesSuperseded();

  auto token = std::make_shared<http::CancelToken>();
  QElapsedTimer watch;
  watch.start();
  ServicesResult result;
  try {
    result = co_await async::timeout(
        getActiveServicesOnce(token, scope, guard, guest, includeFree, true), servicesDeadline);
  } catch (const async::TimeoutError&) {
    token->cancel(QStringLiteral("active services deadline"));
    co_return ServicesResult::failure(
        tr(QStringLiteral("server_response_timeout_please_try_again")), {},
        QStringLiteral("services_timeout"));
  }
  if (!guard()) co_return servicesSuperseded();
  if (includeFree && result.isSuccess() && !scope->owner.isEmpty()) {
    Services listed = result.data.value_or(Services());
    co_await ServiceConfigurationCache::instance().reconcile(scope->owner.toStdString(),
                                                             std::move(listed), guard);
    if (!guard()) co_return servicesSuperseded();
  }
  qDebug().noquote() << QStringLiteral("[Services] completed elapsed_ms=%1 result=%2")
                            .arg(watch.elapsed())
                            .arg(result.isSuccess()
                                     ? QStringLiteral("success")
                                     : result.code.value_or(QStringLiteral("failure")));
  if (includeFree && result.isSuccess() && freshServicesHook) {
    try {
      freshServicesHook(result.data.value_or(Services{}));
    } catch (...) {
    }
  }
  if (!guard()) co_return servicesSuperseded();
  co_return result;
}

async::Task<ServicesResult> MyAPI::getActiveServicesOnce(std::shared_ptr<http::CancelToken> token,
                                                         ScopePtr scope, Guard guard, bool guest,
                                                         bool includeFree, bool refreshAllowed) {
  if (!guard()) co_return servicesSuperseded();
  const std::map<QString, QString> device = co_await deviceIdHeader();
  if (!guard()) co_return servicesSuperseded();
  QElapsedTimer watch;
  watch.start();
  auto received = std::make_shared<qint64>(0);

  std::optional<http::Response> reply;
  std::optional<HttpError> clientError;
  std::exception_ptr other;
  try {
    if (token->isCancelled()) throw HttpError(http::ErrorKind::cancel, token->reason(), nullptr);
    http::RequestPtr options;
    if (guest) {
      // No token to send: the request goes out without an Authorization header.
      options = std::make_shared<http::RequestOptions>();
      options->extra.set(extras::accountOwnerGuard, guard);
    } else if (includeFree) {
      options = freeAwareAccountOptions(scope, guard);
    } else {
      options = accountOptions(scope, nullptr, nullptr, nullptr, guard);
    }
    if (refreshAllowed && !guest) options->extra.set(extras::authRetryable, true);
    for (const auto& [name, value] : device) options->headers.set(name, value);
    options->cancelToken = token;
    options->onReceiveProgress = [received](qint64 n, qint64) { *received = n; };
    options->url =
        http::withQueryParameters(QUrl(ApiEndpoint::current() + QStringLiteral("/services/active")),
                                  {{QStringLiteral("view"), QStringLiteral("summary")}});
    options->method = QStringLiteral("GET");
    reply = co_await client().fetch(options);
  } catch (const HttpError& e) {
    clientError = e;
  } catch (...) {
    other = std::current_exception();
  }

  if (reply) {
    if (!guard()) co_return servicesSuperseded();
    qDebug().noquote() << QStringLiteral(
                              "[Services] response host=%1 status=%2 bytes=%3 elapsed_ms=%4")
                              .arg(reply->request ? reply->request->url.host() : QString())
                              .arg(reply->statusCode)
                              .arg(*received)
                              .arg(watch.elapsed());
    const http::Json& body = reply->data;
    if (models::json::strictText(body, "status") != "success" || !body.contains("data") ||
        !body["data"].is_array())
      co_return servicesInvalid(*reply);
    auto list = models::readServiceList(body["data"], includeFree);
    if (!list) {
      qDebug().noquote() << "[Services] response parsing failed type=FormatException";
      co_return servicesInvalid(*reply);
    }
    app::AppStartTiming::markHomeReady();
    co_return ServicesResult::success(std::move(*list));
  }
  if (other) {
    if (!guard()) co_return servicesSuperseded();
    co_return servicesInvalid();
  }

  const HttpError& e = *clientError;
  if (!guard()) co_return servicesSuperseded();
  const std::optional<int> status =
      e.response() ? std::optional<int>(e.response()->statusCode) : std::nullopt;
  qDebug().noquote() << QStringLiteral(
                            "[Services] request failed type=%1 status=%2 bytes=%3 elapsed_ms=%4")
                            .arg(QString::fromLatin1(http::errorKindName(e.kind())))
                            .arg(status ? QString::number(*status) : QStringLiteral("null"))
                            .arg(*received)
                            .arg(watch.elapsed());
  if (status != 401 || !refreshAllowed || token->isCancelled()) {
    const QString code =
        status ? QStringLiteral("services_http_") + QString::number(*status)
               : QStringLiteral("services_") + QString::fromLatin1(http::errorKindName(e.kind()));
    co_return ServicesResult::failure(formatErrorForUser(std::make_exception_ptr(e)), e, code);
  }
  RefreshResult refreshed;
  if (auto done = alreadyRotatedSince(sentAuthorization(e.request().get()))) {
    refreshed = *done;
  } else {
    refreshed = co_await refreshToken(std::make_shared<const Guard>(guard));
  }
  if (!guard()) co_return servicesSuperseded();
  if (refreshed->isSuccess() && !token->isCancelled())
    co_return co_await getActiveServicesOnce(token, scope, guard, guest, includeFree, false);
  finishDeferredAuthError(&e, nullptr);
  co_return ServicesResult::failure(
      refreshed->message.value_or(tr(QStringLiteral("unauthorized_please_try_again"))), e,
      QStringLiteral("services_auth"));
}

async::Task<std::optional<std::vector<models::SuspendedService>>> MyAPI::getSuspendedServices(
    ScopePtr accountScope, Guard isCurrent) {
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  try {
    AccountRequestArgs args;
    args.isCurrent = guard;
    const http::Response reply = co_await callerAccountRequest(
        ApiEndpoint::current() + QStringLiteral("/services/suspended"), scope, args);
    if (!passesEnvelope(reply, http::Json::value_t::array)) co_return std::nullopt;
    std::vector<models::SuspendedService> out;
    for (const auto& element : reply.data["data"])
      if (element.is_object())
        out.push_back(models::SuspendedService::fromJson(models::Json(element)));
    co_return out;
  } catch (...) {
  }
  co_return std::nullopt;
}

}  // namespace tolvan::services
