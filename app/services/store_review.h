#pragma once

// The store review prompt's gate: a moment check that must answer true
// before a prompt is shown. The page that installs it removes it only while
// it is still its own, since a newer page may have replaced it.

#include <functional>

namespace tolvan::services {

class StoreReview {
 public:
  static StoreReview& instance() {
    static StoreReview review;
    return review;
  }

  void setMomentCheck(const void* owner, std::function<bool()> check) {
    owner_ = owner;
    check_ = std::move(check);
  }
  void clearMomentCheck(const void* owner) {
    if (owner_ != owner) return;
    owner_ = nullptr;
    check_ = nullptr;
  }
  // Without a check no moment is right.
  bool momentOk() const { return check_ && check_(); }
  bool installedBy(const void* owner) const { return check_ && owner_ == owner; }

 private:
  StoreReview() = default;
  const void* owner_ = nullptr;
  std::function<bool()> check_;
};

}  // namespace tolvan::services
