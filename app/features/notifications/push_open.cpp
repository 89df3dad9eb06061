/*
 * Routes an opened push through one ordered chain in which the first matching kind returns, so an
 * earlier kind hides the later ones. The show functions go the other way: they check that a push
 * is of their kind and pack its data into the payload of a local toast. Feed refreshes and read
 * marks are mostly detached, so opening a page or queuing an action does not wait for them.
 * Coroutines copy the message before their first await and use only that copy.
 */
#include <QPointer>

#include "app/features/account/login_approval_pending.h"
#include "app/features/assistant/qel_navigation.h"
#include "app/features/checkout/checkout_notices.h"
#include "app/features/desktop/desktop_tray.h"
#include "app/features/links/device_links.h"
#include "app/features/notifications/local_notifier.h"
#include "app/features/notifications/notice_sheet.h"
#include "app/features/notifications/notice_target.h"
#include "app/features/notifications/notification_payloads.h"
#include "app/features/notifications/push.h"
#include "app/features/notifications/server_notifications.h"
#include "app/features/notifications/vpn_open_action.h"
#include "app/features/renewal/queued_actions.h"
#include "app/features/support/announcements.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/utils/my_navigator.h"
#include "app/utils/navigator_state.h"

namespace tolvan::app {

using services::MyAPI;

namespace {

// A missing key gives an empty string, the same as an empty value. Where the difference matters,
// callers ask contains first.
QString dataText(const QVariantMap& data, const char* key) {
  return data.value(QLatin1String(key)).toString();
}

async::Task<> refreshFeed() {
  co_await ServerNotifications::refresh(true);
}

// The refresh comes first so that a notice as new as the push can be in the list. Ids are compared
// as text: an empty id matches no row, and the call then only refreshes.
async::Task<> refreshThenMarkRead(QString notificationId) {
  co_await ServerNotifications::refresh(true);
  for (const auto& n : ServerNotifications::items().value()) {
    if (QString::number(n.id) != notificationId) continue;
    // The loop variable refers into the notifier's list, which could be replaced while markRead is
    // suspended, so the row is copied first.
    const models::ServerNotification copy = n;
    co_await ServerNotifications::markRead(copy);
    co_return;
  }
}

// Takes its strings by value because it runs detached and may outlive the locals of open. The
// badge step comes last so that it follows the read mark.
async::Task<> refreshThenMarkReadByText(QString title, QString body) {
  co_await ServerNotifications::refresh(true);
  co_await ServerNotifications::markReadByText(title, body);
  co_await AppBadge::assertNow();
}

async::Task<> bringWindowForward() {
  if (DesktopTray::supported()) co_await DesktopTray::instance().show();
}

// The show functions below await this before they post a toast. The tap handler passed here does
// nothing, and the readiness check answers true.
async::Task<> initNotifier() {
  const LocalNotifier::TapHandler ignore = [](QString, std::optional<QString>) -> async::Task<> {
    co_return;
  };
  const LocalNotifier::TapReady ready = []() -> async::Task<bool> { co_return true; };
  co_await LocalNotifier::initKeepingHandlers(ignore, ready);
}

async::Task<> show(QString title, QString body, QString payload, QVariantMap data, int id) {
  LocalNotifier::ShowOptions options;
  options.id = id;
  options.payload = payload;
  // The option keeps its default when the push names no language; a key that is present but empty
  // still overrides it.
  if (data.contains(QStringLiteral("language"))) options.language = dataText(data, "language");
  co_await LocalNotifier::instance().showNow(title, body, options);
}

}  // namespace

void PushOpen::reportOpened(const QVariantMap& data, const QString& source) {
  reports().push_back({data, source});
  services::AppActionEvents::send(
      "push_opened", {{"kind", openedKind(data).toStdString()}, {"source", source.toStdString()}});
}

async::Task<> PushOpen::openLocalTarget(QString payload) {
  const std::optional<PushTarget> target = parsePushTarget(payload);
  if (!target) co_return;
  reportOpened(target->data, QStringLiteral("local"));
  // sentTime stays unset here, so a notice opened from a toast is dated with the moment of the
  // tap.
  PushMessage message;
  message.data = target->data;
  message.title = target->title;
  message.body = target->body;
  co_await open(message);
}

async::Task<> PushOpen::openSupportPage(NavigatorState* navigator) {
  if (!navigator) co_return;
  PageSpec page{QUrl(QStringLiteral("qrc:/Tolvan/Pages/SupportPage.qml")),
                {{"source", "appSupport"}, {"initialMessage", QString()},
                 {"initialCategory", "connection"}}};
  co_await MyNavigator::pushToRight(navigator, QStringLiteral("Support Page"), std::move(page));
}

async::Task<> PushOpen::open(const PushMessage& messageRef) {
  // data below refers to this copy, which lives in the coroutine frame, so both stay valid across
  // every await.
  const PushMessage message = messageRef;
  const QVariantMap& data = message.data;
  // Login approval is tested first and needs no navigator. The code is marked as offered before it
  // becomes the pending one, so whatever reacts to the pending code finds the mark already set.
  if (const auto code = loginApprovalCode(data)) {
    co_await bringWindowForward();
    services::AppActionEvents::send("login_approval_push_opened");
    LoginApprovalPending::markOffered(*code);
    co_await DeviceLinks::instance().setPendingCode(*code);
    co_return;
  }
  const std::optional<QString> vpnId = vpnOpenServiceId(dataText(data, "payload"));
  services::ScopePtr scope;
  if (vpnId) {
    // The scope is captured before the window comes forward, because the account may change during
    // that await. A tap made under the previous account is then dropped instead of being queued
    // for the new one.
    scope = MyAPI::captureAccountRequestScope();
    co_await bringWindowForward();
    if (!scope->isCurrent()) co_return;
    async::detach(refreshFeed());
    co_await VpnOpenAction::enqueue(*vpnId, scope);
    co_return;
  }
  if (const auto changeIp = changeIpTargetFromData(data)) {
    async::detach(refreshFeed());
    co_await ChangeIpAction::enqueue(*changeIp);
    co_return;
  }
  if (const auto renewal = renewalTargetFromData(data)) {
    reportGiftRenewTap(data, *renewal);
    // Only this branch marks the feed row read by id. Without a notification_id the text is empty
    // and the task is a plain refresh.
    async::detach(refreshThenMarkRead(dataText(data, "notification_id")));
    co_await ServiceRenewalAction::enqueue(*renewal, renewalWantsAutorenew(data),
                                           preferredRenewalTerm(data));
    co_return;
  }
  // Everything below draws over a navigator, while the actions above work without one. QPointer
  // turns null if the navigator is destroyed, which makes the later check after an await
  // meaningful.
  QPointer<NavigatorState> navigator(rootNavigator ? rootNavigator()
                                                   : qelNavigatorKey().currentState());
  if (!navigator) co_return;
  const QString payload = dataText(data, "payload").trimmed();
  // The ticket only selects this branch; it is not handed to the support page.
  if (supportTicketFromPayload(payload)) {
    async::detach(refreshFeed());
    if (supportPageOpener) co_await supportPageOpener(navigator);
    co_return;
  }
  const std::optional<QString> slug = announcementSlug(data);
  if (slug) {
    co_await Announcements::refresh(true);
    // The feed is empty on this platform until announcements are fetched,
    // so a slug falls through to the notice text.
  }
  // value_or looks at presence, not content: a notification title of "" wins over a data title of
  // "Sale".
  const QString title = message.title.value_or(dataText(data, "title")).trimmed();
  const QString body = message.body.value_or(dataText(data, "body")).trimmed();
  if (title.isEmpty() && body.isEmpty()) co_return;
  // Starts before the navigator is checked again, so the notice is marked read even if there is no
  // longer anything to show it over.
  async::detach(refreshThenMarkReadByText(title, body));
  // The announcement refresh may have suspended this coroutine, and the navigator may have gone
  // meanwhile.
  if (!navigator) co_return;
  // The fallback is for display only. The read mark above was given the push's own title, even an
  // empty one.
  const QString shownTitle = title.isEmpty() ? QStringLiteral("TolvanVPN") : title;
  const QDateTime at = message.sentTime.value_or(QDateTime::currentDateTime());
  const QString key = data.contains(QStringLiteral("template")) ? dataText(data, "template")
                                                                : dataText(data, "key");
  const QString serviceId = dataText(data, "service_id");
  // The order decides which sheet wins: a confirm payload beats an offer found by key, which beats
  // checkout, and plain text takes the rest.
  if (bellIsAgentConfirm(payload)) {
    co_await showAgentConfirmNotice(navigator, at, body, payload, QStringLiteral("push"),
                                    shownTitle);
  } else if (const auto offer = noticeOfferFor(key, serviceId)) {
    co_await showNoticeOffer(navigator, at, body, *offer, QStringLiteral("push"), shownTitle);
  } else if (isCheckoutPayload(data)) {
    NoticeFacts facts;
    facts.category = dataText(data, "category");
    facts.payload = payload;
    facts.source = QStringLiteral("push");
    facts.serviceId = serviceId;
    facts.invoiceId = dataText(data, "invoice_id");
    facts.key = key;
    co_await showNotificationWithCheckout(navigator, at, shownTitle, body, facts);
  } else {
    const QString kind = slug ? QStringLiteral("news") : QStringLiteral("reminder");
    co_await showNotificationText(navigator, shownTitle, body, kind, at);
  }
}

int pushNotificationId(const QVariantMap& data, const QString& serviceId) {
  bool ok = false;
  qlonglong n = dataText(data, "notification_id").toLongLong(&ok);
  if (!ok) n = serviceId.toLongLong(&ok);
  // A 19-digit id above the signed 64-bit range counts as 0.
  if (!ok) n = 0;
  // The second modulo keeps negative ids in range. "5" gives 1,000,005 and "-1" gives
  // 1,000,999,999, the largest result, which still fits an int. Ids a billion apart share a
  // result.
  const qlonglong rest = ((n % 1000000000LL) + 1000000000LL) % 1000000000LL;
  return static_cast<int>(1000000LL + rest);
}

async::Task<bool> showRenewalPush(const PushMessage& messageRef) {
  const PushMessage message = messageRef;
  const QVariantMap& data = message.data;
  const std::optional<QString> id = renewalTargetFromData(data);
  const QVariant action = data.value(QStringLiteral("action"));
  // A push without an action is accepted if it has a renewal target, but one that names another
  // action is refused. That lets a "change_ip" push reach the next function in
  // renewalBackgroundMessage.
  if (!id || (action.isValid() && action.toString() != QLatin1String("service_renewal")))
    co_return false;
  co_await initNotifier();
  const QString title = data.contains(QStringLiteral("title")) ? dataText(data, "title")
                                                               : QStringLiteral("TolvanVPN");
  co_await show(title, dataText(data, "body"), renewalPushPayload(data, *id), data,
                pushNotificationId(data, *id));
  co_return true;
}

async::Task<bool> showChangeIpPush(const PushMessage& messageRef) {
  const PushMessage message = messageRef;
  const QVariantMap& data = message.data;
  // Unlike the renewal check, a missing action is refused here.
  if (dataText(data, "action") != QLatin1String("change_ip")) co_return false;
  const std::optional<QString> id = changeIpTargetFromData(data);
  if (!id) co_return false;
  co_await initNotifier();
  const QString title = data.contains(QStringLiteral("title")) ? dataText(data, "title")
                                                               : QStringLiteral("TolvanVPN");
  co_await show(title, dataText(data, "body"), changeIpPayload(*id), data,
                pushNotificationId(data, *id));
  co_return true;
}

async::Task<bool> showOpenTargetPush(const PushMessage& messageRef) {
  const PushMessage message = messageRef;
  const QVariantMap& data = message.data;
  if (dataText(data, "action") != QLatin1String("open_target")) co_return false;
  co_await initNotifier();
  QString title = message.title.value_or(dataText(data, "title"));
  // An empty title also gets the fallback here, whereas the two functions above replace only a
  // missing one.
  if (title.isEmpty()) title = QStringLiteral("TolvanVPN");
  const QString body = message.body.value_or(dataText(data, "body"));
  // The payload carries the title and body as resolved above, so a tap replays the text that was
  // shown. No service id is passed, so a push without a numeric notification_id gets 1,000,000.
  co_await show(title, body, pushTargetPayload(data, title, body), data, pushNotificationId(data));
  co_return true;
}

async::Task<> renewalBackgroundMessage(const PushMessage& messageRef) {
  const PushMessage message = messageRef;
  const bool renewal = co_await showRenewalPush(message);
  if (renewal) co_return;
  const bool changeIp = co_await showChangeIpPush(message);
  if (changeIp) co_return;
  co_await showOpenTargetPush(message);
}

}  // namespace tolvan::app
