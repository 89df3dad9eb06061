#pragma once

// The deployment every test program and benchmark that links the app's
// services runs on (tests get it back at the end of every suite): the
// built-in one under the tests' own deployment file
// (tests/support/own_deployment_file.h), whose requests are refused on
// loopback.
//
// A test that points the app at its own servers puts this back when it ends
// (ApiBaseOverride does), instead of clearing the bases, which would bring
// back the shipped hosts.

#include "app/services/api_deployment.h"

namespace tolvan::test {

const services::ApiDeployment& ownDeployment();
// Puts ownDeployment() in force and forgets the endpoints' choices.
void restoreOwnDeployment();

}  // namespace tolvan::test
