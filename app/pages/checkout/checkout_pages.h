#pragma once

// The checkout's screens as QML builds them: the recovery view for the
// signed-in account, and the page that confirms a started trial.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QVariantMap>

#include "app/features/checkout/checkout_recovery_view.h"
#include "app/features/checkout/trial_welcome.h"

namespace tolvan::app {

// The recovery view for the account signed in when it was made; its buttons
// raise `continueRequested` and `backRequested` for the page that holds it.
class CheckoutRecoveryViewState : public CheckoutRecoveryView {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool expectOrder READ expectOrder WRITE setExpectOrder NOTIFY changed)

 public:
  explicit CheckoutRecoveryViewState(QObject* parent = nullptr);
  bool expectOrder() { return inputs().expectOrder; }
  void setExpectOrder(bool expect) {
    inputs().expectOrder = expect;
    Q_EMIT changed();
  }

 Q_SIGNALS:
  void continueRequested(const QString& invoiceId);
  void backRequested();
};

// The confirmation after a trial started: its cancel text and the page that
// manages the subscription. `offer`: {months, price, currency, firstCharge};
// empty for a trial from the app store.
class TrialActivatedState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantMap offer READ offer WRITE setOffer NOTIFY changed)
  Q_PROPERTY(QString cancelText READ cancelText NOTIFY changed)

 public:
  using QObject::QObject;
  QVariantMap offer() const { return offer_; }
  void setOffer(const QVariantMap& offer);
  QString cancelText() const { return trialCancelText(trial_); }
  Q_INVOKABLE void manage();
  static QVariantMap viewOf(const TrialOffer& offer);

 Q_SIGNALS:
  void changed();

 private:
  QVariantMap offer_;
  std::optional<TrialOffer> trial_;
};

}  // namespace tolvan::app
