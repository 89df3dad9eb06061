#pragma once

// The diagnostics and analytics pieces that start-up and the root
// application call. Their pipelines belong to the diagnostics subsystem;
// what is kept here is what they were told.

#include <QDebug>
#include <QElapsedTimer>
#include <functional>
#include <optional>

#include "app/services/client_diagnostics.h"
#include "platform/async/task.h"

namespace tolvan::app {

class AppStartTiming {
 public:
  // Starts the start-up clock (once).
  static void begin() {
    if (!clock().isValid()) clock().start();
  }
  // Records the time to the first frame, through `afterNextFrame`.
  static void afterRunApp(const std::function<void(std::function<void()>)>& afterNextFrame) {
    afterNextFrame([] {
      if (!firstFrameMs_ && clock().isValid()) {
        firstFrameMs_ = clock().elapsed();
        qInfo("[STARTUP] first frame after %lld ms", static_cast<long long>(*firstFrameMs_));
        services::ClientDiagnostics::record("app_start_first_frame",
                                            {{"elapsed_ms", *firstFrameMs_}});
      }
    });
  }
  static void markHomeReady() {
    if (!homeReadyMs_ && clock().isValid()) homeReadyMs_ = clock().elapsed();
  }
  static std::optional<qint64> firstFrameMs() { return firstFrameMs_; }

 private:
  static QElapsedTimer& clock() {
    static QElapsedTimer timer;
    return timer;
  }
  static inline std::optional<qint64> firstFrameMs_;
  static inline std::optional<qint64> homeReadyMs_;
};

class TrialOfferAnalytics {
 public:
  static void recordAppOpen(bool coldStart) {
    services::ClientDiagnostics::record("app_open", {{"cold_start", coldStart}});
  }
  static async::Task<> flush() { co_return; }
};

class SpeedTestScheduler {
 public:
  static void install() { installed_ = true; }
  static bool installed() { return installed_; }

 private:
  static inline bool installed_ = false;
};

class Ga4AppInstance {
 public:
  static async::Task<> reportIfSignedIn() { co_return; }
};

class TunnelNetworkCheck {
 public:
  // A report left over from a run that ended; none is kept on this platform yet.
  static async::Task<> reportWhileClosed() { co_return; }
};

}  // namespace tolvan::app
