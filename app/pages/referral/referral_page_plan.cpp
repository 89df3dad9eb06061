// The invite plan a friend is offered, its monthly prices from the plan
// catalogue, the free-plan check and the invitee promo switch.

#include "app/localization/translations.h"
#include "app/pages/referral/referral_page.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"

namespace tolvan::app {

namespace {

// An empty QVariant rather than an empty string lets the view tell "no price" from a text.
QVariant textOrNull(const std::optional<std::string>& text) {
  return text ? QVariant(QString::fromStdString(*text)) : QVariant();
}

}  // namespace

// A choice still being saved hides the summary's plan; once pendingPlan_ is cleared the summary
// decides again. With neither, the result is empty.
QString ReferralPageState::effectivePlan() const {
  if (pendingPlan_) return *pendingPlan_;
  return summary_ && summary_->invitePlan ? QString::fromStdString(*summary_->invitePlan) : QString();
}

bool ReferralPageState::promoSwitchedOn() const {
  if (promoOverride_) return *promoOverride_;
  return summary_ && summary_->inviteePromo && summary_->inviteePromo->enabled;
}

// Zero means that no discount is shown, which covers a missing, unavailable or switched-off promo.
// A switch still being saved counts at once, so prices follow it immediately.
int ReferralPageState::promoPercentShown() const {
  if (!summary_ || !summary_->inviteePromo || !summary_->inviteePromo->available) return 0;
  return promoSwitchedOn() ? static_cast<int>(summary_->inviteePromo->percent) : 0;
}

QVariantList ReferralPageState::tariffOptions() const {
  if (!summary_) return {};
  const models::ReferralSummary& s = *summary_;
  std::optional<double> personal, shared;
  if (prices_) {
    personal = prices_->personalPrice;
    shared = prices_->sharedPrice;
  }
  // The friend may take either plan, so the lower price is shown: 5 and 3 give 3. If only one
  // price is known it is used, and if neither is, the option has no price.
  std::optional<double> choice;
  if (personal && shared) choice = *personal < *shared ? *personal : *shared;  // shared on a tie
  else choice = personal ? personal : shared;
  const int percent = promoPercentShown();
  QVariantList out;
  const auto option = [&](const std::string& name, std::optional<double> price) {
    const bool available = s.invitePlanAvailable(name);
    std::optional<std::string> priceText, promoText;
    // Until the catalogue is loaded both texts stay null and the options appear without prices.
    // The promo text also needs a discount of at least 1 percent.
    if (prices_) {
      priceText = prices_->format(price);
      if (percent >= 1) promoText = prices_->format(price, percent);
    }
    // "Soon" is a label for plans that are not open yet. A sold-out plan does not get it, nor does
    // "personal", even when unavailable.
    const bool soon = !available && name != "personal" && s.invitePlanReason(name) != "sold_out";
    out.push_back(QVariantMap{{"tariff", QString::fromStdString(name)},
                              {"price", textOrNull(priceText)},
                              {"promoPrice", textOrNull(promoText)},
                              {"available", available},
                              {"soon", soon}});
  };
  option("personal", personal);
  option("shared", shared);
  option("choice", choice);
  // Either source is enough to offer the free plan. When neither allows it the option is left out
  // rather than shown as unavailable.
  if (freeInviteAllowed_ || s.invitePlanAvailable("free"))
    out.push_back(QVariantMap{{"tariff", QStringLiteral("free")},
                              {"price", QVariant()},
                              {"promoPrice", QVariant()},
                              {"available", true},
                              {"soon", false}});
  return out;
}

async::Task<> ReferralPageState::selectInvitePlanNow(QString tariff) {
  // A second choice is refused while one is being saved, since pendingPlan_ and planSaving_ can
  // describe only one. Choosing the plan already in effect sends nothing.
  if (planSaving_ || !summary_ || tariff == effectivePlan()) co_return;
  auto life = life_;
  const services::ScopePtr scope = services::MyAPI::captureAccountRequestScope();
  pendingPlan_ = tariff;
  planSaving_ = true;
  Q_EMIT changed();
  auto saving = services::MyAPI::setReferralInvitePlan(tariff);
  auto result = co_await std::move(saving);
  // Comes before the life check on purpose of order: it uses no member, so the outcome is recorded
  // even if the page was closed during the save.
  services::AppActionEvents::setting("referral_invite_plan", tariff.toStdString(),
                                     result.isSuccess() ? "saved" : "failed");
  if (!*life) co_return;
  auto finishing = finishInviteSave(InviteSave::plan, scope, std::move(result),
                                    QStringLiteral("invite_tariff_error"));
  co_await std::move(finishing);
}

async::Task<> ReferralPageState::toggleInviteePromoNow(bool on) {
  if (promoSaving_) co_return;
  auto life = life_;
  const services::ScopePtr scope = services::MyAPI::captureAccountRequestScope();
  // The switch shows the new position at once; finishInviteSave() later removes this override,
  // whether the save worked or not.
  promoOverride_ = on;
  promoSaving_ = true;
  Q_EMIT changed();
  auto saving = services::MyAPI::setReferralInviteePromo(on);
  auto result = co_await std::move(saving);
  if (result.isSuccess()) services::AppActionEvents::setting("referral_invitee_promo", on);
  if (!*life) co_return;
  auto finishing = finishInviteSave(InviteSave::promo, scope, std::move(result),
                                    QStringLiteral("unknown_error_2"));
  co_await std::move(finishing);
}

async::Task<> ReferralPageState::finishInviteSave(InviteSave which, services::ScopePtr scope,
                                                  services::DataOrFailure<models::ReferralSummary> result,
                                                  QString errorKey) {
  auto life = life_;
  // Drops the override and the saving flag of one setting together, leaving a save of the other
  // setting untouched.
  const auto settle = [this, which] {
    if (which == InviteSave::plan) {
      pendingPlan_.reset();
      planSaving_ = false;
    } else {
      promoOverride_.reset();
      promoSaving_ = false;
    }
    Q_EMIT changed();
  };
  if (!scope->isCurrent()) {
    // Another account's page now: its own load shows its settings.
    settle();
    co_return;
  }
  // A successful answer replaces the summary only if it has a code. One without data or without a
  // code is not taken as a full summary, and a reload fetches it instead.
  if (result.isSuccess() && result.data && !result.data->code.empty()) {
    summary_ = *result.data;
  } else if (result.isSuccess()) {
    co_await reload();
    if (!*life) co_return;
  }
  // Runs after the summary is updated; earlier, the view would jump back to the old setting for a
  // moment. After a failure the summary is unchanged, so dropping the override returns the control
  // to its former value.
  settle();
  if (!result.isSuccess()) ports_.snack(result.message.value_or(app::tr(errorKey)));
}

async::Task<> ReferralPageState::loadPrices() {
  if (pricesLoading_) co_return;
  pricesLoading_ = true;
  auto life = life_;
  auto reading = services::MyAPI::getFullPackageList();
  const auto result = co_await std::move(reading);
  if (!*life) co_return;
  // Cleared before the result is judged, so a failed load can be tried again. Prices from an
  // earlier load stay in use.
  pricesLoading_ = false;
  if (!result.isSuccess() || !result.data) co_return;
  prices_ = models::InviteTariffPrices::fromCatalog(models::pricingSources(*result.data));
  Q_EMIT changed();
}

async::Task<> ReferralPageState::loadFreeInvite() {
  if (!services::MyAPI::auth()) co_return;
  auto life = life_;
  const services::ScopePtr scope = services::MyAPI::captureAccountRequestScope();
  auto asking = ports_.freeInviteAllowed();
  const bool allowed = co_await std::move(asking);
  // An answer for an account that is no longer current is dropped, as it would offer or hide the
  // free plan for the wrong one.
  if (!*life || !scope->isCurrent()) co_return;
  if (allowed == freeInviteAllowed_) co_return;
  freeInviteAllowed_ = allowed;
  Q_EMIT changed();
}

}  // namespace tolvan::app
