/*
 * Filters, labels and completes lists of promo offers held as JSON. Codes are compared trimmed and
 * upper-cased, while labels and kept offers show the code as given. On a 12-month term the filter
 * drops the START codes, then appends the annual code unless a kept offer already has it.
 */
#include "app/utils/promo_terms.h"

#include <algorithm>
#include <cctype>

namespace tolvan::utils {
namespace {

using Json = nlohmann::ordered_json;

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Gives "" for a non-object, a missing key or null; a number such as 15 becomes "15".
std::string textOf(const Json& offer, const char* key) {
  if (!offer.is_object()) return {};
  const auto it = offer.find(key);
  if (it == offer.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string normalCode(const Json& offer) {
  return upper(trimmed(textOf(offer, "code")));
}

bool startsWithStart(const std::string& normal) {
  return normal.rfind("START", 0) == 0;
}

}  // namespace

std::string annualAutoPromoCode(const std::string& code, bool enabled) {
  if (!enabled) return {};
  const std::string c = upper(trimmed(code));
  return c == "NONE" ? std::string() : c;
}

bool promoHiddenForTerm(const std::string& code, std::optional<int> termMonths) {
  // An empty term is unequal to 12, so an unknown term hides nothing.
  return termMonths == 12 && startsWithStart(upper(trimmed(code)));
}

std::string promoOfferLabel(const Json& offer) {
  const std::string code = textOf(offer, "code");
  const std::string name = trimmed(textOf(offer, "name"));
  // A name that only repeats the code is passed over: code "SAVE15" with name "save15" goes on to
  // the percent form.
  if (!name.empty() && upper(name) != upper(code)) return name + " \u00B7 " + code;
  if (offer.is_object()) {
    const auto percent = offer.find("percent");
    if (percent != offer.end() && percent->is_number() && percent->get<double>() > 0) {
      return code + " \u00B7 \u2212" + percent->dump() + "%";
    }
  }
  return code;
}

std::vector<Json> visiblePromoOffers(const std::vector<Json>& offers, std::optional<int> termMonths,
                                     const std::string& annualCode) {
  const bool year = termMonths == 12;
  std::vector<Json> kept;
  for (const Json& offer : offers) {
    if (year && startsWithStart(normalCode(offer))) continue;
    kept.push_back(offer);
  }
  if (!year || annualCode.empty()) return kept;
  for (const Json& offer : kept) {
    // annualCode is compared as it stands, so it must come trimmed and upper-cased, as
    // annualAutoPromoCode returns it.
    if (normalCode(offer) == annualCode) return kept;
  }
  Json added = {{"code", annualCode}};
  // The percent is the code's last one or two digits.
  size_t digits = 0;
  while (digits < 2 && digits < annualCode.size() &&
         std::isdigit(static_cast<unsigned char>(annualCode[annualCode.size() - 1 - digits])))
    ++digits;
  // "YEAR20" gives 20 and "SAVE5" gives 5; a code ending in a letter gets no percent.
  if (digits > 0) added["percent"] = std::stoi(annualCode.substr(annualCode.size() - digits));
  kept.push_back(std::move(added));
  return kept;
}

}  // namespace tolvan::utils
