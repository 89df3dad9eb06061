#include "app/services/service_place.h"

#include "app/models/service_location_label.h"
#include "app/services/my_api.h"

#include <utility>

namespace tolvan::models {

ServicePlace ServicePlace::resolve(const std::string& lang, const std::string& locationName,
                                   const std::string& country, const std::string& flag,
                                   const std::string& location) {
  std::optional<std::string> code;
  for (const std::string* candidate : {&flag, &country}) {
    const std::string trimmed = json::trim(*candidate);
    if (trimmed.size() == 2) {
      code = json::toLower(trimmed);
      break;
    }
  }
  if (!code) code = localization::countryCodeForEnglishName(country);
  std::optional<std::string> countryName =
      code ? localization::countryNameForCode(*code, lang) : std::nullopt;
  if (!countryName && json::trim(country).size() > 2) countryName = json::trim(country);
  const std::string cleaned = cleanLocationName(locationName);
  std::optional<std::string> city = ServicePlaceCatalog::cityName(cleaned, lang, location);
  if (!city && !cleaned.empty()) city = cleaned;
  if (countryName && !countryName->empty()) {
    if (city && json::toLower(*city) == json::toLower(*countryName)) city.reset();
    return {*countryName, city, code};
  }
  if (city) return {*city, std::nullopt, code};
  if (code) return {json::toUpper(*code), std::nullopt, code};
  return {"VPN", std::nullopt, code};
}

std::optional<std::string> ServicePlaceCatalog::cityName(const std::string& name,
                                                         const std::string& lang,
                                                         const std::string& slug) {
  const Pairs* pairs = nullptr;
  if (auto it = bySlug_.find(json::toLower(json::trim(slug))); it != bySlug_.end()) {
    pairs = &it->second;
  } else if (auto e = byEnglish_.find(json::toLower(json::trim(name))); e != byEnglish_.end()) {
    pairs = &e->second;
  }
  if (pairs == nullptr) return std::nullopt;
  auto localized = localization::localizedCatalogName(*pairs, lang);
  if (!localized) return std::nullopt;
  return cleanLocationName(*localized);
}

int ServicePlaceCatalog::learn(const std::vector<VpnCountry>& countries) {
  for (const auto& country : countries) {
    for (const auto& package : country.packages) {
      std::vector<VpnNameModel> names = package.cityNames;
      if (names.empty()) {
        for (const auto& n : package.names) names.push_back({n.lang, cleanCityName(n.name)});
      }
      Pairs pairs;
      for (const auto& n : names) {
        std::string trimmed = json::trim(n.name);
        if (!trimmed.empty()) pairs.emplace_back(n.lang, std::move(trimmed));
      }
      if (pairs.empty()) continue;
      const std::string slug = json::toLower(json::trim(package.location.value_or("")));
      if (!slug.empty()) bySlug_[slug] = pairs;
      for (const auto& [lang, name] : pairs) {
        if (json::toLower(lang).starts_with("en")) {
          byEnglish_[json::toLower(cleanLocationName(name))] = pairs;
        }
      }
    }
  }
  ++revision_;
  for (const auto& listener : std::vector(listeners_)) listener(revision_);
  return revision_;
}

void ServicePlaceCatalog::setSource(std::function<bool()> signedIn, PackageLoader load) {
  signedIn_ = std::move(signedIn);
  load_ = std::move(load);
}

void ServicePlaceCatalog::addRevisionListener(std::function<void(int)> listener) {
  listeners_.push_back(std::move(listener));
}

async::Task<> ServicePlaceCatalog::warm() {
  if (!load_) services::MyAPI::wirePlaceCatalog();
  if (loaded_ || !load_ || !signedIn_ || !signedIn_()) co_return;
  auto waiter = async::Completer<>::create();
  waiters_.push_back(waiter);
  if (!loading_) {
    loading_ = true;
    async::detach(runLoad());
  }
  co_await *waiter;
}

async::Task<> ServicePlaceCatalog::runLoad() {
  std::optional<std::vector<VpnCountry>> countries;
  try {
    countries = co_await load_();
  } catch (...) {
    // A failed load is forgotten; a later warm() tries again.
  }
  loading_ = false;
  if (countries) {
    learn(*countries);
    loaded_ = true;
  }
  for (const auto& waiter : std::exchange(waiters_, {})) waiter->complete();
}

void ServicePlaceCatalog::resetForTest() {
  bySlug_.clear();
  byEnglish_.clear();
  revision_ = 0;
  loading_ = false;
  loaded_ = false;
  signedIn_ = nullptr;
  load_ = nullptr;
  waiters_.clear();
  listeners_.clear();
}

}  // namespace tolvan::models
