/*
 * Keeps the scheduled notifications in step with the account. Changes of settings or account lead
 * to refresh, which debounces them on a timer; run then lets one pass work at a time, and runOnce
 * gathers the facts, builds the plan and hands it to LocalNotifier. A pass suspends many times,
 * and meanwhile the scheduler may be destroyed or the account may change, so it checks the alive
 * flag and its account scope again after waiting. The service list is cached between passes, and
 * the announced suspensions are kept in preferences under a key of the account.
 */
#include "app/features/notifications/reminder_scheduler.h"

#include <QDebug>

#include "app/features/notifications/local_notifier.h"
#include "app/features/notifications/push_permission_gate.h"
#include "app/localization/translations.h"
#include "app/models/active_services.h"
#include "app/models/pending_order.h"
#include "app/models/suspended_service.h"
#include "app/services/my_api.h"
#include "platform/async/timeout.h"

namespace tolvan::app {

using namespace std::chrono_literals;
using services::MyAPI;

namespace {

// Holds the single scheduler, so that instance can create it on first use and resetForTesting can
// replace it.
std::unique_ptr<ReminderScheduler>& slot() {
  static std::unique_ptr<ReminderScheduler> scheduler;
  return scheduler;
}

// The conversion to local time matters because the planners take only the calendar date: an end at
// 22:30 UTC is already the next day in a zone three hours ahead. Empty or unreadable text gives no
// date.
std::optional<QDateTime> clockDate(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const auto parsed = models::PendingOrder::parseClockDate(text);
  if (!parsed) return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(
             std::chrono::duration_cast<std::chrono::milliseconds>(parsed->sinceEpoch()).count())
      .toLocalTime();
}

ReminderService reminderService(const models::ActiveService& s) {
  ReminderService r;
  r.id = QString::fromStdString(s.id);
  r.location = QString::fromStdString(s.location);
  // The fallback depends on paidUntil being empty, not on whether it parses. With no date at all,
  // renewalPlan skips the service.
  r.expiresAt = clockDate(s.paidUntil.empty() ? s.dateRenews : s.paidUntil);
  r.autoRenew = s.autoRenew;
  r.billingMode = QString::fromStdString(s.billingMode);
  r.billingIssue = !s.billingIssue.empty();
  r.trialUntil = clockDate(s.trialUntil);
  r.isGuest = s.isGuest();
  return r;
}

async::Task<std::vector<ReminderService>> liveServices(const ReminderAccountScope& scopeRef) {
  // A coroutine keeps a reference parameter as a reference, so the scope is copied into the frame
  // before the first suspension.
  const ReminderAccountScope scope = scopeRef;
  std::vector<ReminderService> list;
  try {
    const auto accountScope = MyAPI::captureAccountRequestScope(scope.accountRevision);
    auto fetch = MyAPI::getActiveServices(accountScope);
    const auto result = co_await async::timeout(std::move(fetch), 8000ms);
    // The account may have changed during the request; its answer must not be used for another
    // one.
    if (!scope.isCurrent() || !result.data) co_return list;
    for (const auto& s : *result.data) list.push_back(reminderService(s));
  } catch (const std::exception& e) {
    qDebug().noquote() << "ReminderScheduler: services not fetched: " + QString::fromUtf8(e.what());
  }
  co_return list;
}

// An empty list and nullopt mean different things: the first says that the server lists no
// suspended service, the second that nothing is known. runOnce erases its record of announcements
// only on the first.
async::Task<std::optional<std::vector<SuspendedReminderService>>> liveSuspended(
    const ReminderAccountScope& scopeRef) {
  const ReminderAccountScope scope = scopeRef;
  std::vector<SuspendedReminderService> list;
  try {
    const auto accountScope = MyAPI::captureAccountRequestScope(scope.accountRevision);
    auto fetch = MyAPI::getSuspendedServices(accountScope);
    const auto suspended = co_await async::timeout(std::move(fetch), 8000ms);
    if (!scope.isCurrent() || !suspended) co_return std::nullopt;
    for (const auto& s : *suspended) {
      SuspendedReminderService r;
      r.id = QString::fromStdString(s.id);
      r.locationName = QString::fromStdString(!s.locationName.empty() ? s.locationName
                                              : !s.label.empty()      ? s.label
                                                                      : s.id);
      r.restoreDeadline = s.restoreUntil;
      // The currency is added only to a price that exists, so a missing price stays empty and
      // suspendedPlan picks the text without one.
      r.priceText = QString::fromStdString(
          !s.price.empty() && !s.currency.empty() ? s.price + " " + s.currency : s.price);
      list.push_back(std::move(r));
    }
    co_return list;
  } catch (const std::exception& e) {
    qDebug().noquote() << "ReminderScheduler: suspended services not fetched: " +
                              QString::fromUtf8(e.what());
  }
  co_return std::nullopt;
}

}  // namespace

// Gathers the outside sources of a pass, including the clock and the translator, as replaceable
// functions; resetForTesting takes another set.
ReminderScheduler::Facts ReminderScheduler::Facts::live() {
  Facts f;
  f.services = liveServices;
  f.suspended = liveSuspended;
  f.syncSettings = NotificationSettingsStore::syncFromServer;
  f.now = [] { return QDateTime::currentDateTime(); };
  f.translate = [](const QString& key, const QVariantMap& args) {
    return Translations::instance().t(key, args);
  };
  return f;
}

ReminderScheduler& ReminderScheduler::instance() {
  if (!slot()) slot().reset(new ReminderScheduler(CheckoutClock::system(), Facts::live()));
  return *slot();
}

// Replacing the instance destroys the old one, whose cleared alive flag stops its timer callback
// and suspended passes at their next check.
void ReminderScheduler::resetForTesting(std::shared_ptr<CheckoutClock> clock, Facts facts) {
  slot().reset(new ReminderScheduler(std::move(clock), std::move(facts)));
}

ReminderScheduler::~ReminderScheduler() {
  *alive_ = false;
  if (timer_) clock_->cancel(*timer_);
}

ReminderScheduler::ReminderScheduler(std::shared_ptr<CheckoutClock> clock, Facts facts)
    : clock_(std::move(clock)), facts_(std::move(facts)) {
  // The destructor removes no listener, so each one holds its own copy of the shared flag and
  // tests it before touching the scheduler.
  const auto alive = alive_;
  NotificationSettingsStore::revision().addListener([alive](const int&) {
    if (*alive) refresh();
  });
  MyAPI::accountRevision().addListener([alive](const int&) {
    if (*alive) refresh();
  });
  ReminderAccount::addListener([this, alive] {
    if (!*alive) return;
    // The cached services and the last plan belong to the previous account state and must go
    // before the new pass, which then fetches the list again.
    cachedServices_.reset();
    lastPlan_.clear();
    refresh();
  });
}

// Each call cancels the pending timer and starts a new one, so a burst of changes leads to one
// pass, kDebounce after the last call. A scope that is no longer current is ignored.
void ReminderScheduler::refresh(std::optional<ReminderAccountScope> given,
                                std::optional<std::vector<ReminderService>> services) {
  const ReminderAccountScope scope = given.value_or(ReminderAccount::capture());
  if (!scope.isCurrent()) return;
  // A list supplied by the caller saves the next pass a fetch, but it is kept only if the scope
  // may store data.
  if (services && scope.mayStore()) cachedServices_ = std::move(services);
  if (timer_) clock_->cancel(*timer_);
  const auto alive = alive_;
  timer_ = clock_->schedule(kDebounce, [this, alive] {
    if (!*alive) return;
    // The timer has fired, so its handle is cleared; refresh and the destructor would otherwise
    // cancel a finished timer.
    timer_.reset();
    async::detach(run());
  });
}

async::Task<> ReminderScheduler::run() {
  // However many requests arrive during a pass, they fold into one rerun, which goes through
  // refresh and so is debounced as well.
  if (running_) {
    rerun_ = true;
    co_return;
  }
  running_ = true;
  ++runsStarted_;
  const auto alive = alive_;
  std::exception_ptr failure;
  try {
    co_await runOnce();
  } catch (...) {
    // The exception is held until the flags are reset; if it left at once, running_ would stay
    // true and block every later pass.
    failure = std::current_exception();
  }
  // The scheduler may be gone after the wait, so no member may be touched before this test.
  if (!*alive) co_return;
  running_ = false;
  if (rerun_) {
    rerun_ = false;
    refresh();
  }
  if (failure) std::rethrow_exception(failure);
}

async::Task<> ReminderScheduler::runOnce() {
  // Captured once for the whole pass, so that reads, writes and notifications all refer to the
  // same account.
  const ReminderAccountScope scope = ReminderAccount::capture();
  const auto alive = alive_;
  LocalNotifier& notifier = LocalNotifier::instance();
  const std::vector<PlannedNotification> none;
  try {
    if (!scope.mayStore()) {
      // A current scope that may not store still hands over an empty plan; one that is no longer
      // current leaves the notifier alone, as another account may now be using it.
      if (scope.isCurrent()) co_await notifier.apply(none, scope);
      co_return;
    }
    const std::optional<ReminderAccountScope> given = scope;
    const NotificationSettings loaded = co_await NotificationSettingsStore::load(given);
    if (!*alive || !scope.isCurrent()) co_return;
    NotificationSettings settings = co_await facts_.syncSettings(loaded, given);
    if (!*alive || !scope.isCurrent()) co_return;
    if (!settings.enabled || !MyAPI::accessToken) {
      lastPlan_.clear();
      co_await notifier.apply(none, scope);
      co_return;
    }
    std::vector<ReminderService> services;
    if (cachedServices_) {
      services = *cachedServices_;
    } else {
      services = co_await facts_.services(scope);
      if (!*alive || !scope.isCurrent()) co_return;
      cachedServices_ = services;
    }
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    if (!*alive || !scope.mayStore()) co_return;
    const std::string everKey = scope.key(kEverHadServiceKey);
    // Written before it is read below, so a pass that sees services already counts them. Nothing
    // in this pass sets it back, so onboarding stays off once the services are gone.
    if (!services.empty()) co_await prefs->setBool(everKey, true);
    if (!*alive || !scope.mayStore()) co_return;
    const bool everHadService = prefs->getBool(everKey).value_or(false);
    const auto fetched = co_await facts_.suspended(scope);
    if (!*alive || !scope.mayStore()) co_return;
    // New: not announced before. A server that lists none forgets the announcements.
    const std::string announcedKey = scope.key(kAnnouncedKey);
    if (fetched && fetched->empty()) co_await prefs->remove(announcedKey);
    if (!*alive || !scope.mayStore()) co_return;
    const QStringList announcedBefore = prefs->getStringList(announcedKey).value_or(QStringList());
    std::vector<SuspendedReminderService> suspended =
        fetched.value_or(std::vector<SuspendedReminderService>{});
    for (auto& s : suspended) s.isNew = !announcedBefore.contains(s.id);

    ReminderInput input;
    input.now = facts_.now();
    input.settings = settings;
    input.translate = facts_.translate;
    input.services = services;
    input.everHadService = everHadService;
    input.suspended = suspended;
    const std::vector<PlannedNotification> plan = buildReminderPlan(input);

    const bool asked = co_await PushPermissionGate::instance().wasAsked();
    if (!*alive || !scope.isCurrent()) co_return;
    // The plan is sorted, so its front is the earliest reminder. Permission is requested only when
    // that one is near, and the request is marked beforehand, so a pass that stops midway does not
    // lead to a second prompt.
    if (!plan.empty() && !asked &&
        input.now.secsTo(plan.front().firesAt) < kPermissionHorizonSecs) {
      co_await PushPermissionGate::instance().markAsked();
      if (!*alive || !scope.isCurrent()) co_return;
      settings.permissionRequested = true;
      co_await NotificationSettingsStore::save(settings, true, given);
      if (!*alive || !scope.isCurrent()) co_return;
      co_await notifier.requestPermission();
      if (!*alive || !scope.isCurrent()) co_return;
    }
    std::vector<PlannedNotification> immediate, scheduled;
    // New suspensions are shown directly instead of scheduled, and lastPlan_ holds only the
    // scheduled part.
    for (const auto& item : plan)
      (item.channel == "suspended_event" ? immediate : scheduled).push_back(item);
    lastPlan_ = scheduled;
    co_await notifier.apply(scheduled, scope);
    if (!*alive) co_return;
    std::vector<QString> announced;
    for (const auto& item : immediate) {
      if (!scope.isCurrent()) break;
      LocalNotifier::ShowOptions options;
      options.id = item.id;
      options.payload = item.payload;
      options.scope = scope;
      co_await notifier.showNow(item.title, item.body, options);
      if (!*alive || !scope.isCurrent()) break;
      // The id is cut out of the payload, service_renewal:42 giving 42, so this relies on
      // suspendedPlan adding nothing after the id.
      announced.push_back(item.payload.mid(QStringLiteral("service_renewal:").size()));
    }
    if (!announced.empty()) co_await rememberAnnounced(scope, suspended, announced);
  } catch (const std::exception& e) {
    qDebug().noquote() << "ReminderScheduler: refresh failed: " + QString::fromUtf8(e.what());
  }
}

// Rebuilds the stored list from the services suspended now. With a and b stored, a, c and d
// suspended and c just announced, it saves a and c: d is still new next time, and b would be
// announced again after another suspension.
async::Task<> ReminderScheduler::rememberAnnounced(
    const ReminderAccountScope& scopeRef, const std::vector<SuspendedReminderService>& suspendedRef,
    const std::vector<QString>& announcedRef) {
  const ReminderAccountScope scope = scopeRef;
  const auto suspended = suspendedRef;
  const auto announced = announcedRef;
  if (suspended.empty()) co_return;
  // Only what was announced now or before: a service the plan left out
  // (beyond the first three) must still be announced later.
  const std::function<async::Task<bool>(SharedPreferences&)> store =
      [scope, suspended, announced](SharedPreferences& prefs) -> async::Task<bool> {
    // The account is tested again here, directly before the stored list is read and written.
    if (!scope.mayStore()) co_return false;
    const std::string key = scope.key(kAnnouncedKey);
    const QStringList before = prefs.getStringList(key).value_or(QStringList());
    QStringList ids;
    for (const auto& s : suspended) {
      const bool now = std::find(announced.begin(), announced.end(), s.id) != announced.end();
      if (now || before.contains(s.id)) ids << s.id;
    }
    const bool saved = co_await prefs.setStringList(key, ids);
    co_return saved;
  };
  // The store function is a named local because a coroutine lambda reads its captures from the
  // closure, which must therefore live until this wait ends.
  co_await ReminderOwnedPreferences::run<bool>(scope, store);
}

}  // namespace tolvan::app
