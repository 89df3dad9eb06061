// A server the user rents elsewhere, attached to the account from the
// bootstrap text of its import link.

#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"
#include "app/services/translate.h"

namespace tolvan::services {

using namespace std::chrono_literals;

async::Task<DataOrFailure<models::ActiveService>> MyAPI::claimExternalServer(QString bootstrap) {
  using Result = DataOrFailure<models::ActiveService>;
  const ScopePtr scope = captureAccountRequestScope();
  const auto isCurrent = std::make_shared<const Guard>([scope] { return scope->isCurrent(); });
  FailureCause cause;
  bool stale = false;
  try {
    co_await ensureFreshToken(isCurrent);
  } catch (const http::HttpError& e) {
    cause = e;
    stale = true;
  } catch (...) {
    stale = true;
  }
  if (stale || !scope->isCurrent() || !accessToken)
    co_return Result::failure(tr(QStringLiteral("unauthorized_please_try_again")), cause);

  http::RequestPtr request = shareAuth();
  request->receiveTimeout = 55s;
  request->sendTimeout = 10s;
  http::Json body = http::Json::object();
  body["bootstrap"] = bootstrap.toStdString();
  const QString url = ApiEndpoint::current() + QStringLiteral("/external-servers/claim");
  try {
    const http::Response reply = co_await client().post(url, body, request);
    if (scope->isCurrent() && reply.data.is_object()) {
      const auto data = reply.data.find("data");
      if (data != reply.data.end() && data->is_object()) {
        if (auto service = models::ActiveService::fromJson(models::Json(*data)))
          co_return Result::success(*service);
      }
    }
  } catch (const http::HttpError& e) {
    cause = e;
  } catch (...) {
  }
  co_return Result::failure(tr(QStringLiteral("external_server_unavailable")), cause);
}

}  // namespace tolvan::services
