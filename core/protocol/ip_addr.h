#pragma once

// IP address literals: strict parsing (dotted decimal without leading zeros,
// IPv6 text with an optional embedded IPv4 tail and zone), RFC 5952 text, and
// the address classes the profile checks and the split matcher need.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvix::protocol {

class IPAddr {
 public:
  static IPAddr From4(std::span<const uint8_t, 4> bytes);
  static IPAddr From16(std::span<const uint8_t, 16> bytes);
  // Parses an IPv4 or IPv6 literal; a zone suffix ("%eth0") is kept. Returns
  // nothing for anything else, host names included.
  static std::optional<IPAddr> Parse(std::string_view text);

  bool is4() const { return is4_; }
  bool is6() const { return !is4_; }
  bool is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address; otherwise itself.
  IPAddr unmap() const;
  const std::string& zone() const { return zone_; }
  IPAddr withoutZone() const;
  int bitLen() const { return is4_ ? 32 : 128; }
  // 4 bytes for IPv4, 16 for IPv6, network order.
  std::span<const uint8_t> bytes() const { return {bytes_.data(), is4_ ? 4u : 16u}; }

  bool isUnspecified() const;
  bool isLoopback() const;
  bool isMulticast() const;
  bool isLinkLocalUnicast() const;
  // RFC 1918 and fc00::/7.
  bool isPrivate() const;
  // Not unspecified, broadcast, loopback, multicast or link-local; private
  // ranges count as global unicast. Mapped addresses are judged as IPv4.
  bool isGlobalUnicast() const;

  // Dotted decimal, or RFC 5952 text with the zone after "%".
  std::string String() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;

 private:
  bool is4_ = true;
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

}  // namespace orvix::protocol
