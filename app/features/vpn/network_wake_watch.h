#pragma once

// Notices a wake from sleep (a long gap between two ticks of a 15 s timer)
// and a change of network (a changed fingerprint of the physical network
// interfaces) and publishes each as a NetworkWakeEvent.

#include <QDateTime>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

enum class NetworkWakeReason { networkChanged, woke };

struct NetworkWakeEvent {
  NetworkWakeReason reason;
  std::optional<std::chrono::milliseconds> asleep;
  QString name() const {
    return reason == NetworkWakeReason::woke ? QStringLiteral("wake")
                                             : QStringLiteral("network_change");
  }
};
// Every published event is a new object, so listeners hear two alike events.
using NetworkWakeEventPtr = std::shared_ptr<const NetworkWakeEvent>;

class NetworkWakeWatch {
 public:
  static constexpr std::chrono::milliseconds kInterval{15'000};
  static constexpr std::chrono::milliseconds kSleepGap{45'000};

  static NetworkWakeWatch& instance();

  // Starts the watch; a second call does nothing.
  void start();
  // One check, normally driven by the timer.
  async::Task<> tick();

  ValueNotifier<NetworkWakeEventPtr> events{nullptr};
  int emitted() const { return emitted_; }

  // Replaceable by tests: the fingerprint reader and the wall clock.
  std::function<async::Task<std::optional<QString>>()> fingerprint;
  std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); };

  // The physical interfaces that are up, with their addresses, as one text.
  static std::optional<QString> readInterfaces();

  NetworkWakeWatch();

 private:
  async::Task<> read(bool baseline);
  void publish(NetworkWakeReason reason, std::optional<std::chrono::milliseconds> asleep);

  std::unique_ptr<QTimer> timer_;
  std::optional<QDateTime> lastTick_;
  std::optional<QString> lastFingerprint_;
  bool reading_ = false;
  int emitted_ = 0;
};

}  // namespace tolvan::app
