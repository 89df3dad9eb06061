/*
 * One AppHost, made on first use, takes over the launch arguments and keeps plain pointers to
 * messengers it does not own.
 */
#include "app/main/app_host.h"

namespace tolvan::app {

AppHost& AppHost::instance() {
  static AppHost host;
  return host;
}

void AppHost::set(std::vector<std::string> launchArgs, channels::BinaryMessenger* messenger,
                  channels::BinaryMessenger* appMessenger) {
  launchArgs_ = std::move(launchArgs);
  messenger_ = messenger;
  appMessenger_ = appMessenger;
}

}  // namespace tolvan::app
