/*
 * Measures how long a service's setup has lasted and derives the wait texts, progress and overdue
 * state from it. setInputs leads through syncElapsed to applyElapsed, which stores the elapsed
 * time and starts the ticker; without provisioning data a start time is first read asynchronously.
 * Generation counters drop replies and timers that belong to earlier inputs, and the shared life_
 * flag stops both after dispose or destruction.
 */
#include "app/pages/home/vpn_provisioning_notice.h"

#include <algorithm>

#include "app/localization/translations.h"
#include "app/pages/home/operation_notices.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/server_config_timer.h"
#include "platform/async/task.h"

namespace tolvan::app {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

async::Task<> readConfigStart(std::weak_ptr<bool> alive, std::string serviceId,
                              std::function<void(std::optional<models::DateTime>)> store) {
  std::optional<models::DateTime> start = co_await ServerConfigTimer::getConfigStartTime(serviceId);
  // An expired pointer means the notice was destroyed; a false flag means it was disposed but
  // still exists. Either way store must not run, as it captures the notice.
  if (alive.expired() || !*alive.lock()) co_return;
  store(start);
}

}  // namespace

VpnProvisioningNotice::VpnProvisioningNotice(QObject* parent) : QObject(parent) {}
VpnProvisioningNotice::~VpnProvisioningNotice() {
  dispose();
}

void VpnProvisioningNotice::setInputs(std::string serviceId, QString message,
                                      std::optional<models::ServiceProvisioning> provisioning,
                                      std::function<void()> onEtaReached) {
  onEtaReached_ = std::move(onEtaReached);
  message_ = std::move(message);
  if (!started_) {
    started_ = true;
    serviceId_ = std::move(serviceId);
    provisioning_ = std::move(provisioning);
    syncElapsed();
    return;
  }
  if (serviceId != serviceId_) {
    serviceId_ = std::move(serviceId);
    provisioning_ = std::move(provisioning);
    // This state belongs to the former service; a kept configStartRead_ would make the new one
    // count from the old start time.
    etaReached_ = false;
    configStartedAt_.reset();
    configStartRead_ = false;
    syncElapsed();
    return;
  }
  if (provisioning == provisioning_) {
    // The message may be new although the data is not, so the view is told without another sync.
    Q_EMIT changed();
    return;
  }
  // etaReached_ stays as it is, so newer data of the same service cannot run onEtaReached a second
  // time.
  provisioning_ = std::move(provisioning);
  syncElapsed();
}

// The early return covers the destructor's call after an explicit one. life_ is never set back to
// true, so a disposed notice cannot start again.
void VpnProvisioningNotice::dispose() {
  if (!*life_) return;
  *life_ = false;
  tickerRunning_ = false;
  ++tickerGeneration_;
}

std::optional<VpnProvisioningNotice::Micros> VpnProvisioningNotice::computeElapsed() const {
  const models::DateTime now = HomeNoticeClock::current();
  if (provisioning_) return provisioning_->elapsedAt(now.toUtc());
  if (!configStartedAt_) return std::nullopt;
  // A start time later than the clock gives zero, not a negative wait.
  return std::max(Micros(0), now - *configStartedAt_);
}

void VpnProvisioningNotice::syncElapsed() {
  const int generation = ++syncGeneration_;
  if (!provisioning_ && !configStartRead_) {
    std::weak_ptr<bool> alive = life_;
    async::detach(readConfigStart(alive, serviceId_,
                                  [this, generation](std::optional<models::DateTime> start) {
                                    // A newer sync has begun, perhaps for another service, and
                                    // this late reply must not overwrite its state.
                                    if (generation != syncGeneration_) return;
                                    configStartedAt_ = start;
                                    // Set even when no start time was found, so later syncs of
                                    // this service do not read again.
                                    configStartRead_ = true;
                                    applyElapsed();
                                  }));
    return;
  }
  applyElapsed();
}

void VpnProvisioningNotice::applyElapsed() {
  if (!mounted()) return;
  elapsed_ = computeElapsed();
  Q_EMIT changed();
  if (!elapsed_) return;
  // An expected time that passed before the notice showed calls nobody back.
  if (eta().count() > 0 && *elapsed_ >= eta()) etaReached_ = true;
  startTicker();
}

void VpnProvisioningNotice::startTicker() {
  // A new generation ends the earlier timer chain, leaving one chain after a restart.
  const int generation = ++tickerGeneration_;
  tickerRunning_ = true;
  std::weak_ptr<bool> alive = life_;
  MyVPN::clock().after(milliseconds(1000), [this, alive, generation] {
    if (alive.expired()) return;
    tick(generation);
  });
}

void VpnProvisioningNotice::tick(int generation) {
  if (generation != tickerGeneration_) return;
  if (!mounted()) {
    tickerRunning_ = false;
    return;
  }
  elapsed_ = computeElapsed();
  Q_EMIT changed();
  if (elapsed_) {
    if (!etaReached_ && eta().count() > 0 && *elapsed_ >= eta()) {
      // Set before the call, so a callback that leads back into this notice cannot trigger itself
      // again.
      etaReached_ = true;
      if (onEtaReached_) onEtaReached_();
      // The callback may have disposed the notice or passed new inputs that started another chain;
      // this one must then end.
      if (!mounted() || generation != tickerGeneration_) return;
    }
    // With the default limit of 1800 s, ticking ends at the first tick at or past 1860 s, and
    // elapsed_ keeps that value until another sync.
    if (*elapsed_ >= overdueAfter() + std::chrono::seconds(60)) {
      tickerRunning_ = false;
      return;
    }
  }
  std::weak_ptr<bool> alive = life_;
  MyVPN::clock().after(milliseconds(1000), [this, alive, generation] {
    if (alive.expired()) return;
    tick(generation);
  });
}

// With provisioning data this asks the clock directly; without it the answer rests on the last
// stored elapsed time.
bool VpnProvisioningNotice::overdue() const {
  if (provisioning_) return provisioning_->isOverdueAt(HomeNoticeClock::current().toUtc());
  return elapsed_ && *elapsed_ >= overdueAfter();
}

QString VpnProvisioningNotice::waitLine() const {
  if (overdue())
    return app::tr(QStringLiteral("vpn_provisioning_overdue"),
                   {{QStringLiteral("wait"),
                     formatProvisioningWait(elapsed_.value_or(Micros(overdueAfter())))}});
  if (eta().count() > 0)
    return app::tr(QStringLiteral("vpn_provisioning_eta"),
                   {{QStringLiteral("wait"), formatProvisioningWait(Micros(eta()))}});
  return {};
}

// Both sides are in microseconds: 450 s of 900 s gives 0.5, and 1200 s is held at 1.
double VpnProvisioningNotice::progress() const {
  if (!elapsed_ || eta().count() <= 0) return -1;
  return std::clamp(double(elapsed_->count()) / double(Micros(eta()).count()), 0.0, 1.0);
}

QString VpnProvisioningNotice::elapsedLine() const {
  if (!elapsed_) return {};
  return app::tr(QStringLiteral("vpn_provisioning_elapsed"),
                 {{QStringLiteral("time"),
                   ServerConfigTimer::formatTime(
                       std::chrono::duration_cast<std::chrono::seconds>(*elapsed_).count())}});
}

void VpnProvisioningNotice::contactSupport() {
  const Micros wait = elapsed_.value_or(Micros(overdueAfter()));
  // The message is built before the coroutine is detached, so sending it does not depend on this
  // notice staying alive.
  async::detach(contactSupportWith(provisioningSupportMessage(serviceId_, wait)));
}

}  // namespace tolvan::app
