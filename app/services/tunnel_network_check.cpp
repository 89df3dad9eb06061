/*
 * Compares the tunnel's counters at the start of a check with those at its end and sends the
 * difference as one report. begin takes the baseline, takeSnapshot may freeze a later reading, and
 * finish uses that reading or takes a fresh one, then builds the properties. Readings that fail or
 * come late turn into absent values, so a check still reports without them. The last seen nudge
 * total is kept in the preferences; reportWhileClosed compares against it and so has to run before
 * begin or noteEvent overwrites it.
 */
#include "app/services/tunnel_network_check.h"

#include <QCoreApplication>
#include <algorithm>

#include "app/services/connection_events.h"
#include "app/services/quality/tunnel_quality_monitor.h"
#include "app/services/shared_preferences.h"
#include "platform/async/completer.h"
#include "platform/async/timeout.h"
#include "platform/async/timer.h"

namespace tolvan::app {

namespace {

using Json = TunnelNetworkCheck::Json;
using namespace std::chrono_literals;

// Takes only non-negative integers: 3 gives 3, while -1, 3.0, "3" and a missing key give nothing.
// Callers can therefore leave a property out instead of reporting a false zero.
std::optional<std::int64_t> countOf(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  const std::int64_t v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return v;
}

// Known and recent enough to belong to this check.
bool within(const std::optional<std::int64_t>& ageSeconds, qint64 checkAfter) {
  // Allows 120 s before the check began: with checkAfter 10, an age of 130 passes and 131 does
  // not. An unknown age counts as false.
  return ageSeconds && *ageSeconds <= checkAfter + 120;
}

// A counter that started over gives 0 instead of a negative number: 2 against 9 is 0. Large jumps
// stop at top.
std::int64_t clampDelta(std::int64_t a, std::int64_t b, std::int64_t top) {
  return std::clamp<std::int64_t>(a - b, 0, top);
}

}  // namespace

// A missing reader, an exception and a reply that is no object all come out as nullopt, so callers
// need no catch of their own.
async::Task<std::optional<Json>> TunnelNetworkCheck::nudges_() {
  if (!readNudgeStats) co_return std::nullopt;
  try {
    auto reading = readNudgeStats();
    std::optional<Json> stats = co_await std::move(reading);
    if (stats && stats->is_object()) co_return stats;
  } catch (...) {
  }
  co_return std::nullopt;
}

// On an error or timeout both counts stay empty; the caller gets a Quality either way.
async::Task<TunnelNetworkCheck::Quality> TunnelNetworkCheck::quality_(
    std::chrono::milliseconds limit) {
  Quality q;
  try {
    auto reading = readQuality ? readQuality() : services::readOrvixQuality();
    auto bounded = async::timeout(std::move(reading), limit);
    const Json raw = co_await std::move(bounded);
    const Json reply = services::decodeOrvixQualityReply(raw);
    q.carriers = countOf(reply, "carriers");
    q.linkDrops = countOf(reply, "link_drops");
  } catch (...) {
  }
  co_return q;
}

async::Task<TunnelNetworkCheck::Snapshot> TunnelNetworkCheck::read_() {
  struct Parts {
    std::optional<Json> stats;
    std::optional<Quality> quality;
    int done = 0;
  };
  // Shared with the two detached reads, which can outlive this call when the time limit comes
  // first.
  auto parts = std::make_shared<Parts>();
  auto all = async::Completer<bool>::create();
  // Both reads run at once under one limit; what has come by then counts.
  auto readStats = [](std::shared_ptr<Parts> p,
                      std::shared_ptr<async::Completer<bool>> done) -> async::Task<> {
    const std::optional<Json> stats = co_await nudges_();
    p->stats = stats;
    // Counts finished reads, not successful ones: a read that yields nothing still counts, so
    // complete = true does not promise any values.
    if (++p->done == 2) done->complete(true);
  };
  auto readFigures = [](std::shared_ptr<Parts> p,
                        std::shared_ptr<async::Completer<bool>> done) -> async::Task<> {
    const Quality q = co_await quality_(1000ms);
    p->quality = q;
    if (++p->done == 2) done->complete(true);
  };
  async::detach(readStats(parts, all));
  async::detach(readFigures(parts, all));
  // Not stopped when both reads finish earlier, so complete(false) then reaches a completer
  // already completed; the first call has to win.
  async::singleShot(1000ms, QCoreApplication::instance(), [all] { all->complete(false); });
  const bool complete = co_await *all;
  co_return Snapshot{parts->stats, parts->quality, complete};
}

// Moves the seen mark up to the current total, so these nudges are not reported as made while the
// app was closed. A failed save is ignored and must not disturb the check.
async::Task<> TunnelNetworkCheck::remember_(std::optional<Json> stats) {
  if (!stats) co_return;
  const auto nudges = countOf(*stats, "core_nudges");
  if (!nudges) co_return;
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->setInt(kSeenNudgesKey, *nudges);
  } catch (...) {
  }
}

async::Task<> TunnelNetworkCheck::noteEvent() {
  const std::optional<Json> stats = co_await nudges_();
  co_await remember_(stats);
}

async::Task<std::shared_ptr<TunnelNetworkCheck>> TunnelNetworkCheck::begin(
    QString trigger, std::optional<qint64> asleepSeconds) {
  const std::optional<Json> stats = co_await nudges_();
  const Quality q = co_await quality_(3000ms);
  co_await remember_(stats);
  auto check = std::make_shared<TunnelNetworkCheck>();
  // Anything but "wake" is filed as a network change.
  check->trigger_ = trigger == QLatin1String("wake") ? trigger : QStringLiteral("network_change");
  check->asleep_ = asleepSeconds;
  // Set after the readings, so the up to 3 s spent on quality do not count in check_after_s.
  check->startedAt_ = now();
  if (stats) {
    check->nudgesAtStart_ = countOf(*stats, "core_nudges");
    check->reassertsAtStart_ = countOf(*stats, "reasserts");
  }
  check->linkDropsAtStart_ = q.linkDrops;
  co_return check;
}

// Latches: a single drop during the check is kept even if the tunnel is connected again by the
// end.
void TunnelNetworkCheck::noteStatus(bool connected) {
  if (!finished_ && !connected) statusChanged_ = true;
}

async::Task<> TunnelNetworkCheck::takeSnapshot() {
  if (finished_ || snapshot_) co_return;
  const Snapshot s = co_await read_();
  // Looked at again after the wait, so that of two overlapping calls the first to finish keeps its
  // reading.
  if (!snapshot_) snapshot_ = s;
}

async::Task<> TunnelNetworkCheck::finish(std::string action, std::string protocol,
                                         std::string result, std::optional<std::string> skipped) {
  if (finished_) co_return;
  std::optional<Snapshot> snapshot = snapshot_;
  // A complete snapshot is used as it is. A partial one is replaced by a fresh reading, except for
  // "reconnect", which keeps the earlier figures.
  if (!snapshot || (!snapshot->complete && action != "reconnect")) {
    const Snapshot fresh = co_await read_();
    snapshot = fresh;
  }
  // Two overlapping finishes send one report.
  if (finished_) co_return;
  // Set before the next co_await, so an overlapping finish that resumes there finds it.
  finished_ = true;
  co_await remember_(snapshot->nudgeStats);
  // A clock set back during the check gives 0, not a negative time.
  const qint64 checkAfter = std::max<qint64>(startedAt_.secsTo(now()), 0);
  std::optional<Quality> quality = snapshot->quality;
  // After a reconnect, quality from a partial snapshot is left out, so carriers and
  // link_drops_delta are absent; the nudge statistics are kept.
  if (action == "reconnect" && !snapshot->complete) quality.reset();
  const Json stats = snapshot->nudgeStats.value_or(Json());
  const bool haveStats = snapshot->nudgeStats.has_value();

  ConnectionEvents::Json props = ConnectionEvents::Json::object();
  props["trigger"] = trigger_.toStdString();
  // The sleep passed to begin wins; the core's own figure stands in only for a wake recent enough
  // to belong to this check.
  if (asleep_) {
    props["asleep_s"] = *asleep_;
  } else if (trigger_ == QLatin1String("wake") &&
             within(countOf(stats, "last_wake_age_s"), checkAfter)) {
    if (const auto asleep = countOf(stats, "last_wake_asleep_s")) props["asleep_s"] = *asleep;
  }
  props["result"] = result;
  props["action"] = action;
  if (skipped) props["skipped"] = *skipped;
  props["protocol"] = protocol;
  props["platform"] = "windows";
  props["check_after_s"] = checkAfter;
  // Without statistics these properties are absent, so core_nudged = false means they were read
  // and showed no recent nudge.
  if (haveStats) {
    const auto nudges = countOf(stats, "core_nudges");
    const auto reasserts = countOf(stats, "reasserts");
    props["core_nudged"] = within(countOf(stats, "last_nudge_age_s"), checkAfter);
    if (const auto age = countOf(stats, "last_nudge_age_s")) props["nudge_age_s"] = *age;
    if (nudges) props["core_nudges"] = *nudges;
    // Needs both ends: 4 at the start and 7 now give 3; without a baseline the delta is left out.
    if (nudges && nudgesAtStart_) props["core_nudges_delta"] = clampDelta(*nudges, *nudgesAtStart_, 1000);
    if (const auto it = stats.find("last_nudge_reason"); it != stats.end() && it->is_string())
      props["last_nudge_reason"] = it->get<std::string>();
    if (const auto left = countOf(stats, "wake_nudges_left")) props["wake_nudges_left"] = *left;
    props["reasserted_after_wake"] = within(countOf(stats, "last_reassert_age_s"), checkAfter);
    if (reasserts && reassertsAtStart_)
      props["reasserts_delta"] = clampDelta(*reasserts, *reassertsAtStart_, 1000);
  }
  if (quality && quality->linkDrops && linkDropsAtStart_)
    props["link_drops_delta"] = clampDelta(*quality->linkDrops, *linkDropsAtStart_, 1'048'576);
  if (quality && quality->carriers) props["carriers"] = *quality->carriers;
  props["ne_status_changed"] = statusChanged_;
  co_await ConnectionEvents::tunnelNetworkCheck(std::move(props));
}

async::Task<> TunnelNetworkCheck::reportWhileClosed() {
  const std::optional<Json> stats = co_await nudges_();
  if (!stats) co_return;
  const auto nudges = countOf(*stats, "core_nudges");
  if (!nudges) co_return;
  std::optional<qint64> seen;
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    seen = prefs->getInt(kSeenNudgesKey);
    // The new total is stored before the report goes out, so the same nudges are not reported at
    // the next start. If the save fails, the value already read still serves for this report.
    co_await prefs->setInt(kSeenNudgesKey, *nudges);
  } catch (...) {
  }
  // With no stored total there is nothing to compare, so a first run only stores it. Stored 5 and
  // now 8 reports a delta of 3; an equal or lower total reports nothing.
  if (!seen || *seen >= *nudges) co_return;
  ConnectionEvents::Json props = ConnectionEvents::Json::object();
  props["trigger"] = "app_start";
  props["result"] = "unknown";
  props["action"] = "none";
  props["platform"] = "windows";
  props["app_was_closed"] = true;
  props["core_nudges"] = *nudges;
  props["core_nudges_delta"] = clampDelta(*nudges, *seen, 1000);
  if (const auto it = stats->find("last_nudge_reason"); it != stats->end() && it->is_string())
    props["last_nudge_reason"] = it->get<std::string>();
  if (const auto age = countOf(*stats, "last_nudge_age_s")) props["nudge_age_s"] = *age;
  if (const auto asleep = countOf(*stats, "last_wake_asleep_s")) props["last_wake_asleep_s"] = *asleep;
  if (const auto left = countOf(*stats, "wake_nudges_left")) props["wake_nudges_left"] = *left;
  co_await ConnectionEvents::tunnelNetworkCheck(std::move(props));
}

}  // namespace tolvan::app
