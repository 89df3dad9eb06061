/*
 * Merges three live feeds and a separately fetched hidden list into the rows, chips and snack bars
 * the inbox shows. Getters rebuild their answer from the feeds on each read, so a change in a feed
 * only has to emit the change signal. Hiding, restoring and marking all read are coroutines that
 * take a scope and a number before they wait and compare them afterwards, so an answer overtaken
 * by a newer action or an account switch changes nothing. After a wait, the shared life flag has
 * to be tested before any member is touched, because the object may be gone.
 */
#include "app/pages/inbox/announcements_page.h"

#include <QDebug>
#include <algorithm>

#include "app/features/notifications/inbox_mark_all.h"
#include "app/features/notifications/inbox_sync.h"
#include "app/features/notifications/push.h"
#include "app/features/support/announcements.h"
#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/translate.h"
#include "app/utils/service_dates.h"
#include "platform/async/wait.h"

namespace tolvan::app {

using services::MyAPI;
using services::ScopePtr;

namespace {

void inboxTrace(const QString& line) {
  qDebug().noquote() << QStringLiteral("[Inbox] ") + line;
}

// "pt_BR" gives "pt"; an empty locale gives "en".
QString inboxLanguageCode() {
  const QString locale = Translations::instance().locale();
  return locale.isEmpty() ? QStringLiteral("en") : locale.section(QLatin1Char('_'), 0, 0);
}

}  // namespace

AnnouncementsPageState::AnnouncementsPageState(QObject* parent) : QObject(parent) {
  services::AppActionEvents::send("inbox_opened", {{"via", "app_inbox"}});
  // Nothing is copied from the feeds here: the getters read them again once the signal is out.
  const auto rebuild = [this](const auto&) { Q_EMIT changed(); };
  const int a = Announcements::items().addListener(rebuild);
  const int r = ReminderLog::items().addListener(rebuild);
  const int n = ServerNotifications::items().addListener(rebuild);
  const int au = Announcements::unread().addListener(rebuild);
  const int nu = ServerNotifications::unread().addListener(rebuild);
  // A new account revision needs more than a redraw: state kept for the old account has to go.
  const int rev = MyAPI::accountRevision().addListener([this](int) { accountChanged(); });
  // The listeners hold a bare pointer to this object, so the destructor has to run this. The ids
  // are captured by value because the locals end with the constructor.
  unlisten_.push_back([=] {
    Announcements::items().removeListener(a);
    ReminderLog::items().removeListener(r);
    ServerNotifications::items().removeListener(n);
    Announcements::unread().removeListener(au);
    ServerNotifications::unread().removeListener(nu);
    MyAPI::accountRevision().removeListener(rev);
  });
  // One line for a burst of changes, once the view has settled.
  viewTrace_.setSingleShot(true);
  viewTrace_.setInterval(0);
  connect(&viewTrace_, &QTimer::timeout, this, &AnnouncementsPageState::traceView);
  // Each change restarts the zero-interval timer, so the trace runs on a later pass of the event
  // loop and not inside the signal.
  connect(this, &AnnouncementsPageState::changed, &viewTrace_, qOverload<>(&QTimer::start));
  // Started after the listeners are in place, so feed changes made by the load are noticed.
  async::detach(load());
}

void AnnouncementsPageState::traceView() {
  const std::vector<InboxEntry> all = entries();
  QStringList shown, counts;
  for (const auto& e : all)
    if (e.matches(filter_)) shown.push_back(e.identity());
  // The counts cover the whole view, not just the rows under the chosen filter, and are zero in
  // the hidden view as on the chips.
  for (const InboxFilter f : kInboxFilters)
    counts.push_back(InboxFilterCopy::name(f) + QLatin1Char(':') +
                     QString::number(hiddenView_ ? 0 : countFor(f, all)));
  const QString line =
      QStringLiteral("view filter=%1 hidden=%2 rows=%3 counts=%4")
          .arg(filterName(), hiddenView_ ? QStringLiteral("yes") : QStringLiteral("no"),
               shown.join(QLatin1Char(',')), counts.join(QLatin1Char(' ')));
  // Many changes leave the visible state as it was; those write no line.
  if (line == tracedView_) return;
  tracedView_ = line;
  inboxTrace(line);
}

// The flag is cleared first. Suspended coroutines share it and can still read it when the members
// are gone.
AnnouncementsPageState::~AnnouncementsPageState() {
  *life_ = false;
  for (auto& undo : unlisten_) undo();
}

void AnnouncementsPageState::setNavigatorObject(QObject* navigator) {
  // An object of another type becomes null here, and the page then counts as its own route.
  navigator_ = qobject_cast<NavigatorState*>(navigator);
  Q_EMIT routeChanged();
}

bool AnnouncementsPageState::routeCurrent() const {
  // Outside a navigator (a page shown alone) the page is its own route.
  if (!navigator_) return true;
  // A page item that is not set or already destroyed counts as not current, so gated messages are
  // held back.
  return page_ && navigator_->currentPage() == page_.data();
}

bool AnnouncementsPageState::signedIn() const {
  return MyAPI::auth();
}

// A reload with entries on screen keeps them visible; the spinner is for an empty list only.
bool AnnouncementsPageState::spinner() const {
  if (!loading_) return false;
  return entries().empty();
}

bool AnnouncementsPageState::markAllEnabled() const {
  if (!MyAPI::auth()) return false;
  if (Announcements::unread().value() > 0 || ServerNotifications::unread().value() > 0) return true;
  const QDateTime now = QDateTime::currentDateTime();
  // No unread counter is read for reminders, so the log is scanned. One that has yet to fire, is
  // hidden or has been read does not enable the button.
  return std::any_of(
      ReminderLog::items().value().begin(), ReminderLog::items().value().end(),
      [&](const LoggedReminder& r) { return r.firesAt <= now && !r.hidden && !r.readAt; });
}

std::vector<InboxEntry> AnnouncementsPageState::entries() const {
  const QDateTime now = QDateTime::currentDateTime();
  std::vector<InboxEntry> out;
  // The fetched list holds hidden announcements and notifications. Hidden reminders come from the
  // reminder log by their flag, so they are added below in both views.
  if (hiddenView_) {
    out = hidden_;
  } else {
    for (const auto& a : Announcements::items().value()) out.push_back(InboxEntry::announcement(a));
  }
  for (const auto& r : ReminderLog::items().value())
    if (r.hidden == hiddenView_ && r.firesAt <= now) out.push_back(InboxEntry::reminder(r));
  if (!hiddenView_) {
    for (const auto& n : ServerNotifications::items().value())
      out.push_back(InboxEntry::notification(n));
  }
  // Newest first; the stable sort keeps the insertion order for equal times, so rows do not swap
  // places between two reads.
  std::stable_sort(out.begin(), out.end(),
                   [](const InboxEntry& a, const InboxEntry& b) { return a.time() > b.time(); });
  return out;
}

// Counts unread entries only: a filter with five rows, two of them unread, gives 2.
int AnnouncementsPageState::countFor(InboxFilter filter, const std::vector<InboxEntry>& entries) {
  return static_cast<int>(std::count_if(entries.begin(), entries.end(), [&](const InboxEntry& e) {
    return e.matches(filter) && e.isUnread();
  }));
}

// Searches the whole current view regardless of the filter and returns a copy, which stays valid
// when the feeds change during a later wait.
std::optional<InboxEntry> AnnouncementsPageState::entryOf(const QString& identity) const {
  for (const auto& e : entries())
    if (e.identity() == identity) return e;
  return std::nullopt;
}

QVariantList AnnouncementsPageState::rows() const {
  QVariantList out;
  const QString locale = serviceDateLocale();
  for (const auto& e : entries()) {
    if (!e.matches(filter_)) continue;
    out.push_back(QVariantMap{{"identity", e.identity()},
                              {"title", e.title()},
                              {"preview", inboxPreview(e.body())},
                              {"when", inboxWhen(e.time(), locale)},
                              {"unread", e.isUnread()},
                              {"busy", busy(e.identity())},
                              {"icon", e.icon()}});
  }
  return out;
}

QVariantList AnnouncementsPageState::chips() const {
  QVariantList out;
  const std::vector<InboxEntry> all = entries();
  for (const InboxFilter f : kInboxFilters) {
    out.push_back(QVariantMap{{"filter", InboxFilterCopy::name(f)},
                              {"label", InboxFilterCopy::label(f)},
                              {"icon", InboxFilterCopy::icon(f)},
                              {"count", hiddenView_ ? 0 : countFor(f, all)},
                              {"selected", f == filter_}});
  }
  return out;
}

QString AnnouncementsPageState::emptyText() const {
  return services::tr(hiddenView_ ? QStringLiteral("inbox_hidden_empty")
                                  : QStringLiteral("announcements_empty"));
}

void AnnouncementsPageState::selectFilter(const QString& name) {
  const auto filter = InboxFilterCopy::fromName(name);
  // An unknown name or the filter already chosen leaves the state alone and emits nothing.
  if (!filter || *filter == filter_) return;
  filter_ = *filter;
  Q_EMIT changed();
}

// The first intent of an identity is 1. A second one makes it 2, and whatever still holds 1 is
// stale from then on.
int AnnouncementsPageState::beginIntent(const QString& identity) {
  return ++intents_[identity];
}

// This reads members, so after a wait callers test their own copy of the life flag first. The
// scope test matters as well: an account switch clears the map and numbering restarts at 1, so an
// old number could match again.
bool AnnouncementsPageState::intentCurrent(const QString& identity, int intent,
                                           const ScopePtr& scope) const {
  if (!*life_ || !scope || !scope->isCurrent()) return false;
  const auto it = intents_.find(identity);
  return it != intents_.end() && it->second == intent;
}

void AnnouncementsPageState::removeHidden(const QString& identity) {
  std::erase_if(hidden_, [&](const InboxEntry& e) { return e.identity() == identity; });
}

void AnnouncementsPageState::showSnack(Snack snack) {
  // The text is resolved before the snack is moved into the member, which empties the parameter.
  const QString text = services::tr(snack.key);
  inboxTrace(QStringLiteral("snack ") + snack.key);
  shownSnack_ = std::move(snack);
  // Only plain values go into the map. The gate and the action stay in the kept snack, where the
  // invokable methods reach them.
  snack_ = QVariantMap{
      {"serial", ++snackSerial_},
      {"text", text},
      {"key", shownSnack_.key},
      {"action", shownSnack_.action.isEmpty() ? QString() : services::tr(shownSnack_.action)},
      {"persistent", shownSnack_.persistent},
      {"error", shownSnack_.error},
      {"identity", shownSnack_.identity}};
  Q_EMIT snackChanged();
}

bool AnnouncementsPageState::snackRelevant() const {
  // A snack without a gate is relevant at any time.
  return !shownSnack_.gate || shownSnack_.gate();
}

void AnnouncementsPageState::snackAction() {
  // The callback is taken out before it runs, so a second press does nothing, and the action may
  // show a new snack without destroying the function being executed.
  const auto action = std::exchange(shownSnack_.onAction, nullptr);
  if (action) action();
}

void AnnouncementsPageState::accountChanged() {
  // Raising both generations makes hidden loads and mark-all runs still under way fail their check
  // when they return.
  ++hiddenGeneration_;
  ++markAllGeneration_;
  if (!*life_) return;
  hidden_.clear();
  busy_.clear();
  // Without its entry in the map, a pending hide or restore no longer finds its intent. It will
  // not clear the busy marks either, so they are cleared here.
  intents_.clear();
  markAllBusy_ = false;
  hiddenView_ = false;
  hasMore_ = false;
  loading_ = false;
  Q_EMIT changed();
}

async::Task<> AnnouncementsPageState::load() {
  // The local copy shares the flag with the destructor and outlives the object, unlike the member.
  auto life = life_;
  auto reminders = ReminderLog::restore();
  auto notifications = ServerNotifications::restore();
  auto announcements = Announcements::restore();
  co_await std::move(reminders);
  co_await std::move(notifications);
  co_await std::move(announcements);
  // The stored feeds are restored before the refresh starts.
  co_await InboxSync::refresh();
  if (!*life) co_return;
  // The hidden list is not part of the feeds, so a refresh with that view open has to fetch it
  // separately.
  if (hiddenView_) {
    co_await loadHidden();
    if (!*life) co_return;
  }
  loading_ = false;
  Q_EMIT changed();
}

async::Task<> AnnouncementsPageState::loadHidden(bool more) {
  auto life = life_;
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  // A newer load outdates an older one: if generation 3 is waiting and this call takes 4, the
  // answer to 3 is dropped.
  const int g = ++hiddenGeneration_;
  loading_ = true;
  Q_EMIT changed();
  // After page 2, asking for more fetches page 3; any other load starts over at 0. The stored page
  // moves only on success, so a failed request for more asks for the same page again.
  const int page = more ? hiddenPage_ + 1 : 0;
  const int expected = scope->expectedAccountRevision;
  const std::optional<models::HiddenInboxPage> result =
      co_await MyAPI::fetchHiddenInbox(expected, inboxLanguageCode(), page);
  // The life flag comes first because the generation is a member. A stale answer also leaves the
  // loading flag alone, since a newer load may be using it.
  if (!*life || !scope->isCurrent() || hiddenGeneration_ != g) co_return;
  loading_ = false;
  if (result) {
    std::vector<InboxEntry> next;
    // Further pages are appended, while a load from page 0 replaces the list. On failure the old
    // list stays.
    if (more) next = hidden_;
    for (const auto& a : result->announcements) next.push_back(InboxEntry::announcement(a));
    for (const auto& n : result->notifications) next.push_back(InboxEntry::notification(n));
    hidden_ = std::move(next);
    hiddenPage_ = page;
    hasMore_ = result->hasMore;
  }
  Q_EMIT changed();
  if (result) co_return;
  Snack snack;
  snack.key = QStringLiteral("inbox_hidden_load_failed");
  snack.error = true;
  snack.identity = {expected, g};
  // The gate is evaluated later, when the snack is about to matter. It tests the life flag before
  // it calls a method on this object.
  snack.gate = [this, life, scope, g] {
    return *life && routeCurrent() && scope->isCurrent() && hiddenGeneration_ == g;
  };
  showSnack(std::move(snack));
}

async::Task<> AnnouncementsPageState::flipHiddenView() {
  hiddenView_ = !hiddenView_;
  // The view switches at once, showing the hidden entries kept from before until the fetch
  // answers.
  Q_EMIT changed();
  if (hiddenView_) co_await loadHidden();
}

void AnnouncementsPageState::hideOrRestore(const QString& identity) {
  const std::optional<InboxEntry> entry = entryOf(identity);
  if (!entry) return;
  if (hiddenView_)
    async::detach(restoreHidden(*entry));
  else
    async::detach(hide(*entry));
}

async::Task<std::optional<bool>> AnnouncementsPageState::sendHidden(InboxEntry entry, bool hidden,
                                                                    int intent, ScopePtr scope,
                                                                    bool report) {
  auto life = life_;
  const QString id = entry.identity();
  // A hidden list requested before this change may come back with the old state, so it is outdated
  // now.
  ++hiddenGeneration_;
  Q_EMIT changed();
  const bool ok = co_await entry.setHidden(hidden);
  // Sent before the stale check, so the outcome is reported even if the page has gone. Only local
  // values are used here.
  if (report)
    services::AppActionEvents::send("inbox_item_hide_submitted", {{"hidden", hidden}, {"ok", ok}});
  // The page may have gone while the request was out: nothing of it is read then.
  if (!*life || !intentCurrent(id, intent, scope)) co_return std::nullopt;
  // Raised again to drop a hidden load that began while the request was out. That load will then
  // not reset the loading flag, so it is done here.
  if (ok) {
    ++hiddenGeneration_;
    loading_ = false;
  }
  // A stale request returns above without clearing the mark, since it may belong to a newer intent
  // for the same entry.
  busy_.erase(id);
  co_return ok;
}

async::Task<> AnnouncementsPageState::hide(InboxEntry entry) {
  auto life = life_;
  const QString id = entry.identity();
  // A failed insert means a request for this entry is already out, so a second tap is ignored.
  if (!busy_.insert(id).second) co_return;
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  const int i = beginIntent(id);
  auto sending = sendHidden(entry, true, i, scope, true);
  const std::optional<bool> sent = co_await std::move(sending);
  if (!sent) co_return;
  const bool ok = *sent;
  if (ok) {
    // Removing before adding keeps one copy per identity. The added entry lets the hidden view
    // show it before its next fetch.
    removeHidden(id);
    hidden_.push_back(entry);
  }
  Q_EMIT changed();
  if (ok) {
    Snack snack;
    snack.key = QStringLiteral("inbox_hidden");
    snack.action = QStringLiteral("inbox_undo");
    snack.persistent = true;
    snack.identity = {id, i};
    // The undo keeps the scope of the hide, so after an account switch it does nothing.
    snack.onAction = [this, life, entry, scope] {
      if (!*life || !scope->isCurrent()) return;
      async::detach(undoHide(entry, scope));
    };
    showSnack(std::move(snack));
    co_return;
  }
  // The user may have switched to the hidden view during the request. Its load was outdated by the
  // send, so it is fetched again.
  if (hiddenView_) {
    co_await loadHidden();
    if (!*life) co_return;
  }
  // Checked once more because the reload was another wait, during which a newer intent may have
  // begun.
  if (!intentCurrent(id, i, scope)) co_return;
  Snack snack;
  snack.key = QStringLiteral("inbox_hide_failed");
  snack.error = true;
  snack.identity = {id, i};
  snack.gate = [this, life, id, i, scope] {
    return *life && routeCurrent() && intentCurrent(id, i, scope);
  };
  showSnack(std::move(snack));
}

// Unlike a hide or restore from the list, this goes ahead even if the entry is marked busy: the
// new intent outdates the earlier request. The scope comes from the hide and is not captured anew.
async::Task<> AnnouncementsPageState::undoHide(InboxEntry entry, ScopePtr scope) {
  auto life = life_;
  const QString id = entry.identity();
  const int u = beginIntent(id);
  busy_.insert(id);
  auto sending = sendHidden(entry, false, u, scope, false);
  const std::optional<bool> sent = co_await std::move(sending);
  if (!sent) co_return;
  const bool ok = *sent;
  if (ok) removeHidden(id);
  Q_EMIT changed();
  if (ok) co_return;
  if (hiddenView_) {
    co_await loadHidden();
    if (!*life) co_return;
  }
  if (!intentCurrent(id, u, scope)) co_return;
  Snack snack;
  snack.key = QStringLiteral("inbox_restore_failed");
  snack.error = true;
  snack.identity = {id, u};
  snack.gate = [this, life, id, u, scope] {
    return *life && routeCurrent() && intentCurrent(id, u, scope);
  };
  showSnack(std::move(snack));
}

async::Task<> AnnouncementsPageState::restoreHidden(InboxEntry entry) {
  auto life = life_;
  const QString id = entry.identity();
  if (!busy_.insert(id).second) co_return;
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  const int i = beginIntent(id);
  auto sending = sendHidden(entry, false, i, scope, true);
  const std::optional<bool> sent = co_await std::move(sending);
  if (!sent) co_return;
  const bool ok = *sent;
  if (ok) removeHidden(id);
  Q_EMIT changed();
  // With more pages to come, removing an entry can shift the later ones, so the list restarts at
  // page 0. A failed restore reloads only while the hidden view is open.
  if ((ok && hasMore_) || (!ok && hiddenView_)) {
    co_await loadHidden();
    if (!*life) co_return;
  }
  if (ok || !intentCurrent(id, i, scope)) co_return;
  Snack snack;
  snack.key = QStringLiteral("inbox_restore_failed");
  snack.error = true;
  snack.identity = {id, i};
  snack.gate = [this, life, id, i, scope] {
    return *life && routeCurrent() && intentCurrent(id, i, scope);
  };
  showSnack(std::move(snack));
}

async::Task<> AnnouncementsPageState::markAll() {
  auto life = life_;
  // The run is refused in the hidden view and while another is under way.
  if (markAllBusy_ || hiddenView_) co_return;
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  if (!scope->isCurrent() || !MyAPI::auth()) co_return;
  const int g = ++markAllGeneration_;
  markAllBusy_ = true;
  Q_EMIT changed();
  const InboxMarkAllResult result = co_await InboxMarkAll::run(scope);
  // On an account switch the busy flag has already been reset, so a stale result can leave without
  // touching it.
  if (!*life || !scope->isCurrent() || markAllGeneration_ != g) co_return;
  markAllBusy_ = false;
  Q_EMIT changed();
  inboxTrace(QStringLiteral("mark-all ") + QString::fromLatin1(inboxMarkAllResultName(result)));
  // A page covered by another shows no message; the busy flag and the trace are already dealt
  // with.
  if (!routeCurrent()) co_return;
  QString key;
  if (result == InboxMarkAllResult::failed) key = QStringLiteral("notification_mark_all_failed");
  if (result == InboxMarkAllResult::reconciliationFailed)
    key = QStringLiteral("notification_mark_all_refresh_failed");
  // Results other than the two failures leave the key empty and show nothing.
  if (key.isEmpty()) co_return;
  Snack snack;
  snack.key = key;
  snack.error = true;
  snack.identity = {QStringLiteral("mark-all"), g};
  snack.gate = [this, life, scope, g] {
    return *life && scope->isCurrent() && markAllGeneration_ == g && routeCurrent();
  };
  showSnack(std::move(snack));
}

void AnnouncementsPageState::tap(const QString& identity) {
  const std::optional<InboxEntry> entry = entryOf(identity);
  // The entry may have left the view since the row was drawn.
  if (!entry) return;
  if (hiddenView_) {
    // Only the text: nothing is marked read from the hidden view.
    const InboxEntry e = *entry;
    async::detach(
        showNotificationText(context(), e.title(), e.body(), QStringLiteral("news"), e.time()));
    return;
  }
  async::detach(open(*entry));
}

async::Task<> AnnouncementsPageState::open(InboxEntry entry) {
  // One flag serves the whole page, so a tap on another entry is also ignored until the first
  // opening has ended.
  if (opening_) co_return;
  opening_ = true;
  auto life = life_;
  inboxTrace(QStringLiteral("open ") + entry.identity());
  // Caught here so that a failed opening still reaches the reset below; otherwise the flag would
  // block later taps.
  try {
    co_await openOne(entry);
  } catch (const std::exception& e) {
    inboxTrace(QStringLiteral("open failed: ") + QString::fromUtf8(e.what()));
  }
  // The page may have been closed while the entry was open, and the flag is a member.
  if (*life) opening_ = false;
}

}  // namespace tolvan::app
