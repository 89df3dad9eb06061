/*
 * Two ends share one pipeState, with a byte queue for each direction under a single mutex, and
 * each end picks its queues by the flag a_. Write appends to one queue and wakes the waiters; Read
 * on the other end sleeps until bytes, a close or its deadline gives it something to return. The
 * shared pointer keeps the queues alive until both ends are gone.
 */
#include "core/tunnel/mem_pipe.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/protocol/error.h"

namespace orvix::tunnel {
namespace {

// One direction: bytes queued by the writer, the end of writing, and the
// close of either end.
struct direction {
  std::deque<std::uint8_t> bytes;
  bool writeClosed = false;
};

struct pipeState {
  std::mutex mu;
  std::condition_variable cv;
  direction ab, ba;
  bool closedA = false, closedB = false;
};

class pipeEnd : public Conn {
 public:
  pipeEnd(std::shared_ptr<pipeState> s, bool a) : s_(std::move(s)), a_(a) {}
  ~pipeEnd() override { Close(); }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(s_->mu);
    direction& in = a_ ? s_->ba : s_->ab;
    for (;;) {
      // The order of these checks decides the result: this end's own close fails the read even
      // with bytes queued, while bytes the peer left are handed out before its end is reported as
      // 0.
      if (self()) return protocol::ErrClosed;
      if (!in.bytes.empty()) break;
      if (in.writeClosed || peer()) return std::size_t{0};
      if (readDeadline_ == ConnClock::time_point::max()) {
        s_->cv.wait(lock);
      } else if (s_->cv.wait_until(lock, readDeadline_) == std::cv_status::timeout &&
                 in.bytes.empty() && !in.writeClosed && !peer() && !self()) {
        return protocol::ErrTimeout;
      }
    }
    const std::size_t n = std::min(buffer.size(), in.bytes.size());
    std::copy_n(in.bytes.begin(), n, buffer.begin());
    in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(s_->mu);
    direction& out = a_ ? s_->ab : s_->ba;
    if (self() || peer() || out.writeClosed) return protocol::ErrClosed;
    // The queue has no limit, so a write never waits for room and takes the whole span.
    out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end());
    s_->cv.notify_all();
    return bytes.size();
  }
  void SetReadDeadline(ConnClock::time_point at) override {
    std::lock_guard lock(s_->mu);
    // A default time_point lifts the deadline. The wake-up makes a Read that is already waiting
    // loop and take up the new value.
    readDeadline_ = at == ConnClock::time_point{} ? ConnClock::time_point::max() : at;
    s_->cv.notify_all();
  }
  void SetWriteDeadline(ConnClock::time_point) override {}
  bool CloseWrite() override {
    std::lock_guard lock(s_->mu);
    (a_ ? s_->ab : s_->ba).writeClosed = true;
    s_->cv.notify_all();
    return true;
  }
  // The peer reads what is left, then the end of the stream.
  void Close() override {
    std::lock_guard lock(s_->mu);
    (a_ ? s_->closedA : s_->closedB) = true;
    s_->cv.notify_all();
  }

 private:
  bool self() const { return a_ ? s_->closedA : s_->closedB; }
  bool peer() const { return a_ ? s_->closedB : s_->closedA; }
  std::shared_ptr<pipeState> s_;
  const bool a_;
  ConnClock::time_point readDeadline_ = ConnClock::time_point::max();
};

}  // namespace

std::pair<ConnPtr, ConnPtr> newMemPipe() {
  auto state = std::make_shared<pipeState>();
  return {std::make_shared<pipeEnd>(state, true), std::make_shared<pipeEnd>(state, false)};
}

}  // namespace orvix::tunnel
