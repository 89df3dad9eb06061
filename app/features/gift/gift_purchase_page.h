#pragma once

// The gift purchase page's state: the form (billing, term, texts, card
// language and design, e-mail delivery, payment method) with its checks, and
// the gateway payment: the gift is created, its checkout page handed to the
// browser, and the gift watched (every 3 s, at most 60 times per start, once
// more on return to the app, and by hand) until it leaves "pending_payment".
// A paid gift replaces the page by the ready page; a canceled one returns a
// buyer to the filled form. Given store offers and a store decision, the page
// pays in the store instead: the backend's intent creates the gift under an
// idempotency key kept in a per-account draft, so a retry of the same form
// sends the same key; the gift is then watched the same way. In resume mode the page pays an unpaid gift
// again and never shows the form.
//
// Every step re-checks after each wait that the page still exists and that
// the account is the one it was opened for; a late answer changes nothing.

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/features/checkout/checkout_route.h"
#include "app/features/checkout/checkout_window.h"
#include "app/features/gift/gift_access.h"
#include "app/features/gift/gift_api.h"
#include "app/features/gift/gift_records.h"
#include "app/widgets/checkout/checkout_clock.h"
#include "platform/async/task.h"

namespace tolvan::app {

struct GiftMethodEntry {
  QString id;
  QString labelKey;
  bool operator==(const GiftMethodEntry&) const = default;
};
using GiftMethodEntries = std::vector<GiftMethodEntry>;

// What the gift pages take from the screens above them: the checkout's method
// order and its price format. The screens' module fills them in.
struct GiftPageHooks {
  static inline std::function<GiftMethodEntries(const GiftMethodEntries&, const QString& country,
                                                const QString& languageCode)>
      orderMethods;
  static inline std::function<QString(const QString&)> formatCatalogPrice;
};

// An address the gift pages send: one "@" with text on both sides, no blank,
// and a dot inside the domain.
bool giftEmailValid(const QString& email);

// "4.99 USD", "5 USD".
QString giftMoney(const QString& currency, double amount);

class GiftPurchasePageState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString stage READ stageText NOTIFY changed)  // "form", "waiting"
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool resumeFailed READ resumeFailed NOTIFY changed)
  Q_PROPERTY(int term READ term NOTIFY changed)
  Q_PROPERTY(QString method READ method NOTIFY changed)
  Q_PROPERTY(QString lang READ lang NOTIFY changed)
  Q_PROPERTY(QString design READ design NOTIFY changed)
  Q_PROPERTY(bool byEmail READ byEmail NOTIFY changed)
  Q_PROPERTY(bool copyToMe READ copyToMe NOTIFY changed)

 public:
  static constexpr std::chrono::milliseconds kPollEvery{3000};
  static constexpr int kPollBudget = 60;
  static constexpr std::chrono::milliseconds kStoreRegionWait{2000};
  enum class Stage { form, waiting };

  struct Inputs {
    std::optional<Gift> gift;  // given: resume its payment
    GiftCatalog catalog;
    QString source = QStringLiteral("gifts_page");
    GiftStoreOffers appleOffers;
    GiftStoreOffers googleOffers;
    GiftStoreOffers appleSubscriptionOffers;
    GiftStoreOffers googleSubscriptionOffers;
    bool storeSubscriptionTaken = false;
    CheckoutDecision checkout;
    QString checkoutCountry;
    // The store family the platform sells through: Google Play when set, else
    // the App Store (this platform's, where no store sells gifts at all).
    bool googleNative = false;
  };
  struct Ports {
    // The checkout page in the browser; default the checkout window.
    std::function<async::Task<CheckoutOutcome>(QString url)> openPayment;
    // Replaces this page by the ready page.
    std::function<void(Gift gift, bool justPaid)> openReady;
    std::function<void()> leave;
    // Pickers: none when dismissed.
    std::function<async::Task<std::optional<QDate>>(QDate first, QDate initial, QDate last)>
        pickDate;
    std::function<async::Task<std::optional<QTime>>(QTime initial)> pickTime;
    std::shared_ptr<CheckoutClock> clock;  // default the event loop's
    QString languageCode;                   // default the UI language
  };
  // Resume mode's fixed inputs: no catalogue, no offers, the store decision.
  static Inputs resumeInputs(Gift gift);

  explicit GiftPurchasePageState(QObject* parent = nullptr);
  ~GiftPurchasePageState() override;

  void start(Inputs inputs, Ports ports = {});

  // The form.
  Stage stage() const { return stage_; }
  QString stageText() const {
    return stage_ == Stage::form ? QStringLiteral("form") : QStringLiteral("waiting");
  }
  bool busy() const { return busy_; }
  QString error() const { return error_.value_or(QString()); }
  bool resumeFailed() const { return resumeFailed_; }
  int term() const { return term_; }
  QString method() const { return method_; }
  GiftBilling billing() const { return billing_; }
  const GiftMethodEntries& methods() const { return methods_; }
  std::vector<GiftTerm> availableTerms() const;
  std::optional<GiftTerm> selected() const;
  QString termPrice(const GiftTerm& term) const;
  // Terms that carry "gift_best_value".
  std::vector<std::int64_t> bestValueTerms() const;
  bool subscriptionOnRoute() const;
  bool bySubscription() const;
  bool native() const;
  std::optional<QDateTime> sendAt() const { return sendAt_; }
  QString lang() const { return lang_.value_or(ports_.languageCode); }
  QString design() const { return design_; }
  bool byEmail() const { return byEmail_; }
  bool copyToMe() const { return copyToMe_; }
  QString email() const { return email_; }
  QString recipientName() const { return recipientName_; }
  QString message() const { return message_; }
  QString senderName() const { return senderName_; }
  const GiftCatalog& catalog() const { return in_.catalog; }
  // The subscription tile is shown but dimmed: a store subscription gift runs already.
  bool storeSubscriptionTaken() const { return native() && in_.storeSubscriptionTaken; }
  std::optional<GiftCreated> created() const { return created_; }
  bool googleNative() const { return in_.googleNative; }
  QString storeName() const;

  Q_INVOKABLE void selectTerm(int months);
  Q_INVOKABLE void selectBilling(bool subscription);
  Q_INVOKABLE void selectMethod(const QString& id);
  Q_INVOKABLE void setTexts(const QString& recipientName, const QString& message,
                            const QString& senderName);
  Q_INVOKABLE void setLook(const QString& lang, const QString& design);
  Q_INVOKABLE void setDelivery(bool byEmail, const QString& email, bool copyToMe);
  Q_INVOKABLE void sendNow() { sendAt_.reset(), Q_EMIT changed(); }

  // The first failing check's text, none when the form may be paid.
  std::optional<QString> validate() const;

  async::Task<void> pay();
  async::Task<void> pickSendTime();
  async::Task<bool> checkOnce();
  async::Task<void> openPayment();
  async::Task<void> resume();
  void poll();
  // The application came back to the foreground.
  void appResumed();
  Q_INVOKABLE void checkByHand();
  Q_INVOKABLE void reopenPayment();
  Q_INVOKABLE void retryResume();

  // The store route's flows for one term.
  async::Task<void> payApple(GiftTerm term, bool bySubscription);
  async::Task<void> payGoogle(GiftTerm term);
  async::Task<void> payGoogleSubscription(GiftTerm term);
  // The store's region (2 s at most): trimmed, upper case, "" when unknown.
  async::Task<QString> googleRegion();
  void failedDraft();

 Q_SIGNALS:
  void changed();

 private:
  bool resuming() const { return in_.gift.has_value(); }
  bool resumedOnGateway() const { return in_.gift && !in_.gift->isStoreGift(); }
  void fillMethods();
  void applyBillingMethods();
  void fitTerm();
  void resumeFail(const QString& text);
  void stopPoll();
  void tick();
  GiftForm form() const;
  bool sameAccount() const;

  struct StoreAttempt;
  using AttemptPtr = std::shared_ptr<StoreAttempt>;
  struct StoreCallbacks {
    std::function<void()> canceled;
    std::function<void(const QString&)> failed;
    std::function<void(bool)> completed;
  };
  async::Task<void> payInStore(GiftTerm term);
  async::Task<AttemptPtr> beginAttempt(const char* prefix, const GiftForm& form,
                                       bool subscription, services::ScopePtr scope);
  // Enters the waiting view; true when the intent was settled and handled.
  async::Task<bool> acceptIntent(AttemptPtr attempt, std::int64_t giftId, bool settled,
                                 const GiftTerm& term);
  async::Task<std::optional<QString>> storeAccount(AttemptPtr attempt, services::ScopePtr scope);
  StoreCallbacks storeCallbacks(AttemptPtr attempt, bool googleOnce);
  void storeFailed(const AttemptPtr& attempt, const QString& text);
  void storePriceMismatch(const AttemptPtr& attempt, std::optional<QString> productId = std::nullopt,
                          std::optional<GiftGoogleQuote> quote = std::nullopt);
  void showStoreError(const QString& text);

  Inputs in_;
  Ports ports_;
  int term_ = 1;
  QString recipientName_, message_, senderName_, email_;
  std::optional<QString> lang_;
  QString design_ = QStringLiteral("jelly");
  bool byEmail_ = false;
  std::optional<QDateTime> sendAt_;
  bool copyToMe_ = false;
  GiftBilling billing_ = GiftBilling::once;
  QString method_;
  bool busy_ = false;
  std::optional<QString> error_;
  Stage stage_ = Stage::form;
  std::optional<GiftCreated> created_;
  bool done_ = false;
  int accountRevision_ = 0;
  bool resumeFailed_ = false;
  GiftMethodEntries methods_;
  GiftMethodEntries allMethods_;
  std::optional<int> pollTimer_;
  int pollBudget_ = 0;
};

}  // namespace tolvan::app
