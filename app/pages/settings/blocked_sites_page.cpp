/*
 * Keeps a list of blocked sites current while its page is open and carries out the page's actions.
 * The constructor starts one refresh and a timer that repeats it, and each accepted refresh
 * replaces the list, its availability and the loading flag together before changed() is emitted.
 * The refresh, the notice switch and the clearing each copy life_ and capture the account scope
 * before they wait and test both afterwards, since the page may close or the account change in
 * between. An account change empties the list at once instead of waiting for the next refresh. The
 * free functions open the page itself and the editor of the rules.
 */
#include "app/pages/settings/blocked_sites_page.h"

#include <QDateTime>
#include <QDebug>
#include <QLocale>

#include <QQmlEngine>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/notifications/blocked_os_notifications.h"
#include "app/features/notifications/reminders.h"
#include "app/localization/translations.h"
#include "app/pages/settings/location_split_page.h"
#include "app/pages/settings/location_split_section.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/split_blocked_sites.h"
#include "app/utils/my_navigator.h"
#include "app/widgets/snack_bars.h"

namespace tolvan::app {

using services::MyAPI;
using services::SplitBlockedSites;

namespace {
QString blockedQ(const std::string& s) {
  return QString::fromStdString(s);
}
QString uiLanguage() {
  return Translations::instance().locale();
}
}  // namespace

// Leaves the editRules port empty, so editRules() opens the location split editor unless
// setEditRules() puts another action in its place.
BlockedSitesPageModel::Ports BlockedSitesPageModel::Ports::real() {
  Ports p;
  p.clock = MyVPN::clock();
  p.now = [] { return models::DateTime::now(); };
  // The full qualification is needed: inside Ports the bare name finds the member of the same
  // name, not the free function.
  p.openLocationSplitEditor = [] { async::detach(::tolvan::app::openLocationSplitEditor()); };
  return p;
}

async::Task<> openBlockedSitesPage(bool closesForRules) {
  auto ports = BlockedSitesPageModel::Ports::real();
  // The coroutine's frame owns the model, so it lives for as long as the push below is awaited.
  auto model = std::make_shared<BlockedSitesPageModel>(ports);
  if (closesForRules) {
    // The model stores this action itself, so a shared pointer in it would form a cycle and the
    // model would never be freed.
    std::weak_ptr<BlockedSitesPageModel> weak = model;
    model->setEditRules([weak] {
      if (auto m = weak.lock()) Q_EMIT m->closeRequested();
    });
  }
  // The shared pointer is the owner; without this the QML engine could take the object over and
  // delete it a second time.
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  PageSpec page{QUrl(QStringLiteral("qrc:/Tolvan/Pages/BlockedSitesPage.qml")),
                {{"model", QVariant::fromValue<QObject*>(model.get())}}};
  try {
    co_await pushOnAppNavigator(QStringLiteral("Blocked Sites Page"), std::move(page));
  } catch (const std::exception&) {
  }
}

async::Task<> openLocationSplitEditor() {
  // Captured before any loading, so that the whole opening belongs to the account that asked for
  // it.
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  const std::function<bool()> current = [scope] { return scope->isCurrent(); };
  if (!current()) co_return;
  std::optional<QString> failed;
  try {
    const PagePush push = pushOnAppNavigator;
    co_await openLocationSplitRoutes(push, current, scope);
  } catch (const std::exception& e) {
    failed = locationSplitErrorText(e);
  }
  // The account is tested again here, so a failure that arrives after an account change shows
  // nothing.
  if (failed && current())
    SnackBars::instance().show(*failed, QStringLiteral("location-split-open-failed"),
                               QStringLiteral("operation_failed"), QStringLiteral("error"));
}

BlockedSitesPageModel::BlockedSitesPageModel(Ports ports) : ports_(std::move(ports)) {
  services::AppActionEvents::screen("blocked_sites");
  qDebug().noquote() << QStringLiteral("[split] blocked sites page shown");
  // The listener captures the bare object, so its id is kept and the destructor must remove it.
  revisionListener_ =
      MyAPI::accountRevision().addListener([this](const int&) { onAccountChange(); });
  async::detach(refresh());
  scheduleRefresh();
  auto life = life_;
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  // The coroutine takes its values as parameters, which are copied into its frame. Captures would
  // live in the temporary lambda, which is gone once this statement ends, while the coroutine may
  // still be waiting. If the read fails, notify_ keeps its initial true.
  async::detach([](BlockedSitesPageModel* self, std::shared_ptr<bool> life,
                   services::ScopePtr scope) -> async::Task<> {
    try {
      const bool on = co_await SplitBlockedSites::notificationsOn();
      if (*life && scope->isCurrent()) {
        self->notify_ = on;
        Q_EMIT self->changed();
      }
    } catch (...) {
    }
  }(this, life, scope));
}

BlockedSitesPageModel::~BlockedSitesPageModel() {
  *life_ = false;
  MyAPI::accountRevision().removeListener(revisionListener_);
}

void BlockedSitesPageModel::scheduleRefresh() {
  // A timer that is already pending cannot be called back, so it holds life_ weakly and does
  // nothing once the page is gone.
  std::weak_ptr<bool> life = life_;
  ports_.clock.after(kRefresh, [this, life] {
    const auto alive = life.lock();
    if (!alive || !*alive) return;
    async::detach(refresh());
    // Armed without waiting for the refresh, so a slow or failed fetch does not stop the cycle.
    scheduleRefresh();
  });
}

void BlockedSitesPageModel::onAccountChange() {
  sites_.clear();
  // An account change during the first load ends the loading state too, and the page reads as
  // unavailable until a refresh for the new account succeeds.
  loading_ = false;
  availability_ = "unavailable";
  Q_EMIT changed();
}

async::Task<> BlockedSitesPageModel::refresh() {
  auto life = life_;
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  // Identifies the core start the fetch belongs to; it is compared by pointer after the wait, and
  // a different one means the fetched sites are from an earlier run.
  const std::shared_ptr<const void> start = SplitBlockedSites::currentStart();
  std::vector<models::BlockedSite> sites;
  std::string availability = "unavailable";
  try {
    auto fetching = SplitBlockedSites::fetch();
    sites = co_await std::move(fetching);
    // Reached only when the fetch succeeds; after a throw the availability stays "unavailable" and
    // the list is empty.
    availability = SplitBlockedSites::lastAvailability;
  } catch (...) {
    sites.clear();
  }
  if (!*life || !scope->isCurrent() || SplitBlockedSites::currentStart() != start) co_return;
  QStringList hosts;
  for (const auto& s : sites) hosts << QString::fromStdString(s.host);
  // The trace is written only when the hosts or their order change, otherwise it would repeat
  // every 3 s.
  if (hosts != listedHosts_) {
    listedHosts_ = hosts;
    qDebug().noquote() << QStringLiteral("[split] blocked sites listed: %1").arg(hosts.join(','));
  }
  sites_ = std::move(sites);
  availability_ = availability;
  loading_ = false;
  Q_EMIT changed();
}

QString BlockedSitesPageModel::relativeTime(const models::DateTime& at) const {
  // Units are cut, not rounded: 90 s gives 1 minute and 119 minutes give 1 hour, while from 24
  // hours on the local date is shown. An entry dated ahead of the clock has a negative age and
  // reads as "just now".
  const auto age = ports_.now() - at;
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(age).count();
  if (age < std::chrono::minutes(1)) return app::tr("blocked_sites_just_now");
  if (minutes < 60) return app::tr("blocked_sites_minutes_ago", {{"0", QString::number(minutes)}});
  if (minutes < 24 * 60)
    return app::tr("blocked_sites_hours_ago", {{"0", QString::number(minutes / 60)}});
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(at.sinceEpoch()).count());
  return QLocale(uiLanguage()).toString(local, QStringLiteral("d MMM, HH:mm"));
}

QVariantList BlockedSitesPageModel::siteRows() const {
  QVariantList rows;
  for (const auto& s : sites_)
    rows.append(QVariantMap{
        {"host", blockedQ(s.host)},
        {"rule", app::tr("blocked_sites_rule", {{"0", blockedQ(s.rule)}})},
        {"time", relativeTime(s.at)},
        {"pageShown", s.page},
        {"count", s.count > 1 ? app::tr("blocked_sites_times", {{"0", QString::number(s.count)}})
                              : QString()}});
  return rows;
}

QString BlockedSitesPageModel::historyText() const {
  const auto texts = BlockedOsText::historyForLanguage(uiLanguage());
  // Only "pending" is told apart; every other availability gets the unavailable text.
  return availability_ == "pending" ? texts.pending : texts.unavailable;
}

QString BlockedSitesPageModel::switchSubtitle() const {
  return BlockedOsText::historyForLanguage(uiLanguage()).explanation;
}

bool BlockedSitesPageModel::permissionDenied() const {
  return SplitBlockedSites::permission() == "denied";
}

void BlockedSitesPageModel::setNotify(bool on) {
  async::detach(switchNotifications(on));
}

async::Task<> BlockedSitesPageModel::switchNotifications(bool on) {
  auto life = life_;
  const ReminderAccountScope scope = ReminderAccount::capture();
  bool ok = true;
  try {
    auto setting = SplitBlockedSites::setNotifications(on);
    co_await std::move(setting);
  } catch (...) {
    ok = false;
  }
  // Emitting after a failure as well makes the bindings read notify_ again, which still holds the
  // old value.
  if (!*life || !scope.mayStore()) co_return;
  if (ok)
    notify_ = on;
  else
    availability_ = "unavailable";
  Q_EMIT changed();
}

void BlockedSitesPageModel::clearHistory() {
  async::detach(clear());
}

async::Task<> BlockedSitesPageModel::clear() {
  auto life = life_;
  services::AppActionEvents::send("blocked_site_notice_action", {{"action", "clear_history"}});
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  bool ok = true;
  try {
    auto clearing = SplitBlockedSites::clear();
    co_await std::move(clearing);
  } catch (...) {
    ok = false;
  }
  if (!*life || !scope->isCurrent()) co_return;
  // A failed clear leaves the rows in place and only marks the history unavailable, which lasts
  // until the next refresh that is accepted.
  if (!ok) {
    availability_ = "unavailable";
    Q_EMIT changed();
    co_return;
  }
  // The list is read again rather than just emptied, so it shows what the history really holds
  // after the clear.
  auto again = refresh();
  co_await std::move(again);
}

void BlockedSitesPageModel::editRules() {
  services::AppActionEvents::send("blocked_site_notice_action", {{"action", "edit_rules"}});
  // An action set by the opener takes precedence over the editor; with neither set, only the event
  // is sent.
  if (ports_.editRules)
    ports_.editRules();
  else if (ports_.openLocationSplitEditor)
    ports_.openLocationSplitEditor();
}

}  // namespace tolvan::app
