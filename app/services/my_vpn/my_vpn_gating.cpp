// Connect gating: whether a service can connect with a protocol here, which
// message explains why not, and the configuration load of a summary service.

#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"

namespace tolvan::app {

using services::DataOrFailure;
using services::MyAPI;
using vpn::VPNProtocolFactory;
using vpn::VPNProtocolType;

namespace {
bool contains(const std::vector<VPNProtocolType>& list, VPNProtocolType type) {
  return std::find(list.begin(), list.end(), type) != list.end();
}
}  // namespace

// Gives back the very protocol asked for or nothing; it does not substitute another one. Both
// tests are needed, since a service may offer a protocol that this platform cannot run, and the
// other way round.
std::optional<VPNProtocolType> MyVPN::resolveExactProtocol_(const models::ActiveService& service,
                                                            VPNProtocolType protocol) {
  if (VPNProtocolFactory::isProtocolSupportedOnCurrentPlatform(protocol) &&
      contains(VPNProtocolFactory::availableProtocolsForService(service), protocol))
    return protocol;
  return std::nullopt;
}

namespace {
// Split tunnelling overrides even an explicit request: asking for wireguard on such a service is
// judged as tolvanOrvix. Only when there is still no protocol does the user's selected one help to
// pick a preferred one.
std::optional<VPNProtocolType> resolveFor(const models::ActiveService& service,
                                          std::optional<VPNProtocolType> protocol) {
  if (service.splitTunneling) protocol = VPNProtocolType::tolvanOrvix;
  if (protocol) return MyVPN::resolveExactProtocol_(service, *protocol);
  return VPNProtocolFactory::resolvePreferredProtocol(service, MyVPN::selectedProtocol_);
}
}  // namespace

bool MyVPN::canConnect(const models::ActiveService& service,
                       std::optional<VPNProtocolType> protocol) {
  const auto resolved = resolveFor(service, protocol);
  if (!resolved) return false;
  // A summary service carries no configuration text yet; loadServiceConfiguration fetches it
  // later. The protocol alone decides here, as the text check below would refuse such a service.
  if (service.configurationSummary) return true;
  const auto text = VPNProtocolFactory::getConfigForService(service, *resolved);
  return text && !text->empty();
}

namespace {
// Carries its own code, so a caller can tell an attempt that was overtaken from a load that
// failed.
async::Task<DataOrFailure<models::ActiveService>> superseded() {
  co_return DataOrFailure<models::ActiveService>::expected(
      QStringLiteral("Configuration superseded"), QStringLiteral("configuration_superseded"));
}
}  // namespace

// Turns a summary service into a full one for the given protocol. A service that is already full
// comes back unchanged without a fetch, yet even then an isCurrent that says no ends the call as
// superseded.
async::Task<DataOrFailure<models::ActiveService>> MyVPN::loadServiceConfiguration(
    models::ActiveService service, VPNProtocolType protocol, ScopePtr accountScope,
    Test isCurrent) {
  // Remembered before the fallback fills `scope`: only a scope handed in by the caller can have
  // gone stale by now, one captured on the next line is new.
  const bool scopeGiven = accountScope != nullptr;
  ScopePtr scope = scopeGiven ? accountScope : MyAPI::captureAccountRequestScope();
  if ((isCurrent && !isCurrent()) ||
      (scopeGiven && service.configurationSummary && !scope->isCurrent()))
    co_return co_await superseded();
  if (!service.configurationSummary)
    co_return DataOrFailure<models::ActiveService>::success(std::move(service));
  // The name to ask for may differ from the protocol that will run. For example, vlessXhttp is
  // requested as vless, while a split service is requested as tolvanOrvix whatever was passed in.
  VPNProtocolType asked = protocol;
  if (service.splitTunneling)
    asked = VPNProtocolType::tolvanOrvix;
  else if (asked == VPNProtocolType::vlessXhttp)
    asked = VPNProtocolType::vless;
  std::string name = vpn::backendName(asked);
  // The service's own identifier for the protocol goes before the general backend name. The first
  // matching entry wins; without a match the general name stays.
  for (const auto& entry : service.protocols) {
    if (VPNProtocolFactory::typeFromServiceProtocol(entry) == asked) {
      name = entry.identifier();
      break;
    }
  }
  auto& fetch = neighbours().getServiceConfiguration;
  if (!fetch)
    co_return DataOrFailure<models::ActiveService>::expected(
        QStringLiteral("Configuration unavailable"));
  co_return co_await fetch(std::move(service), std::move(name), std::move(scope),
                           std::move(isCurrent));
}

// Reasons run from the specific to the general, and the first that fits is returned. No value
// means the service can connect, so callers must not read it as an unknown reason.
std::optional<std::string> MyVPN::connectBlockedReasonKey(const models::ActiveService& service,
                                                          std::optional<VPNProtocolType> protocol) {
  if (canConnect(service, protocol)) return std::nullopt;
  // A split service ends up here even if wireguard was asked for, because resolveFor would have
  // forced the core on it anyway.
  if ((service.splitTunneling || protocol == VPNProtocolType::tolvanOrvix) &&
      !VPNProtocolFactory::isProtocolSupportedOnCurrentPlatform(VPNProtocolType::tolvanOrvix))
    return service.splitTunneling ? "split_needs_orvix_unavailable" : "orvix_engine_unavailable";
  if (auto key = unsupportedProtocolsReasonKey(service)) return key;
  if (beingSetUp(service)) return beingSetUpReasonKey_();
  return "protocol_configuration_unavailable";
}

// The provisioning flag alone is not enough: once one protocol is configured, the service no
// longer counts as being set up.
bool MyVPN::beingSetUp(const models::ActiveService& service) {
  return service.provisioning && !VPNProtocolFactory::hasAnyConfiguredProtocol(service);
}

// No value comes back in two cases: nothing is configured, which calls for another message, or at
// least one configured protocol runs here. With openvpn and tolvanOrvix configured and neither
// supported, the core's own reason is chosen over the general one.
std::optional<std::string> MyVPN::unsupportedProtocolsReasonKey(
    const models::ActiveService& service) {
  const auto configured = VPNProtocolFactory::configuredProtocolsForService(service);
  if (configured.empty()) return std::nullopt;
  for (VPNProtocolType t : configured) {
    if (VPNProtocolFactory::isProtocolSupportedOnCurrentPlatform(t)) return std::nullopt;
  }
  if (contains(configured, VPNProtocolType::tolvanOrvix)) return orvixUnavailableReasonKey_();
  return "no_supported_protocol_for_device";
}

bool MyVPN::corporateConnectUsesOrvix(const models::ActiveService& service,
                                      std::optional<VPNProtocolType> protocol,
                                      std::optional<VPNProtocolType> selected) {
  if (!service.isCorporate()) return false;
  const auto declared = VPNProtocolFactory::declaredProtocolsForService(service);
  // all_of is true for an empty list, so a corporate service that declares no protocols counts as
  // using the core.
  const bool allCore = std::all_of(declared.begin(), declared.end(), [](VPNProtocolType t) {
    return t == VPNProtocolType::tolvanOrvix;
  });
  if (allCore || service.splitTunneling) return true;
  // An explicit protocol wins over `selected`. If nothing can be resolved, the optional stays
  // empty and the comparison below is false.
  if (!protocol) protocol = VPNProtocolFactory::resolvePreferredProtocol(service, selected);
  return protocol == VPNProtocolType::tolvanOrvix;
}

// Says whether the app itself must reach the API while a hold blocks traffic; armedHold turns the
// answer into the plan's excludeSelf. A free service started by the user needs it with any
// protocol. For other services outside the corporate rule, tolvanOrvix needs it with preEnrolled
// false but not with true.
bool MyVPN::connectNeedsApiInWindow(const models::ActiveService& service,
                                    std::optional<VPNProtocolType> protocol, bool preEnrolled,
                                    bool userInitiated) {
  if (service.isFree() && userInitiated) return true;
  if (service.isCorporate() && corporateConnectUsesOrvix(service, protocol, selectedProtocol_))
    return true;
  return protocol == VPNProtocolType::tolvanOrvix && !preEnrolled;
}

// The name goes into the hold plan and picks the route check's mode, so it must fit the engine
// that really runs. No protocol, or a type without a case here, counts as "orvix"; a new protocol
// on another engine needs its own case.
std::string MyVPN::holdEngineFor(std::optional<VPNProtocolType> protocol) {
  if (!protocol) return "orvix";
  switch (*protocol) {
    case VPNProtocolType::tolvan:
    case VPNProtocolType::wireguard:
      return "wireguard";
    case VPNProtocolType::hysteria:
      return "hysteria";
    case VPNProtocolType::xray:
    case VPNProtocolType::v2ray:
    case VPNProtocolType::vless:
    case VPNProtocolType::vlessXhttp:
    case VPNProtocolType::shadowsocks:
    case VPNProtocolType::outlineVpn:
    case VPNProtocolType::socks5:
      return "xray";
    case VPNProtocolType::openvpn:
      return "openvpn";
    default:
      return "orvix";
  }
}

}  // namespace tolvan::app
