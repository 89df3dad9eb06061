#pragma once

// Signing in and out as the reminder tests need it: a new token and a new
// account revision, as the session does.

#include <string>

#include "app/services/my_api.h"
#include "tests/app/services/support/test_tokens.h"

namespace tolvan::app::testing {

inline void signIn(const std::string& owner) {
  static int n = 0;
  services::MyAPI::accessToken = ::tolvan::testing::tokenFor(owner, ++n);
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
}

inline void signOut() {
  services::MyAPI::accessToken.reset();
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
}

}  // namespace tolvan::app::testing
