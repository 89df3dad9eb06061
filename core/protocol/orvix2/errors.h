#pragma once

// What the rest of the core needs of protocol v2 before v2 itself is built:
// its "node does not offer v2" error and its pipelined-login refusal flag.

#include "core/context/error.h"

namespace orvix::orvix2 {

// The node offers no protocol v2; compared by identity, also when wrapped.
extern const Error ErrUnsupported;

// Process-wide: a node refused pipelined public-key authentication on a v2
// carrier. Never cleared.
bool pipelinedRefused();
void notePipelinedRefused();

}  // namespace orvix::orvix2
