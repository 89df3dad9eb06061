#pragma once

// An announcement in the notice sheet and what its call to action does.

#include <QString>
#include <QUrl>
#include <optional>
#include <vector>

#include "app/features/checkout/purchase_links.h"
#include "app/features/notifications/notice_sheet.h"
#include "app/models/announcement.h"
#include "platform/async/task.h"

namespace tolvan::app {

// The app scheme with the host "buy".
bool isBuyMoreLink(const std::optional<QUrl>& uri);
// The call-to-action label a server notification shows for the announcement:
// without a bracketed part holding a digit unless the link is a purchase.
std::optional<QString> bellButtonLabel(const models::Announcement& announcement);
// Reports the click, then opens the pending checkout, the purchase, the
// change of IP or the address in the browser (https with a host only).
async::Task<> announcementAct(NavigatorState* context, models::Announcement announcement);
// The sheet: the offer's buttons when given, else the announcement's own
// call to action when it has one.
async::Task<> showAnnouncementSheet(NavigatorState* context, models::Announcement announcement,
                                    std::vector<NoticeSheetAction> actions);
// The alternative the call-to-action link asks for ("alt").
std::optional<UpsellAlt> announcementUpsellAlt(const models::Announcement& announcement);
// Marks it read and shows its sheet with the buttons of its notice offer.
async::Task<> openAnnouncement(NavigatorState* context, models::Announcement announcement);

}  // namespace tolvan::app
