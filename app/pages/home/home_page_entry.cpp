// Entry points that act on the home page from outside it: the selection of
// a VPN named by a tapped notification, and the reset and reload after
// sign-in and settings changes.

#include "app/pages/home/home_page.h"
#include "app/pages/home/home_page_internal.h"
#include "app/services/my_api.h"
#include "app/services/new_service_watch.h"
#include "app/services/purchased_service_intent.h"
#include "app/services/vpn_connection_history/vpn_connection_history.h"

namespace tolvan::app {

using services::MyAPI;
using namespace home;

// Lets code outside the page pick a service by id, or stop the tunnel and ask for the list to be
// revalidated. The selection writes no list or selection until a fresh read has confirmed the
// service, and then replaces both in one go. The reload settles the tunnel first and revalidates
// last. Both copy life_ before their first wait and test it before touching the page again,
// because the page may have ended meanwhile.
async::Task<bool> HomePageState::selectVpnFromPush(std::string serviceId) {
  const Check always = [] { return true; };
  co_return co_await selectOwnedVpnFromPush(std::move(serviceId),
                                            MyAPI::captureAccountRequestScope(), always);
}

// Returns false, with list and selection as they were, when the page, account scope or caller's
// check no longer holds, or when the read fails.
async::Task<bool> HomePageState::selectOwnedVpnFromPush(std::string serviceId,
                                                        services::ScopePtr scope, Check isCurrent) {
  const std::string id = serviceId;
  const services::ScopePtr pushScope = scope;
  const Check outer = isCurrent;
  if (!mounted() || !pushScope->isCurrent() || !holds(outer)) co_return false;
  auto life = life_;
  auto token = std::make_shared<int>(0);
  // The token's address identifies this request. A second selection overwrites pushSelection_, so
  // the earlier one's test fails and the newest request wins.
  pushSelection_ = token;
  const int requestSeq = servicesRequestSeq_;
  const Check test = [this, life, pushScope, outer, token, requestSeq] {
    return *life && pushScope->isCurrent() && holds(outer) && pushSelection_ == token &&
           servicesRequestSeq_ == requestSeq;
  };
  const services::DataOrFailure<std::vector<models::ActiveService>> read =
      co_await readActiveServices(pushScope, test);
  if (!test() || !read.isSuccess() || !read.data) co_return false;
  const std::vector<models::ActiveService>& fresh = *read.data;
  // Only a service of the account's own, named exactly once, is a target.
  const auto owned = [&id](const models::ActiveService& s) { return !s.isGuest() && s.id == id; };
  // Counted on the fresh read before anything is stored: no match, or two entries with the same
  // id, ends here.
  if (std::count_if(fresh.begin(), fresh.end(), owned) != 1) co_return false;
  services_ = VpnConnectionHistory::instance().sorted(fresh, pinnedServiceId());
  selectedService_ = *std::find_if(services_.begin(), services_.end(), owned);
  userSelectedService_ = true;
  servicesLoading_ = false;
  services::NewServiceWatch::instance().customerChose(pushScope->owner.toStdString());
  async::detach(services::PurchasedServiceIntent::instance().forget());
  recordOperationSnapshot(fresh, pushScope->expectedAccountRevision, pushScope->owner, pushScope);
  // A request that captured the old number, say 4, now finds 5 and fails a check like the one
  // above, so it cannot overwrite this selection.
  ++servicesRequestSeq_;
  update();
  syncSelectedProtocolWithService();
  co_return true;
}

async::Task<> HomePageState::resetRuntimeServicesAndReload(bool forceDisconnect,
                                                           bool ipFamilyChanged) {
  auto life = life_;
  const bool force = forceDisconnect;
  const bool ipFamily = ipFamilyChanged;
  const HomeErrorOrigin origin{AccountSnapshot::capture()};
  // Any page state but disconnect is enough to stop. Only when the page shows disconnect is the
  // VPN itself asked, so a tunnel the page has not noticed is stopped too.
  bool stop = force && connectState_ != ConnectState::disconnect;
  if (force && !stop) {
    const vpn::ConnectionStatus before = co_await MyVPN::status();
    if (!*life) co_return;
    stop = before != vpn::ConnectionStatus::disconnected;
  }
  if (stop) {
    connectState_ = ConnectState::disconnecting;
    update();
    DisconnectArgs args;
    args.source = DisconnectSource::app;
    co_await disconect_(std::move(args));
    if (!*life) co_return;
    const vpn::ConnectionStatus status = co_await MyVPN::status();
    if (!*life) co_return;
    connectState_ = stateOf(status);
    update();
  }
  if (!*life) co_return;
  // The origin was captured before the waits above, so the error is cleared only if that origin is
  // still current.
  if (origin.isCurrent()) setHomeError(std::nullopt, origin);
  if (services_.empty()) servicesLoading_ = true;
  if (ipFamily) ipFamilyChanging_ = true;
  if (selectedService_) userSelectedService_ = true;
  update();
  co_await revalidateActiveServersInBackground(true);
  if (ipFamily && *life) {
    ipFamilyChanging_ = false;
    update();
  }
}

}  // namespace tolvan::app
