#include "app/services/orvix/orvix_vpn_protocol.h"

#include <QLocale>

#include "app/services/my_api.h"

namespace tolvan::orvix {

namespace {
std::optional<QDateTime> last;
std::optional<std::chrono::milliseconds> skew;
}  // namespace

std::optional<QDateTime> OrvixVPNProtocol::parseHttpDate(const QString& value) {
  const QString v = value.trimmed();
  if (v.isEmpty()) return std::nullopt;
  QDateTime t = QLocale::c().toDateTime(v, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
  if (!t.isValid()) return std::nullopt;
  t.setTimeSpec(Qt::UTC);
  return t;
}

void OrvixVPNProtocol::observeHttpDateHeader(const QString& value) {
  if (auto t = parseHttpDate(value)) {
    last = t;
    observeServerClock(*t);
  }
}

void OrvixVPNProtocol::observeServerClock(const QDateTime& server,
                                          std::optional<QDateTime> localNow) {
  if (!server.isValid()) return;
  const QDateTime local = localNow.value_or(services::MyAPI::nowUtc()).toUTC();
  skew = std::chrono::milliseconds(server.toUTC().msecsTo(local));
}

std::optional<std::chrono::milliseconds> OrvixVPNProtocol::serverClockSkew() {
  return skew;
}

bool OrvixVPNProtocol::hasSignificantClockSkew() {
  return skew && (*skew >= std::chrono::minutes(30) || *skew <= -std::chrono::minutes(30));
}

void OrvixVPNProtocol::resetServerClockForTesting() {
  skew.reset();
  last.reset();
}

std::optional<QDateTime> OrvixVPNProtocol::lastServerDate() {
  return last;
}

}  // namespace tolvan::orvix
