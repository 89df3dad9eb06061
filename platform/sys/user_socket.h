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

// $XDG_RUNTIME_DIR/<name> (or /tmp/runtime-<uid>/<name> without one), made
// 0700 and checked to be this user's own real folder. Empty with the reason
// in `error` when it cannot be made safe.
std::string userRuntimeFolder(const std::string& name, std::string& error);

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
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A listening stream socket at `path` with mode 0600. A stale socket file is
// replaced: call it only while holding the name's FileLock. -1 and `error` on failure.
int listenUserSocket(const std::string& path, std::string& error);

// Connects to the socket at `path`; -1 when nobody listens there.
int connectUserSocket(const std::string& path);

// The uid of the connected peer, or nullopt when the kernel does not say.
std::optional<uid_t> socketPeerUid(int fd);

// This user or root.
bool peerUidAllowed(uid_t uid);

// Writes all bytes (no SIGPIPE); false on error.
bool sendAll(int fd, const void* data, size_t size);

}  // namespace tolvan::sys
