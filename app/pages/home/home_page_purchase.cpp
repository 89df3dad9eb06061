// The selection after a purchase: the bought service is selected once the
// list has it, and until then the selection is held for up to 60 s after
// the purchase, so the list does not jump to another service meanwhile.

#include "app/pages/home/home_page.h"
#include "app/pages/home/home_page_internal.h"
#include "app/services/my_api.h"
#include "app/services/new_service_watch.h"
#include "app/services/purchased_service_intent.h"

namespace tolvan::app {

using services::MyAPI;

namespace {

constexpr std::chrono::milliseconds kPurchaseHold{60'000};
constexpr std::chrono::milliseconds kPurchaseHoldEnd{60'050};

QString tokenOwner() {
  return MyAPI::accessTokenOwner(MyAPI::accessToken);
}

bool listed(const std::vector<models::ActiveService>& services, const std::string& id) {
  return std::any_of(services.begin(), services.end(),
                     [&](const models::ActiveService& s) { return s.id == id; });
}

}  // namespace

std::pair<bool, std::optional<std::string>> HomePageState::purchasedSelection(
    const std::optional<std::string>& lastConnected) {
  const QString owner = tokenOwner();
  const bool active = !MyVPN::activeServiceId.empty();
  const auto pending = services::PurchasedServiceIntent::instance().pendingFor(owner);
  if (pending) {
    const std::string id = pending->toStdString();
    // A running tunnel of another service is not taken over.
    if (active && MyVPN::activeServiceId != id) return {false, std::nullopt};
    if (listed(services_, id)) return {false, id};
    return {holdForPurchase(), std::nullopt};
  }
  if (!active && !userSelectedService_ && lastConnected) {
    const auto last = std::find_if(services_.begin(), services_.end(),
                                   [&](const auto& s) { return s.id == *lastConnected; });
    if (last != services_.end() && last->isFree()) {
      // A new paid service replaces the free one once.
      std::vector<std::string> paid;
      for (const auto& s : services_)
        if (!s.isFree()) paid.push_back(s.id);
      auto& watch = services::NewServiceWatch::instance();
      if (auto candidate = watch.candidate(owner.toStdString(), paid)) {
        watch.markOffered(owner.toStdString(), *candidate);
        return {false, candidate};
      }
    }
  }
  return {false, std::nullopt};
}

bool HomePageState::holdForPurchase() {
  if (servicesFetched_ || servicesFailedAfterPurchase_) return false;
  const auto& intent = services::PurchasedServiceIntent::instance();
  const std::optional<QDateTime> at = intent.at();
  if (!at) return false;
  const std::chrono::milliseconds elapsed{at->msecsTo(intent.nowUtc())};
  if (elapsed >= kPurchaseHold) return false;
  const int timer = ++purchaseHoldTimer_;
  async::detach(endPurchaseHold(timer, kPurchaseHoldEnd - elapsed));
  return true;
}

async::Task<> HomePageState::endPurchaseHold(int timer, std::chrono::milliseconds wait) {
  auto life = life_;
  co_await MyVPN::sleep(wait);
  if (!*life || purchaseHoldTimer_ != timer) co_return;
  ensureSelectedService();
  syncSelectedProtocolWithService();
  update();
}

void HomePageState::servicesFailedForPurchase() {
  if (servicesFailedAfterPurchase_) return;
  if (!services::PurchasedServiceIntent::instance().pendingFor(tokenOwner())) return;
  servicesFailedAfterPurchase_ = true;
  if (!mounted()) return;
  ensureSelectedService();
  syncSelectedProtocolWithService();
  update();
}

}  // namespace tolvan::app
