#pragma once

// Which program owns a flow the computer sent into the tunnel: the kernel's
// socket tables (sock_diag) give the socket of the flow's addresses and
// ports, the process whose descriptors hold it gives the program's path.
// The kernel's record of the process that made the socket answers first
// (see SocketCreators), for a TCP flow straight from the record its
// connect left under its addresses; the walk over every process's
// descriptors is left for sockets made before that record was kept, or
// where it cannot be.
// A program updated while it runs keeps its path (" (deleted)" is dropped),
// and a path inside a version folder also has its form with "*" in place
// of the version, so that a route survives an update. Paths keep their
// case and "/": Linux names are case-sensitive.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvix::appowner {

class FlowOwner {
 public:
  virtual ~FlowOwner() = default;
  // The owning program's path, and ",", and its version-independent form
  // when that differs; empty when no owner is found or the source is
  // invalid. `protocol` is 6 (TCP) or 17 (UDP).
  virtual std::string OwnerPackages(int protocol, std::string_view srcAddr, int srcPort,
                                    std::string_view dstAddr, int dstPort) = 0;
  // Starts what keeps owners known as sockets are made, ahead of the flows
  // whose owners will be asked for.
  virtual void watch() {}
};

// The path with each folder that names a version of 2 to 4 numbers ("1.2",
// "1.2.3.4") replaced by "*", and "app-" and a version ("app-1.0.9013") by
// "app-*"; unchanged when it has none.
std::string Versionless(std::string_view path);

// Where the owner lookup reads its facts; the machine's or a test's.
class OwnerSource {
 public:
  using SocketOwners = std::unordered_map<std::uint64_t, int>;  // socket inode to PID
  struct SocketFacts {
    std::uint64_t inode = 0;
    // The process that made the socket, as the kernel recorded it, and the
    // time it did, in the unit of Started; 0 when not recorded.
    int creator = 0;
    std::uint64_t createdAt = 0;
  };
  virtual ~OwnerSource() = default;
  // The recorded creator of the TCP socket that connected from `src` to
  // `dst` (inode 0): the answer without a socket table query. Nothing when
  // not recorded.
  virtual std::optional<SocketFacts> Connected(std::string_view /*src*/, int /*srcPort*/,
                                               std::string_view /*dst*/, int /*dstPort*/) {
    return std::nullopt;
  }
  // The recorded creator of the UDP socket that a datagram from `dst` to
  // `src` reaches (inode 0): one kernel call instead of a socket table
  // query and a record read. Nothing when not recorded.
  virtual std::optional<SocketFacts> Datagram(std::string_view /*src*/, int /*srcPort*/,
                                              std::string_view /*dst*/, int /*dstPort*/) {
    return std::nullopt;
  }
  // The socket with these addresses, when there is one that a process holds.
  virtual std::optional<SocketFacts> Socket(int protocol, std::string_view src, int srcPort,
                                            std::string_view dst, int dstPort) = 0;
  // Starts recording the creators of sockets made from now on.
  virtual void Watch() {}
  // Which process holds each socket: one walk over every process.
  virtual std::optional<SocketOwners> Owners() = 0;
  // The program's path, empty when unknown.
  virtual std::string ImagePath(int pid) = 0;
  // The process's start time, guarding cached paths against a reused PID.
  virtual std::optional<std::uint64_t> Started(int pid) = 0;
};

// The lookup over a source. A TCP flow's creator recorded at its connect
// (a UDP flow's, recorded on its socket), else its socket's recorded creator, answers when that
// process still runs and began no later than the socket (else its PID went to another). Otherwise
// the walk over the processes is shared: a lookup is answered from the last walk when that began no
// earlier than the lookup, so that the flow's socket is in it; otherwise it makes a new walk, or
// waits for the one under way and looks again. Paths are cached per PID for 5 s, checked against
// the process's start time.
class Owner : public FlowOwner {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr auto kPathFor = std::chrono::seconds(5);
  static constexpr std::size_t kPathSweepAt = 4096;

  explicit Owner(OwnerSource& source, Clock now = {});
  std::string OwnerPackages(int protocol, std::string_view srcAddr, int srcPort,
                            std::string_view dstAddr, int dstPort) override;
  void watch() override { src_.Watch(); }
  std::optional<int> lookup(std::uint64_t inode);
  // Empty as well when the process began after `bornBy`.
  std::string path(int pid, std::optional<std::uint64_t> bornBy = std::nullopt);

 private:
  // The path, or what OwnerPackages gives for it.
  std::string known(int pid, std::optional<std::uint64_t> bornBy, bool packages);

  struct cachedPath {
    std::string path;
    std::string packages;  // what OwnerPackages gives for it
    std::uint64_t started = 0;
    std::chrono::steady_clock::time_point at;
  };

  OwnerSource& src_;
  const Clock now_;
  std::mutex mu_;
  std::condition_variable readDone_;
  OwnerSource::SocketOwners snap_;
  std::optional<std::chrono::steady_clock::time_point> snapAt_;
  bool reading_ = false;
  // Apart from mu_: every new flow reads it, from all flow tasks at once.
  std::shared_mutex pathsMu_;
  std::unordered_map<int, cachedPath> paths_;
};

// This machine's kernel tables and /proc.
OwnerSource& systemOwnerSource();
// The process's one lookup over them.
FlowOwner& systemFlowOwner();

}  // namespace orvix::appowner
