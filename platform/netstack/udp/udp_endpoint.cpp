#include "platform/netstack/udp/udp_endpoint.h"

#include <cstring>

#include "platform/netstack/header/ip.h"
#include "platform/netstack/header/udp_icmp.h"

namespace tolvan::netstack::udp {

UdpEndpoint::UdpEndpoint(Stack& stack, uint32_t nic, const TransportEndpointId& id)
    : stack_(stack), nic_(nic), id_(id), rcvBufMax_(stack.options().socketReceiveBuffer.def) {}

Result<size_t> UdpEndpoint::read(std::span<uint8_t> out) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) break;
    if (closed_) return Error::Closed;
    if (Clock::now() >= readDeadline_) return Error::TimedOut;
    if (readDeadline_ == Clock::time_point::max())
      cv_.wait(lock);
    else
      cv_.wait_until(lock, readDeadline_);
  }
  auto d = std::move(queue_.front());
  queue_.pop_front();
  queuedBytes_ -= d.size();
  const size_t n = std::min(out.size(), d.size());
  std::memcpy(out.data(), d.data(), n);
  return n;
}

Result<size_t> UdpEndpoint::write(std::span<const uint8_t> data) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error::Closed;
    if (Clock::now() >= writeDeadline_) return Error::TimedOut;
  }
  if (data.size() > 65535 - header::kUdpHeader - (id_.remoteAddress.isV6() ? 0 : 20))
    return Error::MessageTooLong;
  const size_t room = Stack::headroom(id_.remoteAddress);
  std::vector<uint8_t> pkt(room + header::kUdpHeader + data.size());
  std::memcpy(pkt.data() + room + header::kUdpHeader, data.data(), data.size());
  header::writeUdp({pkt.data() + room, header::kUdpHeader + data.size()}, id_.localPort,
                   id_.remotePort, id_.localAddress, id_.remoteAddress);
  const Error e = stack_.sendPacket(nic_, std::move(pkt), id_.localAddress, id_.remoteAddress,
                                    header::kProtoUdp);
  // A full link queue loses the datagram as a full device would: UDP owes
  // no delivery, and the drop is counted by the interface.
  if (e != Error::None && e != Error::QueueFull) return e;
  return data.size();
}

void UdpEndpoint::setReadDeadline(Clock::time_point t) {
  std::lock_guard lock(mu_);
  readDeadline_ = t;
  cv_.notify_all();
}

void UdpEndpoint::setWriteDeadline(Clock::time_point t) {
  std::lock_guard lock(mu_);
  writeDeadline_ = t;
}

void UdpEndpoint::close() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    notify = notify_;
  }
  cv_.notify_all();
  stack_.unregisterUdp(id_, this);
  if (notify) notify();
}

void UdpEndpoint::setNotify(std::function<void()> notify) {
  std::lock_guard lock(mu_);
  notify_ = std::move(notify);
}

size_t UdpEndpoint::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void UdpEndpoint::deliver(std::span<const uint8_t> payload) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (queuedBytes_ + payload.size() > rcvBufMax_ && !queue_.empty()) {
      ++dropped_;
      return;
    }
    queue_.emplace_back(payload.begin(), payload.end());
    queuedBytes_ += payload.size();
    notify = notify_;
  }
  cv_.notify_one();
  if (notify) notify();
}

Result<std::shared_ptr<UdpEndpoint>> UdpForwarderRequest::createEndpoint() {
  auto ep = std::make_shared<UdpEndpoint>(stack_, packet_->nic, id_);
  if (!stack_.registerUdp(id_, ep)) return stack_.closed() ? Error::Closed : Error::AlreadyExists;
  const auto t = packet_->transport();
  if (t.size() >= header::kUdpHeader) ep->deliver(t.subspan(header::kUdpHeader));
  return ep;
}

}  // namespace tolvan::netstack::udp
