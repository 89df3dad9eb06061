#include "service/engines/xray_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "common/json/json_decode.h"
#include "common/vpn_protocol/xray_document.h"
#include "platform/svc/vpn_dir.h"
#include "service/engines/bridge_log.h"
#include "service/engines/native_routes.h"
#include "service/engines/process_utils.h"
#include "service/engines/protected_config.h"
#include "service/engines/tunnel_service.h"
#include "service/engines/vpn_bridge.h"
#include "service/netctl/interface_dns.h"
#include "service/netctl/ip_helper.h"

namespace tolvan::service {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The value of the quoted `key` at `from` or later: the text between the
// first two quotation marks after the next colon. False when a part is
// missing; `next` is where the scan goes on.
bool quotedValueAt(const std::string& text, const std::string& quotedKey, size_t from,
                   size_t& keyAt, std::string& value, size_t& next) {
  keyAt = text.find(quotedKey, from);
  if (keyAt == std::string::npos) return false;
  const size_t colon = text.find(':', keyAt + quotedKey.size());
  if (colon == std::string::npos) return false;
  const size_t open = text.find('"', colon + 1);
  if (open == std::string::npos) return false;
  const size_t close = text.find('"', open + 1);
  if (close == std::string::npos) return false;
  value = text.substr(open + 1, close - open - 1);
  next = close + 1;
  return true;
}

bool isLocalAddress(const std::string& value) {
  return value.empty() || value == "127.0.0.1" || value == "localhost" || value == "0.0.0.0";
}

// Reads a decimal integer as the standard conversion does: blanks, an
// optional sign, digits. Raises when no digits follow or it overflows.
int readInteger(const std::string& text, size_t at) {
  return std::stoi(text.substr(at, 32));
}

// The "port" key of the object that holds the key at `at`, not one of a
// neighbouring inbound (an http inbound's port beside the socks one) nor
// of a nested object; npos when that object has none in `text`.
size_t ownPortKey(const std::string& text, size_t at, const std::string& portKey) {
  size_t begin = 0;
  int depth = 0;
  for (size_t i = at; i-- > 0;) {
    if (text[i] == '}') ++depth;
    if (text[i] == '{' && depth-- == 0) {
      begin = i + 1;
      break;
    }
  }
  depth = 0;
  for (size_t i = begin; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && depth-- == 0) break;
    if (depth == 0 && text.compare(i, portKey.size(), portKey) == 0) return i;
  }
  return std::string::npos;
}

std::string stepName(int step, const char* suffix = "") {
  return "step" + std::to_string(step) + suffix;
}

bool portAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

bool engineEnded(svc::Process& process) {
  return process.valid() && !process.running();
}

}  // namespace

bool IsXrayProtocol(const std::string& protocol) {
  static const char* const kProtocols[] = {"xray",        "v2ray",       "vless",
                                           "shadowsocks", "outline-vpn", "socks5"};
  for (const char* name : kProtocols) {
    if (protocol == name) return true;
  }
  return false;
}

std::vector<std::string> AllServerAddressesFromConfig(const std::string& config) {
  std::vector<std::string> out;
  size_t from = 0, keyAt = 0, next = 0;
  std::string value;
  while (quotedValueAt(config, "\"address\"", from, keyAt, value, next)) {
    from = next;
    if (isLocalAddress(value)) continue;
    bool seen = false;
    for (const auto& known : out) seen = seen || known == value;
    if (!seen) out.push_back(value);
  }
  return out;
}

std::string ServerAddressFromConfig(const std::string& config) {
  size_t from = 0, keyAt = 0, next = 0;
  std::string value;
  while (quotedValueAt(config, "\"address\"", from, keyAt, value, next)) {
    if (!isLocalAddress(value)) return value;
    from = next;
  }
  return {};
}

int SocksPortFromConfig(const std::string& config) {
  static const std::string kPortKey = "\"port\"";
  size_t from = 0, keyAt = 0, next = 0;
  std::string value;
  while (quotedValueAt(config, "\"protocol\"", from, keyAt, value, next)) {
    from = next;
    if (value != "socks") continue;
    const size_t begin = keyAt >= 300 ? keyAt - 300 : 0;
    const size_t end = std::min(config.size(), keyAt + 300);
    const std::string window = config.substr(begin, end - begin);
    const size_t portAt = ownPortKey(window, keyAt - begin, kPortKey);
    if (portAt == std::string::npos) continue;
    const size_t colon = window.find(':', portAt + kPortKey.size());
    if (colon == std::string::npos) continue;
    const size_t digits = window.find_first_not_of(" \t\n\r", colon + 1);
    if (digits == std::string::npos) continue;
    const int port = readInteger(window, digits);
    if (port >= 1 && port <= 65535) return port;
  }
  return 0;
}

namespace socks_tunnel {

bool StartTun2socks(VpnBridge& bridge, int port, int step, Failure& failure) {
  const fs::path vpnDir = bridge.options().vpnDir;
  const fs::path program = vpnDir / kTun2socks;
  if (!fs::exists(program)) {
    failure = {"MISSING_BINARY", "engine not installed: tun2socks not found in " + vpnDir.string()};
    return false;
  }
  if (bridge.tun2socksProcess.valid()) {
    bridge.tun2socksProcess.kill();
    bridge.tun2socksProcess.wait(3000ms);
    bridge.tun2socksProcess = svc::Process();
  }
  BridgeLog(stepName(step) + ": launching tun2socks");
  // The log may predate the mode it gets when created.
  const fs::path log = EngineLogPath(bridge.options().programDataDir, "tun2socks.log");
  ::chmod(log.c_str(), 0600);
  svc::SpawnOptions options;
  options.argv = {program.string(),
                  "-device",
                  std::string("tun://") + kAdapter,
                  "-proxy",
                  "socks5://127.0.0.1:" + std::to_string(port),
                  "-loglevel",
                  "info"};
  options.workingDir = vpnDir;
  options.outputFile = log;
  options.cgroup = svc::EngineCgroup("tun2socks");
  options.job = ChildJob().get();
  int error = 0;
  bridge.tun2socksProcess = svc::Process::spawn(options, error);
  if (!bridge.tun2socksProcess.valid()) {
    BridgeLog("ERROR: CreateProcess for tun2socks failed, err=" + std::to_string(error));
    failure = {"LAUNCH_FAILED", "Failed to start tun2socks"};
    return false;
  }

  BridgeLog(stepName(step + 1) + ": waiting 3s for wintun interface");
  const auto deadline = std::chrono::steady_clock::now() + 3000ms;
  for (;;) {
    int code = 0;
    if (bridge.tun2socksProcess.wait(0ms, &code)) {
      BridgeLog("ERROR: tun2socks exited prematurely, code=" + std::to_string(code));
      failure = {"LAUNCH_FAILED",
                 "tun2socks exited prematurely (code " + std::to_string(code) + ")"};
      return false;
    }
    if (FindInterfaceLuid(bridge.net(), kAdapter) != 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  BridgeLog("ERROR: the wintun adapter did not appear within 3 s");
  failure = {"ROUTES_NOT_APPLIED", "The wintun adapter did not appear within 3 seconds"};
  return false;
}

bool RouteIntoTunnel(VpnBridge& bridge, const std::vector<std::string>& servers, int step,
                     Failure& failure) {
  netcfg::NetConfig& net = bridge.net();
  auto fail = [&](const std::string& message) {
    BridgeLog("ERROR: " + message);
    failure = {"ROUTES_NOT_APPLIED", message};
    return false;
  };
  // Made by this connect, so deleted again by this backend and nobody else's.
  auto addRecorded = [&](Luid luid, const std::string& prefix, const std::string& nextHop) {
    return bridge.nativeRoutes.Add(net, luid, prefix, nextHop, 1);
  };

  BridgeLog(stepName(step) + ": configuring wintun (IP Helper address + mtu)");
  const Luid luid = FindInterfaceLuid(net, kAdapter);
  if (luid == 0) return fail("the wintun adapter is gone");
  if (const uint32_t code = SetInterfaceAddress(net, luid, "198.18.0.1", 30); code != 0)
    return fail("cannot address the wintun adapter (error " + std::to_string(code) + ")");
  if (const uint32_t code = SetInterfaceMtuMetric(net, luid, 1500, 1); code != 0)
    return fail("cannot set the wintun adapter's MTU (error " + std::to_string(code) + ")");
  // A TUN device starts down and its engine raises it a moment after it
  // appears; a route through it fails until then (ENETDOWN).
  if (const uint32_t code = ErrorCodeOf(net.setLinkUp(static_cast<uint32_t>(luid), true));
      code != 0)
    return fail("cannot bring the wintun adapter up (error " + std::to_string(code) + ")");

  BridgeLog(stepName(step + 1) + ": detecting gateway + resolving server");
  std::string gateway;
  DetectDefaultGateway(net, gateway);
  bridge.extraRouteAddresses.clear();
  if (!servers.empty() && !gateway.empty()) {
    const Luid physical = BestInterfaceLuidFor(net, gateway);
    std::vector<std::string> resolved;
    for (const auto& server : servers) {
      const std::string ip = ResolveIPv4(server);
      if (ip.empty()) {
        BridgeLog("WARNING: cannot resolve server " + server);
        continue;
      }
      bool seen = false;
      for (const auto& known : resolved) seen = seen || known == ip;
      if (seen) continue;
      resolved.push_back(ip);
      if (resolved.size() == 1) {
        bridge.serverRouteAddress = ip;
      } else {
        bridge.extraRouteAddresses.push_back(ip);
      }
      if (physical == 0) return fail("no interface reaches the gateway " + gateway);
      if (const uint32_t code = addRecorded(physical, ip + "/32", gateway); code != 0) {
        return fail("cannot add the server route " + ip + "/32 via " + gateway + " (error " +
                    std::to_string(code) + ")");
      }
    }
  } else if (gateway.empty()) {
    BridgeLog("WARNING: no IPv4 gateway detected; no server host route");
  }

  // Two halves, as the other engines route: they win over any default route
  // by their length, whatever its metric (a default of metric 0 beats 1).
  BridgeLog(stepName(step + 2) + ": adding default route via wintun");
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    if (const uint32_t code = addRecorded(luid, half, ""); code != 0)
      return fail("cannot add the default route via wintun (error " + std::to_string(code) + ")");
  }

  BridgeLog(stepName(step + 2, "b") + ": blocking IPv6 (no IPv6 tunnel support)");
  if (!BlockIPv6(net, bridge.network, nullptr)) return fail("cannot block IPv6");

  if (std::string message; !VerifyTunnelCapture(net, luid, kAdapter, kCaptureProbeAddress, message))
    return fail(message);
  BridgeLog(stepName(step + 2, "c") + ": capture verified, best route leaves through wintun (" +
            std::to_string(luid) + ")");
  return true;
}

}  // namespace socks_tunnel

namespace {

using socks_tunnel::Failure;

// Undoes what the connect did and frees the bridge for the next engine.
void failConnect(VpnBridge& bridge, const Failure& failure, channels::MethodResult& reply) {
  UndoNativeConnect(bridge, true);
  reply.error(failure.code, failure.message);
}

// The connect from the log's first line on, once the bridge is this engine's.
void connectSteps(VpnBridge& bridge, const std::string& config, const std::string& protocol,
                  int port, channels::MethodResult& reply) {
  const fs::path vpnDir = bridge.options().vpnDir;
  OpenBridgeLog(vpnDir);
  RestartBridgeLogClock();
  BridgeLog("=== Connect() called, protocol=" + protocol + " ===");

  // The unit keeps the program's folder read-only: the configuration lies
  // in the service's state folder, root's only.
  const fs::path configPath = XrayConfigPath(bridge.options().programDataDir);
  if (std::string error; !WriteProtectedConfig(configPath, config, &error)) {
    BridgeLog("ERROR: cannot write the Xray configuration: " + error);
    return failConnect(bridge, {"CONFIG_WRITE_FAILED", error}, reply);
  }
  const fs::path xray = vpnDir / "xray";
  if (!fs::exists(xray)) {
    const Failure failure{"MISSING_BINARY",
                          "engine not installed: xray not found in " + vpnDir.string()};
    BridgeLog("ERROR: " + failure.message);
    return failConnect(bridge, failure, reply);
  }

  BridgeLog("step1: launching xray");
  bridge.engineProcess = LaunchHiddenProcess(
      xray.string(), "run -config \"" + configPath.string() + "\"", vpnDir.string(), "xray");
  if (!bridge.engineProcess.valid()) {
    BridgeLog("ERROR: Failed to start xray");
    return failConnect(bridge, {"LAUNCH_FAILED", "Failed to start xray"}, reply);
  }

  BridgeLog("step2: waiting for xray socks port " + std::to_string(port));
  const auto deadline = std::chrono::steady_clock::now() + 15000ms;
  while (!portAccepts(port)) {
    if (engineEnded(bridge.engineProcess)) {
      BridgeLog("ERROR: xray exited before its socks port " + std::to_string(port) + " opened");
      return failConnect(bridge, {"LAUNCH_FAILED", "xray exited during start-up"}, reply);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      BridgeLog("ERROR: xray port " + std::to_string(port) + " timeout");
      return failConnect(bridge, {"TIMEOUT", "xray did not start within 15 seconds"}, reply);
    }
    std::this_thread::sleep_for(500ms);
  }

  Failure failure;
  std::vector<std::string> servers;
  if (const std::string server = ServerAddressFromConfig(config); !server.empty()) {
    servers.push_back(server);
    for (const auto& other : AllServerAddressesFromConfig(config)) {
      if (other != server) servers.push_back(other);
    }
  }
  if (!socks_tunnel::StartTun2socks(bridge, port, 3, failure) ||
      !socks_tunnel::RouteIntoTunnel(bridge, servers, 5, failure)) {
    return failConnect(bridge, failure, reply);
  }

  BridgeLog("step8: scheduling primary-adapter DNS hardening (background)");
  bridge.dnsHardening().HardenPrimaryAdapterDns("step8 (bg): primary-adapter DNS hardening done");
  bridge.state = kConnected;
  BridgeLog("=== Connect() done: kConnected ===");
  reply.success(true);
}

}  // namespace

void XrayConnect(VpnBridge& bridge, const std::string& config, const std::string& protocol,
                 channels::MethodResult& reply) {
  if (!IsXrayProtocol(protocol)) {
    return reply.error("UNSUPPORTED_PROTOCOL", "Protocol is not supported by the Xray bridge");
  }
  if (config.empty()) return reply.error("INVALID_CONFIG", "Xray config must not be empty");
  // The engine runs as root: the app's policy holds here too, whatever the app checked.
  std::string why;
  const nlohmann::ordered_json document =
      ::orvix::json::Decode<nlohmann::ordered_json>(config, &why);
  if (document.is_discarded()) {
    return reply.error("INVALID_CONFIG", "The Xray configuration is not JSON: " + why);
  }
  if (const auto refusal = vpn::xray::documentRefusal(document)) {
    return reply.error("INVALID_CONFIG", "The Xray configuration is refused: " + *refusal);
  }
  // Read before anything changes: an unreadable port ends the call as the
  // worker's failure and must leave the bridge as it was.
  int port = SocksPortFromConfig(config);
  if (port < 1) port = 10808;
  // A WireGuard tunnel's DNS filters would hold this tunnel's queries back.
  bridge.dnsPolicyEngine.reset();
  std::string gate;
  if (!EnsureAwgServiceInactive(bridge.services(), bridge.options().programDataDir, &gate,
                                bridge.options().serviceWaits)) {
    return reply.error("TOLVAN_ACTIVE", gate);
  }
  if (bridge.state != kDisconnected) UndoNativeConnect(bridge, false);
  bridge.state = kConnecting;
  bridge.activeProtocol = protocol;
  try {
    connectSteps(bridge, config, protocol, port, reply);
  } catch (...) {
    // A file-system error ends the call as the worker's failure: not with
    // the bridge still held for this engine.
    UndoNativeConnect(bridge, true);
    throw;
  }
}

void XrayDisconnect(VpnBridge& bridge, channels::MethodResult& reply) {
  std::string gate;
  if (!EnsureAwgServiceInactive(bridge.services(), bridge.options().programDataDir, &gate,
                                bridge.options().serviceWaits)) {
    return reply.error("TOLVAN_ACTIVE", gate);
  }
  bridge.state = kDisconnecting;
  const Luid luid = FindInterfaceLuid(bridge.net(), socks_tunnel::kAdapter);
  UndoNativeConnect(bridge, true);
  if (luid != 0) ClearInterfaceDnsServers(bridge.net(), luid);
  reply.success(true);
}

}  // namespace tolvan::service
