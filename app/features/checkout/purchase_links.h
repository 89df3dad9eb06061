#pragma once

// The pending purchase link, taken by the root application once its
// navigator is ready, and the purchase links the app-link intake offers it.

#include <QUrl>

#include "app/features/checkout/purchase_entry.h"
#include "app/utils/value_notifier.h"

namespace tolvan::app {

// The entry of a purchase link: the app scheme with the host "buy" or
// "order", or an https link to the cabinet ("account-page": its root with
// "resume_invoice", "active-services" or "order") on one of the service's
// own hosts. None for any other link.
std::optional<PurchaseEntry> purchaseEntryFromUri(const std::optional<QUrl>& uri);

enum class UpsellAlt { trial, personal };
// The query's "alt": "trial" or "personal", trimmed and case-blind.
std::optional<UpsellAlt> upsellAltOf(const std::optional<QUrl>& uri);

// A link's query value as a browser form reads it: the first one of the key,
// decoded, with plus signs as blanks; none when the key is absent.
std::optional<QString> linkQueryValue(const QUrl& uri, const QString& key);

class PurchaseLinks {
 public:
  static ValueNotifier<std::optional<PendingPurchaseLink>>& pending() {
    static ValueNotifier<std::optional<PendingPurchaseLink>> link{std::nullopt};
    return link;
  }
  // Publishes the link's entry when it is a purchase link; a newer link
  // replaces one not yet taken.
  static bool consider(const std::optional<QUrl>& uri, const QString& entrySource);
};

}  // namespace tolvan::app
