#pragma once

// The bounded start-up steps and the notes start-up leaves for its report.

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::app {

class StartupSteps {
 public:
  static constexpr std::chrono::milliseconds kStepCap{4000};
  static constexpr std::chrono::milliseconds kLocalizationCap{3000};
  static constexpr std::chrono::milliseconds kCoreProbeCap{2000};

  // Told of each bounded step as it starts, with its cap (tests).
  static inline std::function<void(const QString& label, std::chrono::milliseconds cap)>
      boundedStepStarted;

  // Label of the bounded step most recently started; "done" at the end.
  static std::optional<QString>& currentStep();
  // Notes of entry-point steps that failed ("localization: TimeoutException").
  static QStringList& bootFailures();

  // Runs `work` as the step `label`, for at most `cap`; a failure or the
  // time-out is logged and swallowed. A step that timed out runs on.
  static async::Task<> bounded(QString label, async::Task<> work,
                               std::chrono::milliseconds cap = kStepCap);
  // Sends the preferences boot note and the boot failures, if any, as one event.
  static async::Task<> reportBootFailures();
  // Sends "startup_<event> step=<step> waited_ms=<ms>" with the place "startup_gate".
  static async::Task<> reportStartupGate(QString event, QVariantMap details);
  // Asks the service to disconnect, for at most 6 s; errors reach the caller.
  static async::Task<> resetNetwork();
  // The support page for a language tag: "/ru" and "/cn" prefixes only.
  static QString startupSupportUri(const QString& siteBase, const QString& languageTag);

  // What must exist before the first screen: the preferences, repaired if
  // needed, the API and site bases, the UI language (3 s at most; else the
  // system's language, unsaved, and a boot note), the client identity and
  // the core probe.
  static async::Task<> prepare();
  // The start-up steps behind the gate, in their order, each bounded one
  // capped; a failure outside the bounded steps reaches the gate.
  static async::Task<> startup();
  // One token refresh, logged; also the root's periodic refresh.
  static async::Task<> refreshTokenOnce();
  // A network change or a wake resets the API back-off; a reset lets the
  // token be refreshed at once.
  static void installNetworkBackoff();
  // Taps on notifications wait for the root navigator (10 s at most).
  static async::Task<bool> waitForTapReady();
};

}  // namespace tolvan::app
