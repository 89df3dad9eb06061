#pragma once

// In-memory peers of a StackTunnel: the host's packet writer, a dialer whose
// connections are message queues, and builders of the packets a computer
// sends into the adapter.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocol/error.h"
#include "core/tunnel/packet_batch.h"
#include "core/tunnel/stack_tunnel.h"
#include "platform/netstack/header/checksum.h"
#include "platform/netstack/header/ip.h"
#include "platform/netstack/header/udp_icmp.h"

namespace orvix::tunnel::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace ns = tolvan::netstack;

// Collects what the tunnel writes into the adapter, one entry per packet.
class RecordingWriter : public PacketWriter {
 public:
  Error WritePacket(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mu_);
    packets_.emplace_back(packet.begin(), packet.end());
    cv_.notify_all();
    return Error();
  }
  Error WritePackets(std::span<const std::uint8_t> batch) override {
    std::lock_guard lock(mu_);
    if (failBatches_) {
      return Error::New("adapter gone");
    }
    batchSizes_.push_back(0);
    forEachBatchRecord(batch, [&](auto p) {
      packets_.emplace_back(p.begin(), p.end());
      ++batchSizes_.back();
    });
    cv_.notify_all();
    return Error();
  }
  void failBatches() {
    std::lock_guard lock(mu_);
    failBatches_ = true;
  }
  // Waits until a packet matching `match` was written; returns it, or empty.
  Bytes waitFor(const std::function<bool(const Bytes&)>& match,
                std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mu_);
    Bytes found;
    cv_.wait_for(lock, timeout, [&] {
      for (auto it = packets_.begin(); it != packets_.end(); ++it) {
        if (match(*it)) {
          found = *it;
          packets_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> packets_;
  std::vector<std::size_t> batchSizes_;
  bool failBatches_ = false;
};

// A datagram connection over two queues: what the tunnel writes goes to
// `written`, what the test puts in with deliver() is read.
class MemConn : public Conn {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return protocol::ErrClosed;
      if (!inbox_.empty()) break;
      if (cv_.wait_until(lock, readDeadline_) == std::cv_status::timeout && inbox_.empty()) {
        if (closed_) return protocol::ErrClosed;
        return protocol::ErrTimeout;
      }
    }
    Bytes d = std::move(inbox_.front());
    inbox_.pop_front();
    cv_.notify_all();
    const std::size_t n = std::min(d.size(), buffer.size());
    std::copy_n(d.begin(), n, buffer.begin());
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    if (closed_) return protocol::ErrClosed;
    if (writeError_) return writeError_;
    written_.emplace_back(bytes.begin(), bytes.end());
    cv_.notify_all();
    return bytes.size();
  }
  void SetReadDeadline(ConnClock::time_point at) override {
    std::lock_guard lock(mu_);
    readDeadline_ = at;
    cv_.notify_all();
  }
  void SetWriteDeadline(ConnClock::time_point) override {}
  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    readable();
    changed();
  }

  // As a readiness stream (Conn::CanAwait), for the relay's tests: reads take
  // what was delivered, writes take nothing while blocked.
  void makeAwaitable() { awaitable_ = true; }
  bool CanAwait() const override { return awaitable_; }
  TryResult TryRead(std::span<std::uint8_t> buffer) override {
    std::lock_guard lock(mu_);
    seen_[0] = changes_;
    if (closed_) return {0, false, protocol::ErrClosed};
    if (inbox_.empty()) return {0, !peerEnded_, {}};
    Bytes& d = inbox_.front();
    const std::size_t n = std::min(d.size(), buffer.size());
    std::copy_n(d.begin(), n, buffer.begin());
    d.erase(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
    if (d.empty()) inbox_.pop_front();
    cv_.notify_all();
    return {n, false, {}};
  }
  TryResult TryWrite(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    seen_[1] = changes_;
    if (closed_ || writeClosed_) return {0, false, protocol::ErrClosed};
    if (writeError_) return {0, false, writeError_};
    const std::size_t n = std::min(bytes.size(), writeRoom_);
    if (n > 0) {
      written_.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      writeRoom_ -= n;
      cv_.notify_all();
    }
    return {n, n < bytes.size(), {}};
  }
  void Await(bool write, std::size_t, std::function<void()> ready) override {
    {
      std::lock_guard lock(mu_);
      if (seen_[write ? 1 : 0] == changes_) {
        waiting_[write ? 1 : 0] = std::move(ready);
        return;
      }
    }
    ready();
  }
  bool CloseWrite() override {
    if (!awaitable_) return false;
    std::lock_guard lock(mu_);
    writeClosed_ = true;
    cv_.notify_all();
    return true;
  }
  // Writes take at most `bytes` more (unlimited by default).
  void setWriteRoom(std::size_t bytes) {
    {
      std::lock_guard lock(mu_);
      writeRoom_ = bytes;
    }
    changed();
  }
  // The end of the stream towards the tunnel's reader, after what was delivered.
  void endStream() {
    {
      std::lock_guard lock(mu_);
      peerEnded_ = true;
    }
    changed();
  }
  bool writeClosed() {
    std::lock_guard lock(mu_);
    return writeClosed_;
  }
  // All bytes written so far, in order.
  Bytes writtenBytes() {
    std::lock_guard lock(mu_);
    Bytes all;
    for (const auto& w : written_) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  bool waitWrittenBytes(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t total = 0;
      for (const auto& w : written_) total += w.size();
      return total >= n;
    });
  }
  bool NotifyReadable(std::function<void()> ready) override {
    std::lock_guard lock(mu_);
    ready_ = std::move(ready);
    return true;
  }

  void deliver(Bytes datagram) {
    {
      std::lock_guard lock(mu_);
      inbox_.push_back(std::move(datagram));
      cv_.notify_all();
    }
    readable();
    changed();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Writes fail with `error` from now on, while reads go on.
  void failWrites(Error error) {
    std::lock_guard lock(mu_);
    writeError_ = std::move(error);
  }
  // Waits until the reader has taken everything delivered.
  bool waitDrained(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return inbox_.empty(); });
  }
  // Waits until `n` writes came; returns them.
  std::vector<Bytes> waitWritten(std::size_t n, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return written_.size() >= n; });
    return written_;
  }

 private:
  void readable() {
    std::function<void()> ready;
    {
      std::lock_guard lock(mu_);
      ready = ready_;
    }
    if (ready) ready();
  }

  // A change a readiness try may see: the waiters of both directions go on.
  void changed() {
    std::array<std::function<void()>, 2> woken;
    {
      std::lock_guard lock(mu_);
      ++changes_;
      woken = std::move(waiting_);
      waiting_ = {};
    }
    for (auto& fn : woken) {
      if (fn) fn();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> ready_;
  bool awaitable_ = false, writeClosed_ = false, peerEnded_ = false;
  std::size_t writeRoom_ = SIZE_MAX;
  std::uint64_t changes_ = 0;
  std::array<std::uint64_t, 2> seen_{};
  std::array<std::function<void()>, 2> waiting_;
  std::deque<Bytes> inbox_;
  std::vector<Bytes> written_;
  ConnClock::time_point readDeadline_ = ConnClock::time_point::max();
  bool closed_ = false;
  Error writeError_;
};

class FakeDialer : public Dialer {
 public:
  using Dial = std::function<Result<ConnPtr>(const Context&, std::string_view network,
                                             std::string_view address)>;
  Dial dial = [](const Context&, std::string_view, std::string_view) -> Result<ConnPtr> {
    return ConnPtr(std::make_shared<MemConn>());
  };
  Dial icmp;

  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override {
    record(std::string(network) + " " + std::string(address));
    return dial(ctx, network, address);
  }
  bool CanDialICMP() const override { return static_cast<bool>(icmp); }
  Result<ConnPtr> DialICMP(const Context& ctx, std::string_view address) override {
    record("icmp " + std::string(address));
    return icmp(ctx, "icmp", address);
  }
  std::vector<std::string> dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }

 private:
  void record(std::string d) {
    std::lock_guard lock(mu_);
    dials_.push_back(std::move(d));
  }
  std::mutex mu_;
  std::vector<std::string> dials_;
};

inline ns::Address v4(const char* text) {
  return *ns::Address::parse(text);
}

inline Bytes ipv4Packet(const ns::Address& src, const ns::Address& dst, std::uint8_t protocol,
                        const Bytes& payload) {
  Bytes p(20 + payload.size());
  ns::header::Ipv4Header h;
  h.headerLength = 20;
  h.totalLength = static_cast<std::uint16_t>(p.size());
  h.ttl = 64;
  h.protocol = protocol;
  h.src = src;
  h.dst = dst;
  ns::header::writeIpv4(p.data(), h);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

inline Bytes udpPacket(const ns::Address& src, std::uint16_t sport, const ns::Address& dst,
                       std::uint16_t dport, const Bytes& data) {
  Bytes udp(8 + data.size());
  std::copy(data.begin(), data.end(), udp.begin() + 8);
  ns::header::writeUdp(udp, sport, dport, src, dst);
  return ipv4Packet(src, dst, 17, udp);
}

inline Bytes echoMessage(std::uint8_t type, std::uint16_t id, std::uint16_t seq,
                         std::size_t dataLength = 8) {
  Bytes m(8 + dataLength, 0x5a);
  m[0] = type;
  m[1] = 0;
  m[2] = m[3] = 0;
  m[4] = static_cast<std::uint8_t>(id >> 8);
  m[5] = static_cast<std::uint8_t>(id);
  m[6] = static_cast<std::uint8_t>(seq >> 8);
  m[7] = static_cast<std::uint8_t>(seq);
  const auto sum = ns::header::checksum(m);
  m[2] = static_cast<std::uint8_t>(sum >> 8);
  m[3] = static_cast<std::uint8_t>(sum);
  return m;
}

inline Bytes batchOf(const std::vector<Bytes>& packets) {
  Bytes batch;
  for (const auto& p : packets) appendBatchRecord(batch, p);
  return batch;
}

// The UDP payload of an IPv4 packet to `port`, or nothing.
inline bool isUdpTo(const Bytes& p, const ns::Address& dst, std::uint16_t port) {
  return p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 17 &&
         ns::Address(std::span(p).subspan(16, 4)) == dst && ((p[22] << 8) | p[23]) == port;
}

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 3s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace orvix::tunnel::testing
