#pragma once

// Widens the certificates the app's HTTPS connections accept: four public
// roots on top of the system store, and pinned keys for direct subdomains
// of the two mirror domains.

#include <QDateTime>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace tolvan::services {

class TlsTrustAnchors {
 public:
  static void installIntoDefaultContext();
  static int addTo(QSslConfiguration& context);
};

// The bad-certificate policy of every API client (true accepts).
bool acceptsMirrorSubdomainCertificate(const QSslCertificate& certificate, const QString& host, int port,
                                       const QDateTime& nowUtc = QDateTime::currentDateTimeUtc());

}  // namespace tolvan::services
