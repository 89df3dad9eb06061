#pragma once

// The node's v2 session once its carriers are ready: stream 0 carries the
// control messages, every other stream a TCP flow to a real socket. Chunks
// go out on the live carriers in turn and are re-sent when unanswered for a
// second or when their carrier is lost; what arrives is acknowledged with
// selective ranges on the carrier that brought it. With the feature
// "credit" the node grants each stream its window past what the target
// took, and the session its budget past what every stream holds, in
// fAck2; it sends no byte past the client's edges and probes when held.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "core/protocol/orvix2/frame.h"
#include "testbed/node/carrier_choice.h"
#include "testbed/node/node_config.h"
#include "testbed/node/node_stream.h"

namespace tolvan::node::orvix2 {

class NodeSession : public std::enable_shared_from_this<NodeSession> {
 public:
  // `generation`: the session's, which its chunks carry.
  NodeSession(const Config& config, uint32_t generation, uint32_t streamWindow,
              uint32_t connectionWindow = 0, bool credit = false);
  ~NodeSession();
  // The lose-session fault forgot it: no carrier joins it any more.
  bool lost() const { return lost_.load(); }
  // Serves the frames of one ready carrier until it ends. A standby carrier
  // carries the node's chunks only while the client sends on it.
  void serve(uint32_t carrierID, std::shared_ptr<FdStream> carrier, bool standby = false);

  struct Link;
  struct Flow;
  struct Assoc;
  // A frame's bytes: its own, or a chunk's shared with the copy kept for
  // its resend, so that queueing a chunk under the session's lock copies
  // none of it.
  class Bytes {
   public:
    Bytes(std::vector<uint8_t> own) : own_(std::move(own)) {}
    Bytes(std::shared_ptr<const std::vector<uint8_t>> shared) : shared_(std::move(shared)) {}
    std::span<const uint8_t> span() const { return shared_ ? *shared_ : own_; }

   private:
    std::vector<uint8_t> own_;
    std::shared_ptr<const std::vector<uint8_t>> shared_;
  };
  using Outbox = std::vector<std::pair<std::shared_ptr<Link>, Bytes>>;

 private:
  // `words` are a chunk's, whose data alone `p` then holds; every other
  // frame's payload is whole in `p`.
  bool onFrame(const std::shared_ptr<Link>& link, uint8_t type,
               std::span<const uint8_t, orvix::orvix2::chunkFields> words, std::vector<uint8_t>& p,
               Outbox& out);
  void deliver(const std::shared_ptr<Flow>& f, Outbox& out);
  void onCtrl(std::vector<uint8_t> bytes, Outbox& out);
  void sendCtrl(uint8_t type, uint32_t flow, std::vector<uint8_t> payload, Outbox& out);
  // On `on` when given and usable, else on the next carrier in turn.
  void queueChunk(Flow& f, std::span<const uint8_t> data, Outbox& out,
                  std::shared_ptr<Link> on = nullptr);
  // A chunk frame of `stream` built whole, its sequence number left for
  // queueFrame; needs no lock.
  std::vector<uint8_t> chunkFrame(uint32_t stream, std::span<const uint8_t> data) const;
  // Numbers a frame from chunkFrame and sends it as queueChunk does.
  void queueFrame(Flow& f, std::vector<uint8_t> frame, Outbox& out,
                  std::shared_ptr<Link> on = nullptr);
  std::shared_ptr<Link> pickLocked();
  // Live, not retired and not a held standby carrier.
  bool usableLocked(const Link& l, std::chrono::steady_clock::time_point now) const;
  // The carrier for the next `n` bytes of a flow: its home while it has
  // room (carrierChoice).
  std::shared_ptr<Link> placeLocked(Flow& f, int64_t n);
  // The carrier kept for interactive traffic while it is recent, else none.
  std::shared_ptr<Link> reservedLocked(std::chrono::steady_clock::time_point now);
  // What carrierChoice knows of a carrier, its homes not counted.
  LinkLoad loadLocked(const Link& l, std::chrono::steady_clock::time_point now) const;
  // Loads of every carrier; with `homes`, their homes counted.
  std::vector<LinkLoad> loadsLocked(std::chrono::steady_clock::time_point now, bool homes) const;
  void open(uint32_t id, std::vector<uint8_t> endpoint);
  void openUDP(uint32_t id, std::vector<uint8_t> endpoint);
  void pumpDatagrams(std::shared_ptr<Assoc> a);
  void sendDatagramLocked(Assoc& a, std::span<const uint8_t> d, Outbox& out);
  void endAssocLocked(std::shared_ptr<Assoc> a);

  // The drop, duplicate and reorder switches for one kind of frame.
  struct Faults {
    Faults(const char* k, uint32_t drop, uint32_t dup, uint32_t reorder)
        : kind(k), dropEvery(drop), dupEvery(dup), reorderEvery(reorder) {}
    const char* kind;
    uint32_t dropEvery, dupEvery, reorderEvery;
    uint64_t sent = 0, arrived = 0;
    bool noted[3] = {};
    Outbox held;
    std::chrono::steady_clock::time_point heldAt;
  };
  // Queues one frame to the client through the switches.
  void emit(Faults& f, std::shared_ptr<Link> link, Bytes frame, Outbox& out);
  // True when the switches lose this frame from the client.
  bool loseArrival(Faults& f);
  void releaseHeld(Faults& f, Outbox& out, bool always);
  void pumpTarget(std::shared_ptr<Flow> f);
  void drainToTarget(const std::shared_ptr<Flow>& f);
  // A write to a target without waiting: the chunks are taken from the flow
  // under mu_, written without it, and what the target left put back.
  using Batch = std::vector<std::vector<uint8_t>>;
  bool takeForTargetLocked(Flow& f, Batch& batch);
  // Bytes written, or -errno; with `wait`, as many as the target takes
  // before it would block no longer matters.
  static ssize_t sendNow(int fd, const Batch& batch, bool wait = false);
  // Takes the first n written bytes off the batch: the index of the first
  // buffer with bytes left.
  static size_t dropSent(Batch& batch, size_t n);
  void returnFromTargetLocked(const std::shared_ptr<Flow>& f, Batch& batch, ssize_t n, Outbox& out);
  // A write to the target failed: the flow is reset.
  void targetFailedLocked(const std::shared_ptr<Flow>& f, Outbox& out);
  // What is left for the target, or its end, goes to the flow's writer thread.
  void handOffLocked(const std::shared_ptr<Flow>& f);
  // `f` by value: the caller's may be the entry of flows_ that this erases.
  void resetLocked(std::shared_ptr<Flow> f, uint16_t code, bool tellClient, Outbox& out);
  void housekeep();
  // The hostile carrier of the flood fault, on a thread of its own until
  // its mode is done or the carrier is cut.
  void flood(std::shared_ptr<Link> link);
  // The acknowledgement of a flow: fAck2 under credit, else fAck.
  std::vector<uint8_t> ackFor(Flow& f);
  // Credit: what the client may still send on a flow, and send to us in all.
  int64_t roomLocked(const Flow& f) const;
  // After the target took bytes: a fresh grant once it moved far enough.
  void regrantLocked(const std::shared_ptr<Flow>& f, Outbox& out);
  // The credit of a flow that leaves: our final count and the client's.
  void retireLocked(Flow& f, Outbox& out);
  uint64_t streamEdge(const Flow& f) const;
  void growTargetLocked(Flow& f);
  uint64_t sessionEdge() const;

  struct Retired {
    uint64_t rcvd = 0;
    uint32_t recvNext = 0;
    std::set<uint32_t> seen;
  };
  void flush(Outbox& out);

  const Config& config_;
  const uint32_t generation_;
  const uint32_t window_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Link>> links_;
  size_t next_ = 0;
  std::map<uint32_t, std::shared_ptr<Flow>> flows_;
  std::map<uint32_t, std::shared_ptr<Assoc>> assocs_;
  std::vector<uint8_t> ctrlIn_;
  // The last interactive traffic (control messages either way, a flow's
  // first bytes to the client) and the carrier kept for it.
  std::chrono::steady_clock::time_point interactiveAt_{};
  std::shared_ptr<Link> keep_;
  bool closing_ = false;
  std::atomic<bool> lost_{false};
  Faults chunkFaults_, dgramFaults_;
  // Credit, under mu_.
  const bool credit_;
  int64_t initialCredit_ = 0, ctrlReserve_ = 0, dataBudget_ = 0;
  uint64_t sRcvd_ = 0, sHeld_ = 0, sEdgeAdv_ = 0;   // from the client, data streams
  uint64_t cSent_ = 0, cEdge_ = 0, cReserved_ = 0;  // to the client
  std::map<uint32_t, Retired> retired_;
  std::thread housekeeper_;
};

}  // namespace tolvan::node::orvix2
