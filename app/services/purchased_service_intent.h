#pragma once

// The service the user has just bought, so the home screen selects it once
// it is listed. One intent at a time, kept in "purchased_service_intent.v1";
// it counts for 3 days.

#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>

#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::services {

class PurchasedServiceIntent {
 public:
  static constexpr const char* kPreferenceKey = "purchased_service_intent.v1";
  static constexpr qint64 kValidSeconds = 259'200;

  static PurchasedServiceIntent& instance();

  // Reads the stored intent once per process; one remembered first wins.
  async::Task<> load();
  async::Task<> remember(std::optional<QString> serviceId, QString owner);
  // The pending id for that owner; an empty owner on either side matches any.
  std::optional<QString> pendingFor(const QString& owner) const;
  // When the remembered service was bought (UTC); none without an intent.
  std::optional<QDateTime> at() const;
  // Without an id every intent, else only that one.
  async::Task<> forget(std::optional<QString> serviceId = std::nullopt);

  // Raised on every change of the intent.
  ValueNotifier<int> changes{0};
  std::function<QDateTime()> nowUtc = [] { return QDateTime::currentDateTimeUtc(); };
  // Microseconds since the epoch, for the 3 days' bound; from `nowUtc` unless replaced.
  std::function<qint64()> nowMicros = [this] { return nowUtc().toMSecsSinceEpoch() * 1000; };
  void resetForTesting();

 private:
  PurchasedServiceIntent() = default;
  void notify() { changes.setValue(changes.value() + 1); }

  std::optional<QString> serviceId_;
  QString owner_;
  std::optional<qint64> atMicros_;
  bool loaded_ = false;
};

}  // namespace tolvan::services
