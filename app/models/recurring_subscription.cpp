/*
 * Fills a RecurringSubscription from one JSON object and answers the questions that need several
 * of its fields. fromJson starts from the struct's defaults and overwrites field by field, so a
 * value that is no object gives a default record. The query methods read only the stored fields,
 * so they can be called in any order.
 */
#include "app/models/recurring_subscription.h"

#include <algorithm>

namespace tolvan::models {

namespace {
// Makes an empty text the same as a missing one, so callers test only whether the optional is set.
std::optional<std::string> nonEmptyText(const Json& o, const char* key) {
  auto t = json::optionalText(o, key);
  if (t && t->empty()) return std::nullopt;
  return t;
}
bool flag(const Json& o, const char* key) {
  return json::isTrue(o, key);
}
}  // namespace

RecurringSubscription RecurringSubscription::fromJson(const Json& o) {
  RecurringSubscription r;
  if (!o.is_object()) return r;
  r.id = json::integer(o, "id", 0);
  r.provider = json::text(o, "provider");
  r.paymentMethod = json::text(o, "payment_method");
  r.status = json::text(o, "status");
  r.termMonths = json::integer(o, "term_months", 0);
  r.quantity = json::integer(o, "quantity", 0);
  if (const Json* p = json::present(o, "pending_quantity")) r.pendingQuantity = json::integerOf(*p);
  r.unitAmount = json::text(o, "unit_amount");
  r.totalAmount = json::text(o, "total_amount");
  r.currency = json::text(o, "currency", "USD");
  // The default above covers a missing currency; this covers an explicit empty one.
  if (r.currency.empty()) r.currency = "USD";
  r.currentPeriodEnd = nonEmptyText(o, "current_period_end");
  r.cancelAtPeriodEnd = flag(o, "cancel_at_period_end");
  r.serviceId = nonEmptyText(o, "service_id");
  r.usedSlots = json::integer(o, "used_slots", 0);
  r.canResume = flag(o, "can_resume");
  r.canChangeQuantity = flag(o, "can_change_quantity");
  // An explicit empty word stays: such a subscription counts as store-billed.
  r.managedBy = json::text(o, "managed_by", "gateway");
  r.manageUrl = nonEmptyText(o, "manage_url");
  r.serviceIds = json::textList(o, "service_ids");
  r.canCancel = flag(o, "can_cancel");
  r.awaitingConfirmation = flag(o, "awaiting_confirmation");
  r.reference = nonEmptyText(o, "reference");
  r.freeSlots = json::integer(o, "free_slots", 0);
  r.trialUntil = nonEmptyText(o, "trial_until");
  r.onTrial = flag(o, "on_trial");
  r.canPayRenewal = flag(o, "can_pay_renewal");
  r.renewalServiceId = nonEmptyText(o, "renewal_service_id");
  r.vpnTier = json::text(o, "vpn_tier", "personal");
  r.resubscribeRequired = flag(o, "resubscribe_required");
  r.resubscribeState = nonEmptyText(o, "resubscribe_state");
  r.resubscribeChargeAt = nonEmptyText(o, "resubscribe_charge_at");
  r.resubscribeChargeNow = flag(o, "resubscribe_charge_now");
  r.accessUntil = nonEmptyText(o, "access_until");
  return r;
}

// Only a gateway subscription of the one provider qualifies, and only while it is active or past
// due. A missing state counts like "needed"; any word other than the two here means no
// confirmation is asked for.
bool RecurringSubscription::needsPaymentConfirmation() const {
  const std::string state = resubscribeState.value_or("");
  return resubscribeRequired && provider == "payssion" && !isStoreManaged() && isActive() &&
         (state.empty() || state == "needed" || state == "started");
}

bool RecurringSubscription::pointsAt(const std::string& id) const {
  // An unset optional equals no text, so an empty `id` does not match a missing service.
  if (serviceId == id || renewalServiceId == id) return true;
  return std::find(serviceIds.begin(), serviceIds.end(), id) != serviceIds.end();
}

}  // namespace tolvan::models
