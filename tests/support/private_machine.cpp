/*
 * Covers folders with tmpfs mounts that only this process and the programs it starts can see.
 * takeOwnNamespaceFolders first leaves the shared mount namespace and then calls ownEmptyFolder
 * for each folder; in the other order the mounts would land in the machine's own tree. For a
 * missing folder, the nearest existing ancestor is covered by a look-alike copy and the
 * directories are made downwards inside it. Failures return false with a text built from errno.
 */
#include "tests/support/private_machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tolvan::test {

namespace {

constexpr const char* kTakenVariable = "TOLVAN_TEST_OWN_NAMESPACE_FOLDERS";

bool fail(std::string* error, const std::string& what) {
  *error = what + ": " + std::strerror(errno);
  return false;
}

std::string parentOf(const std::string& path) {
  // "/run/netns" gives "/run", and "/run" gives "/" rather than an empty string.
  const size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// An empty folder over `path` that shows what was there, each entry bound
// back from the covered folder; what is made at its top level afterwards is
// the process's own.
bool copyOver(const std::string& path, std::string* error) {
  // Opened before the mount: afterwards `path` leads to the new tmpfs, and this descriptor still
  // reaches the covered folder.
  const int old = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (old < 0) return fail(error, "cannot open " + path);
  struct stat st {};
  ::fstat(old, &st);
  // The copy keeps owner and permissions, sticky bit included: a folder with 1777 mounts as
  // "mode=1777".
  char options[64];
  std::snprintf(options, sizeof options, "mode=%o,uid=%u,gid=%u", st.st_mode & 07777,
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
  if (::mount("none", path.c_str(), "tmpfs", 0, options) != 0) {
    ::close(old);
    return fail(error, "cannot mount a folder of its own over " + path);
  }
  const std::string covered = "/proc/self/fd/" + std::to_string(old) + "/";
  // closedir closes the descriptor it was given, so it gets a duplicate; `old` still serves the
  // lookups and the /proc path.
  DIR* entries = ::fdopendir(::dup(old));
  bool ok = entries != nullptr;
  while (ok) {
    const dirent* entry = ::readdir(entries);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string from = covered + entry->d_name;
    const std::string to = path + (path == "/" ? "" : "/") + entry->d_name;
    struct stat es {};
    if (::fstatat(old, entry->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    // Links are made anew, because a bind mount would follow the link to its target.
    if (S_ISLNK(es.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlinkat(old, entry->d_name, target, sizeof target - 1);
      ok = n >= 0 && (target[n] = '\0', ::symlink(target, to.c_str()) == 0);
      if (!ok) fail(error, "cannot copy the link " + to);
      continue;
    }
    // A bind needs a mount point of its own kind: a directory for a directory, a plain file for
    // anything else.
    const int made = S_ISDIR(es.st_mode)
                         ? ::mkdir(to.c_str(), 0700)
                         : ::close(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ok = made == 0 && ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    if (!ok) fail(error, "cannot show " + to + " in its own copy");
  }
  if (entries) ::closedir(entries);
  ::close(old);
  return ok;
}

// Makes the missing folder `path` inside its parent's own copy, never in
// the machine's parent (a missing parent is made the same way).
bool makeInOwnCopy(const std::string& path, std::string* error) {
  const std::string parent = parentOf(path);
  struct stat st {};
  // With only /run there, /run/a/b recurses once: /run is copied and "a" made in it, then "b" is
  // made inside that "a" without another copy.
  const bool ok =
      ::lstat(parent.c_str(), &st) == 0 ? copyOver(parent, error) : makeInOwnCopy(parent, error);
  if (!ok) return false;
  if (::mkdir(path.c_str(), 0755) != 0) return fail(error, "cannot make " + path);
  return true;
}

}  // namespace

bool takeOwnMountNamespace(bool* taken, std::string* error) {
  *taken = false;
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno == EPERM) return true;
    return fail(error, "cannot take a mount namespace");
  }
  // A new namespace inherits shared propagation, so this must precede every other mount.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail(error, "cannot make the mounts private");
  *taken = true;
  return true;
}

bool ownEmptyFolder(const std::string& path, std::string* error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(error, "cannot read " + path);
    if (!makeInOwnCopy(path, error)) return false;
    ::lstat(path.c_str(), &st);
  }
  // A mount of its own there in either case: tests tell their own folders by it.
  if (!S_ISDIR(st.st_mode)) {
    // lstat succeeded, so errno is set by hand for the message; a link ends here too.
    errno = ENOTDIR;
    return fail(error, "cannot put a folder of its own on " + path);
  }
  if (::mount("none", path.c_str(), "tmpfs", 0, "mode=0755") != 0)
    return fail(error, "cannot mount a folder of its own on " + path);
  return true;
}

bool takeOwnNamespaceFolders(std::string* error) {
  const char* taken = std::getenv(kTakenVariable);
  if ((taken && std::string_view(taken) == "1") || ::geteuid() != 0) return true;
  bool own = false;
  if (!takeOwnMountNamespace(&own, error)) return false;
  if (!own) return true;
  for (const char* folder : {"/etc/netns", "/run/netns"})
    if (!ownEmptyFolder(folder, error)) return false;
  ::setenv(kTakenVariable, "1", 1);
  return true;
}

}  // namespace tolvan::test
