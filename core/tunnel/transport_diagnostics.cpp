#include "core/tunnel/transport_diagnostics.h"

#include <cerrno>

#include "core/protocol/error.h"
#include "core/tunnel/conn.h"

namespace orvix::tunnel {

std::string_view dialReasonName(std::size_t reason) {
  static constexpr std::array<std::string_view, kDialReasonCount> names = {
      "timeout", "canceled", "refused",     "policy",   "expired",  "revoked", "limit",
      "dns",     "carrier",  "unreachable", "protocol", "internal", "other"};
  return reason < names.size() ? names[reason] : names[DialOther];
}

namespace {

std::size_t codeReason(Code code) {
  switch (code) {
    case Code::ProtocolError:
    case Code::VersionUnsupported:
    case Code::FeatureUnsupported:
      return DialProtocol;
    case Code::PolicyDenied:
      return DialPolicy;
    case Code::AuthorizationExpired:
      return DialExpired;
    case Code::AccessRevoked:
      return DialRevoked;
    case Code::LimitExceeded:
      return DialLimit;
    case Code::ConnectTimeout:
    case Code::IdleTimeout:
      return DialTimeout;
    case Code::ConnectionRefused:
      return DialRefused;
    case Code::Unreachable:
      return DialUnreachable;
    case Code::DNSFailure:
      return DialDNS;
    case Code::Cancelled:
      return DialCanceled;
    case Code::Draining:
      return DialCarrier;
    case Code::InternalError:
      return DialInternal;
    default:
      return kDialReasonCount;
  }
}

}  // namespace

std::size_t dialFailureReason(const Error& error) {
  if (error.Is(ErrCanceled())) {
    return DialCanceled;
  }
  if (error.Is(ErrDeadlineExceeded())) {
    return DialTimeout;
  }
  // Codes anywhere in the chain; Normal and unknown numbers fall through.
  for (Error e = error; e; e = e.cause()) {
    if (auto code = e.code()) {
      if (auto reason = codeReason(*code); reason < kDialReasonCount) {
        return reason;
      }
    }
  }
  if (IsTimeout(error) || error.Is(SysError(ETIMEDOUT))) {
    return DialTimeout;
  }
  if (error.Is(SysError(ECONNREFUSED))) {
    return DialRefused;
  }
  if (error.Is(SysError(ENETUNREACH)) || error.Is(SysError(EHOSTUNREACH))) {
    return DialUnreachable;
  }
  if (error.Is(protocol::ErrClosed) || error.Is(protocol::ErrEOF) ||
      error.Is(protocol::ErrUnexpectedEOF) || error.Is(SysError(ECONNRESET)) ||
      error.Is(SysError(EPIPE))) {
    return DialCarrier;
  }
  return DialOther;
}

}  // namespace orvix::tunnel
