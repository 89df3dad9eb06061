// The core's enrolment requests: "challenge" and "enroll" on one service,
// with their ownership checks before and after every wait, their retries
// and the strict shape checks of the native start request and authority.

#include <QDebug>
#include <QRegularExpression>
#include <typeinfo>

#include "app/services/api_endpoint.h"
#include "app/services/corporate_activity_notice.h"
#include "app/services/my_api.h"
#include "app/services/orvix/orvix_policy_recovery.h"
#include "app/services/orvix_attempt_facts.h"
#include "app/services/orvix_identity_store.h"
#include "app/services/orvix_profile_cache.h"
#include "app/services/split_exit_notice.h"
#include "app/utils/app_errors.h"
#include "common/json/json_decode.h"

namespace tolvan::services {

using namespace std::chrono_literals;
using http::HttpError;
using http::Json;

namespace {

// The request check, run before the first request and after every wait.
struct OrvixCheck {
  ScopePtr scope;
  Guard isCurrent;
  std::shared_ptr<const OrvixOwnedAuthorization> authorization;

  bool holds() const {
    return scope->isCurrent() && (!isCurrent || isCurrent()) &&
           (!authorization || authorization->originalScopeIsCurrent());
  }
  void require() const {
    scope->requireCurrent();
    if (!holds()) throw StateError("ORVIX request superseded");
    if (authorization) authorization->requireCurrent();
  }
  // For the owner guard of the transport: with an authorization, its token must still be live.
  bool operator()() const { return holds() && (!authorization || authorization->isCurrent()); }
};

// A text body that is a JSON object after leading white space is decoded; other text stays text.
void decodeTextBody(Json& body) {
  if (!body.is_string()) return;
  const std::string& text = body.get_ref<const std::string&>();
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos || text[start] != '{') return;
  Json decoded = ::orvix::json::Decode<Json>(text);
  if (!decoded.is_discarded()) body = std::move(decoded);
}

bool hasDataMap(const Json& body) {
  if (!body.is_object()) return false;
  const auto data = body.find("data");
  return data != body.end() && data->is_object();
}

bool isLowerHex64(const Json& v) {
  static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
  return v.is_string() && hex.match(QString::fromStdString(v.get<std::string>())).hasMatch();
}

http::RequestPtr orvixAttemptOptions(const OrvixCheck& check, const http::Headers& headers,
                                     bool enroll, bool authRetry) {
  http::Extras extra;
  if (!enroll) extra.set(extras::idempotentRetry, true);
  if (authRetry) extra.set(extras::authRetryable, true);
  return MyAPI::accountOptions(check.scope, check.authorization, &extra, &headers, Guard(check),
                               enroll ? MyAPI::enrollReceiveLimit : MyAPI::challengeReceiveLimit,
                               enroll ? MyAPI::enrollSendLimit : MyAPI::challengeSendLimit);
}

bool failedBeforeTransmission(const HttpError& e) {
  if (e.response()) return false;
  if (e.kind() == http::ErrorKind::connectionTimeout) return true;
  const auto* socket = e.causeAs<http::SocketCause>();
  if (!socket) return false;
  const QString m = socket->message.toLower();
  return m.contains(QLatin1String("failed host lookup")) ||
         m.contains(QLatin1String("no address associated with hostname")) ||
         m.contains(QLatin1String("nodename nor servname provided")) ||
         (m.contains(QLatin1String("host")) && m.contains(QLatin1String("not found")));
}

bool retriedFailure(const HttpError& e, const QString& action, int attempt) {
  if (attempt >= 3) return false;
  const bool noAnswer = !e.response() && e.kind() != http::ErrorKind::cancel;
  const bool serverError = e.response() && e.response()->statusCode >= 500;
  const bool malformed = e.kind() == http::ErrorKind::badResponse && !e.response();
  const bool challengeRule = noAnswer || serverError || malformed;
  if (action == QLatin1String("challenge")) return challengeRule;
  return challengeRule && failedBeforeTransmission(e);
}

}  // namespace

bool MyAPI::canonicalDecimal(const QString& text, const QString& maximum, bool zero) {
  static const QRegularExpression positive(QStringLiteral("^[1-9][0-9]{0,19}$"));
  static const QRegularExpression withZero(QStringLiteral("^(0|[1-9][0-9]{0,19})$"));
  if (!(zero ? withZero : positive).match(text).hasMatch()) return false;
  // Both are canonical: the longer is larger, equal lengths compare as text.
  if (text.size() != maximum.size()) return text.size() < maximum.size();
  return text <= maximum;
}

bool MyAPI::standardBase64(const Json& value, std::optional<int> exactBytes, int maximumBytes) {
  if (!value.is_string()) return false;
  const QByteArray text = QByteArray::fromStdString(value.get<std::string>());
  if (text.isEmpty() || text.size() > 4 * ((maximumBytes + 2) / 3)) return false;
  const auto decoded =
      QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return false;
  if (decoded.decoded.size() > maximumBytes ||
      (exactBytes && decoded.decoded.size() != *exactBytes))
    return false;
  return decoded.decoded.toBase64() == text;
}

bool MyAPI::validNativeStartRequest(const Json& value) {
  static const char* const hexKeys[] = {"provider_nonce",   "caller_nonce",
                                        "retire_binding",   "old_key_sha256",
                                        "old_roots_sha256", "old_features_sha256"};
  static const char* const otherKeys[] = {"native_generation", "old_profile", "old_revision",
                                          "old_force_orvix1", "signature"};
  if (!value.is_object() || value.size() != 11) return false;
  for (const char* k : hexKeys)
    if (!value.contains(k)) return false;
  for (const char* k : otherKeys)
    if (!value.contains(k)) return false;
  for (const auto& [k, v] : value.items())
    if (!v.is_string()) return false;
  for (const char* k : hexKeys)
    if (!isLowerHex64(value[k])) return false;
  const auto text = [&](const char* k) {
    return QString::fromStdString(value[k].get<std::string>());
  };
  if (!canonicalDecimal(text("native_generation"), QStringLiteral("9007199254740991")))
    return false;
  if (!canonicalDecimal(text("old_revision"), QStringLiteral("18446744073709551615"), true))
    return false;
  if (text("old_force_orvix1") != QLatin1String("0") &&
      text("old_force_orvix1") != QLatin1String("1"))
    return false;
  const std::string& profile = value["old_profile"].get_ref<const std::string&>();
  if (profile.empty() || profile.size() > 65536) return false;
  return standardBase64(value["signature"], 64);
}

bool MyAPI::validNativeAuthorityEnvelope(const Json& value) {
  if (!value.is_object() || value.size() != 4) return false;
  for (const char* k : {"schema_version", "key_id", "payload", "signature"})
    if (!value.contains(k)) return false;
  const Json& schema = value["schema_version"];
  if (!schema.is_number_integer() || schema.get<long long>() != 1) return false;
  const Json& keyId = value["key_id"];
  if (!keyId.is_string()) return false;
  const QString id = QString::fromStdString(keyId.get<std::string>());
  if (id.isEmpty() || id.size() > 256) return false;
  return standardBase64(value["payload"], std::nullopt, 8192) &&
         standardBase64(value["signature"], 64);
}

QString MyAPI::orvixUnexpectedBody(const Json& body) {
  if (body.is_object()) return QStringLiteral("map without data");
  if (body.is_null()) return QStringLiteral("no body");
  if (!body.is_string()) return QString::fromLatin1(body.type_name());
  const QString text = QString::fromStdString(body.get<std::string>());
  qsizetype start = 0;
  while (start < text.size() && text[start].isSpace()) ++start;
  const QString rest = text.mid(start);
  if (rest.startsWith(QLatin1Char('{')) || rest.startsWith(QLatin1Char('[')))
    return QStringLiteral("json text %1 chars").arg(text.size());
  return rest.left(200);
}

async::Task<void> MyAPI::refreshForOrvix(ScopePtr scope, Guard check,
                                         std::optional<QString> authorization) {
  const OrvixCheck guard{scope, check, nullptr};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    guard.require();
    std::optional<RefreshResult> result;
    if (attempt == 1) result = alreadyRotatedSince(authorization);
    if (!result) result = co_await refreshToken(std::make_shared<const Guard>(guard));
    guard.require();
    if ((*result)->isSuccess()) co_return;
    const RefreshOutcome outcome = outcomeOf(*result);
    if (outcome != RefreshOutcome::unreachable || attempt == 3) throw SessionRefreshFailed(outcome);
    co_await pauseFor(attempt == 1 ? 1000ms : 3000ms);
  }
}

async::Task<OrvixWireReply> MyAPI::orvixRequestReply(
    QString serviceId, QString action, Json body,
    std::shared_ptr<const OrvixOwnedAuthorization> authorization, int expectedAccountRevision,
    Guard isCurrent) {
  const ScopePtr scope =
      authorization ? authorization->scope : captureAccountRequestScope(expectedAccountRevision);
  if (expectedAccountRevision != scope->expectedAccountRevision)
    throw StateError("ORVIX original account revision changed");
  if (authorization && authorization->serviceId != serviceId)
    throw StateError("ORVIX original service changed");
  const OrvixCheck check{scope, isCurrent, authorization};
  check.require();

  // With an authorization the body must be plain JSON values through and through.
  const Json copy = authorization ? Json::parse(body.dump()) : body;
  if (copy.is_object() && copy.contains("native_start_request") &&
      !validNativeStartRequest(copy["native_start_request"]))
    throw FormatError("ORVIX native start request");
  const bool enroll = action == QLatin1String("enroll");
  if (!enroll && action != QLatin1String("challenge")) throw std::invalid_argument("ORVIX action");
  if (!isPathId(serviceId)) throw std::invalid_argument("ORVIX service id");

  co_await ensureFreshToken(std::make_shared<const Guard>(check));
  check.require();

  http::Headers headers;
  headers.set(QStringLiteral("X-Tolvan-Capabilities"), QStringLiteral("orvix_extra_port"));
  if (const auto port = getOrvixPortOverride(serviceId))
    headers.set(QStringLiteral("X-Tolvan-Orvix-Port"), *port);
  if (const int v = CorporateActivityNotice::acceptedVersion(serviceId, expectedAccountRevision);
      v > 0)
    headers.set(QStringLiteral("X-Corporate-Activity-Version"), QString::number(v));
  const QString url = servicesUrl(serviceId, QStringLiteral("/orvix/") + action);

  http::Response last;
  for (int attempt = 1;; ++attempt) {
    check.require();
    std::optional<http::Response> reply;
    std::optional<HttpError> failure;
    std::exception_ptr failurePtr;
    try {
      reply = co_await client().post(url, copy, orvixAttemptOptions(check, headers, enroll, true));
    } catch (const HttpError& e) {
      failure = e;
      failurePtr = std::current_exception();
    }
    check.require();
    if (reply) {
      decodeTextBody(reply->data);
      last = std::move(*reply);
      if (!hasDataMap(last.data) && !enroll && attempt < 3) {
        co_await pauseFor(std::chrono::milliseconds(attempt * 250));
        check.require();
        continue;
      }
      break;
    }
    const HttpError& e = *failure;
    if (e.response() && e.response()->statusCode == 401) {
      std::exception_ptr refreshError;
      try {
        const Guard checkGuard = check;
        co_await refreshForOrvix(scope, checkGuard, sentAuthorization(e.request().get()));
      } catch (...) {
        refreshError = std::current_exception();
      }
      if (refreshError) {
        finishDeferredAuthError(&e, nullptr);
        std::rethrow_exception(refreshError);
      }
      check.require();
      last = co_await client().post(url, copy, orvixAttemptOptions(check, headers, enroll, false));
      decodeTextBody(last.data);
      break;
    }
    if (!retriedFailure(e, action, attempt)) std::rethrow_exception(failurePtr);
    co_await pauseFor(std::chrono::milliseconds(attempt * 250));
    check.require();
  }

  check.require();
  if (!hasDataMap(last.data)) {
    const QString type =
        last.headers.value(QStringLiteral("content-type")).value_or(QStringLiteral("-"));
    throw FormatError("ORVIX response", QStringLiteral("HTTP %1 %2 %3")
                                            .arg(last.statusCode)
                                            .arg(type, orvixUnexpectedBody(last.data)));
  }
  const Json& data = last.data["data"];
  if (enroll) {
    OrvixAttemptFacts::rememberEnrolled(serviceId, data);
    const auto header = last.headers.value(QStringLiteral("x-tolvan-split-unavailable"));
    SplitExitNotice::report(
        serviceId.toStdString(),
        SplitExitNotice::parseHeader(header ? std::optional(header->toStdString()) : std::nullopt));
  }
  co_return OrvixWireReply{data, last.data.value("native_start_authority", Json())};
}

async::Task<Json> MyAPI::orvixRequest(
    QString serviceId, QString action, Json body, int expectedAccountRevision, Guard isCurrent,
    std::shared_ptr<const OrvixOwnedAuthorization> authorization) {
  OrvixWireReply reply = co_await orvixRequestReply(std::move(serviceId), std::move(action),
                                                    std::move(body), std::move(authorization),
                                                    expectedAccountRevision, std::move(isCurrent));
  co_return reply.data;
}

async::Task<OrvixOwnedEnrollmentResponse> MyAPI::orvixEnrollmentRequest(
    QString serviceId, Json body, std::shared_ptr<const OrvixOwnedAuthorization> authorization,
    Guard isCurrent) {
  if (!authorization) throw StateError("ORVIX authorization superseded");
  authorization->requireCurrent();
  if (!body.is_object() || !body.contains("native_start_request") ||
      !validNativeStartRequest(body["native_start_request"]))
    throw FormatError("ORVIX native start request required");
  const int revision = authorization->scope->expectedAccountRevision;
  OrvixWireReply reply =
      co_await orvixRequestReply(std::move(serviceId), QStringLiteral("enroll"), std::move(body),
                                 authorization, revision, std::move(isCurrent));
  authorization->requireCurrent();
  if (!validNativeAuthorityEnvelope(reply.nativeStartAuthority))
    throw FormatError("ORVIX native start authority response");
  co_return OrvixOwnedEnrollmentResponse{reply.data, reply.nativeStartAuthority};
}

async::Task<void> MyAPI::forgetOrvixIdentity_(std::optional<QString> of) {
  const QString owner = of ? *of : accessTokenOwner(accessToken);
  co_await orvix::forgetAlwaysOnOrOwe(owner);
  async::detach(orvix::OrvixProfileCache::invalidateAll());
  if (owner.isEmpty()) co_return;
  try {
    co_await orvix::OrvixIdentityStore::forget(owner);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("ORVIX identity not forgotten: ") +
                              QString::fromStdString(app::errorTypeName(std::current_exception()));
  }
}

}  // namespace tolvan::services
