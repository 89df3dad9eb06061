#pragma once

// One carrier of a v2 session: a byte stream that carries frames both ways.
// It keeps its path estimates (round trip, delivery rate, queueing delay,
// pacing allowance), derives its health and score from them, and owns a
// send queue of four classes plus one slot per stream for acknowledgements
// and one each for a probe and a probe answer. Two tasks run on it: the
// writer drains the queue in batches of about 32 KiB, one write each, and
// the reader hands every frame to the session. The writer runs on the
// stream's executor (a carrier's own thread, so that carriers encrypt and
// send in parallel); so does the reader as the session starts it, which
// reads and parses there and leaves the frames for the session's thread
// (framesLeft, drainInbox). A reader started on another executor still
// reads and parses on the stream's: each trip brings a batch.
//
// Times are instants of the session clock in Unix nanoseconds (0 = unset);
// durations are nanosecond counts. The estimator and bookkeeping fields
// belong to the session's lock, whose holder calls every method that reads
// or sets them; the queue has its own lock, taken after the session's.
//
//   auto c = std::make_shared<carrier>(host, 1, stream, "ssh-1", false);
//   asio::co_spawn(ex, c->writer(), asio::detached);
//   asio::co_spawn(ex, c->reader(), asio::detached);
//   c->enqueue(outFrame{.t = fProbe, .data = payload, .small = true});

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/protocol/carrier.h"
#include "core/protocol/orvix2/frame.h"
#include "core/protocol/orvix2/wake_queue.h"
#include "core/protocol/shared_bytes.h"
#include "core/protocol/signal.h"

namespace orvix::orvix2 {

using nanos = int64_t;
inline constexpr nanos kMicro = 1'000;
inline constexpr nanos kMilli = 1'000'000;
inline constexpr nanos kSecond = 1'000'000'000;

inline constexpr int64_t initCwnd = 65536;
inline constexpr int64_t maxCwnd = 4194304;
inline constexpr nanos minRTO = 40 * kMilli;
inline constexpr nanos maxRTO = 3 * kSecond;
inline constexpr int64_t writerCap = 1048576;
inline constexpr int64_t writeBatch = 32768;
// The most that batches of bulk chunks alone put in one write.
inline constexpr int64_t bulkWriteMax = 131072;
inline constexpr nanos queueDelay = 150 * kMilli;
inline constexpr int64_t chunkQueueFloor = 32768;
// The window a carrier's delivery rate is measured over, and the shortest
// its first one may be.
inline constexpr nanos rateWindowLength = 200 * kMilli;
inline constexpr nanos firstRateWindow = 10 * kMilli;
inline constexpr int64_t deviceQueueFloor = 65536;
inline constexpr nanos queueEpoch = 500 * kMilli;
inline constexpr nanos paceTarget = 60 * kMilli;
inline constexpr int64_t paceMin = 65536;
inline constexpr int64_t paceMax = 16777216;
inline constexpr int64_t bulkTurn = 98304;
inline constexpr int64_t bulkShareNum = 3;
inline constexpr int64_t bulkShareDen = 4;
// Past this much waiting in its own queue a carrier's writer is behind: its
// thread, which encrypts and writes every byte, is the bound, and a bulk
// stream homed there spills to carriers whose writers keep up.
inline constexpr int64_t writerBacklog = 524288;

class carrier;
// One frame as its reader read it.
struct inFrame;

// The part of a stream's chunk that carrier queues and writers see; the
// stream owns the rest of its bookkeeping.
struct chunkRef {
  // The carrier whose queue holds the chunk now; null once settled.
  std::atomic<carrier*> on{nullptr};
  // Unix nanoseconds the writer began and finished the chunk's last write.
  std::atomic<int64_t> wstart{0};
  std::atomic<int64_t> wrote{0};
};

enum class Health : uint8_t { Healthy = 0, Suspect = 1, Stalled = 2, Dead = 3 };
// "healthy", "suspect", "stalled", "dead".
const char* healthName(Health h);

enum queueClass : uint8_t { clsControl = 0, clsLatency = 1, clsDgram = 2, clsBulk = 3 };
inline constexpr size_t nClass = 4;

struct outFrame {
  uint8_t t = 0;
  // fChunk: stream, seq, generation; fDgram: association, seq, session
  // generation; fAck/fAck2: a is the stream and the queue key.
  uint32_t a = 0, b = 0, c = 0;
  std::vector<uint8_t> data;  // without the three words
  // fChunk: the chunk's data where the chunk (alive through `ch`) keeps it,
  // in place of `data`, so that a chunk is sent and sent again without a
  // copy of its own. The chunk never changes its data once it exists.
  std::span<const uint8_t> ref;
  nanos expires = 0;   // the writer drops the frame past it
  bool small = false;  // counted in qSmall, held to writerCap
  std::shared_ptr<chunkRef> ch;
  bool hedge = false;    // a copy of a chunk in flight elsewhere
  bool prio = false;     // interactive stream's chunk or a retransmission
  bool latency = false;  // a latency association's datagram

  queueClass cls() const;
  std::span<const uint8_t> body() const {
    return ref.empty() ? std::span<const uint8_t>(data) : ref;
  }
};

// Queue accounting: payload + header + the chunk words, for every type.
inline int64_t frameSize(const outFrame& f) {
  return static_cast<int64_t>(f.body().size() + headerSize + chunkFields);
}

// A FIFO that advances a head index and compacts only once at least 256
// slots and half the list are consumed.
class frameFIFO {
 public:
  size_t len() const { return items_.size() - h_; }
  bool empty() const { return len() == 0; }
  void push(outFrame f) { items_.push_back(std::move(f)); }
  outFrame& front() { return items_[h_]; }
  outFrame pop();
  void reset() {
    items_.clear();
    h_ = 0;
  }
  template <typename F>
  void each(F&& f) const {
    for (size_t i = h_; i < items_.size(); ++i) f(items_[i]);
  }
  size_t capacitySlots() const { return items_.size(); }  // for tests

 private:
  std::vector<outFrame> items_;
  size_t h_ = 0;
};

// What a carrier needs of its session.
class carrierHost {
 public:
  virtual ~carrierHost() = default;
  // The session clock, Unix nanoseconds.
  virtual nanos now() const = 0;
  // Fires when the session ends.
  virtual protocol::Signal& ended() = 0;
  // One frame read in the established state; an error loses the carrier.
  virtual Error handleFrame(carrier& c, uint8_t type, std::vector<uint8_t> payload, nanos now) = 0;
  // A chunk frame read with its words (stream, sequence, generation) apart
  // from its data, which the stream keeps as it is: a view into the buffer
  // the carrier read it into, not a copy. The whole frame to handleFrame
  // unless the host takes it so.
  virtual Error handleChunk(carrier& c, std::span<const uint8_t, chunkFields> words,
                            protocol::SharedBytes data, nanos now);
  // The carrier's stream failed or a frame was refused.
  virtual void carrierLost(carrier& c, const Error& err) = 0;
  // Session-wide room for n more queued bytes over every live carrier.
  virtual bool deviceQueueRoom(int64_t n) = 0;
  // The highest delivery rate among the session's carriers not dead.
  virtual double bestRate() = 0;
  // The session is racing to recover from a blackout.
  virtual bool recovering() const = 0;
  // n bytes went out on one of its carriers.
  virtual void noteSent(uint64_t n) { (void)n; }
  // Around the frames of one read, handled on this thread without a break.
  virtual void framesBegin() {}
  virtual void framesEnd() {}
  // A reader on another thread than the host's (where ended() lives) leaves
  // the frames it reads in the carrier for the host's thread; framesLeft
  // tells the host once, until it drained them (carrier::drainInbox).
  virtual void framesLeft(carrier& c) { (void)c; }

  // When any of its carriers last read a frame from the node (session
  // clock; 0 before one); kept past the carriers' own end, so that a
  // silence is measured from the last word of the node, not from the last
  // carrier's loss. A carrier's handshake does not count: a node that
  // completes handshakes and then carries nothing is silent.
  std::atomic<nanos> heardAt{0};
  void noteHeard(nanos at) {
    nanos seen = heardAt.load(std::memory_order_relaxed);
    while (seen < at && !heardAt.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
    }
  }
};

// deviceQueueRoom over a set of carriers, for sessions to call; the caller
// holds the session's lock.
bool deviceQueueRoomOf(std::span<carrier* const> carriers, int64_t n);

class carrier : public std::enable_shared_from_this<carrier> {
 public:
  carrier(carrierHost& host, uint32_t id, protocol::CarrierPtr rwc, std::string name, bool standby);
  carrier(const carrier&) = delete;
  carrier& operator=(const carrier&) = delete;
  ~carrier();

  carrierHost& s;
  const uint32_t id;
  const std::string name;
  const protocol::CarrierPtr rwc;

  // Estimates and bookkeeping, under the session's lock.
  nanos srtt = 0, rttvar = 0, minrtt = 0;
  int64_t cwnd = initCwnd;
  int64_t inflight = 0;
  double rateBps = 0, maxRate = 0;
  nanos maxRateAt = 0;
  int64_t pace = 0;
  nanos winMin = 0;
  nanos qEpochAt = 0, qEpochMin = 0, qdelay = 0, qdelayAt = 0;
  int64_t rateAcc = 0;
  nanos rateT0 = 0;
  // When the last delivery left nothing in flight; cleared by the next send.
  nanos idleFrom = 0;
  nanos lastUse = 0;
  uint32_t probeSeq = 0;
  bool probeOutstanding = false;
  nanos probeSent = 0, recoveredAt = 0, lastProgress = 0, oweSince = 0, lastCut = 0;
  bool wasStalled = false;
  nanos stallSince = 0, stalledFor = 0;
  bool dead = false, draining = false;
  Error lostErr;  // why it was lost, once dead
  int64_t homes = 0;
  uint64_t timeouts = 0, stalls = 0;
  nanos joined = 0;
  bool standby = false, active = false;
  nanos activeSince = 0, regularBackAt = 0;
  // The reader's own: the probes that came in the second from probeWinAt.
  nanos probeWinAt = 0;
  uint32_t probesIn = 0;

  // Read without locks.
  std::atomic<int64_t> lastRecv{0};
  std::atomic<uint64_t> sentBytes{0}, recvBytes{0};
  std::atomic<uint64_t> expired{0}, drops{0}, stale{0};
  std::atomic<int64_t> writeStart{0};
  std::atomic<int64_t> dgramAt{0};
  std::atomic<int64_t> inWrite{0};

  bool owes() const { return inflight > 0 || probeOutstanding; }
  void startOwing(nanos now) {
    if (!owes()) oweSince = now;
  }
  bool held() const { return standby && !active; }

  nanos rto() const;
  Health state(nanos now, nanos probe) const;
  bool risky(nanos now, nanos probe) const;
  nanos score(nanos now, nanos probe) const;
  // What a chunk sent now waits beyond the path's own round trip: the path's
  // queue as last measured (for 2 s; after that smoothed less least round
  // trip) and the bytes already queued here at the delivery rate.
  nanos queueWait(nanos now) const;
  nanos silenceLimit() const;
  void sample(nanos rtt);
  void noteQueue(nanos now, nanos rtt);
  void onDelivered(nanos now, int64_t n, nanos sentAt, bool clean);
  // Before a chunk's bytes join `inflight`.
  void sending(nanos now);
  void onTimeout(nanos now, int64_t n);
  void recovered(nanos now);
  // How long the open rate window runs before it yields a rate.
  nanos rateWindow() const;
  int64_t paceCap();
  void adjustPace();

  int64_t queued() const;
  int64_t queueLimit() const;
  bool queueRoom(int64_t n) const;
  // Whether n more bytes would leave more than writerBacklog waiting here;
  // an empty queue takes any.
  bool backlogged(int64_t n) const;
  // Whether its round trips run past the path's own by a quarter of it and
  // at least a millisecond: what is sent there now waits behind a queue,
  // its own or one past its writer.
  bool lagging() const;
  int64_t bdpCap() const;
  int64_t bulkCap() const { return bdpCap(); }
  int64_t bulkQueueShare() const { return queueLimit() * bulkShareNum / bulkShareDen; }
  int64_t lightCap() const;

  // False when a small frame would pass writerCap (counted in drops).
  bool enqueue(outFrame f);
  // Under the queue lock: the next batch and the frameSize total of its
  // small frames. The batch's bytes stay in inWrite until the writer is
  // done with the write it went in.
  int64_t take(std::vector<outFrame>& out);
  // Discards everything queued; the number of frames.
  size_t dropQueued();
  // The queue's small-frame total, for tests and statistics.
  int64_t queuedSmall() const;

  // The two tasks; each keeps the carrier alive from the call on.
  asio::awaitable<void> writer() { return writeLoop(shared_from_this()); }
  asio::awaitable<void> reader() { return readLoop(shared_from_this()); }
  // On the host's thread once told (framesLeft): hands the host the frames
  // the reader left, in order, and the end of the reads when it came.
  void drainInbox();
  // The frames left waiting, for tests.
  size_t framesWaiting() const;
  // Once: stops the writer and closes the stream.
  void close();
  // Fired by close.
  protocol::Signal& stopSignal() { return *stop_; }

 private:
  bool replaceLocked(std::unique_lock<std::mutex>& lk, outFrame& old, outFrame f, int64_t n);
  void kick();
  // One write's frames: their headers and small payloads in `heads`, the
  // larger payloads referred to where they lie (the batch's frames keep
  // them alive until the write is done).
  struct outBatch {
    enum Kind : uint8_t { kHeads, kPayload };
    struct piece {
      Kind kind;
      const uint8_t* data;
      size_t size;
      size_t offset = 0;  // into heads, for kHeads
    };
    std::vector<uint8_t> heads;
    std::vector<piece> pieces;
    std::vector<std::span<const uint8_t>> spans;
    size_t bytes = 0;
    // The chunks that this carrier carries in the write, each with where
    // its frame ends; the first `stamped` have their write times.
    struct stamp {
      size_t end;
      std::shared_ptr<chunkRef> ch;
    };
    std::vector<stamp> stamps;
    size_t stamped = 0;
    nanos start = 0;
    void extendHead(size_t at);
    void clear();
  };
  // A chunk's write is done once the stream has taken its frame's last byte,
  // which may be long before the whole write is: stamped then, an early
  // frame of a write that waits for the channel's window would make its
  // round trip look shorter by that wait.
  void stampTaken(outBatch& b, size_t taken);
  // The write's progress to stampTaken (a named type: g++ 12 mishandles
  // lambdas that capture a coroutine's parameters).
  struct stampOnTaken {
    carrier* self;
    outBatch* batch;
    void operator()(size_t taken) const { self->stampTaken(*batch, taken); }
  };
  // Payloads up to this size are copied beside their header: a piece of
  // their own would cost the cipher more than the copy.
  static constexpr size_t kInlinePayload = 256;
  asio::awaitable<bool> write(outBatch& b);
  static void encodeOut(outBatch& out, const outFrame& f);
  static asio::awaitable<void> writeLoop(std::shared_ptr<carrier> self);
  static asio::awaitable<void> readLoop(std::shared_ptr<carrier> self);
  asio::awaitable<void> writeTask();
  asio::awaitable<void> readTask();
  // The frames of one read to the session; the error that loses the
  // carrier, or none.
  Error handleFrames(std::span<inFrame> frames);
  // Past this many payload bytes left waiting, the reader reads no more
  // until the host took them.
  static constexpr size_t kInboxMost = 1 << 20;

  mutable std::mutex qmu_;
  frameFIFO cq_[nClass];
  std::map<uint32_t, outFrame> acks_;
  std::deque<uint32_t> ackOrder_;
  std::optional<outFrame> probe_, probeAck_;
  // Changed under qmu_; queued() reads it without, as the sender asks every
  // carrier's queue for each chunk while the writers take from them.
  std::atomic<int64_t> qBytes_{0};
  int64_t qSmall_ = 0, bulkDebt_ = 0;

  wakeQueue wake_;
  // The frames the reader left for the host's thread, and the reads' end
  // after them; while `inPending_`, every later frame joins them.
  mutable std::mutex inMu_;
  std::vector<inFrame> inbox_;
  size_t inboxBytes_ = 0;
  bool inPending_ = false, inEnded_ = false;
  Error inErr_;
  wakeQueue inTaken_;
  std::shared_ptr<protocol::Signal> stop_;
  std::once_flag once_;
};

using carrierPtr = std::shared_ptr<carrier>;

}  // namespace orvix::orvix2
