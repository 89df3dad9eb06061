#pragma once

// The client's side of a carrier's handshake: hello, the node's settings (or
// its session error), ready. It has no timer of its own: the caller closes
// the carrier when its deadline passes, which fails the pending step.
//
//   auto s = co_await clientHandshake(*carrier, h);
//   if (!s) return handshakeError(s.error());

#include "core/protocol/carrier.h"
#include "core/protocol/orvix2/handshake_records.h"

namespace orvix::orvix2 {

// A hello that breaks the rules fails before anything is written.
// Errors: ErrProtocol, SessionError (the node's, or 65 for settings that
// describe another session), transport errors as they come.
asio::awaitable<Result<settings>> clientHandshake(protocol::Carrier& carrier, hello h);

// The 16 bytes of a valid session id.
std::array<uint8_t, 16> sessionIDBytes(std::string_view hexID);

}  // namespace orvix::orvix2
