/*
 * Finds the program's folder through the /proc/self/exe link, with the working directory as the
 * fallback when the link cannot be read, and joins names onto base paths without creating
 * anything.
 */
#include "runner/bridge/vpn_dir.h"

#include <system_error>

#include "platform/svc/cgroup.h"

namespace tolvan::runner {

std::filesystem::path GetProgramDir() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::filesystem::current_path();
  return exe.parent_path();
}

std::filesystem::path GetVpnDir() {
  return GetProgramDir() / "vpn";
}

std::string EngineCgroup(const std::string& engine) {
  return svc::cgroupBase() + "/" + engine;
}

}  // namespace tolvan::runner
