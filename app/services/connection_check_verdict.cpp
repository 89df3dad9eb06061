/*
 * Turns the facts of one check into a single verdict with advice, and gives the fixed names that
 * events and reports use for them. These functions keep no state. detectLeak judges the addresses
 * and routes for the `leak` fact, and evaluate then walks a ladder of conditions in which the
 * first match wins, so the order of its lines is the priority between causes. localRecoveryKey
 * feeds the top of that ladder, and fallbackAdvice and connectAdvice choose the advice where it
 * depends on what can be offered.
 */
#include "app/services/connection_check_verdict.h"

#include "app/services/orvix_cached_start.h"
#include "app/services/qel_failure_code.h"

namespace tolvan::services {

namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// The colon keeps longer codes apart: "ROUTES_NOT_APPLIED" and "ROUTES_NOT_APPLIED: x" match,
// "ROUTES_NOT_APPLIED_YET" does not.
bool isOrBeginsWith(const std::string& detail, const std::string& code) {
  return detail == code || detail.rfind(code + ":", 0) == 0;
}

// Support is the last resort, reached when there is neither another protocol nor another location
// to offer.
ConnectionCheckAdvice fallbackAdvice(const ConnectionCheckFacts& f) {
  if (f.orvixOffered && !f.usingOrvix) return ConnectionCheckAdvice::switchToOrvix;
  if (f.locationChangeOffered) return ConnectionCheckAdvice::changeLocation;
  return ConnectionCheckAdvice::contactSupport;
}

// After a failed connect, advising another connect would repeat what just failed, so an
// alternative is offered. With no failure known, connecting is the next step.
ConnectionCheckAdvice connectAdvice(const ConnectionCheckFacts& f) {
  return f.connectFailed() ? fallbackAdvice(f) : ConnectionCheckAdvice::connect;
}

}  // namespace

// The table is indexed by the enumerator's number, here and in the functions below. An enumerator
// added or moved in the header needs the same change at the same position here.
std::string valueName(ConnectionCheckStep step) {
  static const char* const names[] = {"withoutVpn", "tunnel", "dns", "egress"};
  return names[static_cast<int>(step)];
}
std::string valueName(TunnelAdapterState state) {
  static const char* const names[] = {"unknown", "ready", "noAddress", "noDns"};
  return names[static_cast<int>(state)];
}
std::string valueName(LeakStatus status) {
  static const char* const names[] = {"unknown", "none", "detected"};
  return names[static_cast<int>(status)];
}
std::string valueName(LeakReason reason) {
  return reason == LeakReason::routes ? "routes" : "exitIsDirectIp";
}
std::string valueName(ConnectionVerdict verdict) {
  static const char* const names[] = {"tunnelNotUp",    "noDeviceInternet",
                                      "networkRestricted", "noVpnSelected",
                                      "tunnelAdapterNotReady", "splitSendsOthersDirect",
                                      "trafficBypassesVpn", "noEgress",
                                      "dnsBlocked",     "working",
                                      "inconclusive"};
  return names[static_cast<int>(verdict)];
}
std::string valueName(ConnectionCheckAdvice advice) {
  static const char* const names[] = {"none",          "connect",        "chooseVpn",
                                      "reconnect",     "switchToOrvix",  "changeLocation",
                                      "fixSplitTunneling", "contactSupport", "checkDeviceNetwork"};
  return names[static_cast<int>(advice)];
}
std::string reportWord(StepResult result) {
  static const char* const words[] = {"OK", "FAIL", "SKIP"};
  return words[static_cast<int>(result)];
}

std::string LeakCheck::toString() const {
  return "LeakCheck(" + valueName(status) + ", " + (reason ? valueName(*reason) : "null") + ")";
}

std::string ConnectionCheckOutcome::toString() const {
  return "ConnectionCheckOutcome(" + valueName(verdict) + ", " + valueName(advice) + ")";
}

// The order of the tests decides: routes first, then the expected exits, then the direct address.
// An exit that matches neither list nor direct address stays unknown, because it proves nothing
// either way.
LeakCheck detectLeak(const std::string& directIp, const std::string& exitIp,
                     const std::vector<std::string>& expectedExitIps,
                     std::optional<bool> routesCaptured) {
  // An empty optional is not equal to false, so unknown routes fall through to the address tests.
  if (routesCaptured == false) return {LeakStatus::detected, LeakReason::routes};
  const std::string exit = trimmed(exitIp);
  if (exit.empty()) return {};
  // This runs before the direct comparison, so an expected exit counts as no leak even when the
  // direct address is the same one.
  for (const auto& expected : expectedExitIps)
    if (trimmed(expected) == exit) return {LeakStatus::none, std::nullopt};
  const std::string direct = trimmed(directIp);
  if (!direct.empty() && direct == exit) return {LeakStatus::detected, LeakReason::exitIsDirectIp};
  return {};
}

StepResult ConnectionCheckFacts::operator[](ConnectionCheckStep step) const {
  switch (step) {
    case ConnectionCheckStep::withoutVpn: return withoutVpn;
    case ConnectionCheckStep::tunnel: return tunnel;
    case ConnectionCheckStep::dns: return dns;
    case ConnectionCheckStep::egress: return egress;
  }
  return StepResult::skipped;
}

// A known connect result outranks the caller's flag. A superseded attempt was replaced by another
// one, so it does not count as a failure.
bool ConnectionCheckFacts::connectFailed() const {
  if (!connectResult) return connectFailedFlag;
  const auto reason = connectResult->reason();
  return reason != vpn::ConnectResultReason::success &&
         reason != vpn::ConnectResultReason::superseded;
}

// Gives a key only when both the tunnel step and the connect failed. evaluate uses its mere
// presence, not its text, to put a local cause ahead of the network ones.
std::optional<std::string> ConnectionCheckFacts::localRecoveryKey() const {
  if (tunnel != StepResult::failed || !connectFailed()) return std::nullopt;
  // With only the caller's flag there is no detail, and the empty text matches none of the literal
  // codes below.
  const std::string raw = connectResult ? connectResult->detail().value_or("") : std::string();
  const std::string detail = trimmed(raw);
  if (connectResult && connectResult->reason() == vpn::ConnectResultReason::invalidConfig)
    return "autofix_body_device_generic";
  if (isOrBeginsWith(detail, "VPN_CONFIG_SAVE_FAILED")) return "autofix_body_device_generic";
  if (detail == "VPN permission denied") return "autofix_body_device_permission";
  if (orvix::OrvixCachedStart::windowsAdapterBusy(detail)) return "windows_adapter_busy";
  if (isOrBeginsWith(detail, "ROUTES_NOT_APPLIED")) return "connection_check_advice_reconnect";
  const std::string code = app::qelLocalFailureCode(raw).value_or("");
  if (code == "SYSTEM_EXTENSION_APP_LOCATION") return "macos_move_to_applications";
  if (code == "SYSTEM_EXTENSION_APPROVAL_REQUIRED")
    return "macos_system_extension_approval_required";
  if (code == "SYSTEM_EXTENSION_ERROR") return "macos_system_extension_failed";
  if (code == "VPN_PERMISSION_DENIED") return "autofix_body_device_permission";
  if (code == "ORVIX_NATIVE_UNAVAILABLE") return "orvix_native_unavailable";
  if (code == "ORVIX_DEVICE_KEY_UNAVAILABLE") return "autofix_body_device_key";
  if (code == "ORVIX_START_DECLINED") return "orvix_start_declined";
  return std::nullopt;
}

// First match wins, so each line may rely on what the earlier ones ruled out.
ConnectionCheckOutcome evaluate(const ConnectionCheckFacts& f) {
  using V = ConnectionVerdict;
  using A = ConnectionCheckAdvice;
  const bool tunnelFailed = f.tunnel == StepResult::failed;
  const bool tunnelPassed = f.tunnel == StepResult::passed;
  const bool withoutVpnFailed = f.withoutVpn == StepResult::failed;
  // A local cause wins over a restricted network, but not over a device with neither internet nor
  // link. `deviceLinkUp` is meaningful only after `withoutVpn` failed, hence the paired condition.
  if (f.vpnSelected && tunnelFailed && f.localRecoveryKey() && (!withoutVpnFailed || f.deviceLinkUp))
    return {V::tunnelNotUp, A::contactSupport};
  if (withoutVpnFailed && !f.deviceLinkUp) return {V::noDeviceInternet, A::checkDeviceNetwork};
  // The device link is up here, since the line above took the other case.
  if (withoutVpnFailed) return {V::networkRestricted, connectAdvice(f)};
  if (!f.vpnSelected && !tunnelPassed) return {V::noVpnSelected, A::chooseVpn};
  if (tunnelFailed) return {V::tunnelNotUp, connectAdvice(f)};
  // Comes before the leak, egress and DNS tests, so an adapter lacking its address or DNS is not
  // reported as noEgress or dnsBlocked.
  if (tunnelPassed && (f.tunnelAdapter == TunnelAdapterState::noAddress ||
                       f.tunnelAdapter == TunnelAdapterState::noDns))
    return {V::tunnelAdapterNotReady, A::reconnect};
  // Ahead of the leak test, so traffic that the split setting itself sends outside is reported as
  // a setting to change, not as a bypass.
  if (tunnelPassed && f.splitSendsOthersDirect) return {V::splitSendsOthersDirect, A::fixSplitTunneling};
  if (tunnelPassed && f.leak == LeakStatus::detected) return {V::trafficBypassesVpn, A::reconnect};
  // When both egress and DNS failed, the verdict is noEgress.
  if (f.egress == StepResult::failed) return {V::noEgress, fallbackAdvice(f)};
  if (f.dns == StepResult::failed && f.dnsOwnOnly) return {V::dnsBlocked, A::reconnect};
  if (f.dns == StepResult::failed) return {V::dnsBlocked, fallbackAdvice(f)};
  // Every failed step has returned by now, so a step that was not skipped has passed. One such
  // step is enough for `working`; four skipped ones are inconclusive.
  for (const auto step : {f.withoutVpn, f.tunnel, f.dns, f.egress})
    if (step != StepResult::skipped) return {V::working, A::none};
  return {V::inconclusive, A::contactSupport};
}

// Follows its own order and ignores the split setting: with both a split and a detected leak,
// evaluate says splitSendsOthersDirect while this says "routes". Either leak reason gives
// "routes".
std::optional<std::string> connectionCheckFailedStep(const ConnectionCheckFacts& f) {
  if (f.withoutVpn == StepResult::failed) return "without_vpn";
  if (f.tunnel == StepResult::failed) return "tunnel";
  if (f.tunnelAdapter == TunnelAdapterState::noAddress) return "adapter_ipv4";
  if (f.tunnelAdapter == TunnelAdapterState::noDns) return "adapter_dns";
  if (f.leak == LeakStatus::detected) return "routes";
  if (f.egress == StepResult::failed) return "egress";
  if (f.dns == StepResult::failed) return "dns";
  return std::nullopt;
}

}  // namespace tolvan::services
