/*
 * Remembers when each service was last connected and uses that to order services and name the
 * latest one. The stamps live in memory as pairs of id and milliseconds; the preferences hold them
 * as one JSON object. Loading happens once and is shared by concurrent callers, and
 * recordConnected waits for it before changing anything. Each change is announced through changes
 * first and then written, with writes chained so that they land in order. The const readers do not
 * load, so before load has finished they see an empty or partial history.
 */
#include "app/services/vpn_connection_history/vpn_connection_history.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/services/my_vpn/my_vpn_internal.h"
#include "app/services/shared_preferences.h"
#include "common/json/json_decode.h"

namespace tolvan::app {

VpnConnectionHistory& VpnConnectionHistory::instance() {
  static VpnConnectionHistory history;
  return history;
}

async::Task<std::monostate> VpnConnectionHistory::load_() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    if (const auto text = prefs->getString(kKey)) {
      const auto stored = ::orvix::json::Decode<nlohmann::json>(text->toStdString());
      if (stored.is_object()) {
        for (const auto& [id, value] : stored.items()) {
          if (!value.is_number_integer() || value.get<qint64>() <= 0) continue;
          // A stamp already in memory wins over the stored one.
          if (stampOf(id) == 0) stamps_.emplace_back(id, value.get<qint64>());
        }
      }
    }
    const std::string active = prefs->getString("vpn.active_service_id").value_or("").toStdString();
    // An active service without a stamp gets 1, the smallest that counts: it sorts ahead of
    // services never connected but behind any real time.
    if (!active.empty() && stampOf(active) == 0) stamps_.emplace_back(active, 1);
  } catch (...) {
  }
  // Set after a failure too, so an unreadable store means an empty history and not a new attempt
  // at each call.
  loaded_ = true;
  co_return std::monostate{};
}

async::Task<> VpnConnectionHistory::load() {
  if (loaded_) co_return;
  if (!loading_) loading_ = SharedTask<std::monostate>(load_());
  // The copy keeps the shared run alive for this caller even if loading_ is reset during the wait.
  const SharedTask<std::monostate> run = *loading_;
  co_await run.get();
}

qint64 VpnConnectionHistory::stampOf(const std::string& id) const {
  for (const auto& [key, stamp] : stamps_)
    if (key == id) return stamp;
  return 0;
}

namespace {

async::Task<std::monostate> writeAfter(std::optional<SharedTask<std::monostate>> previous,
                                       QString text) {
  // Waiting for the previous write keeps an older snapshot from overwriting a newer one.
  co_await detail::awaitTail(std::move(previous));
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->setString(VpnConnectionHistory::kKey, text);
  } catch (...) {
  }
  co_return std::monostate{};
}

}  // namespace

async::Task<> VpnConnectionHistory::recordConnected(std::string serviceId) {
  if (serviceId.empty()) co_return;
  co_await load();
  qint64 stamp = clockMs();
  qint64 newest = 0;
  for (const auto& entry : stamps_) newest = std::max(newest, entry.second);
  // Keeps stamps strictly rising when the clock stands still or goes back: with a newest stamp of
  // 5000 and a clock at 4000, the new one is 5001.
  if (newest >= stamp) stamp = newest + 1;
  auto it = std::find_if(stamps_.begin(), stamps_.end(),
                         [&](const auto& entry) { return entry.first == serviceId; });
  if (it != stamps_.end())
    it->second = stamp;
  else
    stamps_.emplace_back(serviceId, stamp);
  changes.setValue(changes.value() + 1);

  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const auto& [id, value] : stamps_) all[id] = value;
  // The text is a full snapshot of the stamps. Nothing is awaited between changing them and
  // joining the chain, so writes queue in the order of their changes.
  SharedTask<std::monostate> write(writeAfter(persist_, QString::fromStdString(all.dump())));
  detail::chainTail(&persist_, write);
  co_await write.get();
}

std::optional<std::string> VpnConnectionHistory::lastConnectedServiceId() const {
  std::optional<std::string> best;
  qint64 bestStamp = 0;
  for (const auto& [id, stamp] : stamps_) {
    if (stamp > bestStamp) {
      best = id;
      bestStamp = stamp;
    }
  }
  return best;
}

std::optional<QDateTime> VpnConnectionHistory::lastConnectedAt() const {
  qint64 newest = 0;
  for (const auto& entry : stamps_) newest = std::max(newest, entry.second);
  // A stamp of 1 is the placeholder from load_, not a time, and would otherwise show as 1970.
  if (newest <= 1) return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(newest, Qt::UTC).toLocalTime();
}

std::vector<models::ActiveService> VpnConnectionHistory::sorted(
    const std::vector<models::ActiveService>& services,
    std::optional<std::string> preferredId) const {
  if (preferredId && preferredId->empty()) preferredId.reset();
  std::vector<std::size_t> order(services.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices so that services are copied once, at the end. The preferred id comes first, then
  // newer stamps; the stable sort leaves services without a stamp in their given order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const bool aPreferred = preferredId && services[a].id == *preferredId;
    const bool bPreferred = preferredId && services[b].id == *preferredId;
    if (aPreferred != bPreferred) return aPreferred;
    return stampOf(services[a].id) > stampOf(services[b].id);
  });
  std::vector<models::ActiveService> out;
  out.reserve(services.size());
  for (std::size_t i : order) out.push_back(services[i]);
  return out;
}

void VpnConnectionHistory::resetForTesting() {
  stamps_.clear();
  loading_.reset();
  loaded_ = false;
  persist_.reset();
  changes.setValue(0);
  clockMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

}  // namespace tolvan::app
