#pragma once

// One sign-in attempt, as the session checks see it. The sign-in flows own
// the attempt (begin, cancel, complete); here are the fields its check reads.

#include <QString>
#include <optional>

namespace tolvan::services {

struct AuthenticationAttempt {
  int authGeneration = 0;    // MyAPI::authGeneration after the attempt raised it
  int accountRevision = 0;   // the live revision at the start, then the one it adopted
  std::optional<QString> accessToken;  // the live token at the start, then the adopted one
  bool cancelled = false;

  // Not cancelled, and the live generation, revision and token are still the attempt's.
  bool isCurrent() const;
};

}  // namespace tolvan::services
