// The built-in sets of domains that the split-tunnelling rule form adds at once.

#pragma once

#include <string>
#include <vector>

namespace tolvan::models {

struct SplitTunnelPreset {
  std::string id;
  std::string nameKey;  // translation keys
  std::string descriptionKey;
  std::vector<std::string> domains;  // bare domains, as typed into the rule form
};

// "streaming", "social_media", "banking_finance", in this order.
const std::vector<SplitTunnelPreset>& splitTunnelPresets();
const SplitTunnelPreset* findSplitTunnelPreset(const std::string& id);

}  // namespace tolvan::models
