#pragma once

// Error types whose names reach logs and boot notes ("prefs_reset: FormatException").

#include <stdexcept>
#include <string>

namespace tolvan::app {

class NamedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* typeName() const noexcept = 0;
};

// Bytes that are not the expected text or JSON.
class FormatException final : public NamedError {
 public:
  using NamedError::NamedError;
  const char* typeName() const noexcept override { return "FormatException"; }
};

// A failed file-system call; what() names the call, the path and errno's text.
class FileSystemException final : public NamedError {
 public:
  using NamedError::NamedError;
  const char* typeName() const noexcept override { return "FileSystemException"; }
};

// The name of the type of the exception in `error`, for notes and logs.
std::string errorTypeName(const std::exception_ptr& error);
// Its message, or the type name when it has none.
std::string errorText(const std::exception_ptr& error);

}  // namespace tolvan::app
