#include "platform/netstack/stack/address.h"

#include <arpa/inet.h>

namespace tolvan::netstack {

std::optional<Address> Address::parse(std::string_view text) {
  std::string s(text);
  uint8_t raw[16];
  if (inet_pton(AF_INET, s.c_str(), raw) == 1) return Address(std::span<const uint8_t>(raw, 4));
  if (inet_pton(AF_INET6, s.c_str(), raw) == 1) return Address(std::span<const uint8_t>(raw, 16));
  return std::nullopt;
}

std::string Address::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (size_ == 4) inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
  if (size_ == 16) inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

bool Subnet::contains(const Address& a) const {
  if (a.size() != address.size()) return false;
  int bits = prefixLength;
  for (size_t i = 0; i < a.size() && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a.data()[i] & mask) != (address.data()[i] & mask)) return false;
  }
  return true;
}

bool Subnet::isBroadcast(const Address& a) const {
  if (!a.isV4() || !address.isV4() || prefixLength < 1 || prefixLength > 30 || !contains(a))
    return false;
  bool ones = true, zeros = true;
  int host = 32 - prefixLength;
  for (int i = 3; i >= 0 && host > 0; --i, host -= 8) {
    const uint8_t mask = host >= 8 ? 0xff : static_cast<uint8_t>((1u << host) - 1);
    ones = ones && (a.data()[i] & mask) == mask;
    zeros = zeros && (a.data()[i] & mask) == 0;
  }
  return ones || zeros;
}

bool isLoopback(const Address& a) {
  if (a.isV4()) return a.data()[0] == 127;
  if (!a.isV6()) return false;
  for (size_t i = 0; i < 15; ++i)
    if (a.data()[i] != 0) return false;
  return a.data()[15] == 1;
}

bool isUnicast(const Address& a, std::span<const Subnet> localSubnets) {
  const uint8_t* b = a.data();
  if (a.isV4()) {
    const bool zero = (b[0] | b[1] | b[2] | b[3]) == 0;
    const bool limitedBroadcast = (b[0] & b[1] & b[2] & b[3]) == 0xff;
    const bool multicast = (b[0] & 0xf0) == 0xe0;
    if (zero || limitedBroadcast || multicast) return false;
    for (const Subnet& s : localSubnets)
      if (s.isBroadcast(a)) return false;
    return true;
  }
  if (a.isV6()) {
    if (b[0] == 0xff) return false;  // multicast
    for (size_t i = 0; i < 16; ++i)
      if (b[i] != 0) return true;
    return false;  // unspecified
  }
  return false;
}

}  // namespace tolvan::netstack
