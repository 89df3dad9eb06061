#pragma once

// One reliable, ordered byte stream of a v2 session, both directions. Stream
// 0 carries the session's control messages, every other one a TCP flow.
//
// Send side: written bytes wait in `pending` as chunk-sized buffers, become
// numbered chunks when the sender pops them, stay in `unacked` until
// acknowledged (cumulatively or selectively) and go to `rtxq` when declared
// lost. Receive side: chunks from any carrier are put in order (`ooo` holds
// early ones) and handed to the reader as buffers; the FIN becomes end of
// stream.
//
// Application tasks call Read, ReadChunk, Write, CloseWrite, Close and the
// deadline setters as coroutines on the session's executor; they take only
// the stream's own lock. Frame handling, the sender and the upkeep call the
// rest with the session's lock held, which comes before the stream's.
//
//   auto st = newStream(host, 3);
//   auto w = co_await st->Write(bytes);       // w.n bytes queued, or w.err
//   auto c = st->popPending();                // the sender's next chunk

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/protocol/endpoint.h"
#include "core/protocol/lazy_deque.h"
#include "core/protocol/orvix2/carrier.h"
#include "core/protocol/orvix2/conn.h"
#include "core/protocol/orvix2/credit.h"
#include "core/protocol/orvix2/wake_queue.h"
#include "core/protocol/shared_bytes.h"

namespace orvix::orvix2 {

class stream;
using streamPtr = std::shared_ptr<stream>;

inline constexpr uint32_t farAhead = 1048576;
inline constexpr int64_t readWindowFloor = 65536;

// The session's chunk buffers, used again once acknowledged. Writers fill
// them on the flows' threads and the session's thread lets them go: freed
// there, each went back to its writer's heap under that heap's lock and
// trimmed it. Only buffers of the session's chunk size come back; each sweep
// frees those that lay unused since the last one, so an idle session keeps
// none.
class chunkBuffers {
 public:
  explicit chunkBuffers(size_t size, size_t keep) : size_(size), keep_(keep) {}
  // A buffer holding a copy of p.
  std::vector<uint8_t> take(std::span<const uint8_t> p);
  // A buffer of n bytes to be written over; what they hold is unspecified.
  std::vector<uint8_t> blank(size_t n);
  void give(std::vector<uint8_t>&& b);
  // Frees the buffers none of the takes since the last sweep needed.
  void sweep();
  size_t kept();

 private:
  const size_t size_, keep_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> free_;
  size_t low_ = 0;  // the fewest kept since the last sweep
};

// One numbered piece of a stream's send side, shared with carrier queues.
struct chunk : chunkRef {
  chunk() = default;
  chunk(const chunk&) = delete;
  chunk& operator=(const chunk&) = delete;
  ~chunk() {
    if (buffers) buffers->give(std::move(data));
  }
  // Where `data` goes back when the chunk ends; none: it is freed.
  std::shared_ptr<chunkBuffers> buffers;
  uint32_t seq = 0;
  std::vector<uint8_t> data;
  carrier* car = nullptr;  // carrier of the latest transmission
  nanos sentAt = 0;
  nanos deadline = 0;
  nanos rto = 0;
  int rtx = 0;
  bool inflight = false;
  bool hedged = false;
  nanos copyAt = 0;
  stream* copyOf = nullptr;

  nanos wroteAt() const {
    int64_t w = wrote.load();
    return w != 0 ? w : sentAt;
  }
  int64_t len() const { return static_cast<int64_t>(data.size()); }
};
using chunkPtr = std::shared_ptr<chunk>;

struct streamStats {
  uint64_t retransmits = 0, spurious = 0, dups = 0, resumes = 0, lost = 0, spilled = 0,
           reorderAvoided = 0;
};

// The negotiated limits a stream works within.
struct streamLimits {
  uint32_t MaxChunk = ::orvix::orvix2::MaxChunk;
  int64_t StreamWindow = 1 << 20;
  int64_t ConnectionWindow = 4 << 20;
};

// The most early chunks a stream, and a session over all its streams, holds:
// each costs a record besides its bytes, and a peer may send them a byte
// each. Honest peers send early data in chunks of kilobytes.
inline int64_t earlyChunkLimit(const streamLimits& l) {
  return std::max<int64_t>((l.StreamWindow + l.MaxChunk) / 512, 1024);
}
inline int64_t sessionEarlyChunkLimit(const streamLimits& l) {
  return std::max<int64_t>(l.ConnectionWindow / 256, 4096);
}

// The session's byte counts over all its streams.
struct streamTotals {
  std::atomic<int64_t> sendHeld{0};  // written, unreleased, data streams only
  std::atomic<int64_t> recvHeld{0};  // held by every stream
  std::atomic<int64_t> holders{0};   // streams holding received bytes
  std::atomic<int32_t> budgetWaiters{0};
  uint64_t overWindow = 0;        // under the session's lock
  uint64_t creditViolations = 0;  // likewise
  int64_t earlyChunks = 0;        // held out of order by every stream; likewise
};

// What a stream needs of its session.
class streamHost {
 public:
  virtual ~streamHost() = default;
  virtual nanos now() const = 0;
  virtual const asio::any_io_executor& executor() const = 0;
  virtual const streamLimits& limits() const = 0;
  virtual streamTotals& totals() = 0;
  // Fires when the session ends.
  virtual protocol::Signal& done() = 0;
  // The session's terminal error.
  virtual Error Err() const = 0;
  // Into the sender's or the acknowledger's queue; both wake the pump.
  virtual void queueSend(const streamPtr& st) = 0;
  virtual void queueAck(const streamPtr& st) = 0;
  // Into the set the acknowledgement upkeep looks at.
  virtual void watchAck(const streamPtr& st) = 0;
  // The session's credit state; its `on` is false without the feature.
  virtual sessionCredit& creditState() = 0;
  // Fires when session send budget is freed.
  virtual std::shared_ptr<protocol::Signal> budgetChan() = 0;
  virtual void budgetFreed() = 0;
  // Removes the stream and, with send, tells the peer (code 0: closed).
  virtual void resetStream(const streamPtr& st, uint16_t code, bool send) = 0;
  // Where written bytes' buffers come from and go back; none: the heap.
  virtual std::shared_ptr<chunkBuffers> buffers() { return nullptr; }
  // Under the session's lock: true when the host wakes the stream's reader
  // itself (wakeReader) once the frames it is handling are done.
  virtual bool holdReaderWake(const streamPtr& st) {
    (void)st;
    return false;
  }
};

class stream final : public conn, public std::enable_shared_from_this<stream> {
 public:
  stream(streamHost& host, uint32_t id);

  streamHost& s;
  const bool ctrl;

  // Send side, under the session's lock.
  uint32_t una = 0, nextSeq = 0;
  protocol::LazyDeque<chunkPtr> unacked;  // una .. nextSeq-1; null once selectively acknowledged
  int64_t unackedB = 0;
  std::vector<chunkPtr> rtxq;
  int64_t peerWin = 0;
  uint32_t gen = 1;
  carrier* pinned = nullptr;
  int64_t sentBytes = 0;
  // Bytes sent since the peer's data last came, and the peer's bytes since
  // this side last sent: an exchange keeps both runs small, a transfer
  // grows one of them.
  int64_t sendRun = 0, recvRun = 0;
  // In the session's marks of interactive traffic.
  bool smallMarked = false;
  bool finQueued = false;
  uint32_t finSeq = 0;
  bool finSent = false;
  nanos finAt = 0;
  carrier* finCar = nullptr;
  bool finAcked = false;
  nanos finQAt = 0;
  bool resetSent = false;
  int64_t rackWrote = 0;
  nanos rackAt = 0, progressAt = 0;
  int64_t recoveryB = 0;
  std::map<uint32_t, int64_t> sackSize;
  int64_t sackedB = 0;
  bool reorderTight = false;
  uint64_t reorderChecks = 0;
  uint32_t maxAckCum = 0;
  bool ackSeen = false;
  // Send-side credit: bytes sent and the peer's edge for them.
  uint64_t sentU = 0, edgeU = 0;
  std::atomic<int64_t> creditAhead{0};
  nanos blockedAt = 0, probeAt = 0, probeEvery = 0;

  // Receive side, under the session's lock.
  uint32_t recvNext = 0;
  uint32_t recvGen = 1;
  // Views into the buffers the chunks were read into.
  std::map<uint32_t, protocol::SharedBytes> ooo;
  int64_t oooB = 0;
  // A chunk would have carried `ooo` past the stream window, or past the
  // early chunks a stream or the session holds: no honest peer sends that,
  // and the session ends with a protocol violation.
  bool overrun = false;
  bool finRecv = false;
  uint32_t finalSeq = 0;
  bool eofQueued = false;
  bool ackPending = false;
  nanos lastAckAt = 0, lastDataAt = 0;
  // When the session took the stream in: a new one shares the receive
  // budget before its first bytes come.
  nanos openedAt = 0;
  int ackShots = 0;
  bool removed = false;
  // Receive-side credit: bytes counted, the edge granted and the grant
  // policy's view of the reader.
  uint64_t rcvd = 0, edge = 0;
  int64_t target = 0;
  uint64_t growMark = 0;
  nanos growAt = 0;
  uint64_t peerFinal = 0;
  bool peerFinalKnown = false;
  nanos reopenAt = 0, reopenSince = 0;
  int reopenShots = 0;
  uint64_t readMark = 0;
  nanos readAt = 0;
  double readRate = 0, readPrev = 0;
  int readLag = 0, readWin = 0;
  bool readerBound = false;
  int readKept = 0;

  protocol::Endpoint remote, bound;
  // The open was sent and not answered yet; openDone fires with the answer.
  std::atomic<bool> opening{false};
  std::shared_ptr<protocol::Signal> openDone;

  std::atomic<int64_t> sendHeld{0};   // pending plus unacknowledged
  std::atomic<int64_t> readyHeld{0};  // ready plus ooo
  std::atomic<bool> holding{false};
  std::atomic<bool> bulk{false};
  // The carrier that brought its latest chunk; -1 before the first.
  std::atomic<int64_t> rxCarrier{-1};
  // Waiting in the session's sender or acknowledger queue.
  std::atomic<bool> sendQueued{false}, ackQueued{false};
  std::atomic<int64_t> lastWin{0};
  std::atomic<int64_t> lastAlloc{0};
  std::atomic<int64_t> activity{0};
  streamStats stats;

  // Connection operations, on the session's executor.
  asio::awaitable<ioResult> Write(std::span<const uint8_t> p) override;
  // Queues what fits now, without waiting and from any thread: a writer on
  // a thread of its own skips the hop to the executor while there is room.
  ioResult tryWrite(std::span<const uint8_t> p);
  // As tryWrite, with the bytes written by `fill` straight into the chunks'
  // own buffers instead of copied into them: fill(room) writes up to
  // room.size() bytes and returns how many, fewer once it has no more. It
  // runs without the stream's lock, until `want` bytes or what the stream
  // has room for are in. Each direction's calls come one at a time.
  using Fill = std::function<size_t(std::span<uint8_t>)>;
  ioResult tryFill(size_t want, const Fill& fill);
  asio::awaitable<ioResult> Read(std::span<uint8_t> p) override;
  // Takes what is already here, without waiting and from any thread: 0
  // bytes when nothing is (the end and errors are left to Read).
  ioResult tryRead(std::span<uint8_t> p);
  // As tryRead, and the end or the error a Read would return at once;
  // `wait` set when a Read would wait.
  ioResult pollRead(std::span<uint8_t> p, bool& wait);
  // Called after every change a waiting reader would wake for (data, the
  // end, an error), maybe under the session's lock: it must only hand the
  // work on. Null stops it.
  void setReadNotify(std::function<void()> notify) { rwake_.setHook(std::move(notify)); }
  void wakeReader() { rwake_.signal(); }
  // Under the session's lock: a wake the host holds for the end of a batch.
  bool readerWakeHeld = false;
  // Until a write of `want` bytes would go on, as a waiting Write would,
  // or an error or the session's end.
  asio::awaitable<void> waitWritable(size_t want);
  asio::awaitable<Result<std::vector<uint8_t>>> ReadChunk();
  Error CloseWrite();
  // Queues bytes of the control stream at once: it never waits for room.
  void queueControl(std::span<const uint8_t> p);
  Error Close() override;
  void SetDeadline(protocol::Clock::time_point t) override;
  void SetReadDeadline(protocol::Clock::time_point t) override;
  void SetWriteDeadline(protocol::Clock::time_point t) override;
  flowAddr LocalAddr() const override { return {"tcp", bound.String()}; }
  flowAddr RemoteAddr() const override { return {"tcp", remote.String()}; }

  // Session side, under the session's lock.
  bool onChunk(uint32_t seq, uint32_t gen, protocol::SharedBytes data, nanos now);
  int64_t onAck(nanos now, const ackFrame& a);
  Error onFin(uint32_t final);
  ackFrame makeAck();
  std::vector<sackRange> sackRanges() const;
  uint32_t recvWindow();
  chunkPtr popPending();
  // The length of the chunk popPending would cut now; 0 for none.
  int64_t peekNew();
  bool wantsFin();
  bool hasPending();
  // Whether any of the send and receive queues holds storage: none once
  // the stream has gone quiet.
  bool queuesHoldStorage();
  chunkPtr chunkAt(uint32_t seq) const;
  void releaseSend();
  void fail(const Error& e);
  void hold(int64_t delta);
  void touch() { activity = s.now(); }
  nanos idleFor(nanos now) const { return now - activity.load(); }
  void checkEOF();
  void deliver(std::vector<protocol::SharedBytes> batch);
  // Clears a chunk's flight marks and its recovery-copy count.
  static void unset(chunk& c);

  // Stream-lock state, for the session and tests.
  struct lockedFlags {
    bool appClosed = false, eof = false, closeWrite = false;
    Error err;
  };
  lockedFlags flags();
  bool closedForWrite();
  Error storedErr();
  int64_t readyBytes();
  // Unread bytes and the time the oldest of them arrived (0: none).
  std::pair<int64_t, nanos> readyState();
  // Credit: what the peer granted beyond the initial window, 0 after FIN.
  int64_t granted() const;
  int64_t pendingBytes();

 private:
  int64_t reorderBudget() const;
  void headPassed(uint32_t seq);
  void popEmptyHead();
  void acknowledge(nanos now, chunk& c, int64_t& freed,
                   std::vector<std::pair<carrier*, nanos>>& seen);
  void needAck();
  bool readNeedsAck();
  // Under mu_, which it releases: copies out what is ready, at most p's size.
  size_t takeReady(std::span<uint8_t> p, std::unique_lock<std::mutex>& lk);
  asio::awaitable<Error> waitSignal(wakeQueue& q, protocol::Signal* extra,
                                    protocol::Clock::time_point deadline);
  // Until there is room for `remaining` bytes or a good part of them.
  asio::awaitable<Error> waitWriteBudget(size_t remaining, protocol::Clock::time_point deadline);
  // Gives n bytes of the session's send budget back.
  void releaseBudget(int64_t n);
  int64_t roomLocked() const;
  // Under mu_: of `remaining` bytes, how many may be queued now, their part
  // of the session's budget taken (0: none).
  int64_t reserveLocked(int64_t remaining);
  // Queues what fits of p now: the bytes taken, or the error that ends the
  // writing. Taking none, it leaves the write deadline in `deadline`.
  ioResult queueSome(std::span<const uint8_t> p, protocol::Clock::time_point& deadline);
  // Under mu_: the length of the next chunk (0: none may go now).
  int64_t newChunkLen() const;
  int64_t creditRoom() const;
  // Credit counts of n received bytes (negative: undone).
  void countReceived(int64_t n);
  // The session's send budget, under mu_. A stream's first window may use
  // all of it; past that, a stream uses only the shared part (less for a
  // bulk stream), and the rest stays for flows that have just begun.
  bool firstWindowLocked() const;
  int64_t sharedLimit() const;
  // Of `want` bytes, what the budget lets the stream take while `held`
  // bytes are held over the session.
  int64_t budgetTakeLocked(int64_t want, int64_t held) const;
  // The session's held bytes at or below which a waiting writer goes on.
  int64_t resumeMarkLocked() const;

  const std::shared_ptr<chunkBuffers> buffers_;
  std::mutex mu_;
  protocol::LazyDeque<std::vector<uint8_t>> pending_;
  int64_t pendingB_ = 0;
  // Bytes ever queued by writes; past the first window the stream leaves
  // part of the session's budget to new flows.
  int64_t queuedB_ = 0;
  // Bytes a failure dropped from pending; they stay in the held counts
  // until the stream leaves the session.
  int64_t failedB_ = 0;
  bool closeWrite_ = false, appClosed_ = false;
  protocol::LazyDeque<protocol::SharedBytes> ready_;
  size_t readyOff_ = 0;  // bytes of the front buffer already read
  int64_t readyB_ = 0;
  bool eof_ = false, eofRead_ = false;
  Error err_;
  int64_t readSince_ = 0;
  nanos readyFrom_ = 0;
  protocol::Clock::time_point rdl_{}, wdl_{};
  wakeQueue rwake_, wwake_;
};

streamPtr newStream(streamHost& s, uint32_t id);

}  // namespace orvix::orvix2
