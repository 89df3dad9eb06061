/*
 * Keeps callbacks in a map by id and runs them from advance(), earliest first, with now() set to
 * each one's due time.
 */
#pragma once

// A checkout clock whose time moves only when the test says so.

#include <map>

#include "app/widgets/checkout/checkout_clock.h"

namespace tolvan::testing {

class ManualClock final : public app::CheckoutClock {
 public:
  using Ms = app::CheckoutClock::Ms;
  int schedule(Ms delay, std::function<void()> fn) override {
    due_.emplace(++next_, Entry{now_ + delay, std::move(fn)});
    return next_;
  }
  void cancel(int id) override { due_.erase(id); }
  Ms now() const override { return now_; }
  void advance(Ms by) {
    const Ms until = now_ + by;
    for (;;) {
      auto first = due_.end();
      for (auto it = due_.begin(); it != due_.end(); ++it) {
        // The strict comparison lets the lower id, scheduled first, win a tie.
        if (it->second.at <= until && (first == due_.end() || it->second.at < first->second.at))
          first = it;
      }
      if (first == due_.end()) break;
      now_ = first->second.at;
      auto fn = std::move(first->second.fn);
      // The entry is gone before its callback runs, so the callback may schedule or cancel freely;
      // the next round searches afresh.
      due_.erase(first);
      fn();
    }
    now_ = until;
  }
  std::size_t pending() const { return due_.size(); }

 private:
  struct Entry {
    Ms at;
    std::function<void()> fn;
  };
  Ms now_{0};
  int next_ = 0;
  std::map<int, Entry> due_;
};

}  // namespace tolvan::testing
