#pragma once

// Which process made each IPv4 or IPv6 socket on this machine, as the
// kernel saw it at the socket's creation: a small program on the cgroup v2
// root's socket-creation hook records the creating process and the time,
// keyed by the socket's cookie, so that a flow's owner is known without a
// walk over every process's descriptors. Needs root (CAP_BPF and
// CAP_NET_ADMIN); the hook goes away with the process that set it. Sockets
// made before it was set are not in it.
// A second program, on the hook every TCP socket passes as it connects,
// copies that record under the socket's addresses and network namespace,
// so that a new TCP flow's creator is one map read away, without a query
// of the kernel's socket tables. Each connect overwrites its addresses'
// entry, so the entry a flow finds is its own socket's. The same record is
// also kept in a table this process maps, read without a system call.
// A UDP socket's record is also kept on the socket itself, and a UDP flow's
// lookup asks the kernel for the socket its datagrams reach and that record
// in one call: UDP sockets pass no hook once their port is chosen, but an
// unconnected one's sends do: a hook on them keeps its record under its
// addresses in a second mapped table, read without a system call, and the
// socket's release takes it out again.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
  // The cgroup v2 hierarchy's mount point the hook is set on; empty where
  // none is mounted (`ip netns exec` mounts a /sys of its own without it),
  // and then start() fails.
  static std::string cgroupMount();
  // The record of the socket with this cookie.
  std::optional<Creator> find(std::uint64_t cookie) const;
  // The record of the TCP socket of this thread's network namespace that
  // last connected from this local address and port to this remote one
  // (IPv4-mapped IPv6 taken as IPv4; an IPv6 socket's mapped form also
  // answers for IPv4). Nothing when not recorded, or no creator was known
  // at its connect.
  std::optional<Creator> connected(std::string_view localAddr, int localPort,
                                   std::string_view remoteAddr, int remotePort) const;
  // True when connected() reads the record from memory this process maps,
  // without a system call, for flows whose slot no other connect took since.
  bool fastConnects() const;
  // The record of the UDP socket of this thread's network namespace that a
  // datagram from the remote address and port to the local ones would reach
  // (connected or not; IPv4-mapped IPv6 taken as IPv4). Nothing when there
  // is none, it was made before the hook was set, or the kernel refused the
  // hook or the lookup.
  std::optional<Creator> datagram(std::string_view localAddr, int localPort,
                                  std::string_view remoteAddr, int remotePort) const;
  // The record of the unconnected UDP socket of this thread's network
  // namespace whose sends from the local port to the remote end are in the
  // mapped table of sends, read without a system call; nothing when not
  // there (never sent by sendto, closed, or its slot taken since).
  std::optional<Creator> sent(std::string_view localAddr, int localPort,
                              std::string_view remoteAddr, int remotePort) const;
  // True when the table of sends is kept.
  bool fastSends() const;

 private:
  // Sets the hook on connects, given the creators' record it copies from.
  void startConnects(const std::string& root, int creators);
  // Sets the hook that keeps UDP sockets' records on them, and their lookup.
  void startDatagrams(const std::string& root);
  static bool connectsAnswer(int connects, const void* table);
  // Sets the hooks on unconnected UDP sockets' sends and on their release.
  void startSends(const std::string& root);
  static bool sendsAnswer(const void* table);

  std::mutex mu_;  // guards start
  bool tried_ = false;
  std::atomic<int> map_{-1};               // set once, when the hook proved sound
  std::atomic<int> connects_{-1};          // likewise, for the record by addresses
  std::atomic<void*> table_{nullptr};      // the mapped slots, likewise
  std::atomic<int> datagrams_{-1};         // the UDP lookup, once it proved sound
  std::atomic<void*> sendTable_{nullptr};  // the mapped table of sends, likewise
  int prog_ = -1, link_ = -1, connectProg_ = -1, connectLink_ = -1, slots_ = -1;
  int storageTypes_ = -1, storage_ = -1, storeProg_ = -1, storeLink_ = -1;
  int sendSlots_ = -1, sendProg4_ = -1, sendLink4_ = -1, sendProg6_ = -1, sendLink6_ = -1;
  int releaseProg_ = -1, releaseLink_ = -1;
};

// The process's one index.
SocketCreators& socketCreators();

}  // namespace tolvan::netcfg
