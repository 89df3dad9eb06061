/*
 * Reads the answer that refuses a shared order for lack of seats and brings its figures into
 * range. fromResponse checks the error code, then reads the request before settling the capacity,
 * because the request can stand in for a missing capacity and decides whether the preparing code
 * is kept. Capacity and request both take their seats from readSeats, so the same ranges hold for
 * them.
 */
#include "app/models/shared_capacity.h"

#include <algorithm>
#include <cmath>

namespace tolvan::models {
namespace {

// A number by its whole part, anything else by its decimal text.
std::optional<std::int64_t> capacityWhole(const Json& object, const char* key) {
  const Json* value = json::field(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // The range check must precede the cast, which is undefined for a double outside int64. The
    // fraction is cut towards zero: 3.9 gives 3 and -3.9 gives -3.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  return json::parseDecimal(*json::textOf(*value));
}

struct Seats {
  std::int64_t availableNow, maxAvailable, etaMinutes;
};

Seats readSeats(const Json& object) {
  const std::int64_t now =
      std::clamp<std::int64_t>(capacityWhole(object, "available_now").value_or(0), 0, 1000);
  // The clamped current count is both fallback and lower bound, so the maximum cannot fall below
  // it: 5 seats now with a maximum of 3 gives 5 and 5. Since it is at most 1000, the bounds of
  // clamp stay in order.
  const std::int64_t max =
      std::clamp<std::int64_t>(capacityWhole(object, "max_available").value_or(now), now, 1000);
  const std::int64_t eta =
      std::clamp<std::int64_t>(capacityWhole(object, "eta_minutes").value_or(0), 0, 100000);
  return {now, max, eta};
}

}  // namespace

SharedCapacity SharedCapacity::fromJson(const Json& object) {
  const Seats s = readSeats(object);
  return {s.availableNow, s.maxAvailable, json::isTrue(object, "can_grow"), s.etaMinutes};
}

SharedCapacityRequest SharedCapacityRequest::fromJson(const Json& object) {
  const Seats s = readSeats(object);
  // An unreadable id becomes 0, which fromResponse treats as no request to poll.
  return {capacityWhole(object, "id").value_or(0),
          json::text(object, "state"),
          json::isTrue(object, "ready"),
          s.availableNow,
          s.maxAvailable,
          s.etaMinutes};
}

std::optional<SharedCapacityAnswer> SharedCapacityAnswer::fromResponse(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  const std::string code = json::text(body, "error_code");
  if (code != kLimited && code != kPreparing) return std::nullopt;
  std::optional<SharedCapacityRequest> request;
  if (const Json* r = json::field(body, "capacity_request"); r && r->is_object()) {
    request = SharedCapacityRequest::fromJson(*r);
  }
  SharedCapacity capacity;
  if (const Json* c = json::field(body, "capacity"); c && c->is_object()) {
    capacity = SharedCapacity::fromJson(*c);
  } else if (request) {
    // A request does not say whether the location can grow, so that flag is false here.
    capacity = {request->availableNow, request->maxAvailable, false, request->etaMinutes};
  }
  // A preparing answer without a request to poll can only be offered as limited.
  if (code == kPreparing && (!request || request->id <= 0)) {
    // The changed code also switches offerable() from availableNow to maxAvailable.
    return SharedCapacityAnswer{kLimited, capacity, std::nullopt};
  }
  return SharedCapacityAnswer{code, capacity, std::move(request)};
}

}  // namespace tolvan::models
