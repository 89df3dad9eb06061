#pragma once

// The bytes a later launch hands to the first instance: each argument
// followed by one NUL, the sender's end of stream closing the message.
// Header-only and Qt-free, so that the fuzz build reads it as it is.

#include <string>
#include <string_view>
#include <vector>

namespace tolvan::sys {

inline std::string encodeHandOver(const std::vector<std::string>& args) {
  std::string message;
  for (const auto& arg : args) {
    message += arg;
    message += '\0';
  }
  return message;
}

// The arguments of a whole message; bytes after the last NUL belong to no
// argument and are dropped.
inline std::vector<std::string> decodeHandOver(std::string_view message) {
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t end; (end = message.find('\0', start)) != std::string_view::npos; start = end + 1)
    args.emplace_back(message.substr(start, end - start));
  return args;
}

}  // namespace tolvan::sys
