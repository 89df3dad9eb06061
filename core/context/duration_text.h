#pragma once

// The standard text of a duration in journal lines and errors: "0s",
// "250ms", "1.5s", "2m0s".

#include <chrono>
#include <string>

namespace orvix {

std::string durationText(std::chrono::nanoseconds d);

}  // namespace orvix
