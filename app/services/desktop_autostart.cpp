#include "app/services/desktop_autostart.h"

#include <stdexcept>

#include "app/services/app_host.h"
#include "platform/async/channel_call.h"

namespace tolvan::services {

namespace {
channels::BinaryMessenger& programMessenger() {
  return DesktopAutostart::messenger ? DesktopAutostart::messenger()
                                     : app::AppHost::instance().messenger();
}
}  // namespace

async::Task<bool> DesktopAutostart::isEnabled() {
  const channels::MethodChannel channel(programMessenger(), kChannel);
  const channels::EncodableValue reply = co_await async::invokeMethod(channel, "enabled");
  const bool* flag = reply.getIf<bool>();
  co_return flag != nullptr&&* flag;
}

async::Task<> DesktopAutostart::apply(bool enabled) {
  {
    const channels::MethodChannel channel(programMessenger(), kChannel);
    channels::EncodableMap args{
        {channels::EncodableValue("enabled"), channels::EncodableValue(enabled)}};
    (void)co_await async::invokeMethod(channel, "setEnabled",
                                       channels::EncodableValue(std::move(args)));
  }
  const bool now = co_await isEnabled();
  if (now != enabled) throw std::runtime_error("Login startup did not change");
}

}  // namespace tolvan::services
