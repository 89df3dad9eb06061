// The account's subscription slots by source, and the rules of a one-time
// purchase of several slots: how many a store may sell, which place each
// extra slot gets and when the order can list all its places.

#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"

namespace tolvan::models {

struct SubscriptionSlotSource {
  std::string vpnTier;
  std::string managedBy = "gateway";  // "apple", "google" or "gateway"
  std::int64_t recurringId = 0;
  std::int64_t quantity = 0;
  std::int64_t free = 0;

  static SubscriptionSlotSource fromJson(const Json& object);
  bool operator==(const SubscriptionSlotSource&) const = default;
};

struct SubscriptionSlots {
  std::int64_t quantity = 0;
  std::int64_t available = 0;
  std::vector<SubscriptionSlotSource> sources;

  static const SubscriptionSlots& empty();
  static SubscriptionSlots fromJson(const Json& object);

  // The slots of "shared" or "personal"; `server` says the totals came from
  // the server, which then stand when there are no sources to sum.
  SubscriptionSlots forTier(const std::string& tier, bool server) const;
  SubscriptionSlots withoutStore() const;
  std::optional<SubscriptionSlotSource> storeSource(const std::string& managedBy) const;
  std::vector<SubscriptionSlotSource> withFreeSlots() const;
  bool operator==(const SubscriptionSlots&) const = default;
};

// The largest n from `start` down to 2 that the store offers one-time, else 1.
int storeOneTimeMaxQuantity(int start, const std::function<bool(int)>& offers);

// The place of each slot of a one-time order of `quantity`: the order's own
// places (or `fallback` when it has none) first, then the picked extras, with
// gaps left absent. Empty for a single slot.
template <class T>
std::vector<std::optional<T>> oneTimeSlotPlaces(const std::vector<T>& locations, int quantity,
                                                const std::vector<std::optional<T>>& extras,
                                                const T& fallback) {
  const std::vector<T> base = locations.empty() ? std::vector<T>{fallback} : locations;
  std::vector<std::optional<T>> out;
  if (quantity <= 1) return out;
  const std::size_t q = static_cast<std::size_t>(quantity);
  for (std::size_t i = 0; i < std::min(q, base.size()); ++i) out.emplace_back(base[i]);
  for (std::size_t i = 0; i + base.size() < q; ++i) {
    out.push_back(i < extras.size() ? extras[i] : std::nullopt);
  }
  return out;
}

template <class T>
int oneTimeSlotsMissing(const std::vector<std::optional<T>>& places) {
  return static_cast<int>(std::count(places.begin(), places.end(), std::nullopt));
}

// All places of the order, or empty while one of them is still to be picked.
template <class T>
std::vector<T> oneTimeOrderLocations(const std::vector<T>& locations, int quantity,
                                     const std::vector<std::optional<T>>& extras,
                                     const T& fallback) {
  std::vector<T> out;
  for (const auto& place : oneTimeSlotPlaces(locations, quantity, extras, fallback)) {
    if (!place) return {};
    out.push_back(*place);
  }
  return out;
}

// The picked extras that still fit after the quantity changed.
template <class T>
std::vector<T> oneTimeExtrasFor(const std::vector<T>& picked, int locationCount, int quantity) {
  const int extra = quantity - std::max(locationCount, 1);
  if (extra < 1) return {};
  if (static_cast<std::size_t>(extra) < picked.size()) {
    return std::vector<T>(picked.begin(), picked.begin() + extra);
  }
  return picked;
}

}  // namespace tolvan::models
