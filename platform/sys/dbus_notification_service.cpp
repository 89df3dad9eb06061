/*
 * Shows desktop notifications over D-Bus and keeps the pending and shown ones in a JSON file, so
 * that both survive a restart. Pending requests are sorted by time; one clock wake is set for the
 * earliest that is not held, and when it fires the due ones are sent to the server, whose id is
 * stored under the app's own. Signals from the server are matched by that id and passed to the
 * response handler. Until initialize succeeds nothing is shown and no wake is set, though requests
 * can already be scheduled. Coroutines share a flag that tells them whether the object still
 * exists.
 */
#include <qcoro/qcorodbuspendingcall.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QFile>
#include <QUuid>
#include <QVariantMap>
#include <algorithm>
#include <set>

#include "platform/sys/notification_service.h"
#include "platform/sys/private_file.h"

namespace tolvan::sys {

namespace {

const QString kNotifyService = QStringLiteral("org.freedesktop.Notifications");
const QString kNotifyPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kNotifyInterface = QStringLiteral("org.freedesktop.Notifications");
// A server that is started on demand may take a moment to answer.
constexpr int kCallTimeoutMs = 5000;
// The reason NotificationClosed gives for a dismissal by the user.
constexpr uint kClosedByUser = 2;
// The action key a server reports for a click on the notification itself.
const QString kDefaultAction = QStringLiteral("default");

}  // namespace

class DbusNotificationService::Impl : public QObject {
  Q_OBJECT

 public:
  // privateBus must stay declared before bus, whose initialiser reads it. The random connection
  // name gives each instance a private connection of its own, so closing one leaves the others
  // open.
  Impl(QString file, std::shared_ptr<WallClock> wallClock, QString entry, QString address)
      : stateFile(std::move(file)),
        clock(std::move(wallClock)),
        desktopEntry(std::move(entry)),
        privateBus(!address.isEmpty()),
        bus(privateBus ? QDBusConnection::connectToBus(
                             address, "tolvan-notify-" + QUuid::createUuid().toString())
                       : QDBusConnection::sessionBus()) {
    QFile f(stateFile);
    if (f.open(QIODevice::ReadOnly)) {
      if (auto loaded = NotificationState::fromJson(f.readAll())) {
        state = std::move(*loaded);
      } else {
        qWarning("[notify] %s is not a notification state; starting empty", qPrintable(stateFile));
      }
    }
  }
  // Suspended coroutines hold the flag and check it before touching this object again. The wake is
  // cancelled because its callback captures this. The session bus is shared within the process and
  // stays connected.
  ~Impl() override {
    *alive = false;
    clock->cancelWake();
    if (privateBus) QDBusConnection::disconnectFromBus(bus.name());
  }

  QDBusMessage method(const QString& name) const {
    return QDBusMessage::createMethodCall(kNotifyService, kNotifyPath, kNotifyInterface, name);
  }

  // An error or a timeout comes back as an error message, not as an exception, so a caller that
  // needs the result has to check the reply's type.
  async::Task<QDBusMessage> call(QDBusMessage message) {
    const QDBusPendingCall pending = bus.asyncCall(message, kCallTimeoutMs);
    QDBusMessage reply = co_await pending;
    co_return reply;
  }

  // A failed write only warns; the state in memory stays in force and the next save writes all of
  // it again.
  void save() {
    if (!writePrivateFile(stateFile, state.toJson()))
      qWarning("[notify] could not save %s", qPrintable(stateFile));
  }

  // The list is sorted, so the first entry that is not held is the earliest. Call this after any
  // change to the pending list, the held ids or initialized, or the wake belongs to an old plan.
  void arm() {
    const auto next = std::find_if(state.pending.begin(), state.pending.end(),
                                   [this](const auto& p) { return !held.contains(p.request.id); });
    if (!initialized || next == state.pending.end()) return clock->cancelWake();
    clock->wakeAt(next->at, [this] { fireDue(); });
  }

  void fireDue() {
    const QDateTime now = clock->now();
    std::vector<NotificationRequest> due;
    // The sort order lets the loop stop at the first later entry. At 10:00, with 9:50 held, 9:55
    // and 10:05 pending, it steps over the first, takes the second and stops at the third.
    for (auto it = state.pending.begin(); it != state.pending.end() && it->at <= now;) {
      if (held.contains(it->request.id)) {
        ++it;
        continue;
      }
      due.push_back(std::move(it->request));
      it = state.pending.erase(it);
    }
    // Set before the sends, so the next wake does not depend on how fast the server replies.
    arm();
    for (auto& request : due) {
      // Shared, not by value: g++ 12 can destroy an aggregate coroutine parameter twice.
      auto shared = std::make_shared<const NotificationRequest>(std::move(request));
      // Everything comes in as a parameter, which the coroutine's frame keeps; captures would die
      // with the temporary lambda at the first suspension.
      async::detach([](Impl* self, std::shared_ptr<const NotificationRequest> pending,
                       std::shared_ptr<bool> alive) -> async::Task<> {
        const NotificationRequest request = *pending;
        try {
          co_await self->showNow(request);
        } catch (const std::exception& e) {
          // self may be gone by now, so the flag is read before anything else.
          if (*alive) {
            qWarning("[notify] scheduled notification %d not shown: %s", request.id, e.what());
            // Kept for the next start rather than lost.
            self->insertPending({request, self->clock->now().addSecs(60)});
            // The new time is 60 seconds ahead, so this run also tries again after a minute, not
            // just the next start.
            self->save();
            self->arm();
          }
        }
      }(this, shared, alive));
    }
  }

  // One entry per id: a new request replaces the old one and lifts its hold.
  void insertPending(NotificationState::Pending p) {
    held.erase(p.request.id);
    std::erase_if(state.pending, [&](const auto& q) { return q.request.id == p.request.id; });
    // Equal times are ordered by id: id 7 at 9:00 goes after id 5 at 9:00 and before id 3 at 9:30.
    const auto at = std::upper_bound(
        state.pending.begin(), state.pending.end(), p, [](const auto& a, const auto& b) {
          return a.at < b.at || (a.at == b.at && a.request.id < b.request.id);
        });
    state.pending.insert(at, std::move(p));
  }

  async::Task<> showNow(const NotificationRequest& requestRef) {
    // The caller's object may not last until the server replies, so the frame keeps a copy.
    const NotificationRequest request = requestRef;
    if (!initialized) throw NotificationError("the notification server was not initialised");
    // A copy of the pointer, because the member cannot be read once the object is destroyed.
    const auto alive = this->alive;
    // 0 asks for a new notification; the id of one already shown makes the server update it in
    // place.
    quint32 replaces = 0;
    if (auto it = state.shown.find(request.id); it != state.shown.end())
      replaces = it->second.serverId;
    QStringList actions;
    if (supportsActions) {
      // A flat list of key and label pairs: a button "open" labelled "Open" gives "default", "",
      // "open", "Open".
      actions << kDefaultAction << QString();
      for (const auto& b : request.buttons) actions << b.key << b.label;
    }
    QVariantMap hints;
    if (!desktopEntry.isEmpty()) hints["desktop-entry"] = desktopEntry;
    // Servers with markup read the body as a subset of HTML, and many read the summary so too:
    // both may carry a server's words.
    const QString summary = supportsMarkup ? request.title.toHtmlEscaped() : request.title;
    const QString body = supportsMarkup ? request.body.toHtmlEscaped() : request.body;
    QDBusMessage m = method("Notify");
    // Order and types are fixed by the Notify method. The empty string is the icon, and -1 leaves
    // the display time to the server.
    m << appName << replaces << QString() << summary << body << actions << hints << -1;
    const QDBusMessage reply = co_await call(m);
    if (!*alive) co_return;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
      throw NotificationError("Notify failed: " + reply.errorMessage().toStdString());
    const quint32 serverId = reply.arguments().first().toUInt();
    // Only after a confirmed show does a pending request of the same id go, so a failed one stays
    // planned.
    std::erase_if(state.pending, [&](const auto& p) { return p.request.id == request.id; });
    // The payload is stored too, so a click can be answered even after a restart.
    state.shown[request.id] = {serverId, request.payload};
    save();
    arm();
  }

  std::optional<int> appIdOf(uint serverId) const {
    for (const auto& [id, s] : state.shown) {
      if (s.serverId == serverId) return id;
    }
    return std::nullopt;
  }

 public Q_SLOTS:
  void onActionInvoked(uint serverId, const QString& key) {
    const auto id = appIdOf(serverId);
    // Signals are broadcast: another program's notifications are not ours.
    if (!id || !onResponse) return;
    NotificationResponse r;
    r.id = *id;
    // A click on the notification itself leaves actionId unset, which tells it from a button.
    if (key != kDefaultAction) r.actionId = key;
    r.payload = state.shown[*id].payload;
    onResponse(r);
  }
  void onClosed(uint serverId, uint reason) {
    const auto id = appIdOf(serverId);
    if (!id) return;
    // Copied before the erase, since the response below still needs it.
    const QString payload = state.shown[*id].payload;
    state.shown.erase(*id);
    save();
    // Expiry and other reasons only drop the entry; the app hears of dismissals alone.
    if (reason == kClosedByUser && onResponse) onResponse({*id, std::nullopt, payload, true});
  }

 public:
  QString stateFile;
  std::shared_ptr<WallClock> clock;
  QString desktopEntry;
  bool privateBus;
  QDBusConnection bus;
  QString appName;
  ResponseHandler onResponse;
  bool initialized = false;
  bool supportsMarkup = false;
  bool supportsActions = false;
  QString serverInformation;
  NotificationState state;
  // An earlier run's requests that were overdue at start: they wait for the
  // app's first plan, which replaces or withdraws them, then `releaseHeld`.
  std::set<int> held;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

DbusNotificationService::DbusNotificationService(QString stateFile,
                                                 std::shared_ptr<WallClock> clock,
                                                 QString desktopEntry, QString busAddress)
    : impl_(std::make_unique<Impl>(std::move(stateFile), std::move(clock), std::move(desktopEntry),
                                   std::move(busAddress))) {}

// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
DbusNotificationService::~DbusNotificationService() = default;

async::Task<bool> DbusNotificationService::initialize(QString appName, ResponseHandler onResponse) {
  Impl& d = *impl_;
  // Replaced on every call, so a second initialize can change the handler without asking the
  // server again.
  d.onResponse = std::move(onResponse);
  if (d.initialized) co_return true;
  if (!d.bus.isConnected()) co_return false;
  const auto alive = d.alive;
  // Named, never a temporary in a co_await operand: g++ 12 destroys those twice.
  const QDBusMessage askInfo = d.method("GetServerInformation");
  const QDBusMessage info = co_await d.call(askInfo);
  // GetServerInformation returns four strings; anything less counts as no server, and the caller
  // may try again.
  if (!*alive || info.type() != QDBusMessage::ReplyMessage || info.arguments().size() < 4)
    co_return false;
  QStringList parts;
  for (const QVariant& v : info.arguments()) parts << v.toString();
  const QDBusMessage askCaps = d.method("GetCapabilities");
  const QDBusMessage caps = co_await d.call(askCaps);
  if (!*alive) co_return false;
  // A failure here is not fatal: the empty list means plain text and no actions.
  const QStringList capabilities =
      caps.type() == QDBusMessage::ReplyMessage && !caps.arguments().isEmpty()
          ? caps.arguments().first().toStringList()
          : QStringList();
  // Another initialize may have finished during the waits. Going on would connect the signals
  // twice and report each click twice.
  if (d.initialized) co_return true;
  d.supportsMarkup = capabilities.contains("body-markup");
  d.supportsActions = capabilities.contains("actions");
  d.serverInformation = parts.join(' ');
  d.appName = std::move(appName);
  // Only the owner of the server's name is heard: QtDBus matches the sender.
  d.bus.connect(kNotifyService, kNotifyPath, kNotifyInterface, "ActionInvoked", &d,
                SLOT(onActionInvoked(uint, QString)));
  d.bus.connect(kNotifyService, kNotifyPath, kNotifyInterface, "NotificationClosed", &d,
                SLOT(onClosed(uint, uint)));
  // Must come before arm, which only cancels the wake while this is false.
  d.initialized = true;
  // An earlier run's overdue requests do not show before the app planned
  // again: after days away most of them are stale.
  const QDateTime now = d.clock->now();
  for (const auto& p : d.state.pending)
    if (p.at <= now) d.held.insert(p.request.id);
  d.arm();
  co_return true;
}

async::Task<void> DbusNotificationService::releaseHeld() {
  // Requests that were neither replaced nor cancelled become eligible again, and arm asks for a
  // wake even if their time has passed.
  impl_->held.clear();
  impl_->arm();
  co_return;
}

async::Task<void> DbusNotificationService::show(const NotificationRequest& requestRef) {
  const NotificationRequest request = requestRef;
  co_await impl_->showNow(request);
}

async::Task<void> DbusNotificationService::schedule(const NotificationRequest& request,
                                                    QDateTime at) {
  if (!at.isValid()) throw NotificationError("a scheduled notification needs a valid time");
  impl_->insertPending({request, std::move(at)});
  impl_->save();
  impl_->arm();
  co_return;
}

async::Task<void> DbusNotificationService::cancel(int id) {
  Impl& d = *impl_;
  std::erase_if(d.state.pending, [&](const auto& p) { return p.request.id == id; });
  d.held.erase(id);
  const auto it = d.state.shown.find(id);
  if (it == d.state.shown.end()) {
    d.save();
    d.arm();
    co_return;
  }
  const quint32 serverId = it->second.serverId;
  // Erased before the server is asked to close it, so the NotificationClosed that follows finds no
  // entry and gives no response.
  d.state.shown.erase(it);
  d.save();
  d.arm();
  // The entry is already gone from the state and the file; only the message to the server is
  // skipped.
  if (!d.initialized) co_return;
  QDBusMessage m = d.method("CloseNotification");
  m << serverId;
  // A server that no longer knows the id (closed, or an earlier server's) has nothing to close.
  co_await d.call(m);
}

async::Task<std::vector<int>> DbusNotificationService::pendingIds() {
  std::vector<int> ids;
  // Held requests are listed too, so the app can see and withdraw them.
  for (const auto& p : impl_->state.pending) ids.push_back(p.request.id);
  co_return ids;
}

async::Task<std::vector<int>> DbusNotificationService::shownIds() {
  std::vector<int> ids;
  for (const auto& [id, _] : impl_->state.shown) ids.push_back(id);
  co_return ids;
}

async::Task<NotificationLaunch> DbusNotificationService::launchDetails() {
  co_return NotificationLaunch{};
}

const QString& DbusNotificationService::serverInformation() const {
  // Empty until initialize has succeeded, then the server's answers joined by spaces.
  return impl_->serverInformation;
}

}  // namespace tolvan::sys

#include "dbus_notification_service.moc"
