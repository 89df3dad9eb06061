#include "app/models/vpn_package_model.h"

#include <algorithm>

#include "app/localization/translations.h"

namespace tolvan::models {

namespace {

std::vector<VpnNameModel> nameList(const Json& object, const char* key) {
  std::vector<VpnNameModel> out;
  const Json* list = json::present(object, key);
  if (list == nullptr) return out;
  if (!list->is_array()) throw JsonFormatError(std::string("catalogue: ") + key);
  for (const Json& element : *list) {
    if (!element.is_object()) throw JsonFormatError(std::string("catalogue: ") + key);
    out.push_back(VpnNameModel::fromJson(element));
  }
  return out;
}

Json namesJson(const std::vector<VpnNameModel>& names) {
  Json out = Json::array();
  for (const auto& name : names) out.push_back(name.toJson());
  return out;
}

std::string requiredText(const Json& object, const char* key) {
  const Json* value = json::present(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) throw JsonFormatError(std::string("catalogue: ") + key);
  return value->get<std::string>();
}

std::optional<VpnPackage> pickDefault(std::vector<VpnPackage> offered,
                                      const std::optional<std::string>& defaultId) {
  if (defaultId) {
    for (const auto& package : offered) {
      if (package.id == *defaultId) return package;
    }
  }
  if (offered.empty()) return std::nullopt;
  std::stable_sort(offered.begin(), offered.end(), [](const VpnPackage& a, const VpnPackage& b) {
    const std::int64_t scoreA = a.ready - a.queue, scoreB = b.ready - b.queue;
    if (scoreA != scoreB) return scoreA > scoreB;
    return json::parseDecimal(a.id).value_or(0) < json::parseDecimal(b.id).value_or(0);
  });
  return offered.front();
}

std::string collapseWhitespace(const std::string& text) {
  std::string out;
  bool inSpace = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (space) {
      if (!inSpace) out += ' ';
    } else {
      out += c;
    }
    inSpace = space;
  }
  return out;
}

}  // namespace

VpnNameModel VpnNameModel::fromJson(const Json& object) {
  return {requiredText(object, "lang"), requiredText(object, "name")};
}

Json VpnNameModel::toJson() const {
  Json out = Json::object();
  out["lang"] = lang;
  out["name"] = name;
  return out;
}

// Drops a variant number at the end ("Frankfurt-2", "Oslo 3") with the blanks,
// dashes and underscores before it. One pass from the end: server names are
// outside text, and a pattern engine's backtracking grew with their length.
std::string cleanCityName(const std::string& text) {
  const std::string name = json::trim(text);
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const auto isSeparator = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '_' ||
           c == '-';
  };
  size_t end = name.size();
  while (end > 0 && isDigit(name[end - 1])) --end;
  if (end == name.size()) return name;
  size_t start = end;
  while (start > 0 && isSeparator(name[start - 1])) --start;
  if (start == end) return name;
  return json::trim(std::string_view(name).substr(0, start));
}

std::vector<localization::CatalogName> catalogNames(const std::vector<VpnNameModel>& names) {
  std::vector<localization::CatalogName> out;
  for (const auto& n : names) out.emplace_back(n.lang, n.name);
  return out;
}

VpnPackage VpnPackage::fromJson(const Json& object) {
  VpnPackage p;
  p.id = json::text(object, "id");
  p.location = json::optionalText(object, "location");
  p.rawCityId = json::optionalText(object, "city_id");
  p.cityNames = nameList(object, "city_names");
  p.ready = json::integer(object, "ready", 0);
  p.queue = json::integer(object, "queue", 0);
  p.ruWarning = json::isTrue(object, "ru_warning");
  p.ruReach = json::strictText(object, "ru_reach");
  p.probeUrl = json::optionalText(object, "probe_url");
  p.names = nameList(object, "names");
  if (const Json* pricing = json::present(object, "pricing")) {
    if (!pricing->is_array()) throw JsonFormatError("catalogue: pricing");
    for (const Json& plan : *pricing) {
      if (!plan.is_object()) throw JsonFormatError("catalogue: pricing");
      p.pricing.push_back(Pricing::fromJson(plan));
    }
  }
  return p;
}

Json VpnPackage::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["names"] = namesJson(names);
  Json plans = Json::array();
  for (const auto& plan : pricing) plans.push_back(plan.toJson());
  out["pricing"] = std::move(plans);
  json::putIfPresent(out, "location", location);
  out["city_id"] = cityId();
  out["city_names"] = namesJson(displayCityNames());
  out["ready"] = ready;
  out["queue"] = queue;
  if (ruWarning) out["ru_warning"] = true;
  json::putIfPresent(out, "ru_reach", ruReach);
  json::putIfPresent(out, "probe_url", probeUrl);
  return out;
}

std::string VpnPackage::cityId() const {
  if (rawCityId && !rawCityId->empty()) return *rawCityId;
  std::string name;
  auto english = std::find_if(names.begin(), names.end(), [](const VpnNameModel& n) {
    return json::toLower(n.lang).starts_with("en");
  });
  if (english != names.end()) {
    name = english->name;
  } else if (!names.empty()) {
    name = names.front().name;
  } else if (location) {
    name = *location;
  } else {
    name = id;
  }
  return json::toLower(collapseWhitespace(cleanCityName(name)));
}

std::vector<VpnNameModel> VpnPackage::displayCityNames() const {
  if (!cityNames.empty()) return cityNames;
  std::vector<VpnNameModel> out;
  for (const auto& n : names) out.push_back({n.lang, cleanCityName(n.name)});
  return out;
}

std::optional<VpnPackage> VpnCity::defaultPackage() const {
  std::vector<VpnPackage> offered;
  for (const auto& p : packages) {
    if (p.isOffered()) offered.push_back(p);
  }
  return pickDefault(std::move(offered), defaultPackageId);
}

std::string VpnCity::displayName(const std::string& lang) const {
  return localization::localizedCatalogName(catalogNames(names), lang).value_or(cityId);
}

std::optional<VpnCountry> VpnCountry::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  try {
    VpnCountry c;
    c.id = json::text(value, "id");
    c.flag = requiredText(value, "flag");
    c.mobilePriceGroup = requiredText(value, "mobile_price_group");
    c.defaultPackageId = json::optionalText(value, "default_package_id");
    c.recommended = json::isTrue(value, "recommended");
    c.ruWarning = json::isTrue(value, "ru_warning");
    c.ruReach = json::strictText(value, "ru_reach");
    c.clientCountry = json::isTrue(value, "client_country");
    c.names = nameList(value, "names");
    if (const Json* packages = json::present(value, "packages")) {
      if (!packages->is_array()) throw JsonFormatError("catalogue: packages");
      for (const Json& package : *packages) {
        if (!package.is_object()) throw JsonFormatError("catalogue: packages");
        c.packages.push_back(VpnPackage::fromJson(package));
      }
    }
    return c;
  } catch (const JsonFormatError&) {
    return std::nullopt;
  }
}

Json VpnCountry::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["flag"] = flag;
  out["mobile_price_group"] = mobilePriceGroup;
  json::putIfPresent(out, "default_package_id", defaultPackageId);
  if (recommended) out["recommended"] = true;
  if (ruWarning) out["ru_warning"] = true;
  json::putIfPresent(out, "ru_reach", ruReach);
  if (clientCountry) out["client_country"] = true;
  out["names"] = namesJson(names);
  Json list = Json::array();
  for (const auto& p : packages) list.push_back(p.toJson());
  out["packages"] = std::move(list);
  return out;
}

std::vector<VpnCity> VpnCountry::cities() const {
  std::vector<VpnCity> out;
  for (const auto& package : packages) {
    if (!package.isOffered()) continue;
    const std::string city = package.cityId();
    auto it =
        std::find_if(out.begin(), out.end(), [&](const VpnCity& c) { return c.cityId == city; });
    if (it == out.end()) {
      out.push_back({city, package.displayCityNames(), {package}, defaultPackageId});
    } else {
      it->packages.push_back(package);
    }
  }
  return out;
}

std::optional<VpnPackage> VpnCountry::defaultPackage() const {
  std::vector<VpnPackage> offered;
  for (const auto& p : packages) {
    if (p.isOffered()) offered.push_back(p);
  }
  return pickDefault(std::move(offered), defaultPackageId);
}

std::optional<VpnCity> VpnCountry::defaultCity() const {
  auto package = defaultPackage();
  if (!package) return std::nullopt;
  for (const auto& city : cities()) {
    for (const auto& p : city.packages) {
      if (p.id == package->id) return city;
    }
  }
  return std::nullopt;
}

bool VpnCountry::isRussia() const {
  return json::toLower(json::trim(flag)) == "ru";
}

bool VpnCountry::worksFromRussia() const {
  return !isRussia() && (ruReach == "ok" || ruReach == "partial");
}

bool VpnCountry::cityWorksFromRussia(const std::optional<VpnPackage>& package) const {
  if (isRussia() || !package || package->ruWarning) return false;
  return package->worksFromRussia();
}

std::string VpnCountry::displayName(const std::string& lang) const {
  if (auto name = localization::localizedCatalogName(catalogNames(names), lang, flag)) return *name;
  return app::tr("no_name").toStdString();
}

}  // namespace tolvan::models
