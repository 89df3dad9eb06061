#pragma once

// The round trip shown beside a test's place on the change-location page,
// and the probe its background refresh measures those places with.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/features/best_location/location_probe.h"
#include "app/features/best_location/location_rtt_label.h"
#include "app/features/nopay/settings/nopay_location_source.h"

namespace tolvan::nopay {

class NopayRttLabel {
 public:
  static std::optional<best_location::RttLabelView> of(const NopayLocationSource& source,
                                                       const models::VpnCountry& country,
                                                       const models::VpnCity* city);
  // A new probe for one refresh run, with the action that closes it.
  static std::pair<std::function<void()>, std::shared_ptr<best_location::LocationProbe>> probe();
};

}  // namespace tolvan::nopay
