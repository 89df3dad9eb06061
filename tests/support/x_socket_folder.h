#pragma once

// An X socket folder of a process's own (see x_display_lock.h): a window run
// through `ip netns exec` finds its display by /tmp/.X11-unix/X<n>, which a
// server that takes no lock, started in another network namespace on the
// same number, would replace in the machine's one folder. With an empty
// folder of its own mounted over it, only the servers this process and its
// children start put sockets there.

#include <sys/mount.h>
#include <sys/stat.h>

#include <sched.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tolvan::test {

inline constexpr const char* kXSocketFolder = "/tmp/.X11-unix";

// Mounts an empty folder over /tmp/.X11-unix. The caller's mount namespace
// must be one of its own whose new mounts do not reach the machine's.
inline bool mountOwnXSocketFolder(std::string* error) {
  if (::mkdir(kXSocketFolder, 01777) == 0) ::chmod(kXSocketFolder, 01777);
  if (::mount("none", kXSocketFolder, "tmpfs", 0, "mode=1777") == 0) return true;
  *error = std::string("cannot mount a folder of its own on ") + kXSocketFolder + ": " +
           std::strerror(errno);
  return false;
}

// The mount point of the mount that holds `path` (an absolute path without
// links), from /proc/self/mountinfo; empty when it cannot be read.
inline std::string mountHolding(const std::string& path) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line, best;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    // The table writes blanks and backslashes as octal escapes.
    std::string decoded;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded += static_cast<char>((point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 +
                                     (point[i + 3] - '0'));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    const bool holds = decoded == "/" || path == decoded ||
                       (path.starts_with(decoded) && path[decoded.size()] == '/');
    // Of mounts stacked on one point the table lists the top one last.
    if (holds && decoded.size() >= best.size()) best = decoded;
  }
  return best;
}

// For a program that must keep sharing the machine's other mounts (the
// network namespaces it names in /run/netns are for the user's shells too):
// a mount namespace of its own in which only /tmp/.X11-unix differs. The
// mount that holds the folder becomes a receiving copy of the machine's, so
// that the folder mounted on it stays inside. Without the right to (not
// root) nothing changes: the display's lock still keeps its number. Call
// before any thread starts.
inline bool takeOwnXSocketFolder(std::string* error) {
  if (::mkdir(kXSocketFolder, 01777) == 0) ::chmod(kXSocketFolder, 01777);
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno == EPERM) return true;
    *error = std::string("cannot take a mount namespace: ") + std::strerror(errno);
    return false;
  }
  const std::string holder = mountHolding(kXSocketFolder);
  if (holder.empty() || ::mount(nullptr, holder.c_str(), nullptr, MS_SLAVE, nullptr) != 0) {
    *error = "cannot keep the mount of " + std::string(kXSocketFolder) +
             " to this process: " + std::strerror(errno);
    return false;
  }
  return mountOwnXSocketFolder(error);
}

}  // namespace tolvan::test
