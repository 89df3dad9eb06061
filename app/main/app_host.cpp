#include "app/main/app_host.h"

namespace tolvan::app {

AppHost& AppHost::instance() {
  static AppHost host;
  return host;
}

void AppHost::set(std::vector<std::string> launchArgs, channels::BinaryMessenger* messenger) {
  launchArgs_ = std::move(launchArgs);
  messenger_ = messenger;
}

}  // namespace tolvan::app
