/*
 * Settles where the service's socket lies and which channels go to it, and readies the folder that
 * holds it. ServiceSocketPath() and UsesService() apply the same test to the environment variable,
 * set and not empty, so the two agree. PrepareServiceFolder() works on an open descriptor, so the
 * folder it checks is the one it repairs.
 */
#include "runner/daemon/service_socket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runner/bridge/orvix_driver.h"
#include "runner/bridge/vpn_bridge.h"
#include "runner/netctl/reconnect_hold.h"

namespace tolvan::runner {

std::string ServiceSocketPath() {
  if (const char* path = std::getenv(kServiceSocketVariable); path && *path) return path;
  return std::string(kServiceFolder) + "/" + kServiceSocketName;
}

bool UsesService() {
  const char* path = std::getenv(kServiceSocketVariable);
  return path != nullptr && *path != '\0';
}

std::set<std::string> ServiceChannels() {
  return {VpnBridge::kVpnChannel, OrvixDriver::kChannel, ReconnectHold::kChannel};
}

bool PrepareServiceFolder(const std::string& folder, std::string& error) {
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    error = "could not create " + folder + ": " + std::strerror(errno);
    return false;
  }
  // A symbolic link in the folder's place fails here, even one that leads to a proper folder.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = folder + " is not a folder: " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  const bool read = ::fstat(fd, &st) == 0;
  // Only a folder of this user's is repaired: 0775 becomes 0755, while 0700 is left alone. The
  // second fstat lets the test below see whether the fchmod took effect.
  if (read && st.st_uid == ::geteuid() && (st.st_mode & 022) != 0) {
    ::fchmod(fd, st.st_mode & 0755);
    ::fstat(fd, &st);
  }
  ::close(fd);
  if (!read || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    error = folder + " belongs to another user or others may write to it";
    return false;
  }
  return true;
}

}  // namespace tolvan::runner
