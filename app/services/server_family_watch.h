#pragma once

// Follows the address family of the connected service: the backend can
// give a service an IPv6 address or take it away while its tunnel is up.
// A change counts once two fresh service lists in a row show it; then the
// connection manager reconnects the service.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/active_services.h"
#include "platform/async/task.h"

namespace tolvan::services {

class ServerFamilyWatch {
 public:
  using Reconnect = std::function<async::Task<bool>(std::string serviceId)>;
  explicit ServerFamilyWatch(Reconnect reconnect) : reconnect_(std::move(reconnect)) {}

  // "ipv6" when the service has an IPv6 address, else "ipv4-only".
  static std::string familyOf(const models::ActiveService& service);

  void noteConnected(const models::ActiveService& service);
  // A fresh list; an empty id: no service is active.
  async::Task<> observe(std::string serviceId, std::vector<models::ActiveService> services);

  std::optional<std::string> watched() const { return watched_; }
  std::optional<std::string> stateAtConnect() const { return atConnect_; }
  std::optional<std::string> pending() const { return pending_; }
  bool busy() const { return busy_; }

 private:
  Reconnect reconnect_;
  std::optional<std::string> watched_;
  std::optional<std::string> atConnect_;
  std::optional<std::string> pending_;
  bool busy_ = false;
};

}  // namespace tolvan::services
