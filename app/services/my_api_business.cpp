// The company API: one request function under "/business/v1" of the current
// API base, which the company screens and the connect road share.

#include <QUuid>

#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"
#include "app/utils/app_errors.h"

namespace tolvan::services {

using app::FormatException;
using http::HttpError;
using http::Json;

namespace {

QString detailOf(const std::optional<http::Response>& response) {
  if (!response || !response->data.is_object()) return {};
  const auto it = response->data.find("detail");
  if (it == response->data.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

async::Task<Json> MyAPI::businessRequest(QString path, QString method, std::optional<Json> data) {
  if (!accessToken) throw FormatException("Sign in required");
  const int revision = accountRevision().value();
  // One key for the request and its resend after a refresh, so the server
  // applies a change once.
  std::optional<QString> idempotencyKey;
  if (method != QLatin1String("GET"))
    idempotencyKey = QUuid::createUuid().toString(QUuid::WithoutBraces);
  const QString url = ApiEndpoint::current() + QStringLiteral("/business/v1") + path;
  for (int attempt = 0;; ++attempt) {
    auto request = shareAuth();  // the token as it is now, also for the resend
    request->method = method;
    request->url = QUrl(url, QUrl::StrictMode);
    request->data = data;
    if (idempotencyKey) request->headers.set(QStringLiteral("Idempotency-Key"), *idempotencyKey);
    std::optional<HttpError> failure;
    std::optional<http::Response> reply;
    try {
      reply = co_await client().fetch(request);
    } catch (const HttpError& e) {
      failure = e;
    }
    if (accountRevision().value() != revision) throw FormatException("Account changed");
    if (reply) {
      if (reply->statusCode == 204) co_return Json::object();
      if (!reply->data.is_object()) throw FormatException("Business API unavailable");
      co_return reply->data;
    }
    const auto& response = failure->response();
    const int status = response ? response->statusCode : 0;
    // A time-out is no answer: callers must not read it as an empty list or a done change.
    if (status == 404 || status == 408) throw *failure;
    if (status == 401 && attempt == 0) {
      const RefreshResult refreshed = co_await refreshToken();
      if (refreshed->isSuccess() && accountRevision().value() == revision) continue;
    }
    // Without an answer (refused, timed out) the failure stays what it is, so
    // callers can tell an offline user from a refusing server.
    if (!response) throw *failure;
    const QString detail = detailOf(response);
    throw FormatException(detail.isEmpty() ? "Corporate API is not available on this server"
                                           : detail.toStdString());
  }
}

QString MyAPI::businessPath(const QString& prefix, const QString& id, const QString& suffix) {
  if (!isPathId(id)) throw FormatException("Invalid id");
  return prefix + pathSegment(id) + suffix;
}

}  // namespace tolvan::services
