#pragma once

// The userspace TCP/IP stack: interfaces over channel link endpoints, IPv4
// and IPv6 with fragment reassembly, a route table, TCP and UDP.
//
// The stack dispatches: a link's packet goes to the network protocol of its
// IP version, which hands the transport payload back to the stack; the
// stack drops what is not addressed to it, what comes from a source that
// is no single host, and TCP to a broadcast or multicast address, and
// passes the rest to the transport protocol of its number. Protocols
// without an entry get no answer.
//
// The stack has no thread of its own. Inbound packets are processed on the
// thread that injects them into a link; timers (retransmission, keepalive,
// TIME-WAIT) run on the executor given at construction, whose context must
// outlive the stack and every endpoint it made. Endpoints refer to their
// stack: release them before the stack is destroyed. Every entry point
// may be called from any thread. State is guarded per connection; the
// per-packet path takes no other lock (demultiplexing tables and interface
// addresses are read without one, interfaces are fixed slots, the link
// queue is lock-free). Only fragments, which are rare, meet the
// reassembler's own lock.
//
//   asio::io_context io;  // run by the owner's threads
//   Stack stack(io.get_executor());
//   stack.createNic(1, link);
//   stack.setPromiscuousMode(1, true);
//   stack.setSpoofing(1, true);
//   stack.setRouteTable({{Subnet{Address::v4(0,0,0,0), 0}, 1}, ...});
//   TcpForwarder fwd(stack, 0, 2048, handler);
//   stack.setTcpHandler(fwd.packetHandler());
//   stack.setUdpHandler(...);

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "platform/netstack/header/tcp.h"
#include "platform/netstack/ipv4/fragment_reassembler.h"
#include "platform/netstack/link/channel_endpoint.h"
#include "platform/netstack/stack/address.h"
#include "platform/netstack/stack/counters.h"
#include "platform/netstack/stack/error.h"
#include "platform/netstack/stack/keyed_hash.h"
#include "platform/netstack/stack/network_protocol.h"
#include "platform/netstack/stack/nic.h"
#include "platform/netstack/stack/packet.h"
#include "platform/netstack/stack/rate_limiter.h"
#include "platform/netstack/stack/read_mostly.h"

namespace tolvan::netstack {

namespace tcp {
class TcpEndpoint;
}
namespace udp {
class UdpEndpoint;
}

struct BufferRange {
  size_t min = 4096;
  size_t def = 131072;
  size_t max = 1048576;
};

struct StackOptions {
  BufferRange tcpSendBuffer{4096, 131072, 1048576};
  BufferRange tcpReceiveBuffer{4096, 131072, 1048576};
  BufferRange socketSendBuffer{4096, 32768, 65536};     // UDP
  BufferRange socketReceiveBuffer{4096, 32768, 65536};  // UDP
  bool sack = true;
  bool timestamps = true;
  bool windowScale = true;
  std::chrono::milliseconds minRto{200};
  std::chrono::milliseconds maxRto{120000};
  std::chrono::milliseconds initialRto{1000};
  std::chrono::milliseconds delayedAck{40};
  std::chrono::milliseconds timeWait{60000};
  std::chrono::milliseconds finWait2Timeout{60000};
  int maxRetries = 15;  // data retransmissions before the connection is dropped
  int synAckRetries = 5;
  // The longest a connection may stay half-open (SYN received, handshake
  // not completed) before it is dropped without a word, however many
  // SYN-ACKs its retries still allow: a flood's spoofed handshakes, which
  // never complete, hold nothing beyond it. 0: the retries alone decide.
  std::chrono::milliseconds handshakeTimeout{0};
  std::chrono::milliseconds keepaliveIdle{7200000};
  std::chrono::milliseconds keepaliveInterval{75000};
  int keepaliveCount = 9;
  size_t fragmentMemory = 4 << 20;
  std::chrono::milliseconds fragmentTimeout{30000};
  uint32_t initialCwndSegments = 10;
  // ICMP errors the stack sends (port unreachable): at most this many a
  // second after a burst, so that a scan cannot turn the stack into a
  // packet source. 0: no limit.
  uint32_t icmpRateLimit = 1000;
  uint32_t icmpBurst = 50;
};

struct Route {
  Subnet destination;
  uint32_t nic = 0;
};

// What the TCP default handler sees of a segment no endpoint took.
struct TcpSegmentInfo {
  const NetworkView& net;
  const header::TcpHeader& tcp;
  std::span<const uint8_t> payload;
};

class Stack : public NetworkDispatcher, public TransportDispatcher {
 public:
  static constexpr uint32_t kMaxNics = 64;

  explicit Stack(asio::any_io_executor executor, StackOptions options = {});
  ~Stack() override;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Refuses a link whose MTU is below IPv4's minimum (68); a link below
  // IPv6's (1280) carries IPv4 only.
  Error createNic(uint32_t id, std::shared_ptr<ChannelEndpoint> link);
  Error setPromiscuousMode(uint32_t nic, bool on);
  Error setSpoofing(uint32_t nic, bool on);
  // An address of the interface; with the prefix of its subnet, whose
  // broadcast address is then no packet's valid source.
  Error addAddress(uint32_t nic, const Address& address);
  Error addAddress(uint32_t nic, const Subnet& address);

  void setRouteTable(std::vector<Route> routes);
  std::vector<Route> routeTable() const;
  Result<uint32_t> findRoute(const Address& dst) const;

  // Buffer ranges; endpoints created afterwards use them.
  void setTcpSendBufferRange(BufferRange r);
  void setTcpReceiveBufferRange(BufferRange r);
  void setSocketSendBufferRange(BufferRange r);
  void setSocketReceiveBufferRange(BufferRange r);
  void setTcpHandshakeTimeout(std::chrono::milliseconds timeout);
  StackOptions options() const;

  // Handlers for packets no endpoint takes. Set them before traffic flows.
  // The TCP handler returns whether it took the segment; otherwise the stack
  // answers with RST. The UDP handler likewise; otherwise the stack answers
  // with ICMP port unreachable.
  using TcpHandler = std::function<bool(const TransportEndpointId&, const TcpSegmentInfo&)>;
  using UdpHandler = std::function<bool(const TransportEndpointId&, const PacketPtr&)>;
  void setTcpHandler(TcpHandler h) { tcpHandler_ = std::move(h); }
  void setUdpHandler(UdpHandler h) { udpHandler_ = std::move(h); }
  const TcpHandler& tcpHandler() const { return tcpHandler_; }
  const UdpHandler& udpHandler() const { return udpHandler_; }

  // NetworkDispatcher: one inbound packet from a link.
  void deliverNetworkPacket(uint32_t nic, std::span<const uint8_t> packet,
                            bool checksumVerified) override;
  // TransportDispatcher: one transport packet from a network protocol.
  void deliverTransportPacket(Nic& nic, const NetworkView& view) override;

  // Room to leave in front of a transport packet for the IP header.
  static size_t headroom(const Address& dst) { return dst.isV6() ? 40 : 20; }
  // Sends a transport packet laid out after headroom(dst) bytes: writes the
  // IP header, fragments it if it exceeds the MTU (UDP), and queues it on
  // `nic`'s link. `segment`: a TCP sender's MSS, which a packet beyond the
  // MTU carries to the link's reader.
  Error sendPacket(uint32_t nic, std::vector<uint8_t>&& packet, const Address& src,
                   const Address& dst, uint8_t protocol, uint16_t segment = 0);

  const TcpCounters& tcpCounters() const { return tcp_; }
  // Null for an unknown interface.
  const NicCounters* nicCounters(uint32_t nic) const;
  uint32_t mtu(uint32_t nic) const;
  // The largest TCP packet `nic`'s link takes (at least its MTU).
  uint32_t maxTcpPacket(uint32_t nic) const;
  // Whether `nic`'s link checksums the TCP packets it cuts.
  bool checksumsCutTcp(uint32_t nic) const;

  // Aborts every TCP connection (without sending: the links are detached
  // first), closes every UDP endpoint and wakes their blocked calls. The
  // stack accepts and sends no packets afterwards.
  void close();
  bool closed() const { return closed_.load(); }

  // For the transport layers.
  asio::any_io_executor executor() const { return executor_; }
  TcpCounters& tcpCountersMut() { return tcp_; }
  NicCounters* nicCountersMut(uint32_t nic);
  std::shared_ptr<tcp::TcpEndpoint> findTcp(const TransportEndpointId& id);
  bool registerTcp(const TransportEndpointId& id, std::shared_ptr<tcp::TcpEndpoint> ep);
  void unregisterTcp(const TransportEndpointId& id, const tcp::TcpEndpoint* ep);
  std::shared_ptr<udp::UdpEndpoint> findUdp(const TransportEndpointId& id);
  bool registerUdp(const TransportEndpointId& id, std::shared_ptr<udp::UdpEndpoint> ep);
  void unregisterUdp(const TransportEndpointId& id, const udp::UdpEndpoint* ep);
  size_t tcpEndpointCount() const;
  // Sends a RST answering `seg` (never for a RST).
  void sendResetFor(const NetworkView& net, const header::TcpHeader& seg, size_t payloadLength);
  FragmentReassembler& fragments(bool v6) { return network_[v6 ? 6 : 4]->fragments(); }
  // Paces the ICMP errors the protocols send.
  RateLimiter& icmpLimiter() { return icmpLimiter_; }

 private:
  // Sharded so that registering a connection copies only a small table.
  template <class T>
  using Table =
      std::unordered_map<TransportEndpointId, std::shared_ptr<T>, TransportEndpointIdHash>;
  template <class T>
  using Shard = ReadMostly<Table<T>>;
  static constexpr size_t kShards = 128;

  Nic* nic_(uint32_t id) const;
  size_t shardOf_(const TransportEndpointId& id) const;
  void addNetworkProtocol_(std::unique_ptr<NetworkProtocol> p);
  void addTransportProtocol_(std::unique_ptr<TransportProtocol> p);

  // Keys the endpoint tables and fragment lookups; first, so that the
  // members below can take it.
  const HashKey hashKey_ = HashKey::random();
  asio::any_io_executor executor_;
  mutable std::mutex optionsMu_;  // guards options_ and routes_ (set rarely, read at set-up)
  StackOptions options_;
  std::vector<Route> routes_;

  std::array<std::atomic<Nic*>, kMaxNics> nics_{};
  std::vector<std::unique_ptr<Nic>> ownedNics_;  // guarded by optionsMu_

  TcpHandler tcpHandler_;
  UdpHandler udpHandler_;
  std::array<Shard<tcp::TcpEndpoint>, kShards> tcpShards_;
  std::array<Shard<udp::UdpEndpoint>, kShards> udpShards_;
  TcpCounters tcp_;
  RateLimiter icmpLimiter_;
  // By IP version and by protocol number; fixed after construction.
  std::array<std::unique_ptr<NetworkProtocol>, 16> network_;
  std::array<std::unique_ptr<TransportProtocol>, 256> transport_;
  std::atomic<bool> closed_{false};
};

}  // namespace tolvan::netstack
