// One installed program as the installed-programs listing reports it.

#pragma once

#include <string>

#include "app/models/json_read.h"

namespace tolvan::models {

struct InstalledAppInfo {
  std::string packageName;  // the program's identifier; for a desktop program its path
  std::string label;

  // The label falls back to the package name when missing or empty.
  static InstalledAppInfo fromMap(const Json& map);
  std::string toString() const { return "InstalledAppInfo(" + packageName + ", " + label + ")"; }
  bool operator==(const InstalledAppInfo&) const = default;
};

}  // namespace tolvan::models
