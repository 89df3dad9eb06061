#pragma once

// The stack's two protocol layers. A network protocol (IPv4, IPv6) checks
// one inbound packet, reassembles fragments and hands the transport
// payload to the stack's TransportDispatcher, which picks the transport
// protocol (TCP, UDP) by number; outbound, it writes its header in front
// of a transport packet and fragments what the link cannot take whole.
// The stack owns one instance of each and calls them from any thread:
// they keep no per-packet lock of their own.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/netstack/stack/address.h"
#include "platform/netstack/stack/error.h"
#include "platform/netstack/stack/nic.h"
#include "platform/netstack/stack/packet.h"

namespace tolvan::netstack {

class FragmentReassembler;

// Where network protocols deliver: the stack.
class TransportDispatcher {
 public:
  virtual ~TransportDispatcher() = default;
  // One transport packet that passed the network layer's checks; `view`
  // is valid during the call.
  virtual void deliverTransportPacket(Nic& nic, const NetworkView& view) = 0;
};

class NetworkProtocol {
 public:
  virtual ~NetworkProtocol() = default;
  virtual uint8_t version() const = 0;  // the IP version nibble it handles
  // Below it the protocol cannot work on a link (its minimum MTU).
  virtual uint32_t minimumMtu() const = 0;
  // One inbound packet of this version, as the link delivered it.
  virtual void handlePacket(Nic& nic, std::span<const uint8_t> packet, bool checksumVerified) = 0;
  // Sends a transport packet laid out after this protocol's header room.
  // `segment`: the payload bytes per segment of a TCP packet that the link
  // takes beyond its MTU (the connection's MSS), 0 when unknown.
  virtual Error writePacket(Nic& nic, std::vector<uint8_t>&& packet, const Address& src,
                            const Address& dst, uint8_t protocol, uint16_t segment) = 0;
  virtual FragmentReassembler& fragments() = 0;
};

class TransportProtocol {
 public:
  virtual ~TransportProtocol() = default;
  virtual uint8_t number() const = 0;  // the IP protocol number it handles
  // Connections only: packets to a broadcast or multicast address are
  // dropped before they reach it.
  virtual bool unicastOnly() const = 0;
  // One packet for this protocol, addressed to the stack from a source
  // that names one host.
  virtual void handlePacket(Nic& nic, const NetworkView& view) = 0;
};

}  // namespace tolvan::netstack
