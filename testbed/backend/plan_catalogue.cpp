/*
 * Builds the shop's country list as JSON from two small price tables. planCatalogue makes one
 * country entry per location, each with a single package, and plans expands a price table into
 * that package's pricing list. The values are made anew on each call and depend on no account.
 */
#include "testbed/backend/plan_catalogue.h"

#include <string>
#include <vector>

#include "testbed/netns/refusing_port.h"

namespace tolvan::testbed {

namespace {

using Json = nlohmann::ordered_json;

// One row of a price table. Prices stay text, so "7.99" reaches the client exactly as written,
// with no rounding through a floating-point number.
struct Term {
  int months;
  const char* price;
  const char* sharedPrice;
};

Json plans(const std::string& prefix, const char* currency, const std::vector<Term>& terms) {
  Json out = Json::array();
  for (const Term& t : terms) {
    // Twelve months are quoted as one year: term "1" with period "year". The others stay in
    // months, so 6 becomes term "6" with period "month". The id keeps the month count either way,
    // as in "de-12m".
    const bool year = t.months == 12;
    const std::string id = prefix + "-" + std::to_string(t.months) + "m";
    out.push_back({{"id", id},
                   {"pricing_id", id},
                   {"price", t.price},
                   {"currency", currency},
                   {"term", year ? "1" : std::to_string(t.months)},
                   {"period", year ? "year" : "month"},
                   {"shared_vpn",
                    {{"price", t.sharedPrice},
                     {"currency", currency},
                     {"available", true},
                     {"auto_renew_available", true},
                     {"trial_available", true},
                     {"max_quantity", 5}}}});
  }
  return out;
}

Json country(const std::string& id, const std::string& flag, const std::string& name,
             const std::string& city, const std::string& cityName, Json pricing) {
  // The same list serves as the package's names and as its city names, so the two cannot differ.
  const Json names = Json::array({{{"lang", "en"}, {"name", cityName}}});
  return {{"id", id},
          {"flag", flag},
          {"mobile_price_group", "standard"},
          {"names", Json::array({{{"lang", "en"}, {"name", name}}})},
          {"recommended", id == "7"},
          {"packages", Json::array({{{"id", "p" + id},
                                     {"names", names},
                                     {"location", city + ".probe.invalid"},
                                     {"city_id", city},
                                     {"city_names", names},
                                     {"ready", 1},
                                     {"probe_url", refusingProbeUrl()},
                                     {"pricing", std::move(pricing)}}})}};
}

}  // namespace

// The port comes from the held socket at run time, so the address can differ between runs and
// should not be written into expected results.
std::string refusingProbeUrl() {
  return "https://127.0.0.1:" + std::to_string(heldRefusingPort()) + "/ping";
}

Json planCatalogue() {
  // Listed longest first, as the service does: the page sorts them itself.
  const std::vector<Term> dollars{
      {12, "59.99", "29.99"}, {6, "35.99", "17.99"}, {3, "19.99", "9.99"}, {1, "7.99", "3.99"}};
  // Must list the same terms as the dollar table if the countries are to offer the same choice;
  // nothing here checks that.
  const std::vector<Term> roubles{
      {12, "5490", "2790"}, {6, "3290", "1690"}, {3, "1790", "890"}, {1, "690", "350"}};
  return Json::array(
      {country("7", "de", "Germany", "fra", "Frankfurt", plans("de", "USD", dollars)),
       country("9", "fi", "Finland", "hel", "Helsinki", plans("fi", "USD", dollars)),
       country("12", "ru", "Russia", "mow", "Moscow", plans("ru", "RUB", roubles))});
}

}  // namespace tolvan::testbed
