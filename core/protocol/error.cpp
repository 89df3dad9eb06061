/*
 * Defines the shared values of four protocol errors, which the header's extern declarations make
 * visible elsewhere.
 */
#include "core/protocol/error.h"

namespace orvix::protocol {

const Error ErrProtocol = Error::New("invalid ORVIX frame or state");
const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrShortWrite = Error::New("short write");

}  // namespace orvix::protocol
