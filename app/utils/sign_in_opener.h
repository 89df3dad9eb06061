#pragma once

// How a page that needs an account opens the sign-in page on the root
// navigator: true when the user came back signed in, none when no page
// opened. The app root installs it; empty: no sign-in page.

#include <functional>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::app {

using SignInOpener = std::function<async::Task<std::optional<bool>>()>;

inline SignInOpener& signInOpener() {
  static SignInOpener opener;
  return opener;
}

}  // namespace tolvan::app
