#pragma once

#include <chrono>

namespace orvix::winpolicy {

// How long a running tunnel may be without carriers before the supervisor
// treats it as stalled and restarts it.
inline constexpr std::chrono::seconds StallRestart{60};

}  // namespace orvix::winpolicy
