/*
 * Runs a WireGuard tunnel as a wireguard-go service and keeps the routes, DNS limits and IPv6
 * block around it in step with the engine. A connect checks the configuration text before it
 * changes the earlier tunnel, clears that tunnel's remains, stores the text, installs the service
 * and hands the parsed settings to BringUpWgAdapter; a failure from the install on goes through
 * one shared rollback. What must be undone later is kept in the bridge: serverRouteAddress,
 * nativeRoutes, dnsPolicyEngine, and the pair state and activeProtocol. The status and quality
 * handlers read that pair, and a status query also cleans up after an engine that ended by itself.
 */
#include "service/engines/wireguard_backend.h"

#include "common/vpn_protocol/wireguard_config.h"
#include "platform/svc/vpn_dir.h"
#include "service/engines/bridge_log.h"
#include "service/engines/dns_confinement.h"
#include "service/engines/native_routes.h"
#include "service/engines/process_utils.h"
#include "service/engines/protected_config.h"
#include "service/engines/tunnel_service.h"
#include "service/engines/vpn_bridge.h"
#include "service/engines/wireguard_tunnel.h"

namespace tolvan::service {

namespace {

// Upper bound for the wait in removeService; when it runs out, the recorded routes are deleted all
// the same.
constexpr auto kAdapterGoneWait = std::chrono::milliseconds(2000);
// How soon a peer answers a data packet: when it has nothing else to send
// back, it sends a keepalive within this time.
constexpr std::chrono::milliseconds kWgAnswerWithin{10'000};

// On false the error reply has already been sent, so a caller must return at once and not reply
// again.
bool awgGate(VpnBridge& bridge, channels::MethodResult& reply) {
  std::string error;
  if (EnsureAwgServiceInactive(bridge.services(), bridge.options().programDataDir, &error,
                               bridge.serviceWaits()))
    return true;
  reply.error("TOLVAN_ACTIVE", error);
  return false;
}

// serverRouteAddress is the record that a server route exists: empty means there is nothing to
// remove, so a second call does nothing. The route is deleted by its /32 prefix, and the record is
// cleared only after it has been used for that.
void dropServerRoute(VpnBridge& bridge) {
  if (bridge.serverRouteAddress.empty()) return;
  DeleteRoutesForPrefix(bridge.net(), bridge.serverRouteAddress + "/32");
  bridge.serverRouteAddress.clear();
}

// Best effort: without a host, a default gateway or an IPv4 address it returns with no route and
// leaves serverRouteAddress as it was. A connect goes on in that case, since BringUpWgAdapter adds
// host routes for the peers' endpoints itself and reports a failure there.
void addServerRoute(VpnBridge& bridge, const std::string& config) {
  const std::string host = ParseEndpointHost(config);
  std::string gateway;
  DetectDefaultGateway(bridge.net(), gateway);
  if (host.empty() || gateway.empty()) return;
  const std::string address = ResolveIPv4(host);
  if (address.empty()) return;
  // Recorded before the add, whose result is not looked at, so dropServerRoute tries the deletion
  // either way.
  bridge.serverRouteAddress = address;
  bridge.nativeRoutes.AddViaGateway(bridge.net(), address + "/32", gateway, 1);
}

// Stops the engine and waits for its adapter, with the routes it carried.
void removeService(VpnBridge& bridge) {
  bridge.services().remove(kWireGuardService, bridge.serviceWaits().stop);
  WaitAdapterGone(bridge, bridge.options().wireguardAdapter, kAdapterGoneWait);
  // Host routes to the endpoints lie on the physical adapter and do not vanish with the tunnel's,
  // so they have to be deleted explicitly.
  bridge.nativeRoutes.DeleteAll(bridge.net());
}

// A tunnel without IPv6 would let IPv6 traffic leave beside it, hence the block; a configuration
// that routes IPv6 needs it open. UnblockIPv6 with the same bridge.network is the counterpart when
// the tunnel ends.
void blockIPv6Unless(VpnBridge& bridge, const std::string& config, const std::string& who) {
  if (ConfigRoutesIPv6(config)) {
    BridgeLog(who + ": config carries real IPv6, not blocking");
  } else {
    BlockIPv6(bridge.net(), bridge.network, nullptr);
  }
}

// False, with the reason in `message`, only when the tunnel's DNS could be
// applied neither on the adapter nor by a redirect: names would not resolve.
bool limitWireGuardDns(VpnBridge& bridge, std::string& message) {
  const Luid adapter = FindInterfaceLuid(bridge.net(), bridge.options().wireguardAdapter);
  if (adapter == 0) {
    BridgeLog("WARNING: WireGuard adapter not found, DNS not limited to the tunnel");
    return true;
  }
  // The old confinement is released first; a plain assignment would open the new one while the old
  // one still existed.
  bridge.dnsPolicyEngine.reset();
  bridge.dnsPolicyEngine = OpenDnsConfinement(
      bridge.filters(), adapter, [](std::string_view line) { BridgeLog(line); },
      bridge.tunnelDnsRedirect);
  if (bridge.dnsPolicyEngine) {
    BridgeLog(bridge.tunnelDnsRedirect.empty()
                  ? "WireGuard: DNS limited to the tunnel (WFP)"
                  : "WireGuard: DNS limited to the tunnel and redirected to its server");
    return true;
  }
  // An empty redirect means that no servers were configured or that the adapter took them. Names
  // still resolve then, so a missing limit is a warning and not a failed connect.
  if (bridge.tunnelDnsRedirect.empty()) {
    BridgeLog("WARNING: could not limit DNS to the WireGuard tunnel (WFP)");
    return true;
  }
  message =
      "The tunnel's DNS servers could not be applied: the system takes no DNS servers per "
      "adapter (no systemd-resolved) and the redirect of DNS queries to them could not be made";
  return false;
}

}  // namespace

// Peers without an Endpoint are passed over, so with two peers of which only the second has one,
// the second's host is returned.
std::string ParseEndpointHost(const std::string& config) {
  const auto reading = vpn::wireguard::read(config, vpn::wireguard::Family::wireGuard);
  for (const auto& section : reading.sections) {
    if (!section.peer) continue;
    const auto settings = vpn::wireguard::merged(section);
    const auto endpoint = settings.find("endpoint");
    if (endpoint == settings.end()) continue;
    const std::string& value = endpoint->second;
    // The brackets protect the colons inside an IPv6 literal: "[::1]:443" gives "::1". Without a
    // closing bracket the text falls through to the cut at the last colon.
    if (value.front() == '[') {
      if (const auto close = value.find(']'); close != std::string::npos)
        return value.substr(1, close - 1);
    }
    const auto colon = value.rfind(':');
    return colon == std::string::npos ? value : value.substr(0, colon);
  }
  return {};
}

// Each path sends one reply. The returns before the service query leave an earlier tunnel service
// in place, so a missing program or an invalid configuration does not end it. From the install on,
// a failing step puts its reason in `message` and falls through to the rollback at the end;
// success returns from inside the chain.
void WireGuardConnect(VpnBridge& bridge, const std::string& config, channels::MethodResult& reply) {
  if (!awgGate(bridge, reply)) return;
  const auto& options = bridge.options();
  OpenBridgeLog(options.vpnDir);
  BridgeLog("=== WireGuardConnect() ===");
  const std::filesystem::path program = FindWireGuardExe(options.vpnDir, options.systemWireGuard);
  if (program.empty()) {
    BridgeLog("ERROR: wireguard-go not found (neither bundled nor in the system)");
    return reply.error("MISSING_BINARY",
                       "wireguard-go is missing from the application's vpn folder and the system: install "
                       "Debian's wireguard-go package (sudo apt install wireguard-go).");
  }
  BridgeLog("using wireguard-go: " + program.string());
  // Checked before anything of the machine's (a route, an address, DNS) is touched.
  WgConfig parsed;
  std::string error;
  if (!ParseWgConfig(config, false, parsed, error)) {
    BridgeLog("ERROR: WireGuard configuration is not valid: " + error);
    return reply.error("CONNECT_FAILED", "WireGuard configuration is not valid: " + error);
  }

  const TunnelServiceState existing = QueryTunnelService(bridge.services(), kWireGuardService);
  // A failed query leaves open whether the service exists, so removal is tried then too; it is
  // skipped only when the service is known to be absent.
  if (!existing.queried || existing.exists) removeService(bridge);
  // Routes an earlier tunnel service's adapter recorded (a dead AmneziaWG engine's endpoint).
  bridge.nativeRoutes.DeleteAll(bridge.net());
  RemoveLegacyWireGuardConfig(options.legacyConfigDir);
  // Must come before addServerRoute, which overwrites serverRouteAddress: the earlier server's
  // address would be lost and its route left behind.
  dropServerRoute(bridge);
  addServerRoute(bridge, config);

  // Nothing is installed yet, so a failure here has just the server route to take back. The
  // engine's command line does not name this file; its settings come from `parsed` through the
  // configuration socket.
  if (!WriteProtectedConfig(WireGuardConfigPath(options.programDataDir), config, &error)) {
    BridgeLog("ERROR: cannot write protected WireGuard config: " + error);
    dropServerRoute(bridge);
    bridge.state = kDisconnected;
    bridge.activeProtocol.clear();
    return reply.error("CONFIG_WRITE_FAILED", error);
  }

  std::string message;
  bridge.engineHeard.Start(EngineHeard::Clock::now());
  // Kept in the bridge because WgEngineQuality needs the address later, when it has no
  // configuration at hand.
  bridge.engineProbe = WgCaptureProbe(parsed);
  svc::SpawnOptions spawn;
  // With -f wireguard-go stays in the foreground; otherwise it would move to the background and
  // the process started here would exit.
  spawn.argv = {program.string(), "-f", options.wireguardAdapter};
  spawn.cgroup = svc::EngineCgroup("wireguard");
  TunnelServiceState last;
  if (const int code = bridge.services().install(kWireGuardService, spawn); code != 0) {
    BridgeLog("ERROR: wireguard /installtunnelservice failed, rc=" + std::to_string(code));
    message = "wireguard-go exited with code " + std::to_string(code);
  } else if (!WaitTunnelServiceRunning(bridge.services(), kWireGuardService, &last,
                                       bridge.serviceWaits())) {
    // `last` is the final reading of the wait and separates three cases: the query failed, the
    // service is gone, or it exists in another state than running.
    if (!last.queried) {
      message = "Cannot verify WireGuard service startup: " + FormatWin32Error(last.error);
    } else if (!last.exists) {
      message = "WireGuard tunnel service was not created";
    } else {
      message = "WireGuard tunnel service did not reach RUNNING; state is " +
                ServiceStateName(last.state);
    }
  } else if (!BringUpWgAdapter(bridge, options.wireguardAdapter, parsed, error)) {
    message = error;
  } else if (!limitWireGuardDns(bridge, message)) {
    // `message` says why.
  } else {
    // Comes after the last step that can fail, which is why the rollback below has no UnblockIPv6.
    blockIPv6Unless(bridge, config, "WireGuardConnect");
    bridge.state = kConnected;
    bridge.activeProtocol = "wireguard";
    BridgeLog("=== WireGuardConnect() done ===");
    return reply.success(true);
  }

  // Also reached when the install itself failed, so each cleanup step must cope with finding
  // nothing to undo.
  BridgeLog("ERROR: " + message + "; rolling back");
  bridge.dnsPolicyEngine.reset();
  removeService(bridge);
  // The cleanup writes its own reason to `error`; `message` still holds the cause of the failed
  // connect for the reply.
  if (!RemoveWireGuardConfig(options.programDataDir, &error)) {
    BridgeLog("WARNING: WireGuard config cleanup after rollback failed: " + error);
  }
  dropServerRoute(bridge);
  bridge.state = kDisconnected;
  bridge.activeProtocol.clear();
  reply.error("CONNECT_FAILED", message);
}

// Past the gate it undoes everything without asking whether a tunnel is up, so it also clears
// remains that the bridge's state no longer shows. A configuration that cannot be removed is
// logged, and the reply is still success.
void WireGuardDisconnect(VpnBridge& bridge, const std::string&, channels::MethodResult& reply) {
  if (!awgGate(bridge, reply)) return;
  BridgeLog("=== WireGuardDisconnect() ===");
  dropServerRoute(bridge);
  UnblockIPv6(bridge.net(), bridge.network);
  bridge.dnsHardening().RestoreDNSSync();
  bridge.dnsPolicyEngine.reset();
  removeService(bridge);
  std::string error;
  if (!RemoveWireGuardConfig(bridge.options().programDataDir, &error)) {
    BridgeLog("WARNING: WireGuard config cleanup on disconnect failed: " + error);
  }
  bridge.state = kDisconnected;
  bridge.activeProtocol.clear();
  BridgeLog("=== WireGuardDisconnect() done ===");
  reply.success(true);
}

void WireGuardGetStatus(VpnBridge& bridge, const std::string&, channels::MethodResult& reply) {
  const TunnelServiceState service = QueryTunnelService(bridge.services(), kWireGuardService);
  // An unreadable state is no proof that the engine died, so this path answers without cleaning up
  // or changing bridge.state.
  if (!service.queried) {
    BridgeLog(std::string("WireGuardGetStatus: cannot query WireGuardTunnel$") + kWireGuardTunnel +
              ": " + FormatWin32Error(service.error));
    return reply.success("disconnected");
  }
  // A service that does not exist counts as stopped, which lets the check and the switch below
  // work on one value.
  const uint32_t state = service.exists ? service.state : svc::kServiceStopped;
  // Applies only to a connected tunnel of this protocol, because the routes and DNS limits may
  // otherwise belong to another engine. Setting bridge.state to disconnected at the end keeps the
  // next status query from repeating the cleanup.
  if (bridge.activeProtocol == "wireguard" && bridge.state == kConnected &&
      state != svc::kServiceRunning && state != svc::kServiceStartPending) {
    // The engine died: its adapter went with it; what was added around it goes now.
    BridgeLog("WireGuardGetStatus: the tunnel service ended; removing its routes");
    removeService(bridge);
    dropServerRoute(bridge);
    UnblockIPv6(bridge.net(), bridge.network);
    bridge.dnsPolicyEngine.reset();
    RemoveWireGuardConfig(bridge.options().programDataDir, nullptr);
    bridge.state = kDisconnected;
  }
  // Uses the state read before the cleanup, so a service found stopping is still reported as
  // "disconnecting".
  switch (state) {
    case svc::kServiceStartPending:
      return reply.success("connecting");
    case svc::kServiceStopPending:
      return reply.success("disconnecting");
    case svc::kServiceRunning:
      return reply.success("connected");
    default:
      return reply.success("disconnected");
  }
}

// Answers with success on each path: a tunnel that is not running and an engine without figures
// have documents of their own and are not channel errors.
void WgEngineQuality(VpnBridge& bridge, const char* protocol, const std::string& adapter,
                     channels::MethodResult& reply) {
  if (bridge.activeProtocol != protocol || bridge.state != kConnected)
    return reply.success(EngineNotRunningReply());
  std::string answer;
  std::string error;
  if (!WgUapiGet(WgUapiSocket(adapter), answer, error)) {
    BridgeLog(std::string(protocol) + " quality: " + error);
    return reply.success(EngineNoFiguresReply());
  }
  // The engine reports handshakes in wall-clock time while engineHeard works on the steady clock.
  // Both clocks are read side by side so that SteadyFromWall can convert one into the other.
  const auto steadyNow = EngineHeard::Clock::now();
  const auto wallNow = std::chrono::system_clock::now();
  EngineHeard::Reading reading;
  // Folds the peers into one reading: the latest handshake and the sums of the bytes. Peers heard
  // 90 s and 20 s ago with 1000 and 500 bytes received give 20 s and 1500 bytes.
  for (const WgPeerFigures& peer : ParseWgPeerFigures(answer)) {
    const auto at = SteadyFromWall(peer.handshakeSec, peer.handshakeNsec, steadyNow, wallNow);
    if (at && (!reading.handshake || *at > *reading.handshake)) reading.handshake = at;
    reading.rxBytes += peer.rxBytes;
    reading.txBytes += peer.txBytes;
  }
  const EngineHeard::Figures figures =
      bridge.engineHeard.Observe(steadyNow, reading, kWgAnswerWithin);
  // The reply below carries the figures taken before this datagram; an answer to it can show up in
  // a later reading at the earliest.
  if (figures.ask) SendTunnelProbe(bridge.engineProbe);
  reply.success(EngineQualityReply(protocol, figures, kWgAnswerWithin.count()));
}

void WireGuardQuality(VpnBridge& bridge, const std::string&, channels::MethodResult& reply) {
  WgEngineQuality(bridge, "wireguard", bridge.options().wireguardAdapter, reply);
}

// Puts the server route, DNS limit and IPv6 block in place without starting an engine. A DNS
// failure that would end a connect is only logged here, and the reply past the gate is success.
void WireGuardSetupRoutes(VpnBridge& bridge, const std::string& config,
                          channels::MethodResult& reply) {
  if (!awgGate(bridge, reply)) return;
  OpenBridgeLog(bridge.options().vpnDir);
  BridgeLog("=== WireGuardSetupRoutes() ===");
  addServerRoute(bridge, config);
  std::string message;
  if (!limitWireGuardDns(bridge, message)) BridgeLog("WARNING: " + message);
  blockIPv6Unless(bridge, config, "WireGuardSetupRoutes");
  reply.success(true);
}

// Leaves the service, the stored configuration and bridge.state alone; only the surroundings of
// the tunnel are taken back.
void WireGuardCleanupRoutes(VpnBridge& bridge, const std::string&, channels::MethodResult& reply) {
  BridgeLog("=== WireGuardCleanupRoutes() ===");
  dropServerRoute(bridge);
  UnblockIPv6(bridge.net(), bridge.network);
  bridge.dnsHardening().RestoreDNSSync();
  bridge.dnsPolicyEngine.reset();
  reply.success(true);
}

}  // namespace tolvan::service
