#include "service/engines/wstunnel_path.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/svc/vpn_dir.h"
#include "service/engines/bridge_log.h"
#include "service/engines/process_utils.h"
#include "service/engines/protected_config.h"
#include "service/engines/vpn_bridge.h"

namespace tolvan::service {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = "wstunnel";

// Where the value of the quoted key begins: just after its colon; npos
// when the key or the colon is missing.
size_t valueStart(const std::string& text, const std::string& key) {
  const size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return std::string::npos;
  const size_t colon = text.find(':', at + key.size() + 2);
  return colon == std::string::npos ? colon : colon + 1;
}

void stopClient(VpnBridge& bridge) {
  if (!bridge.wstunnelProcess.valid()) return;
  bridge.wstunnelProcess.kill();
  bridge.wstunnelProcess.wait(3000ms);
  bridge.wstunnelProcess = svc::Process();
}

}  // namespace

std::string JsonStringField(const std::string& text, const std::string& key) {
  const size_t from = valueStart(text, key);
  if (from == std::string::npos) return {};
  const size_t open = text.find('"', from);
  if (open == std::string::npos) return {};
  const size_t close = text.find('"', open + 1);
  if (close == std::string::npos) return {};
  return text.substr(open + 1, close - open - 1);
}

int JsonIntField(const std::string& text, const std::string& key) {
  size_t at = valueStart(text, key);
  if (at == std::string::npos) return 0;
  at = text.find_first_not_of(" \t", at);
  if (at == std::string::npos || text[at] < '0' || text[at] > '9') return 0;
  const size_t end = text.find_first_not_of("0123456789", at);
  const std::string digits = text.substr(at, end == std::string::npos ? end : end - at);
  if (digits.size() > 10 || std::stoll(digits) > 2147483647LL) {
    throw std::out_of_range("wstunnel config: localPort does not fit a 32-bit integer");
  }
  const int value = std::stoi(digits);
  return value;
}

void WstunnelConnect(VpnBridge& bridge, const std::string& config, channels::MethodResult& reply) {
  bridge.dnsPolicyEngine.reset();
  const fs::path vpnDir = bridge.options().vpnDir;
  OpenBridgeLog(vpnDir);
  RestartBridgeLogClock();
  BridgeLog("=== WstunnelConnect() (feature-flagged, inert) ===");
  const fs::path program = vpnDir / kProgram;
  if (!fs::exists(program)) {
    BridgeLog(
        "wstunnel not bundled; this path is inert until a verified binary and a backend "
        "wstunnel-server companion both exist");
    return reply.error("MISSING_BINARY",
                       "wstunnel is not bundled with this build. This connection path is "
                       "intentionally inert.");
  }
  const std::string wsUrl = JsonStringField(config, "wsUrl");
  const std::string target = JsonStringField(config, "remoteUdpTarget");
  const int port = JsonIntField(config, "localPort");
  // The URL is the program's last argument: one that reads as an option
  // would change what it does.
  const bool webSocket = wsUrl.starts_with("ws://") || wsUrl.starts_with("wss://");
  if (!webSocket || target.empty() || port < 1 || port > 65535) {
    return reply.error("INVALID_CONFIG",
                       "wstunnel config requires wsUrl, remoteUdpTarget and a valid localPort");
  }
  stopClient(bridge);

  const fs::path log = EngineLogPath(bridge.options().programDataDir, "wstunnel.log");
  BridgeLog("launching wstunnel client (log: " + log.string() + ")");
  ::chmod(log.c_str(), 0600);
  svc::SpawnOptions options;
  options.argv = {program.string(), "client", "-L",
                  "udp://127.0.0.1:" + std::to_string(port) + ":" + target + "?timeout_sec=0",
                  wsUrl};
  options.workingDir = vpnDir;
  options.outputFile = log;
  options.cgroup = svc::EngineCgroup("wstunnel");
  options.job = ChildJob().get();
  int error = 0;
  bridge.wstunnelProcess = svc::Process::spawn(options, error);
  if (!bridge.wstunnelProcess.valid()) {
    BridgeLog("ERROR: CreateProcess for wstunnel failed, err=" + std::to_string(error));
    return reply.error("LAUNCH_FAILED", "Failed to start wstunnel");
  }
  int code = 0;
  if (bridge.wstunnelProcess.wait(1500ms, &code)) {
    BridgeLog("ERROR: wstunnel exited prematurely, code=" + std::to_string(code) +
              " — check wstunnel.log");
    bridge.wstunnelProcess = svc::Process();
    return reply.error("CONNECT_FAILED", "wstunnel exited prematurely. Check wstunnel.log.");
  }
  BridgeLog("=== WstunnelConnect() done: process alive, local endpoint 127.0.0.1:" +
            std::to_string(port) + " ===");
  reply.success(true);
}

void WstunnelDisconnect(VpnBridge& bridge, channels::MethodResult& reply) {
  BridgeLog("=== WstunnelDisconnect() ===");
  stopClient(bridge);
  reply.success(true);
}

}  // namespace tolvan::service
