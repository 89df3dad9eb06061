#pragma once

// Several reads or writes on adapter descriptors in one system call
// (io_uring), where the kernel allows it. Each call issues its operations
// in order and returns once all have finished; on a non-blocking
// descriptor every one finishes at once, a read with nothing waiting as
// -EAGAIN. One thread at a time per object.

#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <span>

namespace tolvan::tun {

class BatchIo {
 public:
  static constexpr size_t kMaxOps = 64;
  struct Op {
    int fd;
    const iovec* iov;
    unsigned iovcnt;
  };
  // nullptr where io_uring is unavailable (an old kernel, or refused by a
  // sysctl, seccomp or a container): the caller then issues one system
  // call per packet.
  static std::unique_ptr<BatchIo> create();
  ~BatchIo();
  // Up to kMaxOps operations; results[i] receives op i's byte count or
  // -errno. False when the ring failed or the descriptor cannot take
  // operations that never wait: then the object must not be used again.
  bool read(std::span<const Op> ops, std::span<int> results);
  bool write(std::span<const Op> ops, std::span<int> results);

 private:
  struct Ring;
  explicit BatchIo(std::unique_ptr<Ring> ring);
  bool run_(bool write, std::span<const Op> ops, std::span<int> results);
  std::unique_ptr<Ring> ring_;
};

}  // namespace tolvan::tun
