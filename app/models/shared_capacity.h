// A shared order refused for lack of seats: the seats the location has, the
// waiting request for more, and the answer that carries both.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/models/json_read.h"

namespace tolvan::models {

struct SharedCapacity {
  std::int64_t availableNow = 0;  // 0..1000
  std::int64_t maxAvailable = 0;  // availableNow..1000
  bool canGrow = false;
  std::int64_t etaMinutes = 0;  // 0..100000

  static SharedCapacity fromJson(const Json& object);
  bool operator==(const SharedCapacity&) const = default;
};

struct SharedCapacityRequest {
  std::int64_t id = 0;
  std::string state;  // "waiting", "expired", "failed"
  bool ready = false;
  std::int64_t availableNow = 0;
  std::int64_t maxAvailable = 0;
  std::int64_t etaMinutes = 0;

  static SharedCapacityRequest fromJson(const Json& object);
  bool isWaiting() const { return state == "waiting"; }
  bool isReady() const { return isWaiting() && ready; }
  bool isFailed() const { return state == "expired" || state == "failed"; }
  bool operator==(const SharedCapacityRequest&) const = default;
};

struct SharedCapacityAnswer {
  static constexpr const char* kLimited = "shared_capacity_limited";
  static constexpr const char* kPreparing = "shared_capacity_preparing";

  std::string code;
  SharedCapacity capacity;
  std::optional<SharedCapacityRequest> capacityRequest;

  // None unless `body` is an object whose "error_code" is one of the two codes.
  static std::optional<SharedCapacityAnswer> fromResponse(const Json& body);
  // Seats that can be offered now.
  std::int64_t offerable() const {
    return code == kLimited ? capacity.maxAvailable : capacity.availableNow;
  }
  bool operator==(const SharedCapacityAnswer&) const = default;
};

}  // namespace tolvan::models
