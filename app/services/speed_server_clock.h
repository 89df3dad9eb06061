#pragma once

// The server clock of the speed-check leases, fed by API responses: the
// server's `date` against a local monotonic reading, per API base.

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace tolvan::services {

class SpeedServerClock {
 public:
  explicit SpeedServerClock(std::function<qint64()> monotonicMs)
      : monotonicMs_(std::move(monotonicMs)) {}

  void observe(const std::optional<QString>& age, const QString& currentBase,
               const std::optional<QString>& date, const std::optional<QString>& matchedBase,
               qint64 elapsedMs, int status, const QUrl& uri);
  // Server time in ms since the epoch, when `base`'s date was seen at most 30 s ago.
  std::optional<qint64> current(const QString& base) const;
  // That server time plus 120 s, in whole seconds since the epoch.
  std::optional<qint64> fixedDeadline(const QString& base) const;
  void forget() { has_ = false; }

 private:
  std::function<qint64()> monotonicMs_;
  QString base_;
  qint64 serverMs_ = 0;
  qint64 localMs_ = 0;
  bool has_ = false;
};

}  // namespace tolvan::services
