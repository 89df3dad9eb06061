#pragma once

// The application's pages in the two mobile app stores, for the update offer
// of store builds. Hosts and identifiers are settings.

#include <QString>

namespace tolvan::app {

struct StoreLinkSettings {
  QString appleHost = QStringLiteral("apps.apple.com");
  QString appleAppId = QStringLiteral("id6448713285");
  QString googleHost = QStringLiteral("play.google.com");
  QString googlePackage = QStringLiteral("com.tolvanvpn.app");
};
StoreLinkSettings& storeLinkSettings();

// Apple's App Store page when `apple`, else the Google Play page.
QString storePageUriForPlatform(bool apple);

}  // namespace tolvan::app
