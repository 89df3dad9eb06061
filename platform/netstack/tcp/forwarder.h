#pragma once

// The TCP forwarder: lets its handler decide each connection request before
// anything is answered. The canonical way of using it is to install
// packetHandler() as the stack's TCP handler:
//
//   TcpForwarder fwd(stack, 0, 2048, [](std::shared_ptr<ForwarderRequest> r) {
//     // r->id().localAddress/localPort is where the peer wanted to go.
//     spawn([r] {
//       if (!dialOut(r->id())) return r->complete(true);  // RST
//       auto ep = r->createEndpoint();                    // SYN-ACK only now
//       ...
//     });
//   });
//   stack.setTcpHandler(fwd.packetHandler());
//
// The handler runs on the thread that delivered the SYN and must not block.
// A connection attempt is in flight from its SYN until its handshake
// completes or fails: at most `maxInFlight` are, so that a flood of spoofed
// SYNs holds no more than that many handler calls and half-open endpoints.
// A SYN beyond it evicts the oldest attempt (counted): its half-open
// endpoint is dropped without a word, or its request is given up (see
// onEvicted), so that a real handshake is served at once however many
// spoofed ones came before it, which never complete. A handler that holds
// something scarce per connection (a flow slot) and can wait for the
// handshake takes it after waitEstablished().
// Retransmitted SYNs of a request in flight are absorbed.
//
// With useCookiesFrom(n), a SYN that finds n attempts in flight costs
// nothing: it is answered at once with a SYN cookie (syn_cookie.h) and no
// handler call, endpoint or outward dial. The peer's ACK that returns a good
// cookie becomes a request like any other, already proven (proven()): its
// endpoint is made established, so the handler may answer it before dialling
// out. A cookie connection keeps the window scale, SACK and timestamps the
// peer offered when it offered timestamps, and the MSS only otherwise.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/netstack/stack/stack.h"
#include "platform/netstack/tcp/endpoint.h"
#include "platform/netstack/tcp/syn_cookie.h"

namespace tolvan::netstack::tcp {

class ForwarderRequest;

class TcpForwarder {
 public:
  using Handler = std::function<void(std::shared_ptr<ForwarderRequest>)>;
  // `receiveWindow` 0 means the stack's default receive buffer.
  TcpForwarder(Stack& stack, size_t receiveWindow, size_t maxInFlight, Handler handler);

  bool handlePacket(const TransportEndpointId& id, const TcpSegmentInfo& seg);
  Stack::TcpHandler packetHandler() {
    return [this](const TransportEndpointId& id, const TcpSegmentInfo& seg) {
      return handlePacket(id, seg);
    };
  }
  size_t inFlight() const;
  // Answers SYNs with cookies while `halfOpen` or more attempts are in
  // flight (0 for every SYN). Off until called. Set it before traffic flows.
  void useCookiesFrom(size_t halfOpen) { cookiesFrom_ = halfOpen; }

  // The attempts in flight, oldest first, each with what eviction ends.
  struct Shared {
    struct Attempt {
      TransportEndpointId id;
      uint64_t serial = 0;
      std::weak_ptr<ForwarderRequest> request;
      std::weak_ptr<TcpEndpoint> endpoint;
      bool proven = false;
    };
    using Order = std::list<Attempt>;
    std::mutex mu;
    Order order;
    std::unordered_map<TransportEndpointId, Order::iterator, TransportEndpointIdHash> inFlight;
    uint64_t serial = 0;
    // Ends attempt `serial` of `id`, if it is still in flight.
    void leave(const TransportEndpointId& id, uint64_t serial);
  };

 private:
  // A cookie SYN-ACK for `syn`.
  void sendCookie_(const TransportEndpointId& id, const TcpSegmentInfo& syn);
  // A segment with ACK and without SYN that no endpoint took: a returned
  // cookie or nothing of ours.
  bool handleAck_(const TransportEndpointId& id, const TcpSegmentInfo& seg);
  // Under shared_->mu: admits a new attempt, evicting the oldest past the
  // limit; what was evicted is ended outside the lock by endEvicted_.
  struct Evicted {
    std::weak_ptr<ForwarderRequest> request;
    std::weak_ptr<TcpEndpoint> endpoint;
  };
  bool admit_(Evicted& evicted);
  void endEvicted_(const Evicted& evicted);

  Stack& stack_;
  const size_t receiveWindow_;
  const size_t maxInFlight_;
  size_t cookiesFrom_ = SIZE_MAX;
  const SynCookies cookies_;
  Handler handler_;
  std::shared_ptr<Shared> shared_;
};

// One connection request. Complete it exactly once: createEndpoint() (which
// completes it) or complete(true) to refuse with RST. A request dropped
// without either is refused with RST.
class ForwarderRequest {
 public:
  ForwarderRequest(Stack& stack, std::shared_ptr<TcpForwarder::Shared> shared,
                   const TransportEndpointId& id, uint64_t serial, const NetworkView& net,
                   const header::TcpHeader& syn, size_t receiveWindow);
  ~ForwarderRequest();
  // Our ISS came back in `ack`; `segments` are what the peer sent from
  // there (that ACK first) until the endpoint takes them.
  struct Proof {
    struct Segment {
      header::TcpHeader tcp;
      std::vector<uint8_t> payload;
    };
    TcpEndpoint::Answered answered;
    header::TcpHeader ack;
    std::vector<Segment> segments;
  };
  void setProof(std::unique_ptr<Proof> proof) { proof_ = std::move(proof); }
  ForwarderRequest(const ForwarderRequest&) = delete;
  ForwarderRequest& operator=(const ForwarderRequest&) = delete;

  const TransportEndpointId& id() const { return id_; }
  const header::TcpOptions& synOptions() const { return syn_.options; }
  // The peer has completed the handshake on a cookie: createEndpoint()
  // sends nothing and returns an established endpoint, and refusing resets
  // a connection the peer holds open.
  bool proven() const { return proof_ != nullptr; }
  // Creates the endpoint and sends the SYN-ACK. The handshake finishes in
  // the background; reads and writes wait for it. The attempt stays in
  // flight until the handshake ends.
  Result<std::shared_ptr<TcpEndpoint>> createEndpoint();
  void complete(bool sendReset);
  // Runs `hook` (at once if that already happened) when a flood evicts the
  // request before it made its endpoint; the request is then completed
  // without an answer, and createEndpoint() fails. The handler gives up
  // what it does for the request (an outward dial) from there.
  void onEvicted(std::function<void()> hook);

 private:
  friend class TcpForwarder;
  void leaveInFlight_();
  // False when the attempt had already ended.
  bool evict_();
  // Keeps a segment of the proven connection for its endpoint, up to a few;
  // false when it was not kept (the peer sends it again).
  bool hold_(const TcpSegmentInfo& seg);

  Stack& stack_;
  std::shared_ptr<TcpForwarder::Shared> shared_;
  TransportEndpointId id_;
  uint64_t serial_;
  uint32_t nic_;
  header::TcpHeader syn_;
  size_t receiveWindow_;
  std::unique_ptr<Proof> proof_;
  std::mutex mu_;
  bool completed_ = false;
  bool evicted_ = false;
  bool heldTaken_ = false;
  std::function<void()> onEvicted_;
};

}  // namespace tolvan::netstack::tcp
