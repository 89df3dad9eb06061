#include "core/tunnel/local_router.h"

namespace orvix::tunnel {

namespace ns = tolvan::netstack;

const std::array<ns::Subnet, 4>& localPrefixes() {
  static const std::array<ns::Subnet, 4> prefixes = {
      ns::Subnet{ns::Address::v4(10, 0, 0, 0), 8}, ns::Subnet{ns::Address::v4(172, 16, 0, 0), 12},
      ns::Subnet{ns::Address::v4(192, 168, 0, 0), 16},
      ns::Subnet{ns::Address::v4(169, 254, 0, 0), 16}};
  return prefixes;
}

const ns::Subnet& tunnelPrefix() {
  static const ns::Subnet prefix{ns::Address::v4(10, 203, 0, 0), 24};
  return prefix;
}

bool isLocalAddress(const ns::Address& address) {
  ns::Address a = address;
  if (a.isV6()) {
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(std::begin(mapped), std::end(mapped), a.data())) {
      return false;
    }
    a = ns::Address(a.bytes().subspan(12));
  }
  if (!a.isV4() || tunnelPrefix().contains(a)) {
    return false;
  }
  for (const auto& prefix : localPrefixes()) {
    if (prefix.contains(a)) {
      return true;
    }
  }
  return false;
}

Error errLocalDial(const Error& err) {
  return Error::Wrap("local network: " + err.message(), err);
}

bool localNetRouter::covers(std::string_view address) const {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto parsed = ns::Address::parse(host);
  return parsed && isLocalAddress(*parsed);
}

localNetRouter::dialed localNetRouter::dial(const Context& ctx, std::string_view network,
                                            std::string_view address, const TunnelDial&) {
  if (!covers(address) || !direct_ || source_ == nullptr || !source_->LocalNetworkUp()) {
    return {};
  }
  auto conn = direct_->DialContext(ctx, network, address);
  if (!conn) {
    return {nullptr, true, errLocalDial(conn.error())};
  }
  return {conn.value(), true, Error()};
}

localNetRouterPtr newLocalNetRouter(LocalNetwork* source, std::shared_ptr<Dialer> physical) {
  return std::make_shared<localNetRouter>(source, std::move(physical));
}

}  // namespace orvix::tunnel
