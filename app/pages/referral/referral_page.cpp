/*
 * Loads an account's referral data in steps and turns the stored models into display rows whenever
 * QML reads a property. Outside actions go through replaceable ports, and a change of account
 * clears the data and loads again. After its waits a load checks that the page still exists, that
 * no later load has begun and that the account is the same, and only then writes to the members.
 * The changed signal makes QML read the rows again, so each write to the stored data has to be
 * followed by it.
 */
#include "app/pages/referral/referral_page.h"


#include "app/localization/app_locale.h"
#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/utils/service_dates.h"

#include <algorithm>
#include <cmath>

namespace tolvan::app {

ReferralPageState::ReferralPageState(QObject* parent) : QObject(parent) {
  defaultPorts();
  services::AppActionEvents::send("referral_section_opened");
  // The listener holds the life flag weakly, so it neither prolongs the flag nor touches the page
  // once the flag is gone or false.
  std::weak_ptr<bool> life = life_;
  revisionListener_ = services::MyAPI::accountRevision().addListener([this, life](const int&) {
    const auto alive = life.lock();
    if (!alive || !*alive) return;
    // Another account: nothing of the previous one stays on the page.
    summary_.reset();
    people_.clear();
    rewards_.clear();
    payouts_.clear();
    prices_.reset();
    freeInviteAllowed_ = false;
    checkoutAllowed_ = false;
    notice_.clear();
    // With the summary cleared, this load turns the spinner on, and its first changed signal also
    // publishes the emptied lists.
    load();
  });
}

ReferralPageState::~ReferralPageState() {
  *life_ = false;
  // The flag is lowered first: suspended loads keep their own copy of it, so they can read it
  // after the page is gone.
  services::MyAPI::accountRevision().removeListener(revisionListener_);
}

void ReferralPageState::setPorts(Ports ports) {
  // The fallback is whatever was set before this call, not the built-in set. Passing only snack
  // and later only share therefore leaves both replacements in place.
  const Ports defaults = ports_;
  ports_ = std::move(ports);
  const auto keep = [](auto& port, const auto& fallback) {
    if (!port) port = fallback;
  };
  keep(ports_.checkoutAllowed, defaults.checkoutAllowed);
  keep(ports_.copyText, defaults.copyText);
  keep(ports_.resolve, defaults.resolve);
  keep(ports_.share, defaults.share);
  keep(ports_.showQr, defaults.showQr);
  keep(ports_.payoutSheet, defaults.payoutSheet);
  keep(ports_.spendDialog, defaults.spendDialog);
  keep(ports_.openRenewal, defaults.openRenewal);
  keep(ports_.openNewVpn, defaults.openNewVpn);
  keep(ports_.launch, defaults.launch);
  keep(ports_.snack, defaults.snack);
  keep(ports_.freeInviteAllowed, defaults.freeInviteAllowed);
}

async::Task<> ReferralPageState::reload() {
  auto life = life_;
  // Numbers the loads: if load 1 is still waiting when load 2 starts, load 1 resumes, finds 2 here
  // and drops its answer.
  const int generation = ++loadGeneration_;
  const services::ScopePtr scope = services::MyAPI::captureAccountRequestScope();
  // The spinner shows only when there is nothing to show yet; a refresh leaves the old content
  // visible.
  loading_ = !summary_;
  error_.clear();
  Q_EMIT changed();
  // The life flag must be tested first, because the generation is a member and may not be read
  // once the page is destroyed.
  const auto stale = [&] { return !*life || generation != loadGeneration_ || !scope->isCurrent(); };
  auto asking = ports_.checkoutAllowed();
  const bool allowed = co_await std::move(asking);
  if (stale()) co_return;
  services::DataOrFailure<models::ReferralSummary> result =
      co_await services::MyAPI::getReferralSummary(scope);
  if (stale()) co_return;
  // A success without data is treated as a failure, since the code below dereferences the data.
  if (!result.isSuccess() || !result.data) {
    loading_ = false;
    const QString message = result.message.value_or(QString());
    error_ = message.isEmpty() ? app::tr(QStringLiteral("unknown_error_2")) : message;
    Q_EMIT changed();
    co_return;
  }
  // Held in a local until the summary has arrived, so a failed load leaves the previous value
  // alone.
  checkoutAllowed_ = allowed;
  // Detached, so neither the free-plan check nor the prices hold up the lists.
  async::detach(loadFreeInvite());
  // Prices already held are reused on a refresh; an account change clears them, so they are asked
  // for again.
  if (result.data->invitePlan && !prices_) async::detach(loadPrices());
  auto peopleLoad = services::MyAPI::getReferralPeople(scope);
  auto rewardsLoad = services::MyAPI::getReferralRewards(scope);
  auto payoutsLoad = services::MyAPI::getReferralPayouts(scope);
  auto people = co_await std::move(peopleLoad);
  auto rewards = co_await std::move(rewardsLoad);
  auto payouts = co_await std::move(payoutsLoad);
  // One check covers all three waits, as nothing from the lists has been stored yet. From here to
  // the signal there is no wait, so the summary and its lists appear together.
  if (stale()) co_return;
  loading_ = false;
  summary_ = std::move(*result.data);
  // A failed list shows as empty, without a message.
  people_ = people.data.value_or(std::vector<models::ReferralPerson>{});
  rewards_ = rewards.data.value_or(std::vector<models::ReferralReward>{});
  payouts_ = payouts.data.value_or(std::vector<models::ReferralPayout>{});
  Q_EMIT changed();
}

void ReferralPageState::tabSelected(int index) {
  static const char* const kTabs[] = {"people", "rewards", "payouts"};
  // Keeps the index within the three names; any other value sends no event.
  if (index < 0 || index > 2) return;
  services::AppActionEvents::send("referral_tab_selected", {{"tab", kTabs[index]}});
}

QString ReferralPageState::money(double amount) {
  // The sign is decided after rounding: -3.5 gives "$-3.50", while -0.004 rounds to 0.00 and shows
  // as "$0.00" without a minus.
  const QString digits = QString::number(std::abs(amount), 'f', 2);
  return (amount < 0 && digits != QLatin1String("0.00") ? QStringLiteral("$-") : QStringLiteral("$")) +
         digits;
}

int ReferralPageState::tabHeightFor(std::size_t longest) {
  if (longest == 0) return 160;
  // Three rows give 3 × 74 + 16 = 238, and ten are cut to six, giving 460. The cut comes before
  // the cast, so a huge count cannot overflow the int.
  return static_cast<int>(std::min<std::size_t>(longest, 6)) * 74 + 16;
}

int ReferralPageState::tabHeight() const {
  // The longest list sets the height for all three tabs, so it stays the same when the user
  // switches between them.
  return tabHeightFor(std::max({people_.size(), rewards_.size(), payouts_.size()}));
}

namespace {

const QColor kReferralPositive(0x3F, 0xBF, 0x7F);
const QColor kReferralNegative(0xE5, 0x48, 0x4D);
const QColor kReferralMuted(0x9A, 0xB0, 0xD6);

QString referralDay(const models::DateTime& at) {
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(at.sinceEpoch()).count());
  // The day is the one in the user's time zone: 23:30 UTC shows as the next day at UTC+2.
  return formatSkeleton(when.toLocalTime(), AppLocale::code(), "MMMd");
}

// The row shape all three lists share. The payoutId key is present but empty, and payouts() fills
// it in where it applies.
QVariantMap referralRow(QString icon, QColor iconColor, QString title, QString subtitle,
                        QString trailing, QColor trailingColor, bool strike, QString date) {
  return {{"icon", icon},         {"iconColor", iconColor},         {"title", title},
          {"subtitle", subtitle}, {"trailing", trailing},           {"trailingColor", trailingColor},
          {"strike", strike},     {"date", date},                   {"payoutId", QVariant()}};
}

}  // namespace

QVariantList ReferralPageState::people() const {
  QVariantList out;
  for (const models::ReferralPerson& p : people_) {
    // The mark follows purchases while the amount follows earnings, so a person with one purchase
    // and nothing earned gets a tick beside a dash.
    const bool paying = p.purchases >= 1;
    out.push_back(referralRow(
        paying ? QStringLiteral("✓") : QStringLiteral("○"),
        paying ? kReferralPositive : kReferralMuted, QString::fromStdString(p.emailMasked),
        paying ? app::tr(QStringLiteral("referral_person_paying"),
                         {{"count", QString::number(p.purchases)}})
               : app::tr(QStringLiteral("referral_person_no_purchases")),
        p.earned > 0 ? money(p.earned) : QStringLiteral("—"),
        p.earned > 0 ? kReferralPositive : kReferralMuted, false, referralDay(p.joinedAt)));
  }
  return out;
}

QVariantList ReferralPageState::rewards() const {
  QVariantList out;
  // The 30 is used only while no summary is loaded.
  const std::int64_t holdDays = summary_ ? summary_->holdDays : 30;
  for (const models::ReferralReward& r : rewards_) {
    std::optional<QString> status;
    if (r.isReversed()) status = app::tr(QStringLiteral("referral_reward_reversed"));
    if (r.isPending())
      status = app::tr(QStringLiteral("referral_reward_pending"), {{"days", QString::number(holdDays)}});
    const QString rate = QString::fromStdString(r.ratePercent());
    QString subtitle;
    // Without a kind the status stands alone, or the "available" text when there is none. With a
    // kind the two are joined by a dot, and a reward that is neither pending nor reversed shows
    // just its kind.
    if (!r.kind) {
      subtitle = status.value_or(app::tr(QStringLiteral("referral_reward_available"), {{"rate", rate}}));
    } else {
      // The key is built from the kind the data carries, so a new kind needs its own translation
      // entry.
      const QString kindKey = QStringLiteral("referral_reward_kind_") + QString::fromStdString(*r.kind);
      const QString kind = app::tr(kindKey, {{"rate", rate}});
      subtitle = status ? kind + QStringLiteral(" · ") + *status : kind;
    }
    const QString icon = r.isReversed()  ? QStringLiteral("↶")
                         : r.isPending() ? QStringLiteral("◷")
                                         : QStringLiteral("✓");
    const QColor iconColor = r.isReversed()  ? kReferralNegative
                             : r.isPending() ? kReferralMuted
                                             : kReferralPositive;
    // A reversed reward keeps its amount, struck through and muted; a pending one already shows in
    // the positive colour, and only its icon and text tell that it is held.
    out.push_back(referralRow(icon, iconColor, QString::fromStdString(r.emailMasked), subtitle,
                              money(r.amount), r.isReversed() ? kReferralMuted : kReferralPositive,
                              r.isReversed(), referralDay(r.createdAt)));
  }
  return out;
}

QVariantList ReferralPageState::payouts() const {
  QVariantList out;
  for (const models::ReferralPayout& p : payouts_) {
    const bool paid = p.status == "paid";
    // A status not named here, including one added later, falls through to the clock, and below to
    // the muted colour.
    const QString icon = paid                     ? QStringLiteral("✓")
                         : p.status == "rejected" ? QStringLiteral("⊘")
                         : p.status == "canceled" ? QStringLiteral("↶")
                                                  : QStringLiteral("◷");
    const QColor iconColor = paid                     ? kReferralPositive
                             : p.status == "rejected" ? kReferralNegative
                                                      : kReferralMuted;
    const QString statusKey = QStringLiteral("referral_payout_status_") + QString::fromStdString(p.status);
    QVariantMap row = referralRow(
        icon, iconColor, app::tr(statusKey),
        QString::fromStdString(p.note.empty() ? p.destination : p.note), money(p.amount),
        paid ? kReferralPositive : kReferralMuted, false, referralDay(p.requestedAt));
    // Stored as qint64, the type cancelPayout takes, so QML can hand it straight back.
    if (p.isOpen()) row[QStringLiteral("payoutId")] = QVariant::fromValue<qint64>(p.id);
    out.push_back(row);
  }
  return out;
}

}  // namespace tolvan::app
