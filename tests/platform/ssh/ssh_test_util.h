#pragma once

// Runs client coroutines to completion on a private io_context. Only until
// the task is done: a connection's dispatch task keeps the context busy.

#include <asio.hpp>
#include <cstring>
#include <exception>
#include <optional>

#include "platform/ssh/awaitable.h"
#include "platform/ssh/channel.h"
#include "platform/ssh/crypto.h"

namespace tolvan::ssh::test {

template <typename T>
T runSync(asio::io_context& io, asio::awaitable<T> task) {
  std::exception_ptr error;
  std::optional<T> result;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result = std::move(value);
    done = true;
  });
  io.restart();
  while (!done && io.run_one()) {
  }
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void runSync(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  while (!done && io.run_one()) {
  }
  if (error) std::rethrow_exception(error);
}

struct EchoResult {
  uint64_t received = 0;
  bool mismatch = false;
};

// Writes `total` bytes into a channel whose far end echoes them ("cat") and
// reads them back, comparing byte for byte. Random chunks, each stamped with
// its index, so a lost, repeated or reordered chunk shows; compared with
// memcmp to stay fast unoptimised.
inline constexpr size_t kEchoChunk = 256 * 1024;

// The stream's bytes, shared with the writer, which may outlive the reader
// when reading fails. Outside the coroutines: g++ 12 mishandles local types
// in coroutine frames.
struct EchoStream {
  Bytes base = crypto::randomBytes(kEchoChunk);
  std::exception_ptr writeError;
  Bytes chunkAt(uint64_t index) const {
    Bytes c = base;
    for (int i = 0; i < 8; ++i) c[i] = uint8_t(index >> (8 * i));
    return c;
  }
};

inline asio::awaitable<void> writeEchoStream(std::shared_ptr<EchoStream> stream,
                                             std::shared_ptr<Channel> ch, uint64_t total) {
  for (uint64_t off = 0; off < total; off += kEchoChunk) {
    Bytes c = stream->chunkAt(off / kEchoChunk);
    c.resize(std::min<uint64_t>(kEchoChunk, total - off));
    co_await ch->write(c);
  }
  ch->closeWrite();
}

inline asio::awaitable<EchoResult> echoThrough(std::shared_ptr<Channel> ch, uint64_t total) {
  auto stream = std::make_shared<EchoStream>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, writeEchoStream(stream, ch, total),
                 [stream](std::exception_ptr e) { stream->writeError = e; });
  EchoResult result;
  std::vector<uint8_t> buf(kEchoChunk);
  Bytes expected = stream->chunkAt(0);
  while (size_t n = co_await ch->read(buf)) {
    size_t done = 0;
    while (done < n && !result.mismatch) {
      size_t at = (result.received + done) % kEchoChunk;
      if (at == 0) expected = stream->chunkAt((result.received + done) / kEchoChunk);
      size_t len = std::min(n - done, kEchoChunk - at);
      result.mismatch = std::memcmp(buf.data() + done, expected.data() + at, len) != 0;
      done += len;
    }
    result.received += n;
  }
  if (stream->writeError) std::rethrow_exception(stream->writeError);
  co_return result;
}

}  // namespace tolvan::ssh::test
