#include "app/services/app_host.h"

#include "platform/channels/event_loop_messenger.h"

namespace tolvan::app {

AppHost& AppHost::instance() {
  static AppHost host;
  return host;
}

channels::BinaryMessenger& AppHost::messenger() const {
  if (messenger_) return *messenger_;
  // Never freed: calls may still be answered while statics are torn down.
  static auto* unattached = new channels::EventLoopMessenger();
  return *unattached;
}

void AppHost::set(std::vector<std::string> launchArgs, channels::BinaryMessenger* messenger,
                  channels::BinaryMessenger* appMessenger) {
  launchArgs_ = std::move(launchArgs);
  messenger_ = messenger;
  appMessenger_ = appMessenger;
}

}  // namespace tolvan::app
