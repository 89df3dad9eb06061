#pragma once

// Where app links come from: the link the app was launched with, and the
// stream of later ones (a second launch's arguments that the window's program hands
// over). The shell installs the real source; tests install their own.

#include <QString>
#include <functional>
#include <optional>

namespace tolvan::app {

struct AppLinkSource {
  std::function<std::optional<QString>()> initialLink;
  // Calls `onLink` for every later link, in the order they arrive.
  std::function<void(std::function<void(QString)> onLink)> listen;

  static AppLinkSource& installed() {
    static AppLinkSource source;
    return source;
  }
};

}  // namespace tolvan::app
