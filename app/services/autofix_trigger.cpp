/*
 * Turns connect results, traffic verdicts and recovery failures into a reason to offer the autofix
 * card. The recorders update one record per service, held in static memory, and raise the revision
 * for listeners. reasonFor then weighs that record against the server's health verdict. Times are
 * read through current(), so a replaced clock governs every window and comparison.
 */
#include "app/services/autofix_trigger.h"

#include "common/text/text_codec.h"

#include <algorithm>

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
  // The end is exclusive: exactly 90 s after the mark the device no longer counts as offline.
  return offlineUntil_ && current() < *offlineUntil_;
}

ValueNotifier<int>& AutofixTrigger::revision() {
  static ValueNotifier<int> counter{0};
  return counter;
}

void AutofixTrigger::recordDisconnected(const std::string& serviceId) {
  if (serviceId.empty()) return;
  Record& record = of(serviceId);
  // deadAt stays, but deadInSession ignores it from here on, since it is no longer later than
  // lastDisconnectAt. Connect failures stay too and can still raise connectFailed.
  record.dead = false;
  record.lastDisconnectAt = current();
  raiseRevision();
}

std::optional<AutofixTrigger::Ms> AutofixTrigger::lastDisconnectedAt(const std::string& serviceId) {
  // Looked up with find rather than of, so that asking about an unknown service creates no record.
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
  const Ms at = current();
  Record& record = of(serviceId);
  if (!protocol.empty())
    record.setOutcome(
        {protocol, true, traffic, traffic ? std::string() : "tunnel_dead", std::string(), at});
  if (traffic) {
    record.failures.clear();
    record.dead = false;
    record.lastTrafficAt = at;
    record.deadAt.reset();
  } else {
    // Only the time is stamped; the dead flag is left to recordGaveUp. This verdict alone
    // therefore gives no tunnelDead, but it lets reasonFor accept a server verdict other than
    // connectFailed.
    record.deadAt = at;
  }
  raiseRevision();
}

void AutofixTrigger::Record::noteFailure(Ms at) {
  if (fresh(at)) return;
  // Spacing is measured from the last failure kept: failures at 0 s, 10 s and 20 s leave 0 s and
  // 20 s. A burst of quick retries thus counts once.
  if (failures.empty() || at >= failures.back() + failureSpacing) failures.push_back(at);
}

void AutofixTrigger::Record::prune(Ms at) {
  // A failure exactly 600,000 ms old is kept; only older ones go.
  std::erase_if(failures, [at](Ms t) { return t < at - failureWindow; });
}

std::optional<AutofixTriggerReason> AutofixTrigger::Record::localReason(Ms at) {
  // The dead mark has no time limit. It holds until traffic, a successful connect, a user
  // disconnect, resolved or markFresh clears it.
  if (dead) return AutofixTriggerReason::tunnelDead;
  prune(at);
  if (!failures.empty()) return AutofixTriggerReason::connectFailed;
  return std::nullopt;
}

std::vector<AutofixProtocolOutcome> AutofixTrigger::Record::protocols() const {
  std::vector<AutofixProtocolOutcome> out;
  for (const auto& [protocol, outcome] : outcomes) out.push_back(outcome);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.at > b.at; });
  return out;
}

std::optional<std::string> AutofixTrigger::Record::lastUsedProtocol() const {
  if (!lastProtocol.empty()) return lastProtocol;
  const auto all = protocols();
  if (all.empty()) return std::nullopt;
  return all.front().protocol;
}

void AutofixTrigger::Record::setOutcome(AutofixProtocolOutcome outcome) {
  // Copied before the move below, which may leave outcome.protocol empty.
  lastProtocol = outcome.protocol;
  outcomes[outcome.protocol] = std::move(outcome);
}

void AutofixTrigger::recordStuck(const std::string& protocol, const std::string& serviceId) {
  if (serviceId.empty() || markedOffline()) return;
  const Ms at = current();
  Record& record = of(serviceId);
  if (!protocol.empty())
    record.setOutcome({protocol, false, std::nullopt, "stuck", std::string(), at});
  // During the grace period this adds no failure, although the outcome above is recorded all the
  // same.
  record.noteFailure(at);
  record.prune(at);
  raiseRevision();
}

void AutofixTrigger::recordConnect(const std::string& protocol, const vpn::ConnectResult& result,
                                   const std::string& serviceId) {
  if (serviceId.empty() || protocol.empty() ||
      result.reason() == vpn::ConnectResultReason::superseded)
    return;
  const std::string detail = result.detail().value_or(std::string());
  // The user's own refusals and a program started without its rights are no
  // trouble of the service: no other protocol would fare better.
  if (detail.find("VPN_PERMISSION_DENIED") != std::string::npos ||
      detail.find("SYSTEM_EXTENSION_APPROVAL_REQUIRED") != std::string::npos ||
      detail.find("NET_ADMIN_REQUIRED") != std::string::npos)
    return;
  const Ms at = current();
  Record& record = of(serviceId);
  // Set before the offline check, so a failure while offline still tells which protocol was used
  // but leaves outcomes, failures and revision untouched.
  record.lastProtocol = protocol;
  if (!result.isSuccess() && markedOffline()) return;
  if (result.isSuccess()) {
    const auto previous = record.outcomes.find(protocol);
    // The reason of an earlier connected outcome is carried over: after tunnel_dead, a reconnect
    // alone does not prove that traffic flows, so the reason stays until recordTraffic sees some.
    // It is copied here because setOutcome overwrites the entry.
    const std::string reason = previous != record.outcomes.end() && previous->second.connected
                                   ? previous->second.reason
                                   : std::string();
    record.setOutcome({protocol, true, std::nullopt, reason, std::string(), at});
    record.failures.clear();
    record.dead = false;
    record.lastConnectedAt = at;
  } else {
    record.setOutcome({protocol, false, std::nullopt, vpn::valueName(result.reason()),
                       models::text::prefixChars(detail, detailLimit), at});
    record.noteFailure(at);
  }
  record.prune(at);
  raiseRevision();
}

void AutofixTrigger::resolved(const std::string& serviceId) {
  const auto found = records_.find(serviceId);
  if (found == records_.end()) return;
  Record& record = found->second;
  record.failures.clear();
  record.dead = false;
  // Counts as proof that the service works, so reasonFor disregards a server failure from before
  // this moment.
  record.lastTrafficAt = current();
  record.deadAt.reset();
  raiseRevision();
}

std::optional<std::string> AutofixTrigger::lastProtocolFor(const std::string& serviceId) {
  const auto found = records_.find(serviceId);
  if (found == records_.end()) return std::nullopt;
  return found->second.lastUsedProtocol();
}

void AutofixTrigger::recordGaveUp(const std::string& protocol, const std::string& serviceId) {
  if (serviceId.empty()) return;
  const Ms at = current();
  Record& record = of(serviceId);
  record.dead = true;
  record.deadAt = at;
  if (!protocol.empty())
    record.setOutcome({protocol, true, false, "tunnel_dead", std::string(), at});
  raiseRevision();
}

void AutofixTrigger::markFresh(const std::string& serviceId) {
  if (serviceId.empty()) return;
  Record& record = of(serviceId);
  // For 240 s reasonFor stays silent and noteFailure counts nothing. recordGaveUp can still set
  // the dead mark meanwhile, and it shows once the grace period ends.
  record.freshUntil = current() + freshGrace;
  record.failures.clear();
  record.dead = false;
  raiseRevision();
}

std::optional<AutofixTriggerReason> AutofixTrigger::localReason(const std::string& serviceId) {
  // Unlike reasonFor, this ignores the grace period and creates a record for an unknown service.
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
  // A verdict other than connectFailed needs the device's own finding of a dead tunnel in this
  // session; without a record it is dropped.
  if (health->reason != models::ConnectionHealthReason::connectFailed &&
      !(record && record->deadInSession()))
    return std::nullopt;
  std::optional<Ms> latest;
  if (record) {
    // The later of the last traffic and the last successful connect is the device's proof that the
    // service worked.
    for (const auto& t : {record->lastTrafficAt, record->lastConnectedAt})
      if (t && (!latest || *t > *latest)) latest = t;
  }
  if (!latest) return AutofixTriggerReason::server;
  // A tie goes to the server. With the last success at 12:05, a server failure at 12:00 gives no
  // card, while one at 12:05 or later does. With no failure time from the server, a known success
  // suppresses the card.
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
