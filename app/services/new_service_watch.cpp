#include "app/services/new_service_watch.h"

#include <QDateTime>
#include <QDebug>
#include <nlohmann/json.hpp>

#include "app/services/shared_preferences.h"
#include "common/json/json_decode.h"

namespace tolvan::services {

namespace {

using Json = nlohmann::ordered_json;

std::string textOf(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// A present "known" or "offered" that is not a list is an error.
std::set<std::string> idSet(const Json& state, const char* key) {
  std::set<std::string> ids;
  const auto found = state.find(key);
  if (found == state.end()) return ids;
  if (!found->is_array()) throw std::runtime_error(std::string(key) + " is not a list");
  for (const Json& id : *found) ids.insert(textOf(id));
  return ids;
}

NewServiceWatch::OwnerState parseOwner(const Json& value) {
  NewServiceWatch::OwnerState state;
  const auto baseline = value.find("baseline");
  state.baseline = baseline != value.end() && baseline->is_boolean() && baseline->get<bool>();
  state.known = idSet(value, "known");
  if (const auto appeared = value.find("appeared");
      appeared != value.end() && appeared->is_object()) {
    for (const auto& [id, at] : appeared->items())
      if (at.is_number_integer()) state.appeared.emplace_back(id, at.get<qint64>());
  }
  state.offered = idSet(value, "offered");
  return state;
}

Json ownerJson(const NewServiceWatch::OwnerState& state) {
  Json out = Json::object();
  out["baseline"] = state.baseline;
  out["known"] = Json(state.known);
  Json appeared = Json::object();
  for (const auto& [id, at] : state.appeared) appeared[id] = at;
  out["appeared"] = std::move(appeared);
  out["offered"] = Json(state.offered);
  return out;
}

async::Task<> write(std::string text) {
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    co_await prefs->setString(NewServiceWatch::kPreferenceKey, QString::fromStdString(text));
  } catch (const std::exception& e) {
    qDebug("[NEW SERVICE] not saved: %s", e.what());
  }
}

}  // namespace

std::optional<qint64> NewServiceWatch::OwnerState::appearedAt(const std::string& id) const {
  for (const auto& [known, at] : appeared)
    if (known == id) return at;
  return std::nullopt;
}

NewServiceWatch::NewServiceWatch() : nowMs([] { return QDateTime::currentMSecsSinceEpoch(); }) {}

NewServiceWatch& NewServiceWatch::instance() {
  static NewServiceWatch watch;
  return watch;
}

async::Task<> NewServiceWatch::load() {
  if (loaded_) co_return;
  loaded_ = true;
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    const std::optional<QString> stored = prefs->getString(kPreferenceKey);
    if (!stored) co_return;
    const Json all = ::orvix::json::Decode<Json>(stored->toStdString());
    if (!all.is_object()) co_return;
    for (const auto& [owner, value] : all.items()) {
      if (!value.is_object() || owners_.count(owner)) continue;
      owners_[owner] = parseOwner(value);
    }
  } catch (const std::exception& e) {
    qDebug("[NEW SERVICE] stopped reading: %s", e.what());
  }
}

void NewServiceWatch::observe(const std::string& owner, const std::vector<std::string>& ids) {
  OwnerState& state = owners_[owner];
  if (!state.baseline) {
    state.baseline = true;
    state.known.insert(ids.begin(), ids.end());
    save();
    return;
  }
  const qint64 now = nowMs();
  bool changed = false;
  for (const std::string& id : ids) {
    if (!state.known.insert(id).second) continue;
    if (!state.appearedAt(id)) state.appeared.emplace_back(id, now);
    changed = true;
  }
  if (changed) save();
}

std::optional<std::string> NewServiceWatch::candidate(const std::string& owner,
                                                      const std::vector<std::string>& ids) const {
  const auto found = owners_.find(owner);
  if (found == owners_.end()) return std::nullopt;
  const qint64 now = nowMs();
  for (const std::string& id : ids) {
    const std::optional<qint64> at = found->second.appearedAt(id);
    if (at && !found->second.offered.count(id) && now - *at <= kOfferWindowMs) return id;
  }
  return std::nullopt;
}

void NewServiceWatch::markOffered(const std::string& owner, const std::string& id) {
  if (owners_[owner].offered.insert(id).second) save();
}

void NewServiceWatch::customerChose(const std::string& owner) {
  OwnerState& state = owners_[owner];
  for (const auto& [id, at] : state.appeared) state.offered.insert(id);
  save();
}

void NewServiceWatch::save() {
  Json all = Json::object();
  for (const auto& [owner, state] : owners_) all[owner] = ownerJson(state);
  async::detach(write(all.dump()));
}

void NewServiceWatch::resetForTesting() {
  owners_.clear();
  loaded_ = false;
  nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

}  // namespace tolvan::services
