/*
 * Judges whether a sign-in attempt may still act by comparing the generation, revision and token
 * it holds with MyAPI's present ones.
 */
#include "app/services/authentication_attempt.h"

#include "app/services/my_api.h"

namespace tolvan::services {

bool AuthenticationAttempt::isCurrent() const {
  return !cancelled && authGeneration == MyAPI::authGeneration &&
         accountRevision == MyAPI::accountRevision().value() && accessToken == MyAPI::accessToken;
}

void AuthenticationAttempt::complete() {
  if (isCurrent()) completed = true;
}

// Does nothing once the attempt is completed, so the two flags exclude each other here.
void AuthenticationAttempt::cancel() {
  if (!completed && !cancelled) cancelled = true;
}

}  // namespace tolvan::services
