#pragma once

#include <filesystem>
#include <string>

namespace tolvan::runner {

// The folder of the running program file.
std::filesystem::path GetProgramDir();

// The folder named "vpn" beside the program file.
std::filesystem::path GetVpnDir();

// The cgroup an engine program runs in ("tolvan/openvpn", below
// svc::cgroupBase()), beside the
// runner's own: the reconnect hold permits engines by it, so an engine's
// own reconnect passes the hold while nothing else the runner starts does.
std::string EngineCgroup(const std::string& engine);

}  // namespace tolvan::runner
