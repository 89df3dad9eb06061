#pragma once

// Opening the sharing pages on the app's navigator: the share VPN page (for
// a service, or for the whole account), the sharing page and the share
// speed limit page, each with the app's dialogs, share sheet and pages.

#include <QString>
#include <QVariant>
#include <functional>
#include <optional>

#include "app/models/active_services.h"
#include "app/pages/settings/sharing_page.h"
#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

namespace tolvan::app {

async::Task<> openShareVpnPage(std::optional<models::ActiveService> service);
// Pushes a page and ends when it closes; none pushes on the app's navigator.
using SharingPush = std::function<async::Task<QVariant>(QString route, PageSpec page)>;
async::Task<> openSharingPage(bool incoming, std::optional<models::ActiveService> service,
                              SharingPush push = {});
async::Task<> openShareSpeedLimitPage(ShareSpeedLimitTarget target);
// The change-location page in its buy-another-VPN mode.
async::Task<> openBuyAnotherVpn();

}  // namespace tolvan::app
