#include "service/engines/amneziawg_backend.h"

#include "platform/svc/vpn_dir.h"
#include "service/engines/bridge_log.h"
#include "service/engines/native_routes.h"
#include "service/engines/process_utils.h"
#include "service/engines/protected_config.h"
#include "service/engines/tunnel_service.h"
#include "service/engines/vpn_bridge.h"
#include "service/engines/wireguard_backend.h"
#include "service/engines/wireguard_tunnel.h"

namespace tolvan::service {

namespace {

constexpr const char* kProtocol = "tolvan";

// The service removal, with the adapter and the routes that went with it.
bool removeService(VpnBridge& bridge, std::string* error) {
  if (!RemoveAwgService(bridge.services(), error, bridge.serviceWaits())) return false;
  WaitAdapterGone(bridge, bridge.options().awgAdapter, std::chrono::milliseconds(2000));
  bridge.nativeRoutes.DeleteAll(bridge.net());
  return true;
}

ConnectionState stateOfService(VpnBridge& bridge) {
  const TunnelServiceState service = QueryTunnelService(bridge.services(), kAwgService);
  return service.queried && service.exists && service.state == svc::kServiceRunning
             ? kConnected
             : kDisconnecting;
}

const char* statusWord(const TunnelServiceState& service) {
  if (!service.exists) return "disconnected";
  switch (service.state) {
    case svc::kServiceStartPending:
    case svc::kServiceContinuePending:
      return "connecting";
    case svc::kServiceStopPending:
    case svc::kServicePausePending:
      return "disconnecting";
    case svc::kServiceRunning:
      return "connected";
    default:
      return "disconnected";
  }
}

}  // namespace

void TolvanConnect(VpnBridge& bridge, const std::string& config, channels::MethodResult& reply) {
  bridge.dnsPolicyEngine.reset();
  const auto& options = bridge.options();
  OpenBridgeLog(options.vpnDir);
  RestartBridgeLogClock();
  BridgeLog("=== TolvanConnect() ===");
  if (config.empty()) return reply.error("INVALID_CONFIG", "AmneziaWG configuration is empty");
  if (bridge.state != kDisconnected && bridge.activeProtocol != kProtocol) {
    return reply.error("VPN_ACTIVE", "Another VPN protocol is already active");
  }
  const std::filesystem::path program = AmneziaWgProgramPath(options.vpnDir);
  if (program.empty()) {
    return reply.error("MISSING_BINARY",
                       "Verified amneziawg is missing from the application's vpn folder");
  }
  // Checked before anything of the machine's is touched.
  WgConfig parsed;
  std::string error;
  if (!ParseWgConfig(config, true, parsed, error)) {
    return reply.error("CONNECT_FAILED", "AmneziaWG configuration is not valid: " + error);
  }
  bridge.state = kConnecting;
  bridge.activeProtocol = kProtocol;
  auto giveUp = [&](const std::string& code, const std::string& text) {
    bridge.state = kDisconnected;
    bridge.activeProtocol.clear();
    reply.error(code, text);
  };
  if (!removeService(bridge, &error)) return giveUp("STALE_SERVICE", error);
  if (!RemoveAwgConfig(options.programDataDir, &error)) {
    return giveUp("CONFIG_CLEANUP_FAILED", error);
  }
  if (!WriteProtectedConfig(AwgConfigPath(options.programDataDir), config, &error)) {
    return giveUp("CONFIG_WRITE_FAILED", error);
  }

  std::string message;
  bridge.engineHeard.Start(EngineHeard::Clock::now());
  bridge.engineProbe = WgCaptureProbe(parsed);
  svc::SpawnOptions spawn;
  spawn.argv = {program.string(), "-f", options.awgAdapter};
  spawn.cgroup = svc::EngineCgroup("amneziawg");
  TunnelServiceState last;
  if (const int code = bridge.services().install(kAwgService, spawn); code != 0) {
    message = "amneziawg /installtunnelservice exited with code " +
              std::to_string(static_cast<uint32_t>(code));
  } else if (!WaitTunnelServiceRunning(bridge.services(), kAwgService, &last,
                                       bridge.serviceWaits())) {
    if (!last.queried) {
      message = "Cannot verify AWG service startup: " + FormatWin32Error(last.error);
    } else if (!last.exists) {
      message = "AWG tunnel service was not created";
    } else {
      message =
          "AWG tunnel service did not reach RUNNING; state is " + ServiceStateName(last.state);
    }
  } else if (!BringUpWgAdapter(bridge, options.awgAdapter, parsed, error)) {
    message = error;
  } else {
    if (ConfigRoutesIPv6(config)) {
      BridgeLog("TolvanConnect: config carries real IPv6, not blocking");
    } else {
      BlockIPv6(bridge.net(), bridge.network, nullptr);
    }
    bridge.state = kConnected;
    bridge.activeProtocol = kProtocol;
    BridgeLog("=== TolvanConnect() done: service RUNNING ===");
    return reply.success(true);
  }

  if (removeService(bridge, &error)) {
    RemoveAwgConfig(options.programDataDir, nullptr);
    bridge.state = kDisconnected;
    bridge.activeProtocol.clear();
  } else {
    message += "; rollback failed: " + error;
    bridge.state = stateOfService(bridge);
  }
  BridgeLog("ERROR: " + message);
  reply.error("CONNECT_FAILED", message);
}

void TolvanDisconnect(VpnBridge& bridge, const std::string&, channels::MethodResult& reply) {
  OpenBridgeLog(bridge.options().vpnDir);
  RestartBridgeLogClock();
  BridgeLog("=== TolvanDisconnect() ===");
  const bool owned = bridge.activeProtocol.empty() || bridge.activeProtocol == kProtocol;
  if (owned) {
    bridge.state = kDisconnecting;
    bridge.activeProtocol = kProtocol;
  }
  std::string error;
  if (!removeService(bridge, &error)) {
    if (owned) bridge.state = stateOfService(bridge);
    return reply.error("DISCONNECT_FAILED", error);
  }
  const bool removed = RemoveAwgConfig(bridge.options().programDataDir, &error);
  if (owned) {
    UnblockIPv6(bridge.net(), bridge.network);
    bridge.state = kDisconnected;
    bridge.activeProtocol.clear();
  }
  if (!removed) return reply.error("CONFIG_CLEANUP_FAILED", error);
  BridgeLog("=== TolvanDisconnect() done: service absent ===");
  reply.success(true);
}

void TolvanGetStatus(VpnBridge& bridge, const std::string&, channels::MethodResult& reply) {
  const TunnelServiceState service = QueryTunnelService(bridge.services(), kAwgService);
  if (!service.queried) {
    return reply.error("SERVICE_QUERY_FAILED", std::string("Cannot query ") + kAwgService + ": " +
                                                   FormatWin32Error(service.error));
  }
  const std::string word = statusWord(service);
  if (bridge.activeProtocol.empty() || bridge.activeProtocol == kProtocol) {
    if (!service.exists) {
      bridge.state = kDisconnected;
      bridge.activeProtocol.clear();
    } else {
      bridge.activeProtocol = kProtocol;
      bridge.state = word == "connected"       ? kConnected
                     : word == "connecting"    ? kConnecting
                     : word == "disconnecting" ? kDisconnecting
                                               : kDisconnected;
    }
    if (bridge.state == kDisconnected) {
      // An engine that died took its adapter along; its routes and the IPv6 block go now.
      bridge.nativeRoutes.DeleteAll(bridge.net());
      UnblockIPv6(bridge.net(), bridge.network);
      RemoveDeadEngineSocket(bridge, bridge.options().awgAdapter);
    }
  }
  reply.success(word);
}

void TolvanQuality(VpnBridge& bridge, const std::string&, channels::MethodResult& reply) {
  WgEngineQuality(bridge, kProtocol, bridge.options().awgAdapter, reply);
}

}  // namespace tolvan::service
