#pragma once

// The service's own web-site hosts, which links may name: the product site
// and the core site, bare and with "www.".

#include <QString>

#include "app/services/api_deployment.h"

namespace tolvan::app {

inline bool isWebSiteHost(const QString& lowerHost) {
  const auto& d = services::ApiDeployment::current();
  for (const QString& site : {d.siteHost, d.coreWebDomain}) {
    if (site.isEmpty()) continue;
    if (lowerHost == site.toLower() || lowerHost == QStringLiteral("www.") + site.toLower())
      return true;
  }
  return false;
}

}  // namespace tolvan::app
