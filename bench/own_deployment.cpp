// Linked into every benchmark that links the app's services (see
// CMakeLists.txt): the tests' own deployment is in force before main, so that
// nothing a benchmark measures sends anything beyond this machine, and no
// benchmark can forget it.

#include "tests/app/support/own_deployment.h"

namespace {

const bool applied = [] {
  tolvan::services::ApiDeployment::current() = tolvan::test::ownDeployment();
  return true;
}();

}  // namespace
