/*
 * Holds the built-in domain presets and finds one by its id. The list is a function-local static,
 * built once on first use and kept until the program ends, so references and pointers to it stay
 * valid in between.
 */
#include "app/models/split_tunnel_preset.h"

namespace tolvan::models {

const std::vector<SplitTunnelPreset>& splitTunnelPresets() {
  static const std::vector<SplitTunnelPreset> presets{
      {"streaming",
       "split_tunnel_preset_streaming_name",
       "split_tunnel_preset_streaming_description",
       {"netflix.com", "youtube.com", "twitch.tv", "hulu.com", "disneyplus.com"}},
      {"social_media",
       "split_tunnel_preset_social_media_name",
       "split_tunnel_preset_social_media_description",
       {"facebook.com", "instagram.com", "x.com", "telegram.org", "whatsapp.com"}},
      {"banking_finance",
       "split_tunnel_preset_banking_name",
       "split_tunnel_preset_banking_description",
       {"paypal.com", "stripe.com", "wise.com", "revolut.com", "visa.com"}},
  };
  return presets;
}

// The id must match exactly, case included, and an unknown one gives null. The pointer refers into
// the shared list, so the caller must not delete it.
const SplitTunnelPreset* findSplitTunnelPreset(const std::string& id) {
  for (const SplitTunnelPreset& preset : splitTunnelPresets()) {
    if (preset.id == id) return &preset;
  }
  return nullptr;
}

}  // namespace tolvan::models
