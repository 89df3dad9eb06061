#include "core/tunnel/stream_relay.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <asio/post.hpp>

namespace orvix::tunnel {

std::shared_ptr<relayThreads> relayThreads::start(std::size_t threads, const std::string& name) {
  std::shared_ptr<relayThreads> t(new relayThreads());
  for (std::size_t i = 0; i < threads; ++i) t->lanes_.push_back(std::make_unique<lane>());
  for (std::size_t i = 0; i < threads; ++i) {
    // Each thread holds the set: one ending the set's last owner from its
    // own work still has its loop to return from.
    t->lanes_[i]->thread =
        std::thread([t, i, label = (name + " " + std::to_string(i)).substr(0, 15)] {
          ::pthread_setname_np(::pthread_self(), label.c_str());
          t->lanes_[i]->io.run();
        });
  }
  return t;
}

relayThreads::~relayThreads() {
  // Only reached once every thread let go of the set: each was joined or
  // detached by stop().
  for (auto& l : lanes_) {
    if (l->thread.joinable()) l->thread.detach();
  }
}

std::size_t relayThreads::join() {
  // Ties go round, so that flows started together spread over the threads.
  const std::size_t from = next_.fetch_add(1);
  std::size_t best = from % lanes_.size();
  for (std::size_t k = 1; k < lanes_.size(); ++k) {
    const std::size_t i = (from + k) % lanes_.size();
    if (lanes_[i]->flows.load() < lanes_[best]->flows.load()) best = i;
  }
  lanes_[best]->flows.fetch_add(1);
  return best;
}

void relayThreads::leave(std::size_t lane) {
  lanes_[lane]->flows.fetch_sub(1);
}

void relayThreads::post(std::size_t lane, std::function<void()> job) {
  asio::post(lanes_[lane]->io, std::move(job));
}

std::vector<std::size_t> relayThreads::flows() const {
  std::vector<std::size_t> out;
  for (const auto& l : lanes_) out.push_back(l->flows.load());
  return out;
}

void relayThreads::stop() {
  if (stopped_.exchange(true)) return;
  for (auto& l : lanes_) {
    l->work.reset();
    l->io.stop();
  }
  for (auto& l : lanes_) {
    if (!l->thread.joinable()) continue;
    if (l->thread.get_id() == std::this_thread::get_id()) {
      l->thread.detach();
    } else {
      l->thread.join();
    }
  }
}

namespace {

// Bytes a destination could not take yet. A few buffers are kept for the
// next flows that meet a slow reader; the rest go back to the heap.
class heldBuffers {
 public:
  std::vector<std::uint8_t> take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) {
      std::vector<std::uint8_t> b;
      b.reserve(streamRelay::kDownRead);
      return b;
    }
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(std::vector<std::uint8_t> b) {
    if (b.capacity() == 0) return;
    b.clear();
    std::lock_guard lock(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(b));
  }
  static constexpr std::size_t kKept = 32;

 private:
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> free_;
};

heldBuffers& relayHeldBuffers() {
  static heldBuffers* p = new heldBuffers();
  return *p;
}

std::span<std::uint8_t> relayScratch() {
  thread_local std::vector<std::uint8_t> buffer(streamRelay::kDownRead);
  return buffer;
}

}  // namespace

void streamRelay::start(std::shared_ptr<Conn> local, std::shared_ptr<Conn> tunnel,
                        std::shared_ptr<relayThreads> threads, Ended ended,
                        std::function<void()> abortLocal) {
  std::shared_ptr<streamRelay> r(new streamRelay(std::move(local), std::move(tunnel),
                                                 std::move(threads), std::move(ended),
                                                 std::move(abortLocal)));
  r->self_ = r;
  r->notice_();
}

streamRelay::streamRelay(std::shared_ptr<Conn> local, std::shared_ptr<Conn> tunnel,
                         std::shared_ptr<relayThreads> threads, Ended ended,
                         std::function<void()> abortLocal)
    : local_(std::move(local)),
      tunnel_(std::move(tunnel)),
      threads_(std::move(threads)),
      lane_(threads_->join()),
      ended_(std::move(ended)),
      abortLocal_(std::move(abortLocal)) {
  dirs_[0].src = local_.get();
  dirs_[0].dst = tunnel_.get();
  dirs_[0].readSize = kUpRead;
  dirs_[1].src = tunnel_.get();
  dirs_[1].dst = local_.get();
  dirs_[1].readSize = kDownRead;
}

void streamRelay::notice_() {
  if (notices_.fetch_add(1) != 0) return;  // a run is queued or running: it will look again
  threads_->post(lane_, [self = shared_from_this()] { self->run_(); });
}

void streamRelay::run_() {
  for (;;) {
    int seen = notices_.load();
    bool again = false;
    for (int d = 0; d < 2; ++d) {
      if (!dirs_[static_cast<std::size_t>(d)].done && !pump_(d)) again = true;
    }
    finishIfDone_();
    if (finished_) return;  // notices_ stays above 0: nothing posts a run again
    if (again) {
      // At its byte limit: the other flows' runs go first, then this one.
      threads_->post(lane_, [self = shared_from_this()] { self->run_(); });
      return;
    }
    if (notices_.compare_exchange_strong(seen, 0)) return;
  }
}

bool streamRelay::pump_(int d) {
  using TryResult = Conn::TryResult;
  direction& x = dirs_[static_cast<std::size_t>(d)];
  const Side srcSide = d == 0 ? Side::local : Side::tunnel;
  const Side dstSide = d == 0 ? Side::tunnel : Side::local;
  std::size_t copied = 0;
  while (copied < kRunBytes) {
    if (!x.held.empty()) {
      const auto rest = std::span<const std::uint8_t>(x.held).subspan(x.heldFrom);
      const TryResult w = x.dst->TryWrite(rest);
      x.heldFrom += w.n;
      x.bytes += w.n;
      copied += w.n;
      if (w.error) {
        fail_(dstSide, w.error);
        return true;
      }
      if (x.heldFrom < x.held.size()) {
        await_(d, true, x.held.size() - x.heldFrom);
        return true;
      }
      relayHeldBuffers().give(std::move(x.held));
      x.held = {};
      x.heldFrom = 0;
      continue;
    }
    if (x.dst->CanFill()) {
      if (!fill_(d, copied)) return true;
      continue;
    }
    const std::span<std::uint8_t> buffer = relayScratch().first(x.readSize);
    const TryResult r = x.src->TryRead(buffer);
    if (r.error) {
      fail_(srcSide, r.error);
      return true;
    }
    if (r.wait) {
      await_(d, false, 0);
      return true;
    }
    if (r.n == 0) {
      sourceEnded_(d);
      return true;
    }
    const TryResult w = x.dst->TryWrite(buffer.first(r.n));
    x.bytes += w.n;
    copied += w.n;
    if (w.error) {
      fail_(dstSide, w.error);
      return true;
    }
    if (w.n < r.n) {
      // The destination does not read: keep what it left, read no more.
      x.held = relayHeldBuffers().take();
      x.held.assign(buffer.begin() + static_cast<std::ptrdiff_t>(w.n),
                    buffer.begin() + static_cast<std::ptrdiff_t>(r.n));
      x.heldFrom = 0;
      await_(d, true, x.held.size());
      return true;
    }
  }
  return false;
}

void streamRelay::sourceEnded_(int d) {
  dirs_[static_cast<std::size_t>(d)].done = true;
  if (d == 0) {
    // Without a half close the computer's end ends the whole flow.
    if (!tunnel_->CloseWrite()) fail_(Side::local, {});
  } else {
    local_->CloseWrite();
  }
}

bool streamRelay::fill_(int d, std::size_t& copied) {
  using TryResult = Conn::TryResult;
  direction& x = dirs_[static_cast<std::size_t>(d)];
  TryResult r;  // the source's last read
  bool read = false;
  const TryResult w = x.dst->TryFill(x.readSize, [&](std::span<std::uint8_t> into) -> std::size_t {
    if (read && (r.wait || r.error || r.n == 0)) return 0;
    read = true;
    r = x.src->TryRead(into);
    return r.error ? 0 : r.n;
  });
  x.bytes += w.n;
  copied += w.n;
  if (w.error) {
    fail_(d == 0 ? Side::tunnel : Side::local, w.error);
    return false;
  }
  if (!read) {
    await_(d, true, x.readSize);  // no room
    return false;
  }
  if (r.error) {
    fail_(d == 0 ? Side::local : Side::tunnel, r.error);
    return false;
  }
  if (r.wait) {
    await_(d, false, 0);
    return false;
  }
  if (r.n == 0) {
    sourceEnded_(d);
    return false;
  }
  return true;
}

void streamRelay::await_(int d, bool write, std::size_t want) {
  direction& x = dirs_[static_cast<std::size_t>(d)];
  std::atomic<bool>& flag = write ? x.awaitingDst : x.awaitingSrc;
  if (flag.exchange(true)) return;
  Conn* c = write ? x.dst : x.src;
  c->Await(write, want, [weak = weak_from_this(), d, write] {
    auto self = weak.lock();
    if (!self) return;
    direction& y = self->dirs_[static_cast<std::size_t>(d)];
    (write ? y.awaitingDst : y.awaitingSrc).store(false);
    self->notice_();
  });
}

void streamRelay::fail_(Side side, const Error& error) {
  if (first_ == Side::none) {
    first_ = side;
    if (side == Side::tunnel) tunnelError_ = error;
  }
  for (auto& x : dirs_) x.done = true;
  abortLocal_();
  tunnel_->Close();
}

void streamRelay::finishIfDone_() {
  if (finished_ || !dirs_[0].done || !dirs_[1].done) return;
  finished_ = true;
  for (auto& x : dirs_) {
    relayHeldBuffers().give(std::move(x.held));
    x.held = {};
  }
  threads_->leave(lane_);
  Ended ended = std::move(ended_);
  ended(End{first_, tunnelError_, dirs_[0].bytes, dirs_[1].bytes});
  for (auto& x : dirs_) x.src = x.dst = nullptr;
  abortLocal_ = nullptr;
  local_.reset();
  tunnel_.reset();
  ended = nullptr;
  self_.reset();
}

}  // namespace orvix::tunnel
