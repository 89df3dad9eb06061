#pragma once

// What the core needs besides the profile: the service's feature grant, the
// chosen core generation ("auto", "u1" or "u2", per service for the run and
// as a stored diagnostic choice), the battery saver and custom carrier
// ports, turned into the "features" text and the "force_orvix1" flag of
// every start and renewal. Also reads back from the core's journal which
// generation and pool run.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/task.h"
#include "platform/channels/encodable_value.h"
#include "platform/sys/secure_store.h"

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
  static std::string modeFor(const std::string& serviceId, const std::string& fallback) {
    return connectionModeFor(serviceId).value_or(fallback);
  }
  static std::optional<std::string> modeFromCli(const QString& text);

  // {"features": text} and, for mode u1 on a grant that offers v2, "force_orvix1" true; empty
  // when there is nothing to send.
  static async::Task<channels::EncodableMap> prepare(QString serviceId,
                                                     std::optional<QString> deviceId);
  static channels::EncodableMap startOptions(const std::string& grant,
                                             const std::vector<std::string>& features,
                                             const std::string& mode, bool batterySaver,
                                             const std::optional<QStringList>& carrierPorts);

  static async::Task<std::string> diagnosticMode();
  static async::Task<void> setDiagnosticMode(std::string mode);
  static async::Task<bool> batterySaver();
  static async::Task<bool> setBatterySaver(bool on);

  static std::vector<std::string> grantFeatures(const std::optional<std::string>& grant);
  static std::optional<QDateTime> grantExpiry(const std::string& grant);
  using GrantRefresh = std::function<async::Task<std::optional<std::string>>()>;
  static async::Task<std::optional<std::string>> loadGrant(std::optional<std::string> stored,
                                                           GrantRefresh refresh);
  static async::Task<std::optional<std::string>> grant_(QString serviceId, QString deviceId);

  struct JournalFacts {
    std::optional<QString> pool;
    std::optional<QString> generation;
    bool operator==(const JournalFacts&) const = default;
  };
  static JournalFacts fromJournal(const QStringList& lines);

  static void setStoreForTesting(std::shared_ptr<sys::SecureStore> store);

 private:
  static std::map<std::string, std::string>& modes_() {
    static std::map<std::string, std::string> modes;
    return modes;
  }
};

}  // namespace tolvan::orvix
