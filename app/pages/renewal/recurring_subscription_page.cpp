/*
 * Runs the page of an account's recurring subscriptions, with one-time plans beside them when it
 * is narrowed to one VPN. Loading fills the subscription, slot and service state and emits
 * changed(); the card builders turn that state into maps for QML, and a pressed control comes back
 * through press() and run() with its action name and id. Actions on a subscription send their
 * server call through guarded(), which admits one at a time, and drop the answer once the life
 * flag, account scope or action generation has moved on. start() has to come first, because it
 * sets the account those tests need.
 */
#include "app/pages/renewal/recurring_subscription_page.h"

#include <QColor>
#include <QDebug>
#include <QQmlEngine>
#include <QTimer>
#include <algorithm>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/checkout/checkout_window.h"
#include "app/features/checkout/invite_after_payment.h"
#include "app/features/checkout/pending_order_lookup.h"
#include "app/features/renewal/service_renewal_action.h"
#include "app/localization/translations.h"
#include "app/models/checkout_money.h"
#include "app/models/service_location_label.h"
#include "app/pages/connection_check/connection_check_page.h"
#include "app/pages/settings/server_settings_page.h"
#include "app/pages/settings/sharing_pages.h"
#include "app/pages/subscription/cancel_reason_dialog.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/app_action_events.h"
#include "app/services/connection_failure_memory/connection_failure_memory.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/outbound_links.h"
#include "app/services/page_values.h"
#include "app/services/protocol_artifact_exporter.h"
#include "app/services/vpn_desired_state/vpn_desired_state.h"
#include "app/utils/my_navigator.h"
#include "app/utils/service_dates.h"
#include "app/widgets/app_dialogs.h"
#include "platform/async/timer.h"

namespace tolvan::app {

using services::AppActionEvents;
using services::MyAPI;
using Json = nlohmann::ordered_json;

// Helpers of this file only; named so that a unity batch keeps them apart from others'.
namespace recurring_page {

// Colours go to QML as strings. Orange marks states that call for notice, such as past due or
// ending, and muted marks the quiet ones, such as pending.
constexpr const char* kOrange = "#FFB86B";
constexpr const char* kMuted = "#8C9BB5";
constexpr const char* kWhite = "#FFFFFF";

const QUrl kHistoryUrl(QStringLiteral("qrc:/Tolvan/Pages/ServiceHistoryPage.qml"));
const QUrl kChangeLocationUrl(QStringLiteral("qrc:/Tolvan/Pages/ChangeLocationPage.qml"));
const QUrl kServerSettingsUrl(QStringLiteral("qrc:/Tolvan/Pages/ServerSettingsPage.qml"));
// Support, sharing and the connection check have no page of their own here yet.
const QUrl kSupportUrl(QStringLiteral("qrc:/Tolvan/Pages/SupportPage.qml"));
// Serves twice for the same page: as the route it is pushed under and as the routeName property it
// receives.
const QString kRetentionSupport = QStringLiteral("Retention Support");

// The support page as the retention paths open it, under their own route.
PageSpec retentionSupport(const QString& category, const QString& text) {
  return PageSpec{kSupportUrl,
                  {{"source", QStringLiteral("appSupport")},
                   {"initialCategory", category},
                   {"initialMessage", text},
                   {"routeName", kRetentionSupport}}};
}

QString qtext(const std::string& text) {
  return QString::fromStdString(text);
}

double amountOf(const std::string& text) {
  bool ok = false;
  const double v = QString::fromStdString(text).trimmed().toDouble(&ok);
  return ok ? v : 0.0;
}

// Missing text stays a missing date instead of becoming a default one, and dateText() turns that
// into an empty string.
std::optional<QDateTime> dateOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parseServiceDate(qtext(*text));
}

QString dateText(const std::optional<QDateTime>& date) {
  return date ? formatServiceDate(*date, serviceDateLocale()) : QString();
}

// Also true while the status still reads active but the subscription stops at the period's end.
// card() picks the wording and colour of its date line by this.
bool ending(const models::RecurringSubscription& s) {
  return s.cancelAtPeriodEnd || s.status == "canceled" || s.status == "expired";
}

// Such a card follows the quantity chooser for its slots and price, has no usage line or service
// chips, and is closed with close-pending instead of cancel.
bool unpaidGateway(const models::RecurringSubscription& s) {
  return s.managedBy == "gateway" && s.status == "pending";
}

// The store is tested before the payment method, so a store subscription shows the store's name
// whatever paymentMethod holds.
QString methodLabel(const models::RecurringSubscription& s) {
  if (s.managedBy == "apple") return QStringLiteral("App Store");
  if (s.managedBy == "google") return QStringLiteral("Google Play");
  const std::string& m = s.paymentMethod;
  if (m == "stripe_applepay" || m == "applepay") return app::tr("checkout_method_apple_pay");
  if (m == "googlepay" || m == "stripe_googlepay") return QStringLiteral("Google Pay");
  // Holds translation keys, not texts: the map is built once, while the label is looked up on each
  // call and so follows the current language.
  static const std::map<std::string, const char*> keys{
      {"stripe_card", "checkout_method_card"},
      {"paypal", "checkout_method_paypal"},
      {"payssion_bankcard_ru", "checkout_method_card_ru"},
      {"payssion_card_ru", "checkout_method_card_ru"},
      {"payssion_yoomoney_ru", "checkout_method_yoomoney"},
      {"payssion_sberpay_ru", "checkout_method_sberpay"},
      {"payssion_sbp_ru", "checkout_method_sbp"},
      {"cryptomus", "checkout_method_crypto"},
  };
  const auto it = keys.find(m);
  // A method code the map does not know is shown as it came.
  return it == keys.end() ? qtext(m) : app::tr(QString::fromLatin1(it->second));
}

// The order decides between overlapping states. A store subscription keeps the store title even
// when canceled or on trial, and a canceled trial gets the trial wording because onTrial is tested
// before the plain canceled status.
QString title(const models::RecurringSubscription& s) {
  if (s.managedBy == "apple") return app::tr("recurring_store_apple");
  if (s.managedBy == "google") return app::tr("recurring_store_google");
  if (s.onTrial)
    return app::tr(s.status == "canceled" || s.cancelAtPeriodEnd
                       ? QStringLiteral("recurring_trial_canceled_title")
                       : QStringLiteral("recurring_trial_title"));
  if (s.status == "canceled") return app::tr("recurring_canceled_title");
  if (s.status == "pending") return app::tr("recurring_pending_title");
  return app::tr("recurring_title");
}

// Looks at the status alone. An active subscription with cancelAtPeriodEnd keeps a white title,
// and its ending shows in the orange period line instead.
QString titleColor(const models::RecurringSubscription& s) {
  if (s.status == "canceled" || s.status == "expired") return kOrange;
  if (s.status == "pending") return kMuted;
  return kWhite;
}

// The action text is what run() compares with, so a new or renamed action has to change in both
// places.
QVariantMap button(const QString& action, std::int64_t id, const QString& key, const QString& label,
                   bool filled, bool danger = false) {
  // The cast matters where std::int64_t is long: qint64 is long long, which is the type QVariant
  // has a constructor for.
  return {{"action", action}, {"id", static_cast<qint64>(id)},         {"key", key},
          {"label", label},   {"filled", filled}, {"danger", danger}};
}

// Text that is not wholly a number, such as "12a", gives no id, which keeps it apart from a real
// 0. Callers that need a usable id add value_or(0) and compare with zero.
std::optional<qint64> idOf(const std::string& text) {
  bool ok = false;
  const qint64 v = qtext(text).toLongLong(&ok);
  return ok ? std::optional<qint64>(v) : std::nullopt;
}

// Gives run(), which is not a coroutine and cannot co_return, a task that simply ends.
async::Task<> nothingToDo() {
  co_return;
}

// Asks for the account's services again; a failure only leaves a line in the log.
async::Task<> refreshServices(services::ScopePtr scope) {
  // Callers detach this task and so have no place to catch what it throws. The scope is taken by
  // value, so the coroutine frame keeps it alive even when the page is gone.
  try {
    co_await services::ActiveServicesCacheService::instance().requestRefresh(scope);
  } catch (const std::exception& e) {
    qDebug("[RECURRING] refresh failed: %s", e.what());
  }
}

}  // namespace recurring_page

using namespace recurring_page;

// Hands back a reference to one function shared by the whole process, so assigning through it
// changes the dialog for cancel() and cancelService() on every page instance.
RecurringSubscriptionPageState::AskReason& RecurringSubscriptionPageState::askReason() {
  static AskReason ask = [](QQuickItem* context, QString titleText, QString body, QString confirm,
                            QString keep, QString key, bool offerCheck) {
    return showCancelReasonDialog(context, std::move(titleText), std::move(body),
                                  std::move(confirm), std::move(keep), std::move(key), offerCheck);
  };
  return ask;
}

// The one way this class pushes a page itself: openPage() and openService() call it, and
// openSharing() hands a copy of it on. Replacing it redirects all three.
RecurringSubscriptionPageState::Pusher& RecurringSubscriptionPageState::pusher() {
  static Pusher push = [](NavigatorState* navigator, QString route, PageSpec page) {
    return MyNavigator::pushToRight(navigator, std::move(route), std::move(page));
  };
  return push;
}

// load() asks this afresh each time and stores the answer in gatewayAllowed_, which the cards and
// actions read between loads.
std::function<async::Task<bool>()>& RecurringSubscriptionPageState::gatewayAllowed() {
  static std::function<async::Task<bool>()> allowed = [] {
    return GatewayCheckoutAccess::allowed();
  };
  return allowed;
}

// The wait between two polls, in milliseconds. A replacement sets the pace of pollUntilPaid()
// without touching its loop.
std::function<async::Task<>(int)>& RecurringSubscriptionPageState::pause() {
  static std::function<async::Task<>(int)> wait = [](int ms) {
    return async::delay(std::chrono::milliseconds(ms));
  };
  return wait;
}

RecurringSubscriptionPageState::RecurringSubscriptionPageState(QObject* parent) : QObject(parent) {}

// Coroutines and callbacks hold their own copy of the shared flag, so they can still read it when
// the page's members no longer exist. Setting it false is what stops them from touching this
// object.
RecurringSubscriptionPageState::~RecurringSubscriptionPageState() {
  *life_ = false;
  // The listener captures this, so it is taken off before the members go. It is set in start(),
  // and a page that was never started has none.
  if (restoreListener_) StoreRestoreOffer::restoredRevision().removeListener(*restoreListener_);
}

// Reads the input properties once, so they must be set before the first call; values set later are
// not picked up. Repeated calls do nothing.
void RecurringSubscriptionPageState::start() {
  if (started_) return;
  started_ = true;
  const auto scope = accountScopeInput_.value<services::ScopePtr>();
  // Without a scope from the opener the page captures one here and stays bound to it. After an
  // account change consumerCurrent() then turns false instead of showing another account's data.
  consumerAccount_ = scope ? scope : MyAPI::captureAccountRequestScope();
  // An input that holds no PageLiveness yields a default one, and consumerCurrent() takes an empty
  // test as no objection.
  openerCurrent_ = isCurrentInput_.value<PageLiveness>().test;
  AppActionEvents::screen("recurring_subscription");
  async::detach(load());
  const auto life = life_;
  // A store restore can bring in a subscription the page has not listed yet, so each new revision
  // loads again. The revision number itself is not used.
  restoreListener_ = StoreRestoreOffer::restoredRevision().addListener([this, life](const int&) {
    if (*life && consumerCurrent()) async::detach(load());
  });
  // Waits for the next turn of the event loop, after start() has returned. With this as context
  // object, Qt drops the call if the page is destroyed first.
  QTimer::singleShot(0, this, [this, life] {
    if (*life && consumerCurrent()) async::detach(StoreRestoreOffer::maybeOffer());
  });
}

// False until start() has set the account. The function reads members itself, so code that may
// outlive the page has to test its own copy of the life flag before calling it.
bool RecurringSubscriptionPageState::consumerCurrent() const {
  return *life_ && consumerAccount_ && consumerAccount_->isCurrentNativeSession() &&
         (!openerCurrent_ || openerCurrent_());
}

// Ties a test to one action's number. If an action starts as 4 and another then raises the counter
// to 5, the first finds 5 != 4 and ends without writing anything. Actions therefore raise the
// counter before they build their test.
RecurringSubscriptionPageState::Test RecurringSubscriptionPageState::actionTest(
    int generation) const {
  const auto life = life_;
  return [this, life, generation] {
    return *life && consumerCurrent() && actionGeneration_ == generation;
  };
}

// Prefers the navigator given to the page and falls back to the app-wide one. openPage(),
// openSharing() and openService() stop when the result is null.
NavigatorState* RecurringSubscriptionPageState::navigatorState() const {
  if (auto* state = qobject_cast<NavigatorState*>(navigator_)) return state;
  return qelNavigatorKey().currentState();
}

// Actions read this before their server call and hand it to say() with an error, so the notice
// carries the revision under which the action began, not the one at its end.
int RecurringSubscriptionPageState::accountRevision() const {
  return MyAPI::accountRevision().value();
}

// Narrows the list to the VPN the page was opened for, by the subscription's own service or by one
// of its slots. For "42", a subscription with slots 41 and 42 stays, and one that matches both
// ways is still added once. An empty serviceId_ keeps the whole list.
std::vector<models::RecurringSubscription> RecurringSubscriptionPageState::ofThisVpn(
    const std::vector<models::RecurringSubscription>& all) const {
  if (serviceId_.isEmpty()) return all;
  const std::string focus = serviceId_.toStdString();
  std::vector<models::RecurringSubscription> out;
  for (const auto& s : all) {
    const bool own = s.serviceId && *s.serviceId == focus;
    const bool slot =
        std::find(s.serviceIds.begin(), s.serviceIds.end(), focus) != s.serviceIds.end();
    if (own || slot) out.push_back(s);
  }
  return out;
}

// The pointer leads into subscriptions_, which load() and pollUntilPaid() replace. It must not be
// kept across an await; run() copies the entry for that reason.
const models::RecurringSubscription* RecurringSubscriptionPageState::find(qint64 id) const {
  for (const auto& s : subscriptions_)
    if (s.id == id) return &s;
  return nullptr;
}

// --- loading

async::Task<> RecurringSubscriptionPageState::load() {
  // A copy in the coroutine frame, readable after the page is destroyed, when life_ itself is
  // gone.
  const auto life = life_;
  // Marks this load as the newest. A later load() replaces loadToken_, and the older one then
  // fails its test and ends without overwriting newer state. Only the pointer is compared, so the
  // 0 inside has no meaning.
  const Token token = std::make_shared<int>(0);
  loadToken_ = token;
  const Test live = [this, life, token] {
    return *life && consumerCurrent() && loadToken_ == token;
  };
  if (!live()) co_return;
  // The four calls are made up front but awaited in another order. The cards need the list, the
  // gateway answer and the slots, so those come first; the services are left to the end so that
  // they do not hold the cards back.
  auto allowed = gatewayAllowed()();
  auto servicesLoad = MyAPI::getActiveServices(consumerAccount_, true, live);
  auto slotsLoad = MyAPI::getSubscriptionSlots(consumerAccount_, live, QStringLiteral("shared"));
  auto listing = MyAPI::listRecurringSubscriptions(consumerAccount_, live);
  const auto listed = co_await std::move(listing);
  if (!live()) co_return;
  // During each await the page can close or another load can start, so the test is repeated before
  // the next result is used.
  const bool gateway = co_await std::move(allowed);
  if (!live()) co_return;
  const models::SubscriptionSlots slots = co_await std::move(slotsLoad);
  if (!live()) co_return;
  if (listed.isSuccess()) {
    // A success without data counts as an empty list, which is different from a failure: it does
    // clear the cards.
    subscriptions_ = ofThisVpn(listed.data.value_or(std::vector<models::RecurringSubscription>{}));
    listFailed_ = false;
    // Lets emptyState() tell a page that has never had a listing, which shows an error, from one
    // whose later reload failed.
    listedOnce_ = true;
  } else {
    // Offline or refused: what was shown stays, and the page says the listing failed.
    listFailed_ = true;
  }
  // Set after a failed listing too, so the page leaves its loading state either way.
  sharedSlots_ = slots;
  loading_ = false;
  gatewayAllowed_ = gateway;
  // First of two signals: the subscription cards can show now, while new one-time plans wait for
  // the services and the second signal.
  Q_EMIT changed();
  // Starts out as a failure, so an exception below takes the same way as a refused answer and
  // services_ keeps its earlier content.
  services::DataOrFailure<std::vector<models::ActiveService>> servicesResult =
      services::DataOrFailure<std::vector<models::ActiveService>>::failure(QString());
  try {
    servicesResult = co_await std::move(servicesLoad);
  } catch (const std::exception& e) {
    qDebug("[RECURRING] services failed: %s", e.what());
  }
  if (!live()) co_return;
  if (servicesResult.isSuccess())
    services_ = servicesResult.data.value_or(std::vector<models::ActiveService>{});
  // Cleared on failure as well; otherwise emptyState() would go on answering "spinner" for an
  // empty page.
  servicesLoading_ = false;
  Q_EMIT changed();
}

// With replaceActions the generation rises and running actions and polls go stale, which suits a
// refresh or a return from another page. Actions pass false for their own reload, because
// payAgain(), for one, still tests its generation afterwards.
async::Task<> RecurringSubscriptionPageState::reload(bool replaceActions) {
  if (!consumerCurrent()) co_return;
  if (replaceActions) ++actionGeneration_;
  // The loading state is shown only when the page has nothing to display; otherwise the present
  // cards stay up while the new data comes.
  const bool listedOneTime = !serviceId_.isEmpty() && !oneTimePlans().empty();
  if (subscriptions_.empty() && !listedOneTime) {
    loading_ = true;
    Q_EMIT changed();
  }
  const auto life = life_;
  co_await load();
  // Runs even when load() failed or was overtaken, and works on whatever subscriptions_ holds
  // then.
  if (*life) watchAuthorized();
}

// Raises the generation, so the answer of an action still under way is dropped and the fresh list
// stands.
void RecurringSubscriptionPageState::refresh() {
  async::detach(reload(true));
}

// Starts a background poll for each pending subscription that awaits confirmation. watchedIds_
// keeps later reloads from starting a second poll for an id that is still being watched.
void RecurringSubscriptionPageState::watchAuthorized() {
  if (!consumerCurrent()) return;
  for (const auto& s : subscriptions_) {
    if (s.status != "pending" || !s.awaitingConfirmation || watchedIds_.count(s.id)) continue;
    const qint64 id = s.id;
    watchedIds_.insert(id);
    const auto life = life_;
    // The lambda captures nothing and takes its values as parameters. Parameters are copied into
    // the coroutine frame, while captures would die with the temporary lambda at the end of this
    // statement.
    async::detach([](RecurringSubscriptionPageState* self, std::shared_ptr<bool> alive,
                     qint64 watched) -> async::Task<> {
      // The error is held back until the id is off watchedIds_, so a watch that failed can be
      // started again by a later reload, and is then thrown on.
      std::exception_ptr error;
      try {
        co_await self->pollUntilPaid(watched);
      } catch (...) {
        error = std::current_exception();
      }
      if (*alive) self->watchedIds_.erase(watched);
      if (error) std::rethrow_exception(error);
    }(this, life, id));
  }
}

// Asks for the list up to kPollAttempts times and stops early once the subscription has left
// pending, is no longer listed or the poll is out of date. A newer poll for the same id replaces
// the token and so ends this one. A new action ends it too, through the generation.
async::Task<> RecurringSubscriptionPageState::pollUntilPaid(qint64 id, Test callerCurrent) {
  const auto life = life_;
  const Token token = std::make_shared<int>(0);
  pollTokens_[id] = token;
  const int generation = actionGeneration_;
  const Test current = [this, life, id, token, generation, callerCurrent] {
    if (!*life || !consumerCurrent()) return false;
    const auto it = pollTokens_.find(id);
    return it != pollTokens_.end() && it->second == token && actionGeneration_ == generation &&
           (!callerCurrent || callerCurrent());
  };
  // Removes the token only if it is still this poll's own. Erasing a newer poll's token would make
  // that poll fail its test and stop. It runs on the throwing way out as well as the normal one.
  const auto release = [this, life, id, token] {
    if (!*life) return;
    const auto it = pollTokens_.find(id);
    if (it != pollTokens_.end() && it->second == token) pollTokens_.erase(it);
  };
  try {
    for (int attempt = 0; attempt < kPollAttempts; ++attempt) {
      if (!current()) break;
      auto fetching = MyAPI::listRecurringSubscriptions(consumerAccount_, current);
      const auto fetched = co_await std::move(fetching);
      if (!current()) break;
      bool pending = !fetched.isSuccess();  // a failed fetch proves nothing: ask again
      if (fetched.isSuccess()) {
        const auto& all = *fetched.data;
        // The whole list is taken over, so the other cards are brought up to date along with the
        // one being waited for.
        subscriptions_ = ofThisVpn(all);
        listFailed_ = false;
        Q_EMIT changed();
        // Searches the full answer, not the narrowed subscriptions_, so the id is found even if it
        // does not belong to the VPN the page is limited to.
        const auto it =
            std::find_if(all.begin(), all.end(), [id](const auto& s) { return s.id == id; });
        // No longer listed, so there is nothing left to wait for. The poll ends without a message.
        if (it == all.end()) break;
        if (it->status != "pending") {
          // Leaving pending is not proof of payment: a subscription that was canceled or expired
          // meanwhile ends the poll silently.
          if (it->isActive()) say(app::tr("recurring_paid_message"));
          break;
        }
        pending = true;
      }
      if (!pending) break;
      // The wait comes after the question, so the first check is made at once. A failed fetch
      // waits just as long as a pending answer.
      co_await pause()(kPollMs);
      if (!current()) break;
    }
  } catch (...) {
    release();
    throw;
  }
  release();
}

// --- messages and events

void RecurringSubscriptionPageState::say(const QString& text, bool error,
                                         std::optional<int> noticeRevision) {
  // Tests nothing but the page's life. Whether the account and the action are still current is for
  // the caller to check first.
  if (!*life_) return;
  message_ = text;
  messageIsError_ = error;
  // With a revision the text also becomes a notice, and the rising serial makes the same error
  // twice count as two notices. With revision 3 and the serial at 7, notice() returns 3 and 8.
  // Without a revision an older notice is withdrawn.
  if (noticeRevision)
    notice_ = std::make_pair(*noticeRevision, ++noticeSerial_);
  else
    notice_.reset();
  Q_EMIT changed();
}

// Either an empty list or exactly two numbers, the account revision and the serial, in that order.
QVariantList RecurringSubscriptionPageState::notice() const {
  if (!notice_) return {};
  return {notice_->first, notice_->second};
}

void RecurringSubscriptionPageState::track(const std::string& name,
                                           const models::RecurringSubscription& s, bool ok,
                                           Json props) {
  // The extra properties are laid over these base fields, so one with the same name replaces the
  // base value.
  Json out{{"subscription_id", s.id}, {"ok", ok}};
  if (!ok) out["error"] = "status";
  for (const auto& [k, v] : props.items()) out[k] = v;
  AppActionEvents::send(name, out);
}

// Runs one server call with the card marked busy. An empty result means the call was not made,
// because another was running or the action was stale, or that its answer came too late. It does
// not mean the server refused: a refusal comes back inside the value.
template <typename T>
async::Task<std::optional<T>> RecurringSubscriptionPageState::guarded(
    qint64 id, std::function<async::Task<T>()> call, Test current) {
  // busyId_ is one slot for the whole page, so a call for one card also holds off the calls of the
  // others.
  if (busyId_ || !current()) co_return std::nullopt;
  busyId_ = id;
  // The message of the previous action is cleared before the new one starts, so it cannot be taken
  // for the new result.
  message_.reset();
  notice_.reset();
  Q_EMIT changed();
  const auto life = life_;
  std::optional<T> out;
  try {
    // The function is held by value in this coroutine's frame, so what it captured stays alive
    // until the awaited task has ended.
    auto running = call();
    T value = co_await std::move(running);
    if (current()) out = std::move(value);
  } catch (...) {
    // The busy mark has to go before the exception leaves, or later actions would be turned away
    // by the test at the top.
    if (*life) {
      busyId_.reset();
      Q_EMIT changed();
    }
    throw;
  }
  // Frees the page even when the result was dropped as stale. The busy mark depends on the page's
  // life, not on the action being current.
  if (*life) {
    busyId_.reset();
    Q_EMIT changed();
  }
  co_return out;
}

// --- actions

void RecurringSubscriptionPageState::press(const QString& action, qint64 id,
                                           const QString& serviceId) {
  // The action text may be passed by reference because run() has finished comparing it before it
  // returns its task.
  async::detach(run(action, id, serviceId));
}

// Keeps the choice on the page until apply-quantity sends it; 0 becomes 1 and 25 becomes 20, the
// limits card() gives the selector. Input for a busy card is ignored, since applyQuantity()
// discards the stored choice when it succeeds.
void RecurringSubscriptionPageState::chooseQuantity(qint64 id, int quantity) {
  if (busyId_ == id) return;
  quantities_[id] = std::clamp(quantity, 1, 20);
  Q_EMIT changed();
}

// Chooses the action; not a coroutine itself, it hands back the action's task.
async::Task<> RecurringSubscriptionPageState::run(const QString& action, qint64 id,
                                                  QString serviceId) {
  // Page openers that need no card.
  if (action == "all-services") {
    // The opened page receives this test and may call it after this page has been destroyed, so
    // the copied flag is checked before this is used.
    const auto life = life_;
    const PageLiveness liveness{[this, life] { return *life && consumerCurrent(); }};
    const QVariantMap props{{"accountScope", QVariant::fromValue(consumerAccount_)},
                            {"isCurrent", QVariant::fromValue(liveness)},
                            {"initiallyExpanded", QStringList()}};
    return openPage(QStringLiteral("Service History Page"), PageSpec{kHistoryUrl, props});
  }
  if (action == "add-paid-vpn")
    return openChangeLocation(QStringLiteral("Add New Server Page"), QVariantMap());
  if (action == "use-free-slot")
    return openChangeLocation(QStringLiteral("Change Location Page"),
                              QVariantMap{{"slotOnly", true}});
  if (action == "add-shared-slot")
    return openChangeLocation(QStringLiteral("Add New Server Page"),
                              QVariantMap{{"addSharedSlot", true}, {"sharedTab", true}});
  if (action == "use-shared-slot")
    return openChangeLocation(QStringLiteral("Change Location Page"),
                              QVariantMap{{"slotOnly", true}, {"useSharedSlot", true}});
  if (action == "sharing") return openSharing();
  // A one-time plan is not an entry of subscriptions_, so it is handled before the lookup below,
  // which would find nothing. The service id alone names it.
  if (action == "renew-one-time") return openRenewal(serviceId, true);

  const models::RecurringSubscription* found = find(id);
  if (!found) return nothingToDo();
  // Copied because the action awaits, and a load or poll in the meantime replaces the vector that
  // found points into.
  const models::RecurringSubscription s = *found;
  if (action == "pay-renewal") {
    if (!s.renewalServiceId) return nothingToDo();
    return openRenewal(qtext(*s.renewalServiceId), false);
  }
  if (action == "store-manage") return manageInStore(s);
  if (action == "resume") return resume(s);
  if (action == "cancel") return cancel(s);
  if (action == "close-pending") return closePending(s);
  if (action == "pay-again") return payAgain(s);
  if (action == "apply-quantity") return applyQuantity(s);
  if (action == "reconfirm") return confirmPayment(s);
  // The two chip actions also need a numeric service id. With text that is not a number, they end
  // at the log line below.
  const auto service = idOf(serviceId.toStdString());
  if (service && action == "cancel-service") return cancelService(s, *service);
  if (service && action == "open-service") return openService(s, *service);
  qDebug("[RECURRING] unknown control %s", qPrintable(action));
  return nothingToDo();
}

// Repeats the condition of the resume button in card(), since gateway access may have changed
// after the card was built. PayPal needs that access; other providers can resume without it.
async::Task<> RecurringSubscriptionPageState::resume(models::RecurringSubscription s) {
  if (busyId_) co_return;
  const bool allowed = gatewayAllowed_ || s.provider != "paypal";
  if (s.managedBy != "gateway" || !s.canResume || !allowed) co_return;
  // Raising the generation makes older actions stale and also ends running polls, which compare
  // the same counter.
  const Test current = actionTest(++actionGeneration_);
  if (!current()) co_return;
  const int revision = accountRevision();
  const std::function<async::Task<services::RecurringQuantityResult>()> call = [this, id = s.id,
                                                                                current] {
    return MyAPI::resumeRecurringSubscription(id, consumerAccount_, current);
  };
  auto guarding = guarded<services::RecurringQuantityResult>(s.id, call, current);
  const auto result = co_await std::move(guarding);
  if (!result || !current()) co_return;
  // For this result type a message means failure and its absence success, unlike DataOrFailure
  // with its isSuccess().
  const bool ok = !result->message;
  Json props = Json::object();
  if (ok) props["status"] = result->status.toStdString();
  track("subscription_resumed", s, ok, props);
  if (!ok) {
    say(*result->message, true, revision);
    co_return;
  }
  QString text = app::tr("recurring_resumed_message");
  // The server accepted the resume but wants an approval in the payment window first. If the
  // window ends in anything but success, the text says the approval is still open; the reload
  // follows in both cases.
  if (result->status == "pending_approval" && result->approveUrl &&
      !result->approveUrl->isEmpty()) {
    auto opening = CheckoutWindow::openPayment(
        *result->approveUrl, QStringLiteral("recurring_resume"), app::tr("checkout_window_title"));
    const CheckoutOutcome outcome = co_await std::move(opening);
    if (!current()) co_return;
    if (outcome != CheckoutOutcome::success) text = app::tr("recurring_quantity_pending_approval");
  }
  say(text);
  co_await reload(false);
}

// Nothing is cancelled before the dialog has given a reason. Two of its answers lead elsewhere, to
// the connection check or to support, and end this action with the subscription untouched.
async::Task<> RecurringSubscriptionPageState::cancel(models::RecurringSubscription s) {
  if (busyId_) co_return;
  const Test current = actionTest(++actionGeneration_);
  if (!current()) co_return;
  const int revision = accountRevision();
  AppActionEvents::send("subscription_cancel_opened",
                        {{"subscription_id", s.id}, {"trial", s.onTrial}});
  // The answer goes into the dialog and again into the event sent after the cancel, so both use
  // the same reading.
  const bool recent = co_await ConnectionFailureMemory::hadRecentFailure();
  const bool noRecentFailures = !recent;
  if (!current()) co_return;
  const QString count = QString::number(s.serviceIds.size());
  const QString titleText =
      app::tr(s.onTrial ? QStringLiteral("recurring_trial_cancel_confirm_title")
                        : QStringLiteral("recurring_cancel_confirm_title"));
  QString body;
  if (s.onTrial) {
    // Falls back to the period's end when the trial date is missing and also when it cannot be
    // parsed.
    auto until = dateOf(s.trialUntil);
    if (!until) until = dateOf(s.currentPeriodEnd);
    body = app::tr("recurring_trial_cancel_confirm_body",
                   {{"count", count}, {"date", dateText(until)}});
  } else {
    body = app::tr("recurring_cancel_confirm_body", {{"count", count}});
  }
  auto asking =
      askReason()(dialogContext_.data(), titleText, body, app::tr("recurring_cancel_confirm_yes"),
                  app::tr(s.onTrial ? QStringLiteral("recurring_trial_keep")
                                    : QStringLiteral("recurring_cancel_keep")),
                  QStringLiteral("recurring-cancel-confirm"), noRecentFailures);
  const std::optional<models::CancelReasonChoice> choice = co_await std::move(asking);
  // No choice means the dialog was left without an answer, so the subscription stays as it is.
  if (!choice || !current()) co_return;
  if (choice->wantsCheck) {
    co_await retentionCheck(QStringLiteral("subscription"));
    co_return;
  }
  if (choice->wantsHelp) {
    co_await retentionHelp(*choice, s.serviceIds);
    co_return;
  }
  const std::function<async::Task<services::DataOrFailure<models::RecurringSubscription>>()> call =
      [this, id = s.id, current, reason = choice->reason, comment = choice->comment] {
        return MyAPI::cancelRecurringSubscription(id, consumerAccount_, current, reason, comment);
      };
  auto guarding =
      guarded<services::DataOrFailure<models::RecurringSubscription>>(s.id, call, current);
  const auto result = co_await std::move(guarding);
  if (!result || !current()) co_return;
  const bool ok = result->isSuccess();
  // The event tells whether a comment was written, not what it says. Spaces alone count as no
  // comment.
  track("subscription_cancelled", s, ok,
        {{"reason", choice->reason},
         {"has_comment", !QString::fromStdString(choice->comment).trimmed().isEmpty()},
         {"trial", s.onTrial},
         {"no_recent_failures", noRecentFailures}});
  if (!ok) {
    say(result->message.value_or(QString()), true, revision);
    co_return;
  }
  // Set before the reload and not lost by it, because load() leaves message_ alone.
  say(app::tr("recurring_canceled_message"));
  co_await reload(false);
}

// Uses the same server call as cancel() but asks for no reason, as the subscription is still
// unpaid. The pending property tells the two apart in the event, and success shows only through
// the reloaded list.
async::Task<> RecurringSubscriptionPageState::closePending(models::RecurringSubscription s) {
  if (busyId_) co_return;
  const Test current = actionTest(++actionGeneration_);
  if (!current()) co_return;
  const int revision = accountRevision();
  const std::function<async::Task<services::DataOrFailure<models::RecurringSubscription>>()> call =
      [this, id = s.id, current] {
        return MyAPI::cancelRecurringSubscription(id, consumerAccount_, current);
      };
  auto guarding =
      guarded<services::DataOrFailure<models::RecurringSubscription>>(s.id, call, current);
  const auto result = co_await std::move(guarding);
  if (!result || !current()) co_return;
  track("subscription_cancelled", s, result->isSuccess(), {{"pending", true}});
  if (!result->isSuccess()) {
    say(result->message.value_or(QString()), true, revision);
    co_return;
  }
  co_await reload(false);
}

// Takes the payment up again in steps: get the checkout address, show the window, reload, then
// poll until the subscription leaves pending. The action is tested after each step, so a newer one
// stops the chain where it stands.
async::Task<> RecurringSubscriptionPageState::payAgain(models::RecurringSubscription s) {
  if (busyId_ || !gatewayAllowed_) co_return;
  const int generation = ++actionGeneration_;
  const Test current = actionTest(generation);
  if (!current()) co_return;
  const int revision = accountRevision();
  const std::function<async::Task<services::DataOrFailure<QString>>()> call = [this, id = s.id,
                                                                               current] {
    return MyAPI::reopenRecurringCheckout(id, consumerAccount_, current);
  };
  auto guarding = guarded<services::DataOrFailure<QString>>(s.id, call, current);
  const auto result = co_await std::move(guarding);
  if (!result || !current()) co_return;
  track("subscription_pay_again", s, result->isSuccess());
  // A success without an address leaves nothing to open, so it is reported like a failure, with
  // the general error text if the server sent none.
  if (!result->isSuccess() || !result->data) {
    say(result->message.value_or(app::tr("unexpected_error")), true, revision);
    co_return;
  }
  auto opening = CheckoutWindow::openPayment(*result->data, QStringLiteral("recurring_pay_again"),
                                             app::tr("checkout_window_title"));
  const CheckoutOutcome outcome = co_await std::move(opening);
  if (!current()) co_return;
  // Detached so that the message below does not wait for it. It runs for every outcome, a cancel
  // included.
  async::detach(refreshServices(consumerAccount_));
  // Besides cancel and failed, each outcome is reported as pending, even a window that was merely
  // closed: closing it does not prove that no payment was made.
  if (outcome == CheckoutOutcome::cancel)
    say(app::tr("checkout_cancelled"));
  else if (outcome == CheckoutOutcome::failed)
    say(app::tr("unexpected_error"), false, revision);
  else
    say(app::tr("checkout_pending"));
  co_await reload(false);
  if (!current()) co_return;
  // Polling makes sense only where a payment may have gone through.
  if (outcome != CheckoutOutcome::success && outcome != CheckoutOutcome::closed &&
      outcome != CheckoutOutcome::external)
    co_return;
  // Passes this action's own test along, so the poll ends together with the action.
  co_await pollUntilPaid(s.id, current);
  if (!current()) co_return;
  // Looked up again because polling has replaced the list and s still holds the state from before
  // the payment. The invitation is prepared only for an active subscription that is no longer a
  // trial.
  const models::RecurringSubscription* now = find(s.id);
  if (now && now->isActive() && !now->onTrial) {
    auto offer = InviteAfterPayment::instance().prepare(InviteTrigger::gateway);
    async::detach(InviteAfterPayment::instance().present(rootNavigatorOr(navigatorState()),
                                                         std::move(offer)));
  }
}

// The stored choice wins over the server's quantity and outlasts reloads, until applyQuantity()
// removes it.
int RecurringSubscriptionPageState::chosenCount(const models::RecurringSubscription& s) const {
  const auto it = quantities_.find(s.id);
  return it != quantities_.end() ? it->second : static_cast<int>(s.quantity);
}

async::Task<> RecurringSubscriptionPageState::applyQuantity(models::RecurringSubscription s) {
  if (busyId_) co_return;
  const int chosen = chosenCount(s);
  // An unchanged number sends no request. The choice was read before the first await, so the value
  // tested here is the value sent.
  if (chosen == s.quantity) co_return;
  const Test current = actionTest(++actionGeneration_);
  if (!current()) co_return;
  const int revision = accountRevision();
  const std::function<async::Task<services::RecurringQuantityResult>()> call = [this, id = s.id,
                                                                                chosen, current] {
    return MyAPI::setRecurringQuantity(id, chosen, consumerAccount_, current);
  };
  auto guarding = guarded<services::RecurringQuantityResult>(s.id, call, current);
  const auto result = co_await std::move(guarding);
  if (!result || !current()) co_return;
  const bool ok = !result->message;
  track("subscription_quantity_changed", s, ok, {{"from", s.quantity}, {"to", chosen}});
  if (!ok) {
    say(*result->message, true, revision);
    co_return;
  }
  // Removed only after a success, so chosenCount() goes back to the server's quantity. After a
  // failure the choice stays on the card and can be sent again.
  quantities_.erase(s.id);
  say(app::tr("recurring_quantity_applied"));
  co_await reload(false);
}

// Checks gateway access and the need for a confirmation again, the same two conditions under which
// card() shows the reconfirm button.
async::Task<> RecurringSubscriptionPageState::confirmPayment(models::RecurringSubscription s) {
  if (busyId_ || !gatewayAllowed_ || !s.needsPaymentConfirmation()) co_return;
  const Test current = actionTest(++actionGeneration_);
  if (!current()) co_return;
  const int revision = accountRevision();
  const std::function<async::Task<services::DataOrFailure<QString>>()> call = [this, id = s.id,
                                                                               current] {
    return MyAPI::resubscribeRecurringSubscription(id, consumerAccount_, current);
  };
  auto guarding = guarded<services::DataOrFailure<QString>>(s.id, call, current);
  const auto result = co_await std::move(guarding);
  if (!result || !current()) co_return;
  if (result->isSuccess() && result->data && !result->data->isEmpty()) {
    auto opening =
        CheckoutWindow::openPayment(*result->data, QStringLiteral("recurring_resubscribe"),
                                    app::tr("checkout_window_title"), {}, {}, false);
    // The window's outcome is not used. The reload tells what became of the subscription.
    co_await std::move(opening);
    if (current()) co_await reload(false);
    co_return;
  }
  // Reached by a failure and also by a success that brought no address, which then shows the
  // general error text.
  say(result->message.value_or(app::tr("unexpected_error")), true, revision);
}

// Cancels one VPN and leaves the subscription itself in place. The busy mark still goes on the
// subscription's id, so the card that holds the chip is the one locked.
async::Task<> RecurringSubscriptionPageState::cancelService(models::RecurringSubscription s,
                                                            qint64 serviceId) {
  if (busyId_) co_return;
  const Test current = actionTest(++actionGeneration_);
  if (!current()) co_return;
  const int revision = accountRevision();
  const bool recent = co_await ConnectionFailureMemory::hadRecentFailure();
  const bool noRecentFailures = !recent;
  if (!current()) co_return;
  const QString id = QString::number(serviceId);
  QString body = app::tr("recurring_cancel_service_body");
  // For a subscription managed by a store the dialog text gets a further paragraph with the store
  // hint.
  if (s.isStoreManaged())
    body += QStringLiteral("\n\n") + app::tr(QStringLiteral("recurring_cancel_service_store_hint"));
  const QString confirmKey = QStringLiteral("recurring-cancel-service-confirm-") + id;
  auto asking =
      askReason()(dialogContext_.data(), app::tr("recurring_cancel_service_title", {{"id", id}}),
                  body, app::tr("recurring_cancel_service_confirm"),
                  app::tr("recurring_cancel_service_keep"), confirmKey, noRecentFailures);
  const std::optional<models::CancelReasonChoice> choice = co_await std::move(asking);
  if (!choice || !current()) co_return;
  if (choice->wantsCheck) {
    co_await retentionCheck(QStringLiteral("service"));
    co_return;
  }
  if (choice->wantsHelp) {
    // Support is told about this one VPN, not about all services of the subscription as in
    // cancel().
    std::vector<std::string> one;
    one.push_back(id.toStdString());
    auto helping = retentionHelp(*choice, std::move(one));
    co_await std::move(helping);
    co_return;
  }
  const std::function<async::Task<services::DataOrFailure<QString>>()> call =
      [this, serviceId, current, reason = choice->reason, comment = choice->comment] {
        return MyAPI::cancelSubscriptionService(serviceId, consumerAccount_, current, reason,
                                                comment);
      };
  auto guarding = guarded<services::DataOrFailure<QString>>(s.id, call, current);
  const auto result = co_await std::move(guarding);
  if (!result || !current()) co_return;
  const bool ok = result->isSuccess();
  track("subscription_service_cancelled", s, ok,
        {{"service_id", serviceId},
         {"reason", choice->reason},
         {"has_comment", !QString::fromStdString(choice->comment).trimmed().isEmpty()},
         {"no_recent_failures", noRecentFailures}});
  if (!ok) {
    say(result->message.value_or(QString()), true, revision);
    co_return;
  }
  async::detach(refreshServices(consumerAccount_));
  say(app::tr("recurring_service_canceled_message", {{"id", id}}));
  co_await reload(false);
}

// Fetches the services again instead of using services_, so the settings page opens on the present
// entry and not on one from the last load.
async::Task<> RecurringSubscriptionPageState::openService(models::RecurringSubscription s,
                                                          qint64 serviceId) {
  if (busyId_) co_return;
  const Test current = actionTest(++actionGeneration_);
  if (!current()) co_return;
  const int revision = accountRevision();
  const std::function<async::Task<services::DataOrFailure<std::vector<models::ActiveService>>>()>
      call = [this, current] { return MyAPI::getActiveServices(consumerAccount_, true, current); };
  auto guarding =
      guarded<services::DataOrFailure<std::vector<models::ActiveService>>>(s.id, call, current);
  const auto result = co_await std::move(guarding);
  if (!result || !current()) co_return;
  if (!result->isSuccess()) {
    say(result->message.value_or(QString()), true, revision);
    co_return;
  }
  const std::string wanted = std::to_string(serviceId);
  std::vector<models::ActiveService> matching;
  for (const auto& service : result->data.value_or(std::vector<models::ActiveService>{}))
    if (service.id == wanted) matching.push_back(service);
  // Exactly one entry must match. With none, or with the same id twice, there is no clear service
  // to open, and the page says it is unavailable.
  if (matching.size() != 1) {
    say(app::tr("recurring_service_unavailable", {{"id", qtext(wanted)}}));
    co_return;
  }
  NavigatorState* navigator = navigatorState();
  if (!navigator || !*life_) co_return;
  auto model = std::make_shared<ServerSettingsPageModel>(matching.front(), nullptr, nullptr,
                                                         services::ProtocolArtifactExporter());
  // The shared pointer owns the model. Without this call the QML engine could take ownership of
  // the object and delete it a second time. The pointer lives in this coroutine's frame, so the
  // model lasts until the push task ends.
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  QVariantMap props;
  props.insert(QStringLiteral("model"), QVariant::fromValue<QObject*>(model.get()));
  PageSpec spec{kServerSettingsUrl, props};
  auto pushing = pusher()(navigator, QStringLiteral("Server Settings Page"), std::move(spec));
  co_await std::move(pushing);
  if (current()) co_await reload(false);
}

// Not coroutines: they build the support page's inputs and hand back the opener's task.
async::Task<> RecurringSubscriptionPageState::retentionHelp(models::CancelReasonChoice choice,
                                                            std::vector<std::string> ids) {
  QStringList idTexts;
  for (const auto& id : ids) idTexts << qtext(id);
  const std::string& r = choice.reason;
  // Sorts the reason into a support category: "too_expensive" goes to billing, "slow" to
  // connection, and a reason not named here to other.
  const QString category = r == "too_expensive" || r == "not_needed" || r == "testing"
                               ? QStringLiteral("billing")
                           : r == "not_working" || r == "slow" ? QStringLiteral("connection")
                                                               : QStringLiteral("other");
  // One of the cancel dialog's reason texts, named by the reason.
  const QString reasonKey = QStringLiteral("recurring_cancel_reason_") + qtext(r);
  // Puts the request, the translated reason, the VPN ids and the comment into one message. Ids 41
  // and 42 give the line "VPN: 41, 42".
  const QString preset = app::tr("cancel_offer_request") + " " + app::tr(reasonKey) +
                         "\nVPN: " + idTexts.join(", ") + "\n" + qtext(choice.comment);
  return openPage(kRetentionSupport, retentionSupport(category, preset));
}

// The target goes into the event and changes nothing about the check itself.
async::Task<> RecurringSubscriptionPageState::retentionCheck(QString target) {
  AppActionEvents::send("subscription_cancel_check_opened", {{"target", target.toStdString()}});
  const auto life = life_;
  // No service of its own: the check reads the device and whatever tunnel runs.
  ConnectionCheckPageInputs in;
  in.probes = services::ConnectionCheck::liveProbes(
      []() -> async::Task<vpn::ConnectionStatus> { return MyVPN::status(); });
  const std::optional<RestoreTarget> desired = co_await VpnDesiredState::restoreTarget();
  if (!*life) co_return;
  // Counts a VPN as selected if one is meant to be restored or one is active now; either is
  // enough.
  in.check.vpnSelected = desired.has_value() || !MyVPN::activeServiceId.empty();
  // The check page may call this after the present page is gone, so the flag is tested before any
  // member is used.
  in.onSendToSupport = [this, life](QString report) {
    if (!*life) return;
    async::detach(
        openPage(kRetentionSupport, retentionSupport(QStringLiteral("connection"), report)));
  };
  // Pops only while the check is the current route. A late call would otherwise close whatever
  // page lies on top by then.
  in.close = [this, life] {
    NavigatorState* navigator = *life ? navigatorState() : nullptr;
    if (navigator && navigator->currentRoute() == QStringLiteral("Retention Connection Check"))
      navigator->pop();
  };
  auto model = std::make_shared<ConnectionCheckPageModel>(std::move(in));
  // Keeps ownership with the shared pointer in this frame, so the model is alive until the push
  // below has ended.
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  model->run();
  QVariantMap props;
  props.insert(QStringLiteral("model"), QVariant::fromValue<QObject*>(model.get()));
  PageSpec spec{QUrl(QStringLiteral("qrc:/Tolvan/Pages/ConnectionCheckPage.qml")), props};
  co_await openPage(QStringLiteral("Retention Connection Check"), std::move(spec));
}

// The common way to another page. needsCurrent refuses to open for an account that is no longer
// current, and reloadAfter brings the list up to date when the push task ends, since the other
// page may have changed it.
async::Task<> RecurringSubscriptionPageState::openPage(QString route, PageSpec page,
                                                       bool needsCurrent, bool reloadAfter) {
  if (needsCurrent && !consumerCurrent()) co_return;
  NavigatorState* navigator = navigatorState();
  if (!navigator) co_return;
  const auto life = life_;
  auto pushing = pusher()(navigator, std::move(route), std::move(page));
  co_await std::move(pushing);
  // The life flag is tested first, because consumerCurrent() reads members of the page.
  if (*life && reloadAfter && consumerCurrent()) co_await reload(true);
}

async::Task<> RecurringSubscriptionPageState::openSharing() {
  if (!consumerCurrent()) co_return;
  NavigatorState* navigator = navigatorState();
  if (!navigator) co_return;
  const auto life = life_;
  // The sharing page builds its own model and dialogs; it goes on this page's navigator.
  SharingPush push = [navigator, with = pusher()](QString route, PageSpec page) {
    return with(navigator, std::move(route), std::move(page));
  };
  co_await openSharingPage(false, std::nullopt, std::move(push));
  if (*life && consumerCurrent()) co_await reload(true);
}

// Adds the page's account to the caller's mode flags, so the location page works for the same
// account. The two keys set here replace equal ones in mode.
async::Task<> RecurringSubscriptionPageState::openChangeLocation(QString route, QVariantMap mode) {
  mode.insert(QStringLiteral("accountScope"), QVariant::fromValue(consumerAccount_));
  mode.insert(QStringLiteral("freePosition"), QStringLiteral("hidden"));
  return openPage(std::move(route), PageSpec{recurring_page::kChangeLocationUrl, mode});
}

// With ownScope the renewal is tied to this page's account and stops counting as current when the
// page does. Without it the renewal opens with its own defaults. The list is reloaded afterwards
// in both cases, if the page is still current.
async::Task<> RecurringSubscriptionPageState::openRenewal(QString serviceId, bool ownScope) {
  if (ownScope && !consumerCurrent()) co_return;
  const auto life = life_;
  const Test pageCurrent = [this, life] { return *life && consumerCurrent(); };
  auto opening = ownScope ? ServiceRenewalAction::openPage(navigatorState(), serviceId,
                                                           consumerAccount_, false, pageCurrent)
                          : ServiceRenewalAction::openPage(navigatorState(), serviceId);
  co_await std::move(opening);
  if (*life && consumerCurrent()) co_await reload(true);
}

async::Task<> RecurringSubscriptionPageState::manageInStore(models::RecurringSubscription s) {
  if (!s.isStoreManaged() || !s.manageUrl) co_return;
  // The address comes from the server: only an https page with a host opens.
  if (!canLaunchUrl(qtext(*s.manageUrl))) {
    qDebug("[RECURRING] store management address refused (not https)");
    co_return;
  }
  const QString address = qtext(*s.manageUrl);
  co_await launchUrl(address, LaunchMode::externalApplication);
}

// --- what the page shows

QString RecurringSubscriptionPageState::emptyState() const {
  // Content on the page rules out any empty state. "error" is kept for a page that has never had a
  // listing. An empty list gives "spinner" while services are loading, as one-time plans may still
  // come, and "none" after that.
  if (!subscriptions_.empty()) return {};
  if (!serviceId_.isEmpty() && !oneTimePlans().empty()) return {};
  if (listFailed_ && !listedOnce_) return QStringLiteral("error");
  return servicesLoading_ ? QStringLiteral("spinner") : QStringLiteral("none");
}

// Takes the surest evidence first: the subscription's own tier, then for the gateway a shared
// source with the same recurring id. Store subscriptions are matched below by store and quantity
// instead.
bool RecurringSubscriptionPageState::isShared(const models::RecurringSubscription& s) const {
  if (!s.vpnTier.empty()) return s.vpnTier == "shared";
  if (s.managedBy == "gateway") {
    for (const auto& src : sharedSlots_.sources)
      if (src.vpnTier == "shared" && src.recurringId == s.id) return true;
    return false;
  }
  std::vector<models::SubscriptionSlotSource> candidates;
  for (const auto& src : sharedSlots_.sources)
    if (src.managedBy == s.managedBy && src.vpnTier == "shared") candidates.push_back(src);
  if (candidates.empty()) return false;
  // Collects this store's subscriptions without a tier. If there is just one, the shared source
  // can belong to no other and the question is settled.
  std::vector<const models::RecurringSubscription*> untiered;
  for (const auto& other : subscriptions_)
    if (other.managedBy == s.managedBy && other.vpnTier.empty()) untiered.push_back(&other);
  if (untiered.size() == 1) return true;
  // With several, the quantity has to tell them apart. Given two of 1 and 3 slots and a shared
  // source of 3, the second is shared and the first is not. If both had 3, the match would be
  // unclear and the answer is false, so the card reads PERSONAL.
  const auto sameCount = std::count_if(untiered.begin(), untiered.end(),
                                       [&s](const auto* o) { return o->quantity == s.quantity; });
  if (sameCount == 1)
    return std::any_of(candidates.begin(), candidates.end(),
                       [&s](const auto& c) { return c.quantity == s.quantity; });
  return false;
}

// Past due still counts as paying; pending, canceled and expired do not.
std::vector<models::RecurringSubscription> RecurringSubscriptionPageState::paying() const {
  std::vector<models::RecurringSubscription> out;
  for (const auto& s : subscriptions_)
    if (s.status == "active" || s.status == "past_due") out.push_back(s);
  return out;
}

std::vector<models::ActiveService> RecurringSubscriptionPageState::oneTimePlans() const {
  // Services tied to a subscription in any of three ways: its own, its slots and the one it
  // renews. Leaving them out keeps a VPN from showing both on a card and as a one-time plan.
  std::set<std::string> covered;
  for (const auto& s : subscriptions_) {
    // An id of 0 or one that is not a number names no service, so it is not entered.
    if (s.serviceId && idOf(*s.serviceId).value_or(0) > 0) covered.insert(*s.serviceId);
    covered.insert(s.serviceIds.begin(), s.serviceIds.end());
    if (s.renewalServiceId && idOf(*s.renewalServiceId).value_or(0) > 0)
      covered.insert(*s.renewalServiceId);
  }
  std::vector<models::ActiveService> out;
  for (const auto& service : services_) {
    // Keeps only what the user owns; guest and corporate services and other kinds of access are
    // passed over.
    if (service.access == "guest" || service.isCorporate() || service.access != "owner") continue;
    // A one-time plan is billed by hand, does not renew by itself and is no trial. Failing one of
    // the three leaves it out.
    if (service.autoRenew || service.billingMode != "manual" || !service.trialUntil.empty())
      continue;
    if (service.id.empty() || covered.count(service.id)) continue;
    if (!serviceId_.isEmpty() && qtext(service.id) != serviceId_) continue;
    out.push_back(service);
  }
  return out;
}

// Turns one subscription into the map its card is drawn from. Parts that do not apply are mostly
// left out of the map, so the QML side has to cope with missing keys.
QVariantMap RecurringSubscriptionPageState::card(const models::RecurringSubscription& s) const {
  const QString id = QString::number(s.id);
  const bool busyHere = busyId_ == s.id;
  const bool unpaid = unpaidGateway(s);
  const int chosen = chosenCount(s);
  const double total = amountOf(s.totalAmount);
  // The unit price is worked out from the total where possible: 30 for 3 slots gives 10, and
  // choosing 5 slots then shows 50. A total of 0 falls back to unitAmount, and the test on the
  // quantity prevents a division by zero.
  const double unit = total > 0 && s.quantity > 0 ? total / static_cast<double>(s.quantity)
                                                  : amountOf(s.unitAmount);
  // An unchanged quantity takes the total as it is, because dividing and multiplying again could
  // shift a floating-point amount before it is rounded down for display.
  const double chosenPrice = chosen == s.quantity ? total : unit * chosen;
  const QString months = QString::number(s.termMonths);
  const QString currency = qtext(s.currency);

  QVariantMap out{{"id", static_cast<qint64>(s.id)},
                  {"key", "recurring-card-" + qtext(s.managedBy) + "-" + id},
                  {"accent", s.isActive() && !ending(s)},
                  {"title", title(s)},
                  {"titleColor", titleColor(s)},
                  {"busy", busyHere}};
  // The reference wins over the id. With neither a reference nor a positive id the card gets no
  // number.
  if (s.reference || s.id > 0) out["number"] = "#" + (s.reference ? qtext(*s.reference) : id);
  const bool shared = isShared(s);
  out["tier"] = shared ? QStringLiteral("SHARED") : QStringLiteral("PERSONAL");
  out["method"] = s.paymentMethod.empty() ? QString() : methodLabel(s);
  // An unpaid card shows the chosen number of slots, so this line and the total follow the chooser
  // before anything is sent. Other cards show what the server holds.
  out["planLine"] =
      app::tr("recurring_plan_line",
              {{"slots", utils::slotCountLabel(unpaid ? chosen : static_cast<int>(s.quantity))},
               {"unit", qtext(utils::formatMoneyFloor(unit))},
               {"currency", currency},
               {"months", months}});
  out["totalLine"] =
      app::tr("recurring_total_line",
              {{"total", qtext(utils::formatMoneyFloor(unpaid ? chosenPrice : total))},
               {"currency", currency},
               {"months", months}});

  // The status block: the first that applies.
  QVariantMap status;
  // The order carries meaning: awaiting confirmation is a special case of pending and must come
  // before it, and past due comes before the dates, so an overdue subscription shows no renewal
  // date.
  if (s.status == "pending" && s.awaitingConfirmation) {
    status = {{"kind", "authorized"},
              {"key", "recurring-authorized-" + id},
              {"text", app::tr("recurring_status_authorized")},
              {"hint", app::tr("recurring_authorized_hint")}};
  } else if (s.status == "pending") {
    status = {{"kind", "line"}, {"text", app::tr("recurring_status_pending")}, {"color", kMuted}};
  } else if (s.status == "past_due") {
    status = {{"kind", "line"},
              {"text", app::tr("recurring_status_past_due")},
              {"color", recurring_page::kOrange}};
  } else if (s.onTrial && (s.trialUntil || s.currentPeriodEnd)) {
    // Takes the period's end only when there is no trial date at all; a trial date that cannot be
    // parsed shows as empty text.
    const auto date = s.trialUntil ? dateOf(s.trialUntil) : dateOf(s.currentPeriodEnd);
    status = {{"kind", "line"},
              {"key", "recurring-period-line-" + id},
              {"text", app::tr(ending(s) ? QStringLiteral("recurring_trial_canceled_on")
                                         : QStringLiteral("recurring_trial_until"),
                               {{"date", dateText(date)}})},
              {"color", ending(s) ? kMuted : recurring_page::kOrange}};
  } else if (s.currentPeriodEnd) {
    status = {{"kind", "line"},
              {"key", "recurring-period-line-" + id},
              {"text", app::tr(ending(s) ? QStringLiteral("recurring_ends_on")
                                         : QStringLiteral("recurring_renews_on"),
                               {{"date", dateText(dateOf(s.currentPeriodEnd))}})},
              {"color", ending(s) ? recurring_page::kOrange : kMuted}};
  }
  out["status"] = status;
  // A pending quantity equal to the present one is no change and gets no line.
  if (s.pendingQuantity && *s.pendingQuantity > 0 && *s.pendingQuantity != s.quantity)
    out["pendingQuantityLine"] =
        app::tr("recurring_pending_quantity", {{"quantity", QString::number(*s.pendingQuantity)}});

  // An unpaid gateway subscription shows no usage. Pending ones from a store do come through here,
  // which is why the chips below test the status again and leave their cancelKey empty.
  if (!unpaid) {
    out["usageLine"] = app::tr(
        "recurring_vpns_in_use",
        {{"used", QString::number(s.usedSlots)}, {"quantity", QString::number(s.quantity)}});
    QVariantList chips;
    for (const auto& sid : s.serviceIds)
      chips << QVariantMap{
          {"id", qtext(sid)},
          {"key", "recurring-service-" + qtext(sid)},
          {"openKey", "recurring-open-service-" + qtext(sid)},
          {"cancelKey",
           s.status == "pending" ? QString() : "recurring-cancel-service-" + qtext(sid)}};
    out["services"] = chips;
    if (!s.serviceIds.empty() && s.status != "pending")
      out["cancelServiceHint"] = app::tr("recurring_cancel_service_hint");
    // The shared box appears even with no free slot: useKey is then empty and the button for a new
    // subscription is filled. The plain box further down needs at least one free slot.
    if (shared && s.isActive()) {
      const bool free = s.freeSlots >= 1;
      out["sharedBox"] = QVariantMap{
          {"key", "recurring-shared-slots-" + id},
          {"freeKey", "recurring-shared-free-" + id},
          {"freeText", free
                           ? app::tr("shared_slots_free", {{"count", QString::number(s.freeSlots)}})
                           : app::tr("shared_no_free_slots")},
          {"freeColor", free ? kWhite : kMuted},
          {"noteKey", "recurring-shared-gateway-note-" + id},
          {"note", app::tr("shared_gateway_no_add_slot")},
          {"useKey", free ? "recurring-shared-use-slot-" + id : QString()},
          {"useLabel", app::tr("shared_add_vpn_to_slot")},
          {"newKey", "recurring-shared-new-subscription-" + id},
          {"newLabel", app::tr("shared_new_subscription")},
          {"newFilled", !free}};
    } else if (s.freeSlots > 0) {
      out["freeBox"] = QVariantMap{
          {"key", "recurring-free-slots-" + id},
          {"text", app::tr("recurring_free_slots", {{"count", QString::number(s.freeSlots)}})},
          {"buttonKey", "recurring-use-slot-" + id},
          {"buttonLabel", app::tr("recurring_use_free_slot")}};
    }
  }
  // The note does not depend on gateway access, while the reconfirm button does, so without access
  // the card explains the state but offers no button.
  if (s.needsPaymentConfirmation()) {
    out["reconfirmNote"] = QVariantMap{{"key", "recurring-reconfirm-note-" + id},
                                       {"text", app::tr("recurring_reconfirm_hint")}};
    if (s.resubscribeChargeAt)
      out["reconfirmChargeAt"] = app::tr("recurring_reconfirm_charge_at",
                                         {{"date", dateText(dateOf(s.resubscribeChargeAt))}});
  }
  // The limits must stay the same as in chooseQuantity(), which clamps to 1 and 20.
  if (gatewayAllowed_ && unpaid && s.canChangeQuantity) {
    out["quantitySelector"] = QVariantMap{{"value", chosen}, {"min", 1}, {"max", 20}};
    out["slotExplainer"] = app::tr("subscription_slot_explainer");
  }

  // Buttons are added in the order of the tests below, so moving a block moves its button in the
  // list.
  QVariantList buttons;
  const bool resumable = s.managedBy == "gateway" && s.canResume;
  if (gatewayAllowed_ && s.needsPaymentConfirmation())
    buttons << button("reconfirm", s.id, "recurring-reconfirm-" + id,
                      app::tr("recurring_reconfirm_action"), true);
  // Apply and pay exclude each other, so a changed quantity has to be applied before it can be
  // paid. With 2 slots on the server and 3 chosen the card offers apply; once that succeeds the
  // choice is cleared and pay comes back.
  if (gatewayAllowed_ && unpaid && !s.awaitingConfirmation && chosen != s.quantity)
    buttons << button("apply-quantity", s.id, "recurring-apply-quantity-" + id,
                      app::tr("recurring_quantity_apply"), true);
  if (gatewayAllowed_ && unpaid && !s.awaitingConfirmation && chosen == s.quantity)
    buttons << button("pay-again", s.id, "recurring-pay-again-" + id, app::tr("checkout_pay"),
                      true);
  // Needs a renewal service with a positive id, since run() hands that id to the renewal page.
  if (gatewayAllowed_ && s.managedBy == "gateway" && s.canPayRenewal && s.renewalServiceId &&
      idOf(*s.renewalServiceId).value_or(0) >= 1)
    buttons << button("pay-renewal", s.id, "recurring-pay-renewal-" + id, app::tr("checkout_pay"),
                      true);
  if (unpaid && s.canCancel)
    buttons << button("close-pending", s.id, "recurring-close-pending-" + id,
                      app::tr("recurring_close_pending"), false, true);
  if (!unpaid && s.managedBy == "gateway" && s.canCancel)
    buttons << button("cancel", s.id, "recurring-cancel-" + id,
                      app::tr(s.onTrial ? QStringLiteral("recurring_trial_cancel")
                                        : QStringLiteral("recurring_cancel")),
                      false, true);
  // The same rule as in resume(). PayPal without gateway access gets the note below in place of
  // the button.
  if (resumable && (gatewayAllowed_ || s.provider != "paypal"))
    buttons << button("resume", s.id, "recurring-resume-" + id, app::tr("recurring_resume"), true);
  if (resumable && !gatewayAllowed_ && s.provider == "paypal")
    out["resumeNote"] = QVariantMap{{"key", "recurring-resume-unavailable-" + id},
                                    {"text", app::tr("recurring_resume_paypal_unavailable")}};
  if (s.isStoreManaged() && s.manageUrl)
    buttons << button("store-manage", s.id, "recurring-store-manage-" + qtext(s.provider),
                      app::tr("store_manage_subscription"), false);
  out["buttons"] = buttons;
  return out;
}

QVariantList RecurringSubscriptionPageState::cards() const {
  QVariantList out;
  for (const auto& s : subscriptions_) out << card(s);
  return out;
}

// Needs at least one paying subscription that is not shared; shared ones have their own box on the
// card.
bool RecurringSubscriptionPageState::addVpnShown() const {
  const auto list = paying();
  return std::any_of(list.begin(), list.end(), [this](const auto& s) { return !isShared(s); });
}

// Adds up the free slots of paying subscriptions that are not shared. With 0 and 2 free the sum is
// 2 and the button uses a free slot; with none it leads to a paid VPN. The action texts must match
// those in run().
QVariantMap RecurringSubscriptionPageState::addVpnCard() const {
  std::int64_t free = 0;
  for (const auto& s : paying())
    if (!isShared(s)) free += s.freeSlots;
  QVariantMap out{{"title", app::tr("subscription_add_vpn_title")},
                  {"body", app::tr("subscription_add_vpn_body")},
                  {"share", app::tr("subscription_add_vpn_share")},
                  {"shareLabel", app::tr("share_nav_title")}};
  if (free < 1) {
    out["line"] = app::tr("subscription_add_vpn_paid");
    out["lineColor"] = kMuted;
    out["buttonLabel"] = app::tr("subscription_add_vpn_button");
    out["action"] = "add-paid-vpn";
  } else {
    out["line"] = app::tr("subscription_add_vpn_free", {{"count", QString::number(free)}});
    out["lineColor"] = kWhite;
    out["buttonLabel"] = app::tr("recurring_use_free_slot");
    out["action"] = "use-free-slot";
  }
  return out;
}

QVariantMap RecurringSubscriptionPageState::oneTimeCard(
    const models::ActiveService& service) const {
  const QString id = qtext(service.id);
  // The paid-until date comes first, and the renewal date stands in only when that is empty.
  const auto date =
      parseServiceDate(qtext(service.paidUntil.empty() ? service.dateRenews : service.paidUntil));
  const bool forever = isForeverDate(date);
  // Takes the language part of the locale, so "pt_BR" gives "pt", and English when the locale is
  // empty.
  const std::string lang = Translations::instance().locale().section('_', 0, 0).toStdString();
  const auto labels = models::serviceLocationLabels({service}, lang.empty() ? "en" : lang);
  QStringList parts;
  // One service goes in, so the first label is the one that belongs to it. An empty title or
  // detail is skipped, which keeps the separator from standing alone.
  if (!labels.empty()) {
    if (!labels.front().title.empty()) parts << qtext(labels.front().title);
    const auto detail = labels.front().detail();
    if (detail && !detail->empty()) parts << qtext(*detail);
  }
  const QString label = parts.join(QStringLiteral(" · "));
  // Without a location label the name is the number alone, "#42"; otherwise the label comes first
  // and the number after it. A plan without end gets an empty renewKey.
  QVariantMap out{{"id", id},
                  {"key", "recurring-one-time-" + id},
                  {"title", app::tr("recurring_one_time_title")},
                  {"nameKey", "recurring-one-time-name-" + id},
                  {"name", label.isEmpty() ? "#" + id : label + "  #" + id},
                  {"untilKey", "recurring-one-time-until-" + id},
                  {"renewKey", forever ? QString() : "recurring-one-time-renew-" + id},
                  {"renewLabel", app::tr("suspended_renew")}};
  // A date that is missing or unreadable leaves "until" out of the map.
  if (forever)
    out["until"] = app::tr("service_forever");
  else if (date)
    out["until"] = app::tr("recurring_one_time_until", {{"date", dateText(date)}});
  return out;
}

// One-time plans appear only on a page opened for one VPN; without a service id the list stays
// empty even when such plans exist.
QVariantList RecurringSubscriptionPageState::oneTimeCards() const {
  QVariantList out;
  if (serviceId_.isEmpty()) return out;
  for (const auto& service : oneTimePlans()) out << oneTimeCard(service);
  return out;
}

}  // namespace tolvan::app
