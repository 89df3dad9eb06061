#pragma once

// Local DNS rules of the own tunnel protocol: internal domains that the core
// resolves through resolvers on the local network instead of the tunnel.
// One small text per account owner, one "domain = resolver[, resolver...]"
// rule a line; the core receives them as "local_dns" in its feature JSON.

#include <QString>

#include <nlohmann/json.hpp>

#include "app/services/account_request_scope.h"
#include "platform/async/task.h"

namespace tolvan::app {

class WindowsLocalDns {
 public:
  static constexpr int kMaxRules = 16;
  static constexpr const char* kKeyPrefix = "orvix.local_dns.v1.";

  // The rules {"domain", "resolvers"} in text order; throws FormatException
  // with "Invalid DNS rule", "Invalid DNS domain", "Private IPv4 DNS required"
  // or "Too many DNS rules" at the first invalid line.
  static nlohmann::json parse(const QString& text);
  // The stored text of the scope's account, validated.
  static async::Task<QString> load(services::ScopePtr scope);
  // Validates and stores the text; throws before writing anything invalid.
  static async::Task<> save(services::ScopePtr scope, QString text);
  // The core's start options with the rules added to their "features" JSON;
  // the given maps are not changed.
  static async::Task<nlohmann::json> startOptions(nlohmann::json options, services::ScopePtr scope,
                                                  nlohmann::json profile);

  static bool isPrivateResolver(const QString& text);
  static QString key(const services::ScopePtr& scope);
};

}  // namespace tolvan::app
