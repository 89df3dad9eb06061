#pragma once

// A packet-injection test context: a stack on a channel link whose timers
// run on their own thread, with helpers to inject raw TCP/UDP packets from
// a peer and read back what the stack sends.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "platform/netstack/header/bytes.h"
#include "platform/netstack/header/checksum.h"
#include "platform/netstack/header/ip.h"
#include "platform/netstack/header/tcp.h"
#include "platform/netstack/header/udp_icmp.h"
#include "platform/netstack/stack/stack.h"
#include "platform/netstack/tcp/forwarder.h"

namespace tolvan::netstack::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

struct Sent {
  Bytes bytes;
  header::TcpHeader tcp;
  Bytes payload;
  uint16_t segment = 0;  // the link's segment size, for a packet beyond the MTU
};

class TestContext {
 public:
  explicit TestContext(StackOptions opt = fastOptions(), bool v6 = false)
      : work_(io_.get_executor()), v6_(v6) {
    stack = std::make_unique<Stack>(io_.get_executor(), opt);
    link = std::make_shared<ChannelEndpoint>(4096, 1500);
    stack->createNic(1, link);
    stack->setPromiscuousMode(1, true);
    stack->setSpoofing(1, true);
    stack->setRouteTable({{Subnet{Address::v4(0, 0, 0, 0), 0}, 1}, {Subnet{*Address::parse("::"), 0}, 1}});
    thread_ = std::thread([this] { io_.run(); });
    peer = v6 ? *Address::parse("fd00::2") : Address::v4(10, 0, 0, 2);
    remote = v6 ? *Address::parse("2001:db8::80") : Address::v4(198, 51, 100, 80);
  }
  ~TestContext() {
    forwarder.reset();
    stack->close();
    // Endpoints hold timers on io_, so they go before it.
    endpoints.clear();
    pending.clear();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  static StackOptions fastOptions() {
    StackOptions o;
    o.minRto = 50ms;
    o.initialRto = 100ms;
    o.timeWait = 300ms;
    o.delayedAck = 10ms;
    return o;
  }

  // Installs a forwarder that accepts every request (or keeps them in `pending`).
  void acceptAll(bool accept = true, size_t maxInFlight = 2048) {
    forwarder = std::make_unique<tcp::TcpForwarder>(*stack, 0, maxInFlight, [this, accept](auto r) {
      std::lock_guard lock(mu);
      if (accept) {
        auto ep = r->createEndpoint();
        if (ep) endpoints.push_back(ep.value);
      } else {
        pending.push_back(r);
      }
    });
    stack->setTcpHandler(forwarder->packetHandler());
  }

  Bytes tcpPacket(uint32_t seq, uint32_t ack, uint8_t flags, const Bytes& payload = {},
                  header::TcpOptions opts = {}, uint16_t window = 65535) {
    header::TcpHeader h;
    h.srcPort = peerPort;
    h.dstPort = 80;
    h.seq = seq;
    h.ack = ack;
    h.flags = flags;
    h.window = window;
    h.options = opts;
    const size_t ipl = v6_ ? 40 : 20;
    Bytes p(ipl + 60 + payload.size());
    const size_t hl = header::writeTcp(p.data() + ipl, h);
    std::copy(payload.begin(), payload.end(), p.begin() + static_cast<long>(ipl + hl));
    p.resize(ipl + hl + payload.size());
    header::finishTcpChecksum({p.data() + ipl, hl + payload.size()}, peer, remote);
    writeIp(p, header::kProtoTcp);
    return p;
  }
  void writeIp(Bytes& p, uint8_t proto) {
    if (v6_) {
      header::Ipv6Header h;
      h.payloadLength = static_cast<uint16_t>(p.size() - 40);
      h.nextHeader = proto;
      h.hopLimit = 64;
      h.src = peer;
      h.dst = remote;
      header::writeIpv6(p.data(), h);
    } else {
      header::Ipv4Header h;
      h.totalLength = static_cast<uint16_t>(p.size());
      h.ttl = 64;
      h.protocol = proto;
      h.src = peer;
      h.dst = remote;
      header::writeIpv4(p.data(), h);
    }
  }
  void inject(const Bytes& p) { link->injectInbound(p); }

  // The next packet the stack sends, parsed as TCP when it is TCP.
  std::optional<Sent> next(std::chrono::milliseconds timeout = 1000ms) {
    uint16_t segment = 0;
    auto p = link->readWait(timeout, &segment);
    if (!p) return std::nullopt;
    Sent s;
    s.bytes = *p;
    s.segment = segment;
    const size_t ipl = (s.bytes[0] >> 4) == 6 ? 40 : 20;
    const uint8_t proto = ipl == 40 ? s.bytes[6] : s.bytes[9];
    if (proto == header::kProtoTcp) {
      auto t = header::parseTcp(std::span(s.bytes).subspan(ipl));
      EXPECT_TRUE(t);
      if (t) {
        s.tcp = *t;
        s.payload.assign(s.bytes.begin() + static_cast<long>(ipl + t->headerLength), s.bytes.end());
      }
    }
    return s;
  }
  // Drains until nothing comes for `quiet`.
  std::vector<Sent> drain(std::chrono::milliseconds quiet = 30ms) {
    std::vector<Sent> all;
    while (auto s = next(quiet)) all.push_back(std::move(*s));
    return all;
  }

  // Like drain, but first waits (up to `limit`) until `payload` bytes have
  // been sent, so that a slow machine's gap inside a burst does not end it.
  std::vector<Sent> drainPayload(size_t payload, std::chrono::milliseconds limit = 5000ms) {
    std::vector<Sent> all;
    size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen < payload) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto s = next(left);
      if (!s) break;
      seen += s->payload.size();
      all.push_back(std::move(*s));
    }
    for (auto& s : drain()) all.push_back(std::move(s));
    return all;
  }

  // A full handshake; returns the stack's endpoint. `opts` are the SYN's.
  std::shared_ptr<tcp::TcpEndpoint> connect(header::TcpOptions opts = defaultSynOptions()) {
    acceptAll();
    inject(tcpPacket(peerIss, 0, header::kTcpSyn, {}, opts));
    auto synAck = next();
    if (!synAck) return nullptr;
    EXPECT_EQ(synAck->tcp.flags, header::kTcpSyn | header::kTcpAck);
    EXPECT_EQ(synAck->tcp.ack, peerIss + 1);
    iss = synAck->tcp.seq;
    synAckSent = *synAck;
    peerNxt = peerIss + 1;
    ourNxt = iss + 1;
    inject(tcpPacket(peerNxt, ourNxt, header::kTcpAck, {}, ackOptions()));
    std::lock_guard lock(mu);
    if (endpoints.empty()) return nullptr;
    auto ep = endpoints.back();
    EXPECT_EQ(ep->waitEstablished(std::chrono::steady_clock::now() + 1s), Error::None);
    return ep;
  }
  static header::TcpOptions defaultSynOptions() {
    header::TcpOptions o;
    o.mss = 1460;
    o.windowScale = 7;
    o.sackPermitted = true;
    return o;
  }
  header::TcpOptions ackOptions() { return {}; }

  std::unique_ptr<Stack> stack;
  std::shared_ptr<ChannelEndpoint> link;
  std::unique_ptr<tcp::TcpForwarder> forwarder;
  std::mutex mu;
  std::vector<std::shared_ptr<tcp::TcpEndpoint>> endpoints;
  std::vector<std::shared_ptr<tcp::ForwarderRequest>> pending;
  Address peer, remote;
  uint16_t peerPort = 40000;
  uint32_t peerIss = 1000, iss = 0, peerNxt = 0, ourNxt = 0;
  Sent synAckSent;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  bool v6_;
};

}  // namespace tolvan::netstack::testing
