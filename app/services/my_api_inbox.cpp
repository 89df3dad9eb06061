// The inbox's backend operations: the server notification feed, its read
// marks, the hidden items, read-all, hiding and restoring, and the
// confirmation of the assistant's proposals. Each is bound to the account it
// was asked for.

#include <QDebug>
#include <algorithm>
#include <map>

#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"

namespace tolvan::services {

using namespace std::chrono_literals;

namespace {

// A feed item's mark (POST without a body): the server's new unread count, or
// none; an answer that arrives after the account changed is dropped.
async::Task<std::optional<int>> postForUnread(QString path, QString what) {
  const int revision = MyAPI::accountRevision().value();
  const QString owner = MyAPI::accessTokenOwner(MyAPI::accessToken);
  if (!MyAPI::accessToken) co_return std::nullopt;
  auto unchanged = [revision, owner] {
    return MyAPI::accountRevision().value() == revision &&
           MyAPI::accessTokenOwner(MyAPI::accessToken) == owner;
  };
  auto request = std::make_shared<http::RequestOptions>();
  request->headers = MyAPI::optionsHeaders();
  request->headers.set(QStringLiteral("Authorization"),
                       QStringLiteral("Bearer ") + *MyAPI::accessToken);
  request->sendTimeout = 10s;
  request->receiveTimeout = 10s;
  request->extra.set(extras::inboxOwnerGuard, Guard(unchanged));
  QString failure;
  try {
    const QString address = ApiEndpoint::current() + path;
    const http::Response reply = co_await MyAPI::client().post(address, std::nullopt, request);
    if (!unchanged() || reply.statusCode != 200 || !reply.data.is_object()) co_return std::nullopt;
    const models::Json data(reply.data.value("data", http::Json()));
    const models::Json* unread = models::json::field(data, "unread");
    if (unread == nullptr || !unread->is_number_integer()) co_return std::nullopt;
    co_return static_cast<int>(std::max<std::int64_t>(0, unread->get<std::int64_t>()));
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  } catch (...) {
    failure = QStringLiteral("unknown error");
  }
  qDebug().noquote() << what + QStringLiteral(" failed: ") + failure;
  co_return std::nullopt;
}

}  // namespace

async::Task<std::optional<int>> MyAPI::markServerNotificationRead(std::int64_t id) {
  if (id <= 0) co_return std::nullopt;
  auto posted = postForUnread(
      QStringLiteral("/notifications/") + QString::number(id) + QStringLiteral("/read"),
      QStringLiteral("notifications: read"));
  co_return co_await std::move(posted);
}

namespace {

// A feed's "data" as GET `path` answers it, with its list under `listKey`
// and its unread count when the server gave one. Without a given scope a
// missing list or count is forgiven; with one (a read-all's reconciling)
// the answer must hold both.
struct FeedAnswer {
  models::Json data;
  std::optional<int> unread;
};

async::Task<std::optional<FeedAnswer>> fetchFeed(QString path, std::string listKey,
                                                 std::map<QString, QString> query,
                                                 ScopePtr accountScope, QString what) {
  const bool scopeGiven = accountScope != nullptr;
  if (!scopeGiven && !MyAPI::accessToken) co_return std::nullopt;
  const ScopePtr scope = scopeGiven ? accountScope : MyAPI::captureAccountRequestScope();
  if (!scope->isCurrent()) co_return std::nullopt;
  QString failure;
  try {
    AccountRequestArgs args;
    for (const auto& [name, value] : query) args.queryParameters[name] = value;
    args.receiveTimeout = 15s;
    args.acceptHttpStatus = true;
    const http::Response reply =
        co_await MyAPI::callerAccountRequest(ApiEndpoint::current() + path, scope, args);
    if (reply.statusCode != 200 || !reply.data.is_object() || !reply.data.contains("data") ||
        !reply.data["data"].is_object() || !scope->isCurrent())
      co_return std::nullopt;
    FeedAnswer answer{models::Json(reply.data["data"]), std::nullopt};
    const models::Json* list = models::json::field(answer.data, listKey.c_str());
    const models::Json* unread = models::json::field(answer.data, "unread");
    const bool unreadGiven = unread != nullptr && unread->is_number_integer();
    if (scopeGiven &&
        (list == nullptr || !list->is_array() || !unreadGiven || unread->get<std::int64_t>() < 0))
      co_return std::nullopt;
    if (unreadGiven)
      answer.unread = static_cast<int>(std::max<std::int64_t>(0, unread->get<std::int64_t>()));
    co_return answer;
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  } catch (...) {
    failure = QStringLiteral("unknown error");
  }
  qDebug().noquote() << what + QStringLiteral(": fetch failed: ") + failure;
  co_return std::nullopt;
}

}  // namespace

async::Task<std::optional<models::ServerNotificationsFeed>> MyAPI::fetchServerNotifications(
    ScopePtr accountScope) {
  auto fetching = fetchFeed(QStringLiteral("/notifications"), "notifications", {},
                            std::move(accountScope), QStringLiteral("notifications"));
  const std::optional<FeedAnswer> answer = co_await std::move(fetching);
  if (!answer) co_return std::nullopt;
  models::ServerNotificationsFeed feed;
  feed.items =
      models::json::listOf(answer->data, "notifications", models::ServerNotification::fromJson);
  feed.unread = answer->unread.value_or(static_cast<int>(
      std::count_if(feed.items.begin(), feed.items.end(),
                    [](const models::ServerNotification& n) { return n.unread(); })));
  co_return feed;
}

async::Task<std::optional<models::AnnouncementsFeed>> MyAPI::fetchAnnouncements(
    QString lang, ScopePtr accountScope) {
  std::map<QString, QString> query{{QStringLiteral("lang"), lang}};
  auto fetching = fetchFeed(QStringLiteral("/announcements"), "announcements", std::move(query),
                            std::move(accountScope), QStringLiteral("announcements"));
  const std::optional<FeedAnswer> answer = co_await std::move(fetching);
  if (!answer) co_return std::nullopt;
  models::AnnouncementsFeed feed;
  feed.items = models::json::listOf(answer->data, "announcements", models::Announcement::fromJson);
  feed.unread = answer->unread.value_or(
      static_cast<int>(std::count_if(feed.items.begin(), feed.items.end(),
                                     [](const models::Announcement& a) { return !a.readAt; })));
  co_return feed;
}

async::Task<std::optional<int>> MyAPI::touchAnnouncement(std::int64_t id, QString action) {
  if (id <= 0) co_return std::nullopt;
  if (action != QLatin1String("read") && action != QLatin1String("clicked") &&
      action != QLatin1String("dismissed"))
    co_return std::nullopt;
  auto posted =
      postForUnread(QStringLiteral("/announcements/") + QString::number(id) + '/' + action,
                    QStringLiteral("announcements: ") + action);
  co_return co_await std::move(posted);
}

async::Task<std::optional<models::HiddenInboxPage>> MyAPI::fetchHiddenInbox(
    int expectedAccountRevision, QString lang, int page) {
  const ScopePtr scope = captureAccountRequestScope(expectedAccountRevision);
  if (!scope->isCurrent()) co_return std::nullopt;
  try {
    AccountRequestArgs args;
    args.queryParameters[QStringLiteral("lang")] = lang;
    args.queryParameters[QStringLiteral("page")] = QString::number(page);
    args.receiveTimeout = 15s;
    args.acceptHttpStatus = true;
    const http::Response reply = co_await callerAccountRequest(
        ApiEndpoint::current() + QStringLiteral("/inbox/hidden"), scope, args);
    if (!scope->isCurrent() || reply.statusCode != 200 || !reply.data.is_object())
      co_return std::nullopt;
    const models::Json data(reply.data.value("data", http::Json()));
    const models::Json* announcements = models::json::field(data, "announcements");
    const models::Json* notifications = models::json::field(data, "notifications");
    if (!data.is_object() || announcements == nullptr || !announcements->is_array() ||
        notifications == nullptr || !notifications->is_array())
      co_return std::nullopt;
    models::HiddenInboxPage result;
    for (const auto& element : *announcements)
      if (auto a = models::Announcement::fromJson(element)) result.announcements.push_back(*a);
    for (const auto& element : *notifications)
      if (auto n = models::ServerNotification::fromJson(element))
        result.notifications.push_back(*n);
    const models::Json* more = models::json::field(data, "has_more");
    result.hasMore = more != nullptr && more->is_boolean() && more->get<bool>();
    co_return result;
  } catch (...) {
  }
  co_return std::nullopt;
}

async::Task<std::optional<models::InboxReadAllReceipt>> MyAPI::markInboxAllRead(ScopePtr scope) {
  if (!scope || !scope->isCurrent() || !accessToken) co_return std::nullopt;
  try {
    AccountRequestArgs args;
    args.method = QStringLiteral("POST");
    args.data = http::Json::object();
    args.receiveTimeout = 15s;
    args.acceptHttpStatus = true;
    const http::Response reply = co_await callerAccountRequest(
        ApiEndpoint::current() + QStringLiteral("/inbox/read-all"), scope, args);
    if (!scope->isCurrent() || reply.statusCode != 200 || !reply.data.is_object())
      co_return std::nullopt;
    co_return models::InboxReadAllReceipt::fromJson(
        models::Json(reply.data.value("data", http::Json())));
  } catch (...) {
  }
  co_return std::nullopt;
}

async::Task<bool> MyAPI::setInboxHidden(QString kind, std::int64_t id, bool hidden,
                                        int expectedAccountRevision) {
  const ScopePtr scope = captureAccountRequestScope(expectedAccountRevision);
  if (id <= 0 || (kind != QLatin1String("push") && kind != QLatin1String("announcement")))
    co_return false;
  if (!scope->isCurrent()) co_return false;
  try {
    AccountRequestArgs args;
    args.method = QStringLiteral("POST");
    args.receiveTimeout = 10s;
    args.acceptHttpStatus = true;
    const QString action = hidden ? QStringLiteral("/hide") : QStringLiteral("/restore");
    const http::Response reply =
        co_await callerAccountRequest(ApiEndpoint::current() + QStringLiteral("/inbox/") + kind +
                                          QLatin1Char('/') + QString::number(id) + action,
                                      scope, args);
    co_return scope->isCurrent() && reply.statusCode == 200;
  } catch (...) {
  }
  co_return false;
}

namespace {

models::AgentProposalResult proposalFailure(const char* key) {
  models::AgentProposalResult r;
  r.message = tr(QString::fromLatin1(key)).toStdString();
  return r;
}

}  // namespace

async::Task<models::AgentProposalResult> MyAPI::confirmAgentProposal(
    std::optional<std::int64_t> proposalId, std::optional<QString> token) {
  if (!accessToken) co_return proposalFailure("session_expired_sign_in_again");
  const QString trimmed = token.value_or(QString()).trimmed();
  QString address;
  // The token comes from a notification: encoded whole, it cannot aim the
  // request at another path of the API.
  if (trimmed.size() >= 32 && trimmed.size() <= 64) {
    address = ApiEndpoint::current() + QStringLiteral("/account/proposals/token/") +
              pathSegment(trimmed) + QStringLiteral("/confirm");
  } else if (proposalId.value_or(0) < 1) {
    co_return proposalFailure("unexpected_error");
  } else {
    address = ApiEndpoint::current() + QStringLiteral("/account/proposals/") +
              QString::number(*proposalId) + QStringLiteral("/confirm");
  }
  try {
    const ScopePtr scope = captureAccountRequestScope();
    AccountRequestArgs args;
    args.method = QStringLiteral("POST");
    args.headers.set(QStringLiteral("Accept"), QStringLiteral("application/json"));
    args.acceptHttpStatus = true;
    const http::Response reply = co_await callerAccountRequest(address, scope, args);
    if (reply.data.is_object()) {
      const models::Json body(reply.data);
      models::AgentProposalResult r;
      const models::Json* ok = models::json::field(body, "ok");
      r.ok = ok != nullptr && ok->is_boolean() && ok->get<bool>();
      const auto textOf = [&](const char* key) {
        const models::Json* v = models::json::field(body, key);
        return v != nullptr && v->is_string() ? models::json::trim(v->get<std::string>())
                                              : std::string();
      };
      const std::string title = textOf("title");
      r.title = title.empty() ? "TolvanVPN" : title;
      r.message = textOf("message");
      const std::string redirect = textOf("redirect_url");
      if (!redirect.empty()) r.redirectUrl = redirect;
      co_return r;
    }
  } catch (...) {
  }
  co_return proposalFailure("business_error_network");
}

}  // namespace tolvan::services
