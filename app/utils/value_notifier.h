#pragma once

// An observable value: listeners run on every change, in the order added.
// A listener removed while a change is being told (its owner destroyed by an
// earlier listener) is not called again; one added meanwhile first hears the
// next change.

#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace tolvan {

template <typename T>
class ValueNotifier {
 public:
  explicit ValueNotifier(T initial = {}) : value_(std::move(initial)) {}
  ~ValueNotifier() {
    for (Round* r = rounds_.innermost; r; r = r->outer) r->notifierGone = true;
  }

  const T& value() const { return value_; }
  void setValue(T value) {
    if (value == value_) return;
    value_ = std::move(value);
    Round round(rounds_.innermost);
    // Ids only grow: those above `last` were added during this round.
    const int last = lastId_;
    for (auto it = listeners_.begin(); it != listeners_.end() && it->first <= last;) {
      const int id = it->first;
      // Held here so that a listener removing itself outlives its own call.
      const auto fn = it->second;
      (*fn)(value_);
      // A listener may have destroyed the notifier itself.
      if (round.notifierGone) return;
      it = listeners_.upper_bound(id);
    }
  }
  int addListener(std::function<void(const T&)> fn) {
    listeners_[++lastId_] = std::make_shared<const std::function<void(const T&)>>(std::move(fn));
    return lastId_;
  }
  void removeListener(int id) { listeners_.erase(id); }

 private:
  // One notification under way (nested when a listener sets the value again).
  // It leaves the list when it ends, a listener's exception included, unless
  // the notifier (and so the list) is gone.
  struct Round {
    explicit Round(Round*& innermost) : top(innermost), outer(innermost) { top = this; }
    ~Round() {
      if (!notifierGone) top = outer;
    }
    Round(const Round&) = delete;
    Round& operator=(const Round&) = delete;
    Round*& top;
    Round* outer;
    bool notifierGone = false;
  };
  // The rounds under way belong to this object: a copy starts with none.
  struct Rounds {
    Round* innermost = nullptr;
    Rounds() = default;
    Rounds(const Rounds&) {}
    Rounds& operator=(const Rounds&) { return *this; }
  };

  T value_;
  std::map<int, std::shared_ptr<const std::function<void(const T&)>>> listeners_;
  int lastId_ = 0;
  Rounds rounds_;
};

}  // namespace tolvan
