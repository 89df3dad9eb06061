#pragma once

// The tray options: keep an icon, hide to it on close or minimize, start at
// login and then stay hidden. `copyWith` keeps their rules: no hiding to the
// tray without the icon, no start hidden without both icon and start at
// login. Stored under "desktop.tray.v1", for this computer and user.

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::services {

struct DesktopTraySettings {
  static constexpr const char* kKey = "desktop.tray.v1";

  bool icon = true;
  bool close = true;
  bool minimize = false;
  bool autostart = false;
  bool startHidden = false;

  DesktopTraySettings copyWith(std::optional<bool> icon = {}, std::optional<bool> close = {},
                               std::optional<bool> minimize = {},
                               std::optional<bool> autostart = {},
                               std::optional<bool> startHidden = {}) const;
  // Each key only as a JSON boolean, else its default; the rules then apply.
  static DesktopTraySettings fromJson(const nlohmann::json& object);
  nlohmann::ordered_json toJson() const;

  // The stored record; the defaults for anything unreadable.
  static async::Task<DesktopTraySettings> load();
  // Whether the preference was written.
  async::Task<bool> save() const;

  bool operator==(const DesktopTraySettings&) const = default;
};

}  // namespace tolvan::services
