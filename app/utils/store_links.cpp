/*
 * Builds store page addresses from one shared settings object, read on each call, so changes made
 * through storeLinkSettings() apply to later links.
 */
#include "app/utils/store_links.h"

namespace tolvan::app {

StoreLinkSettings& storeLinkSettings() {
  static StoreLinkSettings settings;
  return settings;
}

QString storePageUriForPlatform(bool apple) {
  const StoreLinkSettings& s = storeLinkSettings();
  if (apple) return QStringLiteral("https://%1/app/%2").arg(s.appleHost, s.appleAppId);
  return QStringLiteral("https://%1/store/apps/details?id=%2").arg(s.googleHost, s.googlePackage);
}

}  // namespace tolvan::app
