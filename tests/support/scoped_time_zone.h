#pragma once

// The process's local time zone set to `zone` (a TZ value) for as long as it
// lives, and put back after: a case that reads local time says which zone it
// needs instead of relying on what a runner set for the whole program.

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tolvan::test {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* was = std::getenv("TZ")) was_ = was;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (was_)
      ::setenv("TZ", was_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> was_;
};

}  // namespace tolvan::test
