#include "core/tunnel/hybrid_classifier.h"

#include <charconv>

#include "core/tunnel/local_router.h"

namespace orvix::tunnel {

void pathRate::add(std::uint64_t bytes, HybridClock::time_point at) {
  std::lock_guard lock(mu_);
  if (epoch_ == HybridClock::time_point{}) epoch_ = at;
  bytes_ += bytes;
  const auto span = at - epoch_;
  if (span < pathEpoch) return;
  const double rate = double(bytes_) / std::chrono::duration<double>(span).count();
  epoch_ = at;
  bytes_ = 0;
  if (rate >= peak_ || at - peakAt_ > pathPeakHold) {
    peak_ = rate;
    peakAt_ = at;
  }
}

bool pathRate::slow(HybridClock::time_point) const {
  std::lock_guard lock(mu_);
  return peakAt_ != HybridClock::time_point{} && peak_ < pathFastRate;
}

hybridFlowClassifier::hybridFlowClassifier(std::shared_ptr<protocol::QueueGuard> guard)
    : c_(flowclassify::Config{.LearnedBurstWindow = std::chrono::milliseconds(100),
                              .BurstThreshold = -1,
                              .BulkHosts = {},
                              .InteractiveHosts = {}}),
      guard_(std::move(guard)) {}

hybridClassifier::opened hybridFlowClassifier::Open(std::string_view address, std::string_view host,
                                                    HybridClock::time_point at) {
  auto split = splitHostPort(address);
  if (!split) return {};
  const std::string& portText = split->port;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty() ||
      port > 65535)
    return {};
  const auto ip = protocol::IPAddr::Parse(split->host);
  std::string name(host);
  if (!ip && name.empty()) name = split->host;
  const auto d = c_.OnFlowOpen(ip, static_cast<std::uint16_t>(port), name, at);
  bool bulk = d.engine == flowclassify::Engine::U1;
  if (bulk && d.Reason == "learned-concurrent" && d.Group <= 3 && path_.slow(at)) bulk = false;
  return {d.ID, bulk};
}

void hybridFlowClassifier::Bytes(std::uint64_t id, std::uint64_t sent, std::uint64_t received,
                                 HybridClock::time_point at) {
  path_.add(received, at);
  if (received > 0 && guard_) guard_->Delivered(received);
  c_.OnFlowBytes(id, sent, received, at);
}

void hybridFlowClassifier::Close(std::uint64_t id, HybridClock::time_point at) {
  c_.OnFlowClose(id, at);
}

hybridClassifierPtr hybridClassifierWith(std::shared_ptr<protocol::QueueGuard> guard) {
  return std::make_shared<hybridFlowClassifier>(std::move(guard));
}

}  // namespace orvix::tunnel
