#include "core/tunnel/egress.h"

#include "core/tunnel/dns_wire.h"

#include <algorithm>

namespace orvix::tunnel {

namespace {

bool within(egressTracker::Clock::time_point at, egressTracker::Clock::time_point now,
            egressTracker::Clock::duration span) {
  return at != egressTracker::Clock::time_point{} && now - at < span;
}

std::int64_t nanos(egressTracker::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

egressTracker::egressTracker(ClockFn clock)
    : now_(clock ? std::move(clock) : ClockFn([] { return Clock::now(); })) {}

void egressTracker::observe(bool v6, bool success) {
  const std::size_t f = v6 ? 1 : 0, o = 1 - f;
  const auto now = now_();
  std::lock_guard lock(mu_);
  if (success) {
    good_[f] = now;
    fail_[f].clear();
    if (down_[f]) {
      down_[f] = false;
      verdict_[f] = false;
    }
    return;
  }
  auto& fails = fail_[f];
  std::erase_if(fails, [&](auto at) { return now - at >= egressWindow; });
  fails.push_back(now);
  if (!down_[f] && !down_[o] && fails.size() >= egressFailThreshold &&
      !within(good_[f], now, egressWindow) && within(good_[o], now, egressWindow)) {
    down_[f] = true;
    lastProbe_[f] = now;
    verdict_[f] = true;
  }
}

bool egressTracker::refuse(bool v6) {
  const std::size_t f = v6 ? 1 : 0;
  if (!verdict_[f].load()) {
    return false;
  }
  const auto now = now_();
  std::lock_guard lock(mu_);
  if (!down_[f]) {
    return false;
  }
  if (now - lastProbe_[f] < egressProbeInterval) {
    ++refused_;
    return true;
  }
  lastProbe_[f] = now;  // this flow goes through as the family's probe
  return false;
}

Result<std::size_t> egressConn::Read(std::span<std::uint8_t> buffer) {
  auto n = inner_->Read(buffer);
  if (n && !answered_.exchange(true)) {
    e_.observe(v6_, true);
  }
  return n;
}

Result<std::vector<std::uint8_t>> egressConn::ReadDatagram() {
  std::vector<std::uint8_t> buffer(65535);
  auto n = Read(buffer);
  if (!n) {
    return n.error();
  }
  buffer.resize(n.value());
  return buffer;
}

std::optional<std::vector<std::uint8_t>> emptyAddressReply(std::span<const std::uint8_t> query,
                                                           std::size_t questionEnd,
                                                           std::uint16_t type) {
  if (questionEnd < 16 || query.size() < questionEnd ||
      ((query[questionEnd - 4] << 8) | query[questionEnd - 3]) != type) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> reply(query.begin(),
                                  query.begin() + static_cast<std::ptrdiff_t>(questionEnd));
  reply[2] = static_cast<std::uint8_t>((query[2] & 0x79) | 0x80);
  reply[3] = 0x80;
  reply[4] = 0;
  reply[5] = 1;
  std::fill(reply.begin() + 6, reply.begin() + 12, 0);
  return reply;
}

std::optional<std::vector<std::uint8_t>> egressEmptyAnswer(const egressTracker* tracker,
                                                           std::span<const std::uint8_t> query) {
  if (tracker == nullptr) {
    return std::nullopt;
  }
  const bool v6 = tracker->verdict(true);
  if (!v6 && !tracker->verdict(false)) {
    return std::nullopt;
  }
  const auto end = dnsQuestionEnd(query);
  if (!end) {
    return std::nullopt;
  }
  return emptyAddressReply(query, *end, v6 ? 28 : 1);
}

Result<std::size_t> egressConn::Write(std::span<const std::uint8_t> bytes) {
  auto n = inner_->Write(bytes);
  if (!n) {
    return n;
  }
  const auto now = nanos(e_.now());
  std::int64_t none = 0;
  firstTx_.compare_exchange_strong(none, now);
  const auto sent = ++sent_;
  if (sent >= egressSilentDatagrams && !answered_.load() &&
      now - firstTx_.load() >= std::chrono::nanoseconds(egressSilentAfter).count() &&
      !reported_.exchange(true)) {
    e_.observe(v6_, false);
  }
  return n;
}

}  // namespace orvix::tunnel
