#pragma once

// The promo code entry of the web checkout. The page owns the cart, the code
// and the quote; the field asks the page for a quote of the cart with a code,
// shows the applied code, refusals and a retry, and drops a code that no
// longer fits the cart. Every attempt carries its number and cart key, so an
// answer for an attempt, cart or page state that has moved on is thrown away.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/models/promo_quote.h"
#include "app/services/data_or_failure.h"
#include "app/utils/value_notifier.h"
#include "app/widgets/checkout/checkout_clock.h"
#include "app/widgets/checkout/promo_block_notice_state.h"
#include "platform/async/task.h"

namespace tolvan::app {

class PromoCodeFieldState;

// The result of one attempt, for the page's analytics.
struct PromoApplyEvent {
  std::string code;
  std::string cartKey;
  std::string kind;    // "manual", "chip" or "link"
  std::string source;  // "button", "done", "chip", "link", "requote" or "retry"
  bool ok = false;
  std::optional<std::string> reason;  // a refusal's code, else "promo_unavailable"
  bool operator==(const PromoApplyEvent&) const = default;
};

// Lets a page apply a code from its own chips and follow the field's busy state.
class PromoCodeFieldController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool busy READ isBusy NOTIFY busyChanged)

 public:
  explicit PromoCodeFieldController(QObject* parent = nullptr);
  ValueNotifier<bool> busy{false};
  bool isBusy() const { return busy.value(); }
  // False when no field is attached or the field refuses.
  Q_INVOKABLE bool applyChip(const QString& code);

 Q_SIGNALS:
  void busyChanged();

 private:
  friend class PromoCodeFieldState;
  PromoCodeFieldState* attached_ = nullptr;
};

class PromoCodeFieldState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool applied READ applied NOTIFY changed)
  Q_PROPERTY(QVariantList offers READ offers NOTIFY changed)
  Q_PROPERTY(bool controlsEnabled READ controlsEnabled NOTIFY changed)
  Q_PROPERTY(bool inputEnabled READ inputEnabled NOTIFY changed)
  Q_PROPERTY(bool applyEnabled READ applyEnabled NOTIFY changed)
  Q_PROPERTY(QString appliedCode READ appliedCodeText NOTIFY changed)
  Q_PROPERTY(QString discountBadge READ discountBadge NOTIFY changed)
  Q_PROPERTY(QString nextPaymentText READ nextPaymentText NOTIFY changed)
  Q_PROPERTY(QString chargeTodayText READ chargeTodayText NOTIFY changed)
  Q_PROPERTY(QString giftText READ giftText NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(PromoBlockNoticeState* blockNotice READ blockNotice NOTIFY changed)
  Q_PROPERTY(bool showRetry READ showRetry NOTIFY changed)

 public:
  using Json = nlohmann::ordered_json;
  using QuoteRequest =
      std::function<async::Task<services::DataOrFailure<models::PromoQuote>>(std::string code)>;
  using OffersLoad = std::function<async::Task<std::optional<std::vector<Json>>>()>;

  // What the page hands the field on every rebuild.
  struct Props {
    std::string code;
    std::string cartKey;
    std::optional<models::PromoQuote> quote;
    std::function<void(const std::string&)> onChanged;
    std::function<void(const std::optional<models::PromoQuote>&)> onQuote;
    QuoteRequest requestQuote;
    OffersLoad loadOffers;  // optional
    bool busy = false;
    std::function<bool()> isCurrent;  // empty: always
    bool fromLink = false;
    bool hideOffers = false;
    QPointer<PromoCodeFieldController> controller;
    std::function<void(const std::vector<Json>&)> onOffers;
    std::function<void(const PromoApplyEvent&)> onApplied;
    std::optional<std::string> appliedCode;
    std::optional<std::string> appliedKind;
    std::function<bool(const std::string&)> hiddenForTerm;
    std::function<void()> onDropped;  // called instead of onChanged("") on a drop
    PromoBlockNoticeState::OpenOrder onOpenOrder;
  };
  struct Ports {
    std::shared_ptr<CheckoutClock> clock;   // empty: the event loop's timers
    std::function<models::DateTime()> now;  // empty: the local time
  };

  explicit PromoCodeFieldState(Props props, Ports ports = {}, QObject* parent = nullptr);
  ~PromoCodeFieldState() override;

  // The page rebuilt the field with new values.
  void update(Props props);

  QString text() const { return text_; }
  bool busy() const { return busy_; }
  bool applied() const;
  QVariantList offers() const;
  bool controlsEnabled() const;  // offer chips, remove, retry
  bool inputEnabled() const;
  bool applyEnabled() const;
  QString appliedCodeText() const;
  QString discountBadge() const;
  QString nextPaymentText() const;
  QString chargeTodayText() const;
  QString giftText() const;
  QString error() const { return error_.value_or(QString()); }
  PromoBlockNoticeState* blockNotice() const { return blockNotice_.get(); }
  bool showRetry() const { return canRetry_ && error_ && !block_; }
  bool canRetry() const { return canRetry_; }
  std::optional<std::string> fieldAppliedCode() const { return appliedCode_; }

  // The box's edits and the field's buttons.
  Q_INVOKABLE void typed(const QString& text);
  Q_INVOKABLE void done();
  Q_INVOKABLE void tapApply();
  Q_INVOKABLE void tapRetry();
  Q_INVOKABLE void remove();
  Q_INVOKABLE bool applyChip(const QString& code);

 Q_SIGNALS:
  void changed();

 private:
  struct InFlight {
    std::string code, source, kind;
  };
  bool current() const;
  bool stillCurrent(int attempt, const std::string& cartKey) const;
  void afterFrame(std::function<void()> fn);
  void setBusy_(bool busy);
  void setBlock(std::optional<models::PromoBlock> block);
  void apply_(const std::string& kind, const std::string& source);
  static async::Task<> runAttempt(QPointer<PromoCodeFieldState> self, int attempt,
                                  std::string cartKey, std::string code, std::string kind,
                                  std::string source);
  void keepForRetry_(const std::string& kind);
  void drop_(const QString& message);
  void sendEvent(int attempt, const std::string& cartKey, const std::string& code,
                 const std::string& kind, const std::string& source, bool ok,
                 std::optional<std::string> reason);
  void scheduleAutoApply_();
  void autoApply_();
  void loadOffers_();
  static async::Task<> runOffers(QPointer<PromoCodeFieldState> self, int token, std::string cartKey,
                                 std::function<bool()> isCurrent);
  void attach(PromoCodeFieldController* controller);
  void detach(PromoCodeFieldController* controller);
  void restartExpiry();
  std::string boxCode() const;

  Props props_;
  Ports ports_;
  QString text_;
  int attempt_ = 0;
  bool busy_ = false;
  std::optional<QString> error_;
  std::optional<models::PromoBlock> block_;
  std::unique_ptr<PromoBlockNoticeState> blockNotice_;
  std::optional<int> expiryTimer_;
  std::vector<Json> offers_;
  std::optional<std::string> lastTried_;
  std::optional<std::string> appliedCode_;
  std::string appliedKind_ = "manual";
  int offersToken_ = 0;
  bool canRetry_ = false;
  std::string retryKind_ = "manual";
  std::optional<InFlight> inFlight_;
  bool shown_ = true;
};

// The code as the page keeps it: trimmed and upper-cased.
std::string normalizePromoCode(const std::string& code);

}  // namespace tolvan::app
