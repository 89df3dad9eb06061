/*
 * Loads the gateway's trial offer and words it for the pages that show it. loadWindowOffer() and
 * loadOffer() share load(), which lets the account record rule the offer out before the server is
 * asked. The text functions work only from the resulting TrialOffer, or from its absence. The "not
 * now" is an account revision in deferredAt_, compared with the current one at each question.
 */
#include "app/features/checkout/trial_welcome.h"

#include <QDebug>

#include "app/features/checkout/checkout_limit.h"
#include "app/localization/app_language.h"
#include "app/localization/translations.h"
#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"
#include "app/services/outbound_links.h"
#include "app/services/site_endpoint.h"
#include "app/services/trial_offer_analytics.h"

namespace tolvan::app {

bool isCryptoOnlyCheckoutCountry(const QString& code) {
  return code.trimmed().toUpper() == QLatin1String("IR");
}

QString TrialOffer::productId() const {
  return QStringLiteral("gateway.subscription.%1m").arg(offer.months);
}
QString TrialOffer::period() const {
  return QStringLiteral("P%1M").arg(offer.months);
}
QString TrialOffer::price() const {
  return offer.price + QLatin1Char(' ') + offer.currency;
}
QString TrialOffer::fingerprint() const {
  // Price and date go in with one call, which fills both places in a single pass, so a percent
  // sign in the price text is not taken for a place marker.
  return QStringLiteral("gateway|%1|%2|%3").arg(offer.months).arg(price(), offer.firstCharge);
}

async::Task<std::optional<TrialOffer>> TrialWelcome::loadWindowOffer() {
  co_return co_await load(true, std::nullopt);
}

async::Task<std::optional<TrialOffer>> TrialWelcome::loadOffer(std::optional<int> termMonths) {
  co_return co_await load(false, termMonths);
}

async::Task<std::optional<TrialOffer>> TrialWelcome::load(bool window,
                                                          std::optional<int> termMonths) {
  using services::MyAPI;
  if (!MyAPI::auth()) co_return std::nullopt;
  std::optional<models::AccountInfo> account;
  auto read = withinLimit(MyAPI::getAccountInfo(nullptr, true), std::chrono::seconds(6));
  const auto info = co_await std::move(read);
  if (info && info->isSuccess() && info->data) account = *info->data;
  // Only a record that was read can refuse. After a slow or failed read the account is unknown,
  // and the server's answer decides alone.
  if (account && !account->trialAtCheckout) co_return std::nullopt;
  // The window flag concerns the welcome window; the subscription page's offer ignores it.
  if (window && account && !account->trialOfferWindow) co_return std::nullopt;
  // An unknown account gives an empty country, for which cryptoOnly() is false.
  const QString country =
      account ? QString::fromStdString(account->checkoutCountry).trimmed().toUpper() : QString();
  auto offer = co_await services::MyAPI::gatewayTrialOffer(termMonths);
  // Detached, so the offer does not wait for the events; it runs without an offer too.
  async::detach(services::TrialOfferAnalytics::flush());
  if (!offer) co_return std::nullopt;
  co_return TrialOffer{*offer, country};
}

QString trialPeriodLabel(const QString& period) {
  // "P12M" becomes "12" and takes the plural key, "P1M" becomes "1" and takes the singular. Text
  // without these letters passes through unchanged.
  QString months = period;
  if (months.startsWith(QLatin1Char('P'))) months.remove(0, 1);
  if (months.endsWith(QLatin1Char('M'))) months.chop(1);
  if (months == QLatin1String("1")) return tr(QStringLiteral("store_period_month"));
  return tr(QStringLiteral("store_period_months"), {{QStringLiteral("months"), months}});
}

nlohmann::ordered_json trialOfferEventFields(const TrialOffer& offer) {
  nlohmann::ordered_json fields;
  // An ordered object keeps the fields in the order they are added.
  fields["product_id"] = offer.productId().toStdString();
  fields["period"] = offer.period().toStdString();
  fields["price"] = offer.price().toStdString();
  fields["fingerprint"] = offer.fingerprint().toStdString();
  return fields;
}

QString trialRenewalText(const TrialOffer& offer) {
  return tr(QStringLiteral("store_trial_then"),
            {{QStringLiteral("price"), offer.price()},
             {QStringLiteral("period"), trialPeriodLabel(offer.period())}});
}

QString trialCancelText(const std::optional<TrialOffer>& offer) {
  // The store's wording is used here with an empty date, since only an offer carries one.
  if (!offer)
    return tr(QStringLiteral("trial_welcome_cancel_apple"), {{QStringLiteral("date"), QString()}});
  // An offer without its first charge date still says when to cancel.
  if (offer->offer.firstCharge.trimmed().isEmpty())
    return tr(QStringLiteral("trial_welcome_cancel_gateway_undated"));
  return tr(QStringLiteral("trial_welcome_cancel_gateway"),
            {{QStringLiteral("date"), offer->offer.firstCharge}});
}

QString trialTermsText(const TrialOffer& offer) {
  if (offer.offer.firstCharge.trimmed().isEmpty())
    return tr(QStringLiteral("trial_terms_then_gateway_undated"),
              {{QStringLiteral("price"), offer.price()},
               {QStringLiteral("period"), trialPeriodLabel(offer.period())}});
  return tr(QStringLiteral("trial_terms_then_gateway"),
            {{QStringLiteral("price"), offer.price()},
             {QStringLiteral("period"), trialPeriodLabel(offer.period())},
             {QStringLiteral("date"), offer.offer.firstCharge}});
}

// The offer is taken by value, so the coroutine owns it. Only its presence matters here: it
// chooses between the site and the store.
async::Task<> manageTrialSubscription(std::optional<TrialOffer> offer) {
  const QString address =
      offer ? services::SiteEndpoint::url(websiteLocalePrefix(Translations::instance().locale()) +
                                          QStringLiteral("/account-page/active-services"))
            : kStoreSubscriptionsUrl;
  co_await launchUrl(address, LaunchMode::externalApplication);
}

int TrialWelcome::markDeferred() {
  deferredAt_ = services::MyAPI::accountRevision().value();
  return *deferredAt_;
}

// Nothing has to clear the deferral: put off at revision 7, it stops counting as soon as the
// revision is 8.
bool TrialWelcome::deferred() {
  return deferredAt_ && *deferredAt_ == services::MyAPI::accountRevision().value();
}

}  // namespace tolvan::app
