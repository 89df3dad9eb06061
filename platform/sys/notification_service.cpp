/*
 * Provides the wall clocks that wake scheduled work, the JSON form of the notification state, and
 * an in-memory service that records what it is asked to do. The system clock sleeps in short
 * stretches on a Qt timer, while the manual one moves only when told. Both hold one wake at a time
 * and let go of it before calling it, so the callback can set the next. toJson and fromJson are a
 * pair, the reader passing over entries that lack what it needs.
 */
#include "platform/sys/notification_service.h"

#include <QTimeZone>
#include <QTimer>
#include <algorithm>
#include <nlohmann/json.hpp>

namespace tolvan::sys {

namespace {

class SystemWallClock final : public WallClock {
 public:
  SystemWallClock() {
    timer_.setSingleShot(true);
    timer_.callOnTimeout([this] { check(); });
  }
  QDateTime now() const override { return QDateTime::currentDateTime(); }
  void wakeAt(const QDateTime& when, std::function<void()> fn) override {
    when_ = when;
    fn_ = std::move(fn);
    arm();
  }
  void cancelWake() override {
    timer_.stop();
    fn_ = nullptr;
  }

 private:
  static constexpr qint64 kLongestSleepMs = 60'000;
  void arm() {
    // A wake ten minutes off takes about ten rounds of at most 60000 ms, each comparing with the
    // wall clock afresh. A time already past gives 0 and still fires from the event loop. The cap
    // also keeps the value within int for the cast.
    const qint64 left = std::clamp<qint64>(now().msecsTo(when_), 0, kLongestSleepMs);
    timer_.start(static_cast<int>(left));
  }
  void check() {
    if (!fn_) return;
    // The timer also ends early because of the cap, or the clock may have been set back; either
    // way it sleeps again.
    if (now() < when_) return arm();
    auto fn = std::move(fn_);
    // Cleared before the call: fn may call wakeAt, and clearing afterwards would wipe the callback
    // it had just set.
    fn_ = nullptr;
    fn();
  }
  QTimer timer_;
  QDateTime when_;
  std::function<void()> fn_;
};

std::vector<int> keysOf(const std::map<int, NotificationRequest>& map) {
  std::vector<int> ids;
  for (const auto& [id, _] : map) ids.push_back(id);
  return ids;
}

}  // namespace

std::shared_ptr<WallClock> WallClock::system() {
  return std::make_shared<SystemWallClock>();
}

void ManualWallClock::wakeAt(const QDateTime& when, std::function<void()> fn) {
  wake_.emplace(when, std::move(fn));
  // A wake already due runs from the event loop, as the system clock's does.
  if (when <= now_)
    QTimer::singleShot(0, [this, when] {
      // By now the wake may have been cancelled or replaced, so it fires only if one for the same
      // time is still set.
      if (wake_ && wake_->first == when) fireIfDue();
    });
}

void ManualWallClock::advance(qint64 ms) {
  setNow(now_.addMSecs(ms));
}

void ManualWallClock::setNow(QDateTime now) {
  now_ = std::move(now);
  fireIfDue();
}

std::optional<QDateTime> ManualWallClock::wakeTime() const {
  if (!wake_) return std::nullopt;
  return wake_->first;
}

// Runs at most one wake per call. If the callback sets another that is already due, wakeAt queues
// that one on the event loop, so wakes do not nest.
void ManualWallClock::fireIfDue() {
  if (!wake_ || wake_->first > now_) return;
  auto fn = std::move(wake_->second);
  wake_.reset();
  fn();
}

QByteArray NotificationState::toJson() const {
  using nlohmann::ordered_json;
  auto requestJson = [](const NotificationRequest& r) {
    ordered_json buttons = ordered_json::array();
    for (const auto& b : r.buttons)
      buttons.push_back({{"key", b.key.toStdString()}, {"label", b.label.toStdString()}});
    return ordered_json{{"id", r.id},
                        {"title", r.title.toStdString()},
                        {"body", r.body.toStdString()},
                        {"payload", r.payload.toStdString()},
                        {"buttons", buttons}};
  };
  ordered_json doc{
      {"version", 1}, {"pending", ordered_json::array()}, {"shown", ordered_json::array()}};
  for (const auto& p : pending) {
    ordered_json item = requestJson(p.request);
    // Stored as milliseconds since the epoch, so the moment stays the same if the time zone
    // changes between runs.
    item["at_ms"] = p.at.toMSecsSinceEpoch();
    doc["pending"].push_back(std::move(item));
  }
  for (const auto& [id, s] : shown)
    doc["shown"].push_back(
        {{"id", id}, {"server_id", s.serverId}, {"payload", s.payload.toStdString()}});
  return QByteArray::fromStdString(doc.dump());
}

std::optional<NotificationState> NotificationState::fromJson(const QByteArray& bytes) {
  using nlohmann::json;
  // With exceptions turned off, malformed text yields a discarded value, which fails the is_object
  // test below like any other wrong shape.
  const json doc = json::parse(bytes.toStdString(), nullptr, false);
  if (!doc.is_object() || !doc.contains("pending") || !doc["pending"].is_array() ||
      !doc.contains("shown") || !doc["shown"].is_array())
    return std::nullopt;
  auto text = [](const json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                            : QString();
  };
  auto isInt = [](const json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_number_integer();
  };
  NotificationState state;
  for (const json& item : doc["pending"]) {
    // Without an id and a time an entry cannot be planned, so it is skipped and the rest are kept.
    // Missing or non-string texts merely become empty.
    if (!item.is_object() || !isInt(item, "id") || !isInt(item, "at_ms")) continue;
    Pending p;
    p.request.id = item["id"].get<int>();
    p.request.title = text(item, "title");
    p.request.body = text(item, "body");
    p.request.payload = text(item, "payload");
    if (auto b = item.find("buttons"); b != item.end() && b->is_array()) {
      for (const json& button : *b) {
        if (button.is_object())
          p.request.buttons.push_back({text(button, "key"), text(button, "label")});
      }
    }
    p.at = QDateTime::fromMSecsSinceEpoch(item["at_ms"].get<qint64>(), QTimeZone::systemTimeZone());
    state.pending.push_back(std::move(p));
  }
  // The file's order is not relied on; sorting restores the order that pending promises. Entries
  // equal in both time and id keep their order from the file.
  std::stable_sort(state.pending.begin(), state.pending.end(), [](const auto& a, const auto& b) {
    return a.at < b.at || (a.at == b.at && a.request.id < b.request.id);
  });
  for (const json& item : doc["shown"]) {
    if (!item.is_object() || !isInt(item, "id") || !isInt(item, "server_id")) continue;
    const qint64 serverId = item["server_id"].get<qint64>();
    // Server ids are unsigned 32-bit and never 0. The range is tested before the cast, which would
    // otherwise turn 4294967296 into 0. If an app id occurs twice, the later entry wins.
    if (serverId <= 0 || serverId > 0xffffffffLL) continue;
    state.shown[item["id"].get<int>()] = {static_cast<quint32>(serverId), text(item, "payload")};
  }
  return state;
}

async::Task<bool> MemoryNotificationService::initialize(QString name, ResponseHandler onResponse) {
  ++initializeCalls;
  appName = std::move(name);
  onResponse_ = std::move(onResponse);
  co_return initializeAnswer;
}

async::Task<void> MemoryNotificationService::show(const NotificationRequest& request) {
  events.push_back("show " + std::to_string(request.id));
  // Showing a request ends its schedule, so pendingIds no longer lists it. The shown map keeps the
  // latest request for an id, while shownLog keeps every one.
  scheduled.erase(request.id);
  shown[request.id] = request;
  shownLog.push_back(request);
  co_return;
}

async::Task<void> MemoryNotificationService::schedule(const NotificationRequest& request,
                                                      QDateTime at) {
  const int id = request.id;
  events.push_back("schedule " + std::to_string(id));
  // Replaces an earlier schedule of the same id but leaves a notification already shown under it
  // in place, so an id can be in both maps.
  scheduled[id] = {request, std::move(at)};
  co_return;
}

async::Task<void> MemoryNotificationService::cancel(int id) {
  // Logged even when nothing is scheduled or shown under the id.
  cancelled.push_back(id);
  events.push_back("cancel " + std::to_string(id));
  scheduled.erase(id);
  shown.erase(id);
  co_return;
}

async::Task<std::vector<int>> MemoryNotificationService::pendingIds() {
  if (failPendingQuery) throw NotificationError("pending requests cannot be listed");
  std::vector<int> ids;
  for (const auto& [id, _] : scheduled) ids.push_back(id);
  co_return ids;
}

async::Task<std::vector<int>> MemoryNotificationService::shownIds() {
  if (failShownQuery) throw NotificationError("shown notifications cannot be listed");
  co_return keysOf(shown);
}

async::Task<NotificationLaunch> MemoryNotificationService::launchDetails() {
  co_return launch;
}

void MemoryNotificationService::respond(const NotificationResponse& response) {
  // Before initialize has stored a handler, a response is dropped. The handler is stored even when
  // initializeAnswer is false.
  if (onResponse_) onResponse_(response);
}

}  // namespace tolvan::sys
