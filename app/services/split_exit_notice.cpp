/*
 * Keeps the process-wide state behind the split-exit notices: unavailable exits by service,
 * dismissed service ids stored in the preferences, and the result of the missing-exit check.
 * Dismissals read the stored ids before they change or save the set. The check sends one request
 * at a time and ties its result to the account revision and session it started in. When the
 * request fails, the result already held stays.
 */
#include "app/services/split_exit_notice.h"

#include <QDateTime>
#include <QDebug>
#include <algorithm>

#include "app/models/location_split_config.h"
#include "app/models/split_exits.h"
#include "app/services/app_route_preset_store.h"
#include "app/services/my_api.h"
#include "app/services/shared_preferences.h"

namespace tolvan::services {

namespace {

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

// --- SplitExitNotice

ValueNotifier<SplitExitNotice::Map>& SplitExitNotice::unavailable() {
  static ValueNotifier<Map> notifier;
  return notifier;
}

void SplitExitNotice::report(const std::string& serviceId,
                             const std::vector<std::string>& exitIds) {
  const Map& current = unavailable().value();
  const auto it = current.find(serviceId);
  // An unknown service counts as an empty list, so reporting no exits for it changes nothing. The
  // order matters: {"a","b"} and {"b","a"} are a change.
  if ((it == current.end() ? std::vector<std::string>{} : it->second) == exitIds) return;
  // `current` refers to the notifier's own value, so the change is made on a copy and handed over
  // whole through setValue.
  Map next = current;
  if (exitIds.empty()) {
    next.erase(serviceId);
  } else {
    next[serviceId] = exitIds;
  }
  unavailable().setValue(std::move(next));
}

std::vector<std::string> SplitExitNotice::parseHeader(const std::optional<std::string>& header) {
  if (!header) return {};
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = header->find(',', start);
    // At the last part the count is npos, which takes the rest of the string. "a,,b" gives "a", ""
    // and "b"; the empty part goes on to cleanExitIds.
    parts.push_back(header->substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return models::cleanExitIds(parts);
}

std::vector<std::string> SplitExitNotice::parseField(const models::Json& value) {
  if (!value.is_array()) return {};
  std::vector<std::string> parts;
  for (const models::Json& element : value) {
    // An element without a text form is passed on as the word "null".
    parts.push_back(models::json::textOf(element).value_or("null"));
  }
  return models::cleanExitIds(parts);
}

// --- SplitExitDismissals

SplitExitDismissals& SplitExitDismissals::instance() {
  static SplitExitDismissals dismissals;
  return dismissals;
}

async::Task<void> SplitExitDismissals::load() {
  if (loaded_) co_return;
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    for (const QString& id : prefs->getStringList(kPreferenceKey).value_or(QStringList())) {
      dismissed_.insert(id.toStdString());
    }
  } catch (const std::exception& e) {
    qDebug("[SPLIT EXIT] dismissals unreadable: %s", e.what());
  }
  // Set after a failed read too, so later calls go on with the ids in memory.
  loaded_ = true;
  bump_();
}

async::Task<void> SplitExitDismissals::dismiss(std::vector<std::string> serviceIds) {
  // A save before the stored ids are read would write over them.
  co_await load();
  const size_t before = dismissed_.size();
  dismissed_.insert(serviceIds.begin(), serviceIds.end());
  // The set grows only by ids it did not hold, so dismissing the same services again causes
  // neither a bump nor a save.
  if (dismissed_.size() == before) co_return;
  bump_();
  co_await save_();
}

async::Task<void> SplitExitDismissals::reconcile(std::vector<models::ActiveService> services) {
  co_await load();
  // An empty service list says nothing about which exits recovered, so the dismissals are left as
  // they are.
  if (dismissed_.empty() || services.empty()) co_return;
  std::set<std::string> kept;
  for (const std::string& id : dismissed_) {
    // A dismissal lasts only while its service is listed with a splitExit. With "a" and "b"
    // dismissed and only "a" still down, "b" is forgotten, so a later outage of "b" is shown
    // again.
    const bool stillDown = std::any_of(services.begin(), services.end(), [&](const auto& s) {
      return s.id == id && s.splitExit.has_value();
    });
    if (stillDown) kept.insert(id);
  }
  // `kept` is a subset of dismissed_, so equal sizes mean equal sets.
  if (kept.size() == dismissed_.size()) co_return;
  dismissed_ = std::move(kept);
  bump_();
  co_await save_();
}

async::Task<void> SplitExitDismissals::save_() {
  QStringList list;
  for (const std::string& id : dismissed_) list.append(QString::fromStdString(id));  // sorted
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    co_await prefs->setStringList(kPreferenceKey, list);
  } catch (const std::exception& e) {
    qDebug("[SPLIT EXIT] dismissals not saved: %s", e.what());
  }
}

void SplitExitDismissals::resetForTesting() {
  dismissed_.clear();
  loaded_ = false;
  revision_.setValue(0);
}

// --- SplitMissingExitsWatch

SplitMissingExitsWatch::SplitMissingExitsWatch()
    : nowMs([] { return QDateTime::currentMSecsSinceEpoch(); }) {}

SplitMissingExitsWatch& SplitMissingExitsWatch::instance() {
  static SplitMissingExitsWatch watch;
  return watch;
}

std::string SplitMissingExitsWatch::dismissalKey_() const {
  // For entry "e1" missing "x" and "y" the key is "e1:x,y". A different list makes a different
  // key, so a dismissed notice comes back when the missing exits change.
  return entryId_ + ":" + joined(missing_, ",");
}

std::vector<std::string> SplitMissingExitsWatch::missing() const {
  // Only the view is emptied; missing_ keeps the result, which dismissalKey_ still needs.
  if (dismissedKeys_.count(dismissalKey_())) return {};
  return missing_;
}

void SplitMissingExitsWatch::dismiss() {
  if (missing_.empty()) return;
  if (dismissedKeys_.insert(dismissalKey_()).second) revision_.setValue(revision_.value() + 1);
}

void SplitMissingExitsWatch::setResult_(std::string entry, std::vector<std::string> missing) {
  if (entry == entryId_ && missing == missing_) return;
  entryId_ = std::move(entry);
  missing_ = std::move(missing);
  revision_.setValue(revision_.value() + 1);
}

async::Task<void> SplitMissingExitsWatch::check(std::vector<models::ActiveService> services,
                                                bool force) {
  const auto picked = std::find_if(services.begin(), services.end(),
                                   [](const auto& s) { return !s.isGuest() && s.splitTunneling; });
  // Without a signed-in service that splits there is nothing to check. Dropping lastKey_ makes the
  // next such service be checked at once, however recent the last check.
  if (picked == services.end()) {
    lastKey_.reset();
    setResult_({}, {});
    co_return;
  }
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  // The result of another account is cleared before the request, so it is not shown while the new
  // one is on its way.
  if (lastAccountRevision_ != scope->expectedAccountRevision) {
    lastAccountRevision_ = scope->expectedAccountRevision;
    lastKey_.reset();
    setResult_({}, {});
  }
  std::vector<std::string> ids;
  for (const auto& service : services) ids.push_back(service.id);
  // Sorting makes the key independent of the list's order: revision 3, picked "b" and services
  // "b", "a" give "3|b|a,b".
  std::sort(ids.begin(), ids.end());
  const std::string key =
      std::to_string(scope->expectedAccountRevision) + "|" + picked->id + "|" + joined(ids, ",");
  // lastCheckMs_ is set only after a reply was used, so a failed check does not hold off the next
  // one.
  const bool fresh = lastCheckMs_ && nowMs() - *lastCheckMs_ < kFreshMs;
  // Applies to a forced check as well: one that overlaps a running check is dropped, not queued.
  if (running_) co_return;
  if (!force && lastKey_ == key && fresh) co_return;

  running_ = true;
  try {
    // Named, not temporaries of the co_await: g++ 12 destroys those twice when
    // the request throws, and the scope's count drops below its holders.
    const Guard current = [scope] { return scope->isCurrentNativeSession(); };
    auto request = MyAPI::locationSplitRequest(QString(), scope, current);
    const http::Json reply = co_await std::move(request);
    const auto data = reply.find("data");
    // A reply without "data" is read as a null value. The dump and parse carry the member from the
    // transport's JSON type to the models' one.
    const models::LocationSplitConfig config = models::LocationSplitConfig::fromJson(
        data == reply.end() ? models::Json() : models::Json::parse(data->dump()));
    if (scope->isCurrentNativeSession()) {
      std::vector<models::AppRoutePreset> presets;
      try {
        presets = co_await AppRoutePresetStore::instance().load();
      } catch (const std::exception&) {
      }
      // Loading the presets is another wait, so the session is checked a second time before
      // anything is stored. If that load fails, the check goes on with no presets.
      if (scope->isCurrentNativeSession()) {
        lastKey_ = key;
        lastCheckMs_ = nowMs();
        auto missing = models::splitMissingDestinations(config, services, presets);
        // With nothing missing the entry is cleared too, so changing between entries that lack
        // nothing raises no revision.
        if (missing.empty()) {
          setResult_({}, {});
        } else {
          setResult_(config.entryServiceId, std::move(missing));
        }
      }
    }
  } catch (const std::exception& e) {
    qDebug("[SPLIT EXIT] missing-exit check failed: %s", e.what());
  } catch (...) {
    qDebug("[SPLIT EXIT] missing-exit check failed");
  }
  // Reached after a failure too, because the handlers above let no exception through; a flag left
  // set would stop all later checks.
  running_ = false;
}

void SplitMissingExitsWatch::resetForTesting() {
  entryId_.clear();
  missing_.clear();
  dismissedKeys_.clear();
  lastAccountRevision_.reset();
  lastKey_.reset();
  lastCheckMs_.reset();
  running_ = false;
  revision_.setValue(0);
}

}  // namespace tolvan::services
