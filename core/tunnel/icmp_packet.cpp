/*
 * Converts between raw IP packets and ICMP echo messages by fixed byte offsets, without keeping
 * state. parseEchoRequest checks lengths before it reads the bytes they cover and returns a view
 * into the caller's packet, which must outlive the result. buildEchoReply returns a packet of its
 * own, empty when it does not accept the message.
 */
#include "core/tunnel/icmp_packet.h"

#include "platform/netstack/header/checksum.h"

namespace orvix::tunnel {

namespace ns = tolvan::netstack;

namespace {

bool globalUnicast(const ns::Address& a) {
  if (!ns::isUnicast(a)) {
    return false;
  }
  const std::uint8_t* b = a.data();
  if (a.isV4()) {
    return b[0] != 127 && !(b[0] == 169 && b[1] == 254);
  }
  bool loopback = b[15] == 1;
  for (int i = 0; i < 15; ++i) {
    loopback = loopback && b[i] == 0;
  }
  // The mask keeps the top two bits of the second byte: 0xfe 0xbf is link-local (0xbf & 0xc0 is
  // 0x80), 0xfe 0xc0 is not.
  return !loopback && !(b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::optional<EchoRequest> parseEchoRequest(std::span<const std::uint8_t> packet) {
  if (packet.empty()) {
    return std::nullopt;
  }
  EchoRequest r;
  const int version = packet[0] >> 4;
  if (version == 4) {
    // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes. The 8 bytes
    // asked for beyond that hold the echo header, which the identifier read at the end relies on.
    const std::size_t hl = std::size_t{packet[0] & 0x0fu} * 4;
    if (hl < 20 || packet.size() < hl + 8 || packet[9] != 1) {
      return std::nullopt;
    }
    const std::uint16_t frag = static_cast<std::uint16_t>((packet[6] << 8) | packet[7]);
    // 0x3fff covers the more-fragments bit and the 13-bit offset, so a packet with only
    // don't-fragment (0x4000) set passes.
    if ((frag & 0x3fff) != 0 || packet[hl] != 8 || packet[hl + 1] != 0) {
      return std::nullopt;
    }
    r.source = ns::Address(packet.subspan(12, 4));
    r.destination = ns::Address(packet.subspan(16, 4));
    r.message = packet.subspan(hl);
  } else if (version == 6) {
    if (packet.size() < 48 || packet[6] != 58 || packet[40] != 128 || packet[41] != 0) {
      return std::nullopt;
    }
    r.source = ns::Address(packet.subspan(8, 16));
    r.destination = ns::Address(packet.subspan(24, 16));
    r.message = packet.subspan(40);
  } else {
    return std::nullopt;
  }
  if (!globalUnicast(r.destination) || r.message.size() > kIcmpMaxPayload) {
    return std::nullopt;
  }
  r.id = static_cast<std::uint16_t>((r.message[4] << 8) | r.message[5]);
  return r;
}

std::vector<std::uint8_t> buildEchoReply(const ns::Address& peer, const ns::Address& local,
                                         std::span<const std::uint8_t> message) {
  namespace h = ns::header;
  std::vector<std::uint8_t> packet;
  // The upper bound leaves room for the larger, 40-byte header, so the 16-bit length fields cannot
  // overflow.
  if (message.size() < 8 || message.size() > 65535 - 40) {
    return packet;
  }
  if (peer.isV4()) {
    if (message[0] != 0) {
      return packet;
    }
    packet.assign(20 + message.size(), 0);
    packet[0] = 0x45;
    put16(&packet[2], static_cast<std::uint16_t>(packet.size()));
    packet[8] = 64;
    packet[9] = 1;
    std::copy(peer.bytes().begin(), peer.bytes().end(), &packet[12]);
    std::copy(local.bytes().begin(), local.bytes().end(), &packet[16]);
    // Summed once the other header fields are set and while bytes 10 and 11 are still zero.
    put16(&packet[10], h::checksum({packet.data(), 20}));
    std::copy(message.begin(), message.end(), packet.begin() + 20);
    packet[22] = packet[23] = 0;
    put16(&packet[22], h::checksum({packet.data() + 20, message.size()}));
    return packet;
  }
  if (message[0] != 129) {
    return packet;
  }
  packet.assign(40 + message.size(), 0);
  packet[0] = 0x60;
  put16(&packet[4], static_cast<std::uint16_t>(message.size()));
  packet[6] = 58;
  packet[7] = 64;
  std::copy(peer.bytes().begin(), peer.bytes().end(), &packet[8]);
  std::copy(local.bytes().begin(), local.bytes().end(), &packet[24]);
  std::copy(message.begin(), message.end(), packet.begin() + 40);
  packet[42] = packet[43] = 0;
  // ICMPv6 also sums a pseudo-header with both addresses, so the sum is folded and inverted here.
  const std::uint64_t sum =
      h::pseudoHeaderSum(peer, local, 58, static_cast<std::uint32_t>(message.size()));
  put16(&packet[42], static_cast<std::uint16_t>(~h::checksumFold(
                         h::checksumAdd(sum, {packet.data() + 40, message.size()}))));
  return packet;
}

}  // namespace orvix::tunnel
