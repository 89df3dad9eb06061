#pragma once

// An observable value: listeners run on every change, in the order added.

#include <functional>
#include <map>
#include <utility>

namespace tolvan {

template <typename T>
class ValueNotifier {
 public:
  explicit ValueNotifier(T initial = {}) : value_(std::move(initial)) {}

  const T& value() const { return value_; }
  void setValue(T value) {
    if (value == value_) return;
    value_ = std::move(value);
    auto snapshot = listeners_;
    for (auto& [id, fn] : snapshot) fn(value_);
  }
  int addListener(std::function<void(const T&)> fn) {
    listeners_[++lastId_] = std::move(fn);
    return lastId_;
  }
  void removeListener(int id) { listeners_.erase(id); }

 private:
  T value_;
  std::map<int, std::function<void(const T&)>> listeners_;
  int lastId_ = 0;
};

}  // namespace tolvan
