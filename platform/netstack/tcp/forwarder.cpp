#include "platform/netstack/tcp/forwarder.h"

namespace tolvan::netstack::tcp {

TcpForwarder::TcpForwarder(Stack& stack, size_t receiveWindow, size_t maxInFlight, Handler handler)
    : stack_(stack),
      receiveWindow_(receiveWindow),
      maxInFlight_(maxInFlight),
      handler_(std::move(handler)),
      shared_(std::make_shared<Shared>()) {}

bool TcpForwarder::handlePacket(const TransportEndpointId& id, const TcpSegmentInfo& seg) {
  std::shared_ptr<ForwarderRequest> request;
  std::weak_ptr<ForwarderRequest> evictedRequest;
  std::weak_ptr<TcpEndpoint> evictedEndpoint;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->inFlight.count(id)) return true;  // a retransmitted SYN
    if (shared_->inFlight.size() >= maxInFlight_ && !shared_->order.empty()) {
      const Shared::Attempt& oldest = shared_->order.front();
      evictedRequest = oldest.request;
      evictedEndpoint = oldest.endpoint;
      shared_->inFlight.erase(oldest.id);
      shared_->order.pop_front();
      bump(stack_.tcpCountersMut().forwardMaxInFlightDrop);
    }
    if (shared_->inFlight.size() >= maxInFlight_) return true;  // a limit of 0
    const uint64_t serial = ++shared_->serial;
    request = std::make_shared<ForwarderRequest>(stack_, shared_, id, serial, seg.net, seg.tcp,
                                                 receiveWindow_);
    shared_->order.push_back({id, serial, request, {}});
    shared_->inFlight.emplace(id, std::prev(shared_->order.end()));
  }
  // Outside the lock: both take locks of their own that a handshake's end
  // holds while it leaves the set.
  if (auto ep = evictedEndpoint.lock()) {
    ep->dropHalfOpen();
  } else if (auto r = evictedRequest.lock()) {
    r->evict_();
  }
  handler_(std::move(request));
  return true;
}

size_t TcpForwarder::inFlight() const {
  std::lock_guard lock(shared_->mu);
  return shared_->inFlight.size();
}

void TcpForwarder::Shared::leave(const TransportEndpointId& id, uint64_t attempt) {
  std::lock_guard lock(mu);
  auto it = inFlight.find(id);
  if (it == inFlight.end() || it->second->serial != attempt) return;
  order.erase(it->second);
  inFlight.erase(it);
}

ForwarderRequest::ForwarderRequest(Stack& stack, std::shared_ptr<TcpForwarder::Shared> shared,
                                   const TransportEndpointId& id, uint64_t serial,
                                   const NetworkView& net, const header::TcpHeader& syn,
                                   size_t receiveWindow)
    : stack_(stack),
      shared_(std::move(shared)),
      id_(id),
      serial_(serial),
      nic_(net.nic),
      syn_(syn),
      receiveWindow_(receiveWindow) {}

ForwarderRequest::~ForwarderRequest() {
  complete(true);
}

void ForwarderRequest::leaveInFlight_() {
  shared_->leave(id_, serial_);
}

void ForwarderRequest::evict_() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    if (completed_) return;
    completed_ = evicted_ = true;
    hook = std::move(onEvicted_);
  }
  if (hook) hook();
}

void ForwarderRequest::onEvicted(std::function<void()> hook) {
  {
    std::lock_guard lock(mu_);
    if (!evicted_) {
      onEvicted_ = std::move(hook);
      return;
    }
  }
  if (hook) hook();
}

Result<std::shared_ptr<TcpEndpoint>> ForwarderRequest::createEndpoint() {
  {
    std::lock_guard lock(mu_);
    if (completed_) return Error::InvalidState;
    completed_ = true;
  }
  NetworkView net{nic_, id_.remoteAddress, id_.localAddress, header::kProtoTcp, {}, {}, true};
  auto ep = std::make_shared<TcpEndpoint>(stack_, net, id_, syn_, receiveWindow_);
  ep->setHandshakeEnd(
      [shared = shared_, id = id_, serial = serial_] { shared->leave(id, serial); });
  {
    // A flood that evicts this attempt from here on drops the endpoint.
    std::lock_guard lock(shared_->mu);
    if (auto it = shared_->inFlight.find(id_);
        it != shared_->inFlight.end() && it->second->serial == serial_)
      it->second->endpoint = ep;
  }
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
