#pragma once

// The web gateway's trial offer as the home page's full-screen welcome shows
// it, and the account's "not now" for that welcome. The deferral lives in
// memory for one account revision: another account, or a restart, ends it.

#include <QMetaType>
#include <QString>
#include <optional>

#include "app/models/gateway_trial_offer.h"
#include "app/models/json_read.h"
#include "platform/async/task.h"

namespace tolvan::app {

using models::GatewayTrialOffer;

// Only "IR": such a country pays once, in crypto, instead of a trial.
bool isCryptoOnlyCheckoutCountry(const QString& code);

struct TrialOffer {
  GatewayTrialOffer offer;
  QString checkoutCountry;
  QString productId() const;    // "gateway.subscription.12m"
  QString period() const;       // "P12M"
  QString price() const;        // "4.99 USD"
  QString fingerprint() const;  // "gateway|12|4.99 USD|2026-01-01"
  bool cryptoOnly() const { return isCryptoOnlyCheckoutCountry(checkoutCountry); }
  TrialOffer withCheckoutCountry(QString country) const { return {offer, std::move(country)}; }
  bool operator==(const TrialOffer&) const = default;
};

class TrialWelcome {
 public:
  // The offer of the welcome window; none when signed out, not offered or not loadable.
  static async::Task<std::optional<TrialOffer>> loadWindowOffer();
  // The offer for a term (none: the server's default) on the subscription page.
  static async::Task<std::optional<TrialOffer>> loadOffer(std::optional<int> termMonths);
  // Remembers the current account revision as put off, and answers it.
  static int markDeferred();
  static bool deferred();
  static void resetForTesting() { deferredAt_.reset(); }

 private:
  // The account record for checkout (6 s at most; slower or failed reads
  // leave it unknown), then the server's offer.
  static async::Task<std::optional<TrialOffer>> load(bool window, std::optional<int> termMonths);
  static inline std::optional<int> deferredAt_;
};

// The offer's product id, period, price and fingerprint, as the trial events carry them.
nlohmann::ordered_json trialOfferEventFields(const TrialOffer& offer);
// "store_period_month" for one month, else "store_period_months" with the count.
QString trialPeriodLabel(const QString& period);
// "store_trial_then" with the price and the period's label.
QString trialRenewalText(const TrialOffer& offer);
// The gateway wording with the first charge's date; the store's without an offer.
QString trialCancelText(const std::optional<TrialOffer>& offer);
// "trial_terms_then_gateway" with price, period and date.
QString trialTermsText(const TrialOffer& offer);
// The cabinet's active services on the site (or the store's subscriptions
// page without an offer), in the browser; completes once handed over.
async::Task<> manageTrialSubscription(std::optional<TrialOffer> offer);
// The store's subscription management page, the same setting as the trial notice's.
inline const QString kStoreSubscriptionsUrl =
    QStringLiteral("https://apps.apple.com/account/subscriptions");

}  // namespace tolvan::app

// A page opened for a trial receives its offer as a QVariant.
Q_DECLARE_METATYPE(tolvan::app::TrialOffer)
