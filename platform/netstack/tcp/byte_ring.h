#pragma once

// A growable ring of bytes: the send and receive buffers of a connection.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace tolvan::netstack::tcp {

class ByteRing {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_; }
  void append(std::span<const uint8_t> data) {
    reserve_(size_ + data.size());
    size_t tail = (head_ + size_) & mask_();
    const size_t first = std::min(data.size(), cap_ - tail);
    std::memcpy(buf_.get() + tail, data.data(), first);
    std::memcpy(buf_.get(), data.data() + first, data.size() - first);
    size_ += data.size();
  }
  // Room for `want` more bytes at the back, to be written in place: one
  // piece, or two where the ring wraps. commit() adds what was written.
  std::array<std::span<uint8_t>, 2> space(size_t want) {
    reserve_(size_ + want);
    const size_t tail = (head_ + size_) & mask_();
    const size_t first = std::min(want, cap_ - tail);
    return {std::span<uint8_t>(buf_.get() + tail, first),
            std::span<uint8_t>(buf_.get(), want - first)};
  }
  void commit(size_t n) { size_ += n; }
  // Copies `len` bytes starting `offset` bytes after the front.
  void peek(size_t offset, size_t len, uint8_t* out) const {
    if (len == 0) return;
    size_t at = (head_ + offset) & mask_();
    const size_t first = std::min(len, cap_ - at);
    std::memcpy(out, buf_.get() + at, first);
    std::memcpy(out + first, buf_.get(), len - first);
  }
  // The same bytes appended to `out`, which need not be zeroed first.
  void peekAppend(size_t offset, size_t len, std::vector<uint8_t>& out) const {
    if (len == 0) return;
    size_t at = (head_ + offset) & mask_();
    const size_t first = std::min(len, cap_ - at);
    out.insert(out.end(), buf_.get() + at, buf_.get() + at + first);
    out.insert(out.end(), buf_.get(), buf_.get() + (len - first));
  }
  void consume(size_t n) {
    n = std::min(n, size_);
    head_ = (head_ + n) & mask_();
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }
  // Releases memory once drained, so idle connections hold none. Callers
  // defer it: a busy flow drains its ring many times a second.
  void shrinkIfEmpty() {
    if (size_ == 0 && cap_ > 0) {
      buf_.reset();
      cap_ = 0;
    }
  }

 private:
  static constexpr size_t kMinCapacity = 64;
  size_t mask_() const { return cap_ ? cap_ - 1 : 0; }
  void reserve_(size_t need) {
    if (need <= cap_) return;
    // From the first bytes' size: most connections move a few hundred
    // bytes at a time, and a ring of pages for each of thousands of them
    // stays resident; a bulk flow doubles up to its window in a few steps.
    size_t cap = cap_ ? cap_ : kMinCapacity;
    while (cap < need) cap *= 2;
    // Not zeroed: every byte is written before it is read.
    std::unique_ptr<uint8_t[]> next(new uint8_t[cap]);
    peek(0, size_, next.get());
    buf_ = std::move(next);
    cap_ = cap;
    head_ = 0;
  }
  std::unique_ptr<uint8_t[]> buf_;  // cap_ is a power of two
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace tolvan::netstack::tcp
