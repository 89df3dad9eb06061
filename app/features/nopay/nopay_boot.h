#pragma once

// The trial's start-up and its end notices, as the shell uses them.

#include <QString>
#include <QStringList>
#include <optional>

#include "app/features/nopay/events/nopay_events.h"
#include "app/services/analytics_extras.h"
#include "app/services/api_endpoint.h"

namespace tolvan::app {

class NopayBoot {
 public:
  // Installs the trial's API base hooks and analytics ports, once. Their door lists are empty
  // until the trial's discovery loads them.
  static void install() {
    if (installed_) return;
    installed_ = true;
    services::ApiEndpoint::candidateHook = [] { return std::optional<QStringList>(doors()); };
    services::ApiEndpoint::doorHook = [] { return std::optional<QStringList>(doors()); };
    services::ApiEndpoint::fallbackDoorHook = [] { return std::optional<QStringList>(doors()); };
    // The running attempt's ids join the app's own analytics, and the
    // diagnostics' checkout events drive the trial's checkout steps.
    services::AnalyticsExtras::propsFor = nopay::NopayCorrelation::propsFor;
    services::AnalyticsExtras::observe = nopay::NopayCheckoutBridge::observe;
  }
  static QStringList& doors() {
    static QStringList list;
    return list;
  }

 private:
  static inline bool installed_ = false;
};

class NopayEndNotices {
 public:
  // "nopay_end:<kind>" with one of the five kinds.
  static std::optional<QString> kindOf(const QString& payload) {
    static const QString prefix = QStringLiteral("nopay_end:");
    if (!payload.startsWith(prefix)) return std::nullopt;
    const QString kind = payload.mid(prefix.size());
    static const QStringList kinds{"warn", "end_keep", "end_extend", "remind_2h", "remind_1d"};
    if (!kinds.contains(kind)) return std::nullopt;
    return kind;
  }
};

}  // namespace tolvan::app
