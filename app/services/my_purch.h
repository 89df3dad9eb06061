#pragma once

// The in-app store as the checkout sees it: the offers it has loaded and the
// purchase of one for a created order. This platform has no store, so the
// default holds no offers and every store path ends where it finds none; a
// test puts in an in-memory store.

#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "platform/async/task.h"

namespace tolvan::services {

struct StoreProductDetails {
  QString id;
  QString displayPrice;
  double rawPrice = 0;
  QString currencyCode;
  QString store;  // "app_store" or "google_play"
};

struct StoreOffer {
  StoreProductDetails product;
  QString priceText;
  QString period;  // ISO 8601, "P1M"
  bool trial = false;
  std::optional<QString> offerId;
  QString basePlanId;
  QString next;
};

// What a purchase is started with: the offer and the name the store keeps
// for the buyer, which ties the store's receipt to the order.
struct StorePurchase {
  StoreOffer offer;
  QString appUserName;
  bool subscribe = false;
};

class StoreBackend {
 public:
  virtual ~StoreBackend() = default;
  virtual std::vector<StoreOffer> offers() const = 0;
  // True once the store took the purchase; false for a cancel.
  virtual async::Task<bool> buy(StorePurchase purchase) = 0;
};

class MyPurch {
 public:
  static MyPurch& instance();
  // None: the platform's, which has no store.
  void setStore(std::shared_ptr<StoreBackend> store);

  std::optional<StoreOffer> offerById(const QString& productId) const;
  static bool isSubscriptionProduct(const QString& productId);
  static bool matchesPurchaseMode(const QString& productId, bool subscribe);
  // The store account token when given, else invoice, client and service joined by "|".
  static QString appUserName(const QString& storeAccountToken, const QString& invoiceId,
                             const QString& clientId, const QString& serviceId);
  async::Task<bool> buy(StorePurchase purchase);

 private:
  std::shared_ptr<StoreBackend> store_;
};

// Months of a store product id ("app.tolvanvpn.purchase.3months" → 3), 0 when none.
int storeProductDurationMonths(const QString& productId);

}  // namespace tolvan::services
