#pragma once

// Which way a purchase is paid: the web gateway or the app store, and why.
// The decision follows the install channel, whether the gateway may be used
// and the store platform; here there is no store, so it is the gateway.

#include <QString>

#include "app/services/install_channel_service.h"

namespace tolvan::app {

enum class CheckoutRoute { gateway, store };
enum class CheckoutReason { storeless, sideload, serverFlag, storeCatalogFailed, storeUnresponsive, store };

struct CheckoutDecision {
  CheckoutRoute route = CheckoutRoute::gateway;
  bool storeFallback = false;
  CheckoutReason reason = CheckoutReason::serverFlag;
  QString analyticsValue() const {
    return route == CheckoutRoute::gateway ? QStringLiteral("gateway") : QStringLiteral("store");
  }
  bool operator==(const CheckoutDecision&) const = default;
};

inline CheckoutDecision resolveCheckoutRoute(services::InstallChannel channel, bool gatewayAllowed,
                                             services::StorePlatform platform,
                                             bool storeCatalogFailed = false,
                                             bool storeUnresponsive = false) {
  using services::InstallChannel;
  using services::StorePlatform;
  if (channel == InstallChannel::developerId)
    return {CheckoutRoute::gateway, false, CheckoutReason::storeless};
  if (platform == StorePlatform::play && channel == InstallChannel::sideload)
    return {CheckoutRoute::gateway, true, CheckoutReason::sideload};
  if (!gatewayAllowed) return {CheckoutRoute::store, false, CheckoutReason::store};
  const CheckoutReason reason = storeUnresponsive    ? CheckoutReason::storeUnresponsive
                                : storeCatalogFailed ? CheckoutReason::storeCatalogFailed
                                                     : CheckoutReason::serverFlag;
  return {CheckoutRoute::gateway, platform == StorePlatform::play && !storeUnresponsive, reason};
}

// The reason as analytics name it: "storeless", "server_flag", "store_catalog_failed" …
inline QString checkoutReasonText(CheckoutReason reason) {
  switch (reason) {
    case CheckoutReason::storeless:
      return QStringLiteral("storeless");
    case CheckoutReason::sideload:
      return QStringLiteral("sideload");
    case CheckoutReason::serverFlag:
      return QStringLiteral("server_flag");
    case CheckoutReason::storeCatalogFailed:
      return QStringLiteral("store_catalog_failed");
    case CheckoutReason::storeUnresponsive:
      return QStringLiteral("store_unresponsive");
    case CheckoutReason::store:
      break;
  }
  return QStringLiteral("store");
}

}  // namespace tolvan::app
