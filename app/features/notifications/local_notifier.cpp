/*
 * Puts notifications on the desktop through a replaceable service and brings taps on them back
 * into the app. Operations that show, plan or clear take a turn in one queue, then test again
 * after their waits that the account they began with is still current. An account change only
 * marks the old entries for clearing; the next step in the queue removes them before anything is
 * added for the new account. Reminder ids are also kept in a stored ledger, so a later run can
 * cancel what an earlier one left. Taps go either to the blocked-site handling or, once checked
 * against the account and the reminder log, to the handler given to init.
 */
#include "app/features/notifications/local_notifier.h"

#include <QDebug>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrlQuery>
#include <nlohmann/json.hpp>

#include "app/features/notifications/notification_payloads.h"
#include "app/localization/app_locale.h"
#include "app/services/api_deployment.h"
#include "app/services/connection_events.h"
#include "app/services/my_api.h"
#include "app/services/outbound_links.h"

namespace tolvan::app {

namespace {

const QString kOwnerPrefix = QStringLiteral("reminder-owner:");
const QString kBlockedExplainAction = QStringLiteral("tolvan_blocked_explain");

std::shared_ptr<sys::NotificationService>& installedService() {
  static std::shared_ptr<sys::NotificationService> service;
  return service;
}

std::unique_ptr<LocalNotifier>& notifierSlot() {
  static std::unique_ptr<LocalNotifier> notifier;
  return notifier;
}

// Parsing runs with exceptions off: broken text yields a discarded value, which is no object, so
// plain text, arrays and malformed JSON all give nullopt.
std::optional<nlohmann::json> jsonObject(const QString& text) {
  auto doc = nlohmann::json::parse(text.toStdString(), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

// All three fields must agree; the same owner under another revision or generation counts as a
// different account.
bool sameAccount(const ReminderAccountScope& a, const ReminderAccountScope& b) {
  return a.owner == b.owner && a.accountRevision == b.accountRevision &&
         a.generation == b.generation;
}

}  // namespace

LocalNotifier& LocalNotifier::instance() {
  auto& slot = notifierSlot();
  if (!slot) {
    auto service = installedService();
    // The desktop's notification server, with the pending requests kept
    // in the data folder.
    if (!service)
      service = std::make_shared<sys::DbusNotificationService>(
          QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
              QStringLiteral("/notifications.json"),
          sys::WallClock::system(), QStringLiteral("tolvan-vpn"));
    slot.reset(new LocalNotifier(std::move(service)));
  }
  return *slot;
}

// Takes effect when instance next creates a notifier; one that already exists keeps the service it
// was built with.
void LocalNotifier::installService(std::shared_ptr<sys::NotificationService> service) {
  installedService() = std::move(service);
}

void LocalNotifier::resetForTesting(std::shared_ptr<sys::NotificationService> service) {
  installedService() = std::move(service);
  // Its coroutines may still be waiting: the old notifier stays, idle, until exit.
  static std::vector<std::unique_ptr<LocalNotifier>> retired;
  if (notifierSlot()) retired.push_back(std::move(notifierSlot()));
  instance();
}

LocalNotifier::LocalNotifier(std::shared_ptr<sys::NotificationService> service)
    : service_(std::move(service)) {
  LocalNotifier* self = this;
  ReminderAccount::addListener([self] {
    // Only the live notifier listens; a replaced one (tests) is gone.
    if (notifierSlot().get() == self) self->onAccountChanged();
  });
}

// The flags are set at once, before either coroutine gets its turn, so a step already waiting in
// the queue sees the clear as pending and does it first. The two clears run apart, so a failure of
// one does not stop the other, and a flag left set by a failure makes a later step try again.
void LocalNotifier::onAccountChanged() {
  ownerClearPending_ = true;
  blockedClearPending_ = true;
  // The notifier is passed as a parameter, not captured: the lambda object is gone after this
  // statement, while the coroutine's own parameters live on with it.
  async::detach([](LocalNotifier* self) -> async::Task<> {
    auto turn = co_await self->queue_.enter();
    try {
      co_await self->flushOwnerClear();
    } catch (const std::exception& e) {
      qWarning().noquote() << "LocalNotifier: account clear failed: " + QString::fromUtf8(e.what());
    }
  }(this));
  async::detach([](LocalNotifier* self) -> async::Task<> {
    auto turn = co_await self->queue_.enter();
    try {
      co_await self->flushBlockedClear();
    } catch (...) {
    }
  }(this));
}

// True when nothing is left to clear, false when notices are recorded but the plugin is not up to
// cancel them. It takes no turn itself; its callers already hold one.
async::Task<bool> LocalNotifier::flushBlockedClear() {
  if (!blockedClearPending_) co_return true;
  const std::set<int> shown = co_await BlockedOsLedger::inventory();
  if (!shown.empty() && !initialized_) co_return false;
  for (int id : shown) co_await service_->cancel(id);
  // The inventory is forgotten only after the cancels, so if one of them throws, the ids and the
  // pending flag remain for the next attempt.
  co_await BlockedOsLedger::forgetInventory();
  blockedOwnerEpoch_.reset();
  blockedClearPending_ = false;
  co_return true;
}

// Shows a blocked-site notice for the owner it was made for, and answers whether that owner was
// still current at the end. The owner is tested after each wait, because the account can change
// during any of them.
async::Task<bool> LocalNotifier::showBlockedOwned(const BlockedOsNotice& noticeRef) {
  const BlockedOsNotice notice = noticeRef;
  const BlockedOsOwnerPtr owner = notice.owner;
  auto turn = co_await queue_.enter();
  if (!owner || !owner->isCurrent()) co_return false;
  const bool cleared = co_await flushBlockedClear();
  if (!cleared || !owner->isCurrent()) co_return false;
  // Recorded before it is shown, so that a notice on screen is already in the inventory
  // flushBlockedClear works from.
  const bool remembered = co_await BlockedOsLedger::remember(notice);
  if (!remembered || !owner->isCurrent()) co_return false;
  blockedOwnerEpoch_ = owner->ownerEpoch;
  if (!initialized_) co_return false;
  const QString payload = notice.payload();
  const sys::NotificationRequest request{
      notice.notificationId, notice.title, notice.body, payload, {{payload, notice.actionTitle}}};
  co_await service_->show(request);
  const bool still = owner->isCurrent();
  // Shown for an owner that just left: the next clear takes it down.
  if (!still) blockedClearPending_ = true;
  co_return still;
}

// Retires the owner at once, before any wait. If the last remembered notice belongs to another
// epoch, nothing is cleared, so a late withdrawal does not take down a newer owner's notice.
async::Task<> LocalNotifier::withdrawBlockedOwner(BlockedOsOwnerPtr owner) {
  owner->retired = true;
  if (blockedOwnerEpoch_ != owner->ownerEpoch) co_return;
  blockedClearPending_ = true;
  auto turn = co_await queue_.enter();
  co_await flushBlockedClear();
}

// Handlers already installed win over the arguments, which serve only when no tap handler has been
// set yet.
async::Task<> LocalNotifier::initKeepingHandlers(TapHandler onTap, TapReady waitForTapReady) {
  LocalNotifier& self = instance();
  if (self.onTap_) {
    onTap = self.onTap_;
    waitForTapReady = self.waitForTapReady_;
  }
  co_await init(std::move(onTap), std::move(waitForTapReady));
}

// Concurrent calls share one initialization: the first runs it, later ones wait and get the same
// outcome, including the same exception. The handlers are replaced before that check, so the
// latest caller's are in force even when it merely joins.
async::Task<> LocalNotifier::init(TapHandler onTap, TapReady waitForTapReady) {
  LocalNotifier& self = instance();
  self.onTap_ = std::move(onTap);
  self.waitForTapReady_ = std::move(waitForTapReady);
  if (self.initRunning_) {
    auto done = async::Completer<>::create();
    self.initWaiters_.push_back(done);
    co_await *done;
    co_return;
  }
  self.initRunning_ = true;
  std::exception_ptr error;
  try {
    const ReminderAccountScope scope = ReminderAccount::capture();
    co_await self.initStep(scope);
  } catch (...) {
    error = std::current_exception();
  }
  // The running flag and the waiter list are reset before anyone is woken, since a resumed waiter
  // may call init again and must find a clean start.
  self.initRunning_ = false;
  auto waiters = std::move(self.initWaiters_);
  self.initWaiters_.clear();
  for (auto& w : waiters) error ? w->fail(error) : w->complete();
  if (error) std::rethrow_exception(error);
}

// Once the plugin is up, a repeated init only finishes a clear that is still pending.
async::Task<> LocalNotifier::initStep(const ReminderAccountScope& scopeRef) {
  const ReminderAccountScope scope = scopeRef;
  auto turn = co_await queue_.enter();
  if (!initialized_) co_await initializePlugin(scope);
  co_await requireOwnerClear();
}

// Brings up the service, finishes a pending account clear, then looks for a tap that launched the
// app. A failure in the first two is logged, reported and rethrown; one in the launch lookup is
// ignored, because notifications already work by then.
async::Task<> LocalNotifier::initializePlugin(const ReminderAccountScope& scopeRef) {
  // Copied into the coroutine before its first wait, since the caller's object may not outlive
  // that wait. The other coroutines taking a reference do the same.
  const ReminderAccountScope scope = scopeRef;
  std::exception_ptr failure;
  try {
    // Reminders are planned in the local zone; an unknown zone keeps UTC.
    zone_ = QTimeZone::utc();
    const QByteArray zoneId = QTimeZone::systemTimeZoneId();
    if (QTimeZone::isTimeZoneIdAvailable(zoneId)) zone_ = QTimeZone(zoneId);
    const QString appName = QString::fromLatin1(kAppName);
    const sys::NotificationService::ResponseHandler onResponse =
        [this](const sys::NotificationResponse& r) {
          if (r.dismissed || r.payload.isEmpty()) return;
          dispatchTap(r.payload, r.id, r.actionId);
        };
    const bool answer = co_await service_->initialize(appName, onResponse);
    if (!answer) throw NotifierStateError("Notification plugin initialization was refused (false)");
    // Set before the clear, because cancelOwned refuses to work without it. If the clear then
    // throws, the flag stays true and the next init retries only the clear.
    initialized_ = true;
    qInfo().noquote() << "LocalNotifier: plugin initialized (answer true)";
    co_await requireOwnerClear();
  } catch (...) {
    failure = std::current_exception();
  }
  // Handled outside the catch block because a handler may not contain co_await.
  if (failure) {
    QString what = QStringLiteral("unknown error");
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = QString::fromUtf8(e.what());
    } catch (...) {
    }
    qWarning().noquote() << "LocalNotifier.init failed: " + what;
    const QString place = QStringLiteral("LocalNotifier.init");
    const QString code = QStringLiteral("notification_initialization_failed");
    // An error in the reporting is dropped, so that the caller gets the original failure.
    try {
      co_await ConnectionEvents::instance().appError(what, place, code);
    } catch (...) {
    }
    std::rethrow_exception(failure);
  }
  try {
    const sys::NotificationLaunch launch = co_await service_->launchDetails();
    if (launch.launchedByNotification && launch.response && !launch.response->dismissed &&
        !launch.response->payload.isEmpty()) {
      // Shared, not by value: g++ 12 can destroy an aggregate coroutine parameter twice.
      auto response = std::make_shared<const sys::NotificationResponse>(*launch.response);
      auto launchScope = std::make_shared<const ReminderAccountScope>(scope);
      // Detached, as a cold tap may wait until the app can navigate, and initialization must not
      // wait with it. It carries the scope from the start of initialization, so a later account
      // change can be noticed.
      async::detach([](LocalNotifier* self, std::shared_ptr<const sys::NotificationResponse> r,
                       std::shared_ptr<const ReminderAccountScope> scope) -> async::Task<> {
        const QString payload = r->payload;
        const std::optional<int> id = r->id;
        const std::optional<QString> actionId = r->actionId;
        const ReminderAccountScope launched = *scope;
        try {
          co_await self->dispatchColdTap(payload, id, launched, actionId);
        } catch (const std::exception& e) {
          qWarning().noquote() << "LocalNotifier: cold reminder restore failed: " +
                                      QString::fromUtf8(e.what());
        }
      }(this, response, launchScope));
    }
  } catch (...) {
  }
}

// Answers by initialized_ rather than by whether the call threw: a plugin that came up before the
// clear failed still gives true.
async::Task<bool> LocalNotifier::initializeLate() {
  try {
    const ReminderAccountScope scope = ReminderAccount::capture();
    co_await initializePlugin(scope);
  } catch (const std::exception& e) {
    qWarning().noquote() << "LocalNotifier: notification dropped, plugin not initialized: " +
                                QString::fromUtf8(e.what());
  }
  co_return initialized_;
}

// Repeats until the account is the same before and after a pass. If it changes from A to B during
// cancelOwned, the result for A is discarded and the loop runs again for B. False means the
// account held still but the cancelling was refused, as it is before the plugin is up.
async::Task<bool> LocalNotifier::flushOwnerClear() {
  while (ownerClearPending_) {
    const ReminderAccountScope scope = ReminderAccount::capture();
    const bool ok = co_await cancelOwned(scope, true);
    if (sameAccount(scope, ReminderAccount::capture()) && scope.isCurrent()) {
      if (!ok) co_return false;
      ownerClearPending_ = false;
    }
  }
  co_return true;
}

// Awaited results are named before they are tested: g++ 12 miscompiles a
// negated co_await in a condition.
async::Task<> LocalNotifier::requireOwnerClear() {
  const bool cleared = co_await flushOwnerClear();
  if (!cleared) throw NotifierStateError("Reminder owner cleanup awaits plugin initialization");
}

// Entries that are no number, such as "abc", or lie outside the reminder ids are skipped, so a
// damaged ledger cannot lead to cancelling some other notification.
std::set<int> LocalNotifier::ledgerIds(SharedPreferences& prefs) const {
  std::set<int> ids;
  for (const QString& entry : prefs.getStringList(kLedgerKey).value_or(QStringList())) {
    bool ok = false;
    const int id = entry.toInt(&ok);
    if (ok && isReminderId(id)) ids.insert(id);
  }
  return ids;
}

// A NotificationError counts as nothing pending, so cancelOwned can still go on with the ids it
// knows itself; other exceptions pass through.
async::Task<std::vector<int>> LocalNotifier::pendingIds() {
  try {
    co_return co_await service_->pendingIds();
  } catch (const sys::NotificationError&) {
    co_return std::vector<int>{};
  }
}

// Cancels pending reminders and, with includeDelivered, also the known and displayed ones, then
// rewrites the ledger with what is left. False means the plugin was not up or the account changed
// on the way. The ledger is then not trimmed in memory, so ids already cancelled may be cancelled
// again later.
async::Task<bool> LocalNotifier::cancelOwned(const ReminderAccountScope& scopeRef,
                                             bool includeDelivered) {
  const ReminderAccountScope scope = scopeRef;
  if (!scope.isCurrent() || !initialized_) co_return false;
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  if (!scope.isCurrent()) co_return false;
  // Joins this run's ids with the stored ones, which may come from an earlier run.
  std::set<int> known = ownedIds_;
  known.merge(ledgerIds(*prefs));
  std::vector<int> toCancel;
  auto add = [&](int id) {
    if (std::find(toCancel.begin(), toCancel.end(), id) == toCancel.end()) toCancel.push_back(id);
  };
  if (includeDelivered) {
    for (int id : known) add(id);
  }
  const std::vector<int> pending = co_await pendingIds();
  for (int id : pending) {
    if (isReminderId(id)) add(id);
  }
  if (!scope.isCurrent()) co_return false;
  if (includeDelivered) {
    // A service that cannot list what is displayed does not stop the cleanup; the known and
    // pending ids are still cancelled.
    try {
      const std::vector<int> shown = co_await service_->shownIds();
      for (int id : shown) {
        if (isReminderId(id)) add(id);
      }
    } catch (...) {
    }
    if (!scope.isCurrent()) co_return false;
  }
  std::set<int> cancelled;
  for (int id : toCancel) {
    if (!scope.isCurrent()) co_return false;
    co_await service_->cancel(id);
    cancelled.insert(id);
  }
  if (!scope.isCurrent()) co_return false;
  // Known ids that were not cancelled stay in the ledger. Taking 11 and 12 as known reminder ids
  // with only 12 pending, a call without includeDelivered cancels 12 and keeps 11, so a later
  // account clear can still remove it from the screen.
  QStringList remaining;
  std::set<int> remainder;
  for (int id : known) {
    if (!cancelled.contains(id)) remainder.insert(id), remaining << QString::number(id);
  }
  const std::string key = kLedgerKey;
  bool written = false;
  if (remaining.isEmpty()) {
    written = co_await prefs->remove(key);
  } else {
    written = co_await prefs->setStringList(key, remaining);
  }
  // On a failed write the full set stays in memory, so the next cleanup covers these ids again.
  if (!written) {
    ownedIds_ = known;
    throw NotifierStateError("Reminder cleanup ledger was not saved");
  }
  if (!scope.isCurrent()) co_return false;
  ownedIds_ = std::move(remainder);
  co_return true;
}

// Adds the id to the ledger. Callers do this before showing or scheduling, so if the app ends in
// between, the ledger names an id too many rather than missing a live notification.
async::Task<> LocalNotifier::trackOwned(const ReminderAccountScope& scopeRef, int id) {
  const ReminderAccountScope scope = scopeRef;
  if (!isReminderId(id) || !scope.mayStore()) co_return;
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  if (!scope.mayStore()) co_return;
  // An earlier run's ids stay in the ledger until they are cancelled.
  ownedIds_.merge(ledgerIds(*prefs));
  ownedIds_.insert(id);
  QStringList ledger;
  for (int owned : ownedIds_) ledger << QString::number(owned);
  const std::string key = kLedgerKey;
  co_await prefs->setStringList(key, ledger);
}

bool LocalNotifier::blockedPayload(const QString& payload) {
  const auto doc = jsonObject(payload);
  return doc && doc->contains("kind") && (*doc)["kind"] == "blocked_site_native_v1";
}

// Builds the form dispatchTap takes apart: for an owner encoded as u1 and the payload X,
// "reminder-owner:u1|X".
QString LocalNotifier::ownedPayload(const QString& owner, const QString& payload) {
  return kOwnerPrefix + encodeOwnerComponent(owner) + "|" + payload;
}

// Matched on the exact code, so "pt" gives its own label while "pt-BR" falls back to the English
// one.
QString LocalNotifier::payLabel(const QString& language) {
  static const std::map<QString, QString> labels{
      {"en", "Pay"},   {"ru", "Оплатить"}, {"zh", "付款"},         {"pt", "Pagar"},
      {"es", "Pagar"}, {"de", "Bezahlen"}, {"fr", "Payer"},        {"tr", "Öde"},
      {"it", "Paga"},  {"id", "Bayar"},    {"ur", "ادائیگی کریں"}, {"ar", "ادفع"}};
  const auto it = labels.find(language);
  return it == labels.end() ? QStringLiteral("Pay") : it->second;
}

// Only renewal payloads get a button. The test uses the bare payload, but the button carries the
// one shown, including its owner prefix.
std::vector<sys::NotificationButton> LocalNotifier::details(const QString& payload,
                                                            const QString& shownPayload,
                                                            std::optional<QString> language) {
  if (!renewalServiceId(payload)) return {};
  return {{shownPayload, payLabel(language.value_or(AppLocale::code()))}};
}

// Shows one notification at once. Reminder ids are bound to an account: they need an owner, a
// finished clear and a ledger entry first, and they are logged after being shown. Other ids skip
// those steps.
async::Task<> LocalNotifier::showNow(QString title, QString body, const ShowOptions& optionsRef) {
  const ShowOptions options = optionsRef;
  const int id = options.id.value_or(kDefaultId);
  // Tested by id and by payload, so a block notice cannot get round the owner checks of
  // showBlockedOwned under an ordinary id.
  if (isBlockedId(id) || blockedPayload(options.payload))
    throw NotifierStateError("Block notices require original owner custody");
  const bool owned = isReminderId(id);
  const ReminderAccountScope scope = options.scope.value_or(ReminderAccount::capture());
  auto turn = co_await queue_.enter();
  if (owned) {
    if (scope.owner.isEmpty() || !scope.isCurrent()) co_return;
    co_await requireOwnerClear();
    if (!scope.isCurrent()) co_return;
    co_await trackOwned(scope, id);
    if (!scope.isCurrent()) co_return;
  }
  if (!initialized_) {
    const bool late = co_await initializeLate();
    if (!late) co_return;
  }
  const QString shown = owned ? ownedPayload(scope.owner, options.payload) : options.payload;
  const sys::NotificationRequest request{id, title, body, shown,
                                         details(options.payload, shown, options.language)};
  co_await service_->show(request);
  if (owned && scope.mayStore())
    co_await ReminderLog::recordShown(title, body, ReminderCategory::reengagement, id,
                                      options.payload, scope);
}

// Replaces the pending reminders with a new plan: withdraw the old ones, log the plan, then
// schedule its items. Reminders already on screen are left alone. An exception while scheduling is
// logged and ends the loop, leaving the items scheduled before it in place.
async::Task<> LocalNotifier::apply(std::vector<PlannedNotification> plan,
                                   const ReminderAccountScope& scopeRef) {
  const ReminderAccountScope scope = scopeRef;
  auto turn = co_await queue_.enter();
  bool withdrawn = false;
  if (scope.isCurrent()) {
    co_await requireOwnerClear();
    withdrawn = co_await cancelOwned(scope, false);
    // Logged ahead of the plugin test below, so the log can hold the plan even where nothing can
    // be scheduled.
    if (!scope.owner.isEmpty()) co_await ReminderLog::recordPlan(plan, scope);
  }
  if (!scope.isCurrent() || !initialized_) co_return;
  // An earlier run's overdue requests waited for this plan: what it did not
  // withdraw or replace may show now.
  const bool releaseNow = withdrawn && !heldReleased_;
  if (releaseNow) heldReleased_ = true;
  try {
    for (const auto& item : plan) {
      if (!scope.isCurrent()) break;
      co_await trackOwned(scope, item.id);
      const QString shown = ownedPayload(scope.owner, item.payload);
      const sys::NotificationRequest request{item.id, item.title, item.body, shown,
                                             details(item.payload, shown, std::nullopt)};
      // The same moment, expressed in the zone chosen at initialization.
      const QDateTime at = item.firesAt.toTimeZone(zone_);
      co_await service_->schedule(request, at);
      if (!scope.isCurrent()) break;
    }
  } catch (const std::exception& e) {
    qWarning().noquote() << "LocalNotifier.apply failed: " + QString::fromUtf8(e.what());
  }
  if (releaseNow) co_await service_->releaseHeld();
}

// Answers granted or unknown, never a refusal, since it goes only by whether the plugin is up.
async::Task<NotificationPermission> LocalNotifier::checkPermission() {
  co_return initialized_ ? NotificationPermission::granted : NotificationPermission::unknown;
}

async::Task<NotificationPermission> LocalNotifier::requestPermission() {
  // The desktop's notification server stands for the permission here: a
  // request asks it again, since it may have come up after the start.
  if (!initialized_) co_await initializeLate();
  co_return co_await checkPermission();
}

// Routes a tap by its payload and id. The fallback notice comes first, before the account test, as
// it opens a web page and needs no account. Block notices go to their own handler; everything else
// goes to the given callback or, without one, to onTap_.
void LocalNotifier::dispatchTap(QString payload, std::optional<int> id,
                                std::optional<QString> actionId, TapHandler callback,
                                std::optional<ReminderAccountScope> given) {
  if (openBlockedFallback(payload, actionId)) return;
  const ReminderAccountScope scope = given.value_or(ReminderAccount::capture());
  if (!scope.isCurrent()) return;
  if (isBlockedId(id) || blockedPayload(payload)) {
    // A missing or empty action is a tap on the notice itself. Otherwise the action must be the
    // explain action or equal the payload, which is what showBlockedOwned gives its button.
    if (actionId && !actionId->isEmpty() && *actionId != kBlockedExplainAction &&
        *actionId != payload)
      return;
    async::detach([](QString payload, std::optional<int> id,
                     std::optional<QString> actionId) -> async::Task<> {
      try {
        co_await BlockedOsNotifications::handleTap(payload, id, actionId);
      } catch (...) {
      }
    }(payload, id, actionId));
    return;
  }
  TapHandler handler = callback ? callback : onTap_;
  if (isReminderId(id) || payload.startsWith(kOwnerPrefix)) {
    // The tap must carry the current owner's prefix, which is then cut off: for an owner encoded
    // as u1 it is 18 characters long, and the handler gets what follows. A reminder left from
    // another account fails here.
    const QString prefix = kOwnerPrefix + encodeOwnerComponent(scope.owner) + "|";
    if (!scope.mayStore() || !payload.startsWith(prefix)) return;
    payload = payload.mid(prefix.size());
    const auto& rows = ReminderLog::items().value();
    // The reminder must still be in the log, not hidden, with the same payload and, where an id is
    // given, the same id.
    const bool logged = std::any_of(rows.begin(), rows.end(), [&](const LoggedReminder& r) {
      return !r.hidden && r.payload == payload && (!id || r.id == *id);
    });
    if (!logged || !scope.isCurrent()) return;
  }
  std::optional<QString> reminderId;
  if (id) reminderId = QString::number(*id);
  if (handler) async::detach(handler(payload, reminderId));
}

// Handles the tap that started the app, in the same order of cases as dispatchTap, but waits until
// the app can navigate. If that wait answers false, the tap is dropped.
async::Task<> LocalNotifier::dispatchColdTap(QString payload, std::optional<int> id,
                                             const ReminderAccountScope& scopeRef,
                                             std::optional<QString> actionId) {
  const ReminderAccountScope scope = scopeRef;
  if (blockedFallbackTarget(payload)) {
    if (waitForTapReady_) {
      const bool canNavigate = co_await waitForTapReady_();
      if (!canNavigate) co_return;
    }
    openBlockedFallback(payload, actionId);
    co_return;
  }
  if (isBlockedId(id) || blockedPayload(payload)) {
    if (waitForTapReady_) {
      const bool canNavigate = co_await waitForTapReady_();
      if (!canNavigate) co_return;
    }
    // Captured after the wait, so the final test goes by the account signed in now, not the one at
    // launch.
    const ReminderAccountScope now = ReminderAccount::capture();
    // A tap captured before the saved sign-in was restored still counts
    // when that restore is the only change since.
    const bool restoredOnly =
        scope.owner.isEmpty() && services::MyAPI::restoredSessionRevision &&
        services::MyAPI::accountRevision().value() == *services::MyAPI::restoredSessionRevision;
    if (!scope.isCurrent() && !restoredOnly) co_return;
    if (now.mayStore()) co_await BlockedOsNotifications::handleTap(payload, id, actionId);
    co_return;
  }
  const TapHandler handler = onTap_;
  if (!scope.isCurrent() || !handler) co_return;
  if (isReminderId(id) || payload.startsWith(kOwnerPrefix)) {
    if (!scope.mayStore()) co_return;
    // dispatchTap accepts only logged reminders, and right after a start the log may not be loaded
    // yet, so it is restored first.
    co_await ReminderLog::restore(scope);
    if (!scope.mayStore()) co_return;
  }
  if (waitForTapReady_) {
    const bool canNavigate = co_await waitForTapReady_();
    if (!canNavigate) co_return;
  }
  if (scope.isCurrent()) dispatchTap(payload, id, actionId, handler, scope);
}

// Gives nullopt for a payload of any other kind. The page's host comes from the deployment
// settings; the payload can add only the query.
std::optional<QUrl> LocalNotifier::blockedFallbackTarget(const QString& payload) {
  const auto doc = jsonObject(payload);
  if (!doc || !doc->contains("kind") || (*doc)["kind"] != "blocked_site_fallback_v1")
    return std::nullopt;
  QUrl url;
  url.setScheme("https");
  url.setHost(services::ApiDeployment::current().siteHost);
  url.setPath("/blocked");
  static const QRegularExpression hostPattern("^[a-z0-9.-]+$");
  if (const auto host = doc->find("host"); host != doc->end() && host->is_string()) {
    const QString h = QString::fromStdString(host->get<std::string>());
    // A host that fails the test is left out and the page opens without it: "example.com" gives
    // /blocked?host=example.com, while "localhost", having no dot, gives plain /blocked.
    if (h.size() <= 253 && hostPattern.match(h).hasMatch() && h.contains('.') && !h.contains(".."))
      url.setQuery(QUrlQuery{{"host", h}});
  }
  return url;
}

// True means the payload was a fallback notice and the tap is dealt with, not that the page
// opened: the launch runs detached and its outcome is only logged.
bool LocalNotifier::openBlockedFallback(const QString& payload,
                                        const std::optional<QString>& actionId) {
  const auto url = blockedFallbackTarget(payload);
  if (!url) return false;
  qInfo().noquote() << "LocalNotifier: blocked-site notice tapped (action " +
                           actionId.value_or(QStringLiteral("default")) + "), opening /blocked";
  async::detach([](QUrl url) -> async::Task<> {
    try {
      const QString address = url.toString(QUrl::FullyEncoded);
      const bool opened = co_await launchUrl(address);
      qInfo().noquote() << QStringLiteral("LocalNotifier: /blocked opened=") +
                               (opened ? "true" : "false");
    } catch (const std::exception& e) {
      qWarning().noquote() << "LocalNotifier: /blocked open failed: " + QString::fromUtf8(e.what());
    }
  }(*url));
  return true;
}

}  // namespace tolvan::app
