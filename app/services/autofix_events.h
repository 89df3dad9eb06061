#pragma once

// Autofix's product events: each carries the service it is about and is
// dropped when no service is named or the account changed meanwhile.

#include <QString>
#include <nlohmann/json.hpp>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/models/autofix.h"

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

// A device solution that asks to approve a system component, shown instead
// as the app sitting in the wrong place when the app's own latest connect
// failure (the one the server was told of, within 10 minutes) says so.
models::AutofixSolution autofixDeviceGuidance(
    const models::AutofixSolution& solution,
    const std::vector<models::AutofixProtocolOutcome>& reported,
    const std::vector<models::AutofixProtocolOutcome>& local, const std::string& currentProtocol,
    std::chrono::milliseconds now);

}  // namespace tolvan::services
