/*
 * Adapts two checkout screens to QML: the recovery view's callbacks become signals, and an offer
 * map becomes the typed offer that the cancel text and manage() use.
 */
#include "app/pages/checkout/checkout_pages.h"

#include "app/services/my_api.h"

namespace tolvan::app {

namespace {
// Runs while the base class's constructor arguments are built, so the scope is captured once,
// before the view exists.
CheckoutRecoveryView::Inputs signedInAccount() {
  CheckoutRecoveryView::Inputs in;
  in.accountScope = services::MyAPI::captureAccountRequestScope();
  return in;
}
}  // namespace

CheckoutRecoveryViewState::CheckoutRecoveryViewState(QObject* parent)
    : CheckoutRecoveryView(signedInAccount(), parent) {
  inputs().onContinue = [this](const models::PendingOrder& order) {
    Q_EMIT continueRequested(QString::fromStdString(order.invoiceId));
  };
  inputs().onBack = [this] { Q_EMIT backRequested(); };
}

void TrialActivatedState::setOffer(const QVariantMap& offer) {
  offer_ = offer;
  // Clearing first lets an empty map leave no trial at all, rather than one filled with defaults;
  // a map with only a price gives 1 month in USD.
  trial_.reset();
  if (!offer.isEmpty()) {
    TrialOffer t;
    t.offer.months = offer.value(QStringLiteral("months"), 1).toInt();
    t.offer.price = offer.value(QStringLiteral("price")).toString();
    t.offer.currency = offer.value(QStringLiteral("currency"), QStringLiteral("USD")).toString();
    t.offer.firstCharge = offer.value(QStringLiteral("firstCharge")).toString();
    trial_ = t;
  }
  Q_EMIT changed();
}

void TrialActivatedState::manage() {
  async::detach(manageTrialSubscription(trial_));
}

// Writes the same keys that setOffer() reads, so the two must change together.
QVariantMap TrialActivatedState::viewOf(const TrialOffer& offer) {
  return {{QStringLiteral("months"), offer.offer.months},
          {QStringLiteral("price"), offer.offer.price},
          {QStringLiteral("currency"), offer.offer.currency},
          {QStringLiteral("firstCharge"), offer.offer.firstCharge}};
}

}  // namespace tolvan::app
