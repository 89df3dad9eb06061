#include "app/features/notifications/notice_target.h"

namespace tolvan::app {

namespace {
PurchaseEntry entryOf(PurchaseTab tab, bool trial = false) {
  PurchaseEntry e;
  e.tab = tab;
  e.trial = trial;
  return e;
}
bool mentions(const QString& category, const QString& key, const QString& title,
              QLatin1String word) {
  return category.toLower().contains(word) || key.toLower().contains(word) ||
         title.toLower().contains(word);
}
}  // namespace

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
  if (local) return category == QLatin1String("onboarding") ? plans : order;
  const QString p = payload.trimmed().toLower();
  if (p.startsWith(QLatin1String("checkout:"))) {
    const QString rest = p.mid(9);
    if (rest.startsWith(QLatin1String("free"))) return free;
    if (rest.startsWith(QLatin1String("trial"))) return trial;
    if (rest.startsWith(QLatin1String("shared")))
      return {NoticeTargetKind::plans, entryOf(PurchaseTab::shared)};
    if (rest.startsWith(QLatin1String("order"))) return order;
  }
  if (!serviceId.trimmed().isEmpty() || !invoiceId.trimmed().isEmpty()) return order;
  const bool aboutFree = mentions(category, key, title, QLatin1String("free"));
  const QString k = key.toLower();
  if (category == QLatin1String("checkout") || k.startsWith(QLatin1String("order_")) ||
      k == QLatin1String("payment_failed") || k == QLatin1String("nopay_checkout_rescue"))
    return aboutFree ? free : order;
  if (aboutFree) return free;
  if (mentions(category, key, title, QLatin1String("trial")) &&
      k != QLatin1String("trial_reminder"))
    return trial;
  if (k.startsWith(QLatin1String("onboarding")) || k == QLatin1String("trial_reminder"))
    return plans;
  return order;
}

}  // namespace tolvan::app
