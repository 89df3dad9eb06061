/*
 * Settles which socket path is used, which channels go over it, and whether the folder meant to
 * hold it is fit. The path is looked up in falling order: the environment variable, then
 * data/deployment.json under the program's folder, then the built-in one. A source that yields
 * nothing passes the choice on. PrepareServiceFolder() stands apart from that lookup and works on
 * the folder its caller names.
 */
#include "platform/channels/service_socket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "platform/svc/vpn_dir.h"

namespace tolvan::channels {

namespace {

// The deployment file's socket; none when the file names none, or names one
// that cannot be used (said on stderr: a setting dropped in silence would
// send the window to a socket nobody looks at).
std::optional<std::string> DeployedServiceSocket() {
  const std::filesystem::path root = svc::GetProgramDir();
  const std::filesystem::path file = root / "data" / "deployment.json";
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed text parses to a discarded value. That is no object, so it ends
  // like a file without the setting: nullopt and no message.
  const auto json = nlohmann::json::parse(text.str(), nullptr, false);
  const auto it = json.is_object() ? json.find(kServiceSocketSetting) : json.end();
  if (it == json.end()) return std::nullopt;
  std::string why;
  const std::string path = it->is_string() ? it->get<std::string>() : std::string();
  // sun_path must hold the closing NUL too, hence >=: of Linux's 108 bytes a path may fill 107.
  if (path.empty() || path.front() != '/' || path.size() >= sizeof(sockaddr_un::sun_path)) {
    why = "is no absolute socket path";
  } else if (!svc::OnlyTrustedMayChange(file, root, ::geteuid(), why)) {
    why = "is not the program's own: " + why;
  }
  if (why.empty()) return path;
  std::fprintf(stderr, "[ServiceSocket] %s's %s ignored: it %s\n", file.c_str(),
               kServiceSocketSetting, why.c_str());
  return std::nullopt;
}

}  // namespace

std::string BuiltInServiceSocket() {
  return TOLVAN_SERVICE_SOCKET;
}

std::string ServiceSocketPath() {
  // An empty variable counts as unset.
  if (const char* path = std::getenv(kServiceSocketVariable); path && *path) return path;
  if (auto deployed = DeployedServiceSocket()) return *deployed;
  return BuiltInServiceSocket();
}

std::set<std::string> ServiceChannels() {
  return {engine_calls::kChannel, core_calls::kChannel, hold_calls::kChannel};
}

bool PrepareServiceFolder(const std::string& folder, std::string& error) {
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    error = "could not create " + folder + ": " + std::strerror(errno);
    return false;
  }
  // The checks below go through this descriptor, so they judge the folder that was opened even if
  // its name is changed meanwhile.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = folder + " is not a folder: " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  const bool read = ::fstat(fd, &st) == 0;
  // Our own folder is repaired rather than refused: 0775 & 0755 gives 0755. The mode is then read
  // again, so a chmod that failed is still caught below.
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

}  // namespace tolvan::channels
