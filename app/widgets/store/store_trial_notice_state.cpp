/*
 * Turns one store offer into the texts under it, with trial() as the switch that moves title,
 * price line and disclosure together between trial and plain paid wording.
 */
#include "app/widgets/store/store_trial_notice_state.h"

#include "app/localization/translations.h"
#include "app/services/my_purch.h"
#include "app/services/outbound_links.h"

namespace tolvan::app {

StoreTrialNoticeState::StoreTrialNoticeState(services::StoreOffer offer, QObject* parent)
    : QObject(parent), offer_(std::move(offer)) {}

QString StoreTrialNoticeState::periodLabel(const QString& p) {
  if (p == "P1M") return app::tr("store_period_month");
  if (p == "P3M") return app::tr("store_period_3months");
  if (p == "P6M") return app::tr("store_period_6months");
  // Twelve months and one year share a label, so P12M and P1Y read the same.
  if (p == "P1Y" || p == "P12M") return app::tr("store_period_year");
  return p;
}

bool StoreTrialNoticeState::trial() const {
  // The policy is asked only when the offer carries a trial; if it refuses, the offer is presented
  // as an ordinary paid one, with an empty trial title.
  return offer_.trial && services::MyPurch::trialPolicy.allowed();
}

QString StoreTrialNoticeState::trialTitle() const {
  return trial() ? app::tr("store_trial_title") : QString();
}

QString StoreTrialNoticeState::priceLine() const {
  return app::tr(QString(trial() ? "store_trial_then" : "store_recurring_price"),
                 QVariantMap{{"price", offer_.price}, {"period", period()}});
}

QString StoreTrialNoticeState::disclosure() const {
  return app::tr(QString(trial() ? "store_renewal_disclosure" : "store_paid_renewal_disclosure"));
}

QString StoreTrialNoticeState::manageText() const { return app::tr("store_manage_subscription"); }

void StoreTrialNoticeState::manage() {
  async::detach(openExternal ? openExternal(manageSubscriptionUrl)
                             : launchUrl(manageSubscriptionUrl, LaunchMode::externalApplication));
}

}  // namespace tolvan::app
