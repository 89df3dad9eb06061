#include "core/tunnel/adapter_budget.h"

#include "core/log/logger.h"

namespace orvix::tunnel {

std::string_view budgetReasonName(std::size_t reason) {
  static constexpr std::array<std::string_view, kBudgetReasonCount> names = {
      "other",       "flow",        "tcp_growth",   "tcp_staging",
      "udp_ingress", "udp_staging", "udp_fallback", "output_queue"};
  return reason < names.size() ? names[reason] : names[0];
}

bool AdapterBudget::tryReason(std::uint64_t n, BudgetReason reason) {
  std::lock_guard lock(mu_);
  if (!closed_ && limit_ - used_ >= n) {
    used_ += n;
    peak_ = std::max(peak_, used_);
    return true;
  }
  ++refusals_;
  auto index = static_cast<std::size_t>(reason);
  auto& record = reasons_[index < kBudgetReasonCount ? index : 0];
  if (closed_) {
    ++record.Closed;
  } else {
    ++record.Capacity;
  }
  return false;
}

void AdapterBudget::release(std::uint64_t n) {
  bool over = false;
  {
    std::lock_guard lock(mu_);
    if (n > used_) {
      over = true;
      ++overReleases_;
      used_ = 0;
    } else {
      used_ -= n;
    }
  }
  if (over) {
    log::Print("ORVIX adapter budget double release");
  }
}

void AdapterBudget::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

std::array<BudgetDenials, kBudgetReasonCount> AdapterBudget::denialStats() const {
  std::lock_guard lock(mu_);
  return reasons_;
}

std::uint64_t AdapterBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::uint64_t AdapterBudget::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

std::uint64_t AdapterBudget::refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

std::uint64_t AdapterBudget::overReleases() const {
  std::lock_guard lock(mu_);
  return overReleases_;
}

}  // namespace orvix::tunnel
