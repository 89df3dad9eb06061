#pragma once

// A flow: one TCP stream or UDP association that a v1 session multiplexes
// over its carrier. Read, write, half-close, reset and deadlines, plus owned
// reads that hand over the received buffers without a copy. Operations run
// on the session's executor; one reader and one writer at a time.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/lazy_deque.h"
#include "core/protocol/session.h"

namespace orvix::protocol {

struct FlowAddr {
  std::string network;
  std::string address;
  const std::string& Network() const { return network; }
  const std::string& String() const { return address; }
};

class Flow : public std::enable_shared_from_this<Flow> {
 public:
  ~Flow();

  uint64_t id() const { return id_; }
  bool udp() const { return udp_; }

  // Copying read: for UDP one datagram per call, cut to the buffer.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buffer);
  asio::awaitable<Result<std::vector<uint8_t>>> ReadChunk();
  asio::awaitable<Result<std::vector<uint8_t>>> ReadDatagram();
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes);
  // Callable from any thread, never waiting: a copying TCP read that
  // returns what Read would return at once, or nothing when Read would
  // wait; a TCP write that takes whole frames while credit and the
  // session's queue have room (0 when the first would wait). A thread
  // blocked on the flow tries these first and waits through the coroutines
  // only when they come back empty, saving a hand-off per chunk.
  std::optional<Result<size_t>> TryRead(std::span<uint8_t> buffer);
  Result<size_t> TryWrite(std::span<const uint8_t> bytes);
  asio::awaitable<Error> CloseWrite();
  Error Close();
  FlowAddr LocalAddr() const;
  FlowAddr RemoteAddr() const;
  Error SetDeadline(Clock::time_point at);
  Error SetReadDeadline(Clock::time_point at);
  Error SetWriteDeadline(Clock::time_point at);

  // The flow ends now with `code` and tells the peer with Reset.
  void abort(Code code);
  // Called on a change of the flow after which a read would not wait (a
  // datagram or bytes came, it ended), under the session's lock: it must
  // only hand the work on. Null stops it.
  void SetReadNotify(std::function<void()> notify);

  // What a waiter for any change of the flow or its session wakes on: taken
  // before a try, it fires for every change after it.
  struct ChangeToken {
    std::shared_ptr<Signal> flow, session;
  };
  ChangeToken changeToken() const;
  // Until the token fires or the flow is done.
  asio::awaitable<void> waitChange(ChangeToken token);
  // As waitChange, for a TryWrite of `want` bytes that took nothing: at once
  // when its first frame would go now, and counted as a waiter, so that the
  // session's queue tells when it has room again.
  asio::awaitable<void> waitWriteRoom(ChangeToken token, size_t want);

 private:
  friend class Session;
  Flow(SessionPtr s, uint64_t id, bool udp);

  struct Chunk {
    std::vector<uint8_t> data;
    size_t offset = 0;
    uint64_t charge = 0;
    size_t size() const { return data.size() - offset; }
  };

  // What a waiter wakes on: this flow's changes and the session's.
  struct Wake {
    std::shared_ptr<Signal> flow, session;
  };
  Wake wakeLocked() const { return {changed_, s_->changed_}; }
  // Wakes this flow's waiters (caller holds the session lock).
  void releaseLocked();

  asio::awaitable<Error> wait(Wake wake, Clock::time_point deadline);
  asio::awaitable<Error> waitWriteChange(Wake wake, Clock::time_point deadline);
  asio::awaitable<Result<std::vector<uint8_t>>> readOwned();
  asio::awaitable<Error> lockWrite();
  void unlockWrite();
  asio::awaitable<Error> enqueue(Outbound o);
  asio::awaitable<Error> waitWrite(std::shared_ptr<Completion> completion);
  asio::awaitable<Error> lockRead();
  // Under the session lock: one step of a copying read; true when it ended
  // with `result`, false when it must wait.
  bool readStepLocked(std::span<uint8_t> buffer, Result<size_t>& result, bool& callFinish);
  // Under the session lock: why a data frame cannot be queued now, if so.
  Error writeErrorLocked() const;
  void unlockRead();
  void finish();
  // Under the session lock: the error a reader gets once the queue is empty,
  // or none to wait.
  Error readEndLocked(bool& callFinish);
  void endLocked(Error err);

  SessionPtr s_;
  uint64_t id_;
  bool udp_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<Signal> ctxDone_;
  // Replaced and fired on every change of this flow, so a busy session does
  // not wake every flow's waiters on every frame.
  std::shared_ptr<Signal> changed_;
  std::function<void()> readNotify_;  // under the session's mutex

  // Guarded by the session's mutex.
  Clock::time_point creditAt_{};
  // When the bulk pace last granted this flow credit (Session::SetBulkShare).
  Clock::time_point pacedAt_{};
  bool readActive_ = false;
  bool writeActive_ = false;
  bool opening_ = true;
  bool openWritten_ = false;
  bool terminal_ = false;
  bool localFIN_ = false, finWritten_ = false, remoteFIN_ = false;
  bool closeSent_ = false, peerTerminal_ = false;
  Error err_;
  Endpoint remote_, bound_;
  LazyDeque<Chunk> queue_;
  size_t queuedBytes_ = 0;
  uint64_t readPending_ = 0;
  uint64_t creditPending_ = 0, creditSent_ = 0;
  uint64_t sent_ = 0, sendLimit_ = 0;
  uint64_t received_ = 0, recvLimit_ = 0;
  uint64_t released_ = 0;
  // Charge its reader has given back in all.
  uint64_t consumed_ = 0;
  // What the flow may have in flight towards us: stream_window, then
  // max_stream_window from its first credit on.
  uint64_t window_ = 0;
  Clock::time_point readDeadline_{}, writeDeadline_{};
  Clock::time_point closedAt_{}, lastActivity_{};
};

}  // namespace orvix::protocol
