/*
 * Carries packets between two in-process sessions through a pair of queues, one per direction,
 * each side reading from the queue the other writes to. Sending appends copies under the queue's
 * lock, updates its eventfd and wakes waiters; receiving moves packets out and updates the eventfd
 * again. Ending a session on either side ends both directions for good.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>

#include "platform/tun/tun.h"

namespace tolvan::tun {

namespace {
// One direction of the wire. `ready` is its read-wait event: an eventfd kept
// readable exactly while packets wait or the wire has ended (settle(), under
// `mu`), as a device's descriptor is.
struct Queue {
  Queue() : ready(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Queue() {
    if (ready >= 0) ::close(ready);
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  // Touches the eventfd only when the state changes, so its counter stays at 0 or 1: three packets
  // queued write once, and one read after the last is taken clears it. A failed write or read
  // leaves `signalled` as it was, so the next call tries again.
  void settle() {
    const bool want = !packets.empty() || ended;
    if (want == signalled || ready < 0) return;
    uint64_t n = 1;
    signalled =
        want ? ::write(ready, &n, sizeof n) == sizeof n : ::read(ready, &n, sizeof n) != sizeof n;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> packets;
  bool ended = false;
  int ready = -1;
  bool signalled = false;
};

class MemorySession : public Session {
 public:
  MemorySession(Queue& in, Queue& out) : in_(in), out_(out) {}
  size_t receivePackets(std::vector<std::vector<uint8_t>>& out, size_t max) override {
    std::lock_guard lock(in_.mu);
    size_t n = 0;
    while (n < max && !in_.packets.empty()) {
      out.push_back(std::move(in_.packets.front()));
      in_.packets.pop_front();
      ++n;
    }
    in_.settle();
    return n;
  }
  TunResult sendPackets(std::span<const std::vector<uint8_t>> packets) override {
    {
      std::lock_guard lock(out_.mu);
      if (out_.ended) return {9, "session ended"};
      for (const auto& p : packets) out_.packets.push_back(p);
      out_.settle();
    }
    out_.cv.notify_all();
    return {};
  }
  int readWaitEvent() const override { return in_.ready; }
  bool waitReadable(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(in_.mu);
    in_.cv.wait_for(lock, timeout, [&] { return !in_.packets.empty() || in_.ended; });
    // Packets queued before the end still count, so a reader can drain them; an ended, empty queue
    // gives false at once.
    return !in_.packets.empty();
  }
  void end() override {
    for (Queue* q : {&in_, &out_}) {
      std::lock_guard lock(q->mu);
      q->ended = true;
      q->settle();
      q->cv.notify_all();
    }
  }

 private:
  Queue& in_;
  Queue& out_;
};

class MemoryAdapter : public Adapter {
 public:
  MemoryAdapter(std::string name, Queue& in, Queue& out)
      : name_(std::move(name)), in_(in), out_(out) {}
  const std::string& name() const override { return name_; }
  uint32_t index() const override { return 1; }
  // Sessions started here share the same two queues, so each packet reaches just one of them.
  std::unique_ptr<Session> startSession() override {
    return std::make_unique<MemorySession>(in_, out_);
  }
  void close() override {}

 private:
  std::string name_;
  Queue& in_;
  Queue& out_;
};
}  // namespace

struct MemoryAdapterPair::Impl {
  // Declared before the adapter and the session, which hold references to them: members are
  // destroyed in reverse order.
  Queue toTunnel, toComputer;
  MemoryAdapter adapter;
  MemorySession computer;
  explicit Impl(std::string name)
      : adapter(std::move(name), toTunnel, toComputer), computer(toComputer, toTunnel) {}
};

MemoryAdapterPair::MemoryAdapterPair(std::string name)
    : impl_(std::make_unique<Impl>(std::move(name))) {}
MemoryAdapterPair::~MemoryAdapterPair() = default;
Adapter& MemoryAdapterPair::adapter() {
  return impl_->adapter;
}
Session& MemoryAdapterPair::computer() {
  return impl_->computer;
}

}  // namespace tolvan::tun
