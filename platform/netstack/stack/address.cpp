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

}  // namespace tolvan::netstack
