// The short place texts of a service: a title (usually the localized country)
// and a detail of city and user label.

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/models/active_services.h"

namespace tolvan::models {

struct ServiceLocationLabel {
  std::string title;
  std::optional<std::string> city;
  std::optional<std::string> flagCode;  // lower-case, two letters
  std::optional<std::string> label;

  // City and label joined by " · "; none when both are absent.
  std::optional<std::string> detail() const;
  bool operator==(const ServiceLocationLabel&) const = default;
};

// Trims, drops one trailing variant suffix ("Frankfurt-2" → "Frankfurt"), trims again.
std::string cleanLocationName(const std::string& text);

// One label per service, in order; `lang` is the UI language code.
std::vector<ServiceLocationLabel> serviceLocationLabels(const std::vector<ActiveService>& services,
                                                        const std::string& lang);

}  // namespace tolvan::models
