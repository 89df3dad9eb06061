#pragma once

// A growable ring of bytes: the send and receive buffers of a connection.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tolvan::netstack::tcp {

class ByteRing {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void append(std::span<const uint8_t> data) {
    reserve_(size_ + data.size());
    size_t tail = (head_ + size_) & mask_();
    const size_t first = std::min(data.size(), buf_.size() - tail);
    std::memcpy(buf_.data() + tail, data.data(), first);
    std::memcpy(buf_.data(), data.data() + first, data.size() - first);
    size_ += data.size();
  }
  // Copies `len` bytes starting `offset` bytes after the front.
  void peek(size_t offset, size_t len, uint8_t* out) const {
    size_t at = (head_ + offset) & mask_();
    const size_t first = std::min(len, buf_.size() - at);
    std::memcpy(out, buf_.data() + at, first);
    std::memcpy(out + first, buf_.data(), len - first);
  }
  void consume(size_t n) {
    n = std::min(n, size_);
    head_ = (head_ + n) & mask_();
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }
  // Releases memory once drained, so idle connections stay small.
  void shrinkIfEmpty() {
    if (size_ == 0 && buf_.size() > 4096) buf_ = std::vector<uint8_t>();
  }

 private:
  size_t mask_() const { return buf_.empty() ? 0 : buf_.size() - 1; }
  void reserve_(size_t need) {
    if (need <= buf_.size()) return;
    size_t cap = buf_.empty() ? 4096 : buf_.size();
    while (cap < need) cap *= 2;
    std::vector<uint8_t> next(cap);
    if (size_) peek(0, size_, next.data());
    buf_ = std::move(next);
    head_ = 0;
  }
  std::vector<uint8_t> buf_;  // size is a power of two
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace tolvan::netstack::tcp
