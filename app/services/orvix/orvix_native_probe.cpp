#include <QDebug>
#include <memory>

#include "app/services/orvix/orvix_vpn_protocol.h"
#include "platform/async/channel_call.h"

namespace tolvan::orvix {

namespace core_calls = channels::core_calls;

async::Task<bool> OrvixVPNProtocol::nativeAvailable() {
  // The call holds its channel, so an answer after the caller gave up finds it alive.
  auto channel = orvixCoreChannel();
  try {
    const channels::EncodableValue reply =
        co_await async::invokeMethod(*channel, core_calls::kCapabilities);
    bool usable = false;
    if (const auto* map = reply.getIf<channels::EncodableMap>()) {
      const auto wire = map->find(channels::EncodableValue(core_calls::reply::kWireMajor));
      const auto adapter = map->find(channels::EncodableValue(core_calls::reply::kPacketAdapter));
      usable = wire != map->end() && wire->second.isInteger() && wire->second.longValue() == 1 &&
               adapter != map->end() && adapter->second == channels::EncodableValue(true);
    }
    nativeUnavailable_ = !usable;
    co_return usable;
  } catch (const channels::MissingPluginException&) {
    nativeUnavailable_ = true;
  } catch (const std::exception& e) {
    qDebug("[ORVIX] capabilities failed: %s", e.what());
  }
  co_return false;
}

async::Task<void> OrvixVPNProtocol::settleAlwaysOnForgetDebt(QString) {
  co_return;
}

}  // namespace tolvan::orvix
