/*
 * Takes the server's time from the date of an accepted reply and carries it forward with the local
 * monotonic clock, for one API base at a time.
 */
#include "app/services/speed_server_clock.h"

#include <QLocale>
#include <QUrl>

#include "app/services/orvix/orvix_vpn_protocol.h"

namespace tolvan::services {

void SpeedServerClock::observe(const std::optional<QString>& age, const QString& currentBase,
                               const std::optional<QString>& date,
                               const std::optional<QString>& matchedBase, qint64 elapsedMs,
                               int status, const QUrl& uri) {
  if (uri.scheme() != QLatin1String("https") || !matchedBase || *matchedBase != currentBase) return;
  if (status < 200 || status > 299 || elapsedMs < 0 || elapsedMs > 5000) return;
  // Only a fresh answer tells the server's time: no "age", or "age: 0".
  if (age) {
    bool isInt = false;
    const qint64 seconds = age->trimmed().toLongLong(&isInt);
    if (!isInt || seconds != 0) return;
  }
  if (!date) return;
  auto t = orvix::OrvixVPNProtocol::parseHttpDate(*date);
  // Only the canonical form: another accepted form may hide a different time.
  if (!t || QLocale::c().toString(t->toUTC(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'")) !=
                *date)
    return;
  base_ = currentBase;
  serverMs_ = t->toMSecsSinceEpoch();
  // Read after the reply has arrived, so the kept time lags by the reply's travel time and the
  // part of a second the date leaves out.
  localMs_ = monotonicMs_();
  has_ = true;
}

std::optional<qint64> SpeedServerClock::current(const QString& base) const {
  if (!has_ || base != base_) return std::nullopt;
  // A date of 1,000,000 ms seen at local 500 and asked for at local 10,500 gives 1,010,000 ms.
  const qint64 since = monotonicMs_() - localMs_;
  if (since > 30'000) return std::nullopt;
  return serverMs_ + since;
}

std::optional<qint64> SpeedServerClock::fixedDeadline(const QString& base) const {
  const auto now = current(base);
  if (!now) return std::nullopt;
  // The division rounds down: 1,700,000,000,900 ms gives 1,700,000,120 s.
  return (*now + 120'000) / 1000;
}

}  // namespace tolvan::services
