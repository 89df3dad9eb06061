#pragma once

// The notice of a promo code that another, unpaid order holds: how long the
// code stays reserved (refreshed every 20 s while the reservation runs) and,
// when the block names the order, a button that opens it. One open at a
// time; its failure text shows under the button.

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/models/promo_quote.h"
#include "app/widgets/checkout/checkout_clock.h"
#include "platform/async/task.h"

namespace tolvan::app {

class PromoBlockNoticeState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(bool showOpen READ showOpen CONSTANT)
  Q_PROPERTY(bool opening READ opening NOTIFY changed)
  Q_PROPERTY(QString failure READ failure NOTIFY changed)
  Q_PROPERTY(bool disabled READ disabled WRITE setDisabled NOTIFY changed)

 public:
  // Opens the order that holds the code; gives a failure text, or none.
  using OpenOrder = std::function<async::Task<std::optional<QString>>(models::PromoBlock)>;
  struct Ports {
    std::shared_ptr<CheckoutClock> clock;   // empty: the event loop's timers
    std::function<models::DateTime()> now;  // empty: the local time
  };
  static constexpr CheckoutClock::Ms kRefresh{20'000};

  // `placement` is "promo_field" or "order_failure".
  PromoBlockNoticeState(models::PromoBlock block, QString placement, OpenOrder onOpenOrder = {},
                        Ports ports = {}, QObject* parent = nullptr);
  ~PromoBlockNoticeState() override;

  QString text() const;
  bool showOpen() const { return block_.canOpenOrder() && onOpenOrder_ != nullptr; }
  bool opening() const { return opening_; }
  QString failure() const { return failure_.value_or(QString()); }
  bool disabled() const { return disabled_; }
  void setDisabled(bool disabled);
  bool refreshing() const { return timer_.has_value(); }

  Q_INVOKABLE void open();

 Q_SIGNALS:
  void changed();

 private:
  void scheduleRefresh();
  static async::Task<> runOpen(QPointer<PromoBlockNoticeState> self, OpenOrder open,
                               models::PromoBlock block);

  models::PromoBlock block_;
  QString placement_;
  OpenOrder onOpenOrder_;
  Ports ports_;
  std::optional<int> timer_;
  bool opening_ = false;
  bool disabled_ = false;
  std::optional<QString> failure_;
};

}  // namespace tolvan::app
