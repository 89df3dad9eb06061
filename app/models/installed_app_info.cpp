/*
 * Reads the package name before the label, because an empty label is then filled from it.
 */
#include "app/models/installed_app_info.h"

namespace tolvan::models {

InstalledAppInfo InstalledAppInfo::fromMap(const Json& map) {
  InstalledAppInfo info;
  info.packageName = json::text(map, "packageName");
  info.label = json::text(map, "label");
  if (info.label.empty()) info.label = info.packageName;
  return info;
}

}  // namespace tolvan::models
