#pragma once

// The payout request of the referral page's sheet: an amount (a decimal
// comma reads as a point, text that does not read is 0), a method and a
// destination. It refuses an amount under the minimum and an empty
// destination itself; the server decides whether the balance covers it.
// Failures keep what was typed.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::app {

class ReferralPayoutSheetState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double balance READ balance WRITE setBalance NOTIFY changed)
  Q_PROPERTY(double minPayout MEMBER minPayout_ NOTIFY changed)
  Q_PROPERTY(QString amount MEMBER amount_ NOTIFY changed)
  Q_PROPERTY(QString destination MEMBER destination_ NOTIFY changed)
  // "card", "crypto" or "paypal".
  Q_PROPERTY(QString method READ method WRITE setMethod NOTIFY changed)
  Q_PROPERTY(bool submitting READ submitting NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QString available READ available NOTIFY changed)
  Q_PROPERTY(QString destinationHint READ destinationHint NOTIFY changed)

 public:
  using QObject::QObject;
  ~ReferralPayoutSheetState() override;

  double balance() const { return balance_; }
  // Also fills the amount with the balance, two decimals and no sign.
  void setBalance(double balance);
  QString method() const { return method_; }
  void setMethod(const QString& method);
  bool submitting() const { return submitting_; }
  QString error() const { return error_.value_or(QString()); }
  QString available() const;
  QString destinationHint() const;
  QString amountText() const { return amount_; }
  QString destinationText() const { return destination_; }

  // "12,5" reads as 12.5; anything that does not read as a number is 0.
  static double parseAmount(const QString& text);

  Q_INVOKABLE void submit() { async::detach(submitNow()); }
  async::Task<> submitNow();

 Q_SIGNALS:
  void changed();
  // The payout was requested: the sheet closes with true.
  void submitted();

 private:
  double balance_ = 0;
  double minPayout_ = 10;
  QString amount_;
  QString destination_;
  QString method_ = QStringLiteral("card");
  bool submitting_ = false;
  std::optional<QString> error_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
