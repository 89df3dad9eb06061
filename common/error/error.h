#pragma once

// The core's one error value, from the protocol codecs up to the C exports.
// An error is a message, optionally a protocol code, and, when it wraps
// another error, that cause. Distinguished errors (the cancellation error,
// ErrProtocol, ...) are compared by identity, codes by number, never by text:
// callers look for them in a cause chain with Is() or code(). A
// default-constructed Error is "no error". Errors are immutable and cheap to
// copy across threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvix {

// The 16-bit error codes of protocol v1 frames; also error values inside the
// core (the tunnel start treats 4 to 6 as final).
enum class Code : uint16_t {
  Normal = 0,
  ProtocolError = 1,
  VersionUnsupported = 2,
  FeatureUnsupported = 3,
  PolicyDenied = 4,
  AuthorizationExpired = 5,
  AccessRevoked = 6,
  LimitExceeded = 7,
  ConnectTimeout = 8,
  ConnectionRefused = 9,
  Unreachable = 10,
  DNSFailure = 11,
  IdleTimeout = 12,
  Cancelled = 13,
  Draining = 14,
  SessionUnavailable = 14,
  InternalError = 15,
};

// "orvix error %d" with the code's number.
std::string CodeText(Code code);
// What a code means, in words ("authorization expired"); empty for a number
// the protocol does not name.
std::string_view CodeWords(Code code);

class Error {
 public:
  Error() = default;

  // A new distinguished error with its own identity.
  static Error New(std::string message);
  // A new error with `message` as its whole text that keeps `cause` reachable.
  static Error Wrap(std::string message, Error cause);
  // The error value of a protocol code; equal codes compare equal.
  static Error FromCode(Code code);

  explicit operator bool() const { return data_ != nullptr; }
  // The text; empty for "no error".
  const std::string& message() const;
  Error cause() const;
  // The code of this error, or of the first error in its cause chain that
  // has one.
  std::optional<Code> code() const;
  // True when this error, or any error in its cause chain, is `target`
  // (the same identity, or the same code).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.same(b); }

 private:
  struct Data {
    std::string message;
    std::optional<Code> code;
    std::shared_ptr<const Data> cause;
  };
  explicit Error(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  bool same(const Error& other) const;

  std::shared_ptr<const Data> data_;
};

// An error's text for people (the journal, the status), its code named in
// words: "orvix error 5 (authorization expired)".
std::string DescribeError(const Error& error);

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}

  static Result Ok(T value) { return Result(std::move(value)); }
  static Result Fail(Error error) { return Result(std::move(error)); }

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  // Only for an ok result.
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const Error& error() const { return error_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace orvix
