/*
 * Loads and saves one account's presets as a JSON string in the shared preferences. Both
 * directions take the account signed in at the time of the call, drop incomplete presets, and turn
 * a storage exception into a log line and an empty or false result.
 */
#include "app/services/app_route_preset_store.h"

#include <QDebug>

#include "app/services/my_api.h"
#include "app/services/shared_preferences.h"
#include "common/json/json_decode.h"

namespace tolvan::services {

namespace {

using models::AppRoutePreset;
using models::Json;

}  // namespace

AppRoutePresetStore& AppRoutePresetStore::instance() {
  static AppRoutePresetStore store;
  return store;
}

async::Task<std::vector<AppRoutePreset>> AppRoutePresetStore::load() {
  const auto account = MyAPI::accountKey();
  if (!account) co_return std::vector<AppRoutePreset>{};
  // Built before the first wait, so an account change while the preferences open does not redirect
  // this read.
  const std::string key = kKeyPrefix + account->toStdString();
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    const auto stored = prefs->getString(key);
    if (!stored || stored->isEmpty()) co_return std::vector<AppRoutePreset>{};
    const Json list = ::orvix::json::DecodeOrThrow<Json>(stored->toStdString());
    if (!list.is_array()) throw models::JsonFormatError("not a list");
    std::vector<AppRoutePreset> presets;
    for (const Json& element : list) {
      // One element of the wrong type discards the entire result, not just that element: the throw
      // reaches the catch below and load gives an empty list.
      if (!element.is_object()) throw models::JsonFormatError("an element is not an object");
      AppRoutePreset preset = AppRoutePreset::fromJson(element);
      if (!preset.id.empty() && !preset.packages.empty()) presets.push_back(std::move(preset));
    }
    co_return presets;
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("\u26a0\ufe0f[APP ROUTES] unreadable store: ") +
                              QString::fromUtf8(e.what());
  }
  co_return std::vector<AppRoutePreset>{};
}

async::Task<bool> AppRoutePresetStore::save(std::vector<AppRoutePreset> presets) {
  const auto account = MyAPI::accountKey();
  if (!account) co_return false;
  // An empty or fully filtered list is still written, as [], and so replaces what was stored.
  Json list = Json::array();
  for (const AppRoutePreset& preset : presets) {
    if (!preset.packages.empty() && !preset.destination.empty()) list.push_back(preset.toJson());
  }
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    // dump() throws on a string that is not valid UTF-8; inside the try that becomes false.
    co_return co_await prefs->setString(kKeyPrefix + account->toStdString(),
                                        QString::fromStdString(list.dump()));
  } catch (const std::exception& e) {
    qDebug("[APP ROUTES] save failed: %s", e.what());
  }
  co_return false;
}

}  // namespace tolvan::services
