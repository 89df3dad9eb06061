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
  disconnectedAt_[serviceId] = current();
  revision().setValue(revision().value() + 1);
}

std::optional<AutofixTrigger::Ms> AutofixTrigger::lastDisconnectedAt(const std::string& serviceId) {
  const auto found = disconnectedAt_.find(serviceId);
  if (found == disconnectedAt_.end()) return std::nullopt;
  return found->second;
}

void AutofixTrigger::resetForTesting() {
  offlineUntil_.reset();
  disconnectedAt_.clear();
  now = nullptr;
}

}  // namespace tolvan::services
