#pragma once

// The core's error value. An error is a message and, when it wraps another
// error, that cause. Errors are compared by identity: a distinguished error
// (for example the cancellation error) is one value that callers look for in
// a cause chain with Is(), never by its text. A default-constructed Error is
// "no error". Errors are immutable and cheap to copy across threads.

#include <memory>
#include <string>
#include <utility>

namespace orvix {

class Error {
 public:
  Error() = default;

  // A new distinguished error with its own identity.
  static Error New(std::string message);
  // A new error with `message` as its whole text that keeps `cause` reachable.
  static Error Wrap(std::string message, Error cause);

  explicit operator bool() const { return data_ != nullptr; }
  // The text; empty for "no error".
  const std::string& message() const;
  Error cause() const;
  // True when this error, or any error in its cause chain, is `target`.
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.data_ == b.data_; }

 private:
  struct Data {
    std::string message;
    std::shared_ptr<const Data> cause;
  };
  explicit Error(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

// A value or the error that prevented it.
template <class T>
struct Result {
  T value{};
  Error error;

  static Result Ok(T v) { return Result{std::move(v), Error()}; }
  static Result Fail(Error e) { return Result{T{}, std::move(e)}; }
  bool ok() const { return !error; }
};

}  // namespace orvix
