/*
 * Reads the tests' deployment file once per process and copies that cached result back into force
 * on each restore.
 */
#include "tests/app/support/own_deployment.h"

#include <cstdio>
#include <cstdlib>

#include "app/services/api_endpoint.h"
#include "app/services/site_endpoint.h"
#include "tests/support/own_deployment_file.h"

namespace tolvan::test {

const services::ApiDeployment& ownDeployment() {
  static const services::ApiDeployment own = [] {
    QString error;
    const auto d = services::ApiDeployment::read(ownDeploymentFile(),
                                                 services::ApiDeployment::load(QString()), &error);
    if (!d) {
      // Going on without it would run the tests on some other deployment, so the whole program
      // stops here.
      std::fprintf(stderr, "the tests' own deployment does not read: %s\n", qPrintable(error));
      std::abort();
    }
    return *d;
  }();
  return own;
}

void restoreOwnDeployment() {
  // Assigned before the resets, so that a choice made after them finds it in place.
  services::ApiDeployment::current() = ownDeployment();
  services::ApiEndpoint::resetForTesting();
  services::SiteEndpoint::resetForTesting();
}

}  // namespace tolvan::test
