/*
 * Reads the subscriptions list of an account deletion answer, keeping the entries it understands
 * and clearing complete when one is not understood.
 */
#include "app/models/account_deletion_billing.h"

namespace tolvan::models {

AccountDeletionBilling AccountDeletionBilling::fromJson(const Json& object) {
  AccountDeletionBilling billing;
  const Json* list = json::field(object, "subscriptions");
  // Without a list, complete stays false whatever the answer claims, so "nothing listed" is not
  // taken for "nothing renews".
  if (list == nullptr || !list->is_array()) return billing;
  // Read before the loop, which can only lower it: one entry with the renewal "paused" is dropped
  // and makes complete false, while the readable entries stay.
  billing.complete = json::isTrue(object, "complete");
  for (const Json& element : *list) {
    auto provider = json::strictText(element, "provider");
    auto renewal = json::strictText(element, "renewal");
    const bool knownProvider =
        provider == "apple" || provider == "googleplay" || provider == "site";
    const bool knownRenewal = renewal == "on" || renewal == "off" || renewal == "unknown";
    if (element.is_object() && knownProvider && knownRenewal) {
      billing.subscriptions.push_back({*provider, *renewal});
    } else {
      // An entry we cannot read may be one that renews.
      billing.complete = false;
    }
  }
  return billing;
}

}  // namespace tolvan::models
