#pragma once

// Local sockets that only this user (and root) may reach: a 0700 folder of
// this user under the runtime folder, sockets of mode 0600 in it, a lock file
// that tells whether another process serves a name, and a peer check by the
// kernel's credentials of the connecting process (SO_PEERCRED). They stand in
// for per-user named objects: the single-instance mutex, the control pipe.

#include <sys/types.h>

#include <optional>
#include <string>

namespace tolvan::sys {

// $XDG_RUNTIME_DIR/<name> (or, without one, ~/.cache/tolvan-vpn-runtime/<name>:
// never a folder of the shared temporary folder, which another user could
// make first), made 0700 and checked to be this user's own real folder. Empty with the reason
// in `error` when it cannot be made safe.
std::string userRuntimeFolder(const std::string& name, std::string& error);

// A private folder held open by its descriptor, so that what was checked is
// what is used: a path swapped for a link after the check does not move the
// files made in it. Check again at every use that starts afresh.
class UserFolder {
 public:
  UserFolder() = default;
  UserFolder(UserFolder&& other) noexcept;
  UserFolder& operator=(UserFolder&& other) noexcept;
  ~UserFolder();

  // `path` itself (made 0700 when missing): refused when it is a link or not
  // a folder of this user; made private when it is not.
  static UserFolder open(const std::string& path, std::string& error);
  // The folder userRuntimeFolder names, opened the same way.
  static UserFolder runtime(const std::string& name, std::string& error);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // A path to `name` inside the folder that goes through the descriptor, not
  // through the folder's path (for calls that take no descriptor, as bind).
  std::string pathThroughFd(const std::string& name) const;

 private:
  int fd_ = -1;
  std::string path_;
};

// An exclusive advisory lock on a file, held until destruction.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  enum class Outcome { locked, busy, failed };
  // Takes the lock on `path` (created 0600) without waiting.
  static Outcome tryLock(const std::string& path, FileLock& lock, std::string& error);
  // The same on `name` inside `folder`, refusing a link there.
  static Outcome tryLock(const UserFolder& folder, const std::string& name, FileLock& lock,
                         std::string& error);
  bool held() const { return fd_ >= 0; }

 private:
  static Outcome tryLockAt(int folder, const std::string& name, const std::string& shown,
                           FileLock& lock, std::string& error);
  int fd_ = -1;
};

// A listening stream socket at `path` with mode 0600. A stale socket file is
// replaced: call it only while holding the name's FileLock. -1 and `error` on failure.
int listenUserSocket(const std::string& path, std::string& error);
// The same at `name` inside `folder`; a stale entry there is replaced.
int listenUserSocket(const UserFolder& folder, const std::string& name, std::string& error);

// Connects to the socket at `path`; -1 when nobody listens there.
int connectUserSocket(const std::string& path);

// The uid of the connected peer, or nullopt when the kernel does not say.
std::optional<uid_t> socketPeerUid(int fd);

// This user or root.
bool peerUidAllowed(uid_t uid);

// Writes all bytes (no SIGPIPE); false on error.
bool sendAll(int fd, const void* data, size_t size);

}  // namespace tolvan::sys
