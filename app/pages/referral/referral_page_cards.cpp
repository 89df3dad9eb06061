// The referral page's cards: the level card, the invitation card with copy,
// QR and share, the money card and the guide.

#include <QRegularExpression>
#include <QUrl>
#include <algorithm>

#include "app/localization/translations.h"
#include "app/pages/referral/referral_page.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/widgets/referral/referral_program_guide.h"

namespace tolvan::app {

namespace {

QString percentText(std::int64_t bps) {
  return QString::fromStdString(models::referral::percent(bps));
}

}  // namespace

QString ReferralPageState::link() const {
  return summary_ ? QString::fromStdString(summary_->link) : QString();
}

QString ReferralPageState::code() const {
  return summary_ ? QString::fromStdString(summary_->code) : QString();
}

// Fills the level bar as active / (active + nextTierAt), so nextTierAt counts the people still
// lacking, not the level's total. With 3 active and 2 lacking the bar stands at 3 / 5 = 0.6. No
// next level, or none lacking, shows a full bar.
double ReferralPageState::tierProgress(const models::ReferralSummary& s) {
  if (s.nextTier == 0 || s.nextTierAt <= 0) return 1.0;
  const double total = static_cast<double>(s.active + s.nextTierAt);
  // Reached only with a positive nextTierAt, so the sum can be zero or less only when active is
  // negative. This keeps the division below from dividing by zero.
  if (total <= 0) return 0.0;
  return std::clamp(static_cast<double>(s.active) / total, 0.0, 1.0);
}

QVariantMap ReferralPageState::tierCard() const {
  if (!summary_) return {};
  const models::ReferralSummary& s = *summary_;
  // One basis point is enough to switch the card to the caption for two rates. The first-payment
  // rate is put in the map either way, so the view has to look at twoRate before showing it.
  const bool twoRate = s.firstPaymentRateBps >= 1;
  // Levels start at 1: a summary without one is at the first. Without a next
  // level from the server, the lowest listed level above this one is next;
  // the top is claimed only where a level or a list says so.
  const std::int64_t level = std::max<std::int64_t>(s.tier, 1);
  // Points into summary_'s own list, so it is valid only as long as summary_ is not replaced.
  // Nothing in this method does so.
  const models::ReferralTier* above = nullptr;
  // The list may come in any order: with level 1 and listed levels 3 and 2, the scan first takes 3
  // and then replaces it with 2.
  for (const auto& t : s.tiers)
    if (t.level > level && (!above || t.level < above->level)) above = &t;
  // Stays empty when the summary names no next level, has no level of its own and lists none. The
  // card then makes no claim about what comes next.
  QString nextLine;
  // The server's own next level wins over the list. Its count is already what is lacking and is
  // shown as it stands, while a listed level has a total from which the active people are taken: a
  // minimum of 10 with 4 active gives 6. That difference stops at 0, so a minimum already passed
  // never shows as negative.
  if (s.nextTier != 0)
    nextLine = app::tr(QStringLiteral("referral_next_tier"),
                       {{"count", QString::number(s.nextTierAt)}, {"rate", percentText(s.nextTierRate)}});
  else if (above)
    nextLine = app::tr(
        QStringLiteral("referral_next_tier"),
        {{"count", QString::number(std::max<std::int64_t>(above->minCount - s.active, 0))},
         {"rate", percentText(above->rateBps)}});
  else if (s.tier >= 1 || !s.tiers.empty())
    nextLine = app::tr(QStringLiteral("referral_top_tier"));
  return {
      {"badge", app::tr(QStringLiteral("referral_tier_badge"), {{"level", QString::number(level)}})},
      {"twoRate", twoRate},
      {"rate", percentText(s.rateBps)},
      {"firstRate", percentText(s.firstPaymentRateBps)},
      {"caption", app::tr(twoRate ? QStringLiteral("referral_rate_caption_v2")
                                  : QStringLiteral("referral_rate_caption"))},
      {"progress", tierProgress(s)},
      {"nextLine", nextLine},
      {"invited", QString::number(s.invited)},
      {"active", QString::number(s.active)},
      {"earned", money(s.earned)},
  };
}

QVariantMap ReferralPageState::inviteCard() const {
  if (!summary_) return {};
  const models::ReferralSummary& s = *summary_;
  // Static, so the pattern is compiled once and shared by later calls. Only the displayed text
  // loses its scheme; copying, the QR code and sharing need the full link and do not use
  // linkShown.
  static const QRegularExpression scheme(QStringLiteral("^https?://"));
  QString shown = QString::fromStdString(s.link);
  shown.remove(scheme);
  // This is the pending choice while a save runs, so the picker marks the new plan before the
  // server has answered.
  const QString plan = effectivePlan();
  // The picker shows only if the server sent an invite plan and the plan in effect is one of these
  // names. A plan name added on the server hides the picker until it is listed here.
  static const QStringList kPlans{"personal", "shared", "choice", "free"};
  QVariantMap card{{"linkShown", shown},
                   {"showPicker", s.invitePlan.has_value() && kPlans.contains(plan)},
                   {"options", tariffOptions()},
                   {"selected", plan},
                   {"planSaving", planSaving_},
                   {"promoPercent", promoPercentShown()}};
  // The "promo" key exists only when the summary has a promo, so its absence tells the view to
  // leave the switch out. An unavailable promo still gets its texts, but "on" is then false
  // whatever the switch says.
  if (s.inviteePromo) {
    const models::ReferralInviteePromo& promo = *s.inviteePromo;
    const QString percent = QString::number(promo.percent);
    card["promo"] = QVariantMap{
        {"available", promo.available},
        {"on", promo.available && promoSwitchedOn()},
        {"saving", promoSaving_},
        {"title", app::tr(QStringLiteral("referral_invitee_promo_title"), {{"percent", percent}})},
        {"hint", app::tr(QStringLiteral("referral_invitee_promo_hint"),
                         {{"code", QString::fromStdString(promo.code)}})},
        {"rewards", app::tr(QStringLiteral("referral_invitee_promo_rewards"), {{"percent", percent}})},
    };
  }
  return card;
}

QVariantMap ReferralPageState::moneyCard() const {
  if (!summary_) return {};
  const models::ReferralSummary& s = *summary_;
  QVariantList reserved;
  for (const models::ReservedReferralPayment& payment : s.reservedPayments) {
    const QUrl url(QString::fromStdString(payment.paymentUrl), QUrl::StrictMode);
    // Parsing is strict, so a malformed address is rejected rather than repaired. A payment that
    // fails this test, or comes while checkout is not allowed, keeps its text and gets an empty
    // url, which leaves nothing to resume.
    const bool resumable = checkoutAllowed_ && url.isValid() && url.scheme() == QLatin1String("https");
    reserved.push_back(QVariantMap{
        {"text", app::tr(QStringLiteral("bonus_reserved"),
                         {{"invoice", QString::number(payment.invoiceId)},
                          {"amount", money(payment.bonusAmount)}})},
        {"url", resumable ? url.toString() : QString()}});
  }
  // A balance equal to the minimum already counts as filled. Spending, by contrast, needs checkout
  // access, the server's canSpend and a balance above zero, all three together.
  QVariantMap card{
      {"balance", money(s.balance)},
      {"pendingHint", s.pending > 0 ? app::tr(QStringLiteral("referral_pending_hint"),
                                              {{"amount", money(s.pending)},
                                               {"days", QString::number(s.holdDays)}})
                                    : QString()},
      {"reserved", reserved},
      {"showSpend", checkoutAllowed_ && s.canSpend && s.balance > 0},
      {"payoutFilled", s.balance >= s.minPayout},
      {"payoutHint", app::tr(QStringLiteral("referral_payout_hint"), {{"min", money(s.minPayout)}})},
      {"weekly", s.weeklyPayout.has_value()},
  };
  // The two weekly lines are added only here, so a reader of the map must check "weekly" before
  // using them. Without a wallet the second line is present but empty.
  if (s.weeklyPayout) {
    card["weeklyLine"] = app::tr(QStringLiteral("referral_weekly_payout_hint"),
                                 {{"threshold", money(s.weeklyPayout->threshold)}});
    const auto wallet = s.weeklyPayout->walletShort();
    card["walletLine"] = wallet ? app::tr(QStringLiteral("referral_weekly_payout_wallet"),
                                          {{"address", QString::fromStdString(*wallet)}})
                                : QString();
  }
  return card;
}

QVariantList ReferralPageState::guide() const {
  return summary_ ? referralGuideParagraphs(*summary_) : QVariantList();
}

// The address comes back from the caller, and checkoutAllowed_ may have changed since the card was
// built, so the card's conditions are tested again before anything is launched.
void ReferralPageState::resumeReserved(const QString& url) {
  const QUrl parsed(url, QUrl::StrictMode);
  if (!checkoutAllowed_ || !parsed.isValid() || parsed.scheme() != QLatin1String("https")) return;
  ports_.launch(parsed.toString());
}

// The strings are taken by value because the coroutine still needs them after it suspends, when a
// caller's reference could already be gone.
async::Task<> ReferralPageState::copyNow(QString text, QString noticeKey, std::string target) {
  if (text.isEmpty()) co_return;
  // The coroutine holds its own share of the flag, so it can still read it after the page object
  // is destroyed. No member may be touched after a co_await before this has been checked.
  auto life = life_;
  const services::ScopePtr scope = services::MyAPI::captureAccountRequestScope();
  auto resolving = ports_.resolve(text);
  const QString resolved = co_await std::move(resolving);
  // Resolving can take long enough for the page to close or the account to change. Stopping here
  // leaves the clipboard as it was instead of filling it with the previous account's link.
  if (!*life || !scope->isCurrent()) co_return;
  services::AppActionEvents::send("referral_link_copied", {{"target", target}});
  ports_.copyText(resolved);
  notice_ = app::tr(noticeKey);
  // The notice banner lies below the cards, out of sight of the copy buttons.
  if (ports_.snack) ports_.snack(notice_);
  Q_EMIT changed();
}

void ReferralPageState::showQr() {
  const QString shown = link();
  if (shown.isEmpty()) return;
  services::AppActionEvents::send("referral_qr_shown");
  ports_.showQr(shown, code());
}

async::Task<> ReferralPageState::shareNow() {
  const QString text = link();
  // An empty link means no summary or no link yet. The sharing_ test refuses a second tap while
  // the first is still resolving or its sheet is open.
  if (text.isEmpty() || sharing_) co_return;
  // Set before the first co_await; set later, two quick taps could both pass the test above.
  sharing_ = true;
  auto life = life_;
  const services::ScopePtr scope = services::MyAPI::captureAccountRequestScope();
  auto resolving = ports_.resolve(text);
  const QString resolved = co_await std::move(resolving);
  if (!*life) co_return;
  // The page is still alive here, so the flag has to be cleared, or sharing would stay blocked for
  // the account that is now current.
  if (!scope->isCurrent()) {
    sharing_ = false;
    co_return;
  }
  services::AppActionEvents::send("referral_link_shared", {{"channel", "share_sheet"}});
  const QString message = app::tr(QStringLiteral("referral_invite_message"), {{"url", resolved}});
  const QString subject = app::tr(QStringLiteral("referral_invite_subject"));
  auto sharingTask = ports_.share(message, subject);
  const std::optional<QString> answer = co_await std::move(sharingTask);
  if (!*life) co_return;
  sharing_ = false;
  // Only a missing answer counts as a failure. Any string, even an empty one, ends the share
  // without a message.
  if (!answer) {
    error_ = app::tr(QStringLiteral("referral_share_failed"));
    Q_EMIT changed();
  }
}

}  // namespace tolvan::app
