#pragma once

// The diagnostics and analytics pieces that start-up and the root
// application call. Their pipelines belong to the diagnostics subsystem;
// what is kept here is what they were told.

#include <QDebug>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "app/services/app_error_metadata.h"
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
  // A trial offer event ("trial_offer_shown", "trial_offer_closed", ...).
  static void record(const std::string& name, nlohmann::ordered_json fields) {
    services::ClientDiagnostics::record(name, std::move(fields));
  }
  // A failed sign-in or sign-up ("login_failed", "signup_failed"): the method
  // and the reason (at most 80 characters, "unknown" when empty) over `extra`.
  static void authFailed(const std::string& event, const std::string& method, std::string reason,
                         nlohmann::ordered_json extra = nlohmann::ordered_json::object()) {
    if (reason.empty()) reason = "unknown";
    if (reason.size() > 80) reason.resize(80);
    extra["method"] = method;
    extra["reason"] = reason;
    services::ClientDiagnostics::record(event, std::move(extra));
  }
  // An event for the analytics queue of `owner` (none: signed out); the
  // diagnostics journal is the one queue on this platform.
  static void recordEventForOwner(const std::optional<QString>& owner, const std::string& name,
                                  nlohmann::ordered_json props) {
    (void)owner;
    services::ClientDiagnostics::record(name, std::move(props));
  }
  // One blocked-site notice fact under a fixed event id, so a repeated
  // delivery is recognisable downstream.
  static async::Task<> appendNativeNoticeFactDurably(QString eventId, QString owner,
                                                     std::string state, qint64 ts) {
    static const std::set<std::string> states{"permission_denied",      "permission_unknown",
                                              "os_submitted",           "os_submission_failed",
                                              "explanation_requested",  "explanation_opened",
                                              "explanation_open_failed"};
    static const QRegularExpression ownerPattern(QStringLiteral("^[1-9][0-9]{0,18}$"));
    if (QUuid::fromString(eventId).isNull() || !ownerPattern.match(owner).hasMatch() ||
        !states.contains(state) || ts <= 0)
      throw std::invalid_argument("Invalid native notice fact");
    const bool failure = state.ends_with("_failed");
    const std::string name = failure ? "app_error" : "ui_action";
    nlohmann::ordered_json props = {
        {"action", "blocked_os_notification"}, {"source", "blocked_rule"}, {"state", state}};
    if (failure) props["reason"] = state;
    props = services::AppErrorMetadata::forEvent(name, props);
    services::ClientDiagnostics::record(
        name, {{"event_id", eventId.toStdString()}, {"ts", ts}, {"name", name}, {"props", props}});
    co_return;
  }
  // Records "screen_view" and makes the screen the diagnostics' current one.
  static void screenView(const QString& screen) {
    services::ClientDiagnostics::setScreen(screen);
    services::ClientDiagnostics::record("screen_view", {{"screen", screen.toStdString()}});
  }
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
