#pragma once

// Flow destinations: the `Endpoint` record, its host:port text form and the
// binary form carried as the whole payload of the flow-opening frames.
//
// Binary form: kind byte, body, 16-bit big-endian port. Kinds:
//   1 IPv4 (4)            2 IPv6 (16)           3 name (len, name)
//   4 the node's DNS service (port 53)
//   5/6 ICMP echo to IPv4/IPv6 (port 1)
//   7/8 IPv4/IPv6 routed by name (len >= 1, domain, address)
//   9/10 ICMP echo as 7/8 (port 1)
//   11/12 IPv4/IPv6 with exit hint (len, domain, hint len, digits, address)

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/error.h"

namespace orvix::protocol {

// Sizes of the binary form, shared by protocol v1 and v2. The longest is
// kind 12 with a 253-byte routing domain and an 18-digit hint; a v1 open
// frame carries less (kMaxV1EndpointSize in frame.h).
inline constexpr size_t kMinEndpointSize = 3;
inline constexpr size_t kMaxEndpointSize = 1 + 1 + 253 + 1 + 18 + 16 + 2;
static_assert(kMaxEndpointSize == 292);

struct Endpoint {
  std::string RoutingDomain;
  std::string Host;
  uint16_t Port = 0;
  bool DNSService = false;
  bool ICMPEcho = false;
  std::string ExitHint;

  // "dns-service:53", "icmp:<host>", or host:port (IPv6 in brackets).
  std::string String() const;
  Result<std::vector<uint8_t>> MarshalBinary() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Parses host:port text; the endpoint must also have a binary form.
Result<Endpoint> ParseEndpoint(std::string_view address);
Result<Endpoint> DecodeEndpoint(std::span<const uint8_t> data);

// 1 to 253 characters of dot-separated labels of 1 to 63 letters, digits and
// hyphens, no label beginning or ending with a hyphen.
bool validDomain(std::string_view name);

// Splits host:port text, an IPv6 host in square brackets.
Error SplitHostPort(std::string_view address, std::string& host, std::string& port);
// host:port with the host in square brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace orvix::protocol
