#include "service/engines/tunnel_service.h"

#include <sys/stat.h>

#include <thread>

#include "service/engines/bridge_log.h"
#include "service/engines/process_utils.h"
#include "service/engines/protected_config.h"

namespace tolvan::service {

namespace {

bool fail(std::string* sink, std::string text) {
  if (sink) *sink = std::move(text);
  return false;
}

}  // namespace

TunnelServiceState QueryTunnelService(svc::ServiceManager& services, const std::string& name) {
  return services.query(name);
}

bool WaitTunnelServiceRunning(svc::ServiceManager& services, const std::string& name,
                              TunnelServiceState* out, const TunnelServiceWaits& waits) {
  const auto deadline = std::chrono::steady_clock::now() + waits.running;
  for (;;) {
    const TunnelServiceState state = QueryTunnelService(services, name);
    if (out) *out = state;
    if (!state.queried) return false;
    if (state.exists && state.state == svc::kServiceRunning) return true;
    std::this_thread::sleep_for(waits.poll);
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

std::string ServiceStateName(uint32_t state) {
  switch (state) {
    case 1:
      return "stopped";
    case 2:
      return "start-pending";
    case 3:
      return "stop-pending";
    case 4:
      return "running";
    case 5:
      return "continue-pending";
    case 6:
      return "pause-pending";
    case 7:
      return "paused";
    default:
      return "unknown (" + std::to_string(state) + ")";
  }
}

std::filesystem::path FindWireGuardExe(const std::filesystem::path& vpnDir,
                                       const std::filesystem::path& systemProgram) {
  for (const auto& candidate : {vpnDir / kWireGuardProgram, systemProgram}) {
    // Throws for anything but absence, as a denied path must not read as missing.
    if (std::filesystem::exists(candidate)) return candidate;
  }
  return {};
}

std::filesystem::path AmneziaWgProgramPath(const std::filesystem::path& vpnDir) {
  const auto candidate = vpnDir / kAwgProgram;
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return candidate;
}

bool RunAmneziaWg(const std::filesystem::path& program, const std::string& arguments,
                  std::chrono::milliseconds timeout, uint32_t& exitCode, std::string* error) {
  exitCode = 0xFFFFFFFFu;
  svc::SpawnOptions options;
  options.argv.push_back(program.string());
  for (auto& word : SplitCommandLine(arguments)) options.argv.push_back(std::move(word));
  int code = 0;
  svc::Process process = svc::Process::spawn(options, code);
  if (!process.valid())
    return fail(error, "Cannot launch amneziawg: " + FormatWin32Error(code));
  int status = 0;
  if (!process.wait(timeout, &status)) {
    process.kill();
    process.wait(std::chrono::milliseconds(5000));
    return fail(error, "amneziawg timed out after " + std::to_string(timeout.count()) + " ms");
  }
  exitCode = static_cast<uint32_t>(status);
  return true;
}

bool RemoveAwgService(svc::ServiceManager& services, std::string* error,
                      const TunnelServiceWaits& waits) {
  const TunnelServiceState first = QueryTunnelService(services, kAwgService);
  if (!first.queried) {
    return fail(error,
                std::string("Cannot query ") + kAwgService + ": " + FormatWin32Error(first.error));
  }
  if (!first.exists) return true;
  // The uninstall: the service's processes are ours to stop.
  const int removal = services.remove(kAwgService, waits.stop);
  const std::string removalText = removal == 0 ? std::string()
                                               : std::string("Cannot uninstall ") + kAwgService +
                                                     ": " + FormatWin32Error(removal);
  const auto deadline = std::chrono::steady_clock::now() + waits.removal;
  TunnelServiceState last;
  for (;;) {
    last = QueryTunnelService(services, kAwgService);
    if (last.queried && !last.exists) {
      if (removal != 0) {
        BridgeLog("WARNING: amneziawg uninstall invocation failed, but the service is absent: " +
                  removalText);
      }
      return true;
    }
    if (!last.queried || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(waits.poll);
  }
  if (removal != 0) return fail(error, removalText);
  if (last.queried) {
    return fail(error, "Service was not removed; final state is " + ServiceStateName(last.state));
  }
  return fail(error, "Cannot verify service removal: " + FormatWin32Error(last.error));
}

bool EnsureAwgServiceInactive(svc::ServiceManager& services,
                              const std::filesystem::path& programData, std::string* error,
                              const TunnelServiceWaits& waits) {
  const TunnelServiceState state = QueryTunnelService(services, kAwgService);
  if (!state.queried) {
    return fail(error, "Cannot verify AWG service state: " + FormatWin32Error(state.error));
  }
  if (!state.exists) return true;
  if (state.state == svc::kServiceStopped || state.state == svc::kServiceStopPending) {
    if (!RemoveAwgService(services, error, waits)) return false;
    return RemoveAwgConfig(programData, error);
  }
  return fail(error, std::string(kAwgService) + " is still active (" +
                         ServiceStateName(state.state) +
                         "); call tolvanDisconnect before starting another protocol");
}

}  // namespace tolvan::service
