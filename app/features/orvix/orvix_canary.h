#pragma once

// The core protocol mode chosen per service ("auto", "u1" or "u2"), kept for
// the run so that a reconnect starts the core the way the customer chose.

#include <map>
#include <optional>
#include <string>

namespace tolvan::orvix {

class OrvixCanary {
 public:
  OrvixCanary() = delete;

  // Remembers a known mode for a service; anything else clears it.
  static void setConnectionMode(const std::string& serviceId,
                                const std::optional<std::string>& mode) {
    if (serviceId.empty()) return;
    if (mode && (*mode == "auto" || *mode == "u1" || *mode == "u2"))
      modes_()[serviceId] = *mode;
    else
      modes_().erase(serviceId);
  }
  static std::optional<std::string> connectionModeFor(const std::string& serviceId) {
    auto it = modes_().find(serviceId);
    if (it == modes_().end()) return std::nullopt;
    return it->second;
  }
  static void resetForTesting() { modes_().clear(); }

 private:
  static std::map<std::string, std::string>& modes_() {
    static std::map<std::string, std::string> modes;
    return modes;
  }
};

}  // namespace tolvan::orvix
