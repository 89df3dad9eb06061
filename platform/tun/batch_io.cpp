#include "platform/tun/batch_io.h"

#include <liburing.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace tolvan::tun {

struct BatchIo::Ring {
  io_uring ring{};
  bool live = false;
  ~Ring() {
    if (live) io_uring_queue_exit(&ring);
  }
};

namespace {
// Once refused, not asked again by every session.
std::atomic<bool> unavailable{false};

int setup(io_uring& ring) {
  io_uring_params p{};
  // Every operation submitted even when one fails early (else the rest would
  // wait in the queue and run with the next batch); task work run on our
  // next entry instead of by interrupting the thread.
  p.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN;
  int r = io_uring_queue_init_params(BatchIo::kMaxOps, &ring, &p);
  if (r == -EINVAL) {
    p = {};
    r = io_uring_queue_init_params(BatchIo::kMaxOps, &ring, &p);
  }
  return r;
}
}  // namespace

std::unique_ptr<BatchIo> BatchIo::create() {
  if (unavailable.load(std::memory_order_relaxed)) return nullptr;
  auto ring = std::make_unique<Ring>();
  if (setup(ring->ring) < 0) {
    unavailable = true;
    return nullptr;
  }
  ring->live = true;
  io_uring_probe* probe = io_uring_get_probe_ring(&ring->ring);
  const bool ops = probe && io_uring_opcode_supported(probe, IORING_OP_READV) &&
                   io_uring_opcode_supported(probe, IORING_OP_WRITEV);
  if (probe) io_uring_free_probe(probe);
  if (!ops) {
    unavailable = true;
    return nullptr;
  }
  return std::unique_ptr<BatchIo>(new BatchIo(std::move(ring)));
}

BatchIo::BatchIo(std::unique_ptr<Ring> ring) : ring_(std::move(ring)) {}
BatchIo::~BatchIo() = default;

bool BatchIo::read(std::span<const Op> ops, std::span<int> results) {
  return run_(false, ops, results);
}

bool BatchIo::write(std::span<const Op> ops, std::span<int> results) {
  return run_(true, ops, results);
}

bool BatchIo::run_(bool write, std::span<const Op> ops, std::span<int> results) {
  io_uring& ring = ring_->ring;
  const size_t n = std::min({ops.size(), results.size(), kMaxOps});
  for (size_t i = 0; i < n; ++i) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (!sqe) return false;  // the queue holds kMaxOps: cannot happen
    // Offset -1: the descriptor's own position, which a TUN device ignores.
    if (write)
      io_uring_prep_writev(sqe, ops[i].fd, ops[i].iov, ops[i].iovcnt, -1);
    else
      io_uring_prep_readv(sqe, ops[i].fd, ops[i].iov, ops[i].iovcnt, -1);
    // Never parked until the descriptor is ready: a read with nothing
    // waiting, or a write the device cannot take, ends at once (-EAGAIN),
    // which O_NONBLOCK alone does not promise here.
    sqe->rw_flags = RWF_NOWAIT;
    io_uring_sqe_set_data64(sqe, i);
    results[i] = -ECANCELED;
  }
  size_t reaped = 0;
  int r = io_uring_submit_and_wait(&ring, static_cast<unsigned>(n));
  while (r == -EINTR) r = io_uring_submit_and_wait(&ring, static_cast<unsigned>(n));
  if (r < 0) return false;
  // A kernel without SUBMIT_ALL stops at an operation it refused outright.
  while (io_uring_sq_ready(&ring) > 0) {
    r = io_uring_submit(&ring);
    if (r < 0 && r != -EINTR && r != -EAGAIN && r != -EBUSY) return false;
  }
  while (reaped < n) {
    io_uring_cqe* cqe = nullptr;
    r = io_uring_wait_cqe(&ring, &cqe);
    if (r == -EINTR) continue;
    if (r < 0) return false;
    unsigned head;
    unsigned seen = 0;
    io_uring_for_each_cqe(&ring, head, cqe) {
      const uint64_t i = io_uring_cqe_get_data64(cqe);
      if (i < n) results[i] = cqe->res;
      ++seen;
    }
    io_uring_cq_advance(&ring, seen);
    reaped += seen;
  }
  // A descriptor that cannot do without waiting refuses each operation:
  // none of them ran.
  for (size_t i = 0; i < n; ++i)
    if (results[i] == -EOPNOTSUPP) return false;
  return true;
}

}  // namespace tolvan::tun
