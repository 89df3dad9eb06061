/*
 * Runs the openvpn program as the tunnel engine and answers connect, disconnect and quality
 * requests about it. A connect checks the profile, stops what ran before, stores the accepted
 * text, adds a host route to the server, launches the program and polls until the best route
 * leaves through the adapter. The handlers share the VpnBridge, which carries the state, the
 * protocol name, the process and the socket path from one call to the next. From the profile write
 * onwards, each failure reply goes through failConnect, so the engine stops before its routes and
 * blocks are undone.
 */
#include "service/engines/openvpn_backend.h"

#include <signal.h>

#include <fstream>
#include <thread>

#include "common/vpn_protocol/openvpn_profile.h"
#include "service/engines/bridge_log.h"
#include "service/engines/native_routes.h"
#include "service/engines/openvpn_management.h"
#include "service/engines/process_utils.h"
#include "service/engines/protected_config.h"
#include "service/engines/tunnel_service.h"
#include "service/engines/vpn_bridge.h"

namespace tolvan::service {

namespace {

// The longest pause between SIGTERM and SIGKILL; connect, disconnect and a failed connect can all
// be held up this long by an engine that does not exit.
constexpr auto kStopWait = std::chrono::milliseconds(3000);

// The copy in the vpn folder wins over the system's; an empty path means neither exists, which
// OpenVPNConnect reports as MISSING_BINARY.
std::filesystem::path openVpnProgram(const VpnBridge& bridge) {
  const auto bundled = bridge.options().vpnDir / "openvpn";
  // Throws for anything but absence, as a denied path must not read as missing.
  if (std::filesystem::exists(bundled)) return bundled;
  if (std::filesystem::exists(bridge.options().systemOpenVpn))
    return bridge.options().systemOpenVpn;
  return {};
}

std::string quoted(const std::filesystem::path& path) {
  return "\"" + path.string() + "\"";
}

// The engine gets the chance to take back its own routes before it is killed.
void stopEngine(VpnBridge& bridge) {
  if (bridge.engineProcess.valid() && bridge.engineProcess.running()) {
    bridge.engineProcess.kill(SIGTERM);
    if (!bridge.engineProcess.wait(kStopWait)) bridge.engineProcess.kill(SIGKILL);
  }
  // Called even when no engine was running, as a helper program may be left without it.
  TerminateTunnelProcesses(bridge);
  if (!bridge.openvpnManagement.empty()) {
    // A failed removal is ignored through the error code. The cleared path is what tells
    // OpenVPNQuality that there is no socket to ask.
    std::error_code ec;
    std::filesystem::remove(bridge.openvpnManagement, ec);
    bridge.openvpnManagement.clear();
  }
}

// The end of the engine's log, where its newest push reply is.
std::string logTail(const std::filesystem::path& path) {
  // 256 << 10 is 262144 bytes, which bounds the memory one quality request takes however long the
  // log grows.
  constexpr std::streamoff kTail = 256 << 10;
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A log of 300000 bytes is read from offset 37856, a shorter one from its start. The first line
  // may be cut in half, which does no harm because PushedPingSeconds searches for the last reply.
  in.seekg(size > kTail ? size - kTail : 0);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failed connect leaves nothing behind, the protocol name included, so the
// next connect of any engine is not refused.
void failConnect(VpnBridge& bridge, channels::MethodResult& reply, const std::string& code,
                 const std::string& message) {
  // stopEngine must come first: it gives the engine its SIGTERM and the wait, while
  // UndoNativeConnect goes straight to removing routes.
  stopEngine(bridge);
  UndoNativeConnect(bridge, true);
  reply.error(code, message);
}

}  // namespace

// The first remote decides, even when it names no host: "remote vpn.example 1194" gives
// "vpn.example", a bare "remote" gives an empty string without looking further.
std::string ParseRemoteHost(const std::string& config) {
  for (const auto& directive : vpn::openvpn::read(config).directives) {
    if (!directive.body && directive.words.front() == "remote") {
      return directive.words.size() > 1 ? directive.words[1] : std::string();
    }
  }
  return {};
}

void OpenVPNConnect(VpnBridge& bridge, const std::string& config, channels::MethodResult& reply) {
  bridge.dnsPolicyEngine.reset();
  std::string error;
  if (!EnsureAwgServiceInactive(bridge.services(), bridge.options().programDataDir, &error,
                                bridge.serviceWaits()))
    return reply.error("TOLVAN_ACTIVE", error);
  const std::filesystem::path vpnDir = bridge.options().vpnDir;
  OpenBridgeLog(vpnDir);
  RestartBridgeLogClock();
  BridgeLog("=== OpenVPNConnect() ===");
  // The engine runs as root: whatever the app checked, only a profile this
  // check accepts, written back from what it accepted, reaches it.
  const vpn::openvpn::CheckedProfile checked = vpn::openvpn::check(config);
  // Refused before anything is stopped, so a bad profile leaves a tunnel that is already up
  // running.
  if (checked.refusal) {
    BridgeLog("ERROR: the OpenVPN profile is refused: " + *checked.refusal);
    return reply.error("INVALID_CONFIG", "The OpenVPN profile is refused: " + *checked.refusal);
  }
  // An earlier tunnel is taken down whole before the new one starts. The protocol name is kept
  // here because it is overwritten just below.
  if (bridge.state != kDisconnected) {
    stopEngine(bridge);
    UndoNativeConnect(bridge, false);
  }
  bridge.state = kConnecting;
  bridge.activeProtocol = "openvpn";

  const std::filesystem::path program = openVpnProgram(bridge);
  // This attempt has added no routes and started no process yet, so resetting the state and the
  // protocol name is enough.
  if (program.empty()) {
    BridgeLog("ERROR: openvpn not found at " + (vpnDir / "openvpn").string());
    bridge.state = kDisconnected;
    bridge.activeProtocol.clear();
    return reply.error("MISSING_BINARY", "openvpn not found in " + vpnDir.string() +
                                             " nor in the system: install Debian's openvpn package "
                                             "(sudo apt install openvpn).");
  }

  const std::filesystem::path profile = OpenVpnConfigPath(bridge.options().programDataDir);
  if (!WriteProtectedConfig(profile, checked.profile, &error)) {
    BridgeLog("ERROR: cannot write the OpenVPN profile: " + error);
    return failConnect(bridge, reply, "CONFIG_WRITE_FAILED", error);
  }

  BridgeLog("ovpn step2: detect gateway + resolve remote");
  // The host comes from the checked text, the same one the engine is given, not from the raw
  // argument.
  const std::string host = ParseRemoteHost(checked.profile);
  std::string gateway;
  DetectDefaultGateway(bridge.net(), gateway);
  // Once the tunnel takes over the default route, the engine's own packets to the server must
  // still leave by the old gateway, or they would be routed into the tunnel they carry. With no
  // host, gateway or IPv4 address the step is skipped and the connect goes on.
  if (!host.empty() && !gateway.empty()) {
    if (const std::string address = ResolveIPv4(host); !address.empty()) {
      // Set before the route is added, so that UndoNativeConnect also clears this address when the
      // add fails.
      bridge.serverRouteAddress = address;
      if (bridge.nativeRoutes.AddViaGateway(bridge.net(), address + "/32", gateway, 1) != 0) {
        BridgeLog("ERROR: the host route to the OpenVPN server could not be added");
        return failConnect(
            bridge, reply, "ROUTES_NOT_APPLIED",
            "The host route to the OpenVPN server " + address + " could not be added");
      }
    }
  }

  // The device name is given on the command line because the wait loop below finds the adapter by
  // it, and the log goes to the file from which OpenVPNQuality reads the pushed ping interval.
  BridgeLog("ovpn step3b: launching openvpn");
  // The profile's own scripts are not run with the service's rights.
  std::string arguments = "--config " + quoted(profile) + " --dev " + kOpenVpnAdapter +
                          " --dev-type tun --script-security 1 --log " +
                          quoted(EngineLogPath(bridge.options().programDataDir, "openvpn.log")) +
                          " --verb 3";
  // The tunnel's health is read from the engine itself; without the socket
  // the tunnel still runs, unmeasured.
  std::string why;
  bridge.openvpnManagement = OpenVpnManagementSocket(bridge.options().engineRuntimeDir, why);
  if (bridge.openvpnManagement.empty()) {
    BridgeLog("WARNING: no management socket for openvpn: " + why);
  } else {
    // The word "unix" makes openvpn take the address as a socket path instead of a host.
    arguments += " --management " + quoted(bridge.openvpnManagement) + " unix";
  }
  bridge.engineHeard.Start(EngineHeard::Clock::now());
  bridge.engineProcess =
      LaunchHiddenProcess(program.string(), arguments, vpnDir.string(), "openvpn");
  if (!bridge.engineProcess.valid()) {
    BridgeLog("ERROR: Failed to launch openvpn");
    return failConnect(bridge, reply, "LAUNCH_FAILED", "Failed to launch openvpn");
  }

  BridgeLog("ovpn step4: waiting up to 5s for tunnel negotiation");
  const auto deadline = std::chrono::steady_clock::now() + kOpenVpnNegotiationWait;
  for (;;) {
    int code = 0;
    // The wait is both the pause between probes and the check for an early exit. The code is
    // logged unsigned, so -1 shows as 4294967295.
    if (bridge.engineProcess.wait(std::chrono::milliseconds(100), &code)) {
      BridgeLog("ERROR: openvpn exited prematurely, code=" +
                std::to_string(static_cast<uint32_t>(code)) + " — check openvpn.log");
      return failConnect(bridge, reply, "CONNECT_FAILED",
                         "OpenVPN process exited prematurely. Check openvpn.log.");
    }
    // Looked up again each round, since the adapter appears only once the engine has made it. The
    // probe is an IPv4 address, so a tunnel that does not route it never passes and runs into the
    // deadline.
    const Luid adapter = FindInterfaceLuid(bridge.net(), kOpenVpnAdapter);
    if (VerifyTunnelCapture(bridge.net(), adapter, kOpenVpnAdapter, kCaptureProbeAddress, why))
      break;
    // Tested after the probe, so at least one probe is made, and the message carries the reason
    // the last one gave.
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::string message = "OpenVPN did not bring the tunnel up within 5 seconds: " + why;
      BridgeLog("ERROR: " + message);
      return failConnect(bridge, reply, "CONNECT_FAILED", message);
    }
  }

  // Without an IPv6 route in the tunnel, IPv6 traffic would leave beside it; UndoNativeConnect
  // lifts the block again.
  if (ConfigRoutesIPv6(checked.profile)) {
    BridgeLog("ovpn step4b: config carries real IPv6, not blocking");
  } else {
    BridgeLog("ovpn step4b: blocking IPv6 (no IPv6 tunnel support)");
    BlockIPv6(bridge.net(), bridge.network, nullptr);
  }
  BridgeLog("ovpn step5: scheduling primary-adapter DNS hardening (background)");
  bridge.dnsHardening().HardenPrimaryAdapterDns(
      "ovpn step5 (bg): primary-adapter DNS hardening done");
  // Set last, because GetNativeStatus cleans up after a dead engine only in this state.
  bridge.state = kConnected;
  BridgeLog("=== OpenVPNConnect() done: kConnected ===");
  reply.success(true);
}

void OpenVPNDisconnect(VpnBridge& bridge, const std::string&, channels::MethodResult& reply) {
  std::string error;
  if (!EnsureAwgServiceInactive(bridge.services(), bridge.options().programDataDir, &error,
                                bridge.serviceWaits()))
    return reply.error("TOLVAN_ACTIVE", error);
  BridgeLog("=== OpenVPNDisconnect() ===");
  bridge.state = kDisconnecting;
  stopEngine(bridge);
  // This sets kDisconnected and empties the protocol name, which GetNativeStatus keeps when an
  // engine dies by itself.
  UndoNativeConnect(bridge, true);
  BridgeLog("=== OpenVPNDisconnect() done ===");
  reply.success(true);
}

// Each outcome is a success reply: a missing engine or an unreadable socket is told by the
// document sent, not by an error.
void OpenVPNQuality(VpnBridge& bridge, const std::string&, channels::MethodResult& reply) {
  if (bridge.activeProtocol != "openvpn" || bridge.state != kConnected ||
      !bridge.engineProcess.valid() || !bridge.engineProcess.running())
    return reply.success(EngineNotRunningReply());
  if (bridge.openvpnManagement.empty()) return reply.success(EngineNoFiguresReply());
  OpenVpnFigures read;
  std::string error;
  if (!ReadOpenVpnManagement(bridge.openvpnManagement, read, error)) {
    BridgeLog("OpenVPNQuality: " + error);
    return reply.success(EngineNoFiguresReply());
  }
  // Taken after the socket was read, which can last two seconds, and used for both the handshake
  // and the observation so that they share one instant.
  const auto steadyNow = EngineHeard::Clock::now();
  EngineHeard::Reading reading;
  // Coming up is the server's word: its push reply completed the set-up.
  if (read.state == "CONNECTED")
    reading.handshake =
        SteadyFromWall(read.stateSince, 0, steadyNow, std::chrono::system_clock::now());
  // The raw count stands in when the engine's status has no authenticated one.
  reading.rxBytes = read.authReadBytes.value_or(read.readBytes);
  reading.txBytes = read.writeBytes;
  const EngineHeard::Figures figures =
      bridge.engineHeard.Observe(steadyNow, reading, std::chrono::milliseconds(0));
  const int ping =
      PushedPingSeconds(logTail(EngineLogPath(bridge.options().programDataDir, "openvpn.log")));
  // Seconds become milliseconds in 64 bits: a pushed ping of 10 is passed as 10000, and 0 means
  // that none was found.
  reply.success(EngineQualityReply("openvpn", figures, std::int64_t{ping} * 1000));
}

}  // namespace tolvan::service
