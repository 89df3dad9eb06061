#pragma once

// The distinguished errors of protocol v2, compared by identity (or, for a
// session error, by its code) after unwrapping, and the process-wide
// pipelined-login refusal flag.

#include <cstdint>
#include <optional>

#include "common/error/error.h"

namespace orvix::orvix2 {

// "orvix2: protocol violation": a malformed frame, control message or
// handshake record, or one not allowed in its state.
extern const Error ErrProtocol;
// Protocol violations by a hostile peer, named for the status: early chunks
// past a stream's window (the session ends), and more probes on a carrier
// than any honest peer sends (the carrier ends).
extern const Error errWindowOverrun;
extern const Error errProbeFlood;
// "orvix2: node does not offer ORVIX/2".
extern const Error ErrUnsupported;
// "orvix2: session lost on the node".
extern const Error ErrSessionLost;
// "orvix2: node has no free session slot".
extern const Error errNoSlot;

// Session error codes beyond the v1 codes (0..63).
inline constexpr uint16_t CodeSessionUnknown = 64;
inline constexpr uint16_t CodeSessionMismatch = 65;

// A node's refusal of a carrier ("orvix2 session error %d"). Each call makes
// a new error; sessionErrorCode finds the code again through any wrap.
Error SessionError(uint16_t code);
std::optional<uint16_t> sessionErrorCode(const Error& err);

// What a session error means to the client: 64 and 65 the loss of the
// session, below 64 the v1 error of that code, above 65 the session error
// itself. Any other error is returned unchanged.
Error handshakeError(const Error& err);

// "orvix2: node refused the pipelined login": what a carrier's login hook
// is told when the node turned the pipelined login away.
extern const Error ErrPipelinedRefused;

// Process-wide: a node refused pipelined public-key authentication on a v2
// carrier. Never cleared.
bool pipelinedRefused();
void notePipelinedRefused();

}  // namespace orvix::orvix2
