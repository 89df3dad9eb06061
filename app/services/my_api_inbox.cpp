// The server notification feed of the inbox: one GET, bound to the account
// it was asked for.

#include <QDebug>

#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"

namespace tolvan::services {

using namespace std::chrono_literals;

async::Task<std::optional<models::ServerNotificationsFeed>> MyAPI::fetchServerNotifications(
    ScopePtr accountScope) {
  const bool scopeGiven = accountScope != nullptr;
  if (!scopeGiven && !accessToken) co_return std::nullopt;
  const ScopePtr scope = scopeGiven ? accountScope : captureAccountRequestScope();
  if (!scope->isCurrent()) co_return std::nullopt;
  QString failure;
  try {
    AccountRequestArgs args;
    args.receiveTimeout = 15s;
    args.acceptHttpStatus = true;
    const http::Response reply = co_await callerAccountRequest(
        ApiEndpoint::current() + QStringLiteral("/notifications"), scope, args);
    if (reply.statusCode != 200 || !reply.data.is_object() || !reply.data.contains("data") ||
        !reply.data["data"].is_object())
      co_return std::nullopt;
    const models::Json data(reply.data["data"]);
    if (!scope->isCurrent()) co_return std::nullopt;
    const models::Json* list = models::json::field(data, "notifications");
    const models::Json* unread = models::json::field(data, "unread");
    const bool unreadGiven = unread != nullptr && unread->is_number_integer();
    if (scopeGiven &&
        (list == nullptr || !list->is_array() || !unreadGiven || unread->get<std::int64_t>() < 0))
      co_return std::nullopt;
    models::ServerNotificationsFeed feed;
    feed.items = models::json::listOf(data, "notifications", models::ServerNotification::fromJson);
    if (unreadGiven) {
      feed.unread = static_cast<int>(std::max<std::int64_t>(0, unread->get<std::int64_t>()));
    } else {
      for (const auto& item : feed.items) feed.unread += item.unread() ? 1 : 0;
    }
    co_return feed;
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  } catch (...) {
    failure = QStringLiteral("unknown error");
  }
  qDebug().noquote() << QStringLiteral("notifications: fetch failed: ") + failure;
  co_return std::nullopt;
}

}  // namespace tolvan::services
