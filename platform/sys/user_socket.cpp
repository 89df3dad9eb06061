/*
 * Creates, opens and checks folders by descriptor, then places lock files and listening sockets
 * inside them. The order matters: open a UserFolder, take the FileLock for a name, and only then
 * listen, because listening removes whatever entry holds that name. UserFolder and FileLock each
 * own one descriptor, with -1 meaning none, and close it on destruction. On the accepting side,
 * the uid from socketPeerUid is what peerUidAllowed judges.
 */
#include "platform/sys/user_socket.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace tolvan::sys {

namespace {

// Reads errno, so call it before close() or anything else that may overwrite the value.
std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Opens `name` below `parent` (AT_FDCWD for a path) as a 0700 folder of
// this user, made when missing; refuses a link and a foreign folder.
int openPrivateFolder(int parent, const std::string& name, const std::string& shown,
                      std::string& error) {
  // An existing entry is no error yet: the open and fstat below decide whether it will do.
  // Creating first leaves no gap between a test for existence and the creation.
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    error = errnoText("could not create " + shown);
    return -1;
  }
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Linux may report a link as ENOTDIR rather than ELOOP when O_DIRECTORY and O_NOFOLLOW are
    // combined, so both codes mean a wrong kind of entry.
    if (errno == ENOTDIR || errno == ELOOP) {
      error = shown + " is not a folder of this user";
    } else {
      error = errnoText("could not open " + shown);
    }
    return -1;
  }
  struct stat st {};
  // Checked on the descriptor, not the name, so the answer is about the very folder that is
  // returned. Ownership comes before the fchmod below, since root could otherwise change the mode
  // of someone else's folder.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    error = shown + " is not a folder of this user";
    ::close(fd);
    return -1;
  }
  // Any bit for group or others triggers the change: 0755 & 077 is 055, so the folder becomes
  // 0700, while 0700 & 077 is 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    error = errnoText("could not make " + shown + " private");
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens `name` below `parent` as a folder of this user that nobody else may
// write, made 0700 when missing; its mode is left as it is.
int openOwnFolder(int parent, const std::string& name, const std::string& shown,
                  std::string& error) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    error = errnoText("could not create " + shown);
    return -1;
  }
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  // 022 picks the write bits of group and others: 0755 passes, 0775 leaves 020 and is refused.
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    error = shown + " is not a folder of this user that only they may change";
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Without a runtime folder from the session (no logind): a private folder
// under the user's own home, where no other user can make it first, as
// they can in the shared temporary folder.
int homeRuntimeFolder(std::string& base, std::string& error) {
  std::string home;
  // A relative or empty HOME counts as unset and leads to the password database.
  if (const char* own = std::getenv("HOME"); own && own[0] == '/') home = own;
  if (home.empty()) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> text(16384);
    // A user without an entry gives 0 with `found` null, hence both tests. pw_dir points into
    // `text`, so it is copied to `home` before the buffer goes.
    if (::getpwuid_r(::geteuid(), &entry, text.data(), text.size(), &found) == 0 && found &&
        found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty()) {
    error = "no runtime folder: XDG_RUNTIME_DIR is not set and this user has no home";
    return -1;
  }
  // Links are followed here, as a home may be one; the owner checked is that of the folder it
  // leads to.
  const int homeFd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (homeFd < 0 || ::fstat(homeFd, &st) != 0 || st.st_uid != ::geteuid()) {
    error = home + " is not the home of this user";
    if (homeFd >= 0) ::close(homeFd);
    return -1;
  }
  // Each level is opened relative to the descriptor of the one above, so renaming a parent midway
  // cannot redirect the next step.
  const int cache = openOwnFolder(homeFd, ".cache", home + "/.cache", error);
  ::close(homeFd);
  if (cache < 0) return -1;
  base = home + "/.cache/tolvan-vpn-runtime";
  const int fd = openPrivateFolder(cache, "tolvan-vpn-runtime", base, error);
  ::close(cache);
  return fd;
}

bool fillAddress(const std::string& path, sockaddr_un& address, std::string& error) {
  address = {};
  address.sun_family = AF_UNIX;
  // Equality is refused too, to keep a byte for the terminating null: with Linux's 108-byte
  // sun_path, 107 characters fit and 108 do not.
  if (path.size() >= sizeof address.sun_path) {
    error = "the socket path " + path + " is too long";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

UserFolder::UserFolder(UserFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

UserFolder& UserFolder::operator=(UserFolder&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

UserFolder::~UserFolder() {
  if (fd_ >= 0) ::close(fd_);
}

UserFolder UserFolder::open(const std::string& path, std::string& error) {
  UserFolder folder;
  folder.fd_ = openPrivateFolder(AT_FDCWD, path, path, error);
  // The path is set only on success, so an empty path() goes with an invalid folder;
  // userRuntimeFolder relies on that.
  if (folder.fd_ >= 0) folder.path_ = path;
  return folder;
}

UserFolder UserFolder::runtime(const std::string& name, std::string& error) {
  std::string base;
  int baseFd = -1;
  // The home fallback is only for an unset or empty variable; a folder that is named but cannot be
  // opened is an error.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    base = runtime;
    baseFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (baseFd < 0) {
      error = errnoText("could not open " + base);
      return {};
    }
  } else {
    baseFd = homeRuntimeFolder(base, error);
    if (baseFd < 0) return {};
  }
  UserFolder folder;
  const std::string path = base + "/" + name;
  folder.fd_ = openPrivateFolder(baseFd, name, path, error);
  ::close(baseFd);
  if (folder.fd_ >= 0) folder.path_ = path;
  return folder;
}

// Works only in this process and while the folder stays open: descriptor 7 and "ctl" give
// /proc/self/fd/7/ctl. It also stays short however deep the folder lies, which helps it fit in
// sun_path.
std::string UserFolder::pathThroughFd(const std::string& name) const {
  return "/proc/self/fd/" + std::to_string(fd_) + "/" + name;
}

std::string userRuntimeFolder(const std::string& name, std::string& error) {
  // The temporary folder closes its descriptor on return; only the path text survives.
  return UserFolder::runtime(name, error).path();
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

FileLock::Outcome FileLock::tryLock(const std::string& path, FileLock& lock, std::string& error) {
  return tryLockAt(AT_FDCWD, path, path, lock, error);
}

FileLock::Outcome FileLock::tryLock(const UserFolder& folder, const std::string& name,
                                    FileLock& lock, std::string& error) {
  return tryLockAt(folder.fd(), name, folder.path() + "/" + name, lock, error);
}

FileLock::Outcome FileLock::tryLockAt(int folder, const std::string& name, const std::string& shown,
                                      FileLock& lock, std::string& error) {
  const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = errnoText("could not open " + shown);
    return Outcome::failed;
  }
  // The lock belongs to this open file, not to the process, so a second tryLock on the same file
  // is busy even within one process. The file's mere existence means nothing.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    // `error` is left untouched when busy.
    if (e == EWOULDBLOCK) return Outcome::busy;
    errno = e;
    error = errnoText("could not lock " + shown);
    return Outcome::failed;
  }
  // Reached only on success, so a busy or failed attempt leaves `lock` holding what it held. Any
  // earlier lock is released here.
  lock = FileLock();
  lock.fd_ = fd;
  return Outcome::locked;
}

int listenUserSocket(const UserFolder& folder, const std::string& name, std::string& error) {
  if (!folder.valid()) {
    error = "no folder for the socket " + name;
    return -1;
  }
  if (::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    error = errnoText("could not replace " + folder.path() + "/" + name);
    return -1;
  }
  // bind takes no descriptor: the path through /proc names the folder opened.
  return listenUserSocket(folder.pathThroughFd(name), error);
}

int listenUserSocket(const std::string& path, std::string& error) {
  sockaddr_un address;
  if (!fillAddress(path, address, error)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errnoText("could not create a socket");
    return -1;
  }
  ::unlink(path.c_str());
  // The folder is private already; the mode is a second fence.
  const mode_t old = ::umask(0177);
  // bind creates the file with 0777 less the umask, 0600 here, so it is never wider before the
  // chmod. The umask is process-wide and is therefore put back at once.
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old);
  // listen comes last: nobody can connect until the mode is set.
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    error = errnoText("could not listen on " + path);
    ::close(fd);
    return -1;
  }
  return fd;
}

int connectUserSocket(const std::string& path) {
  sockaddr_un address;
  std::string error;
  if (!fillAddress(path, address, error)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<uid_t> socketPeerUid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The kernel recorded these credentials when the connection was made, so a later change of the
  // peer's uid does not show.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

bool peerUidAllowed(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

bool sendAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    // An interrupted send took nothing, so the same bytes are tried again. After a partial send,
    // say 4 of 10, the loop goes on with the other 6.
    if (n < 0 && errno == EINTR) continue;
    // May come after part of the data has gone out, and the caller is not told how much.
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace tolvan::sys
