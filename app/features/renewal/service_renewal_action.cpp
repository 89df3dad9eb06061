/*
 * Opens the renewal screen at once for a caller with a navigator, or later from an intent kept in
 * the preferences. A queued intent goes from enqueue, which stores it, to poll, which waits until
 * the app is ready, and to openQueued, which removes the record, opens the screen and then lets
 * restore look for a record still stored. In the shared static state pendingGeneration_ marks the
 * newest intent and pollToken_ the running poll. Both are compared by pointer, and again after a
 * wait, so that replaced work ends itself.
 */
#include "app/features/renewal/service_renewal_action.h"

#include <QDebug>
#include <QQuickItem>
#include <exception>
#include <nlohmann/json.hpp>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/notifications/notification_payloads.h"
#include "app/services/my_api.h"
#include "app/services/page_values.h"
#include "app/services/shared_preferences.h"
#include "app/utils/my_navigator.h"
#include "app/widgets/app_dialogs.h"
#include "common/json/json_decode.h"
#include "platform/async/timer.h"

namespace tolvan::app {

using services::MyAPI;
using services::ScopePtr;

// Helpers of this file only; named so that a unity batch keeps them apart from others'.
namespace renewal_action {

const QUrl kPageUrl(QStringLiteral("qrc:/Tolvan/Pages/ServiceRenewalPage.qml"));
const QString kSheetUrl = QStringLiteral("qrc:/Tolvan/Pages/ServiceRenewalSheet.qml");

// The test is made anew on each call, so it can be kept across a co_await. The QPointer turns null
// when the navigator is destroyed, and an empty isCurrent adds no condition.
std::function<bool()> openerLiveness(QPointer<NavigatorState> context, ScopePtr scope,
                                     std::function<bool()> isCurrent) {
  return [context, scope, isCurrent] {
    return context && scope && scope->isCurrentNativeSession() && (!isCurrent || isCurrent());
  };
}

}  // namespace renewal_action

using namespace renewal_action;

QVariantMap RenewalPageArgs::properties() const {
  // A missing term is handed over as 0, while a term of 12 stays 12.
  return {{"accountScope", QVariant::fromValue(accountScope)},
          {"isCurrent", QVariant::fromValue(PageLiveness{isCurrent})},
          {"serviceId", serviceId},
          {"asPage", asPage},
          {"initialSubscribe", initialSubscribe},
          {"title", title},
          {"body", body},
          {"at", at},
          {"preferredTermMonths", preferredTermMonths.value_or(0)},
          {"useReferralBalance", useReferralBalance}};
}

ServiceRenewalAction::Presenter& ServiceRenewalAction::pageOpener() {
  static Presenter open = [](NavigatorState* context, RenewalPageArgs args) -> async::Task<> {
    if (!context) co_return;
    // Named, never a braced temporary in the co_await: g++ 12 destroys a
    // coroutine's by-value argument built there twice, once the page closes.
    auto pushing = MyNavigator::pushToRight(context, QString::fromLatin1(kRouteName),
                                            PageSpec{kPageUrl, args.properties()});
    co_await std::move(pushing);
  };
  return open;
}

ServiceRenewalAction::Presenter& ServiceRenewalAction::sheetOpener() {
  static Presenter open = [](NavigatorState* context, RenewalPageArgs args) -> async::Task<> {
    if (!context || !context->host()) co_return;
    co_await showKitDialogForResult(context->host(), kSheetUrl, args.properties());
  };
  return open;
}

std::function<NavigatorState*()>& ServiceRenewalAction::navigator() {
  static std::function<NavigatorState*()> find = [] { return qelNavigatorKey().currentState(); };
  return find;
}

async::Task<> ServiceRenewalAction::openPage(NavigatorState* rawContext, QString serviceId,
                                             ScopePtr accountScope, bool initialSubscribe,
                                             std::function<bool()> isCurrent) {
  const QPointer<NavigatorState> context(rawContext);
  const ScopePtr scope = accountScope ? accountScope : MyAPI::captureAccountRequestScope();
  const auto live = openerLiveness(context, scope, isCurrent);
  if (!live()) co_return;
  RenewalPageArgs args;
  args.serviceId = std::move(serviceId);
  args.accountScope = scope;
  // The page gets the combined test, so it also notices a destroyed navigator or an ended session.
  args.isCurrent = live;
  args.asPage = true;
  args.initialSubscribe = initialSubscribe;
  co_await pageOpener()(context.data(), std::move(args));
}

async::Task<> ServiceRenewalAction::open(NavigatorState* rawContext, QString serviceId,
                                         bool autorenew, QString title, QString body, QDateTime at,
                                         ScopePtr accountScope, std::function<bool()> isCurrent,
                                         std::optional<int> preferredTermMonths) {
  const QPointer<NavigatorState> context(rawContext);
  const ScopePtr scope = accountScope ? accountScope : MyAPI::captureAccountRequestScope();
  const auto live = openerLiveness(context, scope, isCurrent);
  if (!live()) co_return;
  // Auto-renewal goes to the full page; the notice texts, time and preferred term are for the
  // sheet alone. isCurrent is passed on as it came, because openPage builds its own liveness test
  // around it.
  if (autorenew) {
    co_await openPage(context.data(), std::move(serviceId), scope, true, isCurrent);
    co_return;
  }
  RenewalPageArgs args;
  args.serviceId = std::move(serviceId);
  args.accountScope = scope;
  args.isCurrent = live;
  args.asPage = false;
  args.title = std::move(title);
  args.body = std::move(body);
  args.at = std::move(at);
  args.preferredTermMonths = preferredTermMonths;
  co_await sheetOpener()(context.data(), std::move(args));
}

// Ordered JSON keeps the keys as inserted: service 42 of owner u1 with a 12-month term and
// auto-renewal gives {"id":"42","owner":"u1","preferred_term_months":"12","autorenew":"1"}. Other
// terms and a false autorenew are left out, hence the two to four entries that decode accepts.
QString ServiceRenewalAction::encode(const QueuedRenewal& intent) {
  nlohmann::ordered_json record;
  record["id"] = intent.serviceId.toStdString();
  record["owner"] = intent.owner.toStdString();
  if (intent.preferredTermMonths == 12) record["preferred_term_months"] = "12";
  if (intent.autorenew) record["autorenew"] = "1";
  return QString::fromStdString(record.dump());
}

// Gives none for text that fails to parse, a wrong number of entries or another owner. A record
// with id 42, owner u1 and autorenew "1" has three entries: owner u1 gets an intent with autorenew
// true and no term, owner u2 gets none.
std::optional<QueuedRenewal> ServiceRenewalAction::decode(const QString& text,
                                                          const QString& owner) {
  nlohmann::json record;
  try {
    record = ::orvix::json::Decode<nlohmann::json>(text.toStdString());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!record.is_object() || record.size() < 2 || record.size() > 4) return std::nullopt;
  const auto text_at = [&record](const char* key) -> std::optional<std::string> {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto id = text_at("id");
  const auto storedOwner = text_at("owner");
  if (!id || !storedOwner || storedOwner->empty() || QString::fromStdString(*storedOwner) != owner)
    return std::nullopt;
  QueuedRenewal intent;
  intent.serviceId = QString::fromStdString(*id);
  intent.owner = owner;
  // An option counts only as the exact text that encode writes; a JSON number 1 or a missing key
  // reads as not set.
  intent.autorenew = text_at("autorenew") == std::optional<std::string>("1");
  if (text_at("preferred_term_months") == std::optional<std::string>("12"))
    intent.preferredTermMonths = 12;
  return intent;
}

// Runs changes of the stored record one after another: a call takes the completer of the call
// before it, leaves its own as the new tail and waits for the earlier one. The result is true only
// when the change succeeded and live() still holds after it.
async::Task<bool> ServiceRenewalAction::mutatePending(std::function<bool()> live, Change change) {
  // No co_await may come between reading the tail and replacing it, or two calls could wait for
  // the same predecessor and then run together.
  const auto previous = pendingMutation_;
  const auto mine = async::Completer<void>::create();
  pendingMutation_ = mine;
  // Each way out has to call this, or the next call waits for ever. If B queued behind A, the end
  // of A wakes B but leaves B's completer in place as the tail.
  const auto finish = [mine] {
    mine->complete();
    if (pendingMutation_ == mine) pendingMutation_.reset();
  };
  try {
    if (previous) co_await *previous;
    if (!live()) {
      finish();
      co_return false;
    }
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    if (!live()) {
      finish();
      co_return false;
    }
    const bool changed = co_await change(prefs);
    const bool result = changed && live();
    finish();
    co_return result;
  } catch (...) {
    finish();
    throw;
  }
}

std::function<async::Task<>(int)>& ServiceRenewalAction::pause() {
  static std::function<async::Task<>(int)> wait = [](int ms) {
    return async::delay(std::chrono::milliseconds(ms));
  };
  return wait;
}

void ServiceRenewalAction::stopPoll() { pollToken_.reset(); }

async::Task<> ServiceRenewalAction::enqueue(QString serviceId, bool autorenew,
                                            std::optional<int> preferredTermMonths,
                                            ScopePtr accountScope) {
  const ScopePtr scope = accountScope ? accountScope : MyAPI::captureAccountRequestScope();
  // An id that fails this test ends the call before any shared state changes, so an intent already
  // pending stays pending.
  if (!renewalServiceId(renewalPayload(serviceId))) co_return;
  // The id being opened is ignored as a duplicate until its screen has closed and openQueued
  // clears openingId_.
  if (openingId_ == serviceId) co_return;
  // Only the address of this object counts, not its 0. The copies held by the lambdas keep it
  // allocated, so a later generation cannot get the same address while this one is still compared.
  const auto generation = std::make_shared<int>(0);
  pendingGeneration_ = generation;
  pendingScope_ = scope;
  const std::function<bool()> live = [generation, scope] {
    return scope->isCurrentNativeSession() && pendingGeneration_ == generation;
  };
  if (!live()) co_return;
  QueuedRenewal intent{serviceId, scope->owner, autorenew,
                       preferredTermMonths == 12 ? std::optional<int>(12) : std::nullopt};
  const QString record = encode(intent);
  const Change write = [record](SharedPreferences* prefs) {
    return prefs->setString(kPendingKey, record);
  };
  const bool stored = co_await mutatePending(live, write);
  if (!stored) co_return;
  const auto token = std::make_shared<int>(0);
  pollToken_ = token;
  async::detach(poll(token, generation, scope, intent));
}

async::Task<> ServiceRenewalAction::poll(std::shared_ptr<int> token,
                                         std::shared_ptr<int> generation, ScopePtr scope,
                                         QueuedRenewal intent) {
  // A newer poll, or a stop, ends this one at its next look.
  for (;;) {
    // The wait comes before the first look, so even a ready app opens the screen about 500 ms
    // later.
    auto waiting = pause()(kPollMs);
    co_await std::move(waiting);
    if (pollToken_ != token) co_return;
    if (!scope->isCurrentNativeSession() || pendingGeneration_ != generation) {
      stopPoll();
      co_return;
    }
    // While another queued screen is open, openingId_ keeps this loop running, so a second intent
    // waits for the first screen to close.
    if (navigator()() && MyAPI::accessToken && !openingId_) break;
  }
  stopPoll();
  openingId_ = intent.serviceId;
  openingGeneration_ = generation;
  co_await openQueued(std::move(generation), std::move(scope), std::move(intent));
}

// Removes the record first and opens second, so a restart while the screen is shown does not open
// it again. If the removal fails or the intent is no longer live, nothing is opened.
async::Task<> ServiceRenewalAction::openQueued(std::shared_ptr<int> generation, ScopePtr scope,
                                               QueuedRenewal intent) {
  const std::function<bool()> live = [generation, scope] {
    return scope->isCurrentNativeSession() && pendingGeneration_ == generation;
  };
  // openingId_ has to be cleared before restore runs, because enqueue would ignore the same id.
  // The generation test keeps this call from clearing the mark of another opening. After a failed
  // removal restore can find the old record and queue it again.
  const auto release = [generation, live] {
    if (openingGeneration_ == generation) {
      openingId_.reset();
      openingGeneration_.reset();
    }
    if (live()) async::detach(restore());
  };
  try {
    const Change removal = [](SharedPreferences* prefs) { return prefs->remove(kPendingKey); };
    const bool removed = co_await mutatePending(live, removal);
    if (removed && live()) {
      NavigatorState* context = navigator()();
      if (context) {
        co_await open(context, intent.serviceId, intent.autorenew, {}, {}, {}, scope, live,
                      intent.preferredTermMonths);
      } else {
        // The navigator went away while the record was being removed, so the record is written
        // back for the restore in release to find.
        const QString record = encode(intent);
        const Change write = [record](SharedPreferences* prefs) {
          return prefs->setString(kPendingKey, record);
        };
        co_await mutatePending(live, write);
      }
    }
  } catch (...) {
    release();
    throw;
  }
  release();
}

async::Task<> ServiceRenewalAction::restore() {
  const ScopePtr current = MyAPI::captureAccountRequestScope();
  const ScopePtr pendingScope = pendingScope_;
  const auto generation = pendingGeneration_;
  // On a fresh start the generation and the pending scope are both null, which counts as live. An
  // enqueue made during a wait sets a new generation, and the stored intent then gives way to it.
  const auto live = [current, pendingScope, generation] {
    return current->isCurrentNativeSession() && pendingGeneration_ == generation &&
           (!pendingScope || pendingScope->isCurrentNativeSession());
  };
  if (!live()) co_return;
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  if (!live()) co_return;
  const std::optional<QString> text = prefs->getString(kPendingKey);
  if (!text) co_return;
  const auto intent = decode(*text, current->owner);
  if (!intent || !live()) co_return;
  co_await enqueue(intent->serviceId, intent->autorenew, intent->preferredTermMonths,
                   pendingScope ? pendingScope : current);
}

void ServiceRenewalAction::resetForTest() {
  stopPoll();
  pendingGeneration_.reset();
  pendingScope_.reset();
  openingId_.reset();
  openingGeneration_.reset();
  pendingMutation_.reset();
  navigator() = [] { return qelNavigatorKey().currentState(); };
}

}  // namespace tolvan::app
