#pragma once

// Whether gifts can be bought from this client now, with what the purchase
// page needs: the catalogue, the checkout decision and country, and the
// store offers (none on this platform). Also the share targets of a gift,
// its share text and links, and the deletion of an unpaid gift.

#include <QString>
#include <QUrl>
#include <map>
#include <optional>

#include "app/features/checkout/checkout_route.h"
#include "app/features/gift/gift_records.h"
#include "app/services/store_offer.h"
#include "platform/async/task.h"

namespace tolvan::app {

enum class GiftPurchaseAvailability { available, disabled, catalogUnavailable, channelRestricted };
QString giftPurchaseAvailabilityText(GiftPurchaseAvailability a);  // "GiftPurchaseAvailability.disabled"

using GiftStoreOffers = std::map<std::int64_t, services::StoreOffer>;

struct GiftPurchaseAccessRecord {
  bool allowed = false;
  GiftStoreOffers appleOffers;
  GiftStoreOffers appleSubscriptionOffers;
  GiftPurchaseAvailability availability = GiftPurchaseAvailability::catalogUnavailable;
  std::optional<GiftCatalog> catalog;
  CheckoutDecision checkout;
  QString checkoutCountry;
  GiftStoreOffers googleOffers;
  GiftStoreOffers googleSubscriptionOffers;
};

class GiftPurchaseAccess {
 public:
  static async::Task<GiftPurchaseAccessRecord> check();
  static async::Task<bool> allowed();
  // Step 8 of the check, on its inputs.
  static GiftPurchaseAvailability availabilityOf(const std::optional<GiftCatalog>& catalog,
                                                 bool storeOffersFound,
                                                 const CheckoutDecision& checkout);
};

enum class GiftShareChannel { telegram, whatsapp, viber, signal, sms, email, copyLink, copyCode, qr, system };
QString giftShareWire(GiftShareChannel channel);  // "copy_link", "telegram" …

// Where the two web share targets live; settings of the deployment.
struct GiftShareHosts {
  static inline QString telegram = QStringLiteral("https://t.me");
  static inline QString whatsapp = QStringLiteral("https://wa.me");
};

// The gift's own share text in the UI language (or its only one), with its
// link; else the app's text for the term and link.
QString giftShareText(const Gift& gift, const QString& uiLanguage);
// The share link of a messenger or mail target; none for the others.
std::optional<QUrl> giftShareUri(GiftShareChannel channel, const QString& link,
                                 const QString& subject, const QString& text);

// Reports and deletes an unpaid gift: none on success, else the text to show.
async::Task<std::optional<QString>> deleteUnpaidGift(Gift gift, QString place);

}  // namespace tolvan::app
