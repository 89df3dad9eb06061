#pragma once

// The protocol's distinguished errors over the core's one error value
// (core/context/error.h): codes travel in frames and stay reachable as codes
// through every wrap, up to the C exports.

#include "core/context/error.h"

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

}  // namespace orvix::protocol
