#include "core/protocol/payload_buffer.h"

#include <array>

namespace orvix::protocol {

namespace {
// Enough for the write bursts of a busy session; more goes to the allocator.
constexpr size_t kKeepPerClass = 256;

std::array<PayloadPool, 10>& classes() {
  static auto& pools = *new std::array<PayloadPool, 10>{
      PayloadPool(128),   PayloadPool(256),  PayloadPool(512),  PayloadPool(1024),
      PayloadPool(2048),  PayloadPool(4096), PayloadPool(8192), PayloadPool(16384),
      PayloadPool(32768), PayloadPool(65536)};
  return pools;
}
}  // namespace

std::vector<uint8_t> PayloadPool::get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  std::vector<uint8_t> b;
  b.reserve(size_);
  return b;
}

void PayloadPool::put(std::vector<uint8_t>&& buffer) {
  if (buffer.capacity() != size_) return;
  buffer.clear();
  std::lock_guard lock(mu_);
  if (free_.size() < kKeepPerClass) free_.push_back(std::move(buffer));
}

namespace {
// The pool of the smallest class that holds `size`, or none above the largest.
PayloadPool* classFor(size_t size) {
  for (auto& pool : classes())
    if (pool.size() >= size) return &pool;
  return nullptr;
}
}  // namespace

PayloadBuffer acquirePayloadBuffer(std::span<const uint8_t> bytes) {
  PayloadPool* pool = classFor(bytes.size());
  if (!pool) return PayloadBuffer{std::vector<uint8_t>(bytes.begin(), bytes.end()), nullptr};
  PayloadBuffer b{pool->get(), pool};
  b.bytes.assign(bytes.begin(), bytes.end());
  return b;
}

}  // namespace orvix::protocol
