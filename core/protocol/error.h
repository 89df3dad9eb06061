#pragma once

// Errors of the tunnel protocol. An `Error` is a small shared value: empty
// means success. Distinguished errors (`ErrProtocol`, the I/O sentinels) are
// compared by identity, protocol codes by number, never by text. An error that
// wraps another keeps it reachable through `cause()`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace orvix::protocol {

// The 16-bit error codes carried in frames; also error values inside the core.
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

class Error {
 public:
  Error() = default;

  // A new distinguished error with its own identity.
  static Error New(std::string text);
  // An error with its own text whose cause is `cause`.
  static Error Wrap(std::string text, Error cause);
  // The error value of a protocol code; equal codes compare equal.
  static Error FromCode(Code code);

  explicit operator bool() const { return impl_ != nullptr; }
  std::string message() const;
  Error cause() const;
  // The code of this error, or of the first cause that is a code.
  std::optional<Code> code() const;
  // True when this error or one of its causes is `target` (same identity, or
  // the same code).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.same(b); }

 private:
  struct Impl {
    std::string text;
    std::optional<Code> code;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  bool same(const Error& other) const;

  std::shared_ptr<const Impl> impl_;
};

// The one error for a malformed frame or a frame not allowed in its state.
extern const Error ErrProtocol;
// The carrier ended cleanly before any byte of a read.
extern const Error ErrEOF;
// The carrier ended inside a read that needed more bytes.
extern const Error ErrUnexpectedEOF;
// A writer reported a count that cannot be right.
extern const Error ErrShortWrite;

// A value or the error that prevented it.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const Error& error() const { return error_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace orvix::protocol
