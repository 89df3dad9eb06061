#pragma once

// A test's hold on an X display number for an Xvfb it starts.
//
// Xvfb started with -displayfd takes no lock file, and picks the first
// number whose abstract socket is free in its own network namespace; it then
// unlinks /tmp/.X11-unix/X<n>, which is one for the whole machine, and binds
// its own there. A window run in another namespace (`ip netns exec`) finds
// no abstract socket and connects through that file, so a server started
// meanwhile in yet another namespace on the same number took the window.
// The lock file every X server started with a number takes
// (/tmp/.X<n>-lock, its holder's pid in ten digits) keeps the number
// machine-wide: the test takes it before its server starts and frees it
// once the server has stopped. Test programs with machine folders of their
// own also keep /tmp/.X11-unix to themselves, out of reach of servers that
// take no lock.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tolvan::test {

inline std::string xDisplayLockPath(int display) {
  return "/tmp/.X" + std::to_string(display) + "-lock";
}

// The pid the lock of `display` names; 0 when there is none, -1 when it
// names none that can be read.
inline long xDisplayLockHolder(int display) {
  const int fd = ::open(xDisplayLockPath(display).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  char text[32] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return pid > 0 && end != text ? pid : -1;
}

// Takes the lock of `display` for this process: false when a live process
// holds it (or it cannot be read). A lock whose holder has died is taken
// over, as an X server does.
inline bool lockXDisplay(int display) {
  char temp[] = "/tmp/.tolvan-xlock-XXXXXX";
  const int fd = ::mkstemp(temp);
  if (fd < 0) return false;
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(::getpid()));
  const bool written = ::write(fd, text, static_cast<size_t>(length)) == length;
  ::fchmod(fd, 0444);
  ::close(fd);
  bool taken = false;
  // link() is atomic: of two takers at once, one gets the file.
  for (int attempt = 0; written && attempt < 2 && !taken; ++attempt) {
    if (::link(temp, xDisplayLockPath(display).c_str()) == 0) {
      taken = true;
      break;
    }
    if (errno != EEXIST) break;
    const long holder = xDisplayLockHolder(display);
    if (holder < 0) break;
    if (holder > 0 && (::kill(static_cast<pid_t>(holder), 0) == 0 || errno == EPERM)) break;
    ::unlink(xDisplayLockPath(display).c_str());
  }
  ::unlink(temp);
  return taken;
}

// Whether a server listens on /tmp/.X11-unix/X<display>: one started without
// a lock (in another namespace) holds the number although no lock says so.
inline bool xDisplaySocketAnswers(int display) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%d", display);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answers =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answers;
}

// Takes `display` for a server this process starts: its lock, when no
// server listens on its socket file either.
inline bool takeXDisplay(int display) {
  if (!lockXDisplay(display)) return false;
  if (!xDisplaySocketAnswers(display)) return true;
  ::unlink(xDisplayLockPath(display).c_str());
  return false;
}

// Frees `display` if this process holds it.
inline void unlockXDisplay(int display) {
  if (xDisplayLockHolder(display) == static_cast<long>(::getpid()))
    ::unlink(xDisplayLockPath(display).c_str());
}

}  // namespace tolvan::test
