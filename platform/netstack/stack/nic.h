#pragma once

// One interface of the stack: its link, its modes, its addresses and its
// counters. Fixed once created; the per-packet path reads it without a lock.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/netstack/link/channel_endpoint.h"
#include "platform/netstack/stack/address.h"
#include "platform/netstack/stack/counters.h"
#include "platform/netstack/stack/read_mostly.h"

namespace tolvan::netstack {

struct Nic {
  uint32_t id = 0;
  std::shared_ptr<ChannelEndpoint> link;
  std::atomic<bool> promiscuous{false};
  std::atomic<bool> spoofing{false};
  ReadMostly<std::vector<Subnet>> addresses;  // each with the prefix of its subnet
  NicCounters counters;

  // Whether a packet to `dst` is for this interface.
  bool accepts(const Address& dst) const { return promiscuous.load() || hasAddress(dst); }
  bool hasAddress(const Address& a) const {
    return addresses.read([&](const std::vector<Subnet>& list) {
      return std::any_of(list.begin(), list.end(), [&](const Subnet& s) { return s.address == a; });
    });
  }
  // isUnicast against this interface's subnets.
  bool isUnicast(const Address& a) const {
    return addresses.read(
        [&](const std::vector<Subnet>& list) { return netstack::isUnicast(a, list); });
  }
  // Queues one outbound packet on the link; false (and counted) when the
  // link refused it. `segment`: as ChannelEndpoint::writePacket.
  bool queue(std::vector<uint8_t>&& packet, uint16_t segment = 0) {
    if (!link->writePacket(std::move(packet), segment)) {
      bump(counters.txDrops);
      return false;
    }
    bump(counters.txPackets);
    return true;
  }
};

}  // namespace tolvan::netstack
