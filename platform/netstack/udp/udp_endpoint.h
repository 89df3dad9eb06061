#pragma once

// UDP associations: a connected datagram endpoint per (local, remote) pair,
// and the forwarder request the UDP default handler builds for a datagram
// no endpoint took:
//
//   stack.setUdpHandler([&](const TransportEndpointId& id, const PacketPtr& pkt) {
//     UdpForwarderRequest req(stack, id, pkt);
//     auto ep = req.createEndpoint();  // holds the first datagram
//     ...
//     return true;                     // taken; false: port unreachable
//   });
//
// Reads and writes take deadlines; close() from any thread wakes them.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/netstack/stack/stack.h"

namespace tolvan::netstack::udp {

class UdpEndpoint {
 public:
  using Clock = std::chrono::steady_clock;
  UdpEndpoint(Stack& stack, uint32_t nic, const TransportEndpointId& id);

  const TransportEndpointId& id() const { return id_; }
  // One datagram into `out` (truncated when larger); waits until the read deadline.
  Result<size_t> read(std::span<uint8_t> out);
  // Sends one datagram from the local side to the remote side.
  Result<size_t> write(std::span<const uint8_t> data);
  void setReadDeadline(Clock::time_point t);
  void setWriteDeadline(Clock::time_point t);
  void setDeadline(Clock::time_point t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }
  void close();
  size_t dropped() const;
  // Called (outside the lock) whenever a datagram arrives or the endpoint
  // closes: lets an Asio owner wait without a thread.
  void setNotify(std::function<void()> notify);

  // Stack side: queues a received payload, or drops it when the receive
  // buffer is full.
  void deliver(std::span<const uint8_t> payload);

 private:
  Stack& stack_;
  const uint32_t nic_;
  const TransportEndpointId id_;
  const size_t rcvBufMax_;
  mutable std::mutex mu_;  // guards the queue and the deadlines
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  size_t queuedBytes_ = 0;
  size_t dropped_ = 0;
  bool closed_ = false;
  std::function<void()> notify_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
};

class UdpForwarderRequest {
 public:
  UdpForwarderRequest(Stack& stack, const TransportEndpointId& id, PacketPtr packet)
      : stack_(stack), id_(id), packet_(std::move(packet)) {}
  const TransportEndpointId& id() const { return id_; }
  const PacketPtr& packet() const { return packet_; }
  // Registers the association's endpoint, holding the first datagram.
  Result<std::shared_ptr<UdpEndpoint>> createEndpoint();

 private:
  Stack& stack_;
  TransportEndpointId id_;
  PacketPtr packet_;
};

}  // namespace tolvan::netstack::udp
