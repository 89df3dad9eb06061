#include "platform/netstack/link/channel_endpoint.h"

#include <thread>

namespace tolvan::netstack {

ChannelEndpoint::ChannelEndpoint(size_t queueDepth, uint32_t mtu, std::vector<uint8_t> linkAddress)
    : queueDepth_(queueDepth), mtu_(mtu), linkAddress_(std::move(linkAddress)) {
  size_t cap = 2;
  while (cap < queueDepth_) cap *= 2;
  cells_ = std::make_unique<Cell[]>(cap);
  for (size_t i = 0; i < cap; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  mask_ = cap - 1;
}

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

bool ChannelEndpoint::push_(std::vector<uint8_t>&& packet, uint16_t segment) {
  size_t pos = writePos_.load(std::memory_order_relaxed);
  Cell* cell;
  for (;;) {
    cell = &cells_[pos & mask_];
    const size_t seq = cell->seq.load(std::memory_order_acquire);
    const auto dif = static_cast<std::ptrdiff_t>(seq - pos);
    if (dif == 0) {
      if (writePos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (dif < 0) {
      // A reader still empties this cell from the previous lap.
      std::this_thread::yield();
      pos = writePos_.load(std::memory_order_relaxed);
    } else {
      pos = writePos_.load(std::memory_order_relaxed);
    }
  }
  cell->packet = std::move(packet);
  cell->segment = segment;
  cell->seq.store(pos + 1, std::memory_order_release);
  return true;
}

std::optional<std::vector<uint8_t>> ChannelEndpoint::pop_(uint16_t* segment) {
  if (closed_.load()) return std::nullopt;
  return take_(segment);
}

std::optional<std::vector<uint8_t>> ChannelEndpoint::take_(uint16_t* segment) {
  size_t pos = readPos_.load(std::memory_order_relaxed);
  Cell* cell;
  for (;;) {
    cell = &cells_[pos & mask_];
    const size_t seq = cell->seq.load(std::memory_order_acquire);
    const auto dif = static_cast<std::ptrdiff_t>(seq - (pos + 1));
    if (dif == 0) {
      if (readPos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (dif < 0) {
      return std::nullopt;  // empty, or a writer is still filling the cell
    } else {
      pos = readPos_.load(std::memory_order_relaxed);
    }
  }
  std::vector<uint8_t> p = std::move(cell->packet);
  cell->packet = {};
  if (segment) *segment = cell->segment;
  bytes_.fetch_sub(p.size());
  cell->seq.store(pos + mask_ + 1, std::memory_order_release);
  size_.fetch_sub(1);
  return p;
}

bool ChannelEndpoint::writePacket(std::vector<uint8_t>&& packet, uint16_t segment) {
  if (closed_.load()) {
    drops_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (direct_.load(std::memory_order_acquire)) {
    const bool taken = outboundWriter_.read(
        [&](const OutboundWriter& write) { return write && write(packet, segment); });
    if (!taken) drops_.fetch_add(1, std::memory_order_relaxed);
    return taken;
  }
  // Room is taken first, so the ring never holds more than the depth.
  const size_t before = size_.fetch_add(1);
  const size_t bytes = packet.size();
  const size_t held = bytes_.fetch_add(bytes);
  const size_t limit = byteLimit_.load(std::memory_order_relaxed);
  if (before >= queueDepth_ || (limit != 0 && before > 0 && held + bytes > limit)) {
    size_.fetch_sub(1);
    bytes_.fetch_sub(bytes);
    drops_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  push_(std::move(packet), segment);
  // Pairs with the fence in readWait: either the reader sees the packet or
  // we see the reader asleep.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_relaxed) > 0) {
    // Taking the lock orders this against a reader between its last look
    // and its wait; the notice goes after it is released, so the reader
    // does not wake only to block on the lock.
    { std::lock_guard lock(sleepMu_); }
    cv_.notify_one();
  }
  if (before == 0)
    notify_.read([](const std::function<void()>& f) {
      if (f) f();
    });
  return true;
}

std::optional<std::vector<uint8_t>> ChannelEndpoint::read(uint16_t* segment) {
  return pop_(segment);
}

// Sleeps until `ready` holds (tried first under the sleepers' count, so a
// writer's wake cannot fall between the try and the wait), the link closes,
// or the deadline passes; `ready` is tried once more at the deadline.
template <typename Ready>
bool ChannelEndpoint::sleepUntil_(std::chrono::milliseconds timeout, Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(sleepMu_);
  sleepers_.fetch_add(1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  bool got = ready();
  while (!got && !closed_.load()) {
    const bool timedOut = cv_.wait_until(lock, deadline) == std::cv_status::timeout;
    got = ready();
    if (timedOut) break;
  }
  sleepers_.fetch_sub(1);
  return got;
}

std::optional<std::vector<uint8_t>> ChannelEndpoint::readWait(std::chrono::milliseconds timeout,
                                                              uint16_t* segment) {
  if (auto p = pop_(segment)) return p;
  std::optional<std::vector<uint8_t>> p;
  (void)sleepUntil_(timeout, [&] { return (p = pop_(segment)).has_value(); });
  return p;
}

bool ChannelEndpoint::waitQueued(std::chrono::milliseconds timeout) {
  if (size_.load() > 0) return true;
  return sleepUntil_(timeout, [&] { return size_.load() > 0; });
}

size_t ChannelEndpoint::readBatch(std::vector<std::vector<uint8_t>>& out, size_t max) {
  size_t n = 0;
  while (n < max) {
    auto p = pop_(nullptr);
    if (!p) break;
    out.push_back(std::move(*p));
    ++n;
  }
  return n;
}

void ChannelEndpoint::setOutboundWriter(OutboundWriter write) {
  const bool direct = static_cast<bool>(write);
  outboundWriter_.update([&](OutboundWriter& w) { w = std::move(write); });
  direct_.store(direct, std::memory_order_release);
}

void ChannelEndpoint::setOutboundNotify(std::function<void()> notify) {
  notify_.update([&](std::function<void()>& f) { f = std::move(notify); });
}

size_t ChannelEndpoint::queued() const {
  return size_.load();
}

void ChannelEndpoint::close() {
  closed_.store(true);
  // Free what waits; a packet a writer is still putting in stays until
  // the endpoint goes.
  while (take_(nullptr)) {
  }
  {
    std::lock_guard lock(sleepMu_);
    cv_.notify_all();
  }
}

}  // namespace tolvan::netstack
