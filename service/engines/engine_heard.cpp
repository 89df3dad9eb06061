#include "service/engines/engine_heard.h"

#include <algorithm>

namespace tolvan::service {

namespace {

std::int64_t msBetween(EngineHeard::Clock::time_point from, EngineHeard::Clock::time_point to) {
  return std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count(), 0);
}

}  // namespace

void EngineHeard::Start(Clock::time_point up) {
  up_ = up;
  lastRx_.reset();
  heardAt_.reset();
  askedAt_.reset();
}

EngineHeard::Figures EngineHeard::Observe(Clock::time_point now, const Reading& reading,
                                          std::chrono::milliseconds askAfter) {
  // Bytes that grew since the last reading: the peer spoke after it, at the
  // latest now. The first reading only sets the count to compare with.
  if (lastRx_ && reading.rxBytes != *lastRx_) heardAt_ = now;
  lastRx_ = reading.rxBytes;
  // A handshake the clock puts before the start (whole seconds) is the start's.
  if (reading.handshake) {
    const Clock::time_point at = std::clamp(*reading.handshake, up_, std::max(up_, now));
    if (!heardAt_ || at > *heardAt_) heardAt_ = at;
  }
  if (askedAt_ && heardAt_ && *heardAt_ >= *askedAt_) askedAt_.reset();

  Figures figures;
  figures.upMs = msBetween(up_, now);
  figures.rxBytes = reading.rxBytes;
  figures.txBytes = reading.txBytes;
  if (heardAt_) figures.heardMs = msBetween(*heardAt_, now);
  if (askAfter.count() > 0) {
    const std::int64_t silentMs = figures.heardMs.value_or(figures.upMs);
    if (silentMs > askAfter.count()) {
      figures.ask = true;
      if (!askedAt_) askedAt_ = now;
    }
  }
  if (askedAt_) figures.askedMs = msBetween(*askedAt_, now);
  return figures;
}

std::optional<EngineHeard::Clock::time_point> SteadyFromWall(
    std::int64_t seconds, std::int64_t nanoseconds, EngineHeard::Clock::time_point steadyNow,
    std::chrono::system_clock::time_point wallNow) {
  if (seconds <= 0 && nanoseconds <= 0) return std::nullopt;
  const auto wall = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
  // A time ahead of the wall clock (a clock set back) is taken as now.
  const auto age = std::max(wallNow - wall, std::chrono::system_clock::duration::zero());
  return steadyNow - std::chrono::duration_cast<EngineHeard::Clock::duration>(age);
}

std::string EngineQualityReply(const char* engine, const EngineHeard::Figures& figures,
                               std::int64_t heardEveryMs) {
  // "metrics" (the core's detailed document) is empty: readers take the
  // document for a reading by it.
  std::string out = R"({"live":true,"metrics":"{}","engine":")";
  out += engine;
  out += '"';
  if (heardEveryMs > 0) {
    out += R"(,"up_ms":)" + std::to_string(figures.upMs);
    if (figures.heardMs) out += R"(,"heard_ms":)" + std::to_string(*figures.heardMs);
    out += R"(,"heard_every_ms":)" + std::to_string(heardEveryMs);
    if (figures.askedMs) out += R"(,"asked_ms":)" + std::to_string(*figures.askedMs);
  }
  out += R"(,"rx_bytes":)" + std::to_string(figures.rxBytes);
  out += R"(,"tx_bytes":)" + std::to_string(figures.txBytes);
  out += '}';
  return out;
}

std::string EngineNotRunningReply() {
  return R"({"live":false})";
}

std::string EngineNoFiguresReply() {
  return R"({"figures":false})";
}

}  // namespace tolvan::service
