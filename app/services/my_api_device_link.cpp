// Sign-in attempts, token adoption and the new device's side of a device
// link: start a link, then poll it until another device decides.

#include <QDebug>
#include <QRandomGenerator>

#include "app/services/api_endpoint.h"
#include "app/services/device_link.h"
#include "app/services/my_api.h"
#include "app/services/service_configuration_cache.h"
#include "app/services/session_store.h"

namespace tolvan::services {

namespace {

// Returns a pointer into the given body, not a copy, so the body must outlive its use. A missing
// data member, or one that is not an object, gives null, which the callers treat as a rejected
// answer.
const http::Json* dataObject(const http::Json& body) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find("data");
  return it != body.end() && it->is_object() ? &*it : nullptr;
}

// Seconds from a JSON number cut to an integer; none for a missing or null
// value; a value of another type rejects the answer.
bool secondsOf(const http::Json& data, const char* key, std::chrono::seconds& out) {
  // A missing or null value returns true and leaves out untouched, so a default set by the caller
  // survives. A value of 2.7 becomes 2 seconds, while the string "5" returns false.
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = std::chrono::seconds(static_cast<long long>(it->get<double>()));
  return true;
}

// Throws on a value that is not a string, so the callers test is_string() first.
QString linkTextOf(const http::Json& v) {
  return QString::fromStdString(v.get<std::string>());
}

// The backend reads these bodies in the order written.
void setBody(http::RequestOptions& request, const nlohmann::ordered_json& body) {
  request.rawData = QByteArray::fromStdString(body.dump());
}

}  // namespace

// Makes 32 random bytes from the system generator, filled as 8 words of 4 bytes, so the length
// must stay a multiple of 4. The URL-safe Base64 text has 43 characters, because the single
// padding sign is left off.
QString newDeviceSecret() {
  QByteArray bytes(32, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
  return QString::fromLatin1(
      bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Starts a sign-in attempt from a snapshot of the new generation, the account revision and the
// access token. Raising the generation also makes an e-mail change adoption that is still waiting
// give up, as that compares authGeneration. A required owner is copied now, so a later change of
// reauthOwner does not affect this attempt.
AttemptPtr MyAPI::beginAuthenticationAttempt() {
  ++authGeneration;
  auto attempt = std::make_shared<AuthenticationAttempt>(authGeneration,
                                                         accountRevision().value(), accessToken);
  attempt->requiredOwner = reauthOwner;
  return attempt;
}

// Builds request options tied to the attempt through a guard. The guard holds a weak pointer, so
// the request does not keep the attempt alive, and it turns false once the attempt is gone or no
// longer current.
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

// Puts a new session in force in a fixed order: check the owner, wind down the account being left,
// save the session, then switch the tokens in memory. The attempt is checked again after the
// waits, because a newer sign-in may have taken over meanwhile. False means that this attempt must
// not go on as signed in.
async::Task<bool> MyAPI::adoptTokens(QString access, std::optional<QString> refresh,
                                     AttemptPtr attempt) {
  if (access.isEmpty() || !attempt || !attempt->isCurrent()) co_return false;
  // An empty refresh token counts as none, so it is saved as null and not as an empty string.
  if (refresh && refresh->isEmpty()) refresh.reset();
  const QString ownerText = accessTokenOwner(access);
  const std::optional<QString> owner =
      ownerText.isEmpty() ? std::nullopt : std::optional<QString>(ownerText);
  // When signing in again for a fixed owner, a token without a readable owner is refused too,
  // since an empty optional differs from the required one. The flag and the counter record this
  // refusal apart from other failures.
  if (attempt->requiredOwner && owner != attempt->requiredOwner) {
    attempt->otherOwnerRefused = true;
    ++reauthRefusals;
    co_return false;
  }
  // Signed in, and the page adopts another owner: the account being left
  // stops its tunnel and forgets its core identity first, as a switch does.
  const QString leaving = accessTokenOwner(accessToken);
  // Skipped if the attempt has already prepared the change, if either owner is unreadable, or if
  // both are equal; signing in again as the same owner therefore leaves the tunnel alone.
  if (accessToken && !attempt->accountChangePrepared && owner && !leaving.isEmpty() &&
      *owner != leaving) {
    try {
      auto stopping = disconnectForAccountSwitch();
      co_await std::move(stopping);
    } catch (const AccountSwitchVpnStopException& e) {
      // If the tunnel cannot be stopped, the old account stays in force: nothing has been saved or
      // switched yet, and the reason is kept on the attempt.
      attempt->accountChangeStopFailure = e.reason;
      co_return false;
    }
    if (!attempt->isCurrent()) co_return false;
    auto forgetting = forgetOrvixIdentity_(leaving);
    co_await std::move(forgetting);
    if (!attempt->isCurrent()) co_return false;
  }
  // Another account's diagnostics and analytics go out for it first.
  if (accessToken) {
    const auto queueOwner = trialAnalyticsOwner();
    // Compared with the owner in whose name the queue is sent, which can come from the cache and
    // differ from the one in the token. The handover is given two seconds.
    if (queueOwner && queueOwner != owner) {
      co_await ClientDiagnostics::handOverBeforeAccountChange(std::chrono::seconds(2));
      if (!attempt->isCurrent()) co_return false;
    }
  }
  const http::Json claims = savedClaims(access);
  const auto email = claims.find("email");
  nlohmann::ordered_json entry;
  // The saved account needs a label, so the owner text stands in if the token has no e-mail claim.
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
  std::optional<nlohmann::ordered_json> saved;  // no saved account without an owner
  // Without an owner there is no key to file the account under, so the session is committed
  // without a saved entry.
  if (owner) saved = entry;
  // The store gets both callbacks: stillCurrent lets it drop a superseded sign-in, and onCommitted
  // switches the values in memory. Changing them here before the answer would leave memory and
  // store apart if saving failed.
  const bool committed =
      co_await session().commitSession(access, owner, saved, stillCurrent, onCommitted, refresh);
  if (!committed || !attempt->isCurrent()) co_return false;
  // Cached configurations belong to the session before this one. The clearing is detached, so the
  // sign-in does not wait for it.
  async::detach(ServiceConfigurationCache::instance().clear());
  co_await syncLinuxDaemonSession();
  co_return attempt->isCurrent();
}

// The cached owner counts only for the account revision it was recorded at; after a change of
// account the owner is read from the current token instead. No token, or one without a readable
// owner, gives no value.
std::optional<QString> MyAPI::trialAnalyticsOwner() {
  if (trialOwnerCache_ && trialOwnerCacheRevision_ == accountRevision().value())
    return trialOwnerCache_;
  if (!accessToken) return std::nullopt;
  const QString owner = accessTokenOwner(accessToken);
  if (owner.isEmpty()) return std::nullopt;
  return owner;
}

// Asks the backend for a new link on behalf of the attempt. A failed request, an incomplete answer
// and a superseded attempt all give no value, so the caller cannot tell them apart.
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
  // These three must be present as strings before they are read below, as linkTextOf throws on
  // another type. An approval start, by contrast, can do without verify_url.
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

// Makes a single poll and returns the backend's status word, so repeating it is up to the caller.
// The word approved is returned only after the tokens have been adopted; problems on the way
// there, including a superseded attempt, come back as error.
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
    // A status other than approved is passed on unchanged and the tokens are not looked at.
    if (s != QLatin1String("approved")) co_return s;
    const auto access = data->find("access_token");
    if (access == data->end() || !access->is_string() || access->get<std::string>().empty())
      co_return error;
    std::optional<QString> refresh;
    // A missing or null refresh token is accepted and the session goes on without one; a value of
    // another type rejects the whole answer.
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

namespace {

// Accepts a code sent as text or as a number: "42" and 42 both give 42. Strings are taken directly
// because dump() would put quotes around them.
QString linkValueText(const http::Json& v) {
  return QString::fromStdString(v.is_string() ? v.get<std::string>() : v.dump());
}

}  // namespace

// Builds the body in insertion order, which ordered_json keeps. A push token of blanks is left out
// entirely, so " " has the same effect as none; the e-mail and the token are trimmed, the secret
// is sent as it is.
nlohmann::ordered_json MyAPI::loginApprovalStartBody(QString deviceName, QString email,
                                                     std::optional<QString> pushToken,
                                                     QString deviceSecret) {
  nlohmann::ordered_json body;
  body["email"] = email.trimmed().toStdString();
  body["device_secret"] = deviceSecret.toStdString();
  body["device_name"] = deviceName.toStdString();
  if (pushToken && !pushToken->trimmed().isEmpty())
    body["push_token"] = pushToken->trimmed().toStdString();
  body["number_match"] = true;
  return body;
}

// Reads the answer more leniently than startDeviceLink: the link id and user code must be strings,
// while the address and the match code are optional and may be of another type.
std::optional<DeviceLinkStart> MyAPI::parseLoginApprovalStart(const http::Json& body) {
  const http::Json* data = dataObject(body);
  if (!data) return std::nullopt;
  for (const char* key : {"link_id", "user_code"}) {
    const auto it = data->find(key);
    if (it == data->end() || !it->is_string()) return std::nullopt;
  }
  DeviceLinkStart link;
  // Set before secondsOf runs, which leaves it alone if expires_in is missing or null. An answer
  // with 90 replaces the 120.
  link.expiresIn = std::chrono::seconds(120);
  link.linkId = linkTextOf((*data)["link_id"]);
  link.userCode = linkTextOf((*data)["user_code"]);
  if (const auto v = data->find("verify_url"); v != data->end() && !v->is_null())
    link.verifyUrl = linkValueText(*v);
  if (!secondsOf(*data, "expires_in", link.expiresIn) ||
      !secondsOf(*data, "interval", link.interval))
    return std::nullopt;
  if (const auto m = data->find("match_code"); m != data->end() && !m->is_null())
    link.matchCode = linkValueText(*m).trimmed();
  return link;
}

async::Task<std::optional<DeviceLinkStart>> MyAPI::startLoginApproval(AttemptPtr attempt,
                                                                      QString deviceName,
                                                                      QString email,
                                                                      QString deviceSecret) {
  // Checked once before the push token and device header are fetched, and again after both waits,
  // so an attempt replaced meanwhile sends nothing.
  if (!attempt || !attempt->isCurrent()) co_return std::nullopt;
  std::optional<QString> pushToken;
  try {
    // The push token is optional: if there is no provider, or the provider throws, the request
    // goes out without it.
    if (loginApprovalPushToken) pushToken = co_await loginApprovalPushToken();
  } catch (...) {
    pushToken.reset();
  }
  const auto deviceId = co_await deviceIdHeader();
  if (!attempt->isCurrent()) co_return std::nullopt;
  const http::RequestPtr options = authenticationOptions(attempt);
  for (const auto& [name, value] : deviceId) options->headers.set(name, value);
  setBody(*options, loginApprovalStartBody(deviceName, email, pushToken, deviceSecret));
  try {
    const http::Response reply = co_await client().post(
        ApiEndpoint::current() + QStringLiteral("/login-approval/start"), std::nullopt, options);
    if (!attempt->isCurrent()) co_return std::nullopt;
    co_return parseLoginApprovalStart(reply.data);
  } catch (...) {
  }
  co_return std::nullopt;
}

// Collects the codes in the order received and keeps duplicates. An unexpected shape gives an
// empty list, and entries without a usable code are skipped, so one bad entry does not hide the
// rest.
std::vector<QString> MyAPI::pendingCodes(const std::optional<http::Json>& data) {
  std::vector<QString> codes;
  if (!data || !data->is_object() || !data->contains("requests") || !(*data)["requests"].is_array())
    return codes;
  for (const auto& entry : (*data)["requests"]) {
    if (!entry.is_object() || !entry.contains("code") || entry["code"].is_null()) continue;
    codes.push_back(linkValueText(entry["code"]));
  }
  return codes;
}

// Picks the message from the backend's own code first and from the HTTP status second. A 409 with
// same_device thus gets the same-device text, while a plain 409 reads as a used link. Below 400,
// without one of the known codes, there is no message.
std::optional<QString> MyAPI::deviceLinkStatusMessage(int status,
                                                      const std::optional<http::Json>& body) {
  QString code;
  if (body && body->is_object()) {
    // The error member is read only if error_code is missing or null, so
    // {"error_code":null,"error":"same_device"} still gives the specific text.
    if (body->contains("error_code") && !(*body)["error_code"].is_null())
      code = linkValueText((*body)["error_code"]);
    else if (body->contains("error") && !(*body)["error"].is_null())
      code = linkValueText((*body)["error"]);
  }
  if (code == QLatin1String("same_device"))
    return tr(QStringLiteral("login_approval_error_same_device"));
  if (code == QLatin1String("match_required"))
    return tr(QStringLiteral("login_approval_error_match_required"));
  if (code == QLatin1String("match_mismatch"))
    return tr(QStringLiteral("login_approval_match_denied_title"));
  switch (status) {
    case 400:
    case 422:
      return tr(QStringLiteral("device_link_error_bad_code"));
    case 401:
      return tr(QStringLiteral("device_link_error_unauthorized"));
    case 404:
      return tr(QStringLiteral("device_link_error_not_found"));
    case 409:
      return tr(QStringLiteral("device_link_error_used"));
    default:
      break;
  }
  // Catches the statuses without a case of their own, such as 410 or 500.
  if (status >= 400) return tr(QStringLiteral("device_link_error_generic"));
  return std::nullopt;
}

// The device header is read inside each request, not captured from the
// caller's frame: g++ 12 destroys a local initialised by co_await twice when
// a lambda of the same coroutine copies it (seen as a double free here).
async::Task<DataOrFailure<std::vector<QString>>> MyAPI::loginApprovalPending() {
  std::function<async::Task<http::Response>()> send = []() -> async::Task<http::Response> {
    const http::RequestPtr options = shareAuth();
    const std::map<QString, QString> deviceId = co_await deviceIdHeader();
    for (const auto& [name, value] : deviceId) options->headers.set(name, value);
    auto get =
        client().get(ApiEndpoint::current() + QStringLiteral("/login-approval/pending"), options);
    co_return co_await std::move(get);
  };
  std::function<std::vector<QString>(const std::optional<http::Json>&)> parse =
      [](const std::optional<http::Json>& data) { return pendingCodes(data); };
  auto request = shareRequest<std::vector<QString>>(std::move(send), std::move(parse));
  co_return co_await std::move(request);
}

async::Task<DataOrFailure<models::DeviceLinkInfo>> MyAPI::deviceLinkInfo(QString code) {
  // The address is made before the wait, and the request and its parts are
  // named: g++ 12 destroyed a local captured into a co_await expression twice.
  const QUrl url =
      http::withQueryParameters(QUrl(ApiEndpoint::current() + QStringLiteral("/device-link/info")),
                                {{QStringLiteral("code"), deviceLinkCode(code)}});
  // The finished address is captured by value, so the closure does not depend on this coroutine's
  // locals.
  std::function<async::Task<http::Response>()> send = [url] {
    return client().get(url.toString(QUrl::FullyEncoded), shareAuth());
  };
  std::function<models::DeviceLinkInfo(const std::optional<http::Json>&)> parse =
      [](const std::optional<http::Json>& data) {
        // Data that is missing or not an object is parsed as an empty object, so fromJson is never
        // given another type.
        const bool object = data && data->is_object();
        return models::DeviceLinkInfo::fromJson(object ? models::Json(*data)
                                                       : models::Json::object());
      };
  auto request = shareRequest<models::DeviceLinkInfo>(std::move(send), std::move(parse),
                                                      deviceLinkStatusMessage);
  co_return co_await std::move(request);
}

namespace {

// Shared by both approval methods. The body is taken by value because a coroutine keeps its
// parameters in its own frame, so it survives the wait for the device header whatever becomes of
// the closure that passed it.
async::Task<http::Response> postApproval(nlohmann::ordered_json body) {
  const http::RequestPtr options = MyAPI::shareAuth();
  const std::map<QString, QString> deviceId = co_await MyAPI::deviceIdHeader();
  for (const auto& [name, value] : deviceId) options->headers.set(name, value);
  options->headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
  setBody(*options, body);
  auto post = MyAPI::client().post(ApiEndpoint::current() + QStringLiteral("/device-link/approve"),
                                   std::nullopt, options);
  co_return co_await std::move(post);
}

}  // namespace

// Approves or refuses a link with the same request; deny alone decides which. The reply's data is
// not used, so the result tells success or failure and nothing more.
async::Task<DataOrFailure<>> MyAPI::approveDeviceLink(QString code, bool deny) {
  nlohmann::ordered_json body{{"code", deviceLinkCode(code).toStdString()}, {"deny", deny}};
  // Named before the wait: g++ 12 destroys the temporaries of a co_await
  // expression that copies a captured local twice (a heap corruption here).
  std::function<async::Task<http::Response>()> send = [body] { return postApproval(body); };
  auto request = shareRequest<std::monostate>(
      std::move(send), [](const std::optional<http::Json>&) { return std::monostate{}; },
      deviceLinkStatusMessage);
  co_return co_await std::move(request);
}

// Approves a sign-in with the number the user chose. shareRequest hands back a message rather than
// the backend's code, so the status callback notes the code on the side and a wrong number can be
// reported as its own outcome.
async::Task<LoginMatchResult> MyAPI::approveLoginMatch(QString code, QString matchCode) {
  nlohmann::ordered_json body{{"code", deviceLinkCode(code).toStdString()},
                              {"deny", false},
                              {"match_code", matchCode.toStdString()}};
  // Held by shared_ptr because the callback is moved into the request while this coroutine still
  // has to read what it wrote.
  auto errorCode = std::make_shared<std::optional<QString>>();
  std::function<async::Task<http::Response>()> send = [body] { return postApproval(body); };
  std::function<std::optional<QString>(int, const std::optional<http::Json>&)> statusText =
      [errorCode](int status, const std::optional<http::Json>& answer) {
        // Cleared on each call, so that a code from an earlier answer cannot be mistaken for the
        // latest one.
        errorCode->reset();
        if (answer && answer->is_object() && answer->contains("error_code") &&
            !(*answer)["error_code"].is_null())
          *errorCode = linkValueText((*answer)["error_code"]);
        return deviceLinkStatusMessage(status, answer);
      };
  auto request = shareRequest<std::monostate>(
      std::move(send), [](const std::optional<http::Json>&) { return std::monostate{}; },
      std::move(statusText));
  const auto result = co_await std::move(request);
  if (result.isSuccess()) co_return LoginMatchResult{LoginMatchOutcome::approved, std::nullopt};
  // Success is tested before this, so a noted code matters only for a failed request. Other
  // failures carry the message chosen by deviceLinkStatusMessage.
  if (*errorCode == QStringLiteral("match_mismatch"))
    co_return LoginMatchResult{LoginMatchOutcome::mismatch, std::nullopt};
  co_return LoginMatchResult{LoginMatchOutcome::failed, result.message};
}

}  // namespace tolvan::services
