/*
 * Runs a hysteria2 connection by joining an in-process client library to the shared tun2socks and
 * routing steps. A connect first clears whatever held the bridge, then loads the library if
 * needed, does the handshake, reads the local proxy port from the answer and points the adapter at
 * it. The state and owner kept in VpnBridge tell disconnect and status whether the adapter and
 * routes are theirs to undo. Wherever both are torn down, the routes are undone before the client
 * stops.
 */
#include "service/engines/hysteria_backend.h"

#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "service/engines/bridge_log.h"
#include "service/engines/native_routes.h"
#include "service/engines/tunnel_service.h"
#include "service/engines/vpn_bridge.h"
#include "service/engines/xray_backend.h"
#include "service/netctl/ip_helper.h"

namespace tolvan::service {

namespace fs = std::filesystem;

namespace {

// Stored in activeProtocol on connect and compared by ownsBridge, so both must use this same text.
constexpr const char* kProtocol = "hysteria2";

std::string trim(const std::string& text) {
  // '\r' counts as blank so that a config with CRLF line ends gives a clean value.
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// The port of "host:port" as the standard conversion reads it; 0 when there
// is none, it does not fit or it is below 1.
int portOf(const std::string& address) {
  const auto colon = address.rfind(':');
  if (address.empty() || colon == std::string::npos) return 0;
  const char* text = address.c_str() + colon + 1;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE || value > INT_MAX || value < 1) return 0;
  return static_cast<int>(value);
}

// A bridge no engine holds counts as owned, so a disconnect without a connect still runs the full
// undo.
bool ownsBridge(const VpnBridge& bridge) {
  return bridge.activeProtocol.empty() || bridge.activeProtocol == kProtocol;
}

// The library object stays in the bridge after a stop, so the next connect uses it again without
// loading.
void stopClient(VpnBridge& bridge) {
  if (bridge.hysteria) bridge.hysteria->Stop();
}

}  // namespace

std::unique_ptr<HysteriaLibrary> HysteriaLibrary::Load(const std::string& path,
                                                       std::string& error) {
  // RTLD_NOW makes unresolved functions fail here, with a reason to report, instead of in the
  // middle of a handshake. RTLD_LOCAL keeps the library's symbols from serving libraries loaded
  // later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    error = std::string("cannot load ") + kHysteriaLibrary + ": " + (why ? why : "unknown error");
    return nullptr;
  }
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<HysteriaLibrary> library(new HysteriaLibrary);
  library->start_ = reinterpret_cast<StartFn>(::dlsym(handle, "HysteriaStart"));
  library->stop_ = reinterpret_cast<StopFn>(::dlsym(handle, "HysteriaStop"));
  library->isRunning_ = reinterpret_cast<IsRunningFn>(::dlsym(handle, "HysteriaIsRunning"));
  library->freeString_ = reinterpret_cast<FreeStringFn>(::dlsym(handle, "HysteriaFreeString"));
  // All four or nothing: the methods call these pointers without checking them.
  if (!library->start_ || !library->stop_ || !library->isRunning_ || !library->freeString_) {
    ::dlclose(handle);
    error = std::string(kHysteriaLibrary) + " is missing one or more expected exports";
    return nullptr;
  }
  // Kept loaded for the life of the service: its proxy threads run inside it.
  return library;
}

std::string HysteriaLibrary::Start(const std::string& config, const std::string& listen) {
  char* answer = start_(config.c_str(), listen.c_str());
  // The empty text lacks the "OK " head, so connectSteps treats it as a failed handshake.
  if (answer == nullptr) return {};
  std::string text(answer);
  // The library allocated the answer, so its own function must release it, and only after the copy
  // above.
  freeString_(answer);
  return text;
}

// A line scan, not a YAML parser. `server: "example.com:443" # main` loses its comment, then its
// quotes, then the port, and gives example.com. A bracketed IPv6 host keeps its brackets.
std::string ParseServerHost(const std::string& yaml) {
  // A byte-order mark is no part of the first key.
  for (size_t begin = yaml.starts_with("\xEF\xBB\xBF") ? 3 : 0; begin < yaml.size();) {
    size_t end = yaml.find('\n', begin);
    if (end == std::string::npos) end = yaml.size();
    std::string line = yaml.substr(begin, end - begin);
    begin = end + 1;
    // Only a key at the first column is the document's own; an indented one
    // belongs to a nested map, and a comment is no key at all.
    std::string rest;
    for (const char* key : {"server:", "\"server\":", "'server':"}) {
      if (line.starts_with(key)) rest = line.substr(std::string_view(key).size());
    }
    // Reached for lines with another key and for a bare "server:" with nothing after it; the
    // search goes on below.
    if (rest.empty()) continue;
    // A comment after the value is no part of it.
    for (size_t at = rest.find('#'); at != std::string::npos; at = rest.find('#', at + 1)) {
      // '#' starts a comment only at the beginning or after a blank, so "a#b" stays whole.
      if (at == 0 || rest[at - 1] == ' ' || rest[at - 1] == '\t') {
        rest.erase(at);
        break;
      }
    }
    std::string value = trim(rest);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // A key whose value is only blanks, a comment or empty quotes ends the search; later lines are
    // not tried.
    if (value.empty()) return {};
    const auto colon = value.rfind(':');
    return colon == std::string::npos ? value : value.substr(0, colon);
  }
  return {};
}

namespace {

// The connect from the log's first line on, once the bridge is this engine's.
void connectSteps(VpnBridge& bridge, const std::string& config, channels::MethodResult& reply) {
  const fs::path vpnDir = bridge.options().vpnDir;
  OpenBridgeLog(vpnDir);
  RestartBridgeLogClock();
  BridgeLog("=== HysteriaConnect() called ===");
  // Undoes all of the connect and frees the bridge for the next engine.
  auto fail = [&](const std::string& code, const std::string& message) {
    UndoNativeConnect(bridge, true);
    stopClient(bridge);
    reply.error(code, message);
  };

  // Loaded on the first connect only. A failed load leaves the pointer empty, so the next connect
  // tries again.
  if (!bridge.hysteria) {
    const fs::path path = vpnDir / kHysteriaLibrary;
    std::string error;
    if (!fs::exists(path)) {
      error = std::string("engine not installed: ") + kHysteriaLibrary + " not found in " +
              vpnDir.string();
    } else if (auto library = HysteriaLibrary::Load(path.string(), error)) {
      bridge.hysteria = std::move(library);
    }
    if (!bridge.hysteria) {
      BridgeLog("ERROR: " + error);
      // No client exists yet, so undoing the bridge is enough here and `fail` is not needed.
      UndoNativeConnect(bridge, true);
      return reply.error("MISSING_BINARY", error);
    }
  }

  BridgeLog("step1: calling HysteriaStart (real handshake against the server)");
  // Port 0 lets the system pick a free port, which is why the real one must be read from the
  // answer. The loopback address keeps the proxy off the network.
  const std::string answer = bridge.hysteria->Start(config, "127.0.0.1:0");
  if (!answer.starts_with("OK ")) {
    // "ERR timeout" is reported as "timeout"; an answer of any other form is passed on whole.
    const std::string message = answer.starts_with("ERR ") ? answer.substr(4) : answer;
    BridgeLog("ERROR: Hysteria handshake failed: " + message);
    return fail("HANDSHAKE_FAILED", message);
  }
  const std::string address = answer.substr(3);
  const int port = portOf(address);
  if (port == 0) {
    BridgeLog("ERROR: could not parse local SOCKS5 port from '" + answer + "'");
    return fail("INTERNAL_ERROR", "Could not parse local SOCKS5 address");
  }
  BridgeLog("step1: handshake OK, local socks5=" + address);

  socks_tunnel::Failure failure;
  std::vector<std::string> servers;
  // A config without a readable host does not stop the connect; the server list is then empty.
  if (const std::string host = ParseServerHost(config); !host.empty()) servers.push_back(host);
  // Order matters: routes are set only once tun2socks has started, and either failure fills
  // `failure` for the reply.
  if (!socks_tunnel::StartTun2socks(bridge, port, 2, failure) ||
      !socks_tunnel::RouteIntoTunnel(bridge, servers, 4, failure)) {
    return fail(failure.code, failure.message);
  }

  BridgeLog("step7: scheduling primary-adapter DNS hardening (background)");
  bridge.dnsHardening().HardenPrimaryAdapterDns("step7 (bg): primary-adapter DNS hardening done");
  // Set only after every step that can fail the connect; HysteriaGetStatus checks for dead parts
  // in this state alone.
  bridge.state = kConnected;
  BridgeLog("=== HysteriaConnect() done: kConnected ===");
  reply.success(true);
}

}  // namespace

void HysteriaConnect(VpnBridge& bridge, const std::string& config, channels::MethodResult& reply) {
  if (config.empty()) {
    return reply.error("INVALID_CONFIG", "Hysteria client.yaml must not be empty");
  }
  bridge.dnsPolicyEngine.reset();
  std::string gate;
  // Runs before the bridge is touched further, so a refusal leaves an existing connection's state
  // and routes as they are; `gate` carries the reason to the reply.
  if (!EnsureAwgServiceInactive(bridge.services(), bridge.options().programDataDir, &gate,
                                bridge.serviceWaits())) {
    return reply.error("TOLVAN_ACTIVE", gate);
  }
  // Whatever an earlier connect left is cleared first, whichever engine it belonged to.
  if (bridge.state != kDisconnected) {
    UndoNativeConnect(bridge, false);
    stopClient(bridge);
  }
  bridge.state = kConnecting;
  bridge.activeProtocol = kProtocol;
  try {
    connectSteps(bridge, config, reply);
  } catch (...) {
    // Not with the bridge still held for this engine.
    UndoNativeConnect(bridge, true);
    stopClient(bridge);
    // Rethrown after the cleanup, so the reply to an exception is left to the caller.
    throw;
  }
}

void HysteriaDisconnect(VpnBridge& bridge, channels::MethodResult& reply) {
  OpenBridgeLog(bridge.options().vpnDir);
  RestartBridgeLogClock();
  BridgeLog("=== HysteriaDisconnect() ===");
  // Another engine's adapter, routes and programs are that engine's to undo.
  if (ownsBridge(bridge)) {
    bridge.state = kDisconnecting;
    UndoNativeConnect(bridge, true);
  }
  // Outside the ownership check because the client is this engine's own, whoever holds the bridge.
  stopClient(bridge);
  BridgeLog("=== HysteriaDisconnect() done ===");
  reply.success(true);
}

void HysteriaGetStatus(VpnBridge& bridge, channels::MethodResult& reply) {
  if (!ownsBridge(bridge)) return reply.success("disconnected");
  if (bridge.state == kConnected) {
    // Either half can die alone: without the client the proxy is gone, and without tun2socks
    // nothing feeds it. Left in place, the routes would lead traffic into a dead tunnel.
    const bool clientStopped = bridge.hysteria && !bridge.hysteria->IsRunning();
    const bool adapterGone = bridge.tun2socksProcess.valid() && !bridge.tun2socksProcess.running();
    if (clientStopped || adapterGone) {
      OpenBridgeLog(bridge.options().vpnDir);
      BridgeLog(clientStopped ? "status: the hysteria client stopped; undoing its routes"
                              : "status: tun2socks ended; undoing its routes");
      UndoNativeConnect(bridge, true);
      stopClient(bridge);
    }
  }
  // Read after the undo above, so a connection just found dead is reported by the state the undo
  // left.
  reply.success(StateWord(bridge.state));
}

}  // namespace tolvan::service
