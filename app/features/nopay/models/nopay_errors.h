#pragma once

// The one failure type of the trial API (NopayError) with its closed set of
// codes, the reaction each code asks for, and the picker's failure value.

#include <QString>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>

#include "app/features/nopay/models/nopay_json.h"

namespace tolvan::nopay {

enum class NopayErrorCode {
  offerStale,
  badRequest,
  unauthorized,
  contractMismatch,
  disabled,
  country,
  platform,
  minBuild,
  used,
  busy,
  ipLimit,
  attemptsExhausted,
  hasService,
  keyChanged,
  hosting,
  rateLimited,
  wrongState,
  expired,
  leaseLapsed,
  candidateUnknown,
  candidateUnavailable,
  budget,
  switchLimit,
  revoked,
  serverError,
  network,
  timeout,
  doorPinMismatch,
  badResponse,
  unknown,
};

enum class NopayErrorAction {
  refreshOfferAndRetry,
  showCannotConnect,
  forgetTrial,
  hideCard,
  showUsed,
  showBusy,
  showIpLimit,
  showAttemptsExhausted,
  stopForExistingService,
  showHosting,
  backoffRetry,
  fetchStatus,
  reconnectInBudget,
  nextCandidate,
  showPickFailed,
  disableSwitch,
  showEndRevoked,
  retryOnceThenFail,
  showOffline,
  rejectDoor,
};

QString wireWord(NopayErrorCode code);
QString memberName(NopayErrorCode code);
bool isClientSide(NopayErrorCode code);
NopayErrorCode errorCodeFromWire(const std::optional<QString>& word);
NopayErrorAction actionOf(NopayErrorCode code);

// Response headers with lower-case names.
using NopayHeaders = std::map<QString, QString>;

class NopayError : public std::exception {
 public:
  explicit NopayError(NopayErrorCode code, std::optional<int> httpStatus = std::nullopt,
                      std::optional<std::int64_t> retryAfterSeconds = std::nullopt,
                      std::optional<QString> detail = std::nullopt,
                      std::optional<QString> message = std::nullopt,
                      std::optional<QString> accountHint = std::nullopt,
                      std::optional<QString> accountHintKind = std::nullopt);

  static NopayError fromResponse(const Json& body, const NopayHeaders& headers, int status);

  NopayErrorCode code;
  std::optional<int> httpStatus;
  std::optional<std::int64_t> retryAfterSeconds;
  std::optional<QString> detail;
  std::optional<QString> message;
  std::optional<QString> accountHint;
  std::optional<QString> accountHintKind;

  NopayErrorAction action() const { return actionOf(code); }
  // The wait the server asked for, at most a day; 60 s for busy without one.
  std::optional<std::chrono::seconds> retryAfter() const;
  bool isSwitchTooSoon() const;
  QString toString() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

// The picker's failure: its kind (the picker's member name) and the API error behind it.
struct NopayPickFailure {
  QString kind;
  std::optional<NopayError> error;
  QString toString() const;
};

}  // namespace tolvan::nopay
