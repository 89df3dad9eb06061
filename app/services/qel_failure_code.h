#pragma once

// The local failure code a connect detail begins with: the detail, trimmed,
// is the code or begins with the code and ":".

#include <optional>
#include <string>

namespace tolvan::app {

inline std::optional<std::string> qelLocalFailureCode(const std::string& detail) {
  static const char* const kCodes[] = {
      "SYSTEM_EXTENSION_APP_LOCATION", "SYSTEM_EXTENSION_APPROVAL_REQUIRED",
      "SYSTEM_EXTENSION_ERROR",        "VPN_PERMISSION_DENIED",
      "ORVIX_NATIVE_UNAVAILABLE",      "ORVIX_START_DECLINED",
      "ORVIX_DEVICE_KEY_UNAVAILABLE"};
  const auto first = detail.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::nullopt;
  const auto last = detail.find_last_not_of(" \t\r\n\f\v");
  const std::string trimmed = detail.substr(first, last - first + 1);
  for (const char* code : kCodes) {
    const std::string c(code);
    if (trimmed == c || trimmed.rfind(c + ":", 0) == 0) return c;
  }
  return std::nullopt;
}

}  // namespace tolvan::app
