#pragma once

// What the home page lends the free test: its sign-in pages, its add-a-VPN
// flow, its reload and its own VPNs. The home hooks and every flow
// controller call the page only through these.

#include <QString>
#include <functional>

#include "platform/async/task.h"

namespace tolvan::app {

struct NopayHomeCallbacks {
  // The sign-up page when `signUp`, else the sign-in page; then a reset and reload.
  std::function<async::Task<>(bool signUp)> openSignIn;
  // The sign-in page starting the named provider's sign-in at once.
  std::function<async::Task<>(QString autoStart)> openSignInAutoStart;
  std::function<async::Task<>()> addNewServer;
  std::function<async::Task<>()> resetAndReload;
  std::function<int()> ownVpnCount;
  // True when the home page ends connected to the account's own VPN.
  std::function<async::Task<bool>()> connectOwn;
  std::function<bool()> hasFreeVpn;
  // Whether the user is signed in; false when none.
  std::function<bool()> signedIn;
};

}  // namespace tolvan::app
