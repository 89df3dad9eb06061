#include "app/services/authentication_attempt.h"

#include "app/services/my_api.h"

namespace tolvan::services {

// isCurrent() sits with the session's other checks (my_api_scope.cpp).

void AuthenticationAttempt::complete() {
  if (isCurrent()) completed = true;
}

void AuthenticationAttempt::cancel() {
  if (!completed && !cancelled) cancelled = true;
}

}  // namespace tolvan::services
