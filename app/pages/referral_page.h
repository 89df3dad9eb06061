#pragma once

// The referral page's state: the account's invitation link and code from
// the backend, copied on request, and its lists of invited people, rewards
// and payouts; a spinner while the first load runs and an error state with a
// retry when it fails. Each load is bound to the account it started for: a
// load that another account or a later load overtook is dropped, and an
// account change starts afresh, so one account's balance, lists and summary
// never show together with another's.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <memory>
#include <optional>
#include <vector>
#include <QVariantList>

#include "app/models/referral.h"
#include "platform/async/task.h"

namespace tolvan::app {

class ReferralPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QString link READ link NOTIFY changed)
  Q_PROPERTY(QString code READ code NOTIFY changed)
  // What was copied last: "link", "code" or empty.
  Q_PROPERTY(QString copied READ copied NOTIFY changed)
  // Rows {icon, iconColor, title, subtitle, trailing, trailingColor, strike, date, payoutId}
  // of the three lists; payoutId is set only on an open payout.
  Q_PROPERTY(QVariantList people READ people NOTIFY changed)
  Q_PROPERTY(QVariantList rewards READ rewards NOTIFY changed)
  Q_PROPERTY(QVariantList payouts READ payouts NOTIFY changed)
  Q_PROPERTY(int tabHeight READ tabHeight NOTIFY changed)
  Q_PROPERTY(QString notice READ notice NOTIFY changed)

 public:
  explicit ReferralPageState(QObject* parent = nullptr);
  ~ReferralPageState() override;

  bool loading() const { return loading_; }
  bool loaded() const { return summary_.has_value(); }
  QString error() const { return error_; }
  QString link() const;
  QString code() const;
  QString copied() const { return copied_; }
  QString notice() const { return notice_; }
  QVariantList people() const;
  QVariantList rewards() const;
  QVariantList payouts() const;
  // 160 for three empty lists, else 74 per row of the longest (at most 6) and 16.
  int tabHeight() const;
  static int tabHeightFor(std::size_t longest);
  // "$" and two decimals, the minus sign after the dollar sign.
  static QString money(double amount);

  // Also the error state's retry; a failure keeps a summary shown before.
  Q_INVOKABLE void load() { async::detach(reload()); }
  async::Task<> reload();
  // Cancels an open payout at once; the notice or the error follows, then a reload.
  Q_INVOKABLE void cancelPayout(qint64 payoutId) { async::detach(cancelPayoutNow(payoutId)); }
  async::Task<> cancelPayoutNow(qint64 payoutId);
  Q_INVOKABLE void copyLink();
  Q_INVOKABLE void copyCode();

 Q_SIGNALS:
  void changed();

 private:
  void copy(const QString& what, const QString& text);
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  std::optional<models::ReferralSummary> summary_;
  std::vector<models::ReferralPerson> people_;
  std::vector<models::ReferralReward> rewards_;
  std::vector<models::ReferralPayout> payouts_;
  int loadGeneration_ = 0;
  int revisionListener_ = 0;
  bool loading_ = false;
  QString error_;
  QString copied_;
  QString notice_;
};

}  // namespace tolvan::app
