#include "app/features/nopay/models/nopay_errors.h"

#include <algorithm>
#include <array>

namespace tolvan::nopay {

namespace {

struct CodeRow {
  NopayErrorCode code;
  const char* member;
  const char* wire;
  NopayErrorAction action;
};

using A = NopayErrorAction;
using C = NopayErrorCode;
constexpr std::array<CodeRow, 30> kCodes{{
    {C::offerStale, "offerStale", "offer_stale", A::refreshOfferAndRetry},
    {C::badRequest, "badRequest", "bad_request", A::showCannotConnect},
    {C::unauthorized, "unauthorized", "unauthorized", A::forgetTrial},
    {C::contractMismatch, "contractMismatch", "contract_mismatch", A::hideCard},
    {C::disabled, "disabled", "disabled", A::hideCard},
    {C::country, "country", "country", A::hideCard},
    {C::platform, "platform", "platform", A::hideCard},
    {C::minBuild, "minBuild", "min_build", A::hideCard},
    {C::used, "used", "used", A::showUsed},
    {C::busy, "busy", "busy", A::showBusy},
    {C::ipLimit, "ipLimit", "ip_limit", A::showIpLimit},
    {C::attemptsExhausted, "attemptsExhausted", "attempts_exhausted", A::showAttemptsExhausted},
    {C::hasService, "hasService", "has_service", A::stopForExistingService},
    {C::keyChanged, "keyChanged", "key_changed", A::showCannotConnect},
    {C::hosting, "hosting", "hosting", A::showHosting},
    {C::rateLimited, "rateLimited", "rate_limited", A::backoffRetry},
    {C::wrongState, "wrongState", "wrong_state", A::fetchStatus},
    {C::expired, "expired", "expired", A::fetchStatus},
    {C::leaseLapsed, "leaseLapsed", "lease_lapsed", A::reconnectInBudget},
    {C::candidateUnknown, "candidateUnknown", "candidate_unknown", A::showCannotConnect},
    {C::candidateUnavailable, "candidateUnavailable", "candidate_unavailable", A::nextCandidate},
    {C::budget, "budget", "budget", A::showPickFailed},
    {C::switchLimit, "switchLimit", "switch_limit", A::disableSwitch},
    {C::revoked, "revoked", "revoked", A::showEndRevoked},
    {C::serverError, "serverError", "server_error", A::retryOnceThenFail},
    {C::network, "network", "network", A::showOffline},
    {C::timeout, "timeout", "timeout", A::showOffline},
    {C::doorPinMismatch, "doorPinMismatch", "door_pin_mismatch", A::rejectDoor},
    {C::badResponse, "badResponse", "bad_response", A::showCannotConnect},
    {C::unknown, "unknown", "unknown", A::showCannotConnect},
}};

const CodeRow& rowOf(NopayErrorCode code) {
  return kCodes[static_cast<size_t>(code)];
}

std::optional<QString> optText(const Json& map, const char* key) {
  return jString(map, key);
}

}  // namespace

QString wireWord(NopayErrorCode code) {
  return QLatin1String(rowOf(code).wire);
}
QString memberName(NopayErrorCode code) {
  return QLatin1String(rowOf(code).member);
}
NopayErrorAction actionOf(NopayErrorCode code) {
  return rowOf(code).action;
}

bool isClientSide(NopayErrorCode code) {
  return code == C::network || code == C::timeout || code == C::doorPinMismatch ||
         code == C::badResponse || code == C::unknown;
}

NopayErrorCode errorCodeFromWire(const std::optional<QString>& word) {
  if (!word) return C::unknown;
  for (const CodeRow& r : kCodes)
    if (*word == QLatin1String(r.wire)) return isClientSide(r.code) ? C::unknown : r.code;
  return C::unknown;
}

NopayError::NopayError(NopayErrorCode code_, std::optional<int> httpStatus_,
                       std::optional<std::int64_t> retryAfterSeconds_,
                       std::optional<QString> detail_, std::optional<QString> message_,
                       std::optional<QString> accountHint_, std::optional<QString> accountHintKind_)
    : code(code_),
      httpStatus(httpStatus_),
      retryAfterSeconds(retryAfterSeconds_),
      detail(std::move(detail_)),
      message(std::move(message_)),
      accountHint(std::move(accountHint_)),
      accountHintKind(std::move(accountHintKind_)),
      what_(toString().toStdString()) {}

NopayError NopayError::fromResponse(const Json& body, const NopayHeaders& headers, int status) {
  std::optional<QString> errorCode, hint, hintKind, detail, message;
  std::optional<std::int64_t> retryAfter;
  if (body.is_object()) {
    errorCode = optText(body, "error_code");
    hint = optText(body, "account_hint");
    hintKind = optText(body, "account_hint_kind");
    detail = optText(body, "detail");
    message = optText(body, "message");
    retryAfter = jInt(body, "retry_after_seconds");
    if (const auto data = jObject(body, "data")) {
      if (!detail) detail = optText(*data, "detail");
      if (!retryAfter) retryAfter = jInt(*data, "retry_after_seconds");
    }
  }
  if (!retryAfter) {
    const auto it = headers.find(QStringLiteral("retry-after"));
    if (it != headers.end()) {
      bool ok = false;
      const qlonglong v = it->second.trimmed().toLongLong(&ok);
      if (ok) retryAfter = v;
    }
  }
  NopayErrorCode code = errorCodeFromWire(errorCode);
  if (code == C::unknown) {
    if (status == 429)
      code = C::rateLimited;
    else if (status >= 500)
      code = C::serverError;
    else if (status == 401)
      code = C::unauthorized;
    else if (status == 426)
      code = C::contractMismatch;
  }
  return NopayError(code, status, retryAfter, detail, message, hint, hintKind);
}

std::optional<std::chrono::seconds> NopayError::retryAfter() const {
  // Callers wait in milliseconds and microseconds: a server's 1e18 seconds
  // would overflow them. No wait the program honours comes near a day.
  constexpr std::int64_t kLongestWaitS = 24 * 3600;
  if (retryAfterSeconds && *retryAfterSeconds >= 0)
    return std::chrono::seconds(std::min(*retryAfterSeconds, kLongestWaitS));
  if (action() == A::showBusy) return std::chrono::seconds(60);
  return std::nullopt;
}

bool NopayError::isSwitchTooSoon() const {
  return code == C::rateLimited || code == C::busy ||
         (httpStatus == 429 && code != C::switchLimit) ||
         (code == C::unknown && retryAfterSeconds.has_value());
}

QString NopayError::toString() const {
  QString t = QStringLiteral("NopayError(") + wireWord(code);
  if (httpStatus) t += QLatin1Char(' ') + QString::number(*httpStatus);
  if (detail) t += QLatin1Char(' ') + *detail;
  return t + QLatin1Char(')');
}

QString NopayPickFailure::toString() const {
  return QStringLiteral("NopayPickFailure(") + kind + QLatin1Char(' ') +
         (error ? error->toString() : QString()) + QLatin1Char(')');
}

}  // namespace tolvan::nopay
