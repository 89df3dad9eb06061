#pragma once

// Deployment settings of the service's hosts and mirror pins. The defaults
// are this build's; a deployment (or a test) may replace them at start.

#include <QString>
#include <QStringList>

namespace tolvan::services {

// A base without its trailing slashes.
inline QString withoutTrailingSlashes(QString base) {
  while (base.endsWith('/')) base.chop(1);
  return base;
}

struct ApiDeployment {
  QString primaryApiHost = QStringLiteral("api.tolvanvpn.com");
  QString alternateApiDomain = QStringLiteral("tolvanapi.net");
  QString coreWebDomain = QStringLiteral("tolvanvpn.net");
  QString siteHost = QStringLiteral("tolvanvpn.com");
  QStringList regionalLabels = {QStringLiteral("eu"), QStringLiteral("us"), QStringLiteral("asia"),
                                QStringLiteral("me")};
  // SHA-256 of the mirror servers' SubjectPublicKeyInfo, standard Base64.
  QStringList mirrorPins;
  // When not empty, replaces the configured candidate bases (local peers in tests).
  QStringList baseOverride;
  // The same for the web-site bases.
  QStringList siteOverride;

  static ApiDeployment& current();
};

}  // namespace tolvan::services
