#include "app/services/corporate_policy_watch.h"

namespace tolvan::app {

async::Task<bool> CorporatePolicyWatch::start(StopFactory stopFactory, bool checkImmediately,
                                              std::function<bool()> ownsConnection, Check check) {
  cancel();
  auto target = std::make_shared<Target>(
      Target{++generation_, std::move(stopFactory), std::move(ownsConnection), std::move(check)});
  target_ = target;
  scheduleTick(target);
  if (!checkImmediately) co_return true;
  co_return co_await runCheck(this, target);
}

void CorporatePolicyWatch::cancel() {
  target_.reset();
}

void CorporatePolicyWatch::scheduleTick(std::shared_ptr<Target> target) {
  schedule_(period_, [this, target] {
    if (!isCurrent(target)) return;
    scheduleTick(target);
    async::detach(runCheck(this, target));
  });
}

async::Task<bool> CorporatePolicyWatch::runCheck(CorporatePolicyWatch* self,
                                                 std::shared_ptr<Target> target) {
  if (!self->isCurrent(target) || target->checking) co_return false;
  if (!target->ownsConnection()) {
    self->cancel();
    co_return false;
  }
  target->checking = true;
  // The stop outlives the watch's cancel, so it is bound to the connection only.
  const Stop stop = target->stopFactory(target->ownsConnection);
  bool holds = false;
  try {
    holds = co_await target->check();
  } catch (...) {
    holds = false;
  }
  target->checking = false;
  if (!self->isCurrent(target) || !target->ownsConnection()) co_return false;
  if (holds) co_return true;
  self->cancel();
  co_await stop();
  co_return false;
}

}  // namespace tolvan::app
