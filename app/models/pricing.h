// One price plan of a package and the shared-tier quote that may ride on it.
// The catalogue stores and writes both back, so toJson keeps every field and
// key order.

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/models/json_read.h"

namespace tolvan::models {

struct SharedVpnQuote {
  std::string price;
  std::string currency;
  bool available = false;
  bool autoRenewAvailable = false;
  std::int64_t maxClients = 10;
  std::map<std::string, std::string> storeProductIds;
  std::map<std::string, bool> storeAvailableByPlatform;
  bool trialAvailable = false;
  std::int64_t maxQuantity = 1;  // 1..20
  std::map<std::string, bool> storeSubscriptionAvailableByPlatform;
  std::map<std::string, bool> storeQuantityAvailableByPlatform;

  // Throws JsonFormatError when "store_available_by_platform" or
  // "store_product_ids" is neither an object nor null.
  static SharedVpnQuote fromJson(const Json& object);
  Json toJson() const;
  bool operator==(const SharedVpnQuote&) const = default;
};

struct Pricing {
  std::optional<SharedVpnQuote> sharedVpn;
  std::string id;
  std::string price;
  std::string currency;
  std::string term;
  std::string period;
  std::string pricingId;

  // Throws JsonFormatError when one of the text keys has another type; the
  // package that holds the price fails with it.
  static Pricing fromJson(const Json& object);
  Json toJson() const;
  // This plan at the shared tier's price; only for prices with a quote.
  Pricing forSharedVpn() const;
  bool operator==(const Pricing&) const = default;
};

}  // namespace tolvan::models
