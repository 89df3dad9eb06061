#include "core/tunnel/datagram_relay.h"

#include <vector>

namespace orvix::tunnel {

datagramRelay::datagramRelay(ConnPtr local, ConnPtr tunnel, std::shared_ptr<flowWorkers> workers,
                             Timings timings, std::function<void()> ended)
    : local_(std::move(local)),
      tunnel_(std::move(tunnel)),
      workers_(std::move(workers)),
      timings_(timings),
      ended_(std::move(ended)) {
  sides_[0].src = sides_[1].dst = local_.get();
  sides_[0].dst = sides_[1].src = tunnel_.get();
}

bool datagramRelay::start(ConnPtr local, ConnPtr tunnel, std::shared_ptr<flowWorkers> workers,
                          Timings timings, const Starter& thread, std::function<void()> ended) {
  std::shared_ptr<datagramRelay> r(
      new datagramRelay(std::move(local), std::move(tunnel), workers, timings, std::move(ended)));
  const std::weak_ptr<datagramRelay> weak = r;
  // Reads of a watched side never wait: its deadline stays in the past.
  const auto past = ConnClock::now();
  for (int d = 0; d < 2; ++d) {
    side& s = r->sides_[d];
    // Counted as noticed already: the first drain below may find datagrams
    // that came before the notices were set (the association's first).
    r->pending_->count[d] = 1;
    s.watched = s.src->NotifyReadable(
        [weak, pending = r->pending_, workers, d] { notice_(weak, pending, workers, d); });
    if (s.watched) s.src->SetReadDeadline(past);
  }
  for (int d = 0; d < 2; ++d) {
    if (!r->sides_[d].watched || workers->post([r, d] { r->drain_(d); })) continue;
    for (auto& s : r->sides_)
      if (s.watched) s.src->NotifyReadable(nullptr);
    r->over_ = true;  // its end is the caller's
    return false;
  }
  r->armIdle_();
  for (int d = 0; d < 2; ++d) {
    if (r->sides_[d].watched) continue;
    thread([r, d] {
      const side& s = r->sides_[d];
      pumpDatagrams(*s.dst, *s.src, r->activity_, r->timings_.idle, r->timings_.writeLimit);
      r->end_();
    });
  }
  return true;
}

void datagramRelay::notice_(const std::weak_ptr<datagramRelay>& weak,
                            const std::shared_ptr<pendingNotices>& pending,
                            const std::shared_ptr<flowWorkers>& workers, int direction) {
  // The drain that runs, or is queued, takes this notice too.
  if (pending->count[direction].fetch_add(1) != 0) return;
  // Only the weak reference goes into the job: the notice may come under a
  // lock of the side's, where the relay's end (closing its sides) must not run.
  workers->post([weak, direction] {
    if (auto r = weak.lock()) r->drain_(direction);
  });
}

void datagramRelay::drain_(int direction) {
  const side& s = sides_[direction];
  thread_local std::vector<std::uint8_t> buffer(65535);
  for (;;) {
    const int seen = pending_->count[direction].load();
    bool caughtUp = false;
    for (int i = 0; i < kBurst && !caughtUp; ++i) {
      if (over_.load()) return;
      auto n = s.src->Read(buffer);
      if (!n) {
        if (!IsTimeout(n.error())) {
          end_();
          return;
        }
        caughtUp = true;
        continue;
      }
      activity_.touch();
      s.dst->SetWriteDeadline(ConnClock::now() + timings_.writeLimit);
      auto w = s.dst->Write({buffer.data(), n.value()});
      if (!w || w.value() < n.value()) {
        end_();
        return;
      }
    }
    if (!caughtUp) {
      // A whole burst: more may wait, behind the other flows' work.
      if (!workers_->post([self = shared_from_this(), direction] { self->drain_(direction); }))
        end_();
      return;
    }
    // Notices that came during the reads may be for datagrams after them.
    int expected = seen;
    if (pending_->count[direction].compare_exchange_strong(expected, 0)) return;
  }
}

void datagramRelay::armIdle_() {
  idleDeadline_ = workers_->at(activity_.last() + timings_.idle, [self = shared_from_this()] {
    if (self->over_.load()) return;
    if (ConnClock::now() >= self->activity_.last() + self->timings_.idle) {
      self->end_();
    } else {
      self->armIdle_();
    }
  });
}

void datagramRelay::end_() {
  if (over_.exchange(true)) return;
  for (auto& s : sides_)
    if (s.watched) s.src->NotifyReadable(nullptr);
  workers_->cancel(idleDeadline_.load());
  local_->Close();
  tunnel_->Close();
  if (ended_) ended_();
}

}  // namespace orvix::tunnel
