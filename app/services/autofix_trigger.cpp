#include "app/services/autofix_trigger.h"

namespace tolvan::services {

namespace {

AutofixTrigger::Ms current() {
  if (AutofixTrigger::now) return AutofixTrigger::now();
  return std::chrono::duration_cast<AutofixTrigger::Ms>(
      std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

void AutofixTrigger::markOffline() {
  offlineUntil_ = current() + offlineWindow;
}

bool AutofixTrigger::markedOffline() {
  return offlineUntil_ && current() < *offlineUntil_;
}

ValueNotifier<int>& AutofixTrigger::revision() {
  static ValueNotifier<int> counter{0};
  return counter;
}

void AutofixTrigger::recordDisconnected(const std::string& serviceId) {
  if (serviceId.empty()) return;
  Record& record = of(serviceId);
  record.dead = false;
  record.lastDisconnectAt = current();
  revision().setValue(revision().value() + 1);
}

std::optional<AutofixTrigger::Ms> AutofixTrigger::lastDisconnectedAt(const std::string& serviceId) {
  const auto found = records_.find(serviceId);
  if (found == records_.end()) return std::nullopt;
  return found->second.lastDisconnectAt;
}

AutofixTrigger::Record& AutofixTrigger::of(const std::string& serviceId) {
  return records_[serviceId];
}

void AutofixTrigger::recordTraffic(bool traffic, const std::string& protocol,
                                   const std::string& serviceId) {
  if (serviceId.empty()) return;
  Record& record = of(serviceId);
  if (!protocol.empty()) record.lastProtocol = protocol;
  if (traffic) {
    record.failures.clear();
    record.dead = false;
    record.lastTrafficAt = current();
    record.deadAt.reset();
  } else {
    record.deadAt = current();
  }
  revision().setValue(revision().value() + 1);
}

void AutofixTrigger::resetForTesting() {
  offlineUntil_.reset();
  records_.clear();
  now = nullptr;
}

}  // namespace tolvan::services
