#pragma once

// The pending purchase link, taken by the root application once its
// navigator is ready, and the purchase links the app-link intake offers it.

#include <QUrl>

#include "app/features/checkout/purchase_entry.h"
#include "app/utils/value_notifier.h"

namespace tolvan::app {

// The entry of a purchase link: the app scheme with the host "buy" or
// "order", or a "/buy" or "/order" path on the service's own web hosts; its
// query may name "tab" (personal, shared, free), "term" (months), "promo"
// and "trial" ("1"). None for any other link.
std::optional<PurchaseEntry> purchaseEntryFromUri(const QUrl& uri);

class PurchaseLinks {
 public:
  static ValueNotifier<std::optional<PendingPurchaseLink>>& pending() {
    static ValueNotifier<std::optional<PendingPurchaseLink>> link{std::nullopt};
    return link;
  }
  // Publishes the link's entry when it is a purchase link.
  static bool consider(const QUrl& uri, const QString& entrySource);
};

}  // namespace tolvan::app
