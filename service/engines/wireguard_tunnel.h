#pragma once

// The tunnel service's own work for the WireGuard-family engines on Linux:
// the engine program (wireguard-go, or an AmneziaWG build of it) only
// creates the adapter and answers on its UAPI socket, so the service hands it
// the keys and peers there and gives the adapter its addresses, MTU, routes
// and DNS servers from the configuration text, as the service does from the
// file elsewhere. The configuration's hook commands (PreUp, PostUp, ...) are
// never run.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "service/netctl/ip_helper.h"

namespace tolvan::service {

class VpnBridge;

struct WgPeer {
  std::string publicKey;     // base64, as written
  std::string presharedKey;  // base64; empty when none
  std::string endpoint;      // "host:port" or "[v6]:port"; empty when none
  std::vector<std::string> allowedIps;
  int keepalive = 0;
};

struct WgConfig {
  std::string privateKey;
  int listenPort = -1;
  std::vector<std::string> addresses;  // with their prefix lengths
  std::vector<std::string> dns;        // server addresses; search domains are left out
  uint32_t mtu = 1420;
  std::vector<WgPeer> peers;
  // AmneziaWG settings of the Interface section, by lower-case UAPI key.
  std::map<std::string, std::string> obfuscation;
};

// Reads the Interface and Peer sections; false with a sentence in `error`.
// `obfuscation` allows the AmneziaWG keys, which a plain WireGuard
// configuration must not carry.
bool ParseWgConfig(const std::string& text, bool obfuscation, WgConfig& out, std::string& error);

// The UAPI "set" request: keys in hex, endpoints resolved to addresses.
// AmneziaWG settings whose values leave the protocol as plain WireGuard are
// not sent, so an engine without them takes such a configuration.
bool WgUapiRequest(const WgConfig& config, std::string& request, std::string& error);

// Where wireguard-go listens for the interface's configuration.
std::filesystem::path WgUapiSocket(const std::string& interfaceName);

// Sends a request and reads the engine's "errno=" answer; the socket is
// waited for up to `wait` (the engine makes it once the adapter exists).
bool WgUapiSet(const std::filesystem::path& socket, const std::string& request,
               std::chrono::milliseconds wait, std::string& error);

// The address whose best route must leave through the adapter: the usual
// probe when the peers' AllowedIPs cover it, else the first IPv4 prefix
// they route; when they route no IPv4, the same over IPv6.
std::string WgCaptureProbe(const WgConfig& config);

// How long a connect waits for the first handshake with the server.
inline constexpr std::chrono::milliseconds kWgHandshakeWait{5000};

// Waits until a peer completed a handshake, first sending a datagram to
// `probe` (when given) through the tunnel to start one.
bool WaitWgHandshake(const std::filesystem::path& socket, const std::string& probe,
                     std::chrono::milliseconds wait, std::string& error);

// Configures the running engine's adapter `interfaceName`: UAPI, host routes
// of the peers' endpoints through the physical gateway, addresses, MTU, link
// up, the AllowedIPs routes (a default route as its two halves, so that the
// physical default route stays for the endpoints) and DNS servers. Every
// route added is recorded in the bridge's nativeRoutes. Then checks that the
// adapter carries the probe's traffic and that the server answered a
// handshake (a wrong key or an unreachable server fails here). False with a sentence in `error`.
bool BringUpWgAdapter(VpnBridge& bridge, const std::string& interfaceName, const WgConfig& config,
                      std::string& error);

// What a UAPI "get" answer tells of one peer.
struct WgPeerFigures {
  std::int64_t handshakeSec = 0;  // 0: no handshake yet
  std::int64_t handshakeNsec = 0;
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
};
// The peers of an answer, in its order; a value that is no number counts as 0.
std::vector<WgPeerFigures> ParseWgPeerFigures(const std::string& answer);
// The engine's "get" answer; false with a sentence in `error`.
bool WgUapiGet(const std::filesystem::path& socket, std::string& answer, std::string& error);
// One empty datagram to `probe` (an address the tunnel routes, port 9) from
// the service's own marked socket: the engine sends it through the tunnel,
// starting a handshake when its keys are old, and the peer answers it.
void SendTunnelProbe(const std::string& probe);

// Waits up to `wait` until the adapter is gone (its engine ended).
void WaitAdapterGone(VpnBridge& bridge, const std::string& interfaceName,
                     std::chrono::milliseconds wait);
// Removes the configuration socket of an engine whose adapter is gone.
void RemoveDeadEngineSocket(VpnBridge& bridge, const std::string& interfaceName);

}  // namespace tolvan::service
