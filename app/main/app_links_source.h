#pragma once

// The real app-link source: the launch arguments, and the arguments of later
// launches that the window's program hands over as "onLink" on
// "app.tolvanvpn/app_links".

#include <string>
#include <vector>

namespace tolvan::channels {
class BinaryMessenger;
}

namespace tolvan::app {

inline constexpr const char* kAppLinksChannel = "app.tolvanvpn/app_links";

void installAppLinkSource(const std::vector<std::string>& launchArgs,
                          channels::BinaryMessenger* appMessenger);

}  // namespace tolvan::app
