// Sign-in attempts, token adoption and the new device's side of a device
// link: start a link, then poll it until another device decides.

#include <QDebug>
#include <QRandomGenerator>

#include "app/services/api_endpoint.h"
#include "app/services/device_link.h"
#include "app/services/my_api.h"
#include "app/services/session_store.h"

namespace tolvan::services {

namespace {

const http::Json* dataObject(const http::Json& body) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find("data");
  return it != body.end() && it->is_object() ? &*it : nullptr;
}

// Seconds from a JSON number cut to an integer; none for a missing or null
// value; a value of another type rejects the answer.
bool secondsOf(const http::Json& data, const char* key, std::chrono::seconds& out) {
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = std::chrono::seconds(static_cast<long long>(it->get<double>()));
  return true;
}

QString linkTextOf(const http::Json& v) {
  return QString::fromStdString(v.get<std::string>());
}

// The backend reads these bodies in the order written.
void setBody(http::RequestOptions& request, const nlohmann::ordered_json& body) {
  request.rawData = QByteArray::fromStdString(body.dump());
}

}  // namespace

QString newDeviceSecret() {
  QByteArray bytes(32, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
  return QString::fromLatin1(
      bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

AttemptPtr MyAPI::beginAuthenticationAttempt() {
  ++authGeneration;
  return std::make_shared<AuthenticationAttempt>(authGeneration, accountRevision().value(),
                                                 accessToken);
}

http::RequestPtr MyAPI::authenticationOptions(const AttemptPtr& attempt) {
  auto r = std::make_shared<http::RequestOptions>();
  r->headers = optionsHeaders();
  std::weak_ptr<AuthenticationAttempt> weak = attempt;
  r->extra.set(extras::accountOwnerGuard, Guard([weak] {
                 const auto a = weak.lock();
                 return a && a->isCurrent();
               }));
  return r;
}

async::Task<bool> MyAPI::adoptTokens(QString access, std::optional<QString> refresh,
                                     AttemptPtr attempt) {
  if (access.isEmpty() || !attempt || !attempt->isCurrent()) co_return false;
  if (refresh && refresh->isEmpty()) refresh.reset();
  const QString ownerText = accessTokenOwner(access);
  const std::optional<QString> owner =
      ownerText.isEmpty() ? std::nullopt : std::optional<QString>(ownerText);
  const http::Json claims = savedClaims(access);
  const auto email = claims.find("email");
  nlohmann::ordered_json entry;
  entry["email"] = email != claims.end() && email->is_string() ? email->get<std::string>()
                                                               : ownerText.toStdString();
  entry["access"] = access.toStdString();
  entry["refresh"] =
      refresh ? nlohmann::ordered_json(refresh->toStdString()) : nlohmann::ordered_json();
  Guard stillCurrent = [attempt] { return attempt->isCurrent(); };
  // Everything in force at once, after the store confirmed it: the attempt
  // first, so that it stays current across the change.
  auto commit = [attempt, access, refresh] {
    attempt->accessToken = access;
    attempt->accountRevision = accountRevision().value() + 1;
    attempt->completed = true;
    accessToken = access;
    currentRefreshToken = refresh;
    accountRevision().setValue(accountRevision().value() + 1);
  };
  std::function<void()> onCommitted = commit;
  const bool committed =
      co_await session().commitSession(access, owner, entry, stillCurrent, onCommitted, refresh);
  co_return committed && attempt->isCurrent();
}

async::Task<std::optional<DeviceLinkStart>> MyAPI::startDeviceLink(AttemptPtr attempt,
                                                                   QString deviceName,
                                                                   QString deviceSecret) {
  if (!attempt || !attempt->isCurrent()) co_return std::nullopt;
  const QString url = ApiEndpoint::current() + QStringLiteral("/device-link/start");
  const http::RequestPtr options = authenticationOptions(attempt);
  setBody(*options, {{"device_secret", deviceSecret.toStdString()},
                     {"device_name", deviceName.toStdString()}});
  http::Response reply;
  try {
    reply = co_await client().post(url, std::nullopt, options);
  } catch (...) {
    co_return std::nullopt;
  }
  if (!attempt->isCurrent()) co_return std::nullopt;
  const http::Json* data = dataObject(reply.data);
  if (!data) co_return std::nullopt;
  for (const char* key : {"link_id", "user_code", "verify_url"}) {
    const auto it = data->find(key);
    if (it == data->end() || !it->is_string()) co_return std::nullopt;
  }
  DeviceLinkStart link;
  link.linkId = linkTextOf((*data)["link_id"]);
  link.userCode = linkTextOf((*data)["user_code"]);
  link.verifyUrl = linkTextOf((*data)["verify_url"]);
  if (!secondsOf(*data, "expires_in", link.expiresIn) ||
      !secondsOf(*data, "interval", link.interval))
    co_return std::nullopt;
  co_return link;
}

async::Task<QString> MyAPI::pollDeviceLink(AttemptPtr attempt, QString linkId,
                                           QString deviceSecret) {
  const QString error = QStringLiteral("error");
  if (!attempt || !attempt->isCurrent()) co_return error;
  const QString url = ApiEndpoint::current() + QStringLiteral("/device-link/poll");
  const http::RequestPtr options = authenticationOptions(attempt);
  setBody(*options,
          {{"link_id", linkId.toStdString()}, {"device_secret", deviceSecret.toStdString()}});
  try {
    const http::Response reply = co_await client().post(url, std::nullopt, options);
    if (!attempt->isCurrent()) co_return error;
    const http::Json* data = dataObject(reply.data);
    if (!data) co_return error;
    const auto status = data->find("status");
    if (status == data->end() || !status->is_string()) co_return error;
    const QString s = linkTextOf(*status);
    if (s != QLatin1String("approved")) co_return s;
    const auto access = data->find("access_token");
    if (access == data->end() || !access->is_string() || access->get<std::string>().empty())
      co_return error;
    std::optional<QString> refresh;
    if (const auto r = data->find("refresh_token"); r != data->end() && !r->is_null()) {
      if (!r->is_string()) co_return error;
      refresh = linkTextOf(*r);
    }
    const QString accessText = linkTextOf(*access);
    const bool adopted = co_await adoptTokens(accessText, refresh, attempt);
    if (!adopted) co_return error;
    attempt->complete();
    co_return QStringLiteral("approved");
  } catch (...) {
    co_return error;
  }
}

}  // namespace tolvan::services
