#pragma once

// What an Orvix start needs of the blocked-site notices, which sit above the
// services: custody for one start, its dispatch, the core's configuration,
// its readiness and its retirement. The notices install the port; without
// it a start runs without notices.

#include <QString>
#include <functional>
#include <memory>

#include "app/services/account_request_scope.h"
#include "platform/async/task.h"
#include "platform/channels/encodable_value.h"

namespace tolvan::app {

struct BlockedOsStart;
using BlockedOsStartPtr = std::shared_ptr<BlockedOsStart>;

class OrvixBlockedNotices {
 public:
  struct Port {
    std::function<BlockedOsStartPtr(const services::ScopePtr& scope,
                                    std::function<bool()> stillWanted, const QString& envelope,
                                    const QString& serviceId)>
        prepare;
    std::function<void(const BlockedOsStartPtr& start)> markDispatched;
    std::function<channels::EncodableMap(const BlockedOsStartPtr& start)> configuration;
    std::function<async::Task<>(BlockedOsStartPtr start)> didReady;
    std::function<void(const BlockedOsStartPtr& start)> retire;
  };
  static void install(Port port) { port_() = std::move(port); }

  // Custody for the next start; none without a port.
  static BlockedOsStartPtr prepare(const services::ScopePtr& scope,
                                   std::function<bool()> stillWanted, const QString& envelope,
                                   const QString& serviceId) {
    const Port& p = port_();
    return p.prepare ? p.prepare(scope, std::move(stillWanted), envelope, serviceId) : nullptr;
  }
  static void markDispatched(const BlockedOsStartPtr& start) {
    if (start && port_().markDispatched) port_().markDispatched(start);
  }
  static channels::EncodableMap configuration(const BlockedOsStartPtr& start) {
    return start && port_().configuration ? port_().configuration(start) : channels::EncodableMap();
  }
  static async::Task<> didReady(BlockedOsStartPtr start) {
    if (!start || !port_().didReady) co_return;
    auto ready = port_().didReady(std::move(start));
    co_await std::move(ready);
  }
  static void retire(const BlockedOsStartPtr& start) {
    if (port_().retire) port_().retire(start);
  }

 private:
  static Port& port_() {
    static Port port;
    return port;
  }
};

}  // namespace tolvan::app
