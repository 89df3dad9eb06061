#pragma once

// Which process made each IPv4 or IPv6 socket on this machine, as the
// kernel saw it at the socket's creation: a small program on the cgroup v2
// root's socket-creation hook records the creating process and the time,
// keyed by the socket's cookie, so that a flow's owner is known without a
// walk over every process's descriptors. Needs root (CAP_BPF and
// CAP_NET_ADMIN); the hook goes away with the process that set it. Sockets
// made before it was set are not in it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tolvan::netcfg {

class SocketCreators {
 public:
  struct Creator {
    int pid = 0;
    // CLOCK_BOOTTIME at the socket's creation, in nanoseconds.
    std::uint64_t bootNs = 0;
  };

  SocketCreators() = default;
  SocketCreators(const SocketCreators&) = delete;
  SocketCreators& operator=(const SocketCreators&) = delete;
  ~SocketCreators();

  // Sets the hook once; true while it records. It checks itself on a socket
  // of its own, and stays off where the kernel's PIDs or clock are not this
  // process's (another PID or time namespace).
  bool start();
  bool live() const;
  // The record of the socket with this cookie.
  std::optional<Creator> find(std::uint64_t cookie) const;

 private:
  std::mutex mu_;  // guards start
  bool tried_ = false;
  std::atomic<int> map_{-1};  // set once, when the hook proved sound
  int prog_ = -1, link_ = -1;
};

// The process's one index.
SocketCreators& socketCreators();

}  // namespace tolvan::netcfg
