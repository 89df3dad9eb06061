#pragma once

// Autofix's product events: each carries the service it is about and is
// dropped when no service is named or the account changed meanwhile.

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tolvan::services {

class AutofixEvents {
 public:
  struct Options {
    std::optional<std::string> fixId;
    std::optional<std::string> kind;
    // The account the event belongs to; none: the current one.
    std::optional<int> accountRevision;
    std::optional<QString> accountOwner;
  };
  static void send(const std::string& name, nlohmann::ordered_json props,
                   const std::string& serviceId, const Options& options);
  static void send(const std::string& name, nlohmann::ordered_json props,
                   const std::string& serviceId) {
    send(name, std::move(props), serviceId, Options{});
  }
  // "autofix_card_shown" with reason "server" or "local", once per account
  // revision and service.
  static void cardShownOnce(const std::string& serviceId, bool server);
  static void resetForTesting() { shownCards_.clear(); }

 private:
  static inline std::set<std::pair<int, std::string>> shownCards_;
};

}  // namespace tolvan::services
