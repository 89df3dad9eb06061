/*
 * Chooses the label for a plan offer from the optional upsell data, and for the personal plan also
 * the purchase entry behind it. Labels fall back to a text without a price when no sum is known.
 */
#include "app/features/links/free_personal_offer.h"

#include "app/localization/translations.h"

namespace tolvan::app {

PurchaseEntry PersonalOffer::entry() const {
  PurchaseEntry e;
  e.tab = PurchaseTab::personal;
  e.trial = trial;
  e.resumeUnpaid = true;
  e.renew = false;
  e.freeRoute = true;
  e.order = true;
  return e;
}

PersonalOffer personalOfferFor(const std::optional<models::FreeUpsell>& upsell,
                               std::optional<UpsellAlt> alt) {
  // With a trial available but another alternative asked for, this is skipped and the price label
  // is used, with trial false. Asking for a trial that is unavailable ends there too.
  if (upsell && upsell->trialAvailable && (!alt || *alt == UpsellAlt::trial))
    return {tr(QStringLiteral("free_period_cta_personal_trial")), true};
  if (upsell)
    if (const auto price = upsell->personalMonthSum())
      return {tr(QStringLiteral("free_period_cta_personal_price"),
                 {{QStringLiteral("price"), QString::fromStdString(*price)}}),
              false};
  return {tr(QStringLiteral("free_period_cta_personal")), false};
}

QString sharedOfferLabel(const std::optional<models::FreeUpsell>& upsell) {
  if (upsell)
    if (const auto price = upsell->sharedYearSum())
      return tr(QStringLiteral("free_period_cta_shared_year"),
                {{QStringLiteral("price"), QString::fromStdString(*price)}});
  return tr(QStringLiteral("free_period_cta_shared"));
}

}  // namespace tolvan::app
