/*
 * Holds the state for editing one app route preset, from its stored programs to the finished
 * result. The constructor copies the preset's picks and labels and starts the listing of installed
 * programs; rows() then derives the visible list from the listing, the picks at open and the query
 * each time it is called. Ticking changes only picked_ and labels_, which is why no row moves.
 * done() turns the ticks into a preset that result() hands out. The load runs detached and shares
 * life_ and loaded_ with the model, so it may finish after the model is gone.
 */
#include "app/pages/settings/app_route_preset_editor.h"

#include <QCoreApplication>
#include <algorithm>

#include "app/localization/translations.h"
#include "app/services/installed_apps.h"

namespace tolvan::app {

namespace {
QString editorQ(const std::string& s) {
  return QString::fromStdString(s);
}
bool editorHas(const std::vector<std::string>& list, const std::string& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}
}  // namespace

AppRoutePresetEditorModel::Ports AppRoutePresetEditorModel::Ports::real() {
  Ports p;
  p.listApps = [] { return services::AndroidInstalledApps::getLaunchableApps(); };
  // The own program's id of other platforms names nothing here; the running
  // program's own path does.
  p.ownProgramKey = models::programKey(QCoreApplication::applicationFilePath().toStdString());
  return p;
}

AppRoutePresetEditorModel::AppRoutePresetEditorModel(
    std::optional<models::AppRoutePreset> initial, std::map<std::string, std::string> otherPresets,
    std::string newId, Ports ports)
    : initial_(std::move(initial)),
      otherPresets_(std::move(otherPresets)),
      newId_(std::move(newId)),
      ports_(std::move(ports)) {
  if (initial_) {
    picked_ = initial_->packages;
    labels_ = initial_->labels;
  }
  // Must follow the filling of picked_ above: rows() groups by this copy, which stays as it is
  // while picked_ changes.
  pickedAtOpen_ = picked_;
  async::detach(load());
}

QString AppRoutePresetEditorModel::initialName() const {
  return initial_ ? editorQ(initial_->name) : app::tr("app_routes_default_name");
}

async::Task<> AppRoutePresetEditorModel::load() {
  // Both are copied before the wait, because the members are gone if the model is destroyed while
  // the listing runs.
  auto life = life_;
  auto done = loaded_;
  std::vector<models::InstalledAppInfo> apps;
  try {
    auto listing = ports_.listApps();
    apps = co_await std::move(listing);
  } catch (...) {
    // A failed listing counts as an empty one, so loading() still turns false and the preset's own
    // programs show as not installed.
    apps.clear();
  }
  // The life check comes first in the test, as ports_ may be read only while the model exists.
  std::erase_if(apps, [this, life](const models::InstalledAppInfo& a) {
    return *life && a.packageName == ports_.ownProgramKey;
  });
  if (*life) {
    listing_ = std::move(apps);
    Q_EMIT changed();
  }
  // Completed even when the model is gone, so that whoever awaits loaded() is not left waiting.
  done->complete();
}

async::Task<> AppRoutePresetEditorModel::loaded() {
  auto done = loaded_;
  co_await *done;
}

// Builds three groups: programs picked at open that are installed, in listing order; those picked
// at open but missing from the listing, in stored order; then the rest. With c and x picked at
// open and a, b, c installed, the rows are c, x, a, b. Until the listing arrives, only the second
// group has rows.
std::vector<AppRoutePresetEditorModel::Row> AppRoutePresetEditorModel::rows() const {
  std::vector<Row> out;
  const std::vector<models::InstalledAppInfo> none;
  const auto& apps = listing_ ? *listing_ : none;
  std::vector<std::string> installed;
  for (const auto& a : apps) installed.push_back(a.packageName);
  for (const auto& a : apps)
    if (editorHas(pickedAtOpen_, a.packageName)) out.push_back({a.packageName, a.label, true});
  for (const auto& key : pickedAtOpen_) {
    if (editorHas(installed, key)) continue;
    const auto label = labels_.find(key);
    out.push_back({key, label == labels_.end() ? key : label->second, false});
  }
  for (const auto& a : apps)
    if (!editorHas(pickedAtOpen_, a.packageName)) out.push_back({a.packageName, a.label, true});
  // The query matches the label or the key without regard to case, and a query of spaces alone
  // filters nothing.
  const QString needle = query_.trimmed().toLower();
  if (!needle.isEmpty())
    std::erase_if(out, [&needle](const Row& r) {
      return !editorQ(r.label).toLower().contains(needle) &&
             !editorQ(r.key).toLower().contains(needle);
    });
  return out;
}

QVariantList AppRoutePresetEditorModel::rowList() const {
  QVariantList out;
  for (const Row& r : rows()) {
    QStringList parts{editorQ(r.key)};
    if (!r.installed) parts.append(app::tr("app_routes_not_installed"));
    if (const auto other = otherPresets_.find(r.key); other != otherPresets_.end())
      parts.append(app::tr("app_routes_in_preset", {{"0", editorQ(other->second)}}));
    out.append(QVariantMap{{"key", editorQ(r.key)},
                           {"label", editorQ(r.label)},
                           {"ticked", editorHas(picked_, r.key)},
                           {"subtitle", parts.join(QStringLiteral(" · "))}});
  }
  return out;
}

void AppRoutePresetEditorModel::setQuery(const QString& query) {
  query_ = query;
  Q_EMIT changed();
}

void AppRoutePresetEditorModel::toggle(const QString& keyText) {
  const std::string key = keyText.toStdString();
  if (editorHas(picked_, key)) {
    std::erase(picked_, key);
  } else {
    // The key stands in when no visible row has it. Unticking leaves the entry in labels_, so a
    // program that is not installed keeps its label in rows().
    std::string label = key;
    for (const Row& r : rows())
      if (r.key == key) label = r.label;
    picked_.push_back(key);
    labels_[key] = label;
  }
  Q_EMIT changed();
}

bool AppRoutePresetEditorModel::done(const QString& name) {
  if (picked_.empty()) {
    // The flag stays set from here on; pickRequired() also asks for an empty picked_, so the hint
    // goes with the first tick and returns if the last one is removed.
    pickRequired_ = true;
    Q_EMIT changed();
    return false;
  }
  // Programs the preset already had keep their stored order, and new ones follow in tick order. If
  // a, b, c were stored and the user unticks a, ticks it again and then ticks d, picked_ is b, c,
  // a, d but the keys are a, b, c, d.
  std::vector<std::string> keys;
  if (initial_)
    for (const auto& key : initial_->packages)
      if (editorHas(picked_, key)) keys.push_back(key);
  for (const auto& key : picked_)
    if (!editorHas(keys, key)) keys.push_back(key);
  models::AppRoutePreset preset;
  preset.id = initial_ ? initial_->id : newId_;
  preset.destination = initial_ ? initial_->destination : std::string();
  preset.name = name.trimmed().isEmpty() ? app::tr("app_routes_default_name").toStdString()
                                         : name.trimmed().toStdString();
  preset.packages = keys;
  for (const auto& key : keys) {
    // The listing's label wins, so a renamed program is stored under its present name; then comes
    // the stored label, then the key.
    std::string label;
    if (listing_)
      for (const auto& a : *listing_)
        if (a.packageName == key) label = a.label;
    if (label.empty()) {
      const auto stored = labels_.find(key);
      label = stored == labels_.end() ? key : stored->second;
    }
    preset.labels[key] = label;
  }
  result_ = preset;
  return true;
}

}  // namespace tolvan::app
