// Shares of a service or of the account: invites, claims, revocations and
// the load of a shared service. Bearer requests through the share runner,
// bound to the account they started for: a reply that comes after an
// account switch is dropped.

#include "app/models/service_share.h"
#include "app/models/share_load.h"
#include "app/models/share_speed_limit.h"
#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"

namespace tolvan::services {

using http::Json;
using Body = std::optional<Json>;
using Hook = std::function<std::optional<QString>(int, const Body&)>;

namespace {

// Returns a function rather than a started request, so the share runner can send it again. All
// values are captured by copy because the call happens later, and each run builds new options.
std::function<async::Task<http::Response>()> shareCall(ScopePtr scope, QString method, QString url,
                                                       std::optional<Json> body) {
  return [scope, method, url, body] {
    auto r = MyAPI::shareAuth();  // the live token, read again for the repeat after a refresh
    r->method = method;
    // Strict parsing does not repair a badly encoded address, so paths with user-supplied parts
    // must arrive already encoded.
    r->url = QUrl(url, QUrl::StrictMode);
    r->data = body;
    r->extra.set(extras::accountOwnerGuard, Guard(ScopeIsCurrent{scope}));
    return MyAPI::client().fetch(r);
  };
}

// Common road for the share calls: it puts the endpoint before the path, runs the request, and
// lets hook turn a status into a message of its own. The scope must not be null.
template <typename T>
async::Task<DataOrFailure<T>> scopedShare(ScopePtr scope, QString method, QString path,
                                          std::optional<Json> body,
                                          std::function<T(const Body&)> parse, Hook hook = {}) {
  DataOrFailure<T> result = co_await MyAPI::shareRequest<T>(
      shareCall(scope, method, ApiEndpoint::current() + path, std::move(body)), std::move(parse),
      std::move(hook));
  // The account may have changed during the wait. Even a successful result is then replaced, so
  // data of the former account does not reach the new one.
  if (!scope->isCurrent())
    co_return DataOrFailure<T>::expected(QStringLiteral("account_superseded"),
                                         QStringLiteral("account_superseded"));
  co_return result;
}

// Makes a parser for any type with fromJson(). A reply without a body is read as an empty object.
template <typename R>
std::function<R(const Body&)> record() {
  return [](const Body& b) { return R::fromJson(b.value_or(Json::object())); };
}

// Gives an empty string for a missing body, a body that is not an object, or an absent or null
// key. A value that is not a string comes back as its JSON text.
QString codeOf(const Body& body, const char* key) {
  if (!body || !body->is_object() || !body->contains(key) || (*body)[key].is_null()) return {};
  const Json& v = (*body)[key];
  return QString::fromStdString(v.is_string() ? v.get<std::string>() : v.dump());
}

}  // namespace

// Speaks only for 409, where "share_limit" must match exactly and any other code means an inactive
// service. nullopt leaves the status to the share runner.
std::optional<QString> MyAPI::shareInviteStatusMessage(int status, const Body& body) {
  if (status != 409) return std::nullopt;
  return tr(codeOf(body, "error_code") == QLatin1String("share_limit")
                ? QStringLiteral("share_limit_reached")
                : QStringLiteral("share_service_inactive"));
}

// Shared by claimShareInvite() and previewShareInvite(), so both explain a bad invite in the same
// words.
std::optional<QString> MyAPI::claimStatusMessage(int status, const Body& body) {
  switch (status) {
    case 403:
      return tr(QStringLiteral("accept_email_mismatch"));
    case 404:
      return tr(QStringLiteral("accept_invalid"));
    case 410:
      return tr(QStringLiteral("accept_expired"));
    case 409: {
      const QString code = codeOf(body, "error_code");
      // Codes are matched by parts, and the order counts: "already_owner" contains both "own" and
      // "already" and is reported as the user's own invite. A 409 that matches neither test, even
      // one without a code, is reported as the limit.
      if (code.contains(QLatin1String("self")) || code.contains(QLatin1String("own")))
        return tr(QStringLiteral("accept_own"));
      if (code.contains(QLatin1String("exists")) || code.contains(QLatin1String("already")))
        return tr(QStringLiteral("accept_already"));
      return tr(QStringLiteral("accept_limit"));
    }
    default:
      return std::nullopt;
  }
}

// This is not a coroutine itself, so the account scope is captured at the moment of the call. A
// blank service id or email is left out of the body.
async::Task<DataOrFailure<models::ShareInviteCreated>> MyAPI::createShareInvite(
    models::ShareScope scope, std::optional<QString> serviceId, std::optional<QString> email) {
  Json body{{"scope", scope == models::ShareScope::account ? "account" : "service"}};
  if (serviceId && !serviceId->isEmpty()) {
    bool integer = false;
    const qlonglong n = serviceId->toLongLong(&integer);
    // An id that reads as a 64-bit integer is sent as a JSON number and anything else as text:
    // "42" becomes 42, while "42a" stays a string. A number too large for 64 bits also stays text.
    if (integer)
      body["service_id"] = n;
    else
      body["service_id"] = serviceId->toStdString();
  }
  if (email && !email->trimmed().isEmpty()) body["email"] = email->trimmed().toStdString();
  return scopedShare<models::ShareInviteCreated>(
      captureAccountRequestScope(), QStringLiteral("POST"), QStringLiteral("/shares/invites"),
      std::move(body), record<models::ShareInviteCreated>(), shareInviteStatusMessage);
}

// The invite token travels in the body here, whereas previewShareInvite() puts it in the query.
async::Task<DataOrFailure<models::ShareClaimResult>> MyAPI::claimShareInvite(QString token) {
  return scopedShare<models::ShareClaimResult>(
      captureAccountRequestScope(), QStringLiteral("POST"), QStringLiteral("/shares/claim"),
      Json{{"token", token.toStdString()}}, record<models::ShareClaimResult>(), claimStatusMessage);
}

async::Task<DataOrFailure<models::SharePreview>> MyAPI::previewShareInvite(QString token) {
  // Builds the query on a relative address, since scopedShare() adds the endpoint. toEncoded()
  // yields plain ASCII, so fromLatin1() loses nothing and the strict parsing in shareCall() gets
  // an encoded path.
  const QUrl url = http::withQueryParameters(QUrl(QStringLiteral("/shares/preview")),
                                             {{QStringLiteral("token"), token}});
  return scopedShare<models::SharePreview>(captureAccountRequestScope(), QStringLiteral("GET"),
                                           QString::fromLatin1(url.toEncoded()), std::nullopt,
                                           record<models::SharePreview>(), claimStatusMessage);
}

// The reply body is ignored; only success or failure is passed on. leaveShare() works the same
// way.
async::Task<DataOrFailure<>> MyAPI::revokeShareInvite(qint64 inviteId) {
  return scopedShare<std::monostate>(captureAccountRequestScope(), QStringLiteral("DELETE"),
                                     QStringLiteral("/shares/invites/%1").arg(inviteId),
                                     std::nullopt, [](const Body&) { return std::monostate{}; });
}

// No status hook is given, so error messages are left to the share runner.
async::Task<DataOrFailure<models::ShareRevokeResult>> MyAPI::revokeShare(qint64 shareId) {
  return scopedShare<models::ShareRevokeResult>(
      captureAccountRequestScope(), QStringLiteral("DELETE"),
      QStringLiteral("/shares/%1").arg(shareId), std::nullopt, record<models::ShareRevokeResult>());
}

// Addresses the share under "/shares/incoming/", unlike revokeShare(), which deletes under
// "/shares/".
async::Task<DataOrFailure<>> MyAPI::leaveShare(qint64 shareId) {
  return scopedShare<std::monostate>(captureAccountRequestScope(), QStringLiteral("DELETE"),
                                     QStringLiteral("/shares/incoming/%1").arg(shareId),
                                     std::nullopt, [](const Body&) { return std::monostate{}; });
}

async::Task<DataOrFailure<std::vector<models::IncomingShare>>> MyAPI::getIncomingShares() {
  return scopedShare<std::vector<models::IncomingShare>>(
      captureAccountRequestScope(), QStringLiteral("GET"), QStringLiteral("/shares/incoming"),
      std::nullopt, [](const Body& b) {
        std::vector<models::IncomingShare> out;
        // value() throws on anything but an object, hence the test before it. A missing or
        // malformed list gives an empty result, not an error.
        const Json shares = b && b->is_object() ? b->value("shares", Json()) : Json();
        if (!shares.is_array()) return out;
        // Entries that are not objects are skipped: a list of one object, a null and a number
        // yields one share.
        for (const auto& s : shares)
          if (s.is_object()) out.push_back(models::IncomingShare::fromJson(s));
        return out;
      });
}

async::Task<DataOrFailure<models::OutgoingShares>> MyAPI::getOutgoingShares() {
  return scopedShare<models::OutgoingShares>(captureAccountRequestScope(), QStringLiteral("GET"),
                                             QStringLiteral("/shares"), std::nullopt,
                                             record<models::OutgoingShares>());
}

// Goes through bearerRequest() instead of scopedShare(), so it has to check the id, the account
// scope and the reply status itself.
async::Task<DataOrFailure<models::ShareLoad>> MyAPI::getServiceShareLoad(QString serviceId) {
  using Result = DataOrFailure<models::ShareLoad>;
  // Checked before the id becomes part of the address.
  if (!isPathId(serviceId)) co_return Result::expected(QStringLiteral("service_id is required"));
  const ScopePtr scope = captureAccountRequestScope();
  BearerCall call;
  call.url = servicesUrl(serviceId, QStringLiteral("/load"));
  call.scope = scope;
  const BearerOutcome r = co_await bearerRequest(call);
  if (!scope->isCurrent())
    co_return Result::expected(QStringLiteral("account_superseded"),
                               QStringLiteral("account_superseded"));
  if (r.reply && r.reply->data.is_object() && r.reply->data.value("status", Json()) == "success") {
    // A success reply whose data cannot be read as a load falls through to the general failure
    // below.
    if (auto load = models::ShareLoad::fromJson(r.reply->data.value("data", Json())))
      co_return Result::success(*load);
  }
  if (r.error) co_return Result::failure(tr(QStringLiteral("unexpected_error")), *r.error);
  co_return Result::failure(tr(QStringLiteral("unexpected_error")));
}

// Used for reading and setting a limit. nullopt leaves the status to the share runner.
std::optional<QString> MyAPI::speedLimitStatusMessage(int status, const Body& body) {
  switch (status) {
    case 403: {
      QString code = codeOf(body, "error_code");
      // The code may stand under "error" instead of "error_code". A 403 that names
      // "speed_limit_unavailable" in neither place gets no special message.
      if (code.isEmpty()) code = codeOf(body, "error");
      if (code.contains(QLatin1String("speed_limit_unavailable")))
        return tr(QStringLiteral("speed_limit_unavailable"));
      return std::nullopt;
    }
    case 404:
      return tr(QStringLiteral("speed_limit_share_gone"));
    case 400:
      return tr(QStringLiteral("speed_limit_invalid"));
    default:
      return std::nullopt;
  }
}

namespace {

// "?service_id=" and the encoded id when one is given.
QString speedLimitPath(const QString& path, const std::optional<QString>& serviceId) {
  // An absent or empty id leaves the path as it is; with id 9, "/shares/5/speed-limit" gains
  // "?service_id=9".
  if (!serviceId || serviceId->isEmpty()) return path;
  return QString::fromLatin1(
      http::withQueryParameters(QUrl(path), {{QStringLiteral("service_id"), *serviceId}})
          .toEncoded());
}

}  // namespace

async::Task<DataOrFailure<models::ShareSpeedLimit>> MyAPI::getShareSpeedLimit(
    qint64 shareId, std::optional<QString> serviceId) {
  return scopedShare<models::ShareSpeedLimit>(
      captureAccountRequestScope(), QStringLiteral("GET"),
      speedLimitPath(QStringLiteral("/shares/%1/speed-limit").arg(shareId), serviceId),
      std::nullopt, record<models::ShareSpeedLimit>(), speedLimitStatusMessage);
}

// Sets the limit of a whole share, or of one device in it when deviceId is given: share 7 with
// device "ab" goes to "/shares/7/devices/ab/speed-limit".
async::Task<DataOrFailure<models::ShareSpeedLimit>> MyAPI::putShareSpeedLimit(
    qint64 shareId, models::SpeedLimit limit, std::optional<QString> deviceId,
    std::optional<QString> serviceId) {
  using Result = DataOrFailure<models::ShareSpeedLimit>;
  QString path = QStringLiteral("/shares/%1").arg(shareId);
  if (deviceId) {
    // Runs before any request is made, so an unusable device id returns an error without reaching
    // the server.
    if (!isPathId(*deviceId)) co_return Result::expected(QStringLiteral("device_id is required"));
    path += QStringLiteral("/devices/") + pathSegment(*deviceId);
  }
  path += QStringLiteral("/speed-limit");
  // Named before the wait: g++ 12 destroys temporaries of a co_await expression twice.
  const ScopePtr scope = captureAccountRequestScope();
  std::optional<Json> body = Json::parse(limit.toJson().dump());
  std::function<models::ShareSpeedLimit(const Body&)> parse = record<models::ShareSpeedLimit>();
  Hook hook = speedLimitStatusMessage;
  co_return co_await scopedShare<models::ShareSpeedLimit>(
      scope, QStringLiteral("PUT"), speedLimitPath(path, serviceId), std::move(body),
      std::move(parse), std::move(hook));
}

}  // namespace tolvan::services
