/*
 * Opens the gate when start-up ends or fails or the user continues, and raises the stuck flag when
 * that takes longer than the watchdog's interval. start() arms the watchdog and detaches run();
 * both of these and the invokable methods then meet in the shared flags. ready_ goes from false to
 * true once and never back, and each change to a flag that QML reads is followed by changed().
 */
#include "app/main/startup_gate.h"

#include <QDebug>

#include "app/main/startup_steps.h"
#include "app/utils/app_errors.h"
#include "platform/async/guard.h"
#include "platform/async/timeout.h"

namespace tolvan::app {

StartupGate::StartupGate(StartupGateCallbacks callbacks, std::chrono::milliseconds stuckTime,
                         QObject* parent)
    : QObject(parent), callbacks_(std::move(callbacks)) {
  stopwatch_.start();
  watchdog_.setSingleShot(true);
  watchdog_.setTimerType(Qt::PreciseTimer);
  watchdog_.setInterval(stuckTime);
  connect(&watchdog_, &QTimer::timeout, this, [this] {
    if (ready_) return;
    stuckReported_ = true;
    report(QStringLiteral("stuck"));
    stuck_ = true;
    Q_EMIT changed();
  });
}

StartupGate::~StartupGate() {
  watchdog_.stop();
}

void StartupGate::start() {
  arm();
  async::detach(run());
}

void StartupGate::arm() {
  watchdog_.start();
}

async::Task<> StartupGate::run() {
  try {
    // The gate may go before start-up ends: then nothing more is touched.
    if (const auto awaited = co_await async::guard(this, callbacks_.startup()); !awaited) co_return;
  } catch (...) {
    // A start-up that throws is only logged: control goes on below and opens the gate as a
    // finished one would.
    qWarning("[STARTUP] gate failed: %s", errorText(std::current_exception()).c_str());
  }
  watchdog_.stop();
  // stuckReported_ outlives a retry, so a late finish is still reported as recovered, but not once
  // the user has continued.
  if (stuckReported_ && !ready_) report(QStringLiteral("recovered"));
  if (!ready_) setReady();
}

void StartupGate::report(const QString& event) {
  // The stopwatch runs from construction and is not restarted by a retry: a retry at 20 s with an
  // 18 s watchdog gives a second "stuck" with about 38000 ms.
  QVariantMap details{{"step", StartupSteps::currentStep().value_or(QString())},
                      {"waited_ms", stopwatch_.elapsed()}};
  auto send = [](StartupGateCallbacks* callbacks, QString name, QVariantMap d) -> async::Task<> {
    try {
      co_await callbacks->report(name, std::move(d));
    } catch (...) {
      qWarning("[STARTUP] report %s failed: %s", qPrintable(name),
               errorText(std::current_exception()).c_str());
    }
  };
  async::detach(send(&callbacks_, event, std::move(details)));
}

void StartupGate::setReady() {
  ready_ = true;
  Q_EMIT changed();
}

void StartupGate::continueNow() {
  report(QStringLiteral("continue"));
  // Start-up itself is not cancelled; run() goes on behind the open gate and later finds ready_
  // set.
  watchdog_.stop();
  if (!ready_) setReady();
}

void StartupGate::retry() {
  report(QStringLiteral("retry"));
  // Start-up is not run again: this only leaves the recovery screen and gives the same run another
  // full stuck time.
  stuck_ = false;
  Q_EMIT changed();
  arm();
}

void StartupGate::resetNetwork() {
  if (resetting_) return;
  report(QStringLiteral("reset_network"));
  resetting_ = true;
  Q_EMIT changed();
  async::detach(runReset());
}

async::Task<> StartupGate::runReset() {
  auto bounded = [](std::function<async::Task<>()> action) -> async::Task<> {
    try {
      // The action is called inside the try, so an exception thrown before its task exists is
      // logged as well. After a failure or the cap the caller goes on as after a success.
      co_await async::timeout(action(), kActionCap);
    } catch (...) {
      qWarning("[STARTUP] network reset failed: %s", errorText(std::current_exception()).c_str());
    }
  };
  if (const auto awaited = co_await async::guard(this, bounded(callbacks_.resetNetwork)); !awaited)
    co_return;
  // The user may have continued during the reset; an open gate needs no watchdog.
  if (ready_) co_return;
  resetting_ = false;
  stuck_ = false;
  Q_EMIT changed();
  arm();
}

void StartupGate::openSupport() {
  report(QStringLiteral("support"));
  async::detach(runSupport());
}

async::Task<> StartupGate::runSupport() {
  try {
    co_await async::timeout(callbacks_.support(), kActionCap);
  } catch (...) {
    qWarning("[STARTUP] support link failed: %s", errorText(std::current_exception()).c_str());
  }
}

}  // namespace tolvan::app
