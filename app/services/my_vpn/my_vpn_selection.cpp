// Which service and protocol outside a connect: the home screen's selection,
// the preferred protocol and the restore at launch of a tunnel still running.

#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/shared_preferences.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"

namespace tolvan::app {

using models::ActiveService;
using vpn::ConnectionStatus;
using vpn::VPNProtocolFactory;
using vpn::VPNProtocolType;

namespace {

constexpr const char* kPreferredKey = "vpn.preferred_protocol";

// The pointer refers into the caller's vector and is valid only while that vector lives unchanged.
const ActiveService* byId(const std::vector<ActiveService>& services, const std::string& id) {
  for (const auto& s : services) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::optional<ActiveService> firstConnectable(const std::vector<const ActiveService*>& list,
                                              VPNProtocolType shown) {
  for (const ActiveService* s : list) {
    if (MyVPN::canConnect(*s, shown)) return *s;
  }
  // With nothing connectable the first entry is still returned, so a selection can be shown; only
  // an empty list gives nullopt.
  if (list.empty()) return std::nullopt;
  return *list.front();
}

// Looks through the shared and guest services in three passes, each less strict: connectable with
// the shown protocol, then having any configured protocol, then simply the first. With shared B
// that has no configured protocol and guest C that has one but cannot connect with the shown
// protocol, the second pass picks C although B comes first.
std::optional<ActiveService> preferredSharedOrGuest(const std::vector<ActiveService>& services,
                                                    VPNProtocolType shown) {
  std::vector<const ActiveService*> shared;
  for (const auto& s : services) {
    if (s.isSharedVpn() || s.isGuest()) shared.push_back(&s);
  }
  for (const ActiveService* s : shared) {
    if (MyVPN::canConnect(*s, shown)) return *s;
  }
  for (const ActiveService* s : shared) {
    if (VPNProtocolFactory::hasAnyConfiguredProtocol(*s)) return *s;
  }
  if (shared.empty()) return std::nullopt;
  return *shared.front();
}

std::vector<const ActiveService*> paid(const std::vector<ActiveService>& services) {
  std::vector<const ActiveService*> out;
  for (const auto& s : services) {
    if (!s.isFree()) out.push_back(&s);
  }
  return out;
}

// Reverses vpn::valueName by comparing against each known type. A stored name that matches none
// yields nullopt, so callers treat it like a missing preference.
std::optional<VPNProtocolType> typeFromValueName(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  for (VPNProtocolType t : vpn::kAllProtocolTypes) {
    if (QString::fromStdString(vpn::valueName(t)) == *text) return t;
  }
  return std::nullopt;
}

}  // namespace

// Picks the service by falling precedence: the pin, a fresh purchase, the purchase hold, the
// current selection, then the last connected service. Ids are looked up in the given list, so a
// match returns the list's newer data and not the caller's older copy. An id that is not in the
// list falls through to the next rule.
std::optional<ActiveService> MyVPN::resolveSelectedService(
    const std::optional<std::string>& pinnedServiceId, bool holdForPurchase,
    const std::optional<std::string>& lastConnectedServiceId, VPNProtocolType shownProtocol,
    const std::optional<std::string>& purchasedServiceId,
    const std::optional<ActiveService>& currentSelection,
    const std::vector<ActiveService>& services) {
  if (services.empty()) return std::nullopt;
  auto find = [&services](const std::string& id) -> std::optional<ActiveService> {
    if (const ActiveService* s = byId(services, id)) return *s;
    return std::nullopt;
  };
  // The pin counts only while nothing is selected yet; after that the user's selection outranks
  // it.
  if (!currentSelection && pinnedServiceId) {
    if (auto s = find(*pinnedServiceId)) return s;
  }
  if (purchasedServiceId && !purchasedServiceId->empty()) {
    if (auto s = find(*purchasedServiceId)) return s;
  }
  // During a purchase hold no free service is chosen from the list. A paid selection is kept even
  // when the list lacks it, and with no paid service at all the result is nullopt.
  if (holdForPurchase) {
    if (currentSelection && !currentSelection->isFree()) {
      if (auto s = find(currentSelection->id)) return s;
      return currentSelection;
    }
    const auto candidates = paid(services);
    if (lastConnectedServiceId) {
      for (const ActiveService* s : candidates) {
        if (s->id == *lastConnectedServiceId) return *s;
      }
    }
    return firstConnectable(candidates, shownProtocol);
  }
  if (currentSelection) {
    if (auto s = find(currentSelection->id)) return s;
    auto shared = preferredSharedOrGuest(services, shownProtocol);
    // The selected service has left the list. It gives way to a shared or guest service if there
    // is one, but a split tunnelling selection stays as it is.
    if (!shared || currentSelection->splitTunneling) return currentSelection;
    return shared;
  }
  // Nothing was connected before. A shared or guest service wins only if the account has no paid
  // service of its own; otherwise the first connectable paid one is taken, shared ones included,
  // since they are not filtered out of the candidates.
  if (!lastConnectedServiceId) {
    auto shared = preferredSharedOrGuest(services, shownProtocol);
    const bool ownPaid = std::any_of(services.begin(), services.end(), [](const ActiveService& s) {
      return !s.isFree() && !s.isSharedVpn() && !s.isGuest();
    });
    if (shared && !ownPaid) return shared;
    auto candidates = paid(services);
    // Only free services are left, so they become the candidates.
    if (candidates.empty()) {
      for (const auto& s : services) candidates.push_back(&s);
    }
    return firstConnectable(candidates, shownProtocol);
  }
  if (auto s = find(*lastConnectedServiceId)) return s;
  return preferredSharedOrGuest(services, shownProtocol);
}

std::optional<std::string> MyVPN::pinnedServiceId(const std::optional<std::string>& serviceId,
                                                  const std::vector<ActiveService>& services,
                                                  bool splitActive) {
  // While a split tunnel is active the passed id is ignored and the first service marked for split
  // tunnelling is pinned; without one there is no pin.
  if (!splitActive) return serviceId;
  for (const auto& s : services) {
    if (s.splitTunneling) return s.id;
  }
  return std::nullopt;
}

std::vector<VPNProtocolType> MyVPN::availableProtocolsForService(
    const std::optional<ActiveService>& service) {
  if (!service) return {};
  return VPNProtocolFactory::availableProtocolsForService(*service);
}

async::Task<> MyVPN::loadPreferredProtocol() {
  installServerFamilyWatch();
  // Set before the first await, so it is true even while the read is pending or after it failed.
  preferredProtocolLoaded_ = true;
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    if (auto type = typeFromValueName(prefs->getString(kPreferredKey))) {
      preferredProtocol = type;
      // With a driver in place its protocol stays selected; the stored one then changes just the
      // preference.
      if (!activeDriver) selectedProtocol_ = type;
    }
  } catch (...) {
  }
}

namespace {
// Takes the type by value because it runs detached and may outlive its caller. A failed write is
// swallowed, leaving the preference in memory for this run.
async::Task<> storePreferred(std::optional<VPNProtocolType> type) {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    if (type)
      co_await prefs->setString(kPreferredKey, QString::fromStdString(vpn::valueName(*type)));
    else
      co_await prefs->remove(kPreferredKey);
  } catch (...) {
  }
}
}  // namespace

void MyVPN::rememberPreferredProtocol(VPNProtocolType protocol) {
  preferredProtocol = protocol;
  async::detach(storePreferred(protocol));
}

void MyVPN::clearPreferredProtocol() {
  preferredProtocol.reset();
  async::detach(storePreferred(std::nullopt));
}

// Takes over a tunnel that kept running while the app was away. Nothing is restored if a service
// or split tunnel is already active, and each await is followed by an ownsRestore check, because a
// connect or account change in the meantime must win.
async::Task<> MyVPN::restoreActiveService() {
  if (!activeServiceId.empty() || splitTunnelActive) co_return;
  const int intent = intentRevision;
  const int revision = accountRevision();
  const QString owner = tokenOwner();
  Test ownsRestore = [intent, revision, owner] {
    return intentRevision == intent && accountRevision() == revision && tokenOwner() == owner &&
           activeServiceId.empty() && !splitTunnelActive;
  };
  SharedPreferences* prefs = nullptr;
  try {
    prefs = co_await SharedPreferences::getInstance();
  } catch (...) {
    co_return;
  }
  if (!ownsRestore()) co_return;
  const auto storedId = prefs->getString("vpn.active_service_id");
  const auto protocol = typeFromValueName(prefs->getString("vpn.active_protocol"));
  if (!storedId || storedId->isEmpty()) co_return;
  if (!ownsRestore()) co_return;
  // Selected before the status query, so that the query runs with the stored protocol in place
  // unless a driver already exists.
  if (protocol && !activeDriver) selectedProtocol_ = protocol;
  const ConnectionStatus state = co_await status(ownsRestore, true);
  if (!ownsRestore()) co_return;
  // Connecting and disconnecting count as running too. Any state outside these three and
  // disconnected leaves both memory and the stored entry alone.
  if (state == ConnectionStatus::connected || state == ConnectionStatus::connecting ||
      state == ConnectionStatus::disconnecting) {
    // From here on ownsRestore is false, since it demands an empty activeServiceId. The rest of
    // this branch therefore must not check it, and needs no check as it has no await.
    activeServiceId = storedId->toStdString();
    if (protocol) {
      selectedProtocol_ = protocol;
      // A driver of the right type is kept; one of another type is replaced only if createDriver
      // delivers.
      if (!activeDriver || activeDriver->type() != *protocol) {
        if (DriverPtr d = createDriver(*protocol)) activeDriver = d;
      }
    }
    if (auto* core = dynamic_cast<orvix::OrvixVPNProtocol*>(activeDriver.get())) {
      core->serviceId = QString::fromStdString(activeServiceId);
      async::detach(resumeOrvixRenewal());
    }
    if (state == ConnectionStatus::connected) {
      if (auto& record = neighbours().historyRecordConnected) record(activeServiceId);
      if (auto& gate = neighbours().pushPermissionOnConnected) gate(false);
    }
    auto& rev = connectionRevision();
    rev.setValue(rev.value() + 1);
  } else if (state == ConnectionStatus::disconnected) {
    co_await rememberActive_({}, std::nullopt);
  }
}

async::Task<> MyVPN::dropAutoRestoreBounded(std::string) {
  co_return;
}

}  // namespace tolvan::app
