/*
 * Turns the free tier's limits, capabilities and upsell records into the maps, rows and strings
 * its cards show, with most texts already translated. The builders keep nothing between calls: the
 * same records in the same language give the same view. The period card first reduces the limits
 * to a FreePeriodState and then picks its texts from that one state, so badge, status and body
 * agree. Button labels for paid plans come from the shared and personal offer helpers. Only
 * openFreeTerms acts outside the process, launching the address that freeTermsAddress builds.
 */
#include "app/features/free/free_views.h"

#include <QUrl>
#include <algorithm>

#include "app/features/links/free_personal_offer.h"
#include "app/localization/app_language.h"
#include "app/localization/app_locale.h"
#include "app/localization/plural_form.h"
#include "app/localization/translations.h"
#include "app/services/free_vpn_error.h"
#include "app/services/outbound_links.h"
#include "app/services/site_endpoint.h"

namespace tolvan::app {

namespace {

QString num(long long n) { return QString::number(n); }

// Traffic counts as limited as soon as the key holds something other than null, so a cap of 0 is
// limited too. The contains test has to come before the lookup, because reading a missing key of a
// const JSON object is undefined.
bool limitedTraffic(const FreeLimits& limits) {
  return limits && limits->is_object() && limits->contains("traffic_limit_bytes") &&
         !(*limits)["traffic_limit_bytes"].is_null();
}

QVariantMap action(const char* key, const QString& label, bool primary) {
  return {{"key", QString::fromLatin1(key)}, {"label", label}, {"primary", primary}};
}

}  // namespace

// The result follows the order of the offers below, not the order of `given`, and a name appears
// at most once. For an other-device error with "retry", "compare" and "takeover" given, the answer
// starts with "takeover", then has "compare", and leaves "retry" out.
QStringList freeProblemActions(const std::optional<QString>& reason, const QStringList& given) {
  QStringList out;
  if (!reason) return out;
  // The error is rebuilt from its reason alone, because only its yes/no questions are asked here
  // and its text is not shown.
  const services::FreeVpnError e(*reason, QString());
  const auto offer = [&](const char* name, bool when) {
    if (when && given.contains(QLatin1String(name))) out << QString::fromLatin1(name);
  };
  offer("takeover", e.otherDevice());
  offer("sign_in", e.needsSignIn());
  offer("shared", e.noSeats() || e.periodExpired());
  offer("compare", e.suggestsUpgrade() || e.otherDevice());
  // Retrying is left out where another step has to come first: taking over from the other device,
  // or signing in.
  offer("retry", !e.otherDevice() && !e.needsSignIn());
  return out;
}

QVariantMap freeFactsView(const FreeLimits& limits) {
  return {{"chips", freeFactChips(limits)},
          {"speedNote", tr(QStringLiteral("free_speed_note"))},
          {"periodNote", tr(QStringLiteral("free_period_note"),
                            {{"days", num(freeLimit(limits, "period_days", 30))}})},
          {"fairUse", limitedTraffic(limits) ? tr(QStringLiteral("free_fair_use_limited"))
                                             : tr(QStringLiteral("free_fair_use"))},
          {"termsLink", tr(QStringLiteral("free_fair_use_link"))}};
}

// `onTrial` affects two places, the first part of the badge and the primary button. With a trial
// and a known price the badge has four parts, in the order trial, speed, shared price, discount;
// with neither it has two.
QVariantMap freeUpsellCardView(const std::optional<models::FreeUpsell>& upsell, int speedMbps,
                               bool onTrial, bool onTryShared, bool onCompare) {
  QStringList badge;
  if (onTrial) badge << tr(QStringLiteral("free_upsell_trial_short"));
  badge << tr(QStringLiteral("free_upsell_speed_short"), {{"speed", num(speedMbps)}});
  // A missing price drops only its own part of the badge; the parts around it stay.
  if (upsell)
    if (const auto price = upsell->sharedMonthSum())
      badge << tr(QStringLiteral("free_upsell_shared_short"),
                  {{"price", QString::fromStdString(*price)}});
  badge << QStringLiteral("\u221225% YEAR25");
  QVariantList actions;
  if (onTrial)
    actions << action("free-upsell-trial", tr(QStringLiteral("free_upsell_trial_short")), true);
  if (onTryShared)
    actions << action("free-upsell-shared", tr(QStringLiteral("free_action_try_shared")), false);
  if (onCompare)
    actions << action("free-upsell-compare", tr(QStringLiteral("free_action_compare")), false);
  return {{"badge", badge.join(QStringLiteral(" \u2022 "))},
          {"title", tr(QStringLiteral("free_upsell_title"))},
          {"text", tr(QStringLiteral("free_upsell_text"))},
          {"actions", actions}};
}

QVariantList freeComparisonRows(const FreeLimits& limits, const std::optional<QString>& sharedPrice,
                                const std::optional<QString>& personalPrice) {
  // The free rate also goes into the shared plan's speed text, so it is read once as a plain
  // number, while the free column has its own formatter.
  const QString rate = num(freeLimit(limits, "rate_mbps", 0));
  // Without a price the cell falls back to a general "paid" text, so it is never blank for lack of
  // a sum.
  const auto price = [](const std::optional<QString>& p) {
    return p ? tr(QStringLiteral("free_compare_price_month"), {{"price", *p}})
             : tr(QStringLiteral("free_compare_paid"));
  };
  // `label` is a translation key, but the three cells must arrive already translated, since
  // protocol names go in as they are.
  const auto row = [](const char* label, QString free, QString shared, QString personal) {
    return QVariantMap{{"label", tr(QString::fromLatin1(label))},
                       {"free", free},
                       {"shared", shared},
                       {"personal", personal}};
  };
  return {
      row("free_compare_speed", freeRateText(limits),
          tr(QStringLiteral("free_compare_shared_speed"), {{"rate", rate}}),
          tr(QStringLiteral("free_compare_personal_speed"))),
      row("free_compare_clients",
          trPlural(QStringLiteral("free_compare_free_clients"),
                   freeLimit(limits, "max_clients", 0)),
          tr(QStringLiteral("free_compare_shared_clients")),
          tr(QStringLiteral("free_compare_personal_clients"))),
      row("free_compare_ip", tr(QStringLiteral("free_compare_ip_shared")),
          tr(QStringLiteral("free_compare_ip_shared")), tr(QStringLiteral("free_compare_ip_own"))),
      row("free_compare_protocols", QStringLiteral("ORVIX"), QStringLiteral("ORVIX"),
          tr(QStringLiteral("free_compare_protocols_any"))),
      row("free_compare_period",
          tr(QStringLiteral("free_compare_period_free"),
             {{"days", num(freeLimit(limits, "period_days", 30))}}),
          tr(QStringLiteral("free_compare_period_paid")),
          tr(QStringLiteral("free_compare_period_personal"))),
      row("free_compare_price", tr(QStringLiteral("free_no_payment")), price(sharedPrice),
          price(personalPrice)),
  };
}

QVariantMap freePreOfferView(const FreeLimits& limits) {
  // One set of arguments serves both the body and the continue button, so the two quote the same
  // days and rate.
  const QVariantMap args{{"days", num(freeLimit(limits, "period_days", 30))},
                         {"rate", num(freeLimit(limits, "rate_mbps", 10))}};
  return {{"badge", tr(QStringLiteral("free_pre_offer_badge"))},
          {"title", tr(QStringLiteral("free_pre_offer_title"))},
          {"body", tr(QStringLiteral("free_pre_offer_body"), args)},
          {"personal", tr(QStringLiteral("free_pre_offer_personal_cta"))},
          {"shared", tr(QStringLiteral("free_pre_offer_shared_cta"))},
          {"continueText", tr(QStringLiteral("free_pre_offer_continue_free"), args)}};
}

// Example: a 30-day period with 12 days left has 18 used, so progress is 0.6 and it is not
// expiring. With no days-left value the whole period counts as left and progress is the minimum,
// 0.08.
FreePeriodState freePeriodState(const models::FreeVpnLimits& limits) {
  FreePeriodState s;
  s.unlocked = limits.freeUnlockedByPaid;
  // Keeping the total at 1 or more rules out a division by zero below and keeps the bounds of the
  // clamp in order.
  s.total = limits.periodDays >= 1 ? limits.periodDays : 30;
  s.left = limits.freeDaysLeft.value_or(s.total);
  // Days left can exceed the total, as 35 of 30 would; the clamp turns the resulting -5 used days
  // into 0.
  const long long used = std::clamp(s.total - s.left, 0LL, s.total);
  // Day 5 itself already counts as expiring, and a period of five days or fewer does so from its
  // start.
  s.expiring = !s.unlocked && s.left <= 5;
  // The floor of 0.08 keeps a sliver of the bar filled on the first day; an unlocked period shows
  // it full.
  s.progress = s.unlocked ? 1.0
                          : std::clamp(static_cast<double>(used) / static_cast<double>(s.total),
                                       0.08, 1.0);
  return s;
}

QVariantMap freePeriodCardView(const models::FreeVpnLimits& limits,
                               const std::optional<models::FreeUpsell>& upsell,
                               const QString& routeLabel) {
  const FreePeriodState s = freePeriodState(limits);
  QVariantMap out;
  out["state"] = s.unlocked   ? QStringLiteral("unlocked")
                 : s.expiring ? QStringLiteral("expiring")
                              : QStringLiteral("active");
  out["badge"] = s.unlocked ? tr(QStringLiteral("free_period_unlocked_badge"))
                            : tr(QStringLiteral("free_period_badge"), {{"days", num(s.total)}});
  out["status"] = s.unlocked ? tr(QStringLiteral("free_period_unlocked_status"))
                             : tr(QStringLiteral("free_period_days_left"),
                                  {{"left", num(s.left)}, {"total", num(s.total)}});
  out["progress"] = s.progress;
  out["body"] = s.unlocked   ? tr(QStringLiteral("free_period_unlocked_text"))
                : s.expiring ? tr(QStringLiteral("free_period_expiring_text"), {{"left", num(s.left)}})
                             : tr(QStringLiteral("free_period_active_text"), {{"days", num(s.total)}});
  out["route"] = routeLabel.isEmpty()
                     ? QString()
                     : tr(QStringLiteral("free_period_route_saved"), {{"route", routeLabel}});
  // An unlocked period has no referral text. Otherwise at least one bonus day is needed for the
  // "active" text, and below that the hint is shown.
  out["referral"] =
      s.unlocked ? QString()
      : limits.freeReferralBonusDays < 1
          ? tr(QStringLiteral("free_referral_bonus_hint"))
          : tr(QStringLiteral("free_referral_bonus_active"),
               {{"bonus", num(limits.freeReferralBonusDays)},
                {"friends", num(limits.freeReferralsCount)}});
  // The offer labels are filled in every state; this flag is what tells the view whether to use
  // them.
  out["actions"] = !s.unlocked;
  out["sharedLabel"] = sharedOfferLabel(upsell);
  out["personalLabel"] = personalOfferFor(upsell).label;
  return out;
}

// `caps` may be null. `expired` can only be true when it is not, and the branch that reads the
// server's message relies on that.
QVariantMap freeUnavailablePanelView(const models::FreeVpnCapabilities* caps,
                                     const std::optional<models::FreeUpsell>& upsell,
                                     const QString& routeLabel) {
  const bool expired = caps && caps->blockedReason == "free_period_expired";
  const long long days = caps && caps->limits ? caps->limits->periodDays : 30;
  // The upsell passed in wins over the one inside the capabilities, so a caller can hand over a
  // version with its sums already settled or removed.
  const std::optional<models::FreeUpsell> offer =
      upsell ? upsell : (caps ? caps->upsell : std::nullopt);
  QVariantMap out;
  out["expired"] = expired;
  out["badge"] = expired ? tr(QStringLiteral("free_period_expired_badge"), {{"days", num(days)}})
                         : QString();
  out["title"] = expired ? tr(QStringLiteral("free_period_expired_title"), {{"days", num(days)}})
                         : tr(QStringLiteral("free_unavailable_title"));
  if (expired) {
    // The server's own message for the block is preferred, in the primary part of the UI language;
    // the translated hint stands in when there is none.
    const auto message =
        caps->messageFor("free_period_expired", primaryLanguage(AppLocale::code()).toStdString());
    out["reason"] = message ? QString::fromStdString(*message)
                            : tr(QStringLiteral("free_period_expired_hint"));
  } else {
    out["reason"] = services::FreeVpnError::describeBlocked(caps);
  }
  out["route"] = expired && !routeLabel.isEmpty()
                     ? tr(QStringLiteral("free_period_route_saved"), {{"route", routeLabel}})
                     : QString();
  out["hint"] = expired ? QString() : tr(QStringLiteral("free_unavailable_hint"));
  out["sharedLabel"] = expired ? sharedOfferLabel(offer) : QString();
  out["seePaidLabel"] =
      expired ? personalOfferFor(offer).label : tr(QStringLiteral("free_action_see_paid"));
  return out;
}

// Example in English with 12 of 30 days left, 10 Mbps, no trial and no price: "12 of 30d FREE left
// · FREE cap: 10 Mbps · Unlock up to 400 Mbps →".
QString freeHomeStripText(const std::optional<models::FreeVpnLimits>& limits,
                          const std::optional<models::FreeUpsell>& upsell, bool trialOffered,
                          const QString& languageCode) {
  const bool ru = primaryLanguage(languageCode) == QLatin1String("ru");
  // The countdown is dropped when the limits are unknown, when a paid plan has unlocked the tier,
  // or when no days-left value came.
  const std::optional<long long> left =
      !limits || limits->freeUnlockedByPaid ? std::nullopt : limits->freeDaysLeft;
  const long long period = limits ? limits->periodDays : 30;
  const long long rate = limits ? limits->rateMbps : 10;
  QString text;
  if (left) {
    text += ru ? QStringLiteral("Осталось %1 из %2 дн. FREE · ").arg(*left).arg(period)
               : QStringLiteral("%1 of %2d FREE left · ").arg(*left).arg(period);
  }
  text += ru ? QStringLiteral("Лимит FREE: %1 Мбит/с · Включить до 400 Мбит/с").arg(rate)
             : QStringLiteral("FREE cap: %1 Mbps · Unlock up to 400 Mbps").arg(rate);
  // At most one bracketed part is added: a trial on offer hides the shared price.
  if (trialOffered) {
    text += QStringLiteral(" (") + tr(QStringLiteral("free_upsell_trial_short")) + QLatin1Char(')');
  } else if (upsell) {
    if (const auto price = upsell->sharedMonthSum())
      text += QStringLiteral(" (") +
              tr(QStringLiteral("free_upsell_shared_short"),
                 {{"price", QString::fromStdString(*price)}}) +
              QLatin1Char(')');
  }
  return text + QStringLiteral(" \u2192");
}

QString freeTermsAddress(const QString& languageCode) {
  return services::SiteEndpoint::url(websiteLocalePrefix(languageCode) +
                                     QStringLiteral("/terms-of-use"));
}

// Callers start this without waiting for a result, so an invalid address ends it quietly and an
// exception from the launch is swallowed here.
async::Task<> openFreeTerms() {
  try {
    const QString address = freeTermsAddress(AppLocale::code());
    if (!QUrl(address).isValid()) co_return;
    auto launching = launchUrl(address);
    co_await std::move(launching);
  } catch (...) {
  }
}

}  // namespace tolvan::app
