#include "app/models/ru_closed_answer.h"

namespace tolvan::models {

namespace {

std::vector<localization::CatalogName> namePairs(const Json& object, const char* key) {
  return json::listOf(object, key, [](const Json& e) -> std::optional<localization::CatalogName> {
    auto lang = json::strictText(e, "lang");
    auto name = json::strictText(e, "name");
    if (!lang || !name) return std::nullopt;
    return localization::CatalogName{*lang, *name};
  });
}

}  // namespace

std::optional<RuClosedAlternative> RuClosedAlternative::tryParse(const Json& value) {
  auto groupId = json::strictText(value, "group_id");
  auto packageId = json::strictText(value, "package_id");
  if (!groupId || !packageId) return std::nullopt;
  RuClosedAlternative alternative;
  alternative.groupId = *groupId;
  alternative.packageId = *packageId;
  alternative.cityId = json::strictText(value, "city_id");
  alternative.flag = json::strictText(value, "flag").value_or("");
  alternative.names = namePairs(value, "names");
  alternative.cityNames = namePairs(value, "city_names");
  return alternative;
}

std::string RuClosedAlternative::label(const std::string& lang) const {
  const std::string country =
      localization::localizedCatalogName(names, lang, flag).value_or(json::toUpper(flag));
  auto city = localization::localizedCatalogName(cityNames, lang);
  if (city && !city->empty() && *city != country) return country + " · " + *city;
  return country;
}

std::optional<RuClosedAnswer> RuClosedAnswer::fromResponse(int statusCode, const Json& body) {
  if (statusCode != 409 || !body.is_object()) return std::nullopt;
  if (json::strictText(body, "error_code") != "location_not_open_from_russia") return std::nullopt;
  RuClosedAnswer answer;
  answer.alternatives = json::listOf(body, "alternatives", RuClosedAlternative::tryParse);
  return answer;
}

std::map<std::string, bool> RuClosedAnswer::requestFlags(bool acceptClosed) {
  std::map<std::string, bool> flags{{"ru_open_check", true}};
  if (acceptClosed) flags["accept_closed"] = true;
  return flags;
}

}  // namespace tolvan::models
