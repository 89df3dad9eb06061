#include "platform/netstack/link/channel_endpoint.h"

#include <thread>

namespace tolvan::netstack {

ChannelEndpoint::ChannelEndpoint(size_t queueDepth, uint32_t mtu, std::vector<uint8_t> linkAddress)
    : queueDepth_(queueDepth), mtu_(mtu), linkAddress_(std::move(linkAddress)) {}

void ChannelEndpoint::attach(NetworkDispatcher* dispatcher, uint32_t nic) {
  nic_.store(nic);
  dispatcher_.store(dispatcher);
}

void ChannelEndpoint::detach() {
  dispatcher_.store(nullptr);
  while (inflight_.load() != 0) std::this_thread::yield();
}

void ChannelEndpoint::injectInbound(std::span<const uint8_t> packet, bool checksumVerified) {
  inflight_.fetch_add(1);
  NetworkDispatcher* d = dispatcher_.load();
  if (d && !closed_.load()) d->deliverNetworkPacket(nic_.load(), packet, checksumVerified);
  inflight_.fetch_sub(1);
}

bool ChannelEndpoint::writePacket(std::vector<uint8_t>&& packet) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (closed_.load() || queue_.size() >= queueDepth_) {
      drops_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    queue_.push_back(std::move(packet));
    if (queue_.size() == 1) notify = notify_;
  }
  cv_.notify_one();
  if (notify) notify();
  return true;
}

std::optional<std::vector<uint8_t>> ChannelEndpoint::read() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  auto p = std::move(queue_.front());
  queue_.pop_front();
  return p;
}

std::optional<std::vector<uint8_t>> ChannelEndpoint::readWait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return !queue_.empty() || closed_.load(); });
  if (queue_.empty()) return std::nullopt;
  auto p = std::move(queue_.front());
  queue_.pop_front();
  return p;
}

size_t ChannelEndpoint::readBatch(std::vector<std::vector<uint8_t>>& out, size_t max) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  while (n < max && !queue_.empty()) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
    ++n;
  }
  return n;
}

void ChannelEndpoint::setOutboundNotify(std::function<void()> notify) {
  std::lock_guard lock(mu_);
  notify_ = std::move(notify);
}

size_t ChannelEndpoint::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void ChannelEndpoint::close() {
  {
    std::lock_guard lock(mu_);
    closed_.store(true);
    queue_.clear();
  }
  cv_.notify_all();
}

}  // namespace tolvan::netstack
