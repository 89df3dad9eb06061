#include "core/protocol/error.h"

namespace orvix::protocol {

const Error ErrProtocol = Error::New("invalid ORVIX frame or state");
const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrShortWrite = Error::New("short write");
const Error ErrClosed = Error::New("use of closed network connection");
const Error ErrTimeout = Error::New("i/o timeout");
const Error ErrSocketOp = Error::New("socket operation failed");

}  // namespace orvix::protocol
