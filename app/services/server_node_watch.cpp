/*
 * Asks the backend which node serves a service and brings a running tunnel along when the answer
 * changes. Timer ticks, observe and noteConnected lead into check, which applies the busy, backoff
 * and age limits; checkBody_ then compares the answer with the stored record, waits, asks again
 * and either follows or drops the profile. The record in the preferences is the baseline and
 * carries its owner, so another account's record is ignored. noteConnected must run after a
 * connect, since it starts the ticks and clears the old baseline.
 */
#include "app/services/server_node_watch.h"

#include <QDebug>
#include <QGuiApplication>
#include <nlohmann/json.hpp>

#include "app/services/shared_preferences.h"
#include "common/json/json_decode.h"
#include "platform/async/completer.h"

namespace tolvan::services {

using std::chrono::milliseconds;

ServerNodeWatch::ServerNodeWatch(Ports ports, app::VpnClock clock)
    : ports_(std::move(ports)), clock_(std::move(clock)) {}

// Timer callbacks hold alive_ weakly and test it before touching this object, so one that fires
// after destruction returns at once.
ServerNodeWatch::~ServerNodeWatch() {
  *alive_ = false;
}

bool ServerNodeWatch::appInForeground() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (app == nullptr) return true;
  return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

async::Task<> ServerNodeWatch::sleep_(milliseconds delay) {
  auto done = async::Completer<>::create();
  clock_.after(delay, [done] { done->complete(); });
  co_await *done;
}

void ServerNodeWatch::startTicks_() {
  // Raising the generation ends the earlier chain of ticks: its next callback sees another number
  // and does not reschedule.
  const int generation = ++tickGeneration_;
  scheduleTick_(generation);
}

void ServerNodeWatch::scheduleTick_(int generation) {
  const std::weak_ptr<bool> alive = alive_;
  clock_.after(kTickEvery, [this, alive, generation] {
    const auto live = alive.lock();
    if (!live || !*live || generation != tickGeneration_) return;
    // The next tick is set before this one runs, so a slow or failing check does not break the
    // chain.
    scheduleTick_(generation);
    async::detach(tick());
  });
}

async::Task<std::optional<ServerNodeWatch::Remembered>> ServerNodeWatch::remembered() const {
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    const std::optional<QString> text = prefs->getString(kPreferenceKey);
    if (!text) co_return std::nullopt;
    const auto value = ::orvix::json::Decode<nlohmann::json>(text->toStdString());
    if (!value.is_object()) co_return std::nullopt;
    const auto service = value.find("service");
    const auto node = value.find("node");
    if (service == value.end() || !service->is_string() || node == value.end() ||
        !node->is_string())
      co_return std::nullopt;
    // A record without an owner counts as one with an empty owner, and matches only while
    // ports_.owner gives an empty string or is unset.
    std::string owner;
    if (const auto o = value.find("owner"); o != value.end()) {
      if (!o->is_string()) co_return std::nullopt;
      owner = o->get<std::string>();
    }
    const QString current = ports_.owner ? ports_.owner() : QString();
    if (QString::fromStdString(owner) != current) co_return std::nullopt;
    Remembered r;
    r.service = service->get<std::string>();
    r.node = node->get<std::string>();
    co_return r;
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

async::Task<> ServerNodeWatch::remember_(std::string serviceId, std::string node) {
  try {
    nlohmann::ordered_json value;
    value["service"] = serviceId;
    value["node"] = node;
    value["owner"] = (ports_.owner ? ports_.owner() : QString()).toStdString();
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    co_await prefs->setString(kPreferenceKey, QString::fromStdString(value.dump()));
  } catch (const std::exception&) {
  }
}

async::Task<> ServerNodeWatch::noteConnected(std::string serviceId) {
  if (!enabled) co_return;
  current_ = serviceId;
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    // Without a record, the check below takes its first answer as the baseline unless the running
    // host disagrees.
    co_await prefs->remove(kPreferenceKey);
  } catch (const std::exception&) {
  }
  pendingNode_.reset();
  followCount_ = 0;
  startTicks_();
  co_await check(std::move(serviceId), true, true);
}

async::Task<> ServerNodeWatch::tick() {
  if (!enabled) co_return;
  // g++ 12 miscompiles co_await inside conditions: each wait is its own statement.
  std::optional<std::string> id = current_;
  if (!id) {
    const std::optional<Remembered> r = co_await remembered();
    if (r) id = r->service;
  }
  if (!id) co_return;
  const bool foreground = ports_.foreground ? ports_.foreground() : appInForeground();
  // In the background a tick passes only when the last check is 600 s old: at 480 s it is skipped.
  if (!foreground && lastCheck_ && now_() - *lastCheck_ < kIdleCheckAge) co_return;
  if (!ports_.live) co_return;
  const bool live = co_await ports_.live(*id);
  if (live) co_await check(*id, true);
}

async::Task<> ServerNodeWatch::observe(std::string serviceId) {
  if (!enabled) co_return;
  const bool given = !serviceId.empty();
  std::optional<std::string> id;
  if (given) {
    id = serviceId;
  } else {
    const std::optional<Remembered> r = co_await remembered();
    if (r) id = r->service;
  }
  if (!id) co_return;
  // A named service may be checked after 120 s; one known only from the stored record waits 600 s.
  const milliseconds minAge = given ? milliseconds(kMinCheckAge) : milliseconds(kIdleCheckAge);
  if (lastCheck_ && now_() - *lastCheck_ < minAge) co_return;
  co_await check(*id);
}

async::Task<> ServerNodeWatch::check(std::string serviceId, bool force, bool atConnect) {
  if (busy_) co_return;
  if (ports_.holdingAppTraffic && ports_.holdingAppTraffic()) co_return;
  // The backoff holds for forced checks too.
  if (const auto b = backoffUntil_.find(serviceId); b != backoffUntil_.end() && b->second > now_())
    co_return;
  if (!force && lastCheck_ && now_() - *lastCheck_ < kMinCheckAge) co_return;
  // busy_ stays set through the confirmation wait, so checks arriving in those 20 s are dropped,
  // not queued.
  busy_ = true;
  // Set before the request, so a failed check also counts toward the age limits.
  lastCheck_ = now_();
  try {
    co_await checkBody_(std::move(serviceId), atConnect);
  } catch (...) {
    busy_ = false;
    throw;
  }
  busy_ = false;
}

async::Task<> ServerNodeWatch::checkBody_(std::string serviceId, bool atConnect) {
  const OrvixNodeRevisionAnswer first = co_await ports_.nodeRevision(serviceId, false);
  if (first.status == 404 || first.status == 400) {
    backoffUntil_[serviceId] = now_() + kBackoff;
    co_return;
  }
  if (first.status != 200 || !first.node || first.node->isEmpty()) co_return;
  const std::string node = first.node->toStdString();

  const std::optional<Remembered> known = co_await remembered();
  if (known && known->service == serviceId) {
    if (known->node == node) {
      // The service is on its recorded node, so an unfinished move and its failed tries are
      // forgotten.
      pendingNode_.reset();
      followCount_ = 0;
      co_return;
    }
  } else {
    // No node of this service yet: the profile the tunnel runs on tells
    // whether the first answer already is a move.
    std::optional<QString> running;
    if (atConnect && !hostCompared_.count(serviceId) && ports_.runningHost)
      running = ports_.runningHost(serviceId);
    const QString host = first.host.value_or(QString());
    // With no host to compare, or an equal one, the answer becomes the baseline; a different host
    // goes on as a possible move.
    if (!running || host.isEmpty() || *running == host) {
      co_await remember_(serviceId, node);
      co_return;
    }
    // A host mismatch counts as a move once per service in this object's life; after a later
    // connect the first answer is simply recorded.
    hostCompared_.insert(serviceId);
  }

  if (pendingNode_ == node && followCount_ >= kMaxFollows) co_return;
  // A move the backend takes back within the wait is not followed.
  co_await sleep_(kConfirmAfter);
  const OrvixNodeRevisionAnswer confirmed = co_await ports_.nodeRevision(serviceId, true);
  if (confirmed.status != 200 || !confirmed.node || confirmed.node->toStdString() != node)
    co_return;

  bool live = false;
  if (ports_.live) live = co_await ports_.live(serviceId);
  if (!live) {
    // Nothing runs on the old node: the next connect fetches a profile for the new one.
    if (ports_.invalidateProfile) co_await ports_.invalidateProfile(serviceId);
    co_await remember_(serviceId, node);
    co_return;
  }
  if (pendingNode_ != node) {
    pendingNode_ = node;
    followCount_ = 0;
  }
  if (followCount_ >= kMaxFollows) co_return;
  // Counted before the call, so failed follows use up the limit: after three, the fourth check for
  // the same node returns before waiting.
  ++followCount_;
  bool followed = false;
  if (ports_.follow) followed = co_await ports_.follow(serviceId);
  if (!followed) co_return;
  co_await remember_(serviceId, node);
  pendingNode_.reset();
  followCount_ = 0;
}

}  // namespace tolvan::services
