#pragma once

// The protocol's distinguished errors over the core's one error value
// (common/error/error.h): codes travel in frames and stay reachable as codes
// through every wrap, up to the C exports.

#include "common/error/error.h"

namespace orvix::protocol {

using orvix::Code;
using orvix::CodeText;
using orvix::Error;
using orvix::Result;

// The one error for a malformed frame or a frame not allowed in its state.
extern const Error ErrProtocol;
// The carrier ended cleanly before any byte of a read.
extern const Error ErrEOF;
// The carrier ended inside a read that needed more bytes.
extern const Error ErrUnexpectedEOF;
// A writer reported a count that cannot be right.
extern const Error ErrShortWrite;
// The one error of a closed carrier, session, flow or resume stream: callers
// compare against it, never against its text.
extern const Error ErrClosed;
// A read or write deadline passed.
extern const Error ErrTimeout;
// A socket-level operation (resolve, connect, an option) failed; the
// failing call's own text wraps it.
extern const Error ErrSocketOp;

}  // namespace orvix::protocol
