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
// SYNs beyond it are dropped (a real peer retransmits) and counted. A
// handler that holds something scarce per connection (a flow slot) and can
// wait for the handshake takes it after waitEstablished(): spoofed SYNs
// never complete one.
// Retransmitted SYNs of a request in flight are absorbed.

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/netstack/stack/stack.h"
#include "platform/netstack/tcp/endpoint.h"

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

  struct Shared {
    std::mutex mu;
    std::unordered_set<TransportEndpointId, TransportEndpointIdHash> inFlight;
  };

 private:
  Stack& stack_;
  const size_t receiveWindow_;
  const size_t maxInFlight_;
  Handler handler_;
  std::shared_ptr<Shared> shared_;
};

// One connection request. Complete it exactly once: createEndpoint() (which
// completes it) or complete(true) to refuse with RST. A request dropped
// without either is refused with RST.
class ForwarderRequest {
 public:
  ForwarderRequest(Stack& stack, std::shared_ptr<TcpForwarder::Shared> shared,
                   const TransportEndpointId& id, const NetworkView& net,
                   const header::TcpHeader& syn, size_t receiveWindow);
  ~ForwarderRequest();
  ForwarderRequest(const ForwarderRequest&) = delete;
  ForwarderRequest& operator=(const ForwarderRequest&) = delete;

  const TransportEndpointId& id() const { return id_; }
  const header::TcpOptions& synOptions() const { return syn_.options; }
  // Creates the endpoint and sends the SYN-ACK. The handshake finishes in
  // the background; reads and writes wait for it. The attempt stays in
  // flight until the handshake ends.
  Result<std::shared_ptr<TcpEndpoint>> createEndpoint();
  void complete(bool sendReset);

 private:
  void leaveInFlight_();

  Stack& stack_;
  std::shared_ptr<TcpForwarder::Shared> shared_;
  TransportEndpointId id_;
  uint32_t nic_;
  header::TcpHeader syn_;
  size_t receiveWindow_;
  std::mutex mu_;
  bool completed_ = false;
};

}  // namespace tolvan::netstack::tcp
