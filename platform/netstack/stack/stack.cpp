/*
 * Ties links, network protocols, transport protocols and endpoints together. An inbound packet
 * enters at deliverNetworkPacket, goes to the protocol of its IP version, comes back through
 * deliverTransportPacket for the address checks and ends at the transport protocol; outbound
 * packets leave through sendPacket. Endpoints live in sharded tables that are read without a lock
 * and replaced by a changed copy on each update. optionsMu_ guards options, routes and the
 * creation of interfaces, and closed_ stops both directions and new registrations once close() has
 * begun.
 */
#include "platform/netstack/stack/stack.h"

#include <algorithm>

#include "platform/netstack/header/checksum.h"
#include "platform/netstack/header/ip.h"
#include "platform/netstack/header/udp_icmp.h"
#include "platform/netstack/ipv4/ipv4.h"
#include "platform/netstack/ipv6/ipv6.h"
#include "platform/netstack/tcp/endpoint.h"
#include "platform/netstack/tcp/tcp_protocol.h"
#include "platform/netstack/udp/udp_endpoint.h"
#include "platform/netstack/udp/udp_protocol.h"

namespace tolvan::netstack {

PacketPtr Packet::copyOf(const NetworkView& v) {
  auto p = std::make_shared<Packet>();
  p->nic = v.nic;
  p->src = v.src;
  p->dst = v.dst;
  p->protocol = v.protocol;
  p->bytes.assign(v.packet.begin(), v.packet.end());
  // Kept as an offset because the copy lives at another address. The transport span must therefore
  // lie inside the packet span.
  p->transportOffset = static_cast<size_t>(v.transport.data() - v.packet.data());
  p->transportLength = v.transport.size();
  return p;
}

Stack::Stack(asio::any_io_executor executor, StackOptions options)
    : executor_(std::move(executor)),
      options_(options),
      icmpLimiter_(options.icmpRateLimit, options.icmpBurst) {
  // Gives the still empty tables this stack's hash key. It has to come before any endpoint
  // registers, since each assignment replaces the whole map.
  const TransportEndpointIdHash hash{hashKey_};
  for (auto& s : tcpShards_) s.update([&](auto& map) { map = Table<tcp::TcpEndpoint>(0, hash); });
  for (auto& s : udpShards_) s.update([&](auto& map) { map = Table<udp::UdpEndpoint>(0, hash); });
  addNetworkProtocol_(std::make_unique<Ipv4Protocol>(*this, options.fragmentMemory,
                                                     options.fragmentTimeout, hashKey_));
  addNetworkProtocol_(std::make_unique<Ipv6Protocol>(
      *this, options.fragmentMemory, options.fragmentTimeout, hashKey_, icmpLimiter_));
  addTransportProtocol_(std::make_unique<tcp::TcpProtocol>(*this));
  addTransportProtocol_(std::make_unique<udp::UdpProtocol>(*this));
}

void Stack::addNetworkProtocol_(std::unique_ptr<NetworkProtocol> p) {
  // The version is the index by which deliverNetworkPacket and sendPacket find the protocol.
  const uint8_t v = p->version();
  network_[v] = std::move(p);
}

void Stack::addTransportProtocol_(std::unique_ptr<TransportProtocol> p) {
  const uint8_t n = p->number();
  transport_[n] = std::move(p);
}

Stack::~Stack() {
  close();
}

Error Stack::createNic(uint32_t id, std::shared_ptr<ChannelEndpoint> link) {
  if (id == 0 || id >= kMaxNics || !link) return Error::UnknownNic;
  if (link->mtu() < Ipv4Protocol::kMinimumMtu) return Error::MtuTooSmall;
  // close() sets closed_ under the same lock, so an interface is either in ownedNics_ before that
  // or refused here. That is why close() can walk the list after releasing the lock.
  std::lock_guard lock(optionsMu_);
  if (closed_.load()) return Error::Closed;
  if (nics_[id].load()) return Error::DuplicateNic;
  auto nic = std::make_unique<Nic>();
  nic->id = id;
  nic->link = std::move(link);
  // A packet that arrives after this line but before the pointer is stored finds no interface and
  // is dropped by deliverNetworkPacket.
  nic->link->attach(this, id);
  nics_[id].store(nic.get());
  ownedNics_.push_back(std::move(nic));
  return Error::None;
}

Nic* Stack::nic_(uint32_t id) const {
  return id < kMaxNics ? nics_[id].load() : nullptr;
}

Error Stack::setPromiscuousMode(uint32_t id, bool on) {
  Nic* n = nic_(id);
  if (!n) return Error::UnknownNic;
  n->promiscuous.store(on);
  return Error::None;
}

Error Stack::setSpoofing(uint32_t id, bool on) {
  Nic* n = nic_(id);
  if (!n) return Error::UnknownNic;
  n->spoofing.store(on);
  return Error::None;
}

Error Stack::addAddress(uint32_t id, const Address& a) {
  // A full-length prefix, 4 * 8 = 32 for IPv4 or 16 * 8 = 128 for IPv6, makes a subnet of this one
  // host. An empty address is refused by the overload called here.
  return addAddress(id, Subnet{a, static_cast<int>(a.size() * 8)});
}

Error Stack::addAddress(uint32_t id, const Subnet& a) {
  Nic* n = nic_(id);
  if (!n) return Error::UnknownNic;
  if (a.address.empty() || a.prefixLength < 0 ||
      a.prefixLength > static_cast<int>(a.address.size() * 8))
    return Error::BadAddress;
  // Packets in flight see either the old list or the new one, never a half-changed vector.
  n->addresses.update([&](std::vector<Subnet>& list) { list.push_back(a); });
  return Error::None;
}

void Stack::setRouteTable(std::vector<Route> routes) {
  std::lock_guard lock(optionsMu_);
  routes_ = std::move(routes);
}

std::vector<Route> Stack::routeTable() const {
  std::lock_guard lock(optionsMu_);
  return routes_;
}

Result<uint32_t> Stack::findRoute(const Address& dst) const {
  std::lock_guard lock(optionsMu_);
  const Route* best = nullptr;
  for (const Route& r : routes_)
    if (r.destination.contains(dst) && nic_(r.nic) &&
        (!best || r.destination.prefixLength > best->destination.prefixLength))
      best = &r;
  if (!best) return Error::NoRoute;
  return best->nic;
}

void Stack::setTcpSendBufferRange(BufferRange r) {
  std::lock_guard lock(optionsMu_);
  options_.tcpSendBuffer = r;
}
void Stack::setTcpReceiveBufferRange(BufferRange r) {
  std::lock_guard lock(optionsMu_);
  options_.tcpReceiveBuffer = r;
}
void Stack::setSocketSendBufferRange(BufferRange r) {
  std::lock_guard lock(optionsMu_);
  options_.socketSendBuffer = r;
}
void Stack::setSocketReceiveBufferRange(BufferRange r) {
  std::lock_guard lock(optionsMu_);
  options_.socketReceiveBuffer = r;
}
void Stack::setTcpHandshakeTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(optionsMu_);
  options_.handshakeTimeout = timeout;
}
StackOptions Stack::options() const {
  // Returns a copy, so a caller sees one consistent set of values and no later change to them.
  std::lock_guard lock(optionsMu_);
  return options_;
}

const NicCounters* Stack::nicCounters(uint32_t id) const {
  Nic* n = nic_(id);
  return n ? &n->counters : nullptr;
}
NicCounters* Stack::nicCountersMut(uint32_t id) {
  Nic* n = nic_(id);
  return n ? &n->counters : nullptr;
}
uint32_t Stack::mtu(uint32_t id) const {
  Nic* n = nic_(id);
  return n ? n->link->mtu() : 0;
}
bool Stack::checksumsCutTcp(uint32_t id) const {
  Nic* n = nic_(id);
  // Both offloads are needed: a link that cuts large packets but leaves checksums to the stack
  // does not count.
  return n && n->link->tcpSegmentOffload() != 0 && n->link->tcpChecksumOffload();
}
uint32_t Stack::maxTcpPacket(uint32_t id) const {
  Nic* n = nic_(id);
  // The result is never below the MTU: with an MTU of 1500, an offload size of 0 gives 1500 and
  // one of 65536 gives 65535. An unknown interface gives 0.
  return n ? std::max(n->link->mtu(), std::min<uint32_t>(n->link->tcpSegmentOffload(), 65535)) : 0;
}

void Stack::deliverNetworkPacket(uint32_t id, std::span<const uint8_t> packet, bool verified) {
  Nic* n = nic_(id);
  // The test for an empty packet guards the read of the version nibble below, where a first byte
  // of 0x45 selects entry 4.
  if (!n || closed_.load() || packet.empty()) return;
  bump(n->counters.rxPackets);
  if (NetworkProtocol* p = network_[packet[0] >> 4].get())
    p->handlePacket(*n, packet, verified);
  else
    bump(n->counters.malformed);
}

void Stack::deliverTransportPacket(Nic& nic, const NetworkView& view) {
  if (!nic.accepts(view.dst)) {
    bump(nic.counters.notAddressed);
    return;
  }
  // No connection is made with, and no error sent to, a source that is no
  // single host: a SYN-ACK or ICMP error would go to a whole subnet or a
  // group, or nowhere (RFC 1122 3.2.1.3, 3.2.2, 4.2.3.10).
  if (!nic.isUnicast(view.src) || isLoopback(view.src)) {
    bump(nic.counters.notUnicast);
    return;
  }
  // ICMP and the rest: the stack owes no answer.
  TransportProtocol* p = transport_[view.protocol].get();
  if (!p) return;
  // Tested only now because the rule depends on the protocol: one that is not limited to unicast
  // still gets broadcast and multicast packets.
  if (p->unicastOnly() && !nic.isUnicast(view.dst)) {
    bump(nic.counters.notUnicast);
    return;
  }
  p->handlePacket(nic, view);
}

void Stack::sendResetFor(const NetworkView& net, const header::TcpHeader& seg,
                         size_t payloadLength) {
  // Answering a reset with a reset could keep two hosts sending them to each other without end.
  if (seg.has(header::kTcpRst)) return;
  Nic* n = nic_(net.nic);
  if (!n) return;
  header::TcpHeader r;
  r.srcPort = seg.dstPort;
  r.dstPort = seg.srcPort;
  // The peer accepts a reset only if it fits its own state. A segment with an ACK gets its
  // acknowledgement number back as the sequence number; one without gets an ACK for all it
  // occupied, where SYN and FIN count one each. A bare SYN at 1000 is thus answered with 1001.
  if (seg.has(header::kTcpAck)) {
    r.seq = seg.ack;
    r.flags = header::kTcpRst;
  } else {
    r.ack = seg.seq + static_cast<uint32_t>(payloadLength) + (seg.has(header::kTcpSyn) ? 1 : 0) +
            (seg.has(header::kTcpFin) ? 1 : 0);
    r.flags = header::kTcpRst | header::kTcpAck;
  }
  // The header room in front is left for the network protocol to fill in, so the TCP header starts
  // behind it. Source and destination are swapped from here on, as the reset travels back to the
  // sender.
  const size_t room = headroom(net.src);
  std::vector<uint8_t> pkt(room + header::kTcpMinHeader);
  header::writeTcp(pkt.data() + room, r);
  header::finishTcpChecksum({pkt.data() + room, header::kTcpMinHeader}, net.dst, net.src);
  bump(tcp_.resetsSent);
  bump(n->counters.tcp.resetsSent);
  sendPacket(net.nic, std::move(pkt), net.dst, net.src, header::kProtoTcp);
}

Error Stack::sendPacket(uint32_t id, std::vector<uint8_t>&& packet, const Address& src,
                        const Address& dst, uint8_t protocol, uint16_t segment) {
  Nic* n = nic_(id);
  if (!n) return Error::UnknownNic;
  if (closed_.load()) return Error::Closed;
  if (src.size() != dst.size() || src.empty()) return Error::BadAddress;
  // In promiscuous mode the stack accepts packets for foreign addresses, but replies from such an
  // address pass here only with spoofing on.
  if (!n->spoofing.load() && !n->hasAddress(src)) return Error::BadAddress;
  // The sizes were found equal and not zero above, so the destination alone decides the IP
  // version.
  return network_[dst.isV4() ? 4 : 6]->writePacket(*n, std::move(packet), src, dst, protocol,
                                                   segment);
}

namespace {
template <class Table, class Ep>
std::shared_ptr<Ep> findIn(const Table& shard, const TransportEndpointId& id) {
  // The shared pointer is copied during the read, so the endpoint stays alive for the caller even
  // if it is unregistered right after.
  return shard.read([&](const auto& map) -> std::shared_ptr<Ep> {
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
  });
}
// Checked under the shard's writer lock, which close() also takes after
// setting `closed`: nothing registers behind its back.
template <class Table, class Ep>
bool insertIn(Table& shard, const std::atomic<bool>& closed, const TransportEndpointId& id,
              std::shared_ptr<Ep> ep) {
  // emplace leaves an existing entry alone, so a duplicate id returns false and the first endpoint
  // keeps its place.
  return shard.update(
      [&](auto& map) { return !closed.load() && map.emplace(id, std::move(ep)).second; });
}
template <class Table, class Ep>
void eraseIn(Table& shard, const TransportEndpointId& id, const Ep* ep) {
  // Most erasures find their entry; copying the table for the rest is rare.
  const bool present = shard.read([&](const auto& map) {
    auto it = map.find(id);
    return it != map.end() && it->second.get() == ep;
  });
  if (!present) return;
  shard.update([&](auto& map) {
    // Checked again because the table may have changed since the read. Comparing the pointer keeps
    // a late call for an old endpoint from removing a new one under the same id.
    auto it = map.find(id);
    if (it != map.end() && it->second.get() == ep) map.erase(it);
  });
}
template <class Table, class Ep>
void takeAll(Table& shard, std::vector<std::shared_ptr<Ep>>& out) {
  shard.update([&](auto& map) {
    // The references in `out` keep the endpoints alive past the update, so none is destroyed while
    // the shard's writer lock is held.
    for (auto& [id, ep] : map) out.push_back(ep);
    map.clear();
  });
}
}  // namespace

size_t Stack::shardOf_(const TransportEndpointId& id) const {
  // Lookup, registration and removal must all use this one mapping, or an endpoint would be sought
  // in the wrong shard.
  return TransportEndpointIdHash{hashKey_}(id) % kShards;
}

std::shared_ptr<tcp::TcpEndpoint> Stack::findTcp(const TransportEndpointId& id) {
  return findIn<Shard<tcp::TcpEndpoint>, tcp::TcpEndpoint>(tcpShards_[shardOf_(id)], id);
}

bool Stack::registerTcp(const TransportEndpointId& id, std::shared_ptr<tcp::TcpEndpoint> ep) {
  return insertIn(tcpShards_[shardOf_(id)], closed_, id, std::move(ep));
}

void Stack::unregisterTcp(const TransportEndpointId& id, const tcp::TcpEndpoint* ep) {
  eraseIn(tcpShards_[shardOf_(id)], id, ep);
}

size_t Stack::tcpEndpointCount() const {
  size_t n = 0;
  // The shards are read one after another, so the sum may mix moments while endpoints come and go.
  for (auto& s : tcpShards_) n += s.read([](const auto& map) { return map.size(); });
  return n;
}

std::shared_ptr<udp::UdpEndpoint> Stack::findUdp(const TransportEndpointId& id) {
  return findIn<Shard<udp::UdpEndpoint>, udp::UdpEndpoint>(udpShards_[shardOf_(id)], id);
}

bool Stack::registerUdp(const TransportEndpointId& id, std::shared_ptr<udp::UdpEndpoint> ep) {
  return insertIn(udpShards_[shardOf_(id)], closed_, id, std::move(ep));
}

void Stack::unregisterUdp(const TransportEndpointId& id, const udp::UdpEndpoint* ep) {
  eraseIn(udpShards_[shardOf_(id)], id, ep);
}

void Stack::close() {
  {
    std::lock_guard lock(optionsMu_);
    // Only the first call does the work, so the destructor may follow an explicit close(). From
    // here on sendPacket returns Closed, and endpoints aborted below can send nothing through it.
    if (closed_.exchange(true)) return;
  }
  for (auto& n : ownedNics_) n->link->detach();
  // Collect first: closing an endpoint unregisters it from its shard.
  std::vector<std::shared_ptr<tcp::TcpEndpoint>> tcps;
  // The flag is already set, so a registration that came before this sweep is collected by it and
  // a later one is refused in insertIn.
  for (auto& s : tcpShards_) takeAll(s, tcps);
  for (auto& ep : tcps) ep->abortFromStack();
  std::vector<std::shared_ptr<udp::UdpEndpoint>> udps;
  for (auto& s : udpShards_) takeAll(s, udps);
  for (auto& ep : udps) ep->close();
}

}  // namespace tolvan::netstack
