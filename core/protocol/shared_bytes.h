#pragma once

// Bytes that lie in a buffer others may share, kept alive by `owner` for
// as long as any view of it lives: a frame's payload as a view into the
// packet that brought it, so that handing it on copies nothing.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace orvix::protocol {

class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}
  // Takes `own` as a buffer of its own.
  SharedBytes(std::vector<uint8_t> own) {  // NOLINT: implicit, as a vector is
    auto held = std::make_shared<const std::vector<uint8_t>>(std::move(own));
    bytes_ = *held;
    owner_ = std::move(held);
  }

  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const uint8_t* begin() const { return bytes_.data(); }
  const uint8_t* end() const { return bytes_.data() + bytes_.size(); }
  std::span<const uint8_t> span() const { return bytes_; }
  // `n` bytes from `offset`, sharing the owner.
  SharedBytes sub(size_t offset, size_t n) const { return {owner_, bytes_.subspan(offset, n)}; }
  std::vector<uint8_t> copy() const { return {bytes_.begin(), bytes_.end()}; }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const uint8_t> bytes_;
};

}  // namespace orvix::protocol
