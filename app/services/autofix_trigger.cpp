#include "app/services/autofix_trigger.h"

namespace tolvan::services {

namespace {

AutofixTrigger::Ms current() {
  if (AutofixTrigger::now) return AutofixTrigger::now();
  return std::chrono::duration_cast<AutofixTrigger::Ms>(
      std::chrono::system_clock::now().time_since_epoch());
}

void raiseRevision() {
  AutofixTrigger::revision().setValue(AutofixTrigger::revision().value() + 1);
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
  raiseRevision();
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
  raiseRevision();
}

void AutofixTrigger::Record::noteFailure(Ms at) {
  if (fresh(at)) return;
  if (failures.empty() || at >= failures.back() + failureSpacing) failures.push_back(at);
}

void AutofixTrigger::Record::prune(Ms at) {
  std::erase_if(failures, [at](Ms t) { return t < at - failureWindow; });
}

std::optional<AutofixTriggerReason> AutofixTrigger::Record::localReason(Ms at) {
  if (dead) return AutofixTriggerReason::tunnelDead;
  prune(at);
  if (failures.size() >= failuresForCard) return AutofixTriggerReason::connectFailed;
  return std::nullopt;
}

void AutofixTrigger::recordStuck(const std::string& protocol, const std::string& serviceId) {
  if (serviceId.empty() || markedOffline()) return;
  const Ms at = current();
  Record& record = of(serviceId);
  if (!protocol.empty()) record.lastProtocol = protocol;
  record.noteFailure(at);
  record.prune(at);
  raiseRevision();
}

void AutofixTrigger::recordGaveUp(const std::string& protocol, const std::string& serviceId) {
  if (serviceId.empty()) return;
  Record& record = of(serviceId);
  record.dead = true;
  record.deadAt = current();
  if (!protocol.empty()) record.lastProtocol = protocol;
  raiseRevision();
}

void AutofixTrigger::markFresh(const std::string& serviceId) {
  if (serviceId.empty()) return;
  Record& record = of(serviceId);
  record.freshUntil = current() + freshGrace;
  record.failures.clear();
  record.dead = false;
  raiseRevision();
}

std::optional<AutofixTriggerReason> AutofixTrigger::localReason(const std::string& serviceId) {
  return of(serviceId).localReason(current());
}

std::optional<AutofixTriggerReason> AutofixTrigger::reasonFor(
    const models::ActiveService& service) {
  if (service.isGuest() || service.id.empty()) return std::nullopt;
  const Ms at = current();
  const auto found = records_.find(service.id);
  Record* record = found == records_.end() ? nullptr : &found->second;
  if (record && record->fresh(at)) return std::nullopt;
  if (record) {
    if (auto local = record->localReason(at)) return local;
  }
  const auto& health = service.connectionHealth;
  if (!health || !health->needsFix) return std::nullopt;
  if (health->reason != models::ConnectionHealthReason::connectFailed &&
      !(record && record->deadInSession()))
    return std::nullopt;
  std::optional<Ms> latest;
  if (record) {
    for (const auto& t : {record->lastTrafficAt, record->lastConnectedAt})
      if (t && (!latest || *t > *latest)) latest = t;
  }
  if (!latest) return AutofixTriggerReason::server;
  if (health->lastFailureAt &&
      *latest <= std::chrono::duration_cast<Ms>(health->lastFailureAt->sinceEpoch()))
    return AutofixTriggerReason::server;
  return std::nullopt;
}

void AutofixTrigger::resetForTesting() {
  offlineUntil_.reset();
  records_.clear();
  now = nullptr;
}

}  // namespace tolvan::services
