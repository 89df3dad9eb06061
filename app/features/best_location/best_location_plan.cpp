/*
 * Stores the planned locations as one JSON document in the shared preferences, with the owner and
 * the time of writing. save(), load() and taken() each hold a turn of one queue until they return,
 * so the read and rewrite in taken() cannot interleave with another operation. The caller's
 * condition is asked again after awaits, and once it fails the operation stops without further
 * changes.
 */
#include "app/features/best_location/best_location_plan.h"

#include <nlohmann/json.hpp>

#include "app/services/my_api.h"
#include "app/services/shared_preferences.h"
#include "app/utils/serial_queue.h"

namespace tolvan::best_location {

namespace {

// One queue for the whole process, created on first use; all three operations must go through it.
SerialQueue& queue() {
  static SerialQueue q;
  return q;
}

// An empty condition counts as current.
bool current(const BestLocationPlan::IsCurrent& isCurrent) {
  return !isCurrent || isCurrent();
}

QString currentOwner() {
  if (BestLocationPlan::owner) return BestLocationPlan::owner();
  return services::MyAPI::accessTokenOwner(services::MyAPI::accessToken);
}

QDateTime clockNow() {
  return BestLocationPlan::now ? BestLocationPlan::now() : QDateTime::currentDateTimeUtc();
}

// Replaces the whole document and renews its time, so callers pass the complete list. An empty
// list removes the key.
async::Task<void> write(const std::vector<PlannedLocation>& locations,
                        const BestLocationPlan::IsCurrent& isCurrent) {
  app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
  if (!current(isCurrent)) co_return;
  bool ok = true;
  if (locations.empty()) {
    ok = co_await prefs->remove(BestLocationPlan::kPrefsKey);
  } else {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    const QString owner = currentOwner();
    // Without a known owner the field is left out, and read() then accepts the plan for whichever
    // account is signed in.
    if (!owner.isEmpty()) doc["owner"] = owner.toStdString();
    doc["at"] = clockNow().toUTC().toString(Qt::ISODateWithMs).toStdString();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& l : locations)
      list.push_back({{"country", l.country.toStdString()}, {"city", l.city.toStdString()}});
    doc["locations"] = std::move(list);
    ok = co_await prefs->setString(BestLocationPlan::kPrefsKey, QString::fromStdString(doc.dump()));
  }
  // A refused write or removal reaches the caller as an exception rather than passing as stored.
  if (!ok) throw std::runtime_error("the best-location plan could not be stored");
}

async::Task<std::vector<PlannedLocation>> read(const BestLocationPlan::IsCurrent& isCurrent) {
  app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
  if (!current(isCurrent)) co_return std::vector<PlannedLocation>{};
  const auto text = prefs->getString(BestLocationPlan::kPrefsKey);
  if (!text) co_return std::vector<PlannedLocation>{};
  // Parsing without exceptions: broken text gives a discarded value, which is not an object and is
  // therefore dropped below.
  const auto doc = nlohmann::json::parse(text->toStdString(), nullptr, false);
  bool drop = !doc.is_object();
  std::vector<PlannedLocation> out;
  if (!drop) {
    const auto stored = doc.find("owner");
    const QString mine = currentOwner();
    // Both owners must be known and differ for the plan to be withheld. This comes before the age
    // check, so another account's plan is not removed here even when it is too old.
    if (stored != doc.end() && stored->is_string() && !stored->get<std::string>().empty() &&
        !mine.isEmpty() && QString::fromStdString(stored->get<std::string>()) != mine)
      co_return std::vector<PlannedLocation>{};  // another account's plan: left for it
    const auto at = doc.find("at");
    const QDateTime written =
        at != doc.end() && at->is_string()
            ? QDateTime::fromString(QString::fromStdString(at->get<std::string>()),
                                    Qt::ISODateWithMs)
            : QDateTime();
    const auto locations = doc.find("locations");
    // The limit is 1,209,600,000 ms: a plan written 13 days ago is kept, one of 15 days is
    // dropped. A missing or unreadable time drops it as well, while a missing list just reads as
    // empty.
    if (!written.isValid() || written.msecsTo(clockNow()) > BestLocationPlan::kKeptFor.count() ||
        (locations != doc.end() && !locations->is_array())) {
      drop = true;
    } else if (locations != doc.end()) {
      for (const auto& item : *locations) {
        // A malformed entry is skipped alone; the others remain usable.
        if (!item.is_object()) continue;
        const auto country = item.find("country");
        const auto city = item.find("city");
        if (country == item.end() || city == item.end() || !country->is_string() ||
            !city->is_string() || country->get<std::string>().empty() ||
            city->get<std::string>().empty())
          continue;
        out.push_back({QString::fromStdString(country->get<std::string>()),
                       QString::fromStdString(city->get<std::string>())});
      }
    }
  }
  if (drop) {
    if (current(isCurrent)) co_await prefs->remove(BestLocationPlan::kPrefsKey);
    co_return std::vector<PlannedLocation>{};
  }
  if (!current(isCurrent)) co_return std::vector<PlannedLocation>{};
  co_return out;
}

}  // namespace

async::Task<void> BestLocationPlan::save(std::vector<PlannedLocation> locations,
                                         IsCurrent isCurrent) {
  auto turn = co_await queue().enter();
  if (!current(isCurrent)) co_return;
  co_await write(locations, isCurrent);
}

async::Task<std::vector<PlannedLocation>> BestLocationPlan::load(IsCurrent isCurrent) {
  auto turn = co_await queue().enter();
  if (!current(isCurrent)) co_return std::vector<PlannedLocation>{};
  co_return co_await read(isCurrent);
}

// Calls read() and write() directly, as save() and load() would wait for the turn already held
// here.
async::Task<void> BestLocationPlan::taken(QString country, QString city, IsCurrent isCurrent) {
  auto turn = co_await queue().enter();
  if (!current(isCurrent)) co_return;
  auto plan = co_await read(isCurrent);
  if (!current(isCurrent)) co_return;
  const auto it = std::find(plan.begin(), plan.end(), PlannedLocation{country, city});
  // Nothing is written without a match, so an unknown location does not renew the plan's time.
  if (it == plan.end()) co_return;
  plan.erase(it);
  // Taking the last location leaves an empty list, and write() then removes the plan.
  co_await write(plan, isCurrent);
}

}  // namespace tolvan::best_location
