// What a renewal of one service costs and which terms and subscription are offered.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"
#include "app/utils/date_time.h"

namespace tolvan::models {

// One term that can be bought. The limits noted on the members hold for options built by fromJson,
// not for ones filled by hand.
struct RenewalOption {
  std::string pricingId;  // never empty
  std::int64_t term = 1;  // at least 1
  std::string period = "month";
  std::string price;
  std::string currency = "USD";
  std::string paidUntil;

  static std::optional<RenewalOption> fromJson(const Json& object);
  // Term 2 with period "year" gives 24; with any other period the term is returned unchanged, so 3
  // with "month" gives 3.
  std::int64_t months() const { return period == "year" ? term * 12 : term; }
};

struct SubscribeOffer {
  std::vector<RenewalOption> options;  // never empty
  // Unparsed text, possibly empty; startsLater then returns false.
  std::string firstChargeAt;
  std::vector<std::string> methods;
  bool store = false;

  static std::optional<SubscribeOffer> fromJson(const Json& object);
  bool startsLater(const DateTime& now) const;
};

struct ServiceRenewalInfo {
  // Stays true unless the data says otherwise with a boolean.
  bool canPay = true;
  std::string currentPricingId;
  std::string label;
  std::string vpnTier;
  std::string locationName;
  std::string ipv4;
  std::string status;
  std::string paidUntil;
  std::string restoreUntil;
  std::string renewalAction;
  // Plain text here, unlike the integer term of RenewalOption.
  std::string term;
  std::string period;
  std::string price;
  std::string currency;
  std::optional<std::string> totalPrice;
  // May be empty, unlike the options of a SubscribeOffer.
  std::vector<RenewalOption> options;
  std::optional<SubscribeOffer> subscribeOffer;

  static ServiceRenewalInfo fromJson(const Json& object);
  bool isSharedVpn() const { return vpnTier == "shared"; }
};

}  // namespace tolvan::models
