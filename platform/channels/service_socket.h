#pragma once

// Where the privileged service listens, and which channels the window hands
// to it. The socket lives in a folder of root's that nobody else may write,
// so no user can put a socket of their own in its place; the socket itself
// is open to every local user (0666) and each connection is told apart by
// its kernel credentials.

#include <set>
#include <string>

#include "platform/channels/service_calls.h"

namespace tolvan::channels {

// Names another socket (tests, the roads): read by both the service and the window.
inline constexpr const char* kServiceSocketVariable = "TOLVAN_VPND_SOCKET";
// The deployment file's setting (data/deployment.json beside the program)
// that moves the socket for one installed tree: read by both as well.
inline constexpr const char* kServiceSocketSetting = "service_socket";

// The socket the build names (TOLVAN_SERVICE_SOCKET, by default
// /run/tolvan-vpnd/tolvan-vpnd.sock: the unit's runtime folder).
std::string BuiltInServiceSocket();
// kServiceSocketVariable's socket; else the deployment file's, when only
// root or this user may change that file; else BuiltInServiceSocket().
std::string ServiceSocketPath();

// The channels whose work needs rights (service_calls.h): the engines, the
// core, the reconnect hold. The service serves them; the window sends them there.
std::set<std::string> ServiceChannels();

// Makes `folder` (mode 0755) when missing and checks that it is a real
// folder of root's (or of this user, when not root) that nobody else may
// write. False with the reason in `error`.
bool PrepareServiceFolder(const std::string& folder, std::string& error);

}  // namespace tolvan::channels
