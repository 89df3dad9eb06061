#pragma once

// Pooled payload buffers for outgoing Data and Datagram frames: ten size
// classes from 128 to 65536 bytes, so steady traffic allocates nothing per
// frame. Larger buffers are not pooled.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace orvix::protocol {

class PayloadPool {
 public:
  explicit PayloadPool(size_t size) : size_(size) {}
  size_t size() const { return size_; }
  std::vector<uint8_t> get();
  void put(std::vector<uint8_t>&& buffer);

 private:
  size_t size_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> free_;
};

struct PayloadBuffer {
  // Holds `size` bytes; its capacity is the class size.
  std::vector<uint8_t> bytes;
  PayloadPool* pool = nullptr;
};

// A copy of `bytes` in a pooled buffer, written once: no zero fill first.
PayloadBuffer acquirePayloadBuffer(std::span<const uint8_t> bytes);

}  // namespace orvix::protocol
