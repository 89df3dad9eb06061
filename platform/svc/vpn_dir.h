#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tolvan::svc {

// The folder of the running program file.
std::filesystem::path GetProgramDir();

// The folder named "vpn" beside the program file.
std::filesystem::path GetVpnDir();

// Whether only root and `owner` may change `file` and every folder from it up
// to `root` (the program's folder): each belongs to one of them, is no
// symbolic link and is writable by nobody else. False with the reason in
// `why`. What such a file says is the program's own, not another user's.
bool OnlyTrustedMayChange(const std::filesystem::path& file, const std::filesystem::path& root,
                          uid_t owner, std::string& why);

// The cgroup an engine program runs in ("tolvan/openvpn", below
// svc::cgroupBase()), beside the
// service's own: the reconnect hold permits engines by it, so an engine's
// own reconnect passes the hold while nothing else the service starts does.
std::string EngineCgroup(const std::string& engine);

}  // namespace tolvan::svc
