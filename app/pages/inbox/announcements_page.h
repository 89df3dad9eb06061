#pragma once

// The inbox page's state: announcements, delivered reminders and server
// notifications in one list under five filters, the hidden entries fetched
// page by page, hiding and restoring with undo, marking all read and opening
// an entry into the notice or flow its payload names.
//
// Every wait is guarded by the account request scope, the page being alive,
// and one of three counters: the hidden-load generation, the mark-all
// generation and the per-identity intent numbers. A result whose guards no
// longer hold is dropped without a trace.

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QTimer>
#include <QVariantList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/pages/inbox/inbox_entry.h"
#include "app/services/account_request_scope.h"
#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

namespace tolvan::app {

// What opening a server notification for an announcement found.
struct BellLookup {
  std::optional<models::Announcement> announcement;
  bool failed = false;
};
constexpr std::chrono::milliseconds bellLookupTimeout{4000};
async::Task<BellLookup> findAnnouncementForBell(QString slug);
bool announcementHasButton(const models::Announcement& announcement);
async::Task<> showNotificationWithAnnouncement(NavigatorState* context,
                                               models::Announcement announcement, QDateTime at,
                                               QString body, QString title);
async::Task<> showSupportReplyNotice(NavigatorState* context, QDateTime at, QString body,
                                     QString title);
async::Task<> showChangeIpNotice(NavigatorState* context, QDateTime at, QString body,
                                 QString serviceId, QString title);

class AnnouncementsPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The navigator the page is a route of, and the page item: a route is
  // current while its page is the navigator's top one.
  Q_PROPERTY(
      QObject* routeNavigator READ navigatorObject WRITE setNavigatorObject NOTIFY routeChanged)
  Q_PROPERTY(QQuickItem* page MEMBER page_ NOTIFY routeChanged)
  Q_PROPERTY(QString filter READ filterName WRITE selectFilter NOTIFY changed)
  Q_PROPERTY(bool hiddenView READ hiddenView NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool spinner READ spinner NOTIFY changed)
  Q_PROPERTY(bool hasMore READ hasMore NOTIFY changed)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(bool markAllBusy READ markAllBusy NOTIFY changed)
  Q_PROPERTY(bool markAllEnabled READ markAllEnabled NOTIFY changed)
  // {identity, title, preview, when, unread, busy, icon} of the visible entries.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  // {filter, label, icon, count, selected} in filter order.
  Q_PROPERTY(QVariantList chips READ chips NOTIFY changed)
  Q_PROPERTY(QString emptyIcon READ emptyIcon NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
  // The snack bar to show: {serial, text, key, action, persistent, error, identity}; each new
  // one has a new serial.
  Q_PROPERTY(QVariantMap snack READ snack NOTIFY snackChanged)

 public:
  explicit AnnouncementsPageState(QObject* parent = nullptr);
  ~AnnouncementsPageState() override;

  QObject* navigatorObject() const { return navigator_; }
  void setNavigatorObject(QObject* navigator);
  QString filterName() const { return InboxFilterCopy::name(filter_); }
  bool hiddenView() const { return hiddenView_; }
  bool loading() const { return loading_; }
  bool spinner() const;
  bool hasMore() const { return hasMore_; }
  bool signedIn() const;
  bool markAllBusy() const { return markAllBusy_; }
  bool markAllEnabled() const;
  QVariantList rows() const;
  QVariantList chips() const;
  QString emptyIcon() const { return InboxFilterCopy::icon(filter_); }
  QString emptyText() const;
  QVariantMap snack() const { return snack_; }

  Q_INVOKABLE void selectFilter(const QString& name);
  Q_INVOKABLE void refresh() { async::detach(load()); }
  Q_INVOKABLE void toggleHidden() { async::detach(flipHiddenView()); }
  Q_INVOKABLE void loadMore() { async::detach(loadHidden(true)); }
  Q_INVOKABLE void tap(const QString& identity);
  Q_INVOKABLE void hideOrRestore(const QString& identity);
  Q_INVOKABLE void markAllRead() { async::detach(markAll()); }
  // The shown snack bar's gate and action.
  Q_INVOKABLE bool snackRelevant() const;
  Q_INVOKABLE void snackAction();

  // The operations behind the controls.
  async::Task<> load();
  async::Task<> loadHidden(bool more = false);
  async::Task<> flipHiddenView();
  async::Task<> hide(InboxEntry entry);
  async::Task<> restoreHidden(InboxEntry entry);
  async::Task<> undoHide(InboxEntry entry, services::ScopePtr scope);
  async::Task<> markAll();
  async::Task<> open(InboxEntry entry);

  // The entries of the current view from the feeds as they are now, newest first.
  std::vector<InboxEntry> entries() const;
  static int countFor(InboxFilter filter, const std::vector<InboxEntry>& entries);
  std::optional<InboxEntry> entryOf(const QString& identity) const;
  bool busy(const QString& identity) const { return busy_.count(identity) > 0; }
  const std::vector<InboxEntry>& hiddenEntries() const { return hidden_; }
  int hiddenPage() const { return hiddenPage_; }

 Q_SIGNALS:
  void changed();
  void snackChanged();
  void routeChanged();

 private:
  struct Snack {
    QString key;
    QString action;
    bool persistent = false;
    bool error = false;
    QVariantList identity;
    std::function<bool()> gate;
    std::function<void()> onAction;
  };
  int beginIntent(const QString& identity);
  bool intentCurrent(const QString& identity, int intent, const services::ScopePtr& scope) const;
  bool routeCurrent() const;
  void showSnack(Snack snack);
  void accountChanged();
  void removeHidden(const QString& identity);
  // "[Inbox] view …": the filter, the identities shown and the chips' counts,
  // when they change (the roads read what the page shows).
  void traceView();
  // One hide or restore request of an entry under its intent; nullopt when the
  // page went or a later intent or another account made this one stale.
  async::Task<std::optional<bool>> sendHidden(InboxEntry entry, bool hidden, int intent,
                                              services::ScopePtr scope, bool report);
  async::Task<> openOne(InboxEntry entry);
  async::Task<> openNotification(models::ServerNotification n, services::ScopePtr scope);
  async::Task<> openReminder(LoggedReminder r);
  NavigatorState* context() const { return navigator_; }

  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  QPointer<NavigatorState> navigator_;
  QPointer<QQuickItem> page_;
  InboxFilter filter_ = InboxFilter::all;
  bool hiddenView_ = false;
  bool loading_ = true;
  std::vector<InboxEntry> hidden_;
  int hiddenPage_ = 0;
  bool hasMore_ = false;
  int hiddenGeneration_ = 0;
  bool markAllBusy_ = false;
  int markAllGeneration_ = 0;
  std::set<QString> busy_;
  std::map<QString, int> intents_;
  bool opening_ = false;
  QVariantMap snack_;
  Snack shownSnack_;
  int snackSerial_ = 0;
  QTimer viewTrace_;
  QString tracedView_;
  std::vector<std::function<void()>> unlisten_;
};

}  // namespace tolvan::app
