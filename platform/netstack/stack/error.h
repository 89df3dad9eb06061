#pragma once

// Errors the stack reports, and a small value-or-error result.

#include <string_view>
#include <utility>

namespace tolvan::netstack {

enum class Error {
  None,
  NoRoute,
  UnknownNic,
  DuplicateNic,
  BadAddress,
  InvalidState,
  AlreadyExists,
  ConnectionReset,
  ConnectionAborted,
  TimedOut,
  Closed,
  WouldBlock,
  MessageTooLong,
  QueueFull,
  MtuTooSmall,
};

std::string_view errorText(Error e);

template <class T>
struct Result {
  T value{};
  Error error = Error::None;
  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : error(e) {}         // NOLINT
  bool ok() const { return error == Error::None; }
  explicit operator bool() const { return ok(); }
};

}  // namespace tolvan::netstack
