// What opening an inbox entry shows: the announcement's sheet, the flow a
// server notification's payload names, or a reminder's notice.

#include <QPointer>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/checkout/checkout_notices.h"
#include "app/features/notifications/notice_target.h"
#include "app/features/notifications/notification_payloads.h"
#include "app/features/notifications/push.h"
#include "app/features/notifications/reminder_plan.h"
#include "app/features/notifications/vpn_open_action.h"
#include "app/features/renewal/change_ip_action.h"
#include "app/features/renewal/queued_actions.h"
#include "app/features/support/announcements.h"
#include "app/pages/inbox/announcement_sheet.h"
#include "app/pages/inbox/announcements_page.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/translate.h"
#include "platform/async/timeout.h"

namespace tolvan::app {

using services::MyAPI;
using services::ScopePtr;

namespace {

// Scans the cached list in order and returns a copy of the first match, so the result does not
// point into a list that a later refresh may replace.
std::optional<models::Announcement> announcementWithSlug(const QString& slug) {
  for (const auto& a : Announcements::items().value())
    if (QString::fromStdString(a.slug) == slug) return a;
  return std::nullopt;
}

// Feeds both the opened report and the renewal lookup, so the two see the same keys. A
// notification without a service still carries "service_id", as an empty string.
QVariantMap notificationData(const models::ServerNotification& n) {
  return {{QStringLiteral("payload"), QString::fromStdString(n.payload)},
          {QStringLiteral("category"), QString::fromStdString(n.category)},
          {QStringLiteral("service_id"), QString::fromStdString(n.serviceId.value_or(""))}};
}

}  // namespace

// Looks in the cached list first and goes to the network only on a miss, so an announcement
// already loaded opens without waiting. The wait is bounded by bellLookupTimeout.
async::Task<BellLookup> findAnnouncementForBell(QString slug) {
  if (auto found = announcementWithSlug(slug)) co_return BellLookup{std::move(found), false};
  bool failed = false;
  try {
    auto refresh = Announcements::refresh(true);
    // A false result and an exception end the same way, as failed; neither leaves this coroutine
    // as an error.
    const bool fetched = co_await async::timeout(std::move(refresh), bellLookupTimeout);
    failed = !fetched;
  } catch (const std::exception&) {
    failed = true;
  }
  // Searches again even after a failure, so `failed` and a found announcement are independent and
  // the caller has to test both.
  co_return BellLookup{announcementWithSlug(slug), failed};
}

// Decides in openNotification whether the announcement's sheet is worth showing: without its own
// action or an offer tied to its slug, the notification's text is shown instead.
bool announcementHasButton(const models::Announcement& announcement) {
  return announcement.hasAction() ||
         noticeOfferForAnnouncement(QString::fromStdString(announcement.slug)).has_value();
}

// Merges two sources into one sheet: the announcement gives the base and the button, the
// notification gives the time and, where not blank, the title and body.
async::Task<> showNotificationWithAnnouncement(NavigatorState* context,
                                               models::Announcement announcement, QDateTime at,
                                               QString body, QString title) {
  // An id of 0 is not reported as read; any other id is marked before the sheet appears.
  if (announcement.id != 0) co_await Announcements::markRead(announcement);
  const std::optional<NoticeOffer> offer =
      noticeOfferForAnnouncement(QString::fromStdString(announcement.slug));
  // The edits below go to a copy, while the button label and the offer are still worked out from
  // the announcement as it was received.
  models::Announcement shown = announcement;
  shown.popup = false;
  shown.dismissed = false;
  // Blank includes whitespace only: a title of "  " keeps the announcement's own title. The body
  // follows the same rule.
  if (!title.trimmed().isEmpty()) shown.title = title.toStdString();
  if (!body.trimmed().isEmpty()) shown.body = body.toStdString();
  // models::DateTime counts microseconds and Qt counts milliseconds, so 1500 ms becomes 1500000.
  // localTimeOf divides by the same 1000 on the way back.
  shown.publishedAt =
      models::DateTime(std::chrono::microseconds(at.toMSecsSinceEpoch() * 1000), false);
  shown.ctaLabel = bellButtonLabel(announcement).value_or(QString()).toStdString();
  std::vector<NoticeSheetAction> actions;
  if (offer) actions = noticeOfferActions(*offer, QStringLiteral("bell"));
  co_await showAnnouncementSheet(context, shown, std::move(actions));
}

async::Task<> showSupportReplyNotice(NavigatorState* context, QDateTime at, QString body,
                                     QString title) {
  NoticeSheetAction support;
  support.label = services::tr(QStringLiteral("support_my_tickets"));
  support.key = QStringLiteral("notice-action-support");
  support.action = [](NavigatorState*) -> async::Task<> {
    services::AppActionEvents::send(
        "notice_action_tapped",
        {{"kind", "support"}, {"goal", "support"}, {"source", "bell"}, {"target", "support"}});
    // The navigator is looked up when the button is tapped, not taken from the one that showed the
    // notice. If there is none, or no opener is registered, the tap only sends its event.
    QPointer<NavigatorState> root(qelNavigatorKey().currentState());
    if (root && PushOpen::supportPageOpener) co_await PushOpen::supportPageOpener(root);
  };
  std::vector<NoticeSheetAction> actions{support};
  co_await showNotificationText(context, title, body, QStringLiteral("reminder"), at,
                                std::move(actions));
}

// Shows the text with one button that queues the change for serviceId. The id may be empty, when
// the payload named no service, and is then passed on as it is.
async::Task<> showChangeIpNotice(NavigatorState* context, QDateTime at, QString body,
                                 QString serviceId, QString title) {
  NoticeSheetAction change;
  change.label = services::tr(QStringLiteral("change_ip_button"));
  change.key = QStringLiteral("notice-action-change-ip");
  change.action = [serviceId](NavigatorState*) -> async::Task<> {
    services::AppActionEvents::send("notice_action_tapped", {{"kind", "change_ip"},
                                                             {"goal", "change_ip"},
                                                             {"source", "bell"},
                                                             {"target", "change_ip"}});
    co_await ChangeIpAction::enqueue(serviceId);
  };
  std::vector<NoticeSheetAction> actions{change};
  co_await showNotificationText(context, title, body, QStringLiteral("reminder"), at,
                                std::move(actions));
}

// Reports the opening before anything is marked read, then hands a copy of the entry's content to
// the handler for its kind. The kind is tested in the same order both times.
async::Task<> AnnouncementsPageState::openOne(InboxEntry entry) {
  // Taken before the first suspension, so it stands for the account that was active when the entry
  // was opened, not one switched to during a later wait.
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  QVariantMap opened;
  if (const auto& a = entry.asAnnouncement()) {
    // An announcement is reported under a payload built from its slug: "spring" becomes
    // "announcement:spring".
    opened = {{QStringLiteral("payload"),
               QStringLiteral("announcement:") + QString::fromStdString(a->slug)}};
  } else if (const auto& n = entry.asNotification()) {
    opened = notificationData(*n);
  } else {
    // Dereferenced without a test because an entry holds exactly one of the three kinds and the
    // other two are ruled out above.
    opened = {{QStringLiteral("payload"), entry.asReminder()->payload}};
  }
  PushOpen::reportOpened(opened, QStringLiteral("inbox"));
  if (const auto& a = entry.asAnnouncement()) {
    const models::Announcement announcement = *a;
    co_await openAnnouncement(context(), announcement);
  } else if (const auto& n = entry.asNotification()) {
    const models::ServerNotification notification = *n;
    co_await openNotification(notification, scope);
  } else {
    const LoggedReminder reminder = *entry.asReminder();
    co_await openReminder(reminder);
  }
}

// Marks the notification read, then tries the targets from most to least specific: VPN, renewal,
// offer, the action chosen by bellActionFor, and last the plain text. The first match ends the
// coroutine, so moving a block changes which flow wins when a payload fits several.
async::Task<> AnnouncementsPageState::openNotification(models::ServerNotification n,
                                                       ScopePtr scope) {
  // The local copy of the shared flag stays readable after the page state is destroyed during a
  // wait. Test it before touching any member after a co_await.
  auto life = life_;
  co_await ServerNotifications::markRead(n);
  if (!*life) co_return;
  Q_EMIT changed();
  // Becomes null by itself if the navigator is destroyed during one of the waits below, where a
  // raw pointer would dangle.
  QPointer<NavigatorState> navigator(context());
  const QString payload = QString::fromStdString(n.payload);
  const QString title = QString::fromStdString(n.title);
  const QString body = QString::fromStdString(n.body);
  const QDateTime at = localTimeOf(n.createdAt);
  const QString serviceId = QString::fromStdString(n.serviceId.value_or(""));
  const QString category = QString::fromStdString(n.category);
  const QString key = QString::fromStdString(n.key);
  if (const auto vpn = vpnOpenServiceId(payload)) {
    // The account may have changed while the notification was being marked read; in that case
    // nothing is queued.
    if (!scope->isCurrent()) co_return;
    // Lets the queued action ask later whether this page still exists. It captures the shared flag
    // rather than `this`, so asking does not need the page to be alive.
    const std::function<std::optional<bool>()> current = [life]() -> std::optional<bool> {
      return *life;
    };
    co_await VpnOpenAction::enqueue(*vpn, scope, current);
    co_return;
  }
  // The target is sought in the full data, service id and category included, while the autorenew
  // choice and the tap report get the payload alone.
  if (const auto renewal = renewalTargetFromData(notificationData(n))) {
    const QVariantMap data{{QStringLiteral("payload"), payload}};
    reportGiftRenewTap(data, *renewal);
    co_await ServiceRenewalAction::open(navigator, *renewal, renewalWantsAutorenew(data), title,
                                        body, at);
    co_return;
  }
  // An empty id is turned into no id, so the rules below can tell a missing service from a named
  // one.
  const std::optional<QString> offerServiceId =
      serviceId.isEmpty() ? std::nullopt : std::optional<QString>(serviceId);
  if (const auto offer = noticeOfferFor(key, offerServiceId)) {
    co_await showNoticeOffer(navigator, at, body, *offer, QStringLiteral("bell"), title);
    co_return;
  }
  switch (bellActionFor(category, key, payload, offerServiceId)) {
    case BellAction::changeIp: {
      // A payload that names no service still shows the notice, with an empty id.
      const QString id = changeIpServiceId(payload.trimmed()).value_or(QString());
      co_await showChangeIpNotice(navigator, at, body, id, title);
      co_return;
    }
    case BellAction::agentConfirm:
      co_await showAgentConfirmNotice(navigator, at, body, payload, QStringLiteral("bell"), title);
      co_return;
    case BellAction::support:
      co_await showSupportReplyNotice(navigator, at, body, title);
      co_return;
    case BellAction::checkout: {
      NoticeFacts facts;
      facts.category = category;
      // A blank payload such as "  " is replaced by "checkout"; any other is passed on untrimmed.
      facts.payload = payload.trimmed().isEmpty() ? QStringLiteral("checkout") : payload;
      facts.source = QStringLiteral("bell");
      facts.serviceId = serviceId;
      facts.key = key;
      co_await showNotificationWithCheckout(navigator, at, title, body, facts);
      co_return;
    }
    case BellAction::announcement: {
      const QString slug = bellAnnouncementSlug(payload).value_or(QString());
      const BellLookup lookup = co_await findAnnouncementForBell(slug);
      // The lookup may have waited for the network, so the page is tested again before it shows
      // anything.
      if (!*life) co_return;
      // A failed refresh is told to the user but does not end the opening: the announcement may
      // still have been found, and otherwise the plain text follows.
      if (lookup.failed) {
        Snack snack;
        snack.key = QStringLiteral("business_error_network");
        showSnack(std::move(snack));
      }
      // Not found, or found without a button, leaves the switch and ends at the plain text notice.
      if (lookup.announcement && announcementHasButton(*lookup.announcement)) {
        const models::Announcement found = *lookup.announcement;
        co_await showNotificationWithAnnouncement(navigator, found, at, body, title);
        co_return;
      }
      break;
    }
    default:
      break;
  }
  // Reached by the default case and by an announcement with nothing to tap, so a notification that
  // matches no flow still shows its text.
  co_await showNotificationText(navigator, title, body, QStringLiteral("reminder"), at);
}

// Follows the same pattern as openNotification, but a reminder has only its payload to go by: a
// renewal comes first, then any other actionable payload opens with checkout, and the rest is
// plain text.
async::Task<> AnnouncementsPageState::openReminder(LoggedReminder r) {
  auto life = life_;
  co_await ReminderLog::markRead(r.id);
  // The page may have closed while the log was written; changed() and context() must not be used
  // then.
  if (!*life) co_return;
  Q_EMIT changed();
  QPointer<NavigatorState> navigator(context());
  if (const auto renewal = renewalServiceId(r.payload)) {
    const QVariantMap data{{QStringLiteral("payload"), r.payload}};
    reportGiftRenewTap(data, *renewal);
    co_await ServiceRenewalAction::open(navigator, *renewal, renewalWantsAutorenew(data), r.title,
                                        r.body, r.firesAt);
    co_return;
  }
  if (reminderPayloadIsActionable(r.payload)) {
    co_await showNotificationWithCheckout(navigator, r.firesAt, r.title, r.body,
                                          reminderCategoryName(r.category), r.payload,
                                          QStringLiteral("bell_reminder"), true);
    co_return;
  }
  co_await showNotificationText(navigator, r.title, r.body, QStringLiteral("reminder"), r.firesAt);
}

}  // namespace tolvan::app
