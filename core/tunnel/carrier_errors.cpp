#include "core/tunnel/carrier_errors.h"

#include "core/context/context.h"
#include "core/protocol/error.h"
#include "core/protocol/orvix2/errors.h"

namespace orvix::tunnel {

std::string carrierCategory(const Error& error) {
  if (error.Is(ErrDeadlineExceeded())) return "timeout";
  if (error.Is(ErrCanceled())) return "canceled";
  if (error.Is(protocol::ErrEOF) || error.Is(protocol::ErrUnexpectedEOF) ||
      error.Is(protocol::ErrClosed)) {
    return "closed";
  }
  if (auto code = error.code()) return "protocol_" + std::to_string(static_cast<int>(*code));
  if (error.Is(protocol::ErrProtocol))
    return "protocol_" + std::to_string(static_cast<int>(Code::ProtocolError));
  if (error.Is(protocol::ErrTimeout)) return "timeout";
  if (error.Is(protocol::ErrSocketOp)) {
    // The node's host turned the dial away (a reset, an unreachable): not
    // the silence of a node that does not answer.
    const std::string m = error.message();
    for (const char* refusal : {"Connection refused", "No route to host", "Network is unreachable",
                                "Host is unreachable", "Connection reset by peer"})
      if (m.find(refusal) != std::string::npos) return "refused";
    return "socket";
  }
  return "ssh_setup";
}

Error carrierError(const Error& error) {
  if (!error) return error;
  if (auto code = error.code(); code == Code::PolicyDenied || code == Code::AuthorizationExpired ||
                                code == Code::AccessRevoked) {
    return error;
  }
  return Error::Wrap(kRetryNetworkPrefix + carrierCategory(error), error);
}

std::string orvix2Reason(const Error& error) {
  if (error.Is(orvix2::ErrUnsupported)) return "node has no ORVIX/2";
  return "ORVIX/2 unavailable: " + carrierCategory(error);
}

}  // namespace orvix::tunnel
