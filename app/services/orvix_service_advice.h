#pragma once

// Core-protocol failures as the user and the logs see them: the refusals the
// server states, the short reason and the longer scrubbed detail of an error,
// the translation key of a result detail and its refinement for shared and
// free services.

#include <QString>
#include <exception>
#include <optional>
#include <string>

#include "app/models/active_services.h"

namespace tolvan::orvix {

enum class OrvixRefusal {
  deviceRevoked,
  authorizationExpired,
  nodeNotReady,
  serviceInactive,
  nativeUnavailable,
  sessionUnreachable,
  sessionEnded,
};
enum class OrvixStartProblem { declined, timedOut };

const char* refusalCode(OrvixRefusal refusal);  // "ORVIX_DEVICE_REVOKED"
const char* refusalKey(OrvixRefusal refusal);   // "orvix_access_revoked"
const char* startProblemCode(OrvixStartProblem problem);
const char* startProblemKey(OrvixStartProblem problem);

// Thrown when the server revokes a company device key that may not be rotated here.
class CorporateDeviceKeyRevoked : public std::exception {
 public:
  const char* what() const noexcept override { return "CorporateDeviceKeyRevoked"; }
};

// The refusal an error states, or none. Takes the current exception.
std::optional<OrvixRefusal> refusalOf(const std::exception_ptr& error);
// A short English reason ("server refused it (HTTP 403)").
QString failureReason(const std::exception_ptr& error);
// The longer, scrubbed reason for logs and events; `stack` may be empty.
QString failureDetail(const std::exception_ptr& error, const QString& stack = {});
// True when enrolment got no answer at all (so an offline profile may be used).
bool enrollmentUnanswered(const std::exception_ptr& error);
// "ORVIX_DEVICE_REVOKED: ORVIX enrollment failed: ..." and the like.
QString enrollmentFailureDetail(const std::exception_ptr& error);
// Personal data and long tokens out of a text; longer than `limit` is cut with "…".
QString safeDetailText(const QString& text, int limit);

// The adapter could not be made while the system installed a device.
bool windowsAdapterBusy(const QString& text);
// The start tag a text ends in (" [android:no_network]"), or none.
std::optional<QString> androidStartFailureOf(const QString& text);
// The translation key of a connect result detail, or none.
std::optional<QString> customerMessageKey(const QString& detail);
// The key refined for shared and free services.
QString orvixMessageKeyForService(const QString& key, const models::ActiveService& service);

}  // namespace tolvan::orvix
