#pragma once

// What the WireGuard and AmneziaWG backends and the bridge's clean-ups
// share about tunnel services: one query, the wait for a running service,
// the names of service states, the lookup of the engine programs, a bounded
// run of the AmneziaWG program, the removal of the AmneziaWG service and
// the gate that keeps the other engines off while it is active.
//
// Error sinks are optional, as for the protected files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/svc/service_manager.h"

namespace tolvan::service {

inline constexpr const char* kWireGuardService = "WireGuardTunnel$TolvanVPN";
inline constexpr const char* kWireGuardTunnel = "TolvanVPN";
inline constexpr const char* kAwgService = "AmneziaWGTunnel$TolvanVPN-AWG";
inline constexpr const char* kAwgTunnel = "TolvanVPN-AWG";

// The engine programs: in the vpn folder, WireGuard also where the system
// installs it.
inline constexpr const char* kWireGuardProgram = "wireguard-go";
inline constexpr const char* kSystemWireGuardProgram = "/usr/bin/wireguard-go";
inline constexpr const char* kAwgProgram = "amneziawg-go";

using TunnelServiceState = svc::ServiceStatus;

struct TunnelServiceWaits {
  std::chrono::milliseconds running{15000};  // WaitTunnelServiceRunning
  std::chrono::milliseconds removal{15000};  // the poll after an AmneziaWG removal
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds stop{5000};  // SIGTERM to SIGKILL of a removed service
};

TunnelServiceState QueryTunnelService(svc::ServiceManager& services, const std::string& name);
bool WaitTunnelServiceRunning(svc::ServiceManager& services, const std::string& name,
                              TunnelServiceState* out = nullptr,
                              const TunnelServiceWaits& waits = {});
std::string ServiceStateName(uint32_t state);

// Raises a file-system error when a location cannot be tested for another
// reason than its absence.
std::filesystem::path FindWireGuardExe(
    const std::filesystem::path& vpnDir,
    const std::filesystem::path& systemProgram = kSystemWireGuardProgram);
// Empty when missing, a link or not a plain file.
std::filesystem::path AmneziaWgProgramPath(const std::filesystem::path& vpnDir);

// Runs the program up to `timeout`; one that outlives it is killed.
bool RunAmneziaWg(const std::filesystem::path& program, const std::string& arguments,
                  std::chrono::milliseconds timeout, uint32_t& exitCode,
                  std::string* error = nullptr);

// True when no AmneziaWG tunnel service is installed any more.
bool RemoveAwgService(svc::ServiceManager& services, std::string* error = nullptr,
                      const TunnelServiceWaits& waits = {});
// True when no AmneziaWG tunnel service is active; a stopped or dying one
// is removed together with its configuration.
bool EnsureAwgServiceInactive(svc::ServiceManager& services,
                              const std::filesystem::path& programData,
                              std::string* error = nullptr, const TunnelServiceWaits& waits = {});

}  // namespace tolvan::service
