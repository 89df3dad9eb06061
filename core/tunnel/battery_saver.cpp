#include "core/tunnel/battery_saver.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/json/json_decode.h"
#include "core/context/duration_text.h"
#include "core/journal/journal.h"

namespace orvix::tunnel {

std::chrono::nanoseconds saverConfig::Check() const {
  using namespace std::chrono;
  return std::clamp<nanoseconds>(ParkAfter / 4, milliseconds(1), seconds(15));
}

saverConfig currentSaverConfig() {
  return {};
}

std::int64_t batterySaver::wallNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

batterySaver::batterySaver(saverConfig cfg, std::weak_ptr<parkable> target, Now now)
    : cfg_(cfg), target_(std::move(target)), now_(std::move(now)) {}

std::shared_ptr<batterySaver> batterySaver::New(saverConfig cfg, std::shared_ptr<parkable> target,
                                                Now now) {
  std::shared_ptr<batterySaver> saver(new batterySaver(cfg, target, std::move(now)));
  const std::int64_t at = saver->now_();
  saver->lastUnpark_ = at;
  saver->samples_.emplace_back(at, 0);
  if (target) target->attachSaver(saver);
  return saver;
}

void batterySaver::run(const Context& ctx) {
  while (!ctx.WaitFor(cfg_.Check())) check(now_());
}

void batterySaver::check(std::int64_t at) {
  samples_.emplace_back(at, total_.load());
  if (parked_.load()) {
    samples_.erase(samples_.begin(), samples_.end() - 1);
    sync();
    return;
  }
  const std::int64_t horizon = at - (cfg_.ParkAfter - cfg_.Check() / 2).count();
  auto newest = samples_.end();
  for (auto it = samples_.begin(); it != samples_.end(); ++it) {
    if (it->first <= horizon) newest = it;
  }
  if (newest == samples_.end()) return;
  samples_.erase(samples_.begin(), newest);
  if (at - lastUnpark_.load() < cfg_.ParkAfter.count()) return;
  if (total_.load() - samples_.front().second <= cfg_.IdleBytes) park(at);
}

void batterySaver::park(std::int64_t at) {
  if (parked_.load()) return;
  winStart_ = at;
  winCur_ = 0;
  winPrev_ = 0;
  bool expected = false;
  if (!parked_.compare_exchange_strong(expected, true)) return;
  ++parks_;
  Journal::Process().Record("battery saver: idle for " + durationText(cfg_.ParkAfter) +
                            ": parking all but one carrier");
  sync();
}

void batterySaver::unpark(const std::string& reason) {
  bool expected = true;
  if (!parked_.compare_exchange_strong(expected, false)) return;
  ++unparks_;
  lastUnpark_ = now_();
  {
    std::lock_guard lock(reasonMu_);
    reason_ = reason;
  }
  Journal::Process().Record("battery saver: unparking (" + reason + ")");
  // The caller is often the packet path: it never waits for the carriers.
  std::thread([self = shared_from_this()] { self->sync(); }).detach();
}

void batterySaver::sync() {
  std::lock_guard lock(applyMu_);
  if (auto target = target_.lock()) target->SetParked(parked_.load());
}

void batterySaver::note(std::int64_t n) {
  if (n < 1) return;
  const auto bytes = static_cast<std::uint64_t>(n);
  total_ += bytes;
  if (!parked_.load()) return;
  const std::int64_t at = now_();
  std::int64_t start = winStart_.load();
  const std::int64_t window = cfg_.WakeWindow.count();
  const std::int64_t el = at - start;
  if (el >= window && winStart_.compare_exchange_strong(start, at)) {
    winPrev_ = el < 2 * window ? winCur_.load() : 0;
    winCur_ = 0;
  }
  const std::uint64_t cur = winCur_ += bytes;
  if (cur > cfg_.WakeBytes && winPrev_.load() > cfg_.WakeBytes) unpark("traffic");
}

void batterySaver::noteFlows(int flows) {
  if (flows > cfg_.WakeFlows && parked_.load()) unpark("flows");
}

void batterySaver::lifted() {
  if (!parked_.load()) return;
  ++lifts_;
  unpark("lifted");
}

std::string batterySaver::reason() const {
  std::lock_guard lock(reasonMu_);
  return reason_;
}

std::string batterySaver::snapshot() const {
  nlohmann::ordered_json doc = {{"on", true},
                                {"parked", parked_.load()},
                                {"parks", parks_.load()},
                                {"unparks", unparks_.load()},
                                {"lifts", lifts_.load()}};
  if (const std::string why = reason(); !why.empty()) doc["last_unpark"] = why;
  return doc.dump();
}

std::string batterySaver::status() const {
  return std::string(" saver=on parked=") + (parked_.load() ? "1" : "0") +
         " parks=" + std::to_string(parks_.load()) + " unparks=" + std::to_string(unparks_.load()) +
         " lifts=" + std::to_string(lifts_.load());
}

bool batterySaverOn(const std::string& features) {
  if (features.empty()) return false;
  const auto doc = ::orvix::json::Decode<nlohmann::json>(features);
  if (!doc.is_object()) return false;
  const auto it = doc.find("battery_saver");
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace orvix::tunnel
