#pragma once

// Why a request without an answer failed, in the categories the user texts use.

#include "app/services/http/http_types.h"

namespace tolvan::services {

enum class NetworkFailureReason {
  hostLookupFailed,
  connectionRefused,
  certificateRejected,
  handshakeInterrupted,
  timedOut,
  unreachable,
};
const char* networkFailureReasonName(NetworkFailureReason reason);

NetworkFailureReason describeUnreachableFailure(const http::HttpError& error);
// Whether a TLS failure's text tells of a certificate rather than a cut handshake.
bool tlsFailureLooksLikeCertificate(const QString& text);

}  // namespace tolvan::services
