#pragma once

// A UDP flow of the v1 pool that can change carriers. When its carrier
// stalls, the pool asks it to move: the same flow is opened again on a
// healthy carrier, writes go there from then on, and the old leg is still
// read for a while so that answers already under way arrive. The reader
// sees one connection throughout.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/tunnel/pool.h"

namespace orvix::tunnel {

inline constexpr std::chrono::seconds rehomeCooldown{5};
inline constexpr std::chrono::seconds rehomeDialTimeout{5};
inline constexpr std::chrono::seconds rehomeDrain{10};
inline constexpr int rehomeParallel = 16;
inline constexpr std::size_t rehomeInbox = 8;

class rehomingConn final : public Conn, public std::enable_shared_from_this<rehomingConn> {
 public:
  // The first leg is `conn` on `m`; the flow is registered with the pool
  // and its pump starts at once.
  static std::shared_ptr<rehomingConn> New(const std::shared_ptr<pool>& p, muxPtr m, ConnPtr conn,
                                           pool::flowDial dial);

  // One whole datagram.
  Result<std::vector<std::uint8_t>> ReadDatagram();
  // A datagram cut to the buffer; the rest of a longer one is dropped.
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override;
  void SetReadDeadline(ConnClock::time_point at) override;
  void SetWriteDeadline(ConnClock::time_point at) override;
  void SetDeadline(ConnClock::time_point at);
  void Close() override;
  // The pool closes: every leg ends, and the reader gets what was queued,
  // then an error.
  void poolEnded();

  muxPtr carrier() const;
  // Asks the flow to move off its carrier; `at` is the pool clock's time.
  // The pool asks, and outlives the move it starts.
  void rehome(pool& p, PoolClock::time_point at);
  // Legs still open, the current one included.
  std::size_t legs() const;
  // The request time of the last move started (zero: none yet).
  PoolClock::time_point lastRehome() const;

 private:
  struct leg {
    ConnPtr conn;
    muxPtr m;
  };
  using legPtr = std::shared_ptr<leg>;

  rehomingConn(std::weak_ptr<pool> p, pool::flowDial dial)
      : p_(std::move(p)), dial_(std::move(dial)) {}
  void pump(legPtr l);
  void startPump(pool& p, legPtr l);
  void legFailed(const legPtr& l, const Error& err);
  void move(pool* p, legPtr from, muxPtr target);

  const std::weak_ptr<pool> p_;
  const pool::flowDial dial_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> inbox_;  // under mu_
  legPtr current_;                               // under mu_
  std::vector<legPtr> legs_;                     // under mu_
  bool closing_ = false, rehoming_ = false, failed_ = false;
  bool moved_ = false;
  bool poolEnded_ = false;
  PoolClock::time_point lastRehome_{};
  Error failErr_;
  ConnClock::time_point readDeadline_{}, writeDeadline_{};
};

}  // namespace orvix::tunnel
