#pragma once

// Learns from a tunnel's own flows whether one address family does not get
// out of the tunnel while the other does, and then refuses new flows of that
// family at once (one probe flow every 30 s), so that applications fall back
// to the working family instead of waiting for their time-outs. A general
// outage, where neither family has a recent success, marks nothing.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/tunnel/conn.h"

namespace orvix::tunnel {

inline constexpr std::chrono::seconds egressWindow{60};
inline constexpr std::size_t egressFailThreshold = 3;
inline constexpr std::chrono::seconds egressProbeInterval{30};
inline constexpr std::int64_t egressSilentDatagrams = 3;
inline constexpr std::chrono::seconds egressSilentAfter{3};

class egressTracker {
 public:
  using Clock = std::chrono::system_clock;
  using ClockFn = std::function<Clock::time_point()>;

  explicit egressTracker(ClockFn clock = nullptr);

  // One flow outcome of the family.
  void observe(bool v6, bool success);
  // Whether a new flow of the family is to be refused now.
  bool refuse(bool v6);
  // The family is judged down; read without the lock.
  bool verdict(bool v6) const { return verdict_[v6].load(); }
  // Flows refused, both families together.
  std::uint64_t refused() const { return refused_.load(); }
  Clock::time_point now() const { return now_(); }

 private:
  const ClockFn now_;
  std::mutex mu_;  // guards fail_, good_, down_ and lastProbe_
  std::array<std::vector<Clock::time_point>, 2> fail_;
  std::array<Clock::time_point, 2> good_{};  // zero: never
  std::array<bool, 2> down_{};
  std::array<Clock::time_point, 2> lastProbe_{};
  std::atomic<std::uint64_t> refused_{0};
  std::array<std::atomic<bool>, 2> verdict_{};
};

// The tunnel side of one UDP flow, watched for egress: the first reply
// reports a success; three sends without a reply, the first of them at
// least 3 s ago, report one failure.
class egressConn : public Conn {
 public:
  egressConn(ConnPtr inner, egressTracker& tracker, bool v6)
      : inner_(std::move(inner)), e_(tracker), v6_(v6) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  // One whole datagram.
  Result<std::vector<std::uint8_t>> ReadDatagram();
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override;
  void SetReadDeadline(ConnClock::time_point at) override { inner_->SetReadDeadline(at); }
  void SetWriteDeadline(ConnClock::time_point at) override { inner_->SetWriteDeadline(at); }
  bool CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  bool NotifyReadable(std::function<void()> ready) override {
    return inner_->NotifyReadable(std::move(ready));
  }

 private:
  const ConnPtr inner_;
  egressTracker& e_;
  const bool v6_;
  std::atomic<std::int64_t> sent_{0};
  std::atomic<std::int64_t> firstTx_{0};  // wall-clock nanoseconds; 0: none yet
  std::atomic<bool> answered_{false};
  std::atomic<bool> reported_{false};
};

// The DNS service's empty answer (NOERROR, no records) to a query of `type`
// (28 for AAAA, 1 for A), made from the query's header and first question,
// which ends at `questionEnd`; none when the query does not fit.
std::optional<std::vector<std::uint8_t>> emptyAddressReply(std::span<const std::uint8_t> query,
                                                           std::size_t questionEnd,
                                                           std::uint16_t type);
// That answer for an address query of a family the tracker judges down
// (AAAA first); none otherwise or without a tracker.
std::optional<std::vector<std::uint8_t>> egressEmptyAnswer(const egressTracker* tracker,
                                                           std::span<const std::uint8_t> query);

}  // namespace orvix::tunnel
