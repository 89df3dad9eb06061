#pragma once

// The free tier's entry of the home list: one service with the id
// "free:saved", built on the device from the free configuration and the
// chosen free location, never cached and never sent to the server.

#include <optional>
#include <string>
#include <vector>

#include "app/models/active_services.h"
#include "app/models/free_vpn_location.h"
#include "app/models/json_read.h"

namespace tolvan::app {

inline constexpr const char* kFreeSavedServiceId = "free:saved";

// The city ids of a usable free configuration: one or two positive ids
// without repeats, and a domestic country code of two capital letters.
std::optional<std::vector<long long>> usableFreeCityIds(const models::Json& config);

// The entry for the chosen location (none: "FREE" without flag) under the
// capabilities' limits (null: no renewal date).
models::ActiveService freeSavedService(const std::optional<models::FreeVpnLocation>& location,
                                       const models::Json& limits);

}  // namespace tolvan::app
