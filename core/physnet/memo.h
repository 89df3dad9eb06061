#pragma once

// A one-value cache with a time to live. The loader runs under the memo's
// lock, so concurrent callers wait for one load instead of starting their own.
//
//   physnet::Memo<Facts> memo;
//   Facts f = memo.Get(Clock::now(), physnet::CacheFor, [] { return readFacts(); });

#include <chrono>
#include <mutex>
#include <utility>

namespace orvix::physnet {

using Clock = std::chrono::steady_clock;

// The time to live of every memo of the engine.
inline constexpr std::chrono::seconds CacheFor{1};

template <class T>
class Memo {
 public:
  // The cached value while less than `ttl` has passed since it was loaded;
  // otherwise the loader's new value, stored with `now` as its load time.
  template <class Loader>
  T Get(Clock::time_point now, Clock::duration ttl, Loader&& loader) {
    std::lock_guard lock(mu);
    // A caller that read the clock before the last load counts as fresh.
    if (loaded && now - at < ttl) return val;
    val = std::forward<Loader>(loader)();
    at = now;
    loaded = true;
    return val;
  }

 private:
  std::mutex mu;  // held while the loader runs
  Clock::time_point at{};
  bool loaded = false;  // `at` is meaningful
  T val{};
};

}  // namespace orvix::physnet
