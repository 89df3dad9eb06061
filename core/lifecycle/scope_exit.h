#pragma once

// Runs a clean-up step when the scope ends, on every way out including an
// exception. The step must not throw.

#include <utility>

namespace orvix::lifecycle {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F step) : step_(std::move(step)) {}
  ~ScopeExit() { step_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F step_;
};

}  // namespace orvix::lifecycle
