#pragma once

// The view after a checkout whose outcome is unknown: it reads the account's
// unpaid orders, lets the user go on paying one, go back or read again, and
// re-reads by itself 12 s after an empty read while an order is expected.

#include <QObject>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>

#include "app/models/pending_order.h"
#include "app/services/account_request_scope.h"
#include "app/services/data_or_failure.h"
#include "app/widgets/checkout/checkout_clock.h"
#include "platform/async/task.h"

namespace tolvan::app {

class CheckoutRecoveryView : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString hintKey READ hintKey NOTIFY changed)
  Q_PROPERTY(QString statusKey READ statusKey NOTIFY changed)
  Q_PROPERTY(QVariantList orders READ ordersModel NOTIFY changed)
  Q_PROPERTY(bool payShown READ payShown NOTIFY changed)
  Q_PROPERTY(bool backShown READ backShown NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool refreshEnabled READ refreshEnabled NOTIFY changed)

 public:
  using Orders = std::vector<models::PendingOrder>;
  using Fetch = std::function<async::Task<services::DataOrFailure<Orders>>(int revision)>;
  struct Inputs {
    services::ScopePtr accountScope;
    std::function<bool()> isCurrent;
    std::function<void(const models::PendingOrder&)> onContinue;  // may be empty
    std::function<void()> onBack;
    bool expectOrder = false;
    std::shared_ptr<CheckoutClock> clock;  // none: the event loop's
    Fetch fetch;                           // none: MyAPI's, without an auth retry
  };
  static constexpr CheckoutClock::Ms kRecheck{12'000};

  explicit CheckoutRecoveryView(Inputs inputs, QObject* parent = nullptr);
  ~CheckoutRecoveryView() override;

  bool current() const;
  bool mayGoBack() const { return !(in_.expectOrder && emptyReads_ < 2); }
  QString hintKey() const;
  QString statusKey() const;  // "" while orders are listed or nothing was read
  QVariantList ordersModel() const;
  const Orders& orders() const { return orders_; }
  bool payShown() const { return static_cast<bool>(in_.onContinue); }
  bool backShown() const;
  bool loading() const { return loading_; }
  bool refreshEnabled() const { return current() && !loading_; }
  bool retryPending() const { return retryTimer_ != 0; }
  int emptyReads() const { return emptyReads_; }

  Q_INVOKABLE void refresh();
  Q_INVOKABLE void pay(const QString& invoiceId);
  Q_INVOKABLE void back();
  // The read itself; `refresh` starts it without waiting.
  async::Task<> read();

 Q_SIGNALS:
  void changed();

 protected:
  Inputs& inputs() { return in_; }

 private:
  Inputs in_;
  bool loading_ = false;
  bool loaded_ = false;
  bool readFailed_ = false;
  int emptyReads_ = 0;
  bool timerFired_ = false;
  std::optional<CheckoutClock::Ms> firstEmptyAt_;
  int retryTimer_ = 0;
  Orders orders_;
  int revisionListener_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
