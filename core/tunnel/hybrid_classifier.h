#pragma once

// The hybrid pool's flow classifier: which TCP flows are bulk (they ride
// the v1 carriers) and which are not. The adapter over the flow classifier
// also measures the path's receive rate, so that a small learned group on
// a slow path stays off v1, and feeds the v1 queue guard the bytes
// delivered.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/protocol/flowclassify/classifier.h"
#include "core/protocol/queue_guard.h"
#include "core/tunnel/hybrid_slow_path.h"

namespace orvix::tunnel {

inline constexpr std::chrono::milliseconds pathEpoch{500};
inline constexpr std::chrono::seconds pathPeakHold{10};
inline constexpr double pathFastRate = 3145728;

class hybridClassifier {
 public:
  virtual ~hybridClassifier() = default;
  struct opened {
    std::uint64_t id = 0;  // 0: not classified
    bool bulk = false;
  };
  // `address` is "host:port".
  virtual opened Open(std::string_view address, std::string_view host,
                      HybridClock::time_point at) = 0;
  virtual void Bytes(std::uint64_t id, std::uint64_t sent, std::uint64_t received,
                     HybridClock::time_point at) = 0;
  virtual void Close(std::uint64_t id, HybridClock::time_point at) = 0;
  // Extra words for the tunnel's hybrid status; none by default.
  virtual std::string JournalFields() const { return {}; }
};
using hybridClassifierPtr = std::shared_ptr<hybridClassifier>;

// The path's best recent receive rate in windows of at least 500 ms.
class pathRate {
 public:
  void add(std::uint64_t bytes, HybridClock::time_point at);
  bool slow(HybridClock::time_point at) const;

 private:
  mutable std::mutex mu_;
  HybridClock::time_point epoch_{}, peakAt_{};
  std::uint64_t bytes_ = 0;
  double peak_ = 0;
};

class hybridFlowClassifier final : public hybridClassifier {
 public:
  explicit hybridFlowClassifier(std::shared_ptr<protocol::QueueGuard> guard);
  opened Open(std::string_view address, std::string_view host, HybridClock::time_point at) override;
  void Bytes(std::uint64_t id, std::uint64_t sent, std::uint64_t received,
             HybridClock::time_point at) override;
  void Close(std::uint64_t id, HybridClock::time_point at) override;

 private:
  flowclassify::Classifier c_;
  pathRate path_;
  std::shared_ptr<protocol::QueueGuard> guard_;
};

// The adapter with the hybrid tunnel's settings; `guard` may be none.
hybridClassifierPtr hybridClassifierWith(std::shared_ptr<protocol::QueueGuard> guard);

}  // namespace orvix::tunnel
