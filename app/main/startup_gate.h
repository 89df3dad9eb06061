#pragma once

// The start-up gate's state: the splash while start-up runs, the recovery
// screen once it takes longer than the stuck time, the root once it is done
// or the user continues. StartupGate.qml lays the three out.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QVariantMap>
#include <chrono>
#include <functional>

#include "platform/async/task.h"

namespace tolvan::app {

struct StartupGateCallbacks {
  std::function<async::Task<>()> startup;
  std::function<async::Task<>(QString event, QVariantMap details)> report;
  std::function<async::Task<>()> resetNetwork;
  std::function<async::Task<>()> support;
};

class StartupGate : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool ready READ ready NOTIFY changed)
  Q_PROPERTY(bool stuck READ stuck NOTIFY changed)
  Q_PROPERTY(bool resetting READ resetting NOTIFY changed)

 public:
  static constexpr std::chrono::milliseconds kStuckTime{18'000};
  static constexpr std::chrono::milliseconds kActionCap{8'000};

  StartupGate(StartupGateCallbacks callbacks, std::chrono::milliseconds stuckTime = kStuckTime,
              QObject* parent = nullptr);
  ~StartupGate() override;

  // Arms the watchdog and runs start-up.
  void start();

  bool ready() const { return ready_; }
  bool stuck() const { return stuck_; }
  bool resetting() const { return resetting_; }

  Q_INVOKABLE void continueNow();
  Q_INVOKABLE void retry();
  Q_INVOKABLE void resetNetwork();
  Q_INVOKABLE void openSupport();

 Q_SIGNALS:
  void changed();

 private:
  void arm();
  async::Task<> run();
  async::Task<> runReset();
  async::Task<> runSupport();
  void report(const QString& event);
  void setReady();

  StartupGateCallbacks callbacks_;
  bool ready_ = false;
  bool stuck_ = false;
  bool stuckReported_ = false;
  bool resetting_ = false;
  QTimer watchdog_;
  QElapsedTimer stopwatch_;
};

}  // namespace tolvan::app
