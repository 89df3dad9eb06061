// The home cards this file decides (the operation card, the autofix card and
// the suspended notice share one slot, the first that applies wins), the
// list's source filter and the owner's speed limit under a friend's VPN.

#include "app/features/business/business_state.h"
#include "app/features/business/vpn_source_filter.h"
#include "app/localization/translations.h"
#include "app/models/vpn_activity.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/home_page_internal.h"
#include "app/services/app_action_events.h"
#include "app/services/autofix_events.h"
#include "app/services/autofix_trigger.h"
#include "app/services/incoming_speed_limits.h"
#include "app/services/my_api.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"

namespace tolvan::app {

using services::AutofixTrigger;
using services::AutofixTriggerReason;
using services::MyAPI;

namespace home {

// Chooses the single card for the home slot, lists the VPN sources the user can filter by, and
// words the owner's speed limit. The card methods all ask homeAutofixReason again instead of
// storing its answer, so the card, its button and its event follow the same current state. The
// filter methods read services_, vpnSourceFilter_ and freeServiceListed_ together, with this
// lookup from service id to organization, and pickVpnSource is where the filter changes. The
// lookup asks BusinessState at each call, so a change of organization needs no new function.
std::function<std::optional<std::string>(const std::string&)> businessOrganizations() {
  return [](const std::string& id) { return BusinessState::instance().organizationForService(id); };
}

}  // namespace home

namespace {

// A service without health data counts as not failed.
bool serverSaysConnectFailed(const models::ActiveService& service) {
  return service.connectionHealth &&
         service.connectionHealth->reason == models::ConnectionHealthReason::connectFailed;
}

}  // namespace

// Gives the reason to offer autofix, or nothing. Connect failures, found locally or reported by
// the server, count at once. Any other reason must be backed by a dead tunnel of this service in
// the present session, so a stale report alone does not raise the card.
std::optional<AutofixTriggerReason> HomePageState::homeAutofixReason() {
  if (!MyAPI::auth() || !selectedService_ || selectedService_->vpnTier == "shared")
    return std::nullopt;
  const models::ActiveService& service = *selectedService_;
  // A server operation or a provisioning says more than the card would.
  const bool configured = vpn::VPNProtocolFactory::hasAnyConfiguredProtocol(service);
  if (models::VpnActivity::of(service, configured, models::DateTime::now())) return std::nullopt;
  const std::optional<AutofixTriggerReason> reason = AutofixTrigger::reasonFor(service);
  if (!reason || *reason == AutofixTriggerReason::connectFailed) return reason;
  if (*reason == AutofixTriggerReason::server && serverSaysConnectFailed(service)) return reason;
  // A dead tunnel counts only while it is this service's and still up.
  const bool tunnelOfService = MyVPN::activeServiceId == service.id ||
                               (MyVPN::activeServiceId.empty() && MyVPN::splitTunnelActive);
  if (tunnelOfService && connectState_ == ConnectState::connect &&
      AutofixTrigger::of(service.id).deadInSession())
    return reason;
  return std::nullopt;
}

// Returns the name of the card to show, tested from the highest rank down; an empty string leaves
// the slot free. With both an active operation and an autofix reason, the answer is "operation".
QString HomePageState::homeCard() {
  // The trial's card comes before every other card of the slot.
  if (nopay_ && nopay_->cardVisible()) return QStringLiteral("trial");
  if (MyAPI::auth() && selectedService_) {
    // The cast is unchecked, so operationCard() must go on returning an OperationNotice.
    auto* card = static_cast<OperationNotice*>(operationCard());
    if (card->active()) return QStringLiteral("operation");
  }
  if (homeAutofixReason()) return QStringLiteral("autofix");
  if (!shownNotice_.isEmpty()) return QStringLiteral("suspended");
  return {};
}

// Tells whether the card is about a failed connect, by the same two cases that homeAutofixReason
// accepts without a dead tunnel. A reason exists only with a selected service, so the dereference
// needs no test of its own.
bool HomePageState::autofixCardConnect() {
  const auto reason = homeAutofixReason();
  if (!reason) return false;
  if (*reason == AutofixTriggerReason::connectFailed) return true;
  return *reason == AutofixTriggerReason::server && serverSaysConnectFailed(*selectedService_);
}

// Passes the selected id and whether the reason came from the server; the once-only rule is left
// to AutofixEvents.
void HomePageState::autofixCardShown() {
  const auto reason = homeAutofixReason();
  if (!reason) return;
  services::AutofixEvents::cardShownOnce(selectedService_->id,
                                         *reason == AutofixTriggerReason::server);
}

int HomePageState::currentAccountRevision() const {
  return services::MyAPI::accountRevision().value();
}

// --- The source filter.

std::vector<models::ActiveService> HomePageState::filteredServices() const {
  return filterVpnSources(services_, vpnSourceFilter_, freeServiceListed_,
                          home::businessOrganizations());
}

QString HomePageState::vpnSource() const {
  return home::q(effectiveVpnSource(services_, vpnSourceFilter_, freeServiceListed_,
                                    home::businessOrganizations()));
}

QVariantList HomePageState::vpnSourceOptions() const {
  // The mark is set by the effective source, not the stored filter, so it matches what vpnSource()
  // tells the layout.
  const std::string effective = vpnSource().toStdString();
  const auto companyOf = [](const std::string& id) {
    return BusinessState::instance().companyForService(id).value_or(QString());
  };
  QVariantList out;
  for (const VpnSourceOption& o : app::vpnSourceOptions(services_, freeServiceListed_,
                                                        home::businessOrganizations(), companyOf)) {
    out << QVariantMap{{QStringLiteral("key"), home::q(o.key)},
                       {QStringLiteral("label"), o.label},
                       {QStringLiteral("icon"), QString::fromLatin1(o.icon)},
                       {QStringLiteral("count"), o.count},
                       {QStringLiteral("selected"), o.key == effective}};
  }
  return out;
}

void HomePageState::pickVpnSource(const QString& key) {
  if (key.isEmpty()) return;
  // The event gets the value from vpnSourceSettingValue, not the raw key, which may name one
  // organization.
  services::AppActionEvents::send(
      "setting_changed",
      {{"setting", "vpn_source_filter"}, {"value", vpnSourceSettingValue(key.toStdString())}});
  vpnSourceFilter_ = key.toStdString();
  update();
  // An open sheet is raised to its full size to show the newly filtered list; without an attached
  // sheet there is nothing to move.
  if (sheet_.attached()) sheet_.animateTo(sheet_.largest(), 280);
}

// Explains why the selected service is not in the list. Under "all" nothing is hidden, so no text
// is needed; otherwise the service's own group key must differ from the effective source.
QString HomePageState::selectedOutsideFilter() const {
  if (!selectedService_) return {};
  const std::string effective = vpnSource().toStdString();
  if (effective == "all" ||
      effective == vpnGroupSourceKey(*selectedService_, home::businessOrganizations()))
    return {};
  return app::tr(QStringLiteral("vpn_source_selected_outside"));
}

// --- The owner's speed limit under a friend's VPN.

QString HomePageState::speedLimitLine(const QString& serviceId) const {
  const std::string id = serviceId.toStdString();
  const auto found = std::find_if(services_.begin(), services_.end(),
                                  [&](const models::ActiveService& s) { return s.id == id; });
  // Only a guest service with a positive share id can carry an owner's limit. An unknown id, an
  // own service or a share id of 0 gives an empty line.
  if (found == services_.end() || !found->isGuest() || found->shareId <= 0) return {};
  const auto limit = services::IncomingSpeedLimits::instance().of(found->shareId, id);
  if (!limit) return {};
  return app::tr(QStringLiteral("speed_limit_owner_limited"),
                 {{QStringLiteral("value"),
                   services::speedLimitValueText(limit->downloadKbps, limit->uploadKbps)}});
}

}  // namespace tolvan::app
