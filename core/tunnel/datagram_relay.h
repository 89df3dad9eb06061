#pragma once

// The two directions of a UDP flow, copied on the tunnel's fixed flow
// workers instead of a thread each: a side that says when a read would not
// wait (Conn::NotifyReadable) is drained by a worker then, a datagram burst
// at a time; a side that cannot say keeps a thread of its own for its
// direction. The flow ends when a read or write fails, a write is cut
// short, or both directions together have been idle for `idle`.
//
//   datagramRelay::start(local, tunnel, workers, {idle, writeLimit},
//                        startThread, [=] { untrack(...); release(); });

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/tunnel/conn.h"
#include "core/tunnel/flow_workers.h"
#include "core/tunnel/forwarders.h"

namespace orvix::tunnel {

class datagramRelay : public std::enable_shared_from_this<datagramRelay> {
 public:
  struct Timings {
    std::chrono::milliseconds idle, writeLimit;
  };
  // Starts one thread running the given loop.
  using Starter = std::function<void(std::function<void()>)>;

  // `ended` runs once, after both sides were closed. False when the workers
  // are closed: nothing started, `ended` not run, the sides left as they are.
  static bool start(ConnPtr local, ConnPtr tunnel, std::shared_ptr<flowWorkers> workers,
                    Timings timings, const Starter& thread, std::function<void()> ended);

  // A relay whose workers closed before it ended (the tunnel's stop drops
  // their jobs and deadlines) ends here.
  ~datagramRelay() { end_(); }

  // Datagrams one drain copies before it lets the other flows' work go first.
  static constexpr int kBurst = 64;

 private:
  // 0: from the computer into the tunnel, 1: back.
  struct side {
    Conn* src = nullptr;
    Conn* dst = nullptr;
    bool watched = false;
  };
  // Notices that arrived and no drain has caught up with yet, per
  // direction; shared with the notices, which must never hold the relay.
  struct pendingNotices {
    std::array<std::atomic<int>, 2> count{};
  };

  datagramRelay(ConnPtr local, ConnPtr tunnel, std::shared_ptr<flowWorkers> workers,
                Timings timings, std::function<void()> ended);
  static void notice_(const std::weak_ptr<datagramRelay>& weak,
                      const std::shared_ptr<pendingNotices>& pending,
                      const std::shared_ptr<flowWorkers>& workers, int direction);
  void drain_(int direction);
  void armIdle_();
  void end_();

  const ConnPtr local_, tunnel_;
  const std::shared_ptr<flowWorkers> workers_;
  const Timings timings_;
  const std::function<void()> ended_;
  const std::shared_ptr<pendingNotices> pending_ = std::make_shared<pendingNotices>();
  std::array<side, 2> sides_;
  DatagramActivity activity_;
  std::atomic<bool> over_{false};
  std::atomic<std::uint64_t> idleDeadline_{0};
};

}  // namespace orvix::tunnel
