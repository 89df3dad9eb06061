#pragma once

// The adapter layer: a layer-3 virtual adapter that the computer sends its
// packets into. Create it by name, start a session, then receive and send
// packets in batches; the read-wait event is a file descriptor that polls
// readable while packets wait. The adapter's index stands in for its LUID.
//
//   auto adapter = tun::LinuxAdapter::create("Tolvan VPN");
//   auto session = (*adapter)->startSession();
//   session->receivePackets(batch, 32);
//   session->sendPackets(out);
//
// With offload (AdapterOptions), the computer's stack hands over TCP
// segments already coalesced up to 64 KiB and leaves checksums to us: one
// read then carries what would otherwise take dozens. Packets stay whole IP
// packets, but may be larger than the MTU. The other way, sendSegmented
// hands it TCP packets of up to 64 KiB with the size to cut them into.
// The fast path into the stack:
//
//   auto adapter = tun::LinuxAdapter::create("Tolvan VPN", {.offload = true});
//   link->setTcpSegmentOffload(65535);        // large TCP segments back too
//   batch.clear();
//   session->receiveBatch(batch, 64);         // no allocation once warm
//   for (size_t i = 0; i < batch.size(); ++i)
//     gro.enqueueBorrowed(batch.packet(i), batch.checksumVerified(i));
//   gro.flush();
//
// A multi-queue device (AdapterOptions::queues) is one adapter read by as
// many sessions, one per queue, each from a task of its own: the kernel
// keeps each flow on one queue, so every reader still sees a flow's
// packets in order. Packets sent through any session leave through the
// queue their flow came in on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tun/packet_batch.h"

namespace tolvan::tun {

enum class LogLevel { Info, Warn, Error };
// Receives the adapter layer's own log lines (the driver log's role).
using LogCallback = std::function<void(LogLevel, std::string_view)>;
void setLogCallback(LogCallback cb);
void log(LogLevel level, std::string_view message);

// A Linux interface name for an adapter name: at most 15 characters of
// printable ASCII; spaces, '/', ':', '%' and every other byte become '-'.
std::string interfaceName(std::string_view adapterName);

struct TunResult {
  int error = 0;  // errno, 0 for success
  std::string message;
  bool ok() const { return error == 0; }
};

class Session {
 public:
  virtual ~Session() = default;
  // Moves up to `max` waiting packets into `out` without blocking.
  virtual size_t receivePackets(std::vector<std::vector<uint8_t>>& out, size_t max) = 0;
  // The same into a reusable batch, which also tells which packets need no
  // checksum check; returns how many were added.
  virtual size_t receiveBatch(PacketBatch& batch, size_t max);
  virtual TunResult sendPackets(std::span<const std::vector<uint8_t>> packets) = 0;
  // Whether sendSegmented works (an adapter with offload).
  virtual bool sendsSegmented() const { return false; }
  // One TCP packet beyond the MTU whose payload the computer's stack takes
  // as `segment`-byte segments, as if they had come one by one: it cuts it
  // where it must (a packet it forwards) and checksums each part itself.
  // One write instead of dozens, which the download direction needs. The
  // packet's own TCP checksum is never read: one sent whole instead (a
  // kernel that refuses to cut) has it filled in here.
  virtual TunResult sendSegmented(std::span<const uint8_t> packet, uint16_t segment);
  // Why the last receivePackets stopped early, when it was not for lack of
  // packets (ok() otherwise).
  virtual TunResult receiveError() const { return {}; }
  // Pollable descriptor, readable while packets wait: a reader blocks on it
  // with no time-out, so an idle adapter wakes nobody. Every adapter's
  // sessions have one (-1 only for a session that is never read from).
  virtual int readWaitEvent() const = 0;
  // Blocks until packets wait, the session ends or `timeout` passes.
  virtual bool waitReadable(std::chrono::milliseconds timeout) = 0;
  virtual void end() = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual const std::string& name() const = 0;
  virtual uint32_t index() const = 0;  // the LUID's stand-in
  virtual std::unique_ptr<Session> startSession() = 0;
  // How many queues the device has; each takes a session of its own.
  virtual size_t queues() const { return 1; }
  // A session on queue `queue` (below queues()); queue 0's is startSession's.
  virtual std::unique_ptr<Session> startQueueSession(size_t queue) {
    return queue == 0 ? startSession() : nullptr;
  }
  virtual void close() = 0;
};

inline constexpr uint32_t kDefaultQueueLength = 4096;

struct AdapterOptions {
  // Segmentation and checksum offload (IFF_VNET_HDR): received TCP packets
  // may be up to 64 KiB. Packets sent are whole IP packets; TCP ones may be
  // up to 64 KiB either way (the computer's stack takes them as they are,
  // or cuts them as sendSegmented asks).
  bool offload = false;
  // Queues of the device (IFF_MULTI_QUEUE when more than 1), at most
  // kMaxQueues. 1: a single-queue device.
  size_t queues = 1;
  // Many packets per system call (io_uring) where the kernel allows it;
  // false, or where it does not: one read or write per packet.
  bool batchIo = true;
  // Packets each queue holds for its reader before the device drops them
  // (the device's txqueuelen; the kernel's default is 500). A burst of
  // small packets (a flood of SYNs) overflows 500 before the reader drains
  // it, and takes the real packets behind it down too; 0 keeps the
  // kernel's.
  uint32_t queueLength = kDefaultQueueLength;
};

inline constexpr size_t kMaxQueues = 16;
inline constexpr uint32_t kMaxQueueLength = 65536;

class FlowQueues;

// /dev/net/tun (IFF_TUN | IFF_NO_PI) in the calling thread's network namespace.
class LinuxAdapter : public Adapter {
 public:
  static std::unique_ptr<LinuxAdapter> create(std::string_view name, TunResult* error = nullptr);
  static std::unique_ptr<LinuxAdapter> create(std::string_view name, const AdapterOptions& options,
                                              TunResult* error = nullptr);
  ~LinuxAdapter() override;
  const std::string& name() const override { return name_; }
  uint32_t index() const override { return index_; }
  std::unique_ptr<Session> startSession() override;
  size_t queues() const override { return fds_.size(); }
  std::unique_ptr<Session> startQueueSession(size_t queue) override;
  void close() override;
  int fd() const { return fds_.empty() ? -1 : fds_[0]; }
  bool offload() const { return offload_; }

 private:
  LinuxAdapter(std::vector<int> fds, std::string name, uint32_t index, bool offload, bool batchIo);
  std::vector<int> fds_;               // one per queue
  std::shared_ptr<FlowQueues> flows_;  // with more than one queue
  bool offload_;
  bool batchIo_;
  std::string name_;
  uint32_t index_;
};

// Two connected in-memory ends for unit tests: what one side sends, the
// other receives.
class MemoryAdapterPair {
 public:
  explicit MemoryAdapterPair(std::string name = "mem0");
  ~MemoryAdapterPair();
  Adapter& adapter();   // the tunnel's side
  Session& computer();  // the computer's side of the wire

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvan::tun
