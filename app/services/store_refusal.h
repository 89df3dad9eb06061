#pragma once

// A store's refusal of a purchase, and what to do about it: offer the web
// site, or ask the server first to allow the web checkout.

#include <QString>
#include <chrono>
#include <optional>

namespace tolvan::services {

struct StoreRefusal {
  QString reason;  // "launch_refused", "platform_exception", "stream_error" or "canceled"
  std::optional<QString> detail;
  std::chrono::milliseconds elapsed{0};

  bool storeSaysUnavailable() const;
  bool shouldAskServer(bool gatewayAllowed) const;
  bool shouldOfferSite(bool gatewayAllowed) const;
};

struct StoreRefusalOutcome {
  bool offerSite = false;
  bool gatewayAllowed = false;
  bool askServer = false;
  bool operator==(const StoreRefusalOutcome&) const = default;
};

StoreRefusalOutcome resolveStoreRefusal(const StoreRefusal& refusal, bool gatewayAllowed);

}  // namespace tolvan::services
