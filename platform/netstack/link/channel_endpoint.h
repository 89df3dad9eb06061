#pragma once

// The channel link endpoint: the stack's only link. Its owner injects inbound
// IP packets (which the attached stack processes on the caller's thread) and
// drains outbound packets from a bounded queue; a packet written to a full
// queue is dropped and counted.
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
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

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
  // (queue full or link closed); drops are counted.
  bool writePacket(std::vector<uint8_t>&& packet);

  // The reader's side.
  std::optional<std::vector<uint8_t>> read();
  // Waits until a packet is queued, the link is closed or `timeout` passes.
  std::optional<std::vector<uint8_t>> readWait(std::chrono::milliseconds timeout);
  // Moves up to `max` queued packets into `out` without waiting; returns how many.
  size_t readBatch(std::vector<std::vector<uint8_t>>& out, size_t max);
  // Called, outside the queue's lock, each time the queue turns non-empty:
  // lets an Asio owner post a drain instead of blocking a thread.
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

  // Guards the queue, the notify hook and closed_ transitions.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  std::function<void()> notify_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> drops_{0};

  // Inbound deliveries run concurrently on the callers' threads; detach
  // waits for `inflight_` to reach zero.
  std::atomic<NetworkDispatcher*> dispatcher_{nullptr};
  std::atomic<uint32_t> nic_{0};
  std::atomic<int> inflight_{0};
};

}  // namespace tolvan::netstack
