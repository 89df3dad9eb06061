#pragma once

// The shop's catalogue: countries whose packages sell 1, 3, 6 and 12 months,
// in US dollars outside Russia and in roubles inside it, each plan with the
// shared tier's quote.

#include <nlohmann/json.hpp>

namespace tolvan::testbed {

nlohmann::ordered_json planCatalogue();

}  // namespace tolvan::testbed
