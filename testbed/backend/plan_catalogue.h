#pragma once

// The shop's catalogue: countries whose packages sell 1, 3, 6 and 12 months,
// in US dollars outside Russia and in roubles inside it, each plan with the
// shared tier's quote.

#include <nlohmann/json.hpp>
#include <string>

namespace tolvan::testbed {

nlohmann::ordered_json planCatalogue();

// The packages' probe address: a loopback port this process holds bound and
// never listens on, so a probe is refused at once, where a made-up name sent
// the client's lookup to the system's resolver.
std::string refusingProbeUrl();

}  // namespace tolvan::testbed
