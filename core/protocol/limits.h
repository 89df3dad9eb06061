#pragma once

// The session limits that a v1 handshake exchanges: the client proposes them
// in Hello, the node selects them in Settings, and the client checks that the
// selection narrows its proposal.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/error.h"
#include "core/protocol/strict_json.h"

namespace orvix::protocol {

inline constexpr std::string_view kProtocolName = "tolvan-orvix";

namespace feature {
inline constexpr std::string_view TCP = "tcp";
inline constexpr std::string_view UDP = "udp";
inline constexpr std::string_view IPv6 = "ipv6";
inline constexpr std::string_view RoutedICMP = "routed-icmp";
inline constexpr std::string_view ExitHint = "exit-hint-v1";
inline constexpr std::string_view CarrierResume = "carrier-resume-v1";
inline constexpr std::string_view InitialCredit64K = "initial-credit-64k";
}  // namespace feature

struct Limits {
  std::string resume_id;
  int64_t routing_revision = 0;
  std::string protocol;
  uint32_t major = 0;
  uint32_t minor = 0;
  std::vector<std::string> features;
  std::vector<std::string> required_features;
  uint32_t max_payload = 0;
  uint32_t max_tcp_data = 0;
  uint32_t max_datagram = 0;
  uint32_t max_flows = 0;
  uint32_t connection_window = 0;
  uint32_t stream_window = 0;
  uint32_t max_stream_window = 0;
  std::string session_id;
  uint32_t udp_idle_ms = 0;
  uint32_t idle_ping_ms = 0;

  bool hasFeature(std::string_view name) const;
  // Checks the rules in their fixed order; the error is the Code of the first
  // rule broken.
  Error Validate(bool settings) const;
  // Compact JSON, keys in declaration order, empty optional keys left out.
  std::string MarshalJSON() const;

  friend bool operator==(const Limits&, const Limits&) = default;
};

Error decodeValue(const Json& j, Limits& out);

// The client's proposal when none is given.
Limits defaultLimits();

// Parses a Hello (settings false) or Settings (settings true) payload.
Result<Limits> parseLimits(std::string_view data, bool settings);

// The client's check of the node's selection against its proposal.
Error validateSelected(const Limits& proposal, const Limits& selected);

// The list rules shared with the profile: at most 16 names of 1 to 32
// characters from a-z, 0-9 and "-", none twice.
bool validFeatureList(const std::vector<std::string>& names);

// Exactly 32 lower-case hex digits.
bool isLowerHex32(std::string_view text);

}  // namespace orvix::protocol
