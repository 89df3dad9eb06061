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
#include "app/services/trial_offer_analytics.h"
#include "platform/async/task.h"

namespace tolvan::app {

using services::TrialOfferAnalytics;

class SpeedTestScheduler {
 public:
  static void install() { installed_ = true; }
  static bool installed() { return installed_; }

 private:
  static inline bool installed_ = false;
};

// One check of a connected tunnel after a wake or a network change, from
// the event to its verdict; its report goes out once.
class TunnelNetworkCheck {
 public:
  // A report left over from a run that ended; none is kept on this platform yet.
  static async::Task<> reportWhileClosed() { co_return; }
  // The core keeps no nudge statistics on this platform, so there is
  // nothing to remember at the event.
  static async::Task<> noteEvent() { co_return; }
  static async::Task<std::shared_ptr<TunnelNetworkCheck>> begin(
      QString trigger, std::optional<qint64> asleepSeconds) {
    auto check = std::make_shared<TunnelNetworkCheck>();
    check->trigger_ = std::move(trigger);
    check->asleepSeconds_ = asleepSeconds;
    co_return check;
  }
  void finish(const std::string& action, const std::string& protocol, const std::string& result,
              const std::optional<std::string>& skipped = std::nullopt) {
    if (finished_) return;
    finished_ = true;
    nlohmann::ordered_json report;
    report["trigger"] = trigger_.toStdString();
    if (asleepSeconds_) report["asleep_s"] = *asleepSeconds_;
    report["result"] = result;
    report["action"] = action;
    if (skipped) report["skipped"] = *skipped;
    report["protocol"] = protocol;
    report["platform"] = "windows";
    services::ClientDiagnostics::record("tunnel_network_check", std::move(report));
  }
  const QString& trigger() const { return trigger_; }
  bool finished() const { return finished_; }

 private:
  QString trigger_;
  std::optional<qint64> asleepSeconds_;
  bool finished_ = false;
};

}  // namespace tolvan::app
