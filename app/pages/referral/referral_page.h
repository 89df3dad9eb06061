#pragma once

// The referral page's state: the account's level and rates, the invitation
// link and code with the invite plan and the invitee promo, the money earned
// with payouts and spending, the guide, and the lists of invited people,
// rewards and payouts; a spinner while the first load runs and an error
// state with a retry when it fails. Each load is bound to the account it
// started for: a load that another account or a later load overtook is
// dropped, and an account change starts afresh, so one account's balance,
// lists and summary never show together with another's.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/models/referral.h"
#include "app/services/account_request_scope.h"
#include "app/services/data_or_failure.h"
#include "platform/async/task.h"

namespace tolvan::app {

inline const QString kReferralPageRoute = QStringLiteral("Referral Page");

class ReferralPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QString link READ link NOTIFY changed)
  Q_PROPERTY(QString code READ code NOTIFY changed)
  // Rows {icon, iconColor, title, subtitle, trailing, trailingColor, strike, date, payoutId}
  // of the three lists; payoutId is set only on an open payout.
  Q_PROPERTY(QVariantList people READ people NOTIFY changed)
  Q_PROPERTY(QVariantList rewards READ rewards NOTIFY changed)
  Q_PROPERTY(QVariantList payouts READ payouts NOTIFY changed)
  Q_PROPERTY(int tabHeight READ tabHeight NOTIFY changed)
  Q_PROPERTY(QString notice READ notice NOTIFY changed)
  // {badge, twoRate, rate, firstRate, caption, progress, nextLine, invited, active, earned}
  Q_PROPERTY(QVariantMap tierCard READ tierCard NOTIFY changed)
  // {linkShown, showPicker, options, selected, planSaving, promoPercent, promo}; promo is
  // {available, on, saving, title, hint, rewards} or absent.
  Q_PROPERTY(QVariantMap inviteCard READ inviteCard NOTIFY changed)
  // {balance, pendingHint, reserved [{text, url}], showSpend, payoutFilled, payoutHint,
  //  weekly, weeklyLine, walletLine}
  Q_PROPERTY(QVariantMap moneyCard READ moneyCard NOTIFY changed)
  Q_PROPERTY(QVariantList guide READ guide NOTIFY changed)
  // Any item of the page: the dialogs and the share sheet open over its window.
  Q_PROPERTY(QQuickItem* dialogContext MEMBER dialogContext_)

 public:
  struct Ports {
    std::function<async::Task<bool>()> checkoutAllowed;
    std::function<void(const QString&)> copyText;
    std::function<async::Task<QString>(QString text)> resolve;
    // The share sheet's answer; none when it failed, with its reason in `failure`.
    std::function<async::Task<std::optional<QString>>(QString text, QString subject)> share;
    std::function<void(QString link, QString code)> showQr;
    // The payout sheet for a balance and a minimum: true once a payout was requested.
    std::function<async::Task<bool>(double balance, double minPayout)> payoutSheet;
    // The spend dialog over rows {id, title, subtitle}: the chosen id, "" for a new VPN,
    // none when dismissed.
    std::function<async::Task<std::optional<QString>>(QVariantList choices)> spendDialog;
    // The renewal page of a service, paying from the referral balance; ends as it closes.
    std::function<async::Task<>(QString serviceId)> openRenewal;
    // The change-location page ordering a new VPN paid from the referral balance.
    std::function<async::Task<>()> openNewVpn;
    std::function<void(QString url)> launch;
    std::function<void(QString text)> snack;
    // Whether the free tier lets the account invite on the free plan; none when it failed.
    std::function<async::Task<bool>()> freeInviteAllowed;
  };

  explicit ReferralPageState(QObject* parent = nullptr);
  ~ReferralPageState() override;
  // Tests replace what the page reaches outside itself; unset ports keep their defaults.
  void setPorts(Ports ports);

  bool loading() const { return loading_; }
  bool loaded() const { return summary_.has_value(); }
  QString error() const { return error_; }
  QString link() const;
  QString code() const;
  QString notice() const { return notice_; }
  QVariantList people() const;
  QVariantList rewards() const;
  QVariantList payouts() const;
  QVariantMap tierCard() const;
  QVariantMap inviteCard() const;
  QVariantMap moneyCard() const;
  QVariantList guide() const;
  bool checkoutAllowed() const { return checkoutAllowed_; }
  bool freeInviteAllowed() const { return freeInviteAllowed_; }
  const std::optional<models::InviteTariffPrices>& prices() const { return prices_; }
  // 160 for three empty lists, else 74 per row of the longest (at most 6) and 16.
  int tabHeight() const;
  static int tabHeightFor(std::size_t longest);
  // "$" and two decimals, the minus sign after the dollar sign.
  static QString money(double amount);
  // The level bar: 1 at the top level, else active ÷ (active + still needed).
  static double tierProgress(const models::ReferralSummary& summary);

  // The invite plan options {tariff, price, promoPrice, available, soon}, in picker order.
  QVariantList tariffOptions() const;
  QString effectivePlan() const;
  // The promo percentage the prices show: 0 unless the promo is available and on.
  int promoPercentShown() const;

  // Also the error state's retry; a failure keeps a summary shown before.
  Q_INVOKABLE void load() { async::detach(reload()); }
  async::Task<> reload();
  Q_INVOKABLE void tabSelected(int index);
  // Cancels an open payout at once; the notice or the error follows, then a reload.
  Q_INVOKABLE void cancelPayout(qint64 payoutId) { async::detach(cancelPayoutNow(payoutId)); }
  async::Task<> cancelPayoutNow(qint64 payoutId);
  Q_INVOKABLE void copyLink() { async::detach(copyNow(link(), QStringLiteral("referral_link_copied"), "link")); }
  Q_INVOKABLE void copyCode() { async::detach(copyNow(code(), QStringLiteral("referral_code_copied"), "code")); }
  async::Task<> copyNow(QString text, QString noticeKey, std::string target);
  Q_INVOKABLE void showQr();
  Q_INVOKABLE void share() { async::detach(shareNow()); }
  async::Task<> shareNow();
  Q_INVOKABLE void openPayout() { async::detach(openPayoutNow()); }
  async::Task<> openPayoutNow();
  Q_INVOKABLE void spend() { async::detach(spendNow()); }
  async::Task<> spendNow();
  Q_INVOKABLE void resumeReserved(const QString& url);
  Q_INVOKABLE void selectInvitePlan(const QString& tariff) { async::detach(selectInvitePlanNow(tariff)); }
  async::Task<> selectInvitePlanNow(QString tariff);
  Q_INVOKABLE void toggleInviteePromo(bool on) { async::detach(toggleInviteePromoNow(on)); }
  async::Task<> toggleInviteePromoNow(bool on);

 Q_SIGNALS:
  void changed();

 private:
  enum class InviteSave { plan, promo };
  // The end both invite saves share: scope check, the answer's summary or a
  // reload, then the pending value goes and a failure shows its snack bar.
  async::Task<> finishInviteSave(InviteSave which, services::ScopePtr scope,
                                 services::DataOrFailure<models::ReferralSummary> result, QString errorKey);
  async::Task<> loadPrices();
  async::Task<> loadFreeInvite();
  bool promoSwitchedOn() const;
  void defaultPorts();
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  Ports ports_;
  std::optional<models::ReferralSummary> summary_;
  std::vector<models::ReferralPerson> people_;
  std::vector<models::ReferralReward> rewards_;
  std::vector<models::ReferralPayout> payouts_;
  std::optional<models::InviteTariffPrices> prices_;
  bool pricesLoading_ = false;
  bool checkoutAllowed_ = false;
  bool freeInviteAllowed_ = false;
  std::optional<QString> pendingPlan_;
  bool planSaving_ = false;
  std::optional<bool> promoOverride_;
  bool promoSaving_ = false;
  bool sharing_ = false;
  int loadGeneration_ = 0;
  int revisionListener_ = 0;
  bool loading_ = false;
  QString error_;
  QString notice_;
  QPointer<QQuickItem> dialogContext_;
};

}  // namespace tolvan::app
