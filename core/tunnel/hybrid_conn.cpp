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
  if (bulk_.exchange(false)) --total_->bulk[engine_];
}

Result<std::size_t> hybridConn::Read(std::span<std::uint8_t> buffer) {
  auto n = inner_->Read(buffer);
  const auto at = HybridClock::now();
  const std::size_t count = n ? n.value() : 0;
  delivered(count, at);
  classify_->Bytes(id_, 0, count, at);
  return n;
}

Result<std::size_t> hybridConn::Write(std::span<const std::uint8_t> bytes) {
  auto n = inner_->Write(bytes);
  classify_->Bytes(id_, n ? n.value() : 0, 0, HybridClock::now());
  return n;
}

Conn::TryResult hybridConn::TryRead(std::span<std::uint8_t> buffer) {
  const TryResult r = inner_->TryRead(buffer);
  if (r.wait && r.n == 0) return r;
  const auto at = HybridClock::now();
  delivered(r.n, at);
  classify_->Bytes(id_, 0, r.n, at);
  return r;
}

Conn::TryResult hybridConn::TryWrite(std::span<const std::uint8_t> bytes) {
  const TryResult r = inner_->TryWrite(bytes);
  if (r.n > 0 || r.error) classify_->Bytes(id_, r.n, 0, HybridClock::now());
  return r;
}

Conn::TryResult hybridConn::TryFill(std::size_t want, const Fill& read) {
  const TryResult r = inner_->TryFill(want, read);
  if (r.n > 0 || r.error) classify_->Bytes(id_, r.n, 0, HybridClock::now());
  return r;
}

void hybridConn::delivered(std::size_t n, HybridClock::time_point at) {
  if (n < 1) return;
  rx_ += n;
  total_->delivered += n;
  total_->rx[engine_] += n;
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
  std::call_once(once_, [&] { classify_->Close(id_, HybridClock::now()); });
}

}  // namespace orvix::tunnel
