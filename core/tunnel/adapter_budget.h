#pragma once

// The adapter side's byte budget: bytes are taken at once or refused, and
// every refusal is counted by the reason its requester gave.

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace orvix::tunnel {

enum class BudgetReason : std::uint8_t {
  Unspecified = 0,
  FlowAdmission = 1,
  TCPGrowth = 2,
  TCPStaging = 3,
  UDPIngress = 4,
  UDPStaging = 5,
  UDPFallback = 6,
  OutputQueue = 7,
};
inline constexpr std::size_t kBudgetReasonCount = 8;
// The report name of a reason number; 8 and above count as "other".
std::string_view budgetReasonName(std::size_t reason);

struct BudgetDenials {
  std::uint64_t Capacity = 0;
  std::uint64_t Canceled = 0;
  std::uint64_t Deadline = 0;
  std::uint64_t Closed = 0;
  std::uint64_t Waits = 0;
  std::uint64_t Waiting = 0;
  friend bool operator==(const BudgetDenials&, const BudgetDenials&) = default;
};

class AdapterBudget {
 public:
  explicit AdapterBudget(std::uint64_t limit) : limit_(limit) {}

  bool tryReason(std::uint64_t n, BudgetReason reason);
  // Returning more than is held is a bookkeeping fault of the caller: it is
  // counted, `used` is clamped at zero and the budget goes on (the process
  // is the app: it must not end over it).
  void release(std::uint64_t n);
  void close();
  std::array<BudgetDenials, kBudgetReasonCount> denialStats() const;

  std::uint64_t used() const;
  std::uint64_t peak() const;
  std::uint64_t refusals() const;
  std::uint64_t overReleases() const;

 private:
  mutable std::mutex mu_;
  const std::uint64_t limit_;
  std::uint64_t used_ = 0;
  std::uint64_t peak_ = 0;
  std::uint64_t refusals_ = 0;
  std::uint64_t overReleases_ = 0;
  std::array<BudgetDenials, kBudgetReasonCount> reasons_{};
  bool closed_ = false;
};

}  // namespace orvix::tunnel
