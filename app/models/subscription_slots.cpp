#include "app/models/subscription_slots.h"

namespace tolvan::models {
namespace {

// A JSON integer as is, else its text as a decimal integer; 3.5 and "3.0" are 0.
std::int64_t slotWhole(const Json& object, const char* key) {
  const Json* value = json::field(object, key);
  if (value == nullptr || value->is_null()) return 0;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return json::parseDecimal(*json::textOf(*value)).value_or(0);
}

SubscriptionSlots summed(std::vector<SubscriptionSlotSource> kept) {
  SubscriptionSlots out;
  for (const auto& s : kept) {
    out.quantity += s.quantity;
    out.available += s.free;
  }
  out.sources = std::move(kept);
  return out;
}

}  // namespace

SubscriptionSlotSource SubscriptionSlotSource::fromJson(const Json& object) {
  SubscriptionSlotSource s;
  s.vpnTier = json::text(object, "vpn_tier");
  s.managedBy = json::text(object, "managed_by", "gateway");
  s.recurringId = slotWhole(object, "recurring_id");
  s.quantity = slotWhole(object, "quantity");
  s.free = slotWhole(object, "free");
  return s;
}

const SubscriptionSlots& SubscriptionSlots::empty() {
  static const SubscriptionSlots none;
  return none;
}

SubscriptionSlots SubscriptionSlots::fromJson(const Json& object) {
  SubscriptionSlots slots;
  slots.quantity = slotWhole(object, "quantity");
  slots.available = slotWhole(object, "available");
  slots.sources = json::listOf(object, "sources", [](const Json& element) {
    return element.is_object() ? std::optional(SubscriptionSlotSource::fromJson(element))
                               : std::nullopt;
  });
  return slots;
}

SubscriptionSlots SubscriptionSlots::forTier(const std::string& tier, bool server) const {
  if (sources.empty()) return tier == "shared" && !server ? empty() : *this;
  const bool shared = tier == "shared";
  std::vector<SubscriptionSlotSource> kept;
  for (const auto& s : sources) {
    if ((s.vpnTier == "shared") == shared) kept.push_back(s);
  }
  if (kept.size() == sources.size()) return *this;
  return summed(std::move(kept));
}

SubscriptionSlots SubscriptionSlots::withoutStore() const {
  if (sources.empty()) return *this;
  std::vector<SubscriptionSlotSource> kept;
  for (const auto& s : sources) {
    if (s.managedBy != "apple" && s.managedBy != "google") kept.push_back(s);
  }
  if (kept.size() == sources.size()) return *this;
  return summed(std::move(kept));
}

std::optional<SubscriptionSlotSource> SubscriptionSlots::storeSource(
    const std::string& managedBy) const {
  for (const auto& s : sources) {
    if (s.managedBy == managedBy && s.quantity > 0) return s;
  }
  return std::nullopt;
}

std::vector<SubscriptionSlotSource> SubscriptionSlots::withFreeSlots() const {
  std::vector<SubscriptionSlotSource> out;
  for (const auto& s : sources) {
    if (s.free > 0) out.push_back(s);
  }
  return out;
}

int storeOneTimeMaxQuantity(int start, const std::function<bool(int)>& offers) {
  for (int n = start; n >= 2; --n) {
    if (offers(n)) return n;
  }
  return 1;
}

}  // namespace tolvan::models
