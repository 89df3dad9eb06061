/*
 * Maps a notice's category, key, payload and ids to what its button opens, and maps notice keys or
 * announcement slugs to a list of offer buttons. The two halves are independent: noticeTargetFor
 * runs an ordered chain of tests that ends in a fallback, while noticeOfferFor and
 * noticeOfferForAnnouncement search static tables and answer none for unknown input. Both halves
 * build their PurchaseEntry values with entryOf, and both lookups pass the goals they find through
 * offerOf to offerButton.
 */
#include "app/features/notifications/notice_target.h"

#include <QRegularExpression>
#include <map>

namespace tolvan::app {

namespace {
// Fields not set here keep the defaults of PurchaseEntry; offerButton adds renew and service
// itself for a renewal.
PurchaseEntry entryOf(PurchaseTab tab, bool trial = false) {
  PurchaseEntry e;
  e.tab = tab;
  e.trial = trial;
  return e;
}
}  // namespace

// The enum value is the index, so the names must stay in the order of the enumerators: order is 1
// and gives "order".
const char* noticeTargetKindName(NoticeTargetKind kind) {
  static const char* names[] = {"plans", "order", "free", "trial"};
  return names[static_cast<int>(kind)];
}

const char* noticeOfferGoalName(NoticeOfferGoal goal) {
  static const char* names[] = {"testTrial", "testShared", "trial",  "shared",
                                "free",      "plans",      "renewal"};
  return names[static_cast<int>(goal)];
}

NoticeTarget noticeTargetFor(const QString& category, const QString& invoiceId, const QString& key,
                             bool local, const QString& payload, const QString& serviceId,
                             const QString& title) {
  const NoticeTarget order{NoticeTargetKind::order, std::nullopt};
  const NoticeTarget free{NoticeTargetKind::free, entryOf(PurchaseTab::free)};
  const NoticeTarget trial{NoticeTargetKind::trial, entryOf(PurchaseTab::personal, true)};
  const NoticeTarget plans{NoticeTargetKind::plans, entryOf(PurchaseTab::personal)};
  const NoticeTarget sharedPlans{NoticeTargetKind::plans, entryOf(PurchaseTab::shared)};
  const QString c = category.toLower();
  const QString k = key.toLower();
  // A local notice is decided by its category alone; payload, ids, key and title play no part.
  if (local) return c == QLatin1String("onboarding") ? plans : order;
  const QString p = payload.trimmed().toLower();
  // The prefix has 9 characters, so "checkout:trial" leaves "trial". A goal not tested below, such
  // as "plans", falls through to the ids and the key.
  const QString goal = p.startsWith(QLatin1String("checkout:")) ? p.mid(9) : QString();
  if (goal == QLatin1String("free")) return free;
  if (goal == QLatin1String("trial")) return trial;
  if (goal == QLatin1String("shared")) return sharedPlans;
  // A free, trial or shared goal has already won by now, so an id leads to the order only when the
  // payload named none of them.
  if (goal == QLatin1String("order") || !serviceId.trimmed().isEmpty() ||
      !invoiceId.trimmed().isEmpty())
    return order;
  const bool aboutBuying =
      c == QLatin1String("checkout") || k.startsWith(QLatin1String("order_")) ||
      k == QLatin1String("payment_failed") || k == QLatin1String("nopay_checkout_rescue");
  static const QRegularExpression freeWord(QStringLiteral("\\bFREE\\b"));
  // The title keeps its case: "Go FREE today" counts, "Free" and "FREEDOM" do not. The key is
  // already lower case and may hold "free" anywhere.
  const bool aboutFree = k.contains(QLatin1String("free")) || freeWord.match(title).hasMatch();
  // Must come before the trial test: the key "order_trial" gives the order, not the trial. With
  // "FREE" in the title the same key gives the free tab.
  if (aboutBuying && !aboutFree) return order;
  if (aboutFree) return free;
  if (k.contains(QLatin1String("trial"))) return trial;
  if (c == QLatin1String("onboarding") || k.startsWith(QLatin1String("onboarding"))) return plans;
  return order;
}

namespace {

using G = NoticeOfferGoal;

// The test goals share label and entry with their plain counterparts; only the goal kept in the
// button tells them apart.
NoticeOfferButton offerButton(NoticeOfferGoal goal, const std::optional<QString>& serviceId) {
  static const QRegularExpression id(QStringLiteral("^[1-9][0-9]{0,18}$"));
  NoticeOfferButton b;
  b.goal = goal;
  switch (goal) {
    case G::testTrial:
    case G::trial:
      b.labelKey = QStringLiteral("notice_action_trial");
      b.entry = entryOf(PurchaseTab::personal, true);
      break;
    case G::testShared:
    case G::shared:
      b.labelKey = QStringLiteral("notice_action_shared");
      b.entry = entryOf(PurchaseTab::shared);
      break;
    case G::free:
      b.labelKey = QStringLiteral("notice_action_free");
      b.entry = entryOf(PurchaseTab::free);
      break;
    case G::plans:
      b.labelKey = QStringLiteral("notice_action_plans");
      b.entry = entryOf(PurchaseTab::personal);
      break;
    case G::renewal:
      b.labelKey = QStringLiteral("notice_action_renew");
      b.entry = entryOf(PurchaseTab::personal);
      b.entry.renew = true;
      // An id that is absent or does not match, such as "0" or "012", leaves the service unset,
      // and the button is still a renewal.
      if (serviceId && id.match(*serviceId).hasMatch()) b.entry.service = *serviceId;
      break;
  }
  return b;
}

// Buttons follow the order of the goals, so the order inside the tables below is the order of the
// offer.
NoticeOffer offerOf(QString templateKey, const std::vector<NoticeOfferGoal>& goals,
                    const std::optional<QString>& serviceId) {
  NoticeOffer offer{std::move(templateKey), {}};
  for (const NoticeOfferGoal goal : goals) offer.buttons.push_back(offerButton(goal, serviceId));
  return offer;
}

}  // namespace

std::optional<NoticeOffer> noticeOfferFor(const std::optional<QString>& key,
                                          const std::optional<QString>& serviceId) {
  // Keys must be written in lower case, because the lookup lower-cases its input before an exact
  // match.
  static const std::map<QString, std::vector<NoticeOfferGoal>> offers = {
      {QStringLiteral("nopay_expiring_60s"), {G::testTrial, G::testShared}},
      {QStringLiteral("nopay_expired_bg"), {G::testTrial, G::testShared}},
      {QStringLiteral("nopay_expiring_60s_bonus"), {G::testTrial}},
      {QStringLiteral("nopay_expired_bg_bonus"), {G::testTrial}},
      {QStringLiteral("nopay_checkout_rescue"), {G::testTrial, G::testShared}},
      {QStringLiteral("free_upsell_nudge"), {G::trial, G::shared}},
      {QStringLiteral("zero_service_nudge"), {G::free, G::trial, G::shared}},
      {QStringLiteral("trial_reminder"), {G::free}},
      {QStringLiteral("onboarding_day3"), {G::free}},
      {QStringLiteral("onboarding_day7"), {G::free}},
      {QStringLiteral("onboarding_day14"), {G::free}},
      {QStringLiteral("zero_service_free_primetime"), {G::free}},
      {QStringLiteral("nopay_guest_free_plan"), {G::free}},
      {QStringLiteral("trial_ended_unpaid"), {G::plans}},
      {QStringLiteral("conversion_trial_return"), {G::plans}},
      {QStringLiteral("conversion_recovery_continue"), {G::plans}},
      {QStringLiteral("service_canceled"), {G::plans}},
      {QStringLiteral("winback_deleted"), {G::plans}},
      {QStringLiteral("conversion_trial_continue"), {G::renewal}},
      {QStringLiteral("conversion_manual_week"), {G::renewal}},
      {QStringLiteral("conversion_renewal_off_3d"), {G::renewal}},
      {QStringLiteral("conversion_renewal_off_today"), {G::renewal}},
      {QStringLiteral("subscription_winback"), {G::renewal}},
      {QStringLiteral("conversion_trial_expiry"), {G::renewal}},
      {QStringLiteral("first_hour_trial"), {G::trial}},
      {QStringLiteral("first_hour_trial_intl"), {G::trial}},
      {QStringLiteral("renewal_due_today"), {G::renewal}},
  };
  const QString normal = key.value_or(QString()).trimmed().toLower();
  if (normal.isEmpty()) return std::nullopt;
  const auto it = offers.find(normal);
  if (it == offers.end()) return std::nullopt;
  return offerOf(normal, it->second, serviceId);
}

std::optional<NoticeOffer> noticeOfferForAnnouncement(const QString& slug) {
  static const std::vector<std::pair<QString, std::vector<NoticeOfferGoal>>> prefixes = {
      {QStringLiteral("nopay-checkout-rescue"), {G::testTrial, G::testShared}},
      {QStringLiteral("first-hour-trial-web"), {G::trial}},
      {QStringLiteral("vpn-restore-suspended"), {G::renewal}},
  };
  const QString normal = slug.trimmed().toLower();
  if (normal.isEmpty()) return std::nullopt;
  // The dash keeps a prefix from matching inside a longer word: "first-hour-trial-web-2" matches,
  // "first-hour-trial-website" does not. The first match wins, and no service id is passed on, so
  // a renewal button from here names no service.
  for (const auto& [prefix, goals] : prefixes)
    if (normal == prefix || normal.startsWith(prefix + QLatin1Char('-')))
      return offerOf(QStringLiteral("announcement:") + normal, goals, std::nullopt);
  return std::nullopt;
}

}  // namespace tolvan::app
