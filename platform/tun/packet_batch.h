#pragma once

// Received packets laid end to end in one reusable buffer: once it has
// grown to a batch's size, receiving allocates nothing per packet.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <span>
#include <vector>

namespace tolvan::tun {

// Grows without zero-filling: room for a batch of reads is written before
// it is read, and the pages a read never reaches stay unused.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

class PacketBatch {
 public:
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::span<const uint8_t> packet(size_t i) const {
    return {data_.data() + entries_[i].offset, entries_[i].length};
  }
  std::span<uint8_t> packet(size_t i) {
    return {data_.data() + entries_[i].offset, entries_[i].length};
  }
  // True when the transport checksum need not be checked: the computer's
  // own stack left it to the adapter (checksum offload).
  bool checksumVerified(size_t i) const { return entries_[i].checksumVerified; }
  void clear() {
    entries_.clear();
    used_ = 0;
  }

  // Filling: room for up to `maxLength` bytes after the last packet, then
  // commit() of what was written there. Earlier packets stay in place by
  // offset; spans taken before a prepare() may move.
  std::span<uint8_t> prepare(size_t maxLength) {
    if (data_.size() < used_ + maxLength) data_.resize(used_ + maxLength);
    return {data_.data() + used_, maxLength};
  }
  void commit(size_t length, bool checksumVerified = false) { commit(0, length, checksumVerified); }
  // The packet starts `skip` bytes into the prepared room (after a header
  // that was read with it).
  void commit(size_t skip, size_t length, bool checksumVerified) {
    entries_.push_back({used_ + skip, length, checksumVerified});
    used_ += skip + length;
  }
  // Filling out of order: `bytes` of room after the last packet that stay
  // the batch's whatever is committed; returns the offset where it starts.
  // commitAt() then takes a packet anywhere in the batch; packets keep the
  // order of their commits.
  size_t reserve(size_t bytes) {
    prepare(bytes);
    const size_t at = used_;
    used_ += bytes;
    return at;
  }
  uint8_t* at(size_t offset) { return data_.data() + offset; }
  void commitAt(size_t offset, size_t length, bool checksumVerified) {
    entries_.push_back({offset, length, checksumVerified});
  }
  void append(std::span<const uint8_t> packet, bool checksumVerified = false) {
    auto room = prepare(packet.size());
    std::copy(packet.begin(), packet.end(), room.begin());
    commit(packet.size(), checksumVerified);
  }

 private:
  struct Entry {
    size_t offset, length;
    bool checksumVerified;
  };
  std::vector<uint8_t, UninitializedAllocator<uint8_t>> data_;
  size_t used_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace tolvan::tun
