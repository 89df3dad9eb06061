#pragma once

// Where the privileged service listens, and which channels the window hands
// to it. The socket lives in a folder of root's that nobody else may write,
// so no user can put a socket of their own in its place; the socket itself
// is open to every local user (0666) and each connection is told apart by
// its kernel credentials.

#include <set>
#include <string>

namespace tolvan::runner {

inline constexpr const char* kServiceFolder = "/run/tolvan-vpnd";
inline constexpr const char* kServiceSocketName = "tolvan-vpnd.sock";
// Names another socket (tests, the roads): read by both the service and the window.
inline constexpr const char* kServiceSocketVariable = "TOLVAN_VPND_SOCKET";

// kServiceFolder/kServiceSocketName, unless kServiceSocketVariable names another.
std::string ServiceSocketPath();
// Whether kServiceSocketVariable names a socket: the window then hands its
// privileged channels to the service and hosts none of that work itself.
bool UsesService();

// The channels whose work needs rights: the engines, the core, the reconnect hold.
std::set<std::string> ServiceChannels();

// Makes `folder` (mode 0755) when missing and checks that it is a real
// folder of root's (or of this user, when not root) that nobody else may
// write. False with the reason in `error`.
bool PrepareServiceFolder(const std::string& folder, std::string& error);

}  // namespace tolvan::runner
