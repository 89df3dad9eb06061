#pragma once

// Whether the web checkout may be used, and the payment page handed to the
// user's browser. The app cannot watch that page: callers learn the result
// by reading the account's orders and services again.

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::app {

enum class CheckoutOutcome { success, cancel, closed, external, failed };
QString checkoutOutcomeText(CheckoutOutcome outcome);  // "CheckoutOutcome.external"

struct GatewayContext {
  bool allowed = false;
  QString checkoutCountry;  // upper case; "" when unknown
  bool storeCatalogFailed = false;
  bool operator==(const GatewayContext&) const = default;
};

class GatewayCheckoutAccess {
 public:
  // No store here: the daemon session check answers true, so the gateway is allowed.
  static async::Task<bool> allowed();
  // The account record for checkout, read within 6 s; never fails.
  static async::Task<GatewayContext> context();
  static async::Task<std::optional<bool>> reportBrokenStore(bool unresponsive = false) {
    (void)unresponsive;
    co_return std::nullopt;
  }
};

class CheckoutWindow {
 public:
  // An https address with a host: what a payment page's address must be.
  static bool payable(const QString& address);
  // Whether the last open of this payable address failed only because no
  // browser took it (the payment itself may still be made by hand).
  static bool browserRefused(const QString& address) {
    return !address.isEmpty() && refusedAddress_ == address;
  }
  // `external` once the browser took an https link with a host, else `failed`.
  // The flow, title, prefixes and return arming change nothing here.
  static async::Task<CheckoutOutcome> openPayment(QString url, QString flow,
                                                  QString title = QStringLiteral("TolvanVPN"),
                                                  QStringList successPrefixes = {},
                                                  QStringList cancelPrefixes = {},
                                                  bool armReturn = true);
  static async::Task<CheckoutOutcome> open(QString url, QStringList cancelPrefixes,
                                           QStringList successPrefixes, QString title);

 private:
  static inline QString refusedAddress_;
};

}  // namespace tolvan::app
