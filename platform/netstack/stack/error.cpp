/*
 * Maps each Error value to a fixed English phrase, returned as a view of a string literal, so a
 * caller may keep it without copying.
 */
#include "platform/netstack/stack/error.h"

namespace tolvan::netstack {

std::string_view errorText(Error e) {
  switch (e) {
    case Error::None: return "no error";
    case Error::NoRoute: return "no route to host";
    case Error::UnknownNic: return "unknown interface";
    case Error::DuplicateNic: return "duplicate interface id";
    case Error::BadAddress: return "bad address";
    case Error::InvalidState: return "endpoint is in invalid state";
    case Error::AlreadyExists: return "endpoint already exists";
    case Error::ConnectionReset: return "connection reset by peer";
    case Error::ConnectionAborted: return "connection aborted";
    case Error::TimedOut: return "operation timed out";
    case Error::Closed: return "endpoint is closed";
    case Error::WouldBlock: return "operation would block";
    case Error::MessageTooLong: return "message too long";
    case Error::QueueFull: return "queue full";
    case Error::MtuTooSmall: return "link MTU too small for the protocol";
  }
  // Reached only by a number that is no enumerator. The switch has no default label, which lets a
  // compiler warn when a new Error is left out above.
  return "unknown error";
}

}  // namespace tolvan::netstack
