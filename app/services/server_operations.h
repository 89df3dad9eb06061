#pragma once

// The records of the server operations on a service (restart, change of IP)
// and the parsers of their replies.

#include <QString>
#include <optional>

#include "app/services/http/http_types.h"

namespace tolvan::services {

// A whole number: the floor of a finite number, or of a number given as text; none for
// booleans, absent values and text that is no number.
std::optional<long long> intOrNull(const http::Json& value);
// The positive whole seconds of the body's `retry_after_seconds`, else of the header.
std::optional<long long> parseRetryAfterSeconds(const http::Json& body,
                                                const std::optional<QString>& header);

struct RestartStatus {
  QString state;
  std::optional<long long> elapsedSeconds;
  std::optional<QString> errorCode;
  static RestartStatus fromJson(const http::Json& data);
};

enum class RestartStartOutcome {
  accepted,
  alreadyRunning,
  otherOperation,
  notReady,
  tooSoon,
  restartFailed,
  unavailable,
  unreachable,
};

struct RestartStartResult {
  RestartStartOutcome outcome = RestartStartOutcome::unavailable;
  std::optional<long long> retryAfterSeconds;  // only with tooSoon
};

struct ChangeIpResult {
  std::optional<QString> message;
  bool success = false;
  bool cooldown = false;
  std::optional<long long> retryAfterSeconds;
  static ChangeIpResult succeeded() { return {std::nullopt, true, false, std::nullopt}; }
  static ChangeIpResult failure(QString message) { return {std::move(message), false, false, {}}; }
  static ChangeIpResult cooldownFor(std::optional<long long> seconds) {
    return {std::nullopt, false, true, seconds};
  }
};

std::optional<RestartStatus> parseRestartStatusResponse(int status, const http::Json& body);
RestartStartResult parseRestartStartResponse(int status, const http::Json& body,
                                             const std::optional<QString>& retryAfter);

}  // namespace tolvan::services
