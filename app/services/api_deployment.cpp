#include "app/services/api_deployment.h"

namespace tolvan::services {

ApiDeployment& ApiDeployment::current() {
  static ApiDeployment deployment;
  return deployment;
}

}  // namespace tolvan::services
