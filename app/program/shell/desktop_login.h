#pragma once

// app.tolvanvpn/desktop_login: start the program at the user's login.

#include <string>
#include <vector>

#include "platform/channels/method_channel.h"
#include "platform/sys/login_item.h"

namespace tolvan::program {

struct DesktopLogin {
  const sys::LoginItem& item;
  std::string programPath;
  std::vector<std::string> launchArgs;
};

void HandleDesktopLoginCall(const channels::MethodCall& call,
                            std::unique_ptr<channels::MethodResult> result,
                            const DesktopLogin& login);

// A launch by the login entry: its exact argument, which starts the window hidden.
bool LaunchedHidden(const std::vector<std::string>& launchArgs);

}  // namespace tolvan::program
