#pragma once

// The learned hybrid policy's folder: where the per-network policy files are
// kept. Setting it empties the in-memory table of learned networks.

#include <string>

namespace orvix::tunnel {

void SetHybridPolicyDir(const std::string& folder);
std::string HybridPolicyDir();

}  // namespace orvix::tunnel
