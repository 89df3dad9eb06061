#pragma once

// The desktop services start-up starts: the command-line control pipe, the
// native menu bridge (nothing to do on this platform) and the updater's
// periodic checks. Their own work belongs to the desktop integration.

#include <QDateTime>
#include <functional>

#include "app/services/cli_control_server.h"
#include "app/services/update/app_menu_bridge.h"
#include "app/services/update/app_updater.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

using CliControlServer = services::CliControlServer;

}  // namespace tolvan::app
