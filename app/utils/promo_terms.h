// Which promo codes fit a plan term, the chip label of an offer and the
// annual automatic code. Codes beginning "START" are never offered on a
// 12-month term.

#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvan::utils {

// The code trimmed and upper-cased when enabled and not "NONE", else "".
std::string annualAutoPromoCode(const std::string& code, bool enabled);
bool promoHiddenForTerm(const std::string& code, std::optional<int> termMonths);
// "name · CODE", "CODE · −15%" or the code alone.
std::string promoOfferLabel(const nlohmann::ordered_json& offer);
// The offers that fit the term, with the annual code added on a year term.
std::vector<nlohmann::ordered_json> visiblePromoOffers(
    const std::vector<nlohmann::ordered_json>& offers, std::optional<int> termMonths,
    const std::string& annualCode);

}  // namespace tolvan::utils
