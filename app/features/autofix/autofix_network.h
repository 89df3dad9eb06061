#pragma once

// The network around a failing tunnel, measured before a repair asks the
// server: does the tunnel carry traffic, does the internet answer with the
// VPN off, is the API reachable, is the link up, and which locations answer
// HTTPS from here. Every wait re-checks that the run and the account are
// still the caller's; a change raises AutofixNetworkSuperseded.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/features/best_location/location_probe.h"
#include "app/models/autofix.h"
#include "app/services/account_request_scope.h"
#include "app/services/connection_check.h"
#include "app/services/vpn_protocol/vpn_protocol_type.h"
#include "platform/async/task.h"

namespace tolvan::app {

using models::AutofixNetworkFacts;
using models::AutofixReachProbe;

class AutofixNetworkSuperseded : public std::runtime_error {
 public:
  AutofixNetworkSuperseded() : std::runtime_error("autofix_network_superseded") {}
};

struct AutofixMeasureArgs {
  services::ScopePtr accountScope;
  std::function<bool()> isCurrent;
  bool tunnelUp = false;
  bool tunnelConnecting = false;
  // Stops the VPN for the check; a throw (or false) means it would not stop.
  std::function<async::Task<bool>()> disconnect;
  // The app's own traffic is kept inside the reconnect hold.
  std::function<bool()> appInsideHold;
};

class AutofixNetwork {
 public:
  static constexpr std::chrono::milliseconds trafficLimit{12'000};
  static constexpr std::chrono::milliseconds reachLimit{12'000};
  static constexpr std::chrono::milliseconds catalogueLimit{6'000};
  static constexpr std::chrono::milliseconds bypassLimit{6'000};
  static constexpr size_t homeProbes = 2;
  static constexpr size_t otherProbes = 4;

  static async::Task<AutofixNetworkFacts> measure(AutofixMeasureArgs args);
  // Whether the running tunnel carries traffic, as its own carriers measure
  // it: for the core, how recently they heard from the node; for WireGuard
  // and OpenVPN, how recently their peer was (`readQuality`, else the core's
  // or the engine's channel); none for an engine that measures nothing, when
  // the figures cannot be read and while they cannot tell yet. Never the
  // API's answer, which comes from outside the tunnel.
  static async::Task<std::optional<bool>> trafficProbe(
      std::optional<vpn::VPNProtocolType> protocol,
      std::function<async::Task<nlohmann::json>()> readQuality = {});
  // The same for the engine that runs now.
  static async::Task<std::optional<bool>> trafficProbe();
  // Up to two locations of the client's own country and four of others,
  // own country first.
  static async::Task<std::vector<AutofixReachProbe>> reachProbes(services::ScopePtr accountScope,
                                                                 std::function<bool()> isCurrent);

  // Test seams: the location probe the reach probes share (one sample, 3 s
  // by default) and the live probes the direct measurement runs.
  static inline std::function<std::shared_ptr<best_location::LocationProbe>()> openLocationProbe;
  static inline std::function<services::ConnectionProbes()> directProbes;
  // The measure of the running tunnel; empty: trafficProbe().
  static inline std::function<async::Task<std::optional<bool>>()> tunnelTraffic;
  // Stands in for the whole measurement in the home's tests.
  static inline std::function<async::Task<AutofixNetworkFacts>(AutofixMeasureArgs)>
      measureForTesting;
};

// The path around the reconnect hold. The service here serves none, so the
// probe finds nothing and the proxy never starts; callers go on without.
class AutofixBypass {
 public:
  struct Facts {};
  static async::Task<std::optional<Facts>> probe(std::chrono::milliseconds timeout);
};

class AutofixBypassProxy {
 public:
  // Every known API host, then the public trace hosts, without repeats.
  static QStringList allowedHosts();
  // A local proxy's authority (user:secret@127.0.0.1:port), or none.
  static async::Task<std::optional<QString>> start();
  static async::Task<> stop();
};

}  // namespace tolvan::app
