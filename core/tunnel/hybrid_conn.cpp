#include "core/tunnel/hybrid_conn.h"

#include <algorithm>

namespace orvix::tunnel {

hybridConn::hybridConn(ConnPtr inner, hybridClassifierPtr classify, std::uint64_t id,
                       std::shared_ptr<hybridSlowPath> path, HybridClock::time_point opened,
                       std::shared_ptr<hybridCounters> total, int engine, bool bulk)
    : inner_(std::move(inner)),
      classify_(std::move(classify)),
      id_(id),
      path_(std::move(path)),
      opened_(opened),
      total_(std::move(total)),
      engine_(engine),
      bulk_(bulk) {}

hybridConn::~hybridConn() {
  releaseBulk();
}

void hybridConn::releaseBulk() {
  if (!bulk_.exchange(false)) return;
  const bool none = --total_->bulk[engine_] == 0;
  if (none) total_->rate[engine_].idle();
  total_->split.closed(engine_, none && total_->bulk[1 - engine_].load() == 0, total_->now());
}

Result<std::size_t> hybridConn::Read(std::span<std::uint8_t> buffer) {
  auto n = inner_->Read(buffer);
  const auto at = total_->now();
  const std::size_t count = n ? n.value() : 0;
  delivered(count, at);
  classify_->Bytes(id_, 0, count, at);
  return n;
}

Result<std::size_t> hybridConn::Write(std::span<const std::uint8_t> bytes) {
  auto n = inner_->Write(bytes);
  classify_->Bytes(id_, n ? n.value() : 0, 0, total_->now());
  return n;
}

Conn::TryResult hybridConn::TryRead(std::span<std::uint8_t> buffer) {
  const TryResult r = inner_->TryRead(buffer);
  if (r.wait && r.n == 0) return r;
  const auto at = total_->now();
  delivered(r.n, at);
  classify_->Bytes(id_, 0, r.n, at);
  return r;
}

Conn::TryResult hybridConn::TryWrite(std::span<const std::uint8_t> bytes) {
  const TryResult r = inner_->TryWrite(bytes);
  if (r.n > 0 || r.error) classify_->Bytes(id_, r.n, 0, total_->now());
  return r;
}

Conn::TryResult hybridConn::TryFill(std::size_t want, const Fill& read) {
  const TryResult r = inner_->TryFill(want, read);
  if (r.n > 0 || r.error) classify_->Bytes(id_, r.n, 0, total_->now());
  return r;
}

void engineRate::add(std::uint64_t n, int flows, int others, HybridClock::time_point at) {
  bytes_ += n;
  if (at.time_since_epoch().count() < due_.load(std::memory_order_relaxed)) return;
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another read is closing the window
  if (flows >= peak_ || at - peakAt_ > engineRatePeakHold) {
    peak_ = flows;
    peakAt_ = at;
  }
  const auto restart = [&] {
    epoch_ = at;
    bytes_ = 0;
    due_ = (at + engineRateWindow).time_since_epoch().count();
  };
  // A window far longer than its length held a pause: start again.
  if (epoch_ == HybridClock::time_point{} || at - epoch_ > 5 * engineRateWindow) {
    warm_ = false;
    restart();
    return;
  }
  if (at - epoch_ < engineRateWindow) return;
  if (others < 1 || flows < peak_ || !warm_) {
    warm_ = warm_ || (others >= 1 && flows >= peak_);
    restart();
    return;
  }
  const double seconds = std::chrono::duration<double>(at - epoch_).count();
  const double sample = double(bytes_.exchange(0)) / seconds / std::max(flows, 1);
  epoch_ = at;
  due_ = (at + engineRateWindow).time_since_epoch().count();
  const bool fresh = rate_ == 0 || at - at_ > engineRateHold;
  rate_ = fresh ? sample : (rate_ + sample) / 2;
  windows_ = fresh ? 1 : windows_ + 1;
  at_ = at;
}

void engineRate::idle() {
  std::lock_guard lock(mu_);
  peak_ = 0;
  warm_ = false;
}

double engineRate::perFlow(HybridClock::time_point at) const {
  std::lock_guard lock(mu_);
  return rate_ > 0 && windows_ >= engineRateWindows && at - at_ <= engineRateHold ? rate_ : 0;
}

void bulkSplit::opened(int engine, HybridClock::time_point at) {
  std::lock_guard lock(mu_);
  if (!open_) {
    open_ = true;
    start_ = at;
    end_[0] = end_[1] = {};
    flows_[0] = flows_[1] = 0;
    bytes_[0] = bytes_[1] = 0;
  }
  ++flows_[engine];
}

bool bulkSplit::alike(const groupRate& a, const groupRate& b) {
  return a.flows == b.flows && std::max(a.bytes, b.bytes) <= 2 * std::min(a.bytes, b.bytes);
}

void bulkSplit::closed(int engine, bool last, HybridClock::time_point at) {
  std::lock_guard lock(mu_);
  if (!open_) return;
  end_[engine] = at;
  if (!last) return;
  open_ = false;
  const int flows = flows_[0] + flows_[1];
  const double seconds = std::chrono::duration<double>(std::max(end_[0], end_[1]) - start_).count();
  const double bytes = double(bytes_[0].load() + bytes_[1].load());
  if (flows < 2 || seconds <= 0 || bytes == 0) return;
  const groupRate group{flows, bytes, bytes / seconds, ++groups_};
  const bool split = flows_[0] > 0 && flows_[1] > 0;
  if (split) {
    learnShare();
    split_ = group;
  } else {
    whole_ = group;
    wholeEngine_ = flows_[0] > 0 ? 0 : 1;
  }
  const groupRate& other = split ? whole_ : split_;
  if (other.seq == 0 || groups_ + 1 - other.seq >= bulkRetryGroups) {
    next_ = !split ? -1 : share_ > 0.5 ? 0 : 1;
    proven_ = false;
  } else if (alike(other, group)) {
    next_ = whole_.rate > split_.rate ? wholeEngine_ : -1;
    proven_ = true;
  } else if (!proven_) {
    next_ = -1;  // a try that proved nothing
  }
}

void bulkSplit::learnShare() {
  double rate[2];
  for (int i = 0; i < 2; ++i) {
    const double seconds = std::chrono::duration<double>(end_[i] - start_).count();
    if (seconds <= 0 || bytes_[i].load() == 0) return;
    rate[i] = double(bytes_[i].load()) / seconds;
  }
  const double taught = rate[0] / (rate[0] + rate[1]);
  share_ = std::clamp(share_ == 0 ? taught : (share_ + taught) / 2, 1.0 / 8, 7.0 / 8);
}

double bulkSplit::share() const {
  std::lock_guard lock(mu_);
  return share_;
}

int bulkSplit::whole() const {
  std::lock_guard lock(mu_);
  return next_;
}

void hybridConn::delivered(std::size_t n, HybridClock::time_point at) {
  if (n < 1) return;
  rx_ += n;
  total_->delivered += n;
  total_->rx[engine_] += n;
  if (bulk_.load()) {
    total_->split.add(engine_, n);
    total_->rate[engine_].add(n, total_->bulk[engine_].load(), total_->bulk[1 - engine_].load(),
                              at);
  }
  if (path_) path_->add(n, at);
  if (firstByte_.load() == 0) {
    std::int64_t expected = 0;
    const std::int64_t waited = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(at - opened_).count());
    firstByte_.compare_exchange_strong(expected, waited);
  }
}

void hybridConn::Close() {
  inner_->Close();
  closed_ = true;
  releaseBulk();
  std::call_once(once_, [&] { classify_->Close(id_, total_->now()); });
}

}  // namespace orvix::tunnel
