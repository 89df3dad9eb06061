/*
 * Locates the program's folders from the running executable, checks who may alter a path, and
 * builds an engine's cgroup path.
 */
#include "platform/svc/vpn_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/svc/cgroup.h"

namespace tolvan::svc {

std::filesystem::path GetProgramDir() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::filesystem::current_path();
  return exe.parent_path();
}

std::filesystem::path GetVpnDir() {
  return GetProgramDir() / "vpn";
}

bool OnlyTrustedMayChange(const std::filesystem::path& file, const std::filesystem::path& root,
                          uid_t owner, std::string& why) {
  const std::filesystem::path top = root.lexically_normal();
  // For /opt/app/vpn/a with root /opt/app it checks a, vpn and app. An absolute file outside root
  // is checked all the way up to "/".
  for (std::filesystem::path at = file.lexically_normal();; at = at.parent_path()) {
    struct stat st {};
    // lstat describes a link itself rather than its target, which lets the test below refuse
    // links.
    if (::lstat(at.c_str(), &st) != 0) {
      why = at.string() + ": " + std::strerror(errno);
      return false;
    }
    if ((st.st_uid != 0 && st.st_uid != owner) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        S_ISLNK(st.st_mode)) {
      why = at.string() + " may be changed by another user" + (owner == 0 ? " than root" : "");
      return false;
    }
    if (at == top || at == at.parent_path()) return true;
  }
}

std::string EngineCgroup(const std::string& engine) {
  return svc::cgroupBase() + "/" + engine;
}

}  // namespace tolvan::svc
