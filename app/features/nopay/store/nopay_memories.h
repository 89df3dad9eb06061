#pragma once

// Small memories of the running trial in the preferences, each tied to one
// trial id: the last start (without server addresses), the last IPv6 state
// and the last test cart. Every operation swallows its errors.

#include <optional>

#include "app/features/nopay/home/nopay_test_cart.h"
#include "app/features/nopay/models/nopay_api_records.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

class NopayStartMemory {
 public:
  static constexpr const char* kKey = "nopay_start_last";
  static async::Task<> save(NopayStart start);
  static async::Task<std::optional<NopayStart>> load(std::int64_t trialId);
  static async::Task<> clear();
};

struct NopayIpv6Recall {
  NopayIpv6State state;
  std::optional<bool> profile;
  bool operator==(const NopayIpv6Recall&) const = default;
};

class NopayIpv6Memory {
 public:
  static constexpr const char* kKey = "nopay_ipv6_last";
  static async::Task<> save(std::int64_t trialId, NopayIpv6Recall recall);
  static async::Task<std::optional<NopayIpv6Recall>> load(std::int64_t trialId);
  static async::Task<> clear();
};

class NopayTestCartMemory {
 public:
  static constexpr const char* kKey = "nopay_test_cart_last";
  static async::Task<> save(NopayTestCart cart);
  // A cart fresh at `nowMs`.
  static async::Task<std::optional<NopayTestCart>> load(std::int64_t nowMs);
  static async::Task<> clear();
};

}  // namespace tolvan::nopay
