#include "app/services/network_failure_reason.h"

namespace tolvan::services {

const char* networkFailureReasonName(NetworkFailureReason r) {
  switch (r) {
    case NetworkFailureReason::hostLookupFailed:
      return "hostLookupFailed";
    case NetworkFailureReason::connectionRefused:
      return "connectionRefused";
    case NetworkFailureReason::certificateRejected:
      return "certificateRejected";
    case NetworkFailureReason::handshakeInterrupted:
      return "handshakeInterrupted";
    case NetworkFailureReason::timedOut:
      return "timedOut";
    case NetworkFailureReason::unreachable:
      return "unreachable";
  }
  return "unreachable";
}

bool tlsFailureLooksLikeCertificate(const QString& text) {
  const QString m = text.toLower();
  for (const char* w :
       {"certificate", "cert_", "hostname mismatch", "self signed", "self-signed", "issuer"})
    if (m.contains(QLatin1String(w))) return true;
  return false;
}

NetworkFailureReason describeUnreachableFailure(const http::HttpError& e) {
  using K = http::ErrorKind;
  if (e.kind() == K::connectionTimeout || e.kind() == K::sendTimeout ||
      e.kind() == K::receiveTimeout)
    return NetworkFailureReason::timedOut;
  if (e.kind() == K::badCertificate) return NetworkFailureReason::certificateRejected;
  QString tls;
  if (const auto* h = e.causeAs<http::TlsHandshakeCause>()) tls = h->message;
  if (const auto* t = e.causeAs<http::TlsCause>()) tls = t->message;
  if (e.causeAs<http::TlsHandshakeCause>() || e.causeAs<http::TlsCause>()) {
    return tlsFailureLooksLikeCertificate(tls) ? NetworkFailureReason::certificateRejected
                                               : NetworkFailureReason::handshakeInterrupted;
  }
  if (const auto* s = e.causeAs<http::SocketCause>()) {
    if (s->message.contains(QLatin1String("Failed host lookup")) ||
        s->message.contains(QLatin1String("No address associated with hostname")))
      return NetworkFailureReason::hostLookupFailed;
    return NetworkFailureReason::connectionRefused;
  }
  if (e.message().contains(QLatin1String("Failed host lookup")))
    return NetworkFailureReason::hostLookupFailed;
  if (e.kind() == K::connectionError) return NetworkFailureReason::connectionRefused;
  return NetworkFailureReason::unreachable;
}

}  // namespace tolvan::services
