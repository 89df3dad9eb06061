#pragma once

// The node's blocking byte streams: a carrier over file descriptors, and the
// node's end of a resume stream, which outlives its carriers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/protocol/frame.h"
#include "core/protocol/resend_blocks.h"

namespace tolvan::node {

using orvix::Error;
using orvix::protocol::ByteReader;
using orvix::protocol::ByteWriter;

class Stream : public ByteReader, public ByteWriter {
 public:
  // Cuts the stream: blocked and later reads and writes fail.
  virtual void cut() = 0;
};

class FdStream final : public Stream {
 public:
  FdStream(int readFd, int writeFd);
  ~FdStream() override;
  size_t Read(std::span<uint8_t> buffer, Error& err) override;
  int64_t Write(std::span<const uint8_t> bytes, Error& err) override;
  void cut() override;
  // Reads exactly n bytes onto the end of `out`, taken from the read-ahead
  // buffer as they lie: never zeroed first and then copied over.
  Error ReadAppend(std::vector<uint8_t>& out, size_t n);
  // Bytes read ahead and not yet taken: a read would not wait. The reader's.
  bool buffered() const { return inPos_ < inEnd_; }
  // Those bytes, still in place. The reader's.
  std::span<const uint8_t> ahead() const { return {in_.data() + inPos_, inEnd_ - inPos_}; }
  // Bytes written to a pipe that its reader (sshd) has not taken yet, and
  // what the pipe holds in all; 0 and 0 for a socket. At most
  // kQueueSampleAge old: the kernel's count waits on the pipe's lock, which
  // sshd holds while it copies a read out, and the caller holds the
  // session's. What was written since the sample counts as still there.
  int64_t queued() const;
  int64_t queueCap() const { return queueCap_; }
  // Stops all I/O without closing: what a hung peer looks like.
  void stall();
  // Stops or resumes reading alone; writes go on. Nothing read is lost:
  // what the peer sent meanwhile waits and is read once resumed.
  void holdReads(bool hold);
  // A write that moves no byte for `limit` fails from then on: a carrier
  // whose peer vanished without a word would otherwise block its writer
  // until the kernel gives up on the connection, minutes later.
  void limitWrites(std::chrono::milliseconds limit);
  // A socket this stream owns beside its pipes, shut when it is cut: the
  // relay that handed the pipes over waits on it and goes then.
  void tie(int socket) { tied_ = socket; }

 private:
  // Up to `most` bytes: from the read-ahead buffer (`from` points at them
  // there, consumed), or read into `direct` when it alone is as large as
  // the read-ahead. 0 with `err` set at the end or on a failure.
  size_t next(size_t most, std::span<uint8_t> direct, const uint8_t*& from, Error& err);
  // Waits under mu_ while `flag` is set and the stream not cut.
  void waitWhile(std::unique_lock<std::mutex>& lock, const bool& flag);

  // Counts the pipe now: `now` in steady nanoseconds.
  int64_t sampleQueue(int64_t now) const;

  static constexpr size_t kReadAhead = 256 * 1024;
  static constexpr int64_t kQueueSampleAge = 200'000;
  static constexpr int kPipeSize = 1024 * 1024;
  int rfd_, wfd_;
  int tied_ = -1;
  bool socket_;
  int64_t queueCap_ = 0;
  // The last count of the pipe, when it was taken, and the bytes written
  // since; the writer takes a new count after each write.
  mutable std::atomic<int64_t> queueSeen_{0}, queueSeenAt_{0}, writtenSince_{0};
  std::vector<uint8_t> in_;  // read ahead, taken by the one reader
  size_t inPos_ = 0, inEnd_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false, cut_ = false, readsHeld_ = false;
  std::chrono::milliseconds writeLimit_{0};  // 0: writes block as long as they must
};

// The node's end of a resume stream: it numbers, keeps and frames the bytes
// written, and takes each new carrier that a resume handshake attaches.
class ResumeEnd final : public Stream {
 public:
  explicit ResumeEnd(size_t limit);
  ~ResumeEnd() override;
  void attach(std::shared_ptr<FdStream> carrier);
  size_t Read(std::span<uint8_t> buffer, Error& err) override;
  int64_t Write(std::span<const uint8_t> bytes, Error& err) override;
  void cut() override;
  std::shared_ptr<FdStream> current();

 private:
  void lose(const std::shared_ptr<FdStream>& carrier);
  void writerLoop();
  void readerLoop();
  void failProtocol();

  size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<FdStream> c_;
  uint64_t epoch_ = 0;
  bool closed_ = false;
  uint64_t sent_ = 0, acked_ = 0, received_ = 0;
  orvix::protocol::ResendBlocks pending_;
  std::deque<uint8_t> inbound_;  // received in order, not yet read
  bool protocolError_ = false;
  std::thread writer_, reader_;
};

}  // namespace tolvan::node
