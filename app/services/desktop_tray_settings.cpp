#include "app/services/desktop_tray_settings.h"

#include "app/services/shared_preferences.h"

namespace tolvan::services {

DesktopTraySettings DesktopTraySettings::copyWith(std::optional<bool> icon_,
                                                  std::optional<bool> close_,
                                                  std::optional<bool> minimize_,
                                                  std::optional<bool> autostart_,
                                                  std::optional<bool> startHidden_) const {
  DesktopTraySettings next;
  next.icon = icon_.value_or(icon);
  next.autostart = autostart_.value_or(autostart);
  next.close = next.icon && close_.value_or(close);
  next.minimize = next.icon && minimize_.value_or(minimize);
  next.startHidden = next.icon && next.autostart && startHidden_.value_or(startHidden);
  return next;
}

DesktopTraySettings DesktopTraySettings::fromJson(const nlohmann::json& object) {
  const DesktopTraySettings defaults;
  const auto flag = [&object](const char* key, bool fallback) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
  };
  return defaults.copyWith(flag("icon", defaults.icon), flag("close", defaults.close),
                           flag("minimize", defaults.minimize),
                           flag("autostart", defaults.autostart),
                           flag("startHidden", defaults.startHidden));
}

nlohmann::ordered_json DesktopTraySettings::toJson() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["icon"] = icon;
  object["close"] = close;
  object["minimize"] = minimize;
  object["autostart"] = autostart;
  object["startHidden"] = startHidden;
  return object;
}

async::Task<DesktopTraySettings> DesktopTraySettings::load() {
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    if (const auto text = prefs->getString(kKey)) {
      const auto value = nlohmann::json::parse(text->toStdString(), nullptr, false);
      if (value.is_object()) co_return fromJson(value);
    }
  } catch (...) {
    // The defaults, as for an absent record.
  }
  co_return DesktopTraySettings{};
}

async::Task<bool> DesktopTraySettings::save() const {
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    co_return co_await prefs->setString(kKey, QString::fromStdString(toJson().dump()));
  } catch (...) {
  }
  co_return false;
}

}  // namespace tolvan::services
