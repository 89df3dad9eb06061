// Feeds arbitrary text to the readers of user and server texts that split
// tunnelling uses: a relay rule target and a proxy share link. A target that
// passes the check must pass it again unchanged; a share link either fails
// with ShareLinkError or gives a proxy outbound that encodes as JSON.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/models/relay_routing_rule.h"
#include "app/services/vpn_protocol/share_link_parser.h"

using tolvan::models::RelayRoutingRuleValidator;
using tolvan::vpn::ShareLinkError;
using tolvan::vpn::ShareLinkParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const auto checked = RelayRoutingRuleValidator::validate(text);
  if (checked.ok) {
    if (!checked.normalized || checked.normalized->empty() || !checked.targetType) std::abort();
    const auto again = RelayRoutingRuleValidator::validate(*checked.normalized);
    if (!again.ok || again.normalized != checked.normalized ||
        again.targetType != checked.targetType) {
      std::abort();
    }
  } else if (checked.errorKey.empty()) {
    std::abort();
  }

  try {
    const auto config = ShareLinkParser::fullConfig(text);
    const auto& proxy = config.at("outbounds").at(0);
    if (proxy.at("tag") != "proxy") std::abort();
    (void)config.dump();
  } catch (const ShareLinkError&) {
  }
  return 0;
}
