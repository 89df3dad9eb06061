#pragma once

// The facts a connection check gathers, and the one decision from them to a
// verdict with advice. Pure logic: the check (connection_check.h) does the
// probing; the check page, the support report and the connection events read
// the names below as they stand.

#include <optional>
#include <string>
#include <vector>

#include "app/services/vpn_protocol/vpn_protocol.h"

namespace tolvan::services {

enum class ConnectionCheckStep { withoutVpn, tunnel, dns, egress };
enum class StepResult { passed, failed, skipped };
enum class TunnelAdapterState { unknown, ready, noAddress, noDns };
enum class LeakStatus { unknown, none, detected };
enum class LeakReason { routes, exitIsDirectIp };
enum class ConnectionVerdict {
  tunnelNotUp,
  noDeviceInternet,
  networkRestricted,
  noVpnSelected,
  tunnelAdapterNotReady,
  splitSendsOthersDirect,
  trafficBypassesVpn,
  noEgress,
  dnsBlocked,
  working,
  inconclusive
};
enum class ConnectionCheckAdvice {
  none,
  connect,
  chooseVpn,
  reconnect,
  switchToOrvix,
  changeLocation,
  fixSplitTunneling,
  contactSupport,
  checkDeviceNetwork
};

std::string valueName(ConnectionCheckStep step);
std::string valueName(TunnelAdapterState state);
std::string valueName(LeakStatus status);
std::string valueName(LeakReason reason);
std::string valueName(ConnectionVerdict verdict);
std::string valueName(ConnectionCheckAdvice advice);
// "OK", "FAIL" or "SKIP", as the support report writes them.
std::string reportWord(StepResult result);

struct LeakCheck {
  LeakStatus status = LeakStatus::unknown;
  std::optional<LeakReason> reason;
  bool operator==(const LeakCheck&) const = default;
  std::string toString() const;  // "LeakCheck(detected, routes)"
};

// The leak test: `directIp` is the exit seen while the tunnel was down,
// `exitIp` the exit seen now; `routesCaptured` false settles it whatever the
// addresses say.
LeakCheck detectLeak(const std::string& directIp, const std::string& exitIp,
                     const std::vector<std::string>& expectedExitIps,
                     std::optional<bool> routesCaptured);

struct ConnectionCheckOutcome {
  ConnectionVerdict verdict = ConnectionVerdict::inconclusive;
  ConnectionCheckAdvice advice = ConnectionCheckAdvice::contactSupport;
  bool operator==(const ConnectionCheckOutcome&) const = default;
  std::string toString() const;  // "ConnectionCheckOutcome(working, none)"
};

struct ConnectionCheckFacts {
  bool dnsOwnOnly = false;
  TunnelAdapterState tunnelAdapter = TunnelAdapterState::unknown;
  bool locationChangeOffered = true;
  StepResult withoutVpn = StepResult::skipped;
  StepResult tunnel = StepResult::skipped;
  StepResult dns = StepResult::skipped;
  StepResult egress = StepResult::skipped;
  bool orvixOffered = false;
  bool usingOrvix = false;
  bool relayEnabled = false;
  // The caller's word, read only when no connect result is known.
  bool connectFailedFlag = false;
  std::optional<vpn::ConnectResult> connectResult;
  // Known only when step `withoutVpn` failed; false otherwise.
  bool deviceLinkUp = false;
  LeakStatus leak = LeakStatus::unknown;
  bool splitSendsOthersDirect = false;
  bool vpnSelected = true;

  StepResult operator[](ConnectionCheckStep step) const;
  bool connectFailed() const;
  // The translation key of a fix on the computer itself for a failed
  // connect, when the connect's result names one.
  std::optional<std::string> localRecoveryKey() const;
};

ConnectionCheckOutcome evaluate(const ConnectionCheckFacts& facts);

// The first failed step's name for events: "without_vpn", "tunnel",
// "adapter_ipv4", "adapter_dns", "routes", "egress" or "dns".
std::optional<std::string> connectionCheckFailedStep(const ConnectionCheckFacts& facts);

}  // namespace tolvan::services
