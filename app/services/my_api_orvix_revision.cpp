// Small questions about an enrolled service: is the profile still current,
// which node serves it, which core features the device is granted; and the
// identities derived from the live access token.

#include <QCryptographicHash>
#include <QRegularExpression>

#include "app/services/my_api.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/split_exit_notice.h"
#include "platform/async/timeout.h"

namespace tolvan::services {

using http::HttpError;
using http::Json;
using namespace std::chrono_literals;

namespace {

bool isDeviceId(const QString& id) {
  static const QRegularExpression form(QStringLiteral("^[0-9a-f]{32}$"));
  return form.match(id).hasMatch();
}

http::RequestPtr coreQueryOptions(const QString& serviceId, bool capabilities, bool retry,
                                  http::Duration send, http::Duration receive) {
  auto r = MyAPI::shareAuth();
  if (capabilities) {
    r->headers.set(QStringLiteral("X-Tolvan-Capabilities"), QStringLiteral("orvix_extra_port"));
    if (const auto port = MyAPI::getOrvixPortOverride(serviceId))
      r->headers.set(QStringLiteral("X-Tolvan-Orvix-Port"), *port);
  }
  if (retry) r->extra.set(extras::authRetryable, true);
  r->sendTimeout = send;
  r->receiveTimeout = receive;
  return r;
}

struct CoreQuery {
  std::optional<http::Response> reply;
  std::optional<HttpError> error;  // a transport failure
};

// One GET bounded as a whole; any other error, the bound included, gives neither.
async::Task<CoreQuery> coreQuery(QString url, http::RequestPtr options,
                                 std::chrono::milliseconds whole) {
  CoreQuery q;
  try {
    q.reply = co_await async::timeout(MyAPI::client().get(url, options), whole);
  } catch (const HttpError& e) {
    q.error = e;
  } catch (...) {
  }
  co_return q;
}

// Status of a failed core query: 0 for no usable answer; after a 401 whose refresh
// succeeded, none (the caller repeats).
async::Task<std::optional<int>> failedStatus(CoreQuery q, bool retry) {
  if (!q.error) co_return 0;
  const HttpError& e = *q.error;
  const int status = e.response() ? e.response()->statusCode : 0;
  if (status == 401 && retry) {
    const RefreshResult refreshed = co_await MyAPI::refreshAfter401(e.request().get(), nullptr);
    if (refreshed->isSuccess()) co_return std::nullopt;
    MyAPI::finishDeferredAuthError(&e, nullptr);
  }
  if (status == 404 && !MyAPI::isApiError(e.response()->data)) co_return 0;
  co_return status;
}

}  // namespace

async::Task<OrvixRevisionAnswer> MyAPI::orvixRevision(QString serviceId, QString deviceId,
                                                      bool retry) {
  if (!isDeviceId(deviceId) || !isPathId(serviceId)) co_return OrvixRevisionAnswer{{}, 400};
  const QUrl url =
      http::withQueryParameters(QUrl(servicesUrl(serviceId, QStringLiteral("/orvix/revision"))),
                                {{QStringLiteral("device_id"), deviceId}});
  CoreQuery q = co_await coreQuery(QString::fromLatin1(url.toEncoded()),
                                   coreQueryOptions(serviceId, true, retry, 5s, 8s), 10s);
  if (q.reply) {
    const Json& body = q.reply->data;
    const Json d = body.is_object() ? body.value("data", Json()) : Json();
    if (d.is_object() && d.contains("routing_sha256") && d["routing_sha256"].is_string())
      SplitExitNotice::report(serviceId.toStdString(),
                              SplitExitNotice::parseField(models::Json::parse(
                                  d.value("split_unavailable", Json()).dump())));
    co_return OrvixRevisionAnswer{d.is_object() ? std::optional<Json>(d) : std::nullopt,
                                  q.reply->statusCode ? q.reply->statusCode : 200};
  }
  const std::optional<int> status = co_await failedStatus(std::move(q), retry);
  if (!status) co_return co_await orvixRevision(serviceId, deviceId, false);
  co_return OrvixRevisionAnswer{{}, *status};
}

async::Task<OrvixNodeRevisionAnswer> MyAPI::orvixNodeRevision(QString serviceId, bool fresh,
                                                              bool retry) {
  if (!isPathId(serviceId)) co_return OrvixNodeRevisionAnswer{{}, {}, 400};
  std::map<QString, QString> query{{QStringLiteral("scope"), QStringLiteral("node")}};
  if (fresh) query[QStringLiteral("fresh")] = QStringLiteral("1");
  const QUrl url = http::withQueryParameters(
      QUrl(servicesUrl(serviceId, QStringLiteral("/orvix/revision"))), query);
  CoreQuery q = co_await coreQuery(QString::fromLatin1(url.toEncoded()),
                                   coreQueryOptions(serviceId, false, retry, 5s, 8s), 10s);
  if (q.reply) {
    OrvixNodeRevisionAnswer a{{}, {}, q.reply->statusCode ? q.reply->statusCode : 200};
    const Json& body = q.reply->data;
    const Json d = body.is_object() ? body.value("data", Json()) : Json();
    const auto text = [&](const char* key) -> std::optional<QString> {
      const Json v = d.value(key, Json());
      if (!v.is_string() || v.get<std::string>().empty()) return std::nullopt;
      return QString::fromStdString(v.get<std::string>());
    };
    if (d.is_object() && d.value("scope", Json()) == "node") {
      a.node = text("node");
      a.host = text("host");
    }
    co_return a;
  }
  const std::optional<int> status = co_await failedStatus(std::move(q), retry);
  if (!status) co_return co_await orvixNodeRevision(serviceId, fresh, false);
  co_return OrvixNodeRevisionAnswer{{}, {}, *status};
}

async::Task<std::optional<QString>> MyAPI::orvixFeatures(QString serviceId, QString deviceId) {
  if (!isDeviceId(deviceId) || !isPathId(serviceId)) co_return std::nullopt;
  const QUrl url =
      http::withQueryParameters(QUrl(servicesUrl(serviceId, QStringLiteral("/orvix/features"))),
                                {{QStringLiteral("device_id"), deviceId}});
  CoreQuery q =
      co_await coreQuery(QString::fromLatin1(url.toEncoded()),
                         coreQueryOptions(serviceId, true, false, 1200ms, 1200ms), 1500ms);
  if (!q.reply || !q.reply->data.is_object()) co_return std::nullopt;
  const Json d = q.reply->data.value("data", Json());
  if (!d.is_object()) co_return std::nullopt;
  const QString text = QString::fromStdString(d.dump());
  if (text.size() > 16384) co_return std::nullopt;
  co_return text;
}

bool MyAPI::canonicalPositive64(const QString& text) {
  static const QRegularExpression form(QStringLiteral("^[1-9][0-9]{0,18}$"));
  return form.match(text).hasMatch() &&
         canonicalDecimal(text, QStringLiteral("9223372036854775807"));
}

bool MyAPI::isOrvixServiceID(const QString& id) {
  static const QRegularExpression external(QStringLiteral("^jh_[0-9a-f]{32}$"));
  return canonicalPositive64(id) || external.match(id).hasMatch();
}

std::optional<QString> MyAPI::nativePrincipal(const std::optional<QString>& token) {
  const QString owner = accessTokenOwner(token);
  if (!canonicalPositive64(owner)) return std::nullopt;
  return owner;
}

std::optional<QString> MyAPI::captureBlockedNoticeAuthBinding(const ScopePtr& scope) {
  if (!scope || !scope->isCurrent() || !scope->accessToken || scope->accessToken != accessToken)
    return std::nullopt;
  const auto principal = nativePrincipal(scope->accessToken);
  if (!principal || *principal != scope->owner) return std::nullopt;
  const QByteArray digest =
      QCryptographicHash::hash((QStringLiteral("Bearer ") + *scope->accessToken).toUtf8(),
                               QCryptographicHash::Sha256)
          .toHex();
  if (!scope->isCurrent() || accessToken != scope->accessToken) return std::nullopt;
  return QString::fromLatin1(digest);
}

async::Task<void> MyAPI::settleOrvixAlwaysOnForgetDebt() {
  co_await orvix::OrvixVPNProtocol::settleAlwaysOnForgetDebt(accessTokenOwner(accessToken));
}

}  // namespace tolvan::services
