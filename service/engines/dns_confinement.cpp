/*
 * Builds the port 53 filters for one tunnel inside a single transaction and hands the caller the
 * session that owns them. Both address families get the same permit and block set, followed by an
 * optional permit for the service's own sockets and an optional redirect to the tunnel's server.
 * One `failed` flag runs through all the steps, so a required filter that fails prevents the
 * commit.
 */
#include "service/engines/dns_confinement.h"

#include <string>

#include "service/netctl/interface_dns.h"

namespace tolvan::service {

// `log` must hold a function: it is called unchecked when the local names permit fails. A null
// result does not say which step failed.
std::unique_ptr<filter::Session> OpenDnsConfinement(
    filter::Engine& engine, Luid tunnel, const std::function<void(std::string_view)>& log,
    const netcfg::IpBytes& redirectTo) {
  // Without an adapter there is nothing to permit DNS through, so no session is opened.
  if (tunnel == 0) return nullptr;
  int error = 0;
  auto session = engine.open(error);
  if (!session) return nullptr;
  bool failed = session->begin() != 0;
  for (const filter::Layer layer : {filter::Layer::kConnectV4, filter::Layer::kConnectV6}) {
    filter::Conditions throughTunnel;
    throughTunnel.remotePort = 53;
    throughTunnel.interfaceIndex = static_cast<uint32_t>(tunnel);
    filter::Conditions onLoopback;
    onLoopback.remotePort = 53;
    onLoopback.loopback = true;
    filter::Conditions anyDns;
    anyDns.remotePort = 53;
    // The block matches the whole of port 53, including what the two permits match, so the permits
    // carry 15 and the block 14.
    const filter::Filter filters[] = {
        {"TolvanVPN ORVIX: DNS through the tunnel", layer, filter::Action::kPermit, 15,
         throughTunnel},
        {"TolvanVPN ORVIX: local DNS on loopback", layer, filter::Action::kPermit, 15, onLoopback},
        {"TolvanVPN ORVIX: no DNS around the tunnel", layer, filter::Action::kBlock, 14, anyDns},
    };
    // After the first failure `!failed` short-circuits and no further filter is added.
    for (const auto& f : filters) failed = (!failed && session->add(f) != 0) || failed;
    if (layer == filter::Layer::kConnectV4 && !failed) {
      // The service's own queries to a resolver on the local network.
      filter::Conditions localNames;
      localNames.remotePort = 53;
      localNames.app = filter::AppId{filter::AppId::Kind::kMark, filter::kServiceSocketMark, {}, 0};
      for (const char* range :
           {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16"}) {
        netcfg::IpBytes address;
        uint8_t length = 0;
        if (ParseIPv4Prefix(range, address, length)) localNames.remote.push_back({address, length});
      }
      // This permit is optional: its failure is logged but leaves `failed` alone, so the
      // confinement still goes in without it.
      if (const int code = session->add({"TolvanVPN ORVIX: local names to the local resolver",
                                         layer, filter::Action::kPermit, 15, localNames});
          code != 0)
        log("WARNING: local network DNS permit not installed (" + std::to_string(code) + ")");
    }
  }
  if (!failed && !redirectTo.empty()) {
    failed = AddDnsRedirectFilters(*session, redirectTo, "TolvanVPN tunnel DNS") != 0;
    // A redirected query still seems to leave by the interface its first
    // route chose, beside the tunnel.
    filter::Conditions redirected;
    redirected.remotePort = 53;
    redirected.redirected = true;
    // The prefix covers exactly one server: 4 bytes give /32 and 16 bytes give /128.
    redirected.remote = {{redirectTo, static_cast<uint8_t>(redirectTo.size() * 8)}};
    failed = failed || session->add({"TolvanVPN ORVIX: DNS redirected to the tunnel's server",
                                     redirectTo.size() == 4 ? filter::Layer::kConnectV4
                                                            : filter::Layer::kConnectV6,
                                     filter::Action::kPermit, 15, redirected}) != 0;
  }
  if (failed || session->commit() != 0) return nullptr;
  return session;
}

}  // namespace tolvan::service
