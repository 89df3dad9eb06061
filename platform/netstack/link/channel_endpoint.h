#pragma once

// The channel link endpoint: the stack's only link. Its owner injects inbound
// IP packets (which the attached stack processes on the caller's thread) and
// drains outbound packets from a bounded queue; a packet written to a full
// queue is dropped and counted. The queue is lock-free for writers (every
// connection's packets pass through it); a reader that waits sleeps on a
// condition variable that writers touch only while someone sleeps.
//
//   auto link = std::make_shared<ChannelEndpoint>(4096, 1500);
//   stack.createNic(1, link);
//   link->injectInbound(packet);            // adapter -> stack
//   while (auto p = link->readWait(...))    // stack -> adapter
//     writer.write(*p);

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/netstack/stack/read_mostly.h"

namespace tolvan::netstack {

// What a link delivers inbound packets to (the stack).
class NetworkDispatcher {
 public:
  virtual ~NetworkDispatcher() = default;
  virtual void deliverNetworkPacket(uint32_t nic, std::span<const uint8_t> packet,
                                    bool checksumVerified) = 0;
};

class ChannelEndpoint {
 public:
  ChannelEndpoint(size_t queueDepth, uint32_t mtu, std::vector<uint8_t> linkAddress = {});
  ChannelEndpoint(const ChannelEndpoint&) = delete;
  ChannelEndpoint& operator=(const ChannelEndpoint&) = delete;

  uint32_t mtu() const { return mtu_; }
  // Set by an owner whose reader takes TCP packets beyond the MTU, up to
  // `bytes` (a TUN device hands them to the computer's stack whole): TCP
  // then sends fewer, larger segments. 0 (the default): never beyond the MTU.
  void setTcpSegmentOffload(uint32_t bytes) { tcpSegmentOffload_.store(bytes); }
  uint32_t tcpSegmentOffload() const { return tcpSegmentOffload_.load(std::memory_order_relaxed); }
  // Set by an owner whose writer checksums every TCP packet it cuts (one
  // whose payload is beyond its segment) and every one it then sends whole:
  // TCP leaves those packets' checksums to it.
  void setTcpChecksumOffload(bool on) { tcpChecksumOffload_.store(on); }
  bool tcpChecksumOffload() const { return tcpChecksumOffload_.load(std::memory_order_relaxed); }
  // Bounds the queue in bytes as well (0, the default: by depth only), for
  // an owner whose packets may be far larger than the MTU. A packet into
  // an empty queue always fits.
  void setQueueByteLimit(size_t bytes) { byteLimit_.store(bytes); }
  const std::vector<uint8_t>& linkAddress() const { return linkAddress_; }

  // Called by the stack when an interface is created on / removed from it.
  // Detaching waits for inbound deliveries in progress to end.
  void attach(NetworkDispatcher* dispatcher, uint32_t nic);
  void detach();

  // Hands one inbound packet to the stack; dropped when nothing is attached
  // or the link is closed. `checksumVerified` tells the stack that the
  // transport checksum was already checked (receive offload).
  void injectInbound(std::span<const uint8_t> packet, bool checksumVerified = false);

  // The stack's side: queues one outbound packet. False when it was dropped
  // (queue full or link closed); drops are counted. `segment`, for a TCP
  // packet beyond the MTU (segment offload): the payload bytes of each
  // segment it stands for, which is how a reader that hands it on whole
  // must have it cut (the connection's MSS); 0 for any other packet.
  bool writePacket(std::vector<uint8_t>&& packet, uint16_t segment = 0);

  // The reader's side; `segment`, when given, receives the packet's segment
  // size (0 for a packet to send as it is).
  std::optional<std::vector<uint8_t>> read(uint16_t* segment = nullptr);
  // Waits until a packet is queued, the link is closed or `timeout` passes.
  std::optional<std::vector<uint8_t>> readWait(std::chrono::milliseconds timeout,
                                               uint16_t* segment = nullptr);
  // The same wait, taking nothing: for owners that read under a lock of
  // their own, so that whoever writes the packets keeps their order. True
  // when packets are queued.
  bool waitQueued(std::chrono::milliseconds timeout);
  // Moves up to `max` queued packets into `out` without waiting; returns how many.
  size_t readBatch(std::vector<std::vector<uint8_t>>& out, size_t max);
  // An owner whose adapter takes writes from several threads at once hands
  // each outbound packet on from the thread that sends it, instead of
  // draining the queue from one: no hand-over per packet, and what the
  // adapter's side does with a packet (the computer's stack receiving it)
  // runs on as many threads as there are senders. `write` returns false for
  // a packet it did not take, which counts as a drop. Set it before the
  // stack sends; the queue then stays empty.
  using OutboundWriter = std::function<bool(std::span<const uint8_t> packet, uint16_t segment)>;
  void setOutboundWriter(OutboundWriter write);
  // Called each time the queue turns non-empty, on the writer's thread:
  // lets an Asio owner post a drain instead of blocking a thread. It must
  // not call setOutboundNotify.
  void setOutboundNotify(std::function<void()> notify);

  size_t queued() const;
  uint64_t drops() const { return drops_.load(std::memory_order_relaxed); }
  bool closed() const { return closed_.load(); }
  // Refuses further packets in both directions and wakes a waiting reader.
  void close();

 private:
  const size_t queueDepth_;
  const uint32_t mtu_;
  const std::vector<uint8_t> linkAddress_;

  // A bounded multi-producer, multi-consumer ring: each cell's sequence
  // number says whether it is free for the writer at position `seq` or
  // holds the packet for the reader at `seq - 1`.
  struct Cell {
    std::atomic<size_t> seq{0};
    std::vector<uint8_t> packet;
    uint16_t segment = 0;
  };
  bool push_(std::vector<uint8_t>&& packet, uint16_t segment);
  std::optional<std::vector<uint8_t>> pop_(uint16_t* segment);   // nothing once closed
  std::optional<std::vector<uint8_t>> take_(uint16_t* segment);  // also after close

  std::unique_ptr<Cell[]> cells_;
  size_t mask_ = 0;
  alignas(64) std::atomic<size_t> writePos_{0};
  alignas(64) std::atomic<size_t> readPos_{0};
  alignas(64) std::atomic<size_t> size_{0};  // taken by writers before they write
  std::atomic<size_t> bytes_{0};             // likewise
  std::atomic<size_t> byteLimit_{0};
  template <typename Ready>
  bool sleepUntil_(std::chrono::milliseconds timeout, Ready ready);
  std::atomic<int> sleepers_{0};
  std::mutex sleepMu_;  // only for readers that wait
  std::condition_variable cv_;
  ReadMostly<std::function<void()>> notify_;
  ReadMostly<OutboundWriter> outboundWriter_;
  std::atomic<bool> direct_{false};
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> drops_{0};
  std::atomic<uint32_t> tcpSegmentOffload_{0};
  std::atomic<bool> tcpChecksumOffload_{false};

  // Inbound deliveries run concurrently on the callers' threads; detach
  // waits for `inflight_` to reach zero.
  std::atomic<NetworkDispatcher*> dispatcher_{nullptr};
  std::atomic<uint32_t> nic_{0};
  std::atomic<int> inflight_{0};
};

}  // namespace tolvan::netstack
