#pragma once

// When the user was last connected to each service, across restarts: the
// home screen orders its list by it and picks the service selected at start.
// Stamps are milliseconds since the epoch (1: known, with no time) and only
// ever rise, even when the clock goes back.

#include <QDateTime>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/models/active_services.h"
#include "app/utils/shared_task.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

class VpnConnectionHistory {
 public:
  static constexpr const char* kKey = "vpn.service_connection_history.v1";
  using Stamps = std::vector<std::pair<std::string, qint64>>;

  static VpnConnectionHistory& instance();

  // Reads the store once; a call during the load joins it.
  async::Task<> load();
  async::Task<> recordConnected(std::string serviceId);
  std::optional<std::string> lastConnectedServiceId() const;
  // Local time of the newest stamp; none when no stamp carries a time.
  std::optional<QDateTime> lastConnectedAt() const;
  // The preferred service first, then the newest stamp, then input order.
  std::vector<models::ActiveService> sorted(const std::vector<models::ActiveService>& services,
                                            std::optional<std::string> preferredId = {}) const;

  bool loaded() const { return loaded_; }
  const Stamps& stamps() const { return stamps_; }
  // Raised after every change of the stamps.
  ValueNotifier<int> changes{0};
  std::function<qint64()> clockMs = [] { return QDateTime::currentMSecsSinceEpoch(); };

  void resetForTesting();

 private:
  async::Task<std::monostate> load_();
  qint64 stampOf(const std::string& id) const;

  Stamps stamps_;
  std::optional<SharedTask<std::monostate>> loading_;
  bool loaded_ = false;
  std::optional<SharedTask<std::monostate>> persist_;
};

}  // namespace tolvan::app
