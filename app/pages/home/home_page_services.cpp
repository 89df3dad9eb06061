// The home page's service list: the first load, the single-flight
// revalidation with its 95 s deadline, the manual refresh, the comparison
// and caching of fresh lists, and the selection after every change.

#include <QDebug>
#include <typeinfo>

#include "app/features/business/business_state.h"
#include "app/features/notifications/reminder_scheduler.h"
#include "app/features/notifications/reminders.h"
#include "app/features/renewal/past_due_flow.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/home_page_internal.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/home_card_dismissals.h"
#include "app/services/incoming_speed_limits.h"
#include "app/services/my_api.h"
#include "app/services/new_service_watch.h"
#include "app/services/server_config_timer.h"
#include "app/services/split_exit_notice.h"
#include "app/services/suspended_notice_dismissals.h"
#include "app/services/vpn_connection_history/vpn_connection_history.h"
#include "app/services/vpn_desired_state/vpn_desired_state.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "app/utils/app_errors.h"
#include "platform/async/timeout.h"

namespace tolvan::app {

using services::ActiveServicesCacheService;
using services::MyAPI;
using namespace home;
using Services = std::vector<models::ActiveService>;
using Read = services::DataOrFailure<Services>;

// What one fetch captured at its start.
struct FetchContext {
  // Names the account and marks the error as the list's own, so a later read may clear it.
  HomeErrorOrigin origin;
  services::ScopePtr scope;
  AccountSnapshot account;
  // Value of servicesRequestSeq_ at the start. applyFreshServices raises the counter, so a
  // difference means another list was applied meanwhile.
  int requestSeq = 0;
  // Shared with the read's own check: once it is false, a read that is still running sees that its
  // result is no longer wanted.
  std::shared_ptr<bool> inFlight = std::make_shared<bool>(true);
  // Whether this fetch may replace or clear the error on the page.
  Check ownsError;
  // Whether page, account and round are still the ones the fetch began with.
  Check current;
};

namespace {

// Id of an entry that is left out both when fresh lists are reconciled and when the list is saved.
const char* kFreeSavedId = "free:saved";

Services withoutFreeSaved(const Services& list) {
  Services out;
  for (const auto& s : list)
    if (s.id != kFreeSavedId) out.push_back(s);
  return out;
}

// Services are compared by their whole JSON text, so a change in any field that toJson writes
// counts as a change.
std::string encoded(const models::ActiveService& s) {
  return s.toJson().dump();
}

}  // namespace

// Sets up the reload hooks and listeners, then shows what is at hand. A hook that is already set
// is kept.
void HomePageState::startServiceList() {
  if (!revalidateServices) {
    revalidateServices = [this](bool force) {
      async::detach(revalidateActiveServersInBackground(force));
    };
  }
  if (!revalidateServicesAndWait) {
    revalidateServicesAndWait = [this](bool force) {
      return revalidateActiveServersInBackground(force);
    };
  }
  std::weak_ptr<bool> life = life_;
  // Runs on each change of the dismissals, and does nothing once the page is gone.
  const auto rebuild = [this, life](const int&) {
    if (auto alive = life.lock(); alive && *alive) update();
  };
  cardsListener_ = services::HomeCardDismissals::instance().revision.addListener(rebuild);
  suspendedDismissListener_ =
      services::SuspendedNoticeDismissals::instance().revision.addListener(rebuild);
  async::detach(services::HomeCardDismissals::instance().load());
  async::detach(services::SuspendedNoticeDismissals::instance().load());
  seedFromPrimedCache();
  // A list seeded just above skips loadActiveServers, and with it the fetch at its end.
  if (services_.empty()) async::detach(loadActiveServers());
  async::detach(loadFreeAvailable());
}

// Order matters: [a, b] and [b, a] differ, so a mere reordering also counts as a change and is
// shown.
bool HomePageState::sameServices(const Services& a, const Services& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (encoded(a[i]) != encoded(b[i])) return false;
  return true;
}

std::optional<std::string> HomePageState::pinnedServiceId() const {
  // An empty id means no running service and is turned into an empty optional.
  const std::optional<std::string> running =
      MyVPN::activeServiceId.empty() ? std::nullopt
                                     : std::optional<std::string>(MyVPN::activeServiceId);
  return MyVPN::pinnedServiceId(running, services_, MyVPN::splitTunnelActive);
}

// Works without suspending, so a list held in memory is in place before the caller goes on. It
// does nothing when signed out or when the saved list is empty.
void HomePageState::seedFromPrimedCache() {
  const auto& cache = ActiveServicesCacheService::instance();
  if (!MyAPI::auth() || !cache.hasSaved() || cache.saved().empty()) return;
  services_ = cache.saved();
  ensureSelectedService();
  servicesLoading_ = false;
}

// Sorts services_ and works out the selection again. It runs after the list is replaced and when a
// purchase hold ends, and it reads services_, the connection history and the purchase flags, so
// these must be up to date first.
void HomePageState::ensureSelectedService() {
  async::detach(services::SplitExitDismissals::instance().reconcile(services_));
  async::detach(services::SplitMissingExitsWatch::instance().check(services_));
  reconcileHomeCards();
  const std::optional<std::string> last = VpnConnectionHistory::instance().lastConnectedServiceId();
  const std::optional<std::string> pinned = pinnedServiceId();
  // The pinned service outranks the last connected one.
  const std::optional<std::string> preferred = pinned ? pinned : last;
  services_ = VpnConnectionHistory::instance().sorted(services_, pinned);
  // The preferred service counts as listed when it is in services_, or when the current selection
  // is split tunnelling.
  const bool listed =
      preferred && (std::any_of(services_.begin(), services_.end(),
                                [&](const auto& s) { return s.id == *preferred; }) ||
                    (selectedService_ && selectedService_->splitTunneling));
  // The old selection is offered to the resolver if the user chose it, or if it is the preferred
  // service and listed. With "b" selected and "a" preferred, "b" is passed on only if the user
  // picked it.
  std::optional<models::ActiveService> previous;
  if (userSelectedService_) {
    previous = selectedService_;
  } else if (selectedService_ && preferred && selectedService_->id == *preferred && listed) {
    previous = selectedService_;
  }
  // hold keeps the selection in place while a bought service is awaited; purchasedId names one to
  // select now.
  const auto [hold, purchasedId] = purchasedSelection(last);
  selectedService_ = MyVPN::resolveSelectedService(pinned, hold, last, selectedProtocol_,
                                                   purchasedId, previous, services_);
}

std::optional<HomePageState::LoadedUnder> HomePageState::serviceLoadedUnder(
    const std::string& serviceId) const {
  const auto found = serviceLoadedUnder_.find(serviceId);
  if (found == serviceLoadedUnder_.end()) return std::nullopt;
  return found->second;
}

// Null when no scope was recorded for the service; pushServerSettings then falls back to the
// present account.
services::ScopePtr HomePageState::serviceScope(const std::string& serviceId) const {
  const auto found = serviceScope_.find(serviceId);
  return found == serviceScope_.end() ? nullptr : found->second;
}

// Notes under which account and revision each service was read. Returns true when the stamp of a
// shown service changed, so the caller repaints even if the list itself is the same.
bool HomePageState::recordOperationSnapshot(const Services& fresh, int revision,
                                            const QString& owner, services::ScopePtr scope) {
  // An answer read under another owner or account revision must not stamp anything.
  if (!mounted() || MyAPI::accountRevision().value() != revision ||
      MyAPI::accessTokenOwner(MyAPI::accessToken) != owner)
    return false;
  const auto matchesFresh = [&fresh](const models::ActiveService& shown) {
    return std::any_of(fresh.begin(), fresh.end(), [&](const models::ActiveService& f) {
      return f.id == shown.id && encoded(f) == encoded(shown);
    });
  };
  // Without an owner only scopes are recorded, and the result is false, so this path causes no
  // repaint.
  if (owner.isEmpty()) {
    if (!scope || !scope->isCurrent()) return false;
    for (const auto& s : services_)
      if (matchesFresh(s)) serviceScope_[s.id] = scope;
    for (const auto& f : fresh) serviceScope_[f.id] = scope;
    return false;
  }
  const LoadedUnder stamp{owner, revision};
  bool changed = false;
  // Runs before the loop over the fresh list, which overwrites the stamps that are compared here.
  for (const auto& s : services_) {
    if (!matchesFresh(s)) continue;
    const auto before = serviceLoadedUnder(s.id);
    // A service with no stamp yet also counts as changed. One stamped with revision 4 and now read
    // under 5 gives true.
    if (before != stamp) changed = true;
    serviceLoadedUnder_[s.id] = stamp;
    serviceScope_[s.id] = scope;
  }
  for (const auto& f : fresh) {
    serviceLoadedUnder_[f.id] = stamp;
    serviceScope_[f.id] = scope;
  }
  return changed;
}

// First load: shows the cached list if there is one, then fetches in either case.
async::Task<> HomePageState::loadActiveServers() {
  if (!MyAPI::auth()) co_return;
  auto life = life_;
  const AccountSnapshot account = AccountSnapshot::capture();
  // Taken before the first await, so a fetch that applies its list meanwhile is noticed and the
  // older cache is not put over it.
  const int requestSeq = servicesRequestSeq_;
  // The history comes first because ensureSelectedService sorts by it and takes the last connected
  // service from it.
  co_await VpnConnectionHistory::instance().load();
  if (!*life || !account.isCurrent()) co_return;
  if (services_.empty()) {
    const std::optional<services::CachedActiveServices> cached =
        co_await ActiveServicesCacheService::instance().getCached();
    if (!*life || !account.isCurrent()) co_return;
    if (servicesRequestSeq_ == requestSeq && services_.empty() && cached &&
        !cached->services.empty()) {
      services_ = cached->services;
      ensureSelectedService();
      syncSelectedProtocolWithService();
      servicesLoading_ = false;
      update();
    }
  }
  co_await revalidateActiveServersInBackground();
}

// One run at a time serves all callers, and each waits until that run ends. A call without force
// joins a run in progress; a forced one also asks for another round.
async::Task<> HomePageState::revalidateActiveServersInBackground(bool force) {
  if (!mounted() || !MyAPI::auth()) co_return;
  const std::optional<QString> errorText = homeError_;
  const std::optional<HomeErrorOrigin> errorOrigin = homeErrorOrigin_;
  const int errorSeq = homeErrorSeq_;
  // A read of the list answers for the list's own error only: a connect's
  // failure lives until the next connect.
  const bool listError = !errorText || (errorOrigin && errorOrigin->servicesList);
  // True while the page still shows the error seen at this call, or still shows none. An error
  // that appeared later is not this call's to clear.
  const Check ownsAdmittedError = [this, errorText, errorSeq, listError] {
    return listError && homeError_ == errorText && homeErrorSeq_ == errorSeq;
  };
  auto done = async::Completer<>::create();
  // Registered before the run starts, so the run's finish() finds this waiter however soon it
  // ends.
  revalidationWaiters_.push_back(done);
  if (!revalidating_) {
    revalidating_ = true;
    async::detach(runRevalidation(ownsAdmittedError));
  } else if (force) {
    // Besides asking for another round, this makes the running fetch's current check false, so its
    // answer is dropped in favour of the next one.
    revalidateAgain_ = true;
    pendingRevalidationOwner_ = ownsAdmittedError;
  }
  co_await *done;
}

async::Task<> HomePageState::runRevalidation(Check firstOwner) {
  auto life = life_;
  Check owner = std::move(firstOwner);
  // Called on success and on failure, so waiters are released either way while the page lives.
  const auto finish = [this, life] {
    if (!*life) return;
    pendingRevalidationOwner_ = {};
    revalidating_ = false;
    // The list is moved out and the running flag cleared before anyone is resumed, because a
    // resumed waiter may start a new revalidation and add itself again.
    auto waiters = std::move(revalidationWaiters_);
    revalidationWaiters_.clear();
    for (auto& w : waiters) w->complete();
  };
  try {
    while (true) {
      // Cleared at the start of each round, so only a force that arrives during the fetch leads to
      // another.
      revalidateAgain_ = false;
      pendingRevalidationOwner_ = {};
      co_await fetchActiveServers(owner);
      if (!*life) co_return;
      if (!revalidateAgain_ || !MyAPI::auth()) break;
      // Without a recorded owner the extra round gets a check that is always false, and so gains
      // no claim to the error from it.
      owner = pendingRevalidationOwner_ ? pendingRevalidationOwner_ : Check([] { return false; });
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

// Used after a failed read: tries the copy in memory, then the stored cache if services_ is still
// empty.
async::Task<> HomePageState::fillEmptyFromCache(Check stillCurrent) {
  auto life = life_;
  seedFromPrimedCache();
  if (!services_.empty()) co_return;
  const std::optional<services::CachedActiveServices> cached =
      co_await ActiveServicesCacheService::instance().getCached();
  // The page or account may have changed during the read, and a fresh list may have been applied.
  if (!*life || !stillCurrent()) co_return;
  if (services_.empty() && cached && !cached->services.empty()) {
    services_ = cached->services;
    ensureSelectedService();
    syncSelectedProtocolWithService();
    servicesLoading_ = false;
    update();
  }
}

// Runs one round: reads the list within the limit, then applies it or falls back to the cache and
// an error. Its checks capture the state at the start and are asked again after each await.
async::Task<> HomePageState::fetchActiveServers(Check ownsAdmittedError) {
  auto life = life_;
  auto fetch = std::make_shared<FetchContext>();
  fetch->origin = HomeErrorOrigin{AccountSnapshot::capture()};
  fetch->origin.servicesList = true;
  fetch->account = fetch->origin.account;
  fetch->scope = MyAPI::captureAccountRequestScope();
  fetch->requestSeq = servicesRequestSeq_;
  const std::optional<QString> errorText = homeError_;
  const int errorSeq = homeErrorSeq_;
  const Check admitted = ownsAdmittedError;
  // The error belongs to this fetch if the admitting call still owns it and it has not changed
  // since, or if a manual refresh that is under way still owns it.
  fetch->ownsError = [this, admitted, errorText, errorSeq] {
    if (admitted && admitted() && homeError_ == errorText && homeErrorSeq_ == errorSeq) return true;
    if (refreshOwner_ && *refreshOwner_) return (*refreshOwner_)();
    return false;
  };
  const std::shared_ptr<bool> inFlight = fetch->inFlight;
  const HomeErrorOrigin origin = fetch->origin;
  fetch->current = [this, life, origin] {
    return *life && origin.isCurrent() && MyAPI::auth() && !revalidateAgain_;
  };
  const Check current = fetch->current;
  const int requestSeq = fetch->requestSeq;
  const Check requestCurrent = [this, current, requestSeq, inFlight] {
    return *inFlight && current() && servicesRequestSeq_ == requestSeq;
  };
  // Leaves out inFlight on purpose: that flag is already false when the answer is judged, so
  // requestCurrent would reject every answer.
  const Check stale = [this, current, requestSeq] {
    return !current() || servicesRequestSeq_ != requestSeq;
  };
  // A failed background read stays silent while a list is on screen; the error appears when the
  // list is empty or the user asked for the refresh.
  const auto showError = [this, fetch](const QString& text) {
    if (fetch->ownsError() && (services_.empty() || refreshingServices_)) {
      setHomeError(text, fetch->origin);
      update();
    }
  };
  // The suspended services have their own schedule and are only started from here; this fetch does
  // not wait for them.
  if (pollPolicy_.suspendedDue(now())) async::detach(loadSuspendedServices());

  const std::function<void()> endFlight = [inFlight] { *inFlight = false; };
  try {
    auto read = readActiveServices(fetch->scope, requestCurrent);
    const std::optional<Read> answer =
        co_await withLimit<Read>(std::move(read), fetchTimeout, endFlight);
    *inFlight = false;
    if (!*life) co_return;
    // No answer means the limit ran out. Throwing sends this case through the same handler as
    // other failures.
    if (!answer) throw async::TimeoutError(fetchTimeout);
    if (!stale()) {
      if (!answer->isSuccess()) {
        // Comes before the cache fallback, so a selection made there no longer waits for the
        // purchased service.
        servicesFailedForPurchase();
        const Check stillCurrent = [stale] { return !stale(); };
        co_await fillEmptyFromCache(stillCurrent);
        if (*life && !stale()) showError(MyAPI::formatErrorForUser(*answer->message));
      } else {
        // A successful answer without data is treated as an empty list.
        co_await applyFreshServices(answer->data.value_or(Services()), fetch);
      }
    }
  } catch (const std::exception& e) {
    // The error's kind only: an answer's text may quote what the server sent.
    qDebug().noquote() << "[Services] screen refresh failed:"
                       << QString::fromStdString(app::errorTypeName(std::current_exception()));
    // Checks current rather than stale, so another list applied meanwhile does not by itself skip
    // this handling.
    if (*life && fetch->current()) {
      servicesFailedForPurchase();
      // A timeout keeps its own wording; every other exception gives the general text about an
      // invalid response.
      const bool timeout = dynamic_cast<const async::TimeoutError*>(&e) != nullptr;
      showError(timeout ? MyAPI::formatErrorForUser(std::current_exception())
                        : tr_("services_invalid_response"));
    }
  }
  *inFlight = false;
  // Ends the loading state even when the answer was dropped as out of date. With a forced round
  // pending, current is false and that round takes care of it.
  if (*life && fetch->current() && servicesLoading_) {
    servicesLoading_ = false;
    update();
  }
}

// Merges the fresh list into the page, updates the selection and stamps, then saves the cache and
// does the follow-up work.
async::Task<> HomePageState::applyFreshServices(Services fresh,
                                                std::shared_ptr<FetchContext> fetch) {
  auto life = life_;
  // Set before the selection is worked out, because holdForPurchase stops holding once a list has
  // been fetched.
  servicesFetched_ = true;
  {
    std::vector<std::string> paidIds;
    for (const auto& s : fresh)
      if (!s.isFree()) paidIds.push_back(s.id);
    services::NewServiceWatch::instance().observe(fetch->account.owner.toStdString(), paidIds);
  }
  // The merge starts from the shown list without the "free:saved" entry, so that entry is not
  // carried over from it.
  Services merged = ActiveServicesCacheService::reconcile(fresh, withoutFreeSaved(services_));
  const bool hasFree = std::any_of(merged.begin(), merged.end(),
                                   [](const models::ActiveService& s) { return s.isFree(); });
  // The known free service is added only when the merged list has none, which avoids showing two.
  if (freeService_ && !hasFree) merged.push_back(*freeService_);
  const Services ordered = VpnConnectionHistory::instance().sorted(merged, pinnedServiceId());
  // Makes every read that started earlier out of date, this one included. That is why the checks
  // below ask current() and not the sequence.
  ++servicesRequestSeq_;
  const bool changed = !sameServices(ordered, services_);
  // Noted before the error is cleared, so its removal alone is enough to repaint.
  const bool hadError = homeError_.has_value();
  if (fetch->ownsError()) setHomeError(std::nullopt, fetch->origin);
  if (changed) {
    services_ = ordered;
    QStringList listed;
    for (const auto& s : services_) listed << QString::fromStdString(s.id);
    qDebug().noquote() << "[HOME] services listed ids=" + listed.join(',');
    ensureSelectedService();
    syncSelectedProtocolWithService();
    std::vector<std::string> corporate;
    for (const auto& s : services_)
      if (s.isCorporate()) corporate.push_back(s.id);
    BusinessState::instance().corporateServicesSeen(corporate);
  }
  // Runs after services_ is replaced, because it compares the shown services with the fresh ones.
  const bool stamped =
      recordOperationSnapshot(fresh, fetch->account.revision, fetch->account.owner, fetch->scope);
  if (changed || hadError || servicesLoading_ || stamped) {
    servicesLoading_ = false;
    update();
  }
  // Saved even when nothing changed on screen.
  co_await ActiveServicesCacheService::instance().save(withoutFreeSaved(services_));
  if (!*life || !fetch->current()) co_return;
  std::vector<std::string> ids;
  for (const auto& s : services_) ids.push_back(s.id);
  co_await VpnDesiredState::forgetUnlessListed(ids);
  if (!*life) co_return;
  if (changed) {
    // A copy, because services_ may be replaced while the loop awaits.
    const Services shown = services_;
    for (const auto& s : shown) {
      // Start times are removed only for services that now have a configured protocol; the others
      // keep theirs.
      if (!vpn::VPNProtocolFactory::hasAnyConfiguredProtocol(s)) continue;
      co_await ServerConfigTimer::removeConfigStartTime(s.id);
    }
    ReminderScheduler::refresh();
    if (!*life) co_return;
  }
  // Taken after the awaits, so the past-due check is tied to the list shown now and fails once a
  // later list is applied.
  const int shownSeq = servicesRequestSeq_;
  const Check pastDueCurrent = [this, life, shownSeq] {
    return *life && servicesRequestSeq_ == shownSeq;
  };
  async::detach(PastDueFlow::maybeShow(dialogContext_, services_, fetch->scope, pastDueCurrent));
}

// Manual refresh. A second call while one is running returns at once.
async::Task<> HomePageState::refreshActiveServers() {
  if (!mounted() || !MyAPI::auth() || refreshingServices_) co_return;
  auto life = life_;
  setHomeError(std::nullopt);
  refreshingServices_ = true;
  update();
  async::detach(BusinessState::instance().refresh());
  async::detach(services::IncomingSpeedLimits::instance().refresh());
  // Read after the error was cleared above, so the owner check starts from the cleared state.
  const int errorSeq = homeErrorSeq_;
  auto owner = std::make_shared<Check>(
      [this, errorSeq] { return !homeError_.has_value() && homeErrorSeq_ == errorSeq; });
  // Kept on the page because this refresh may join a run that is already under way; that run's
  // fetch finds the owner here and may then show its error.
  refreshOwner_ = owner;
  try {
    co_await revalidateActiveServersInBackground();
  } catch (...) {
    if (*life) {
      // Compared by pointer, so only the owner set by this call is removed.
      if (refreshOwner_ == owner) refreshOwner_.reset();
      refreshingServices_ = false;
      update();
    }
    throw;
  }
  if (!*life) co_return;
  if (refreshOwner_ == owner) refreshOwner_.reset();
  refreshingServices_ = false;
  update();
}

}  // namespace tolvan::app
