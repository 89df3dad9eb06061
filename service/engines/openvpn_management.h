#pragma once

// The OpenVPN engine's management interface, opened by the service on a unix
// socket in a folder that only the service's user may enter (whoever reaches
// that socket controls the engine). Read on request: the engine's state and
// its byte counters, the authenticated bytes among them, which only the
// server can make grow.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvan::service {

struct OpenVpnFigures {
  std::string state;            // "CONNECTED", "RECONNECTING", ...; empty: not said
  std::int64_t stateSince = 0;  // when the engine entered it, seconds since the epoch
  std::optional<std::uint64_t> authReadBytes;
  std::uint64_t readBytes = 0;
  std::uint64_t writeBytes = 0;
};

// The socket's path in `runtimeDir`, which is made (or taken back) as a
// folder of the service's own with mode 0700; empty with a sentence in
// `error` when that cannot be.
std::filesystem::path OpenVpnManagementSocket(const std::filesystem::path& runtimeDir,
                                              std::string& error);

// Asks the engine at `socket` for its state and counters; false with a
// sentence in `error`.
bool ReadOpenVpnManagement(const std::filesystem::path& socket, OpenVpnFigures& out,
                           std::string& error);

// The answers of the "state" and "status" commands (lines ending in CR LF or LF).
void ParseOpenVpnState(const std::string& answer, OpenVpnFigures& out);
void ParseOpenVpnStatus(const std::string& answer, OpenVpnFigures& out);

// The ping interval in seconds the server pushed (the newest PUSH_REPLY of
// the engine's log); 0 when it pushed none. A server that pushes its ping
// pings the client at the same interval, so the client hears from it at
// least that often.
int PushedPingSeconds(const std::string& logText);

}  // namespace tolvan::service
