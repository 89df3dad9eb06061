#pragma once

// The terms under a store offer: the trial line when a trial is offered and
// allowed, the price that follows, the renewal disclosure and a link to the
// store's subscription management.

#include <QObject>
#include <QString>
#include <functional>

#include "app/services/store_offer.h"
#include "platform/async/task.h"

namespace tolvan::app {

class StoreTrialNoticeState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool trialShown READ trial CONSTANT)
  Q_PROPERTY(QString trialTitle READ trialTitle CONSTANT)
  Q_PROPERTY(QString priceLine READ priceLine CONSTANT)
  Q_PROPERTY(QString disclosure READ disclosure CONSTANT)
  Q_PROPERTY(QString manageText READ manageText CONSTANT)

 public:
  // The store's subscription-management page.
  static inline QString manageSubscriptionUrl = QStringLiteral("https://apps.apple.com/account/subscriptions");
  static inline std::function<async::Task<bool>(QString url)> openExternal;

  explicit StoreTrialNoticeState(services::StoreOffer offer, QObject* parent = nullptr);

  // The translated name of an ISO period; the text itself when it has none.
  static QString periodLabel(const QString& isoPeriod);
  bool trial() const;
  QString period() const { return periodLabel(offer_.period); }
  QString trialTitle() const;
  QString priceLine() const;
  QString disclosure() const;
  QString manageText() const;
  Q_INVOKABLE void manage();

 private:
  services::StoreOffer offer_;
};

}  // namespace tolvan::app
