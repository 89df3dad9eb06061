/*
 * Turns HTTP date headers into UTC times and keeps the last one that parsed, for the whole
 * process.
 */
#include "app/features/orvix/orvix_vpn_protocol.h"

#include <QLocale>

namespace tolvan::orvix {

namespace {
std::optional<QDateTime> last;
}

std::optional<QDateTime> OrvixVPNProtocol::parseHttpDate(const QString& value) {
  const QString v = value.trimmed();
  if (v.isEmpty()) return std::nullopt;
  QDateTime t = QLocale::c().toDateTime(v, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
  if (!t.isValid()) return std::nullopt;
  // The format takes GMT as plain letters, so the zone is set here; the clock digits stay.
  t.setTimeSpec(Qt::UTC);
  return t;
}

void OrvixVPNProtocol::observeHttpDateHeader(const QString& value) {
  if (auto t = parseHttpDate(value)) last = t;
}

std::optional<QDateTime> OrvixVPNProtocol::lastServerDate() {
  return last;
}

}  // namespace tolvan::orvix
