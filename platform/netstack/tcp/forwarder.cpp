#include "platform/netstack/tcp/forwarder.h"

namespace tolvan::netstack::tcp {

TcpForwarder::TcpForwarder(Stack& stack, size_t receiveWindow, size_t maxInFlight, Handler handler)
    : stack_(stack),
      receiveWindow_(receiveWindow),
      maxInFlight_(maxInFlight),
      handler_(std::move(handler)),
      shared_(std::make_shared<Shared>()) {}

bool TcpForwarder::handlePacket(const TransportEndpointId& id, const TcpSegmentInfo& seg) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->inFlight.count(id)) return true;  // a retransmitted SYN
    if (shared_->inFlight.size() >= maxInFlight_) {
      bump(stack_.tcpCountersMut().forwardMaxInFlightDrop);
      return true;  // dropped: the peer will retry
    }
    shared_->inFlight.insert(id);
  }
  handler_(
      std::make_shared<ForwarderRequest>(stack_, shared_, id, seg.net, seg.tcp, receiveWindow_));
  return true;
}

size_t TcpForwarder::inFlight() const {
  std::lock_guard lock(shared_->mu);
  return shared_->inFlight.size();
}

ForwarderRequest::ForwarderRequest(Stack& stack, std::shared_ptr<TcpForwarder::Shared> shared,
                                   const TransportEndpointId& id, const NetworkView& net,
                                   const header::TcpHeader& syn, size_t receiveWindow)
    : stack_(stack),
      shared_(std::move(shared)),
      id_(id),
      nic_(net.nic),
      syn_(syn),
      receiveWindow_(receiveWindow) {}

ForwarderRequest::~ForwarderRequest() {
  complete(true);
}

void ForwarderRequest::leaveInFlight_() {
  std::lock_guard lock(shared_->mu);
  shared_->inFlight.erase(id_);
}

Result<std::shared_ptr<TcpEndpoint>> ForwarderRequest::createEndpoint() {
  {
    std::lock_guard lock(mu_);
    if (completed_) return Error::InvalidState;
    completed_ = true;
  }
  NetworkView net{nic_, id_.remoteAddress, id_.localAddress, header::kProtoTcp, {}, {}, true};
  auto ep = std::make_shared<TcpEndpoint>(stack_, net, id_, syn_, receiveWindow_);
  ep->setHandshakeEnd([shared = shared_, id = id_] {
    std::lock_guard lock(shared->mu);
    shared->inFlight.erase(id);
  });
  if (!stack_.registerTcp(id_, ep)) {
    ep->setHandshakeEnd(nullptr);
    leaveInFlight_();
    return stack_.closed() ? Error::Closed : Error::AlreadyExists;
  }
  ep->start();
  return ep;
}

void ForwarderRequest::complete(bool sendReset) {
  {
    std::lock_guard lock(mu_);
    if (completed_) return;
    completed_ = true;
  }
  leaveInFlight_();
  if (sendReset) {
    NetworkView net{nic_, id_.remoteAddress, id_.localAddress, header::kProtoTcp, {}, {}, true};
    stack_.sendResetFor(net, syn_, 0);
  }
}

}  // namespace tolvan::netstack::tcp
