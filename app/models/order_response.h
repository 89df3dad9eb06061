// The answer to an order, renewal or subscribe call.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/models/json_read.h"
#include "app/models/shared_store_quote.h"

namespace tolvan::models {

struct OrderResponse {
  bool paid = false;  // needs no payment page
  double bonusAmount = 0;
  double cashAmount = 0;
  std::string clientId;
  std::string invoiceId;
  std::string serviceId;
  std::optional<std::string> paymentUrl;
  std::optional<std::string> storeAccountToken;
  std::optional<SharedStoreQuote> storeQuote;
  std::optional<std::int64_t> recurringSubscriptionId;

  // Throws JsonFormatError when "payment_url" or "store_account_token" is
  // present but no text.
  static OrderResponse fromJson(const Json& object);
  // Leaves "recurring_subscription_id" out, and "store_quote" when absent.
  Json toJson() const;
};

}  // namespace tolvan::models
