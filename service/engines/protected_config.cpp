#include "service/engines/protected_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/engines/bridge_log.h"

namespace tolvan::service {

namespace {

bool fail(std::string* sink, std::string text) {
  if (sink) *sink = std::move(text);
  return false;
}

std::filesystem::path parentOf(const std::filesystem::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const auto parent = std::filesystem::path(text).parent_path();
  return parent.empty() ? std::filesystem::path("/") : parent;
}

bool isPlainDirectory(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ENOENT and ENOTDIR: the path is not there.
bool absent(int error) {
  return error == ENOENT || error == ENOTDIR;
}

}  // namespace

std::string FormatWin32Error(int error) {
  char buffer[256];
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  std::string message = text ? text : "";
  while (!message.empty() &&
         (message.back() == '\r' || message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  if (message.empty() || message.starts_with("Unknown error")) {
    return "error " + std::to_string(static_cast<unsigned>(error));
  }
  return message + " (" + std::to_string(error) + ")";
}

std::filesystem::path WireGuardConfigPath(const std::filesystem::path& programData) {
  if (programData.empty()) return {};
  return programData / "TolvanVPN" / "WireGuard" / "TolvanVPN.conf";
}

std::filesystem::path AwgConfigPath(const std::filesystem::path& programData) {
  if (programData.empty()) return {};
  return programData / "TolvanVPN" / "AWG2" / "TolvanVPN-AWG.conf";
}

std::filesystem::path OpenVpnConfigPath(const std::filesystem::path& programData) {
  if (programData.empty()) return {};
  return programData / "TolvanVPN" / "OpenVPN" / "TolvanVPN.ovpn";
}

std::filesystem::path XrayConfigPath(const std::filesystem::path& programData) {
  if (programData.empty()) return {};
  return programData / "TolvanVPN" / "Xray" / "active_config.json";
}

std::filesystem::path EngineLogPath(const std::filesystem::path& programData,
                                    std::string_view file) {
  if (programData.empty()) return {};
  const auto folder = programData / "TolvanVPN" / "log";
  std::error_code ignored;
  std::filesystem::create_directories(folder.parent_path(), ignored);
  ::mkdir(folder.c_str(), 0700);
  return folder / file;
}

// Its own files need no right beyond root's ownership (the unit grants no
// CAP_CHOWN or CAP_FOWNER); one another owner took over fails its fchown or
// fchmod below and is refused.
bool ProtectConfigObject(const std::filesystem::path& path, bool isDirectory, std::string* error) {
  // O_NOFOLLOW: a link in the last place is refused below, never followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                                          (isDirectory ? O_DIRECTORY : 0));
  if (fd < 0) {
    const int code = errno;
    if (code == ELOOP || code == ENOTDIR) {
      return fail(error,
                  "Protected configuration object is a link or has the wrong type: " +
                      FormatWin32Error(EINVAL));
    }
    return fail(error, "Cannot open protected configuration object: " + FormatWin32Error(code));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(error,
                "Protected configuration object type check failed: " + FormatWin32Error(code));
  }
  // A file with a second name could be read through it: refused like a link.
  const bool rightType =
      isDirectory ? S_ISDIR(st.st_mode) : (S_ISREG(st.st_mode) && st.st_nlink == 1);
  if (!rightType) {
    ::close(fd);
    return fail(error, "Protected configuration object is a link or has the wrong type: " +
                           FormatWin32Error(EINVAL));
  }
  int code = 0;
  if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, isDirectory ? 0700 : 0600) != 0) code = errno;
  // The mode is the whole access list: drop any ACL someone added.
  for (const char* acl : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (code == 0 && ::fremovexattr(fd, acl) != 0 && errno != ENODATA && errno != ENOTSUP &&
        errno != EOPNOTSUPP) {
      code = errno;
    }
  }
  if (code == 0) {
    struct stat after {};
    if (::fstat(fd, &after) != 0) {
      code = errno;
    } else if (after.st_uid != 0 || after.st_gid != 0) {
      code = EPERM;
    }
  }
  ::close(fd);
  if (code != 0) {
    return fail(error, "Cannot protect configuration owner/ACL: " + FormatWin32Error(code));
  }
  return true;
}

bool EnsureProtectedDirectory(const std::filesystem::path& path, std::string* error) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(error,
                "Cannot create protected configuration directory: " + FormatWin32Error(errno));
  }
  if (!isPlainDirectory(path)) {
    return fail(error, "Protected configuration path is not a normal directory");
  }
  return ProtectConfigObject(path, true, error);
}

bool DeleteProtectedFile(std::string* error, const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || absent(errno)) return true;
  return fail(error, "Cannot delete protected configuration: " + FormatWin32Error(errno));
}

bool WriteProtectedConfig(const std::filesystem::path& target, const std::string& content,
                          std::string* error) {
  if (target.empty()) return fail(error, "Cannot resolve the service state folder");
  const auto folder = parentOf(target);
  const auto root = parentOf(folder);
  if (!EnsureProtectedDirectory(root, error) || !EnsureProtectedDirectory(folder, error)) {
    return false;
  }
  const std::string temporary = target.string() + ".tmp";
  if (::unlink(temporary.c_str()) != 0 && !absent(errno)) {
    return fail(error, "Cannot remove stale temporary configuration: " + FormatWin32Error(errno));
  }
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(error,
                "Cannot create protected temporary configuration: " + FormatWin32Error(errno));
  }
  std::string failure;
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = "Cannot write protected configuration: " + FormatWin32Error(n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (failure.empty() && ::fsync(fd) != 0) {
    failure = "Cannot flush protected configuration: " + FormatWin32Error(errno);
  }
  ::close(fd);
  if (!failure.empty()) {
    ::unlink(temporary.c_str());
    return fail(error, failure);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return fail(error,
                "Cannot publish protected configuration atomically: " + FormatWin32Error(code));
  }
  // The move reaches the disk too.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  if (!ProtectConfigObject(target, false, error)) {
    ::unlink(target.c_str());
    return false;
  }
  return true;
}

bool RemoveProtectedConfig(const std::filesystem::path& target, std::string* error) {
  if (target.empty()) return fail(error, "Cannot resolve the service state folder");
  const auto folder = parentOf(target);
  const auto root = parentOf(folder);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 && absent(errno)) {
    // Only succeeds when the other engine's folder is gone as well.
    if (isPlainDirectory(root)) ::rmdir(root.c_str());
    return true;
  }
  if (!EnsureProtectedDirectory(root, error) || !EnsureProtectedDirectory(folder, error)) {
    return false;
  }
  std::string first;
  const bool temporaryGone = DeleteProtectedFile(&first, target.string() + ".tmp");
  std::string second;
  const bool targetGone = DeleteProtectedFile(&second, target);
  if (!temporaryGone || !targetGone) return fail(error, targetGone ? first : second);
  ::rmdir(folder.c_str());
  ::rmdir(root.c_str());
  return true;
}

bool RemoveWireGuardConfig(const std::filesystem::path& programData, std::string* error) {
  return RemoveProtectedConfig(WireGuardConfigPath(programData), error);
}

bool RemoveAwgConfig(const std::filesystem::path& programData, std::string* error) {
  return RemoveProtectedConfig(AwgConfigPath(programData), error);
}

void RemoveLegacyWireGuardConfig(const std::filesystem::path& legacyDir) {
  const auto file = legacyDir / "TolvanVPN.conf";
  struct stat st {};
  if (!isPlainDirectory(legacyDir) || ::lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode) ||
      S_ISLNK(st.st_mode)) {
    return;
  }
  if (::unlink(file.c_str()) == 0) {
    BridgeLog("removed legacy " + file.string());
  } else {
    BridgeLog("WARNING: cannot remove legacy " + file.string() + ": " + FormatWin32Error(errno));
  }
}

}  // namespace tolvan::service
