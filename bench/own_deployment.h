#pragma once

// A benchmark that builds the app's pages in process points the app's
// services at a deployment of its own, so that nothing it measures sends
// anything beyond this machine: the API and the web site at a loopback port
// that nobody listens on (each request is refused at once, as when offline).
// Call it after the application object exists and before the first page.

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <cstdio>
#include <cstdlib>

#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"

namespace tolvan::bench {

inline void useOwnDeployment() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) {
    std::fprintf(stderr, "no loopback port for the benchmark's own deployment\n");
    std::exit(1);
  }
  const QString base = QStringLiteral("https://127.0.0.1:%1").arg(probe.serverPort());
  probe.close();
  services::ApiDeployment& deployment = services::ApiDeployment::current();
  deployment.baseOverride = QStringList{base + QStringLiteral("/api")};
  deployment.siteOverride = QStringList{base};
  services::ApiEndpoint::resetForTesting();
}

}  // namespace tolvan::bench
