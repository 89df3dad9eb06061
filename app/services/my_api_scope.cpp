// The account revision, token claims, account request scopes and the
// request checks the shared client applies.

#include <QRegularExpression>
#include <QUrl>
#include <cmath>

#include "app/models/json_read.h"
#include "app/services/authentication_attempt.h"
#include "app/services/my_api.h"
#include "common/json/json_decode.h"

namespace tolvan::services {

namespace {
// Decodes the second dot-separated part of a token as JSON. minParts must be at least 2, since
// parts[1] is read without a further check, and exactParts 0 sets no upper count. With 2 and 0
// both "a.b" and "a.b.c" pass; with 3 and 3 only the second does.
std::optional<http::Json> payloadOf(const std::optional<QString>& token, int minParts,
                                    int exactParts = 0) {
  if (!token) return std::nullopt;
  const QStringList parts = token->split('.');
  if (parts.size() < minParts || (exactParts && parts.size() != exactParts)) return std::nullopt;
  const QByteArray raw = QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding);
  if (raw.isEmpty()) return std::nullopt;
  http::Json j = ::orvix::json::DecodeBytes<http::Json>(raw);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A number gives its JSON text, so a client_id of 42 and one of "42" name the same owner.
QString textForm(const http::Json& v) {
  return QString::fromStdString(v.is_string() ? v.get<std::string>() : v.dump());
}
}  // namespace

// The function-local static is created on first use, so the revision is ready whatever order the
// program's files are initialised in.
ValueNotifier<int>& MyAPI::accountRevision() {
  static ValueNotifier<int> revision{0};
  return revision;
}

// An empty string stands for "no owner": no token, a payload that does not decode, or a client_id
// that is missing or null. Callers test it with isEmpty().
QString MyAPI::accessTokenOwner(const std::optional<QString>& token) {
  auto p = payloadOf(token, 2);
  if (!p || !p->is_object() || !p->contains("client_id") || (*p)["client_id"].is_null()) return {};
  return textForm((*p)["client_id"]);
}

// Gives an empty object in place of nothing, so a claim can be looked up without another check.
http::Json MyAPI::savedClaims(const std::optional<QString>& token) {
  auto p = payloadOf(token, 2);
  return p && p->is_object() ? *p : http::Json::object();
}

// Stricter than the owner lookup: the token needs exactly three parts and a numeric exp.
std::optional<QDateTime> MyAPI::accessTokenExpiry(const std::optional<QString>& token) {
  auto p = payloadOf(token, 3, 3);
  if (!p || !p->is_object() || !p->contains("exp") || !(*p)["exp"].is_number()) return std::nullopt;
  // Whole seconds toward zero; a value whose milliseconds leave 64 bits is no expiry.
  const double exp = std::trunc((*p)["exp"].get<double>());
  // Qt keeps the time in milliseconds: 9.2e15 seconds are 9.2e18 milliseconds, just below the
  // 64-bit maximum of about 9.22e18.
  constexpr double kLimit = 9.2e15;
  // The finite test is needed because NaN passes both comparisons. The range has to be settled
  // before the cast, which is undefined for a double that does not fit.
  if (!std::isfinite(exp) || exp < -kLimit || exp > kLimit) return std::nullopt;
  const QDateTime at = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(exp), Qt::UTC);
  if (!at.isValid()) return std::nullopt;
  return at;
}

// A token whose expiry cannot be read counts as not lapsed, and one that expires exactly now
// counts as lapsed.
bool MyAPI::accessTokenLapsed() {
  auto exp = accessTokenExpiry();
  return exp && *exp <= nowUtc();
}

// When a key is returned it is not empty, because a token without an owner gives nullopt.
std::optional<QString> MyAPI::accountKey() {
  const QString owner = accessTokenOwner(accessToken);
  if (!accessToken || owner.isEmpty()) return std::nullopt;
  return owner;
}

SessionKey MyAPI::liveKey() {
  return {accountRevision().value(), authGeneration, accessToken};
}

// A scope survives a token refresh when its owner is known: captured for owner "42", it stays
// current if the live token is replaced by another with client_id 42. Without an owner there is
// nothing else to compare, so the token itself must be the same.
bool AccountRequestScope::isCurrent() const {
  if (MyAPI::accountRevision().value() != expectedAccountRevision ||
      MyAPI::authGeneration != authGeneration)
    return false;
  if (!accessToken || !MyAPI::accessToken) return false;
  if (MyAPI::accessTokenOwner(MyAPI::accessToken) != owner) return false;
  return !owner.isEmpty() || accessToken == MyAPI::accessToken;
}

// Unlike isCurrent, this also accepts a scope captured while signed out, which holds as long as
// there is still no token.
bool AccountRequestScope::isCurrentNativeSession() const {
  if (MyAPI::accountRevision().value() != expectedAccountRevision ||
      MyAPI::authGeneration != authGeneration)
    return false;
  if (MyAPI::accessTokenOwner(MyAPI::accessToken) != owner) return false;
  if (accessToken)
    return MyAPI::accessToken && (!owner.isEmpty() || accessToken == MyAPI::accessToken);
  return !MyAPI::accessToken;
}

void AccountRequestScope::requireCurrent() const {
  if (!isCurrent()) throw StateError("Account request superseded");
}

// A throwing creatorIsCurrent counts as not current. The token is left out here; isCurrent and
// requireCurrent compare it on top.
bool OrvixOwnedAuthorization::originalScopeIsCurrent() const {
  try {
    return scope && scope->isCurrent() && (!creatorIsCurrent || creatorIsCurrent());
  } catch (...) {
    return false;
  }
}

bool OrvixOwnedAuthorization::isCurrent() const {
  return originalScopeIsCurrent() && MyAPI::accessToken == accessToken;
}

// The two failures stay apart: an ended scope throws StateError, while a scope that still holds
// but whose token was replaced throws OrvixOwnedAuthorizationChanged.
void OrvixOwnedAuthorization::requireCurrent() const {
  if (!originalScopeIsCurrent()) throw StateError("ORVIX authorization superseded");
  if (MyAPI::accessToken != accessToken) throw OrvixOwnedAuthorizationChanged();
}

// A caller can pass a revision it read earlier. If the account has changed since, the scope is not
// current from the start.
ScopePtr MyAPI::captureAccountRequestScope(std::optional<int> expected) {
  auto s = std::make_shared<AccountRequestScope>();
  s->expectedAccountRevision = expected.value_or(accountRevision().value());
  s->owner = accessTokenOwner(accessToken);
  s->accessToken = accessToken;
  s->authGeneration = authGeneration;
  return s;
}

// A missing or empty guard sets no restriction.
bool MyAPI::inboxRequestIsCurrent(const http::RequestOptions& request) {
  const auto* guard = request.extra.get<Guard>(extras::inboxOwnerGuard);
  return !(guard && *guard) || (*guard)();
}

// A request with a fixed authorization must be a POST to the challenge or enroll path of the
// service that authorization names. The inbox and account guards are then tested for every
// request, with or without it.
bool MyAPI::accountRequestIsCurrent(const http::RequestOptions& request) {
  if (request.extra.contains(extras::orvixFixedAuthorization)) {
    const auto* a = request.extra.get<std::shared_ptr<const OrvixOwnedAuthorization>>(
        extras::orvixFixedAuthorization);
    if (!a || !*a || !(*a)->isCurrent() || request.method.toUpper() != QLatin1String("POST"))
      return false;
    const QString path = request.url.path(QUrl::FullyEncoded);
    // The id is encoded and compared with the fully encoded path, so both sides have the same
    // form: "a b" gives /services/a%20b/orvix/.
    const QString prefix = QStringLiteral("/services/") +
                           QString::fromLatin1(QUrl::toPercentEncoding((*a)->serviceId)) +
                           QStringLiteral("/orvix/");
    if (!path.endsWith(prefix + "challenge") && !path.endsWith(prefix + "enroll")) return false;
    const auto values = request.headers.values(QStringLiteral("authorization"));
    // A second Authorization value, or one that differs from the fixed one, ends the request's
    // validity.
    if (values.size() != 1 || values.first() != (*a)->headerValue) return false;
  }
  if (!inboxRequestIsCurrent(request)) return false;
  const auto* guard = request.extra.get<Guard>(extras::accountOwnerGuard);
  return !(guard && *guard) || (*guard)();
}

// Here the owner guard is mandatory: a refresh reply without one is refused, where
// accountRequestIsCurrent would let a missing guard pass.
bool MyAPI::issuedRefreshSuccessIsCurrent(const http::Response& reply) {
  if (!reply.request) return false;
  const http::RequestOptions& r = *reply.request;
  const auto* guard = r.extra.get<Guard>(extras::refreshSuccessOwnerGuard);
  if (!guard || !*guard || !(*guard)()) return false;
  if (!inboxRequestIsCurrent(r)) return false;
  if (r.method.toUpper() != QLatin1String("POST") ||
      !r.url.path().endsWith(QLatin1String("/refresh-token")))
    return false;
  if (reply.statusCode != 200 || models::json::strictText(reply.data, "status") != "success")
    return false;
  // The conditional yields a temporary, and binding it to a const reference keeps it alive to the
  // end of the function.
  const auto& data = reply.data.contains("data") ? reply.data["data"] : http::Json();
  return data.is_object() && data.contains("access_token") && data["access_token"].is_string();
}

// Throws before anything is built when the scope, the extra guard or the authorization is no
// longer current. The scope must not be null. The same conditions travel with the request as its
// accountOwnerGuard, so accountRequestIsCurrent can test them again later.
http::RequestPtr MyAPI::accountOptions(const ScopePtr& scope,
                                       std::shared_ptr<const OrvixOwnedAuthorization> authorization,
                                       const http::Extras* extra, const http::Headers* headers,
                                       Guard isCurrent,
                                       std::optional<http::Duration> receiveTimeout,
                                       std::optional<http::Duration> sendTimeout) {
  scope->requireCurrent();
  if (isCurrent && !isCurrent()) throw StateError("Account request superseded");
  if (authorization) {
    authorization->requireCurrent();
    // Compared by pointer, so another scope with equal values is not accepted.
    if (authorization->scope != scope) throw StateError("ORVIX original account scope changed");
  }
  auto r = std::make_shared<http::RequestOptions>();
  if (headers) r->headers = *headers;
  // Set after the caller's headers are copied in, so that copy cannot overwrite it. The same goes
  // for the guard below and the merged extras.
  r->headers.set(QStringLiteral("Authorization"),
                 authorization ? authorization->headerValue
                               : QStringLiteral("Bearer ") + accessToken.value_or(QString()));
  if (extra) r->extra.merge(*extra);
  if (authorization) r->extra.set(extras::orvixFixedAuthorization, authorization);
  r->extra.set(extras::accountOwnerGuard, Guard([scope, isCurrent] {
                 return scope->isCurrent() && (!isCurrent || isCurrent());
               }));
  r->receiveTimeout = receiveTimeout;
  r->sendTimeout = sendTimeout;
  return r;
}

}  // namespace tolvan::services
