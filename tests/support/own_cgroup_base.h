#pragma once

// A base for the program's cgroups of a test's own (svc::cgroupBase): the
// services and windows a test starts make their cgroups below it, apart from
// every other test's and from an installed service's "tolvan", so that the
// filters one service loads by a cgroup's id never match another test's
// processes. It is named in this process's environment, which the programs it
// starts inherit, and removed with everything below it when the object goes.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/svc/cgroup.h"

namespace tolvan::test {

// Removes the cgroup `base` (relative to the hierarchy's root) and every one
// below it, deepest first. A process still in one (a test's program that has
// not ended yet) goes to the root first: the whole tree is the test's own.
inline void removeCgroupTree(const std::string& base) {
  namespace fs = std::filesystem;
  const std::string mount = svc::cgroupMount();
  if (mount.empty() || base.empty()) return;
  const fs::path root = fs::path(mount) / base;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  std::vector<fs::path> dirs{root};
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return a.string().size() > b.string().size();
  });
  for (const fs::path& dir : dirs) {
    std::ifstream procs(dir / "cgroup.procs");
    for (pid_t pid = 0; procs >> pid;) svc::moveIntoCgroup(pid, "");
    svc::removeCgroup(dir.lexically_relative(mount).string());
  }
}

class OwnCgroupBase {
 public:
  // Takes one unless this process already has one of its test's (inherited
  // from the test that started it): then that one stays the owner's.
  OwnCgroupBase() {
    const char* inherited = std::getenv(svc::kCgroupBaseVariable);
    if (inherited && *inherited) return;
    std::random_device random;
    name_ = "tolvan-test-" + std::to_string(::getpid()) + "-" + std::to_string(random() % 1000000);
    ::setenv(svc::kCgroupBaseVariable, name_.c_str(), 1);
  }
  ~OwnCgroupBase() {
    if (name_.empty()) return;
    removeCgroupTree(name_);
    ::unsetenv(svc::kCgroupBaseVariable);
  }
  OwnCgroupBase(const OwnCgroupBase&) = delete;
  OwnCgroupBase& operator=(const OwnCgroupBase&) = delete;

 private:
  std::string name_;
};

}  // namespace tolvan::test
