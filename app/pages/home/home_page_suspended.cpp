// The account's suspended services on the home page: the load that every
// fifth minute's fetch starts, and the retry of the section.

#include "app/pages/home/home_page.h"
#include "app/pages/home/home_page_internal.h"
#include "app/services/my_api.h"
#include "app/services/service_place.h"
#include "app/widgets/suspended_services.h"

namespace tolvan::app {

using services::MyAPI;

namespace {
// Gives reload below a task with no work in it when the page is already gone.
async::Task<> nothing() {
  co_return;
}
}  // namespace

async::Task<> HomePageState::loadSuspendedServices() {
  if (!mounted() || !MyAPI::auth()) co_return;
  auto life = life_;
  const int epoch = accountLoadEpoch_;
  const AccountSnapshot account = AccountSnapshot::capture();
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  // A newer load raises the number, so if load 4 is still waiting when load 5 starts, load 4's
  // answer is dropped even if it arrives last.
  const int seq = ++suspendedLoadSeq_;
  // life is read first because the later terms touch members through this, and the && stops before
  // them once the page is gone.
  const Check current = [this, life, epoch, account, scope, seq] {
    return *life && scope->isCurrentNativeSession() && suspendedLoadSeq_ == seq && MyAPI::auth() &&
           accountLoadEpoch_ == epoch && account.isCurrent();
  };
  std::optional<std::vector<models::SuspendedService>> answer;
  if (readSuspendedServices) {
    answer = co_await readSuspendedServices(scope, current);
  } else {
    answer = co_await MyAPI::getSuspendedServices(scope, current);
  }
  if (!current()) co_return;
  suspendedLoading_ = false;
  // No value means the fetch failed and the old list stays, while an empty list is a success and
  // empties the section.
  suspendedLoadFailed_ = !answer.has_value();
  suspendedRevision_ = account.revision;
  suspendedOwner_ = account.owner;
  if (answer) {
    // A list of another session starts the section over.
    if (!suspendedScope_ || !suspendedScope_->isCurrentNativeSession()) ++suspendedSectionKey_;
    suspendedScope_ = scope;
    suspendedServices_ = std::move(*answer);
  }
  update();
  if (answer && !suspendedServices_.empty()) async::detach(models::ServicePlaceCatalog::warm());
}

async::Task<> HomePageState::retrySuspendedServices() {
  if (suspendedRetrying_ || !mounted() || !MyAPI::auth()) co_return;
  auto life = life_;
  suspendedRetrying_ = true;
  update();
  // The flag has to be cleared on an exception too, or the guard at the top would refuse later
  // retries.
  try {
    co_await loadSuspendedServices();
  } catch (...) {
    if (*life) {
      suspendedRetrying_ = false;
      update();
    }
    throw;
  }
  if (!*life) co_return;
  suspendedRetrying_ = false;
  update();
}

void HomePageState::deleteSuspended(const QString& serviceId) {
  std::weak_ptr<bool> life = life_;
  // Takes the scope stored with the shown list, so the deletion belongs to the session that list
  // came from; with no list loaded yet it is null and current answers false.
  const services::ScopePtr scope = suspendedScope_;
  const Check current = [life, scope] {
    auto alive = life.lock();
    return alive && *alive && scope && scope->isCurrentNativeSession();
  };
  // A plain lambda that hands back the member's task; as it is no coroutine itself, its captures
  // are not needed once it has returned.
  const std::function<async::Task<>()> reload = [this, life]() -> async::Task<> {
    if (auto alive = life.lock(); !alive || !*alive) return nothing();
    return retrySuspendedServices();
  };
  const StoppedVpnDeletion::Notify notify = [this, life](const QString& text, const QString&,
                                                         const QString&) {
    if (auto alive = life.lock(); alive && *alive) showNotice(text);
  };
  async::detach(confirmDeleteStoppedVpn(dialogContext_, serviceId.toStdString(), reload, scope,
                                        current, notify));
}

}  // namespace tolvan::app
