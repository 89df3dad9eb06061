/*
 * Looks for an argument that is exactly "--television"; each call overwrites the stored flag.
 */
#include "app/features/vpn/tv_device.h"

#include <algorithm>

namespace tolvan::app {

bool TvDevice::adoptLaunchArguments(const std::vector<std::string>& arguments) {
  tv_ = std::find(arguments.begin(), arguments.end(), "--television") != arguments.end();
  return tv_;
}

}  // namespace tolvan::app
