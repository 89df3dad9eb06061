// Arbitrary packets into a stack with a forwarder that accepts every
// connection and a UDP handler that takes every datagram: no crash, leak or
// unbounded growth. The first input byte picks raw injection or receive
// offload (copying or borrowing, with checksums checked or vouched for by
// the adapter), SYN cookies for every SYN, and a peer that completes each
// cookie's handshake with the ACK it names; the rest is split into packets
// by a 2-byte length prefix.

#include <cstdint>
#include <cstddef>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>

#include "platform/netstack/header/ip.h"
#include "platform/netstack/header/tcp.h"
#include "platform/netstack/stack/gro.h"
#include "platform/netstack/stack/stack.h"
#include "platform/netstack/tcp/forwarder.h"
#include "platform/netstack/udp/udp_endpoint.h"

using namespace tolvan::netstack;

namespace {

// Answers an IPv4 SYN-ACK with the ACK that completes its handshake, as a
// peer that got a cookie does: the cookie's path beyond its refusals.
void completeCookie(const std::vector<uint8_t>& sent, ChannelEndpoint& link) {
  const auto ip = header::parseIpv4(sent);
  if (!ip || ip->protocol != header::kProtoTcp) return;
  const std::span<const uint8_t> segment(sent.data() + ip->headerLength,
                                         sent.size() - ip->headerLength);
  const auto tcp = header::parseTcp(segment);
  if (!tcp || !tcp->has(header::kTcpSyn) || !tcp->has(header::kTcpAck)) return;
  header::TcpHeader ack;
  ack.srcPort = tcp->dstPort;
  ack.dstPort = tcp->srcPort;
  ack.seq = tcp->ack;
  ack.ack = tcp->seq + 1;
  ack.flags = header::kTcpAck;
  ack.window = 65535;
  std::vector<uint8_t> packet(20 + 60, 0);
  const size_t length = header::writeTcp(packet.data() + 20, ack);
  packet.resize(20 + length);
  header::finishTcpChecksum({packet.data() + 20, length}, ip->dst, ip->src);
  header::Ipv4Header reply;
  reply.totalLength = static_cast<uint16_t>(packet.size());
  reply.ttl = 64;
  reply.protocol = header::kProtoTcp;
  reply.src = ip->dst;
  reply.dst = ip->src;
  header::writeIpv4(packet.data(), reply);
  link.injectInbound(packet, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  asio::io_context io;
  StackOptions opt;
  opt.fragmentMemory = 256 << 10;
  Stack stack(io.get_executor(), opt);
  auto link = std::make_shared<ChannelEndpoint>(256, 1500);
  stack.createNic(1, link);
  stack.setPromiscuousMode(1, true);
  stack.setSpoofing(1, true);
  stack.setRouteTable({{Subnet{Address::v4(0, 0, 0, 0), 0}, 1}, {Subnet{*Address::parse("::"), 0}, 1}});
  std::vector<std::shared_ptr<tcp::TcpEndpoint>> eps;
  std::vector<std::shared_ptr<udp::UdpEndpoint>> udps;
  tcp::TcpForwarder fwd(stack, 0, 16, [&](auto r) {
    auto ep = r->createEndpoint();
    if (ep) eps.push_back(ep.value);
  });
  const bool cookies = data[0] & 8;
  const bool completes = data[0] & 16;
  if (cookies) fwd.useCookiesFrom(0);
  stack.setTcpHandler(fwd.packetHandler());
  stack.setUdpHandler([&](const TransportEndpointId& id, const PacketPtr& p) {
    if (id.localPort % 2) return false;
    auto ep = udp::UdpForwarderRequest(stack, id, p).createEndpoint();
    if (ep) udps.push_back(ep.value);
    return true;
  });
  const bool useGro = data[0] & 1;
  const bool borrow = data[0] & 2;
  const bool verified = data[0] & 4;
  Gro gro([&](std::span<const uint8_t> p, bool v) { link->injectInbound(p, v); });
  size_t i = 1;
  while (i + 2 <= size) {
    const size_t len = std::min<size_t>((size_t{data[i]} << 8 | data[i + 1]) % 2048, size - i - 2);
    std::span<const uint8_t> pkt(data + i + 2, len);
    // Borrowed packets point into `data`, which outlives the flush.
    if (useGro && borrow)
      gro.enqueueBorrowed(pkt, verified);
    else if (useGro)
      gro.enqueue(pkt, verified);
    else
      link->injectInbound(pkt, verified);
    i += 2 + len;
    // Drain what the stack sends, and let the owner read what arrived.
    while (auto sent = link->read()) {
      if (completes) completeCookie(*sent, *link);
    }
    for (auto& ep : eps) {
      ep->setReadDeadline(std::chrono::steady_clock::now());
      uint8_t buf[512];
      (void)ep->read(buf);
    }
  }
  gro.flush();
  io.poll();
  for (auto& ep : eps) ep->abort();
  for (auto& ep : udps) ep->close();
  stack.close();
  io.poll();
  return 0;
}
