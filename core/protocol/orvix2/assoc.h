#pragma once

// A UDP flow of a v2 session: whole datagrams both ways, never
// retransmitted, each in one fDgram frame with a short queue lifetime.
// Received datagrams pass the duplicate window and wait in a bounded queue
// that drops the oldest. Writers and readers may run on different tasks:
// `mu` guards the queue and the state, the send-side fields are atomic.
//
//   auto a = newAssoc(session, 3, endpoint);
//   co_await a->Write(bytes);            // one datagram
//   auto d = co_await a->ReadDatagram(); // the next one, whole

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/protocol/endpoint.h"
#include "core/protocol/orvix2/conn.h"
#include "core/protocol/orvix2/dedup_window.h"
#include "core/protocol/orvix2/wake_queue.h"

namespace orvix::orvix2 {

class Session;
class carrier;

inline constexpr uint32_t dupFirst = 3;
inline constexpr size_t dupMax = 512;
inline constexpr int64_t latencyTTL = 500'000'000;
inline constexpr int64_t bulkTTL = 2'000'000'000;
inline constexpr size_t assocQueue = 4096;
inline constexpr int64_t assocQueueBytes = 131072;
inline constexpr int64_t stickyMargin = 5'000'000;

class assoc final : public conn, public std::enable_shared_from_this<assoc> {
 public:
  assoc(Session& s, uint32_t id, protocol::Endpoint remote);

  Session& s;
  const bool latency;
  const protocol::Endpoint remote;

  std::atomic<bool> opening{true};
  std::shared_ptr<protocol::Signal> openDone;
  std::atomic<uint32_t> sendSeq{0};
  // Compared with the ranking's carriers, never followed.
  std::atomic<const carrier*> last{nullptr};
  std::atomic<int64_t> lastActivity{0};
  bool removed = false;  // under the session's amu

  asio::awaitable<ioResult> Write(std::span<const uint8_t> p) override;
  asio::awaitable<ioResult> Read(std::span<uint8_t> p) override;
  asio::awaitable<Result<std::vector<uint8_t>>> ReadDatagram();
  Error Close() override;
  void SetDeadline(protocol::Clock::time_point t) override { SetReadDeadline(t); }
  void SetReadDeadline(protocol::Clock::time_point t) override;
  void SetWriteDeadline(protocol::Clock::time_point) override {}
  flowAddr LocalAddr() const override;
  flowAddr RemoteAddr() const override { return {"udp", remote.String()}; }
  // Called, outside the lock, whenever a read may not wait: a datagram
  // came, or the association ended. Null stops it.
  void setNotify(std::function<void()> notify);

  // Session side.
  void setBound(protocol::Endpoint ep);
  // True when `seq` is a duplicate or too old.
  bool seen(uint32_t seq);
  void push(std::vector<uint8_t> d);
  void fail(const Error& err);
  Error storedErr();
  size_t queued();
  int64_t queuedBytes();
  bool isClosed();

 private:
  mutable std::mutex mu_;
  protocol::Endpoint bound_;
  std::deque<std::vector<uint8_t>> q_;
  int64_t qB_ = 0;
  dedupWin dedup_;
  Error err_;
  bool closed_ = false;
  protocol::Clock::time_point rdl_{};
  wakeQueue rwake_;
  std::function<void()> notify_;  // under mu_

  // Wakes the readers and calls the notice.
  void readable();
};
using assocPtr = std::shared_ptr<assoc>;

assocPtr newAssoc(Session& s, uint32_t id, protocol::Endpoint remote);

}  // namespace orvix::orvix2
