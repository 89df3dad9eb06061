// The account's location split configuration on "/split-tunneling".

#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"

namespace tolvan::services {

using namespace std::chrono_literals;

async::Task<http::Json> MyAPI::locationSplitRequest(QString suffix, ScopePtr scope, Guard isCurrent,
                                                    std::optional<http::Json> body,
                                                    http::Headers headers,
                                                    std::optional<QString> method) {
  AccountRequestArgs args;
  args.method = method.value_or(body ? QStringLiteral("PUT") : QStringLiteral("GET"));
  args.data = std::move(body);
  args.headers = std::move(headers);
  args.receiveTimeout = 90s;
  args.isCurrent = std::move(isCurrent);
  args.acceptHttpStatus = true;  // a refusal's body names its reason
  const http::Response reply = co_await callerAccountRequest(
      ApiEndpoint::current() + QStringLiteral("/split-tunneling") + suffix, std::move(scope),
      std::move(args));
  if (!reply.data.is_object()) throw StateError("Invalid split tunneling response");
  const auto status = reply.data.find("status");
  if (reply.statusCode >= 200 && reply.statusCode < 300 && status != reply.data.end() &&
      *status == "success") {
    co_return reply.data;
  }
  const auto message = reply.data.find("message");
  if (message != reply.data.end() && message->is_string() && !message->get<std::string>().empty()) {
    throw StateError(message->get<std::string>());
  }
  throw StateError("Routing unavailable");
}

}  // namespace tolvan::services
