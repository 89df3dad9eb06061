/*
 * Keeps one process-wide flag taken from the launch arguments; `changed` goes out only when the
 * flag flips, after the new value is stored.
 */
#include "app/utils/tv_device.h"

#include <algorithm>

namespace tolvan::services {

TvDevice& TvDevice::instance() {
  static TvDevice device;
  return device;
}

bool TvDevice::adoptLaunchArguments(const std::vector<std::string>& args) {
  const bool tv = std::find(args.begin(), args.end(), "--television") != args.end();
  TvDevice& device = instance();
  if (device.tv_ != tv) {
    device.tv_ = tv;
    Q_EMIT device.changed();
  }
  return tv;
}

}  // namespace tolvan::services
