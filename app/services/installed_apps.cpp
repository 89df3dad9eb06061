/*
 * Lists launchable programs and fetches their icons over a method channel. The list call replaces
 * each path with a program key and remembers the path behind it, which getAppIcon needs, so a key
 * not yet listed has no icon. Icon fetches are kept per key and shared by their callers. A
 * platform error or a missing plugin gives an empty list or no icon, not an exception.
 */
#include "app/services/installed_apps.h"

#include <algorithm>
#include <set>

#include "app/services/app_host.h"
#include "platform/async/channel_call.h"

namespace tolvan::services {

namespace {

using channels::EncodableValue;

models::Json toJson(const EncodableValue& value) {
  if (const auto* text = value.getIf<std::string>()) return *text;
  if (value.isInteger()) return value.longValue();
  if (const auto* number = value.getIf<double>()) return *number;
  if (const auto* flag = value.getIf<bool>()) return *flag;
  // Any other type, a list or a map for example, becomes null.
  return nullptr;
}

// "packageName" and "label" of one listed map, as InstalledAppInfo reads them.
models::Json entryOf(const channels::EncodableMap& map) {
  models::Json out = models::Json::object();
  for (const char* key : {"packageName", "label"}) {
    auto it = map.find(EncodableValue(key));
    // An absent key stays absent in the result instead of becoming null.
    if (it != map.end()) out[key] = toJson(it->second);
  }
  return out;
}

channels::MethodChannel channel() {
  return channels::MethodChannel(app::AppHost::instance().messenger(),
                                 AndroidInstalledApps::kChannel);
}

}  // namespace

async::Task<std::vector<models::InstalledAppInfo>> AndroidInstalledApps::getLaunchableApps() {
  EncodableValue reply;
  try {
    const auto ch = channel();
    reply = co_await async::invokeMethod(ch, "getLaunchableApps");
  } catch (const channels::PlatformException&) {
    co_return std::vector<models::InstalledAppInfo>{};
  } catch (const channels::MissingPluginException&) {
    co_return std::vector<models::InstalledAppInfo>{};
  }
  std::vector<models::InstalledAppInfo> apps;
  std::set<std::string> seen;
  if (const auto* list = reply.getIf<channels::EncodableList>()) {
    for (const EncodableValue& element : *list) {
      const auto* map = element.getIf<channels::EncodableMap>();
      // One malformed element is passed over without losing the rest of the list.
      if (map == nullptr) continue;
      models::InstalledAppInfo info = models::InstalledAppInfo::fromMap(entryOf(*map));
      if (info.packageName.empty()) continue;
      const std::string path = info.packageName;
      // Several paths may share one key. The first entry supplies the label shown, while
      // pathOfKey_ keeps the last path, which the icon is then fetched from.
      info.packageName = models::programKey(path);
      pathOfKey_[info.packageName] = path;  // the later path of a shared key
      if (seen.insert(info.packageName).second) apps.push_back(std::move(info));
    }
  }
  // Labels sort without regard to case, and equal ones keep the order of the reply.
  std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) {
    return models::json::toLower(a.label) < models::json::toLower(b.label);
  });
  co_return apps;
}

// The path is taken by value so that the coroutine owns it across the wait, whatever happens to
// pathOfKey_.
async::Task<std::optional<channels::ByteList>> AndroidInstalledApps::fetchIcon_(std::string path) {
  try {
    channels::EncodableMap arguments{{EncodableValue("packageName"), EncodableValue(path)},
                                     {EncodableValue("size"), EncodableValue(kIconSize)}};
    const auto ch = channel();
    const EncodableValue reply = co_await async::invokeMethod(ch, "getAppIcon", arguments);
    // A reply that is not a byte list falls through to none, as the two caught errors do.
    if (const auto* bytes = reply.getIf<channels::ByteList>()) co_return *bytes;
  } catch (const channels::PlatformException&) {
  } catch (const channels::MissingPluginException&) {
  }
  co_return std::nullopt;
}

async::Task<std::optional<channels::ByteList>> AndroidInstalledApps::getAppIcon(std::string key) {
  const auto path = pathOfKey_.find(key);
  // A path holding "*" gets none without a call to the platform.
  if (path == pathOfKey_.end() || path->second.find('*') != std::string::npos) {
    co_return std::nullopt;
  }
  auto cached = icons_.find(key);
  if (cached == icons_.end()) {
    // The task is stored before anyone waits on it, so a second caller for the same key joins the
    // first fetch. A result of none is kept as well, and is not asked for again until
    // resetForTesting().
    cached = icons_.emplace(key, SharedTask(fetchIcon_(path->second))).first;
  }
  // The copy keeps the task usable if icons_ is cleared during the wait.
  const SharedTask<std::optional<channels::ByteList>> icon = cached->second;
  co_return co_await icon.get();
}

void AndroidInstalledApps::resetForTesting() {
  pathOfKey_.clear();
  icons_.clear();
}

}  // namespace tolvan::services
