#pragma once

// A program-side peer for the kernel: a TUN device in a namespace whose
// every flow is terminated in our userspace stack and served by port:
//   TCP 7 echo; 9 sink (answers the byte count and a checksum on EOF);
//   19 source (sends the number of bytes the client first writes as 8
//   bytes); 1 refused with RST; 2 accepted, then reset.
//   UDP 53 echo; every other UDP port is left to the stack (port
//   unreachable).
// Addresses: the namespace holds 10.77.0.1/24 and fd77::1/64 on the TUN
// device with default routes through it, so any other address reaches us.

#include <atomic>
#include <mutex>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "platform/netstack/stack/stack.h"
#include "platform/netstack/tcp/forwarder.h"
#include "platform/tun/tun.h"
#include "testbed/netns/netns.h"

namespace tolvan::testbed {

// The byte pattern the bulk flows carry: byte i of a flow.
inline uint8_t patternByte(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

class StackPeer {
 public:
  struct Options {
    uint32_t mtu = 1500;
    bool gro = true;
    // The TUN device's segmentation and checksum offload: TCP packets up to
    // 64 KiB in both directions.
    bool offload = true;
    // Impairments done here where the kernel lacks netem: lose every Nth
    // packet, swap every Nth packet with its successor in a batch (0: none).
    uint32_t dropOutboundEvery = 0;
    uint32_t dropInboundEvery = 0;
    uint32_t reorderEvery = 0;
    // The bulk flows (9 and 19) carry and check the byte pattern; off, they
    // move zeros and only count, so a benchmark pays no per-byte work.
    bool checkBulk = true;
    // SYNs are answered with cookies once this many attempts are half-open
    // (0: every SYN); by default never.
    size_t cookiesFrom = SIZE_MAX;
    netstack::StackOptions stack;
  };
  StackPeer(const NetNamespace& ns, Options options);
  ~StackPeer();
  bool ok() const { return ok_; }
  netstack::Stack& stack() { return *stack_; }
  const std::string& device() const { return device_; }
  uint64_t sinkMismatches() const { return sinkMismatches_.load(); }

 private:
  void serve_(std::shared_ptr<netstack::tcp::ForwarderRequest> req);
  void pumpIn_();
  void pumpOut_();
  // Writes every packet the stack has queued, in order; drainMu_ held.
  size_t drainOut_(std::vector<std::vector<uint8_t>>& batch);
  template <class T>
  void impair_(std::vector<T>& batch, uint32_t dropEvery, uint64_t& count);

  Options opt_;
  bool ok_ = false;
  std::string device_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<netstack::Stack> stack_;
  std::shared_ptr<netstack::ChannelEndpoint> link_;
  std::unique_ptr<netstack::tcp::TcpForwarder> forwarder_;
  std::unique_ptr<tun::LinuxAdapter> adapter_;
  std::unique_ptr<tun::Session> session_;
  std::atomic<bool> stop_{false};
  std::atomic<int> workers_{0};
  std::atomic<uint64_t> sinkMismatches_{0};
  std::thread ioThread_, inThread_, outThread_;
  // Whoever writes the stack's packets holds drainMu_, so they leave in the
  // order the stack queued them: the out pump, or the in pump right after
  // a batch whose answers (ACKs) it just made.
  std::mutex drainMu_;
  uint64_t outCount_ = 0;  // drainMu_
};

}  // namespace tolvan::testbed
