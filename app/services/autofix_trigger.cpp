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

void AutofixTrigger::resetForTesting() {
  offlineUntil_.reset();
  now = nullptr;
}

}  // namespace tolvan::services
