// The account's notification settings on the server: read and saved for the
// account they were asked for.

#include <QDebug>

#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"

namespace tolvan::services {

using namespace std::chrono_literals;

namespace {
// Reads the notification settings with GET and saves them with PUT at one address. Both calls
// capture a scope for the expected account revision and stop before sending if it is no longer
// current. A reply counts only with status 200 and a "success" envelope; other outcomes become an
// empty result or false, and exceptions are only logged.
bool succeeded(const http::Response& reply) {
  return reply.statusCode == 200 && reply.data.is_object() && reply.data.contains("status") &&
         reply.data["status"] == "success";
}
}  // namespace

async::Task<std::optional<http::Json>> MyAPI::getNotificationPrefs(int expectedAccountRevision) {
  const ScopePtr scope = captureAccountRequestScope(expectedAccountRevision);
  if (!scope->isCurrent()) co_return std::nullopt;
  try {
    AccountRequestArgs args;
    args.acceptHttpStatus = true;
    const QString url = ApiEndpoint::current() + QStringLiteral("/account/notification-settings");
    const http::Response reply = co_await callerAccountRequest(url, scope, args);
    // The scope is tested again because the account may have changed during the wait, and its
    // settings must not be shown for another. The contains test has to precede the indexing of the
    // const reply.
    if (!scope->isCurrent() || !succeeded(reply) || !reply.data.contains("data") ||
        !reply.data["data"].is_object())
      co_return std::nullopt;
    http::Json data = reply.data["data"];
    co_return data;
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("notification settings: fetch failed: ") +
                              QString::fromUtf8(e.what());
  }
  co_return std::nullopt;
}

async::Task<bool> MyAPI::saveNotificationPrefs(http::Json form, int expectedAccountRevision) {
  const ScopePtr scope = captureAccountRequestScope(expectedAccountRevision);
  if (!scope->isCurrent()) co_return false;
  try {
    AccountRequestArgs args;
    args.method = QStringLiteral("PUT");
    args.data = form;
    args.acceptHttpStatus = true;
    const QString url = ApiEndpoint::current() + QStringLiteral("/account/notification-settings");
    const http::Response reply = co_await callerAccountRequest(url, scope, args);
    // The scope is not tested again here: the result tells only whether the server took the
    // settings.
    co_return succeeded(reply);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("notification settings: save failed: ") +
                              QString::fromUtf8(e.what());
  }
  co_return false;
}

}  // namespace tolvan::services
