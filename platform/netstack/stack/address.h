#pragma once

// Network addresses and the four-tuple that names a transport endpoint.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/netstack/stack/keyed_hash.h"

namespace tolvan::netstack {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address; the empty address has size 0.
class Address {
 public:
  Address() = default;
  explicit Address(std::span<const uint8_t> raw) {
    size_ = raw.size() == 4 || raw.size() == 16 ? static_cast<uint8_t>(raw.size()) : 0;
    std::memcpy(bytes_.data(), raw.data(), size_);
  }
  static Address v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t raw[4] = {a, b, c, d};
    return Address(raw);
  }
  // Parses dotted decimal or IPv6 text; nullopt when it is neither.
  static std::optional<Address> parse(std::string_view text);

  size_t size() const { return size_; }
  bool isV4() const { return size_ == 4; }
  bool isV6() const { return size_ == 16; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }
  const uint8_t* data() const { return bytes_.data(); }
  // Dotted decimal, or the compressed IPv6 form.
  std::string toString() const;

  friend bool operator==(const Address& a, const Address& b) {
    return a.size_ == b.size_ && std::memcmp(a.bytes_.data(), b.bytes_.data(), a.size_) == 0;
  }

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t size_ = 0;
};

// A prefix for the route table.
struct Subnet {
  Address address;
  int prefixLength = 0;
  bool contains(const Address& a) const;
  // The directed broadcast of an IPv4 subnet that has one (prefix below 31),
  // or its network address, the old form of the same broadcast.
  bool isBroadcast(const Address& a) const;
};

// Names one transport endpoint. In the forwarders' requests the local side
// is the destination the peer asked for and the remote side is the peer.
struct TransportEndpointId {
  uint16_t localPort = 0;
  Address localAddress;
  uint16_t remotePort = 0;
  Address remoteAddress;
  friend bool operator==(const TransportEndpointId&, const TransportEndpointId&) = default;
};

// Keyed, so that peers, who choose the ports and often the addresses,
// cannot steer many endpoints into one bucket. Each stack keys its tables
// with a key of its own; a default-constructed hash uses the process's.
struct TransportEndpointIdHash {
  HashKey key = HashKey::process();
  size_t operator()(const TransportEndpointId& id) const {
    return static_cast<size_t>(KeyedHash(key)
                                   .add(id.localAddress.bytes())
                                   .add(id.remoteAddress.bytes())
                                   .add(id.localPort)
                                   .add(id.remotePort)
                                   .finish());
  }
};

// Whether `a` names one host: not the unspecified address, a broadcast
// (limited, or the directed broadcast of one of `localSubnets`) or a
// multicast group. Only such a source may get an answer (RFC 1122
// 3.2.1.3), and TCP takes no other destination (4.2.3.10).
bool isUnicast(const Address& a, std::span<const Subnet> localSubnets = {});
// 127.0.0.0/8 or ::1: never a source that arrives over a link (RFC 1122
// 3.2.1.3), so never one to answer.
bool isLoopback(const Address& a);

}  // namespace tolvan::netstack
