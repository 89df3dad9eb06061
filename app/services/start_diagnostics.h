#pragma once

// The diagnostics and analytics pieces that start-up and the root
// application call.

#include <QDebug>
#include <QElapsedTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/services/client_diagnostics.h"
#include "app/services/ga4_app_instance.h"
#include "app/services/quality/app_start_timing.h"
#include "app/services/quality/speed_test_scheduler.h"
#include "app/services/trial_offer_analytics.h"
#include "app/services/tunnel_network_check.h"
#include "platform/async/task.h"

namespace tolvan::app {

using services::TrialOfferAnalytics;

using services::SpeedTestScheduler;

}  // namespace tolvan::app
