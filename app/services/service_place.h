// Place titles for records that carry only loose texts (a location name, a
// flag, a country name, a slug), backed by city names learned from the
// package catalogue.

#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/localization/country_names.h"
#include "app/models/vpn_package_model.h"
#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::models {

struct ServicePlace {
  std::string primary;
  std::optional<std::string> secondary;
  std::optional<std::string> countryCode;  // lower-case

  static ServicePlace resolve(const std::string& lang, const std::string& locationName,
                              const std::string& country = {}, const std::string& flag = {},
                              const std::string& location = {});
  std::string title() const { return secondary ? primary + " · " + *secondary : primary; }
};

// City names in every language, learned once from the package list.
// Places resolved before the load show their fallbacks and improve when pages
// rebuild on a new revision.
class ServicePlaceCatalog {
 public:
  // The package list, none when the request gave no data.
  using PackageLoader = std::function<async::Task<std::optional<std::vector<VpnCountry>>>()>;

  // Whether an access token is held, and the request. Unless set first, the
  // first warm() takes the API client's (MyAPI::wirePlaceCatalog).
  static void setSource(std::function<bool()> signedIn, PackageLoader load);
  // Starts the load when signed in and none is pending or done; callers
  // during a load share it. A failed or empty load lets a later warm() retry.
  static async::Task<> warm();
  static void addRevisionListener(std::function<void(int)> listener);

  static std::optional<std::string> cityName(const std::string& name, const std::string& lang,
                                             const std::string& slug);
  // Stores the cities of `countries`; returns the new revision.
  static int learn(const std::vector<VpnCountry>& countries);
  static int revision() { return revision_; }
  static void resetForTest();

 private:
  using Pairs = std::vector<localization::CatalogName>;
  static inline std::map<std::string, Pairs> bySlug_;
  static inline std::map<std::string, Pairs> byEnglish_;
  static inline int revision_ = 0;
  static inline bool loading_ = false;
  static inline bool loaded_ = false;
  static inline std::function<bool()> signedIn_;
  static inline PackageLoader load_;
  static inline std::vector<std::shared_ptr<async::Completer<>>> waiters_;
  static inline std::vector<std::function<void(int)>> listeners_;

  static async::Task<> runLoad();
};

}  // namespace tolvan::models
