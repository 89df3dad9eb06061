#pragma once

// The connection the user last asked for, kept across restarts so that the
// home screen can connect it again at start. Three preference keys written
// and removed together; every operation runs in call order behind the last.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/services/vpn_protocol/vpn_protocol_type.h"
#include "app/utils/shared_task.h"
#include "platform/async/task.h"

namespace tolvan::app {

struct RestoreTarget {
  vpn::VPNProtocolType protocol;
  std::string serviceId;
};

class VpnDesiredState {
 public:
  static constexpr const char* kServiceIdKey = "vpn.desired.service_id";
  static constexpr const char* kProtocolKey = "vpn.desired.protocol";
  static constexpr const char* kSinceKey = "vpn.desired.since_ms";

  // Writes nothing for an empty id, or when `isCurrent` fails by the time its turn comes.
  static async::Task<> remember(std::string serviceId, vpn::VPNProtocolType protocol,
                                std::function<bool()> isCurrent);
  // Whether a service id was stored; `reason` names the caller in the error print.
  static async::Task<bool> forget(std::string reason);
  static async::Task<bool> forgetUnlessListed(std::vector<std::string> serviceIds);
  // None for no record, a record naming no known protocol (removed), or a
  // record a crash left with only some of its keys (removed).
  static async::Task<std::optional<RestoreTarget>> restoreTarget();

  static void resetForTesting() { tail_.reset(); }

 private:
  static inline std::optional<SharedTask<std::monostate>> tail_;
};

}  // namespace tolvan::app
