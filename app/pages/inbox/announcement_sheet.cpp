/*
 * Turns an announcement's call-to-action link into a button label and into the action behind that
 * button, and shows the announcement in the shared notice sheet. Opening one marks it read, looks
 * up offer buttons by its slug and passes them to the sheet, which adds the announcement's own
 * button when there are none. A tap on that button runs the link through a fixed chain of
 * handlers: pending checkout, purchase, change of IP, then the browser. Label and action parse the
 * address in the same way and both test for the "buy" link before the purchase parser, so that
 * order has to stay the same in both.
 */
#include "app/pages/inbox/announcement_sheet.h"

#include <QPointer>
#include <QRegularExpression>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/checkout/checkout_notices.h"
#include "app/features/checkout/pending_order_lookup.h"
#include "app/features/checkout/purchase_entry.h"
#include "app/features/checkout/purchase_links.h"
#include "app/features/notifications/notice_target.h"
#include "app/features/notifications/notification_payloads.h"
#include "app/features/renewal/change_ip_action.h"
#include "app/features/support/announcements.h"
#include "app/pages/inbox/inbox_entry.h"
#include "app/services/outbound_links.h"
#include "app/services/shared_price_hint.h"
#include "app/services/translate.h"

namespace tolvan::app {

namespace {

// An absent address reads as empty; text that is no URI gives none.
std::optional<QUrl> parseAnnouncementCta(const std::string& address) {
  // Strict mode refuses text that tolerant parsing would repair, such as a percent sign without
  // two hex digits after it.
  const QUrl uri(QString::fromStdString(address), QUrl::StrictMode);
  if (!uri.isValid()) return std::nullopt;
  return uri;
}

}  // namespace

bool isBuyMoreLink(const std::optional<QUrl>& uri) {
  return uri && uri->scheme() == QLatin1String("tolvanvpn") && uri->host() == QLatin1String("buy");
}

std::optional<QString> bellButtonLabel(const models::Announcement& announcement) {
  const QString label = QString::fromStdString(announcement.ctaLabel).trimmed();
  if (label.isEmpty()) return std::nullopt;
  const std::optional<QUrl> uri = parseAnnouncementCta(announcement.ctaUrl);
  // A "buy" link is kept from the purchase parser, so its button keeps the announcement's own
  // wording, shortened below.
  const std::optional<PurchaseEntry> entry =
      isBuyMoreLink(uri) ? std::nullopt : purchaseEntryFromUri(uri);
  if (!entry) {
    // "Get it (-30%)" becomes "Get it", while "Read (more)" stays because its brackets hold no
    // digit. A label that is nothing but such a bracket would end up empty, so the full label is
    // returned then.
    static const QRegularExpression bracketedDigits(QStringLiteral("\\s*\\([^)]*\\d[^)]*\\)"));
    QString shortened = label;
    shortened.remove(bracketedDigits);
    shortened = shortened.trimmed();
    return shortened.isEmpty() ? label : shortened;
  }
  // The first match wins: a link that both renews and carries a promo code is labelled as a
  // renewal. A promo of blanks does not count as one.
  if (entry->renew) return services::tr(QStringLiteral("notice_action_renew"));
  if (entry->promo && !entry->promo->trimmed().isEmpty())
    return services::tr(QStringLiteral("notice_action_discount"));
  if (entry->trial) return services::tr(QStringLiteral("notice_action_trial"));
  if (entry->tab == PurchaseTab::free) return services::tr(QStringLiteral("notice_action_free"));
  if (entry->tab == PurchaseTab::shared)
    return services::noticeButtonLabel(QStringLiteral("notice_action_shared"));
  return services::tr(QStringLiteral("notice_action_plans"));
}

// The announcement is taken by value so that it lives in the coroutine's frame across the waits
// below.
async::Task<> announcementAct(NavigatorState* rawContext, models::Announcement announcement) {
  // The sheet has closed before a button's action runs.
  QPointer<NavigatorState> context(rawContext);
  if (announcement.id != 0) Announcements::markClicked(announcement);
  const std::optional<QUrl> uri = parseAnnouncementCta(announcement.ctaUrl);
  // This branch ends here even without a root navigator, so a "buy" link is not passed on to the
  // later handlers.
  if (isBuyMoreLink(uri)) {
    QPointer<NavigatorState> root(qelNavigatorKey().currentState());
    if (root) co_await openPendingCheckout(root);
    co_return;
  }
  // The original address goes along with the parsed entry. As above, a missing root navigator
  // opens nothing and does not fall through to the browser.
  if (const auto entry = purchaseEntryFromUri(uri)) {
    QPointer<NavigatorState> root(qelNavigatorKey().currentState());
    if (root)
      co_await openPurchaseEntry(root, *entry, QStringLiteral("announcement"),
                                 uri->toString(QUrl::FullyEncoded));
    co_return;
  }
  const std::optional<QString> changeIp = uri ? changeIpLinkTarget(*uri) : std::nullopt;
  // Only a handled change of IP ends the chain; otherwise the same address still gets its chance
  // in the browser.
  if (changeIp) {
    const bool handled = co_await openChangeIpFromLink(*changeIp);
    if (handled) co_return;
  }
  // Only an https address with a host leaves the app; anything else just closes the sheet.
  const QString address = uri ? uri->toString(QUrl::FullyEncoded) : QString();
  if (!address.isEmpty() && canLaunchUrl(address)) co_await launchUrl(address);
}

async::Task<> showAnnouncementSheet(NavigatorState* context, models::Announcement announcement,
                                    std::vector<NoticeSheetAction> actions) {
  // Buttons from the caller replace the announcement's own call to action; the two are not mixed.
  if (actions.empty() && announcement.hasAction()) {
    NoticeSheetAction cta;
    cta.label = QString::fromStdString(announcement.ctaLabel).trimmed();
    cta.key = QStringLiteral("announcement-cta");
    // The action holds its own copy of the announcement, so it does not depend on this call's
    // parameter when the tap comes.
    cta.action = [announcement](NavigatorState* tapped) -> async::Task<> {
      co_await announcementAct(tapped, announcement);
    };
    actions.push_back(std::move(cta));
  }
  co_await showNotificationText(context, QString::fromStdString(announcement.title),
                                QString::fromStdString(announcement.body),
                                QString::fromStdString(announcement.kind),
                                localTimeOf(announcement.publishedAt), std::move(actions));
}

async::Task<> openAnnouncement(NavigatorState* context, models::Announcement announcement) {
  co_await Announcements::markRead(announcement);
  const std::optional<NoticeOffer> offer =
      noticeOfferForAnnouncement(QString::fromStdString(announcement.slug));
  std::vector<NoticeSheetAction> actions;
  // Without an offer the list stays empty, which makes the sheet fall back to the announcement's
  // own button.
  if (offer) actions = noticeOfferActions(*offer, QStringLiteral("announcement"));
  co_await showAnnouncementSheet(context, std::move(announcement), std::move(actions));
}

}  // namespace tolvan::app
