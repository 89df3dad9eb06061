#pragma once

// Opening the sharing pages on the app's navigator: the share VPN page (for
// a service, or for the whole account), the sharing page and the share
// speed limit page, each with the app's dialogs, share sheet and pages.

#include <optional>

#include "app/models/active_services.h"
#include "app/pages/settings/sharing_page.h"
#include "platform/async/task.h"

namespace tolvan::app {

async::Task<> openShareVpnPage(std::optional<models::ActiveService> service);
async::Task<> openSharingPage(bool incoming, std::optional<models::ActiveService> service);
async::Task<> openShareSpeedLimitPage(ShareSpeedLimitTarget target);
// The change-location page in its buy-another-VPN mode.
async::Task<> openBuyAnotherVpn();

}  // namespace tolvan::app
