#pragma once

// The shared-capacity sheet: what a refused shared order can still get, and
// while seats are prepared, the waiting request polled every 15 s (one poll
// at a time) until it is ready (the sheet closes with `retry` 1.6 s later),
// fails or is gone. A waiting sheet is not dismissed by a tap outside or a
// drag; cancel-wait withdraws the request without waiting for the answer.
// The first finish wins; later answers are dropped.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>

#include "app/models/shared_capacity.h"
#include "app/services/data_or_failure.h"
#include "app/widgets/checkout/checkout_clock.h"
#include "platform/async/task.h"

class QQuickItem;

namespace tolvan::app {

enum class SharedCapacityChoice { retry, anotherCity, close, canceled };

struct SharedCapacityResult {
  SharedCapacityChoice choice = SharedCapacityChoice::close;
  std::optional<int> count;  // set by the take button only
  bool operator==(const SharedCapacityResult&) const = default;
};

class SharedCapacitySheetState;

// The sheet over `context`'s window; `close` when it cannot show there.
async::Task<SharedCapacityResult> showSharedCapacitySheet(QQuickItem* context,
                                                          models::SharedCapacityAnswer answer,
                                                          bool canTakeFewer);

class SharedCapacitySheetState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString body READ body NOTIFY changed)
  Q_PROPERTY(QVariantList buttons READ buttons NOTIFY changed)
  Q_PROPERTY(bool dismissible READ dismissible NOTIFY changed)
  Q_PROPERTY(bool finished READ finished NOTIFY changed)

 public:
  enum class Phase { limited, preparing, ready, failed };
  struct Ports {
    std::function<async::Task<services::DataOrFailure<models::SharedCapacityRequest>>(std::int64_t)>
        poll;
    std::function<async::Task<bool>(std::int64_t)> cancel;
    std::shared_ptr<CheckoutClock> clock;
  };
  static constexpr CheckoutClock::Ms kPollInterval{15'000};
  static constexpr CheckoutClock::Ms kReadyDelay{1'600};

  // Empty ports take the API client's calls and the event loop's timers.
  SharedCapacitySheetState(models::SharedCapacityAnswer answer, bool canTakeFewer, Ports ports = {},
                           QObject* parent = nullptr);
  ~SharedCapacitySheetState() override;

  QString phase() const;
  Phase phaseValue() const { return phase_; }
  int available() const { return available_; }
  int eta() const { return eta_; }
  QString title() const;
  QString body() const;
  // {key, text, filled, action} of each button, in order.
  QVariantList buttons() const;
  bool dismissible() const { return !waiting_; }
  bool finished() const { return result_.has_value(); }
  const std::optional<SharedCapacityResult>& result() const { return result_; }

  // "take", "another_city", "close" or "cancel_wait".
  Q_INVOKABLE void press(const QString& action);
  // A tap outside or a drag: closes with `close` unless the sheet waits.
  Q_INVOKABLE void dismiss();

 Q_SIGNALS:
  void changed();
  void closed();  // result() holds the answer

 private:
  void schedulePoll();
  void scheduleReadyClose();
  void cancelTimer();
  async::Task<> pollTick();
  void finish(SharedCapacityResult result);

  models::SharedCapacityAnswer answer_;
  bool canTakeFewer_;
  bool waiting_;
  Ports ports_;
  Phase phase_ = Phase::limited;
  int available_ = 0;
  int eta_ = 0;
  std::optional<int> timer_;
  bool polling_ = false;
  std::optional<SharedCapacityResult> result_;
};

// The one-line hint under a shared plan: the seats its pricing has left.
class SharedCapacityHintState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString pricingId READ pricingId WRITE setPricingId NOTIFY pricingIdChanged)
  Q_PROPERTY(QString text READ text NOTIFY changed)

 public:
  using Load = std::function<async::Task<std::optional<models::SharedCapacity>>(QString)>;
  explicit SharedCapacityHintState(QObject* parent = nullptr);
  void setLoad(Load load) { load_ = std::move(load); }

  QString pricingId() const { return pricingId_; }
  void setPricingId(const QString& id);
  // Empty when nothing is to be said.
  QString text() const;

 Q_SIGNALS:
  void pricingIdChanged();
  void changed();

 private:
  async::Task<> reload(QString id);

  Load load_;
  QString pricingId_;
  QString loadedFor_;
  std::optional<models::SharedCapacity> capacity_;
};

}  // namespace tolvan::app
