/*
 * Assigns hooks that the purchase, Google sign-in and API services call later, connecting them to
 * the checkout, trial and VPN code. Apart from fetching the address of the trial change source,
 * installing only stores callables, and a second call stores the same ones again.
 */
#include "app/features/account/account_neighbours.h"

#include "app/features/checkout/attribution.h"
#include "app/features/checkout/checkout_open_policy.h"
#include "app/features/checkout/trial_at_checkout.h"
#include "app/services/account_home_country.h"
#include "app/services/google_sign_in_desktop.h"
#include "app/services/my_api.h"
#include "app/services/my_purch.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/outbound_links.h"
#include "app/services/russia_protocol_policy/russia_protocol_policy.h"
#include "app/services/vpn_desired_state/vpn_desired_state.h"

namespace tolvan::app {

void installAccountNeighbours() {
  // The store catalogue selects trial offers by the account's trial policy.
  services::MyPurch::trialPolicy.allowed = [] { return TrialAtCheckout::allowed(); };
  services::MyPurch::trialPolicy.ensureKnown = [] { return TrialAtCheckout::ensureKnown(); };
  // The service keeps a pointer, so the object behind changes() must outlive its use there.
  services::MyPurch::trialPolicy.changes = &TrialAtCheckout::changes();
  services::GoogleSignInDesktop::openBrowser = [](QString url) { return launchUrl(url); };
  auto& n = services::MyAPI::accountNeighbours;
  n.signupAttribution = [] { return InstallAttribution::signupPayload(); };
  // Runs detached, so the caller cannot wait for it or see its outcome, unlike the next hook,
  // which returns the call's result.
  n.forgetDesiredVpn = [](std::string reason) {
    async::detach(VpnDesiredState::forget(std::move(reason)));
  };
  n.dropAutoRestore = [](std::string reason) {
    return MyVPN::dropAutoRestoreBounded(std::move(reason));
  };
  n.vpnStatus = []() -> async::Task<QString> {
    const vpn::ConnectionStatus status = co_await MyVPN::status({}, false);
    co_return QString::fromStdString(vpn::valueName(status));
  };
  n.stopVpn = [] { return MyVPN::disconnect({}, false, DisconnectSource::app); };
  // The revision goes with the trial policy and the home country only. The network country is
  // recorded in a detached task, which may still be running when this hook returns.
  n.accountInfoRead = [](const models::AccountInfo& info, int revision) {
    CheckoutOpenPolicy::set(QString::fromStdString(info.checkoutOpenMode),
                            QString::fromStdString(info.checkoutAb));
    TrialAtCheckout::record(info.trialAtCheckout, revision);
    services::AccountHomeCountry::record(QString::fromStdString(info.homeCountry), revision);
    async::detach(
        RussiaProtocolPolicy::recordNetworkCountry(QString::fromStdString(info.networkCountry)));
  };
}

}  // namespace tolvan::app
