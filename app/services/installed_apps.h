// The programs the user can give a route, as the window's program lists them, keyed by
// program key, with their icons.
//
// The window program's listing is the only source of paths: an icon is asked for
// only under a path the window's program listed, so a key from elsewhere (a preset
// saved on another computer, say) never reaches the window's program as a file path.

#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/models/app_route_preset.h"
#include "app/models/installed_app_info.h"
#include "app/utils/shared_task.h"
#include "platform/async/task.h"
#include "platform/channels/encodable_value.h"

namespace tolvan::services {

class AndroidInstalledApps {
 public:
  static constexpr const char* kChannel = "app.tolvanvpn/installed_apps";
  static constexpr int kIconSize = 96;

  AndroidInstalledApps() = delete;

  // Sorted by lower-cased label, one entry per program key; empty on a
  // platform error or without a window program.
  static async::Task<std::vector<models::InstalledAppInfo>> getLaunchableApps();
  // PNG bytes, asked for once per key; none for a key no listing named, a
  // wildcard path, a platform error or no window program.
  static async::Task<std::optional<channels::ByteList>> getAppIcon(std::string key);

  static void resetForTesting();

 private:
  static async::Task<std::optional<channels::ByteList>> fetchIcon_(std::string path);

  static inline std::map<std::string, std::string> pathOfKey_;
  static inline std::map<std::string, SharedTask<std::optional<channels::ByteList>>> icons_;
};

}  // namespace tolvan::services
