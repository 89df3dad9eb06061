#pragma once

// The recurring subscriptions page's state: the account's auto-renewing
// subscriptions (optionally of one focused service), its one-time plans, and
// every card action (resume, cancel, close a pending one, pay again, change
// the slot count, confirm the payment method again, cancel or open one
// service) with the page openers. A load holds a token; actions and polls
// hold the action generation and give up once it moved.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariant>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/models/active_services.h"
#include "app/models/cancel_reason.h"
#include "app/models/recurring_subscription.h"
#include "app/models/subscription_slots.h"
#include "app/services/account_request_scope.h"
#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

namespace tolvan::app {

class NavigatorState;

class RecurringSubscriptionPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString serviceId MEMBER serviceId_ NOTIFY inputsChanged)
  Q_PROPERTY(QVariant accountScope MEMBER accountScopeInput_ NOTIFY inputsChanged)
  Q_PROPERTY(QVariant isCurrent MEMBER isCurrentInput_ NOTIFY inputsChanged)
  Q_PROPERTY(QObject* navigator MEMBER navigator_ NOTIFY inputsChanged)
  Q_PROPERTY(QQuickItem* dialogContext MEMBER dialogContext_ NOTIFY inputsChanged)

  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  // What stands where no card is: "" (cards or plans are listed), "spinner",
  // "none", or "error" when the listing failed and nothing was shown before.
  Q_PROPERTY(QString emptyState READ emptyState NOTIFY changed)
  // A failed listing over cards already shown: they stay, with this banner and a retry.
  Q_PROPERTY(bool listFailed READ listFailed NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(bool messageIsError READ messageIsError NOTIFY changed)
  // [revision, serial] of the failure notice shown, empty for ordinary messages.
  Q_PROPERTY(QVariantList notice READ notice NOTIFY changed)
  Q_PROPERTY(int accountRevision READ accountRevision NOTIFY changed)
  Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
  Q_PROPERTY(bool addVpnShown READ addVpnShown NOTIFY changed)
  Q_PROPERTY(QVariantMap addVpnCard READ addVpnCard NOTIFY changed)
  Q_PROPERTY(QVariantList oneTimeCards READ oneTimeCards NOTIFY changed)
  Q_PROPERTY(bool allServicesShown READ allServicesShown NOTIFY changed)

 public:
  static constexpr const char* kRouteName = "Recurring Subscription Page";
  static constexpr int kPollAttempts = 24;
  static constexpr int kPollMs = 5'000;

  // The cancel-reason dialog (title, body, confirm, keep, key, offer a check); tests replace it.
  using AskReason = std::function<async::Task<std::optional<models::CancelReasonChoice>>(
      QQuickItem* context, QString title, QString body, QString confirm, QString keep, QString key,
      bool offerCheck)>;
  static AskReason& askReason();
  // Pushes an opened page and ends when it closes; tests replace it.
  using Pusher = std::function<async::Task<QVariant>(NavigatorState*, QString route, PageSpec)>;
  static Pusher& pusher();
  // The gateway checkout's permission; tests replace it.
  static std::function<async::Task<bool>()>& gatewayAllowed();
  // The poll's pause between attempts; tests replace it.
  static std::function<async::Task<>(int ms)>& pause();

  explicit RecurringSubscriptionPageState(QObject* parent = nullptr);
  ~RecurringSubscriptionPageState() override;

  Q_INVOKABLE void start();
  // Pull-to-refresh and the retry.
  Q_INVOKABLE void refresh();
  // A card control: `action` names it, `id` is the subscription's, `serviceId` a chip's.
  Q_INVOKABLE void press(const QString& action, qint64 id, const QString& serviceId = {});
  Q_INVOKABLE void chooseQuantity(qint64 id, int quantity);

  async::Task<> load();
  async::Task<> reload(bool replaceActions = true);
  async::Task<> pollUntilPaid(qint64 id, std::function<bool()> callerCurrent = nullptr);
  async::Task<> run(const QString& action, qint64 id, QString serviceId = {});

  bool loading() const { return loading_; }
  QString emptyState() const;
  bool listFailed() const { return listFailed_ && !subscriptions_.empty(); }
  QString message() const { return message_.value_or(QString()); }
  bool messageIsError() const { return messageIsError_; }
  QVariantList notice() const;
  int accountRevision() const;
  QVariantList cards() const;
  bool addVpnShown() const;
  QVariantMap addVpnCard() const;
  QVariantList oneTimeCards() const;
  bool allServicesShown() const { return serviceId_.isEmpty() && !servicesLoading_; }
  bool busy() const { return busyId_.has_value(); }
  bool servicesLoading() const { return servicesLoading_; }
  const std::vector<models::RecurringSubscription>& shown() const { return subscriptions_; }
  int actionGeneration() const { return actionGeneration_; }
  bool watching(qint64 id) const { return watchedIds_.count(id) > 0; }

  // The rules of one card, as the page shows it (keys, texts, buttons).
  QVariantMap card(const models::RecurringSubscription& s) const;
  bool isShared(const models::RecurringSubscription& s) const;
  std::vector<models::ActiveService> oneTimePlans() const;

 Q_SIGNALS:
  void changed();
  void inputsChanged();

 private:
  using Token = std::shared_ptr<int>;
  using Test = std::function<bool()>;
  bool consumerCurrent() const;
  Test actionTest(int generation) const;
  std::vector<models::RecurringSubscription> ofThisVpn(
      const std::vector<models::RecurringSubscription>& all) const;
  const models::RecurringSubscription* find(qint64 id) const;
  void say(const QString& text, bool error = false, std::optional<int> noticeRevision = {});
  void track(const std::string& name, const models::RecurringSubscription& s, bool ok,
             nlohmann::ordered_json props = nlohmann::ordered_json::object());
  void watchAuthorized();
  NavigatorState* navigatorState() const;
  int chosenCount(const models::RecurringSubscription& s) const;
  QVariantMap oneTimeCard(const models::ActiveService& service) const;
  std::vector<models::RecurringSubscription> paying() const;

  // The guard of one API call: none when another runs or the test fails.
  template <typename T>
  async::Task<std::optional<T>> guarded(qint64 id, std::function<async::Task<T>()> call,
                                        Test current);

  async::Task<> resume(models::RecurringSubscription s);
  async::Task<> cancel(models::RecurringSubscription s);
  async::Task<> closePending(models::RecurringSubscription s);
  async::Task<> payAgain(models::RecurringSubscription s);
  async::Task<> applyQuantity(models::RecurringSubscription s);
  async::Task<> confirmPayment(models::RecurringSubscription s);
  async::Task<> cancelService(models::RecurringSubscription s, qint64 serviceId);
  async::Task<> openService(models::RecurringSubscription s, qint64 serviceId);
  async::Task<> retentionHelp(models::CancelReasonChoice choice, std::vector<std::string> ids);
  async::Task<> retentionCheck(QString target);
  // Pushes a page and, unless told not to, reloads once it closed.
  async::Task<> openSharing();
  async::Task<> openPage(QString route, PageSpec page, bool needsCurrent = true,
                         bool reloadAfter = true);
  async::Task<> openChangeLocation(QString route, QVariantMap mode);
  async::Task<> openRenewal(QString serviceId, bool ownScope);
  async::Task<> manageInStore(models::RecurringSubscription s);

  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  QString serviceId_;
  QVariant accountScopeInput_;
  QVariant isCurrentInput_;
  QObject* navigator_ = nullptr;
  QPointer<QQuickItem> dialogContext_;
  bool started_ = false;
  std::optional<int> restoreListener_;

  services::ScopePtr consumerAccount_;
  Test openerCurrent_;
  std::vector<models::RecurringSubscription> subscriptions_;
  std::vector<models::ActiveService> services_;
  bool servicesLoading_ = true;
  bool loading_ = true;
  bool gatewayAllowed_ = false;
  bool listFailed_ = false;
  bool listedOnce_ = false;
  Token loadToken_;
  int actionGeneration_ = 0;
  std::map<qint64, Token> pollTokens_;
  std::optional<qint64> busyId_;
  std::optional<QString> message_;
  bool messageIsError_ = false;
  int noticeSerial_ = 0;
  std::optional<std::pair<int, int>> notice_;
  std::map<qint64, int> quantities_;
  models::SubscriptionSlots sharedSlots_;
  std::set<qint64> watchedIds_;
};

}  // namespace tolvan::app
