#pragma once

// Local DNS overrides: domains the user has always resolved by resolvers on
// the local network (at most 16 rules, each a domain and one to three
// private IPv4 resolvers), given at a start as the feature text's
// "local_dns". A question under such a domain never reaches the tunnel's
// DNS service; when the rule's resolvers cannot answer, the client gets
// SERVFAIL.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/profile.h"
#include "core/tunnel/local_router.h"

namespace orvix::tunnel {

inline constexpr std::size_t kMaxLocalDNSRulesText = 16384;
inline constexpr std::size_t kMaxLocalDNSRules = 16;

// The rules of a "local_dns" text, domains normalised; empty text and null
// give none.
Result<std::vector<localDNSRule>> parseLocalDNSOverrides(std::string_view text);

// The host's source with the rules added.
class configuredLocalNetwork : public LocalNetwork, public LocalDNSOverridesSource {
 public:
  configuredLocalNetwork(LocalNetwork* source, std::string rules)
      : source_(source), rules_(std::move(rules)) {}
  std::string LocalDNSServers() override { return source_->LocalDNSServers(); }
  std::string LocalDNSSuffixes() override { return source_->LocalDNSSuffixes(); }
  bool LocalNetworkUp() override { return source_->LocalNetworkUp(); }
  std::string LocalDNSOverrides() override { return rules_; }

 private:
  LocalNetwork* const source_;
  const std::string rules_;
};

// A device id of 32 characters that, lower-cased, begins with "c0b0c0b0".
bool splitCompanyDevice(std::string_view deviceID);

// The tunnel's router with the grant's overrides; none (and no error) when
// the host tells no local network, for free profiles and company devices.
// Invalid rules fail the start with their error.
Result<localNetRouterPtr> configuredLocalRouter(SocketProtector* source,
                                                std::shared_ptr<Dialer> physical,
                                                std::string_view grant,
                                                const protocol::Profile& profile);

}  // namespace orvix::tunnel
