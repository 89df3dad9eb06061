#pragma once

// The gift pages as QML sees them: each host owns its page's state, hands
// it the navigator, the dialogs and the pickers of this program, and turns
// its records into the lists and texts the page draws. The page changes
// (replacing the purchase page by the ready page, closing a page) wait for
// the event loop's next turn, so that no state is deleted while it runs.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include "app/features/best_location/location_picker.h"
#include "app/features/gift/gift_access.h"
#include "app/features/gift/gift_purchase_page.h"
#include "app/features/gift/gift_ready_page.h"
#include "app/features/gift/gift_records.h"
#include "app/features/gift/gift_redeem_page.h"
#include "app/features/gift/gifts_page.h"
#include "app/utils/navigator_state.h"

namespace tolvan::app {

namespace gift_routes {
inline const QString kGifts = QStringLiteral("Gifts Page");
inline const QString kPurchase = QStringLiteral("Gift Purchase Page");
inline const QString kReady = QStringLiteral("Gift Ready Page");
// The purchase page's inputs: to buy, or to finish paying `gift`.
PageSpec purchasePage(const GiftPurchaseAccessRecord& access, bool storeSubscriptionTaken);
PageSpec resumePage(const Gift& gift);
PageSpec readyPage(const Gift& gift, bool justPaid);
PageSpec giftsPage();
}  // namespace gift_routes

// The purchase page: the form and the waiting view.
class GiftPurchaseHost : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* state READ stateObject CONSTANT)
  // [{months, label, price, small, best, selected}]
  Q_PROPERTY(QVariantList terms READ terms NOTIFY changed)
  // [{id, label}]
  Q_PROPERTY(QVariantList methods READ methods NOTIFY changed)
  Q_PROPERTY(bool billingShown READ billingShown NOTIFY changed)
  Q_PROPERTY(bool subscriptionDisabled READ subscriptionDisabled NOTIFY changed)
  Q_PROPERTY(bool bySubscription READ bySubscription NOTIFY changed)
  Q_PROPERTY(QString billingHint READ billingHint NOTIFY changed)
  Q_PROPERTY(bool native READ native NOTIFY changed)
  Q_PROPERTY(QString storeName READ storeName NOTIFY changed)
  Q_PROPERTY(QString payLabel READ payLabel NOTIFY changed)
  Q_PROPERTY(bool payEnabled READ payEnabled NOTIFY changed)
  Q_PROPERTY(QString termsNote READ termsNote NOTIFY changed)
  Q_PROPERTY(QString sendAtText READ sendAtText NOTIFY changed)  // "" for now
  Q_PROPERTY(int maxName READ maxName NOTIFY changed)
  Q_PROPERTY(int maxMessage READ maxMessage NOTIFY changed)

 public:
  explicit GiftPurchaseHost(QObject* parent = nullptr);
  QObject* stateObject() { return &state_; }
  GiftPurchasePageState& state() { return state_; }

  // Starts the page; `gift` set resumes it, else `access` (a
  // GiftPurchaseAccessRecord) and `storeTaken` are the purchase's inputs.
  Q_INVOKABLE void start(QQuickItem* page, const QVariant& gift, const QVariant& access,
                         bool storeTaken);
  Q_INVOKABLE void pay() { async::detach(state_.pay()); }
  Q_INVOKABLE void pickDate() { async::detach(state_.pickSendTime()); }
  Q_INVOKABLE void leave();
  // The application came back to the foreground.
  Q_INVOKABLE void appActive() { state_.appResumed(); }

  QVariantList terms() const;
  QVariantList methods() const;
  bool billingShown() const { return state_.subscriptionOnRoute(); }
  bool subscriptionDisabled() const { return state_.storeSubscriptionTaken(); }
  bool bySubscription() const { return state_.bySubscription(); }
  QString billingHint() const;
  bool native() const { return state_.native(); }
  QString storeName() const { return state_.storeName(); }
  QString payLabel() const;
  bool payEnabled() const { return state_.selected().has_value() && !state_.methods().empty(); }
  QString termsNote() const;
  QString sendAtText() const;
  int maxName() const { return static_cast<int>(state_.catalog().maxName); }
  int maxMessage() const { return static_cast<int>(state_.catalog().maxMessage); }

 Q_SIGNALS:
  void changed();

 private:
  GiftPurchasePageState state_;
  QPointer<QQuickItem> page_;
};

// The ready page of one gift.
class GiftReadyHost : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* state READ stateObject CONSTANT)
  Q_PROPERTY(QVariant gift READ giftValue NOTIFY changed)
  // "pending", "shareable" or "other": which actions the page shows.
  Q_PROPERTY(QString kind READ kind NOTIFY changed)
  Q_PROPERTY(bool celebrate READ celebrate NOTIFY changed)
  Q_PROPERTY(QString headline READ headline NOTIFY changed)
  Q_PROPERTY(QString subline READ subline NOTIFY changed)
  Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
  Q_PROPERTY(QString statusColor READ statusColor NOTIFY changed)
  Q_PROPERTY(QString code READ code NOTIFY changed)
  Q_PROPERTY(QString readyNote READ readyNote NOTIFY changed)
  Q_PROPERTY(bool refundable READ refundable NOTIFY changed)
  Q_PROPERTY(bool recurring READ recurring NOTIFY changed)
  Q_PROPERTY(bool unpaidCard READ unpaidCard NOTIFY changed)
  Q_PROPERTY(QVariantMap card READ card NOTIFY changed)
  Q_PROPERTY(QString deliveryButton READ deliveryButton NOTIFY changed)  // label key
  Q_PROPERTY(bool deliveryCancels READ deliveryCancels NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)

 public:
  explicit GiftReadyHost(QObject* parent = nullptr);
  QObject* stateObject() { return &state_; }
  GiftReadyPageState& state() { return state_; }

  Q_INVOKABLE void start(QQuickItem* page, const QVariant& gift, bool justPaid);
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void refund() { async::detach(state_.refund()); }
  Q_INVOKABLE void removeUnpaid() { async::detach(state_.deleteUnpaid()); }
  Q_INVOKABLE void resumePayment() { state_.resumePayment(); }
  // A share tile, by its channel's wire name.
  Q_INVOKABLE void share(const QString& wire);
  Q_INVOKABLE void delivery();
  Q_INVOKABLE void recurringChanged(const QVariant& gift);
  Q_INVOKABLE void say(const QString& text) { state_.say(text); }
  Q_INVOKABLE void leave();

  QVariant giftValue() const { return QVariant::fromValue(state_.gift()); }
  QString kind() const;
  bool celebrate() const { return state_.gift().isShareable() && state_.justPaid(); }
  QString headline() const;
  QString subline() const;
  QString statusLine() const;
  QString statusColor() const;
  QString code() const { return GiftCode::format(state_.gift().code); }
  QString readyNote() const;
  bool refundable() const { return state_.gift().refundable; }
  bool recurring() const { return state_.gift().recurring.has_value(); }
  bool unpaidCard() const;
  QVariantMap card() const;
  QString deliveryButton() const;
  bool deliveryCancels() const;
  bool refreshing() const { return refreshing_; }

 Q_SIGNALS:
  void changed();

 private:
  GiftReadyPageState state_;
  QPointer<QQuickItem> page_;
  bool refreshing_ = false;
};

// The recurring panel of a gift, in its full or compact form.
class GiftRecurringHost : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant gift READ giftValue WRITE setGift NOTIFY changed)
  Q_PROPERTY(QQuickItem* context READ context WRITE setContext)
  Q_PROPERTY(QString stateLabel READ stateLabel NOTIFY changed)
  Q_PROPERTY(QString stateColor READ stateColor NOTIFY changed)
  Q_PROPERTY(QString stateTint READ stateTint NOTIFY changed)  // the colour at 16 %
  Q_PROPERTY(QString periods READ periods NOTIFY changed)
  Q_PROPERTY(QString hint READ hint NOTIFY changed)
  Q_PROPERTY(bool cancelable READ cancelable NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(int giftId READ giftId NOTIFY changed)

 public:
  explicit GiftRecurringHost(QObject* parent = nullptr);
  QVariant giftValue() const { return QVariant::fromValue(gift_); }
  void setGift(const QVariant& gift);
  QQuickItem* context() const { return context_.data(); }
  void setContext(QQuickItem* item) { context_ = item; }
  Q_INVOKABLE void cancel();

  QString stateLabel() const;
  QString stateColor() const;
  QString stateTint() const;
  QString periods() const;
  QString hint() const;
  bool cancelable() const { return gift_.recurring && gift_.recurring->cancelable; }
  bool busy() const { return panel_ && panel_->busy(); }
  int giftId() const { return static_cast<int>(gift_.id); }

 Q_SIGNALS:
  void changed();
  void giftUpdated(const QVariant& gift);
  void message(const QString& text);

 private:
  Gift gift_;
  QPointer<QQuickItem> context_;
  std::unique_ptr<GiftRecurringPanelState> panel_;
};

// The gifts hub.
class GiftsHost : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* state READ stateObject CONSTANT)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(QString availabilityKey READ availabilityKey NOTIFY changed)
  Q_PROPERTY(bool catalogRetry READ catalogRetry NOTIFY changed)
  // [{id, title, statusKey, statusColor, date, pending, recurring, busy, termMonths, lang, design, gift}]
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

 public:
  explicit GiftsHost(QObject* parent = nullptr);
  QObject* stateObject() { return &state_; }
  GiftsPageState& state() { return state_; }

  Q_INVOKABLE void start(QQuickItem* page);
  Q_INVOKABLE void reload();
  Q_INVOKABLE void buy() { async::detach(state_.buy()); }
  Q_INVOKABLE void openCode(const QString& text) { state_.openCode(text); }
  Q_INVOKABLE void openGift(int id);
  Q_INVOKABLE void pay(int id);
  Q_INVOKABLE void removeGift(int id);
  Q_INVOKABLE void recurringChanged(const QVariant& gift);

  bool signedIn() const { return state_.signedIn(); }
  QString availabilityKey() const;
  bool catalogRetry() const;
  QVariantList rows() const;

 Q_SIGNALS:
  void changed();
  void message(const QString& text, bool replace);

 private:
  std::optional<Gift> find(int id) const;

  GiftsPageState state_;
  QPointer<QQuickItem> page_;
};

// The redeem page of a code.
class GiftRedeemHost : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* state READ stateObject CONSTANT)
  // The country and city list, the change-location page's picker.
  Q_PROPERTY(QObject* picker READ picker CONSTANT)
  Q_PROPERTY(QString step READ step NOTIFY changed)
  Q_PROPERTY(bool hasCard READ hasCard NOTIFY changed)
  Q_PROPERTY(QVariantMap card READ card NOTIFY changed)
  Q_PROPERTY(QString headline READ headline NOTIFY changed)
  Q_PROPERTY(QString subline READ subline NOTIFY changed)
  Q_PROPERTY(QString stateNote READ stateNote NOTIFY changed)   // "" when available
  Q_PROPERTY(QString validUntil READ validUntil NOTIFY changed)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(QString locationHint READ locationHint NOTIFY changed)
  Q_PROPERTY(bool countriesLoading READ countriesLoading NOTIFY changed)
  Q_PROPERTY(bool countriesEmpty READ countriesEmpty NOTIFY changed)
  Q_PROPERTY(bool countryChosen READ countryChosen NOTIFY changed)
  Q_PROPERTY(QString activateLabel READ activateLabel NOTIFY changed)
  Q_PROPERTY(QString doneBody READ doneBody NOTIFY changed)
  Q_PROPERTY(QString doneUntil READ doneUntil NOTIFY changed)

 public:
  explicit GiftRedeemHost(QObject* parent = nullptr);
  ~GiftRedeemHost() override;
  QObject* stateObject() { return &state_; }
  GiftRedeemPageState& state() { return state_; }

  Q_INVOKABLE void start(QQuickItem* page, const QString& code);
  Q_INVOKABLE void retry() { async::detach(state_.load()); }
  Q_INVOKABLE void claim() { async::detach(state_.claim()); }
  Q_INVOKABLE void retryCountries() { async::detach(state_.loadCountries()); }
  Q_INVOKABLE void activate() { async::detach(state_.activate()); }
  Q_INVOKABLE void close() { async::detach(state_.close()); }
  // The back arrow of the location step.
  Q_INVOKABLE void backToCard() { state_.popped(false); }
  Q_INVOKABLE void toVpns() { state_.toVpns(); }
  // The navigator took the page off the stack.
  Q_INVOKABLE void removed() { state_.popped(true); }

  QObject* picker() { return &picker_; }

  QString step() const { return state_.stepText(); }
  bool hasCard() const { return state_.card().has_value(); }
  QVariantMap card() const;
  QString headline() const;
  QString subline() const;
  QString stateNote() const;
  QString validUntil() const;
  bool signedIn() const;
  QString locationHint() const;
  bool countriesLoading() const { return state_.countriesLoading(); }
  bool countriesEmpty() const { return state_.countries().empty(); }
  bool countryChosen() const { return state_.country().has_value(); }
  QString activateLabel() const;
  QString doneBody() const;
  QString doneUntil() const;

 Q_SIGNALS:
  void changed();

 private:
  GiftRedeemPageState state_;
  LocationPickerState picker_;
  QPointer<QQuickItem> page_;
};

// The date and time pickers of the gift pages, and the delivery dialog's
// state: its address, the copy flag, the chosen time and its check.
class GiftDeliveryDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickItem* context READ context WRITE setContext)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QString atText READ atText NOTIFY changed)  // "" for now
  Q_PROPERTY(bool copyToMe MEMBER copyToMe_ NOTIFY changed)

 public:
  explicit GiftDeliveryDialogState(QObject* parent = nullptr) : QObject(parent) {}
  QQuickItem* context() const { return context_.data(); }
  void setContext(QQuickItem* item) { context_ = item; }
  Q_INVOKABLE void pick();
  Q_INVOKABLE void now();
  // The choice to close with, or an empty map (the error shown) when the address fails.
  Q_INVOKABLE QVariantMap submit(const QString& email);
  QString error() const { return error_; }
  QString atText() const;

 Q_SIGNALS:
  void changed();

 private:
  QPointer<QQuickItem> context_;
  QString error_;
  bool copyToMe_ = false;
  std::optional<QDateTime> at_;
};

// The kit's pickers over the window of `context`: none when dismissed.
async::Task<std::optional<QDate>> pickGiftDate(QQuickItem* context, QDate first, QDate initial,
                                               QDate last);
async::Task<std::optional<QTime>> pickGiftTime(QQuickItem* context, QTime initial);

}  // namespace tolvan::app

Q_DECLARE_METATYPE(tolvan::app::Gift)
Q_DECLARE_METATYPE(tolvan::app::GiftPurchaseAccessRecord)
