#pragma once

// Gives the account operations of the API client what they need of the
// layers above it: the sign-up's install attribution, the connection
// manager's forgetting at sign-out, and the services that keep fields of
// the account record.

namespace tolvan::app {

void installAccountNeighbours();

}  // namespace tolvan::app
