#pragma once

// The pending purchase link, taken by the root application once its
// navigator is ready.

#include "app/features/checkout/purchase_entry.h"
#include "app/utils/value_notifier.h"

namespace tolvan::app {

class PurchaseLinks {
 public:
  static ValueNotifier<std::optional<PendingPurchaseLink>>& pending() {
    static ValueNotifier<std::optional<PendingPurchaseLink>> link{std::nullopt};
    return link;
  }
};

}  // namespace tolvan::app
