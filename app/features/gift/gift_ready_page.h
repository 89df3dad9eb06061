#pragma once

// The ready page of one gift: its code, the share targets and the e-mail
// delivery of a paid gift, the refund, resuming or deleting an unpaid gift,
// and the recurring panel. The toast shows one text for 3 s; a new one
// replaces it. One share action runs at a time; a delivery, refund or delete
// request disables the others while it runs.
//
// On this platform there is no share sheet (its action copies the text) and
// only the share targets' own schemes open outside: https through the
// browser, "mailto:", "sms:" and "viber:" through the desktop opener.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "app/features/gift/gift_access.h"
#include "app/features/gift/gift_records.h"
#include "app/widgets/checkout/checkout_clock.h"
#include "platform/async/task.h"

namespace tolvan::app {

// Opens a share target's link outside the app: true when something took it.
async::Task<bool> launchGiftShareLink(QUrl link);

struct GiftDeliveryChoice {
  std::optional<QDateTime> at;  // none: at once
  bool copyToMe = false;
  QString email;
};

class GiftReadyPageState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString toast READ toast NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString deliveryLine READ deliveryLine NOTIFY changed)

 public:
  static constexpr std::chrono::milliseconds kToastFor{3000};

  struct Ports {
    std::shared_ptr<CheckoutClock> clock;  // default the event loop's
    // The gift dialogs: "refund" and "delete"; false when declined or dismissed.
    std::function<async::Task<bool>(QString kind)> confirm;
    std::function<async::Task<std::optional<GiftDeliveryChoice>>(QString email, bool copyToMe)>
        deliveryDialog;
    std::function<void(QString text)> copyText;  // default the clipboard
    // The system share sheet; false when it failed (this platform has none).
    std::function<async::Task<bool>(QString text, QString subject)> systemShare;
    std::function<async::Task<bool>(QUrl link)> launch;  // default launchGiftShareLink
    std::function<void(QString link, Gift gift)> showQr;
    std::function<void(std::optional<bool> result)> close;
    std::function<void(Gift gift)> resumeInPurchasePage;
    QString languageCode;  // default the UI language
  };

  explicit GiftReadyPageState(QObject* parent = nullptr);
  ~GiftReadyPageState() override;
  void start(Gift gift, bool justPaid, Ports ports = {});

  const Gift& gift() const { return gift_; }
  bool justPaid() const { return justPaid_; }
  QString toast() const { return toast_.value_or(QString()); }
  bool busy() const { return busy_; }
  bool sharing() const { return sharing_; }
  QString title() const;
  QString deliveryLine() const;
  // The gift a refresh, an action or the recurring panel handed back.
  void replaceGift(Gift gift);

  void say(const QString& text);
  async::Task<void> refresh();
  async::Task<void> refund();
  async::Task<void> deleteUnpaid();
  void resumePayment();
  async::Task<void> share(GiftShareChannel channel);
  async::Task<void> scheduleDelivery();
  async::Task<void> cancelDelivery();

 Q_SIGNALS:
  void changed();

 private:
  async::Task<void> shareOnce(GiftShareChannel channel);
  void copy(const QString& text, const char* toastKey);

  Gift gift_;
  bool justPaid_ = false;
  Ports ports_;
  std::optional<QString> toast_;
  std::optional<int> toastTimer_;
  bool busy_ = false;
  bool sharing_ = false;
};

// The recurring payment of a gift, and cancelling it: in the store that
// manages it (its https management page), else with the backend.
class GiftRecurringPanelState : public QObject {
  Q_OBJECT
 public:
  struct Ports {
    std::function<void(Gift)> onChanged;
    std::function<void(QString)> onMessage;
    std::function<async::Task<bool>()> confirm;
    std::function<async::Task<bool>(QString address)> open;  // default launchUrl
  };
  explicit GiftRecurringPanelState(Gift gift, Ports ports, QObject* parent = nullptr);
  bool busy() const { return busy_; }
  QString storeName() const;
  async::Task<void> cancel();
  async::Task<void> openStore(QString address);

 Q_SIGNALS:
  void changed();

 private:
  Gift gift_;
  Ports ports_;
  bool busy_ = false;
};

// The label key of a recurring record's state.
QString giftRecurringStateKey(const GiftRecurring& recurring);

}  // namespace tolvan::app
