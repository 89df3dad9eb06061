#pragma once

// Which queue of a multi-queue device each flow last came in on, so that
// its packets back leave through the same queue. The kernel steers a flow
// to the queue its packets were last written on: a writer that used one
// queue for everything would soon draw every busy flow onto that queue,
// and the other readers would sit idle.
//
// The table is a fixed array indexed by a hash that is the same for both
// directions of a flow; two flows that share a cell only cost the kernel a
// move of one of them, never a packet.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

namespace tolvan::tun {

// The same value for a packet and its reply: addresses and, for TCP and
// UDP, ports taken as an unordered pair, with the protocol. 0 for what is
// no IPv4 or IPv6 packet.
uint32_t flowHash(std::span<const uint8_t> packet);

// Whether a packet opens a TCP connection: a SYN without an ACK.
bool opensTcp(std::span<const uint8_t> packet);

class FlowQueues {
 public:
  static constexpr size_t kCells = 4096;

  explicit FlowQueues(uint8_t queues) : queues_(queues) {}

  // A new TCP connection is dealt to the queues in turn rather than left
  // where the kernel's hash put it: eight flows opened together would
  // otherwise often share three queues or two, and the busiest reader
  // would bound them all. Its reply leaves through the dealt queue, and
  // the kernel follows the flow there before its first byte.
  void noteInbound(std::span<const uint8_t> packet, uint8_t queue) {
    const uint32_t h = flowHash(packet);
    if (opensTcp(packet)) queue = uint8_t(next_.fetch_add(1, std::memory_order_relaxed) % queues_);
    auto& cell = cells_[h % kCells];
    if (cell.load(std::memory_order_relaxed) != queue) cell.store(queue, std::memory_order_relaxed);
  }
  // The queue for a packet going out; 0 for a flow not seen coming in.
  uint8_t queueFor(std::span<const uint8_t> packet) const {
    return cells_[flowHash(packet) % kCells].load(std::memory_order_relaxed);
  }

 private:
  const uint8_t queues_;
  std::atomic<uint32_t> next_{0};
  std::array<std::atomic<uint8_t>, kCells> cells_{};
};

}  // namespace tolvan::tun
