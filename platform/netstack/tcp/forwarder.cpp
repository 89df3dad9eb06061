#include "platform/netstack/tcp/forwarder.h"

#include <algorithm>

namespace tolvan::netstack::tcp {

TcpForwarder::TcpForwarder(Stack& stack, size_t receiveWindow, size_t maxInFlight, Handler handler)
    : stack_(stack),
      receiveWindow_(receiveWindow),
      maxInFlight_(maxInFlight),
      handler_(std::move(handler)),
      shared_(std::make_shared<Shared>()) {}

bool TcpForwarder::admit_(Evicted& evicted) {
  if (shared_->inFlight.size() >= maxInFlight_ && !shared_->order.empty()) {
    const Shared::Attempt& oldest = shared_->order.front();
    evicted = {oldest.request, oldest.endpoint};
    shared_->inFlight.erase(oldest.id);
    shared_->order.pop_front();
  }
  return shared_->inFlight.size() < maxInFlight_;  // false for a limit of 0
}

void TcpForwarder::endEvicted_(const Evicted& evicted) {
  // Outside the lock: both take locks of their own that a handshake's end
  // holds while it leaves the set. Counted only where it ended the attempt:
  // one that aged or completed meanwhile was counted there, or is no drop.
  bool dropped = false;
  if (auto ep = evicted.endpoint.lock()) {
    dropped = ep->dropHalfOpen();
  } else if (auto r = evicted.request.lock()) {
    dropped = r->evict_();
  }
  if (dropped) bump(stack_.tcpCountersMut().forwardMaxInFlightDrop);
}

bool TcpForwarder::handlePacket(const TransportEndpointId& id, const TcpSegmentInfo& seg) {
  if (!seg.tcp.has(header::kTcpSyn)) return handleAck_(id, seg);
  std::shared_ptr<ForwarderRequest> request;
  Evicted evicted;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->inFlight.count(id)) return true;  // a retransmitted SYN
    if (shared_->inFlight.size() < cookiesFrom_) {
      if (!admit_(evicted)) return true;
      const uint64_t serial = ++shared_->serial;
      request = std::make_shared<ForwarderRequest>(stack_, shared_, id, serial, seg.net, seg.tcp,
                                                   receiveWindow_);
      shared_->order.push_back({id, serial, request, {}});
      shared_->inFlight.emplace(id, std::prev(shared_->order.end()));
    }
  }
  if (!request) {
    sendCookie_(id, seg);
    return true;
  }
  endEvicted_(evicted);
  handler_(std::move(request));
  return true;
}

namespace {
// What of the peer's SYN a cookie answers: what the stack would take.
SynCookies::Options offered(const StackOptions& opt, const header::TcpOptions& o, bool v6) {
  SynCookies::Options c;
  c.mss = o.mss.value_or(v6 ? 1220 : 536);
  c.timestamps = opt.timestamps && o.hasTimestamp;
  c.sack = opt.sack && o.sackPermitted;
  if (opt.windowScale) c.windowScale = o.windowScale;
  return c;
}
}  // namespace

void TcpForwarder::sendCookie_(const TransportEndpointId& id, const TcpSegmentInfo& syn) {
  const bool v6 = id.localAddress.isV6();
  header::TcpHeader h;
  h.srcPort = id.localPort;
  h.dstPort = id.remotePort;
  const SynCookies::Options want = offered(stack_.options(), syn.tcp.options, v6);
  const SynCookies::Cookie cookie =
      cookies_.make(id, syn.tcp.seq, want, SynCookies::Clock::now());
  h.seq = cookie.iss;
  h.ack = syn.tcp.seq + 1;
  h.flags = header::kTcpSyn | header::kTcpAck;
  // Unscaled, and the one the endpoint's receiver will hold to.
  const BufferRange range = stack_.options().tcpReceiveBuffer;
  const size_t buffer =
      std::clamp(receiveWindow_ ? receiveWindow_ : range.def, range.min, range.max);
  h.window = static_cast<uint16_t>(std::min<size_t>(buffer, 65535));
  h.options.mss = static_cast<uint16_t>(stack_.mtu(syn.net.nic) - (v6 ? 60 : 40));
  if (cookie.tsVal) {
    // The rest of the handshake rides in the timestamp the peer echoes.
    h.options.hasTimestamp = true;
    h.options.tsVal = *cookie.tsVal;
    h.options.tsEcr = syn.tcp.options.tsVal;
    h.options.sackPermitted = want.sack;
    if (want.windowScale) h.options.windowScale = receiveWindowScaleFor(stack_.options());
  }
  const size_t room = Stack::headroom(id.remoteAddress);
  const size_t hl = header::kTcpMinHeader + header::tcpOptionsLength(h.options);
  std::vector<uint8_t> pkt(room + hl);
  header::writeTcp(pkt.data() + room, h);
  header::finishTcpChecksum({pkt.data() + room, hl}, id.localAddress, id.remoteAddress);
  bump(stack_.tcpCountersMut().synCookiesSent);
  stack_.sendPacket(syn.net.nic, std::move(pkt), id.localAddress, id.remoteAddress,
                    header::kProtoTcp);
}

bool TcpForwarder::handleAck_(const TransportEndpointId& id, const TcpSegmentInfo& seg) {
  if (cookiesFrom_ == SIZE_MAX || !seg.tcp.has(header::kTcpAck) || seg.tcp.has(header::kTcpRst))
    return false;
  std::shared_ptr<ForwarderRequest> request;
  Evicted evicted;
  {
    std::lock_guard lock(shared_->mu);
    if (auto it = shared_->inFlight.find(id); it != shared_->inFlight.end()) {
      // A proven connection whose handler has not made its endpoint yet:
      // what the peer sends meanwhile waits for it.
      if (!it->second->proven) return false;
      if (auto r = it->second->request.lock()) r->hold_(seg);
      return true;
    }
    const uint32_t peerIsn = seg.tcp.seq - 1;
    const header::TcpOptions& o = seg.tcp.options;
    const auto got =
        cookies_.check(id, peerIsn, seg.tcp.ack - 1,
                       o.hasTimestamp ? std::optional(o.tsEcr) : std::nullopt,
                       SynCookies::Clock::now());
    if (!got) return false;
    if (!admit_(evicted)) return true;
    header::TcpHeader syn;
    syn.srcPort = seg.tcp.srcPort;
    syn.dstPort = seg.tcp.dstPort;
    syn.seq = peerIsn;
    syn.flags = header::kTcpSyn;
    syn.window = seg.tcp.window;
    syn.options.mss = got->mss;
    syn.options.windowScale = got->windowScale;
    syn.options.sackPermitted = got->sack;
    syn.options.hasTimestamp = got->timestamps;
    syn.options.tsVal = o.tsVal;
    const uint64_t serial = ++shared_->serial;
    request = std::make_shared<ForwarderRequest>(stack_, shared_, id, serial, seg.net, syn,
                                                 receiveWindow_);
    request->setProof(std::make_unique<ForwarderRequest::Proof>(
        ForwarderRequest::Proof{{seg.tcp.ack - 1, cookies_.tsOffset(id)},
                                seg.tcp,
                                {{seg.tcp, {seg.payload.begin(), seg.payload.end()}}}}));
    shared_->order.push_back({id, serial, request, {}, true});
    shared_->inFlight.emplace(id, std::prev(shared_->order.end()));
  }
  bump(stack_.tcpCountersMut().synCookiesAccepted);
  endEvicted_(evicted);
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

bool ForwarderRequest::evict_() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    if (completed_) return false;
    completed_ = evicted_ = true;
    hook = std::move(onEvicted_);
  }
  if (hook) hook();
  return true;
}

bool ForwarderRequest::hold_(const TcpSegmentInfo& seg) {
  constexpr size_t kHeldSegments = 16;
  std::lock_guard lock(mu_);
  if (!proof_ || heldTaken_ || proof_->segments.size() >= kHeldSegments) return false;
  proof_->segments.push_back({seg.tcp, {seg.payload.begin(), seg.payload.end()}});
  return true;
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
  auto ep = std::make_shared<TcpEndpoint>(
      stack_, net, id_, syn_, receiveWindow_,
      proof_ ? std::optional(proof_->answered) : std::nullopt);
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
  if (!proof_) {
    ep->start();
    return ep;
  }
  // The handshake's ACK, with what came after it, completes the connection.
  ep->startAnswered();
  std::vector<Proof::Segment> held;
  {
    // From here on the endpoint, registered, takes them itself.
    std::lock_guard lock(mu_);
    held = std::move(proof_->segments);
    heldTaken_ = true;
  }
  for (const auto& s : held) ep->handleSegment(net, s.tcp, s.payload);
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
    stack_.sendResetFor(net, proof_ ? proof_->ack : syn_, 0);
  }
}

}  // namespace tolvan::netstack::tcp
