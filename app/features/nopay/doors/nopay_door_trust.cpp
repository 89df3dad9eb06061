/*
 * Decides by host, then by base URL, whether a door may be used, and reads TXT text into doors
 * that pass. Everything is compared in lower case, and an empty domain name matches nothing.
 */
#include "app/features/nopay/doors/nopay_door_trust.h"

#include <QRegularExpression>
#include <QUrl>

namespace tolvan::nopay {

bool NopayDoorTrust::isTrustedHost(const QString& rawHost) const {
  static const QRegularExpression label(QStringLiteral("^[a-z0-9][a-z0-9-]{0,62}$"));
  const QString host = rawHost.toLower();
  for (const QString& domain : {names_.coreDomain, names_.apiDomain}) {
    if (domain.isEmpty()) continue;
    const QString suffix = QLatin1Char('.') + domain;
    if (!host.endsWith(suffix)) continue;
    const QString l = host.left(host.size() - suffix.size());
    // What precedes the domain must be one label: "a1" passes, while "a.b" and an empty label
    // fail.
    if (!label.match(l).hasMatch()) return false;
    // The regular API host is no door.
    if (domain == names_.apiDomain && l == QLatin1String("api")) return false;
    return true;
  }
  return false;
}

bool NopayDoorTrust::isTrusted(const Door& door) const {
  const QString host = door.host.toLower();
  if (!isTrustedHost(host)) return false;
  const QUrl url(door.base, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https")) return false;
  if (!url.userInfo().isEmpty() || url.hasQuery()) return false;
  if (url.hasFragment() && !url.fragment().isEmpty()) return false;
  // The URL must name the host that was checked, or a good host could carry a base pointing
  // elsewhere.
  if (url.host().toLower() != host) return false;
  // port(443) yields 443 when the URL names no port, so both spellings pass.
  if (url.port(443) != 443) return false;
  QString path = url.path(QUrl::FullyEncoded);
  if (path.endsWith(QLatin1Char('/'))) path.chop(1);
  return path == QLatin1String("/__api/api");
}

std::vector<Door> NopayDoorTrust::parseTxt(const QString& text) const {
  static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
  QString t = text;
  // TXT data may arrive in quotes, which would otherwise become part of a host.
  t.remove(QLatin1Char('"'));
  std::vector<Door> out;
  for (const QString& item : t.split(separators, Qt::SkipEmptyParts)) {
    const Door d = Door::fromHost(item.trimmed().toLower());
    if (isTrusted(d)) out.push_back(d);
  }
  return out;
}

}  // namespace tolvan::nopay
