#pragma once

// The carrier: the byte stream a v1 session (or a resume stream) runs on.
// An SSH subsystem channel in the tunnel, a pipe or socket pair in tests and
// in the node, an in-memory pair in unit tests.
//
// Read and Write are coroutines on the carrier's executor (single-threaded:
// a strand or a one-thread io_context); one reader and one writer may be
// active at a time. Close, Abort and the deadline setters may be called from
// any thread. After Close or Abort every pending and later Read and Write
// fails with ErrClosed.
//
//   auto [a, b] = makeMemoryCarrierPair(io.get_executor());
//   co_await a->Write(bytes);             // all bytes, or an error
//   auto n = co_await b->Read(buffer);    // 1..size bytes, or an error

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "core/protocol/error.h"
#include "core/protocol/shared_bytes.h"
#include "core/protocol/signal.h"

namespace orvix::protocol {

class Carrier {
 public:
  virtual ~Carrier() = default;

  virtual const asio::any_io_executor& executor() const = 0;
  // Reads 1 to buffer.size() bytes. Errors: ErrEOF once the peer has ended
  // its direction and everything before was read, ErrClosed after
  // Close/Abort, ErrTimeout when the read deadline passes.
  virtual asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) = 0;
  // A carrier that keeps what it received in buffers of its own (packets)
  // hands them out as they are: ReadShared appends views of every byte
  // there is, waiting for one at least, and returns how many, with Read's
  // errors. Only when ReadsShared() is true.
  virtual bool ReadsShared() const { return false; }
  virtual asio::awaitable<Result<size_t>> ReadShared(std::vector<SharedBytes>& out);
  // Writes every byte or fails (ErrClosed, ErrTimeout, the transport's error).
  virtual asio::awaitable<Error> Write(std::span<const uint8_t> bytes) = 0;
  // Writes the pieces back to back, as one Write of their concatenation:
  // every byte or an error. Carriers that can send from several buffers
  // override it; the default copies them into one.
  virtual asio::awaitable<Error> WriteGather(std::span<const std::span<const uint8_t>> pieces);
  // As WriteGather, and tells `taken` how many of the bytes the carrier has
  // taken so far whenever that grows (all of them before a write that
  // succeeds returns): the first bytes of a write may go long before the
  // rest, which can wait for the peer's window. The default tells it once,
  // at the end.
  using WriteProgress = std::function<void(size_t)>;
  virtual asio::awaitable<Error> WriteGatherTracked(
      std::span<const std::span<const uint8_t>> pieces, const WriteProgress& taken);
  // Graceful: bytes already written still reach the peer, which then reads
  // ErrEOF. Later calls return no error.
  virtual Error Close() = 0;
  // Abrupt: the peer sees the carrier fail; nothing queued is delivered.
  virtual Error Abort() = 0;
  // A passed deadline fails pending and later operations of that side with
  // ErrTimeout; a zero time clears it. Moving it re-arms the wait.
  virtual void SetReadDeadline(Clock::time_point at) = 0;
  virtual void SetWriteDeadline(Clock::time_point at) = 0;
  void SetDeadline(Clock::time_point at) {
    SetReadDeadline(at);
    SetWriteDeadline(at);
  }
  // The socket beneath the carrier when it can name one (-1 otherwise).
  virtual int Raw() const { return -1; }
};

using CarrierPtr = std::shared_ptr<Carrier>;

// Two connected in-memory carriers; each direction buffers up to `capacity`
// bytes, after which the writer waits for the reader.
std::pair<CarrierPtr, CarrierPtr> makeMemoryCarrierPair(asio::any_io_executor executor,
                                                        size_t capacity = 256 * 1024);

// A carrier over file descriptors it owns: one socket (readFd == writeFd) or
// a pair of pipes (a child's stdout to read, its stdin to write). The
// descriptors are made non-blocking. Close shuts the write side down (or
// closes the write pipe); Abort closes everything.
CarrierPtr makeFdCarrier(asio::any_io_executor executor, int readFd, int writeFd);

// Two carriers over a Unix socket pair.
std::pair<CarrierPtr, CarrierPtr> makeSocketPairCarriers(asio::any_io_executor executor);

}  // namespace orvix::protocol
