#include "testbed/node/orvix2_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>

#include "core/protocol/endpoint.h"
#include "core/protocol/orvix2/ctrl.h"
#include "core/protocol/orvix2/frame.h"
#include "testbed/node/carrier_choice.h"
#include "testbed/node/node_net.h"

namespace tolvan::node::orvix2 {

namespace wire = orvix::orvix2;
using clk = std::chrono::steady_clock;
using orvix::Code;

namespace {

constexpr auto kResendAfter = std::chrono::seconds(1);
constexpr auto kHousekeeping = std::chrono::milliseconds(100);
// drop_after_bytes cuts and stall_after_bytes stalls one carrier of the
// process, not every one; one session of the process floods.
std::atomic<bool> dropped{false}, stalledOne{false}, floodedOne{false};

std::vector<uint8_t> u16(uint16_t v) {
  std::vector<uint8_t> p(2);
  wire::putU16(p.data(), v);
  return p;
}

std::vector<uint8_t> u64(uint64_t v) {
  std::vector<uint8_t> p(8);
  wire::putU64(p.data(), v);
  return p;
}

// A 64-bit edge moved forward by a wire edge's signed 32-bit difference.
bool advance(uint64_t& edge, uint32_t w) {
  const auto d = static_cast<int32_t>(w - static_cast<uint32_t>(edge));
  if (d <= 0) return false;
  edge += static_cast<uint64_t>(d);
  return true;
}

// One established frame off a carrier, checked as readFrame checks it. A
// chunk's words go to `words` and its data alone to `p`, straight from the
// carrier's read-ahead: the data is copied once, never zeroed first or
// moved down past the words after.
Error readIn(FdStream& c, std::span<uint8_t, wire::headerSize> hdr,
             std::span<uint8_t, wire::chunkFields> words, std::vector<uint8_t>& p) {
  if (Error err = orvix::protocol::readFull(c, hdr)) return err;
  auto length = wire::checkHeader(hdr, true);
  if (!length) return length.error();
  size_t rest = length.value();
  p.clear();
  Error err;
  if (hdr[4] == wire::fChunk) {
    err = orvix::protocol::readFull(c, words);
    rest -= wire::chunkFields;
  }
  if (!err) err = c.ReadAppend(p, rest);
  if (err) return err.Is(orvix::protocol::ErrEOF) ? orvix::protocol::ErrUnexpectedEOF : err;
  return wire::checkPayload(hdr[4], p);
}

// Whether the carrier's next frame lies whole in its read-ahead, so that
// taking it does not wait for the pipe. A header that fails its check is
// readIn's to report.
bool nextFrameAhead(const FdStream& c) {
  const std::span<const uint8_t> ahead = c.ahead();
  if (ahead.size() < wire::headerSize) return false;
  const auto length = wire::checkHeader(ahead.first<wire::headerSize>(), true);
  return !length || ahead.size() - wire::headerSize >= length.value();
}

constexpr auto kProbeFirst = std::chrono::milliseconds(500);
constexpr auto kProbeMax = std::chrono::seconds(4);
// A grant moves by at least this much before the node announces it unasked.
constexpr uint64_t kRegrantStep = 65536;
// A flow that received this recently counts in the fair share of the budget.
constexpr auto kActiveWithin = std::chrono::milliseconds(500);

}  // namespace

struct NodeSession::Link {
  uint32_t id = 0;
  std::shared_ptr<FdStream> s;
  std::mutex wmu;
  bool live = true;
  bool bye = false;
  std::atomic<bool> stalled{false};  // the stall fault: nothing more is written
  uint64_t flowBytes = 0;            // flow bytes sent on it, for the stall and cut faults
  uint64_t flowBytesIn = 0;          // flow bytes received on it, for the cut fault
  bool standby = false;
  clk::time_point usedAt{};  // a standby carrier: the client's last traffic on it
  // Chunk bytes on it not yet acknowledged, and what its acknowledgements
  // tell of its path: the room its flows' homes have.
  int64_t inflight = 0;
  clk::duration minRtt{};
  double rateBps = 0;
  int64_t rateAcc = 0;
  clk::time_point rateT0{};
  // Flows whose chunks came on it since its last write: one acknowledgement
  // each, made once the frames that arrived together are taken (under mu_).
  std::vector<std::shared_ptr<Flow>> owed;
};

namespace {
// How long a standby carrier stays in use after the client's last traffic.
constexpr auto standbyInUse = std::chrono::seconds(2);
// A flow's first bytes to the client count as interactive, and interactive
// traffic holds the reservation this long, as the client's sender has it.
constexpr uint64_t kInteractiveBytes = 32768;
constexpr auto kInteractiveRecent = std::chrono::seconds(1);
// Flows owed an acknowledgement on one carrier before they are sent anyway.
constexpr size_t kOwedMax = 64;
// A flow's writer thread to its target: how long it waits for the next
// hand-off before it ends, and how many chunks one write takes.
constexpr auto kDrainLinger = std::chrono::milliseconds(200);
constexpr size_t kDrainBatch = 64;
}  // namespace

struct NodeSession::Flow {
  struct Sent {
    std::shared_ptr<const std::vector<uint8_t>> frame;
    std::shared_ptr<Link> on;
    clk::time_point at;
    bool again = false;  // sent more than once: its round trip tells nothing
    int64_t size() const {
      return static_cast<int64_t>(frame->size() - wire::headerSize - wire::chunkFields);
    }
  };
  uint32_t id = 0;
  int fd = -1;
  // From the client.
  uint32_t recvNext = 0;
  std::map<uint32_t, std::vector<uint8_t>> early;
  bool finRecv = false, shutWr = false;
  uint32_t finSeq = 0;
  std::deque<std::vector<uint8_t>> toTarget;
  // One writer to the target at a time, which takes toTarget until it is
  // empty: a thread per chunk piles up behind a slow target until the
  // process can start no more and dies.
  bool draining = false;   // the writer thread runs
  bool writing = false;    // it holds chunks taken from toTarget
  bool handedOff = false;  // the target did not take everything at once
  std::mutex ioMu;         // held by whoever writes to the target, in order
  // To the client, on `home` while it has room.
  std::shared_ptr<Link> home;
  uint32_t nextSeq = 0;
  std::map<uint32_t, Sent> unacked;
  int64_t inflight = 0, peerWin = 0;
  bool finSent = false, finAcked = false;
  clk::time_point finAt;
  uint64_t sentBytes = 0;
  bool ended = false;
  std::condition_variable cv;
  // Credit from the client: bytes counted and not yet taken by the target,
  // and the edges last announced.
  uint64_t rcvd = 0, held = 0, advEdge = 0;
  // Of `held`, the bytes that came early and wait for a hole to fill.
  uint64_t earlyB = 0;
  // How far past what its target took a flow may be granted: it grows while
  // the target keeps up, so one that stops taking holds little.
  int64_t target = 0;
  uint64_t growMark = 0;
  clk::time_point growAt{}, lastIn{};
  uint64_t peerFinal = 0;
  bool peerFinalKnown = false;
  // Credit to the client: its edge for us, and the probes while held.
  uint64_t sentU = 0, edgeU = 0;
  clk::time_point blockedAt{}, probeAt{};
  clk::duration probeEvery{};

  ~Flow() {
    if (fd >= 0) ::close(fd);
  }
  wire::ackFrame ack() const {
    wire::ackFrame a;
    a.stream = id;
    a.cum = finRecv && recvNext == finSeq ? finSeq + 1 : recvNext;
    for (auto it = early.begin(); it != early.end() && a.sack.size() < wire::maxSACK;) {
      uint32_t start = it->first, end = start;
      while (it != early.end() && it->first == end) ++end, ++it;
      a.sack.push_back({start, end});
    }
    return a;
  }
};

// A UDP flow: one connected socket to its target. Datagrams from the client
// are taken once each (the client may send copies); those from the target
// go out numbered on the carriers in turn.
struct NodeSession::Assoc {
  uint32_t id = 0;
  int fd = -1;
  uint32_t sendSeq = 0;
  bool ended = false;
  std::set<uint32_t> seen;  // the newest client sequence numbers

  ~Assoc() {
    if (fd >= 0) ::close(fd);
  }
  bool duplicate(uint32_t seq) {
    if (!seen.insert(seq).second) return true;
    while (seen.size() > 1024) seen.erase(seen.begin());
    return false;
  }
};

namespace {

// An acknowledged chunk leaves its carrier's flight and tells its path:
// the round trip (of a first sending) and the rate acknowledged.
void settled(const NodeSession::Flow::Sent& sent, clk::time_point now) {
  NodeSession::Link* l = sent.on.get();
  if (!l) return;
  l->inflight -= sent.size();
  if (!sent.again && (l->minRtt == clk::duration{} || now - sent.at < l->minRtt))
    l->minRtt = now - sent.at;
  l->rateAcc += sent.size();
  if (l->rateT0 == clk::time_point{}) {
    l->rateT0 = now;
  } else if (const auto el = now - l->rateT0; el >= std::chrono::milliseconds(200)) {
    const double r = static_cast<double>(l->rateAcc) / std::chrono::duration<double>(el).count();
    l->rateBps = l->rateBps == 0 ? r : 0.5 * l->rateBps + 0.5 * r;
    l->rateAcc = 0;
    l->rateT0 = now;
  }
}

}  // namespace

NodeSession::NodeSession(const Config& config, uint32_t generation, uint32_t streamWindow,
                         uint32_t connectionWindow, bool credit)
    : config_(config),
      generation_(generation),
      window_(streamWindow),
      chunkFaults_{"chunk", config.chunkDropEvery, config.chunkDupEvery, config.chunkReorderEvery},
      dgramFaults_{"datagram", config.dgramDropEvery, config.dgramDupEvery,
                   config.dgramReorderEvery},
      credit_(credit) {
  // The same starting edges as the client's, from the same limits.
  const int64_t conn = connectionWindow ? connectionWindow : 4 * int64_t{streamWindow};
  initialCredit_ = std::min<int64_t>(streamWindow, 65536);
  ctrlReserve_ = std::min(std::clamp<int64_t>(conn / 8, 65536, 262144), conn / 2);
  dataBudget_ = conn - ctrlReserve_;
  sEdgeAdv_ = cEdge_ = static_cast<uint64_t>(dataBudget_);
  auto control = std::make_shared<Flow>();
  control->peerWin = streamWindow;
  control->advEdge = control->edgeU = static_cast<uint64_t>(ctrlReserve_);
  flows_[0] = control;
  housekeeper_ = std::thread([this] { housekeep(); });
}

NodeSession::~NodeSession() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    for (auto& [id, f] : flows_) {
      f->ended = true;
      if (f->fd >= 0) ::shutdown(f->fd, SHUT_RDWR);
      f->cv.notify_all();
    }
    for (auto& [id, a] : std::map(assocs_)) endAssocLocked(a);
  }
  housekeeper_.join();
}

void NodeSession::flush(Outbox& out) {
  // Frames in a row for one carrier go in one write: each write wakes sshd.
  thread_local std::vector<uint8_t> joined;
  for (size_t i = 0; i < out.size();) {
    const auto& link = out[i].first;
    size_t j = i + 1;
    while (j < out.size() && out[j].first == link) ++j;
    std::span<const uint8_t> bytes = out[i].second.span();
    if (j - i > 1) {
      joined.clear();
      for (size_t k = i; k < j; ++k) {
        const std::span<const uint8_t> one = out[k].second.span();
        joined.insert(joined.end(), one.begin(), one.end());
      }
      bytes = joined;
    }
    i = j;
    std::lock_guard lk(link->wmu);
    if (link->stalled) continue;
    // A carrier whose write moved nothing for its limit is cut: its chunks
    // go out again on the others.
    if (orvix::protocol::writeAll(*link->s, bytes)) link->s->cut();
  }
  out.clear();
}

std::shared_ptr<NodeSession::Link> NodeSession::pickLocked() {
  const auto now = clk::now();
  // A held standby carrier only when nothing else is left.
  for (bool held : {false, true}) {
    for (size_t i = 0; i < links_.size(); ++i) {
      auto& l = links_[(next_ + i) % links_.size()];
      if (!l->live || l->bye) continue;
      if (!usableLocked(*l, now) != held) continue;
      next_ = (next_ + i + 1) % links_.size();
      return l;
    }
  }
  return nullptr;
}

bool NodeSession::usableLocked(const Link& l, clk::time_point now) const {
  return l.live && !l.bye && !(l.standby && now - l.usedAt > standbyInUse);
}

LinkLoad NodeSession::loadLocked(const Link& l, clk::time_point now) const {
  return {.usable = usableLocked(l, now),
          .inflight = l.inflight,
          .cap = inflightCap(l.rateBps, l.minRtt),
          .queued = l.s->queued(),
          .queueCap = l.s->queueCap()};
}

std::vector<LinkLoad> NodeSession::loadsLocked(clk::time_point now, bool homes) const {
  std::vector<LinkLoad> loads;
  loads.reserve(links_.size());
  for (const auto& l : links_) loads.push_back(loadLocked(*l, now));
  if (homes)
    for (const auto& [id, f] : flows_)
      for (size_t i = 0; i < links_.size(); ++i)
        if (f->home == links_[i]) ++loads[i].homes;
  return loads;
}

std::shared_ptr<NodeSession::Link> NodeSession::reservedLocked(clk::time_point now) {
  if (now - interactiveAt_ >= kInteractiveRecent) return nullptr;
  auto loads = loadsLocked(now, true);
  // A standby carrier is for recovery, not for answers.
  int keep = -1;
  for (size_t i = 0; i < links_.size(); ++i) {
    if (links_[i]->standby) loads[i].usable = false;
    if (links_[i] == keep_) keep = static_cast<int>(i);
  }
  const int at = pickReserved(loads, keep);
  keep_ = at < 0 ? nullptr : links_[static_cast<size_t>(at)];
  return keep_;
}

std::shared_ptr<NodeSession::Link> NodeSession::placeLocked(Flow& f, int64_t n) {
  const auto now = clk::now();
  const bool first = f.sentBytes < kInteractiveBytes;
  if (first) interactiveAt_ = now;
  const auto reserved = reservedLocked(now);
  // A flow's first bytes (an answer, or the start of what becomes bulk)
  // go by the carrier kept clear of bulk; its home comes after them.
  if (reserved && first && !f.home && fits(loadLocked(*reserved, now), n)) return reserved;
  // The common case, a home with room, asks no other carrier's queue.
  if (f.home && usableLocked(*f.home, now) && fits(loadLocked(*f.home, now), n)) return f.home;
  const bool rehome = !f.home || !usableLocked(*f.home, now);
  auto loads = loadsLocked(now, rehome);
  int home = -1;
  for (size_t i = 0; i < links_.size(); ++i) {
    loads[i].reserved = links_[i] == reserved;
    if (links_[i] == f.home) home = static_cast<int>(i);
  }
  if (rehome) {
    home = pickHome(loads);
    // Nothing but a held standby carrier is left: it carries the flow
    // without becoming its home.
    if (home < 0) {
      f.home = nullptr;
      return pickLocked();
    }
    f.home = links_[static_cast<size_t>(home)];
  }
  return links_[static_cast<size_t>(placeChunks(loads, home, n))];
}

std::vector<uint8_t> NodeSession::chunkFrame(uint32_t stream, std::span<const uint8_t> data) const {
  // The data appended, not zeroed first and then copied over.
  std::vector<uint8_t> frame;
  frame.reserve(wire::headerSize + wire::chunkFields + data.size());
  frame.resize(wire::headerSize + wire::chunkFields);
  uint8_t* p = frame.data();
  wire::putU32(p, static_cast<uint32_t>(wire::chunkFields + data.size()));
  p[4] = wire::fChunk;
  wire::putU32(p + wire::headerSize, stream);
  wire::putU32(p + wire::headerSize + 8, generation_);
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

void NodeSession::queueChunk(Flow& f, std::span<const uint8_t> data, Outbox& out,
                             std::shared_ptr<Link> on) {
  queueFrame(f, chunkFrame(f.id, data), out, std::move(on));
}

void NodeSession::queueFrame(Flow& f, std::vector<uint8_t> frame, Outbox& out,
                             std::shared_ptr<Link> on) {
  const size_t n = frame.size() - wire::headerSize - wire::chunkFields;
  wire::putU32(frame.data() + wire::headerSize + 4, f.nextSeq);
  auto link = on && on->live && !on->bye ? std::move(on) : pickLocked();
  f.inflight += static_cast<int64_t>(n);
  f.sentU += n;
  if (f.id != 0) {
    f.sentBytes += n;
    cSent_ += n;
  }
  auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(frame));
  f.unacked[f.nextSeq++] = {shared, link, clk::now()};
  if (!link) return;  // the housekeeper sends it once a carrier is there
  link->inflight += static_cast<int64_t>(n);
  if (f.id != 0) {
    link->flowBytes += n;
    if (config_.stallAfterBytes && link->flowBytes >= config_.stallAfterBytes &&
        !stalledOne.exchange(true)) {
      logLine(config_, "orvix2: stalling carrier " + std::to_string(link->id));
      // What it holds goes out again on the others, as for a lost carrier.
      link->live = false;
      link->stalled = true;
      link->s->stall();
      return;
    }
    if (config_.dropAfterBytes && link->flowBytes >= config_.dropAfterBytes &&
        !dropped.exchange(true)) {
      logLine(config_, "orvix2: cutting carrier " + std::to_string(link->id));
      out.emplace_back(link, std::move(shared));
      flush(out);
      link->s->cut();
      return;
    }
    emit(chunkFaults_, link, std::move(shared), out);
    return;
  }
  out.emplace_back(link, std::move(shared));
}

void NodeSession::emit(Faults& f, std::shared_ptr<Link> link, Bytes frame, Outbox& out) {
  ++f.sent;
  auto note = [&](int i, const char* what) {
    if (!f.noted[i]) logLine(config_, std::string("orvix2 fault: ") + what + " " + f.kind);
    f.noted[i] = true;
  };
  if (f.dropEvery && f.sent % f.dropEvery == 0) {
    note(0, "dropped");
  } else if (f.dupEvery && f.sent % f.dupEvery == 0) {
    note(1, "duplicated");
    out.emplace_back(link, frame);
    out.emplace_back(std::move(link), std::move(frame));
  } else if (f.reorderEvery && f.sent % f.reorderEvery == 0) {
    note(2, "reordered");
    if (f.held.empty()) f.heldAt = clk::now();
    f.held.emplace_back(std::move(link), std::move(frame));
    return;
  } else {
    out.emplace_back(std::move(link), std::move(frame));
  }
  releaseHeld(f, out, true);
}

void NodeSession::releaseHeld(Faults& f, Outbox& out, bool always) {
  // A held frame goes out behind the next one, or late on its own.
  if (f.held.empty() || (!always && clk::now() - f.heldAt < std::chrono::milliseconds(50))) return;
  for (auto& h : f.held) out.push_back(std::move(h));
  f.held.clear();
}

bool NodeSession::loseArrival(Faults& f) {
  return f.dropEvery && ++f.arrived % f.dropEvery == 0;
}

void NodeSession::sendCtrl(uint8_t type, uint32_t flow, std::vector<uint8_t> payload, Outbox& out) {
  wire::ctrlMsg m;
  m.t = static_cast<wire::ctrlType>(type);
  m.flow = flow;
  m.payload = std::move(payload);
  const auto now = clk::now();
  interactiveAt_ = now;
  queueChunk(*flows_[0], wire::encodeCtrl(m), out, reservedLocked(now));
}

void NodeSession::serve(uint32_t carrierID, std::shared_ptr<FdStream> carrier, bool standby) {
  auto link = std::make_shared<Link>();
  link->id = carrierID;
  link->s = carrier;
  link->standby = standby;
  Outbox out;
  {
    std::lock_guard lk(mu_);
    links_.push_back(link);
    // Chunks waiting for a carrier go out on this one.
    for (auto& [id, f] : flows_)
      for (auto& [seq, sent] : f->unacked)
        if (!sent.on) {
          sent.on = link;
          sent.at = clk::now();
          link->inflight += sent.size();
          out.emplace_back(link, sent.frame);
        }
    // Fault: the second carrier is retired at once.
    if (carrierID == 2 && config_.orvix2Bye)
      out.emplace_back(link, wire::encodeFrame(wire::fBye, u16(0)));
  }
  flush(out);
  std::thread flooder;
  if (!config_.orvix2Flood.empty() && carrierID == config_.orvix2FloodCarrier &&
      !floodedOne.exchange(true))
    flooder = std::thread([self = shared_from_this(), link] { self->flood(link); });
  struct joined {
    std::thread& t;
    ~joined() {
      if (t.joinable()) t.join();
    }
  } floodJoined{flooder};
  std::array<uint8_t, wire::headerSize> hdr;
  std::array<uint8_t, wire::chunkFields> words;
  std::vector<uint8_t> payload;
  uint64_t frames = 0;
  std::vector<std::pair<std::shared_ptr<Flow>, Batch>> writes;
  for (;;) {
    // What came in one read is answered in one go: an acknowledgement per
    // flow rather than one per chunk, which the client would each process.
    // Before any wait for more: a read that ends inside a frame, as most do
    // under a steady stream, left the read-ahead never empty between
    // frames, and the answers waited until the stream paused (tens of
    // milliseconds and more at 1 % loss, which the client counts as path).
    if (!nextFrameAhead(*carrier) || link->owed.size() >= kOwedMax) {
      {
        // What the targets take at once is written here, outside the
        // session's lock, so the acknowledgements already grant its credit
        // back; a target that takes less gets a writer of its own.
        std::unique_lock lk(mu_);
        writes.clear();
        for (auto& fl : link->owed) {
          Batch batch;
          if (takeForTargetLocked(*fl, batch)) writes.emplace_back(fl, std::move(batch));
        }
        if (!writes.empty()) {
          lk.unlock();
          std::vector<ssize_t> sent;
          for (auto& [fl, batch] : writes) sent.push_back(sendNow(fl->fd, batch));
          lk.lock();
          for (size_t i = 0; i < writes.size(); ++i)
            returnFromTargetLocked(writes[i].first, writes[i].second, sent[i], out);
        }
        for (auto& fl : link->owed) {
          handOffLocked(fl);
          out.emplace_back(link, ackFor(*fl));
        }
        link->owed.clear();
      }
      flush(out);
    }
    if (Error err = readIn(*carrier, hdr, words, payload)) {
      logLine(config_, "orvix2 carrier " + std::to_string(carrierID) + " ended after " +
                           std::to_string(frames) + " frames: " + err.message());
      break;
    }
    ++frames;
    bool ok;
    {
      std::lock_guard lk(mu_);
      ok = onFrame(link, hdr[4], words, payload, out);
    }
    if (!ok) {
      flush(out);
      logLine(config_, "orvix2 carrier " + std::to_string(carrierID) + ": bad frame");
      break;
    }
  }
  carrier->cut();
  std::lock_guard lk(mu_);
  link->live = false;
  if (std::none_of(links_.begin(), links_.end(), [](auto& l) { return l->live; })) {
    // The last carrier took the session with it: its flows end.
    closing_ = true;
    for (auto& [id, f] : flows_) {
      f->ended = true;
      if (f->fd >= 0) ::shutdown(f->fd, SHUT_RDWR);
      f->cv.notify_all();
    }
    for (auto& [id, a] : std::map(assocs_)) endAssocLocked(a);
  }
}

bool NodeSession::onFrame(const std::shared_ptr<Link>& link, uint8_t type,
                          std::span<const uint8_t, wire::chunkFields> words,
                          std::vector<uint8_t>& p, Outbox& out) {
  if (link->standby && type != wire::fProbe && type != wire::fProbeAck) link->usedAt = clk::now();
  switch (type) {
    case wire::fProbe:
      out.emplace_back(link, wire::encodeFrame(wire::fProbeAck, p));
      return true;
    case wire::fBye:
      link->bye = true;
      return true;
    case wire::fDgram: {
      auto it = assocs_.find(wire::getU32(p.data()));
      if (it == assocs_.end() || it->second->fd < 0) return true;
      if (it->second->duplicate(wire::getU32(p.data() + 4)) || loseArrival(dgramFaults_))
        return true;
      ::send(it->second->fd, p.data() + wire::dgramFields, p.size() - wire::dgramFields,
             MSG_DONTWAIT | MSG_NOSIGNAL);
      return true;
    }
    case wire::fChunk:
    case wire::fFin: {
      // A chunk's words came apart from its data, which `p` holds alone.
      const uint8_t* head = type == wire::fChunk ? words.data() : p.data();
      const uint32_t sid = wire::getU32(head), seq = wire::getU32(head + 4);
      auto it = flows_.find(sid);
      if (it == flows_.end()) {
        // A flow already ended; under credit its late bytes still count.
        auto r = retired_.find(sid);
        if (type == wire::fChunk && r != retired_.end() && seq >= r->second.recvNext &&
            r->second.seen.insert(seq).second) {
          r->second.rcvd += p.size();
          sRcvd_ += p.size();
          while (r->second.seen.erase(r->second.recvNext)) ++r->second.recvNext;
        }
        return true;
      }
      auto fl = it->second;
      if (type == wire::fChunk && sid != 0 && config_.dropAfterBytesIn) {
        link->flowBytesIn += p.size();
        if (link->flowBytesIn >= config_.dropAfterBytesIn && !dropped.exchange(true)) {
          logLine(config_, "orvix2: cutting carrier " + std::to_string(link->id));
          link->s->cut();
          return false;
        }
      }
      // Lost on the way in: neither kept nor acknowledged.
      if (type == wire::fChunk && sid != 0 && seq >= fl->recvNext && !fl->early.contains(seq) &&
          loseArrival(chunkFaults_))
        return true;
      if (type == wire::fFin) {
        fl->finRecv = true;
        fl->finSeq = seq;
      } else if (seq >= fl->recvNext && !(fl->finRecv && seq >= fl->finSeq) &&
                 !fl->early.contains(seq)) {
        const uint64_t len = p.size();
        if (credit_) {
          // The client may never pass the edges we announced.
          const bool over = fl->rcvd + len > fl->advEdge || (sid != 0 && sRcvd_ + len > sEdgeAdv_);
          if (over) {
            logLine(config_, "orvix2: credit violation on flow " + std::to_string(sid));
            out.emplace_back(link, ackFor(*fl));
            return true;
          }
          fl->rcvd += len;
          if (sid != 0) {
            fl->lastIn = clk::now();
            sRcvd_ += len;
            fl->held += len;
            sHeld_ += len;
            if (seq != fl->recvNext) fl->earlyB += len;
          }
        }
        fl->early.try_emplace(seq, std::move(p));
      }
      deliver(fl, out);
      if (std::find(link->owed.begin(), link->owed.end(), fl) == link->owed.end())
        link->owed.push_back(fl);
      return true;
    }
    case wire::fCreditProbe: {
      if (!credit_) return false;
      auto it = flows_.find(wire::getU32(p.data()));
      if (it != flows_.end()) out.emplace_back(link, ackFor(*it->second));
      return true;
    }
    case wire::fAck2:
      if (!credit_) return false;
      [[fallthrough]];
    case wire::fAck:
    case wire::fResume: {
      wire::ackFrame a;
      if (type == wire::fAck || type == wire::fAck2) {
        auto parsed = wire::parseAckFrame(type, p);
        if (!parsed) return false;
        a = parsed.value();
      } else {
        a.stream = wire::getU32(p.data());
        a.cum = wire::getU32(p.data() + 12);
      }
      auto it = flows_.find(a.stream);
      if (it == flows_.end()) return true;
      auto& fl = *it->second;
      if (uint64_t{a.cum} > uint64_t{fl.nextSeq} + 1) return false;
      auto acked = [&](uint32_t seq) {
        if (seq < a.cum) return true;
        for (auto& r : a.sack)
          if (seq >= r.start && seq < r.end) return true;
        return false;
      };
      const auto now = clk::now();
      for (auto u = fl.unacked.begin(); u != fl.unacked.end();) {
        if (acked(u->first)) {
          fl.inflight -= u->second.size();
          settled(u->second, now);
          u = fl.unacked.erase(u);
        } else {
          // A resume asks for the rest again at once.
          if (type == wire::fResume) u->second.at = clk::time_point{};
          ++u;
        }
      }
      if (type == wire::fAck) fl.peerWin = a.window;
      if (a.credit) {
        advance(fl.edgeU, a.edge);
        // Every flow may be held by the session edge.
        if (advance(cEdge_, a.sedge))
          for (auto& [id, other] : flows_) other->cv.notify_all();
      }
      if (fl.finSent && a.cum > fl.nextSeq) fl.finAcked = true;
      if (type == wire::fResume) out.emplace_back(link, ackFor(fl));
      fl.cv.notify_all();
      return true;
    }
    default:
      return true;
  }
}

void NodeSession::deliver(const std::shared_ptr<Flow>& f, Outbox& out) {
  std::vector<uint8_t> ctrl;
  const uint32_t entered = f->recvNext;
  for (auto it = f->early.find(f->recvNext); it != f->early.end();
       it = f->early.find(f->recvNext)) {
    if (f->recvNext != entered) f->earlyB -= std::min<uint64_t>(f->earlyB, it->second.size());
    if (f->id == 0)
      ctrl.insert(ctrl.end(), it->second.begin(), it->second.end());
    else
      f->toTarget.push_back(std::move(it->second));
    f->early.erase(it);
    ++f->recvNext;
  }
  if (f->id == 0) {
    if (!ctrl.empty()) onCtrl(std::move(ctrl), out);
    return;
  }
  // The carrier's reader writes it to the target once the frames that came
  // together are taken.
}

bool NodeSession::takeForTargetLocked(Flow& f, Batch& batch) {
  // Behind a write under way, in order.
  if (f.id == 0 || f.fd < 0 || f.ended || f.writing) return false;
  while (!f.toTarget.empty() && batch.size() < kDrainBatch) {
    batch.push_back(std::move(f.toTarget.front()));
    f.toTarget.pop_front();
  }
  f.writing = !batch.empty();
  return f.writing;
}

void NodeSession::returnFromTargetLocked(const std::shared_ptr<Flow>& fp, Batch& batch, ssize_t n,
                                         Outbox& out) {
  Flow& f = *fp;
  f.writing = false;
  if (n < 0 && n != -EAGAIN && n != -EWOULDBLOCK && n != -EINTR) {
    targetFailedLocked(fp, out);
    return;
  }
  auto left = static_cast<size_t>(std::max<ssize_t>(n, 0));
  if (credit_ && !f.ended) {
    f.held -= left;
    sHeld_ -= left;
  }
  const size_t at = dropSent(batch, left);
  // A flow reset meanwhile keeps nothing.
  if (!f.ended)
    for (size_t i = batch.size(); i > at; --i) f.toTarget.push_front(std::move(batch[i - 1]));
  batch.clear();
}

ssize_t NodeSession::sendNow(int fd, const Batch& batch, bool wait) {
  iovec iov[kDrainBatch];
  size_t count = 0;
  for (const auto& b : batch)
    if (!b.empty() && count < kDrainBatch)
      iov[count++] = {const_cast<uint8_t*>(b.data()), b.size()};
  if (count == 0) return 0;
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = count;
  ssize_t n;
  while ((n = ::sendmsg(fd, &m, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT))) < 0 && wait &&
         errno == EINTR) {
  }
  return n < 0 ? -errno : n;
}

size_t NodeSession::dropSent(Batch& batch, size_t n) {
  size_t at = 0;
  for (; at < batch.size() && n >= batch[at].size(); ++at) n -= batch[at].size();
  if (at < batch.size() && n > 0)
    batch[at].erase(batch[at].begin(), batch[at].begin() + static_cast<ptrdiff_t>(n));
  return at;
}

void NodeSession::targetFailedLocked(const std::shared_ptr<Flow>& f, Outbox& out) {
  // The failed write took the socket's error: its reader would see the end
  // of the stream and send a FIN. The client's later chunks are dropped.
  logLine(config_, "orvix2: write to the target of flow " + std::to_string(f->id) + " failed");
  resetLocked(f, static_cast<uint16_t>(Code::ConnectionRefused), true, out);
}

void NodeSession::handOffLocked(const std::shared_ptr<Flow>& f) {
  if (f->id == 0 || f->fd < 0 || f->ended || f->writing) return;
  // What the target did not take at once, and the end of the flow, go to a
  // writer of its own, which may wait for the target.
  if (!f->toTarget.empty() || (f->finRecv && f->recvNext == f->finSeq && !f->shutWr)) {
    f->handedOff = true;
    if (f->draining) {
      f->cv.notify_all();
      return;
    }
    f->draining = true;
    std::thread([this, f, self = shared_from_this()] { drainToTarget(f); }).detach();
  }
}

void NodeSession::drainToTarget(const std::shared_ptr<Flow>& f) {
  std::lock_guard io(f->ioMu);
  Batch batch;
  size_t wrote = 0;    // of the last batch, all of it
  bool holds = false;  // this writer, not a reader, took the last chunks
  for (;;) {
    Outbox out;
    {
      std::unique_lock lk(mu_);
      // Credit comes back once the bytes are with the target, not before; a
      // flow reset meanwhile gave back all it held.
      if (credit_ && wrote > 0 && !f->ended) {
        f->held -= wrote;
        sHeld_ -= wrote;
        regrantLocked(f, out);
      }
      wrote = 0;
      // A reader's write under way stays marked: the end of the flow must
      // wait for it.
      if (holds) f->writing = false;
      holds = false;
      // Once the target has caught up, the carriers' readers write to it
      // again themselves; a slow one hands off again soon, and a lingering
      // writer costs less than a new thread.
      const auto finReady = [&] { return f->finRecv && f->recvNext == f->finSeq; };
      // The grant the last batch earned goes out before the wait: a client
      // held by it would otherwise sit out the whole linger.
      if (!out.empty() && (f->toTarget.empty() || f->writing)) {
        lk.unlock();
        flush(out);
        lk.lock();
      }
      if (f->toTarget.empty() || f->writing)
        f->cv.wait_for(lk, kDrainLinger,
                       [&] { return f->ended || (!f->writing && (f->handedOff || finReady())); });
      // A reader's write is under way: it hands off again if the target
      // leaves anything.
      if (f->writing && !f->ended) {
        lk.unlock();
        flush(out);
        continue;
      }
      f->handedOff = false;
      if (f->ended || f->toTarget.empty()) {
        f->draining = false;
        if (finReady() && !f->shutWr && !f->ended) {
          f->shutWr = true;
          ::shutdown(f->fd, SHUT_WR);
        }
        lk.unlock();
        flush(out);
        return;
      }
      while (!f->toTarget.empty() && batch.size() < kDrainBatch) {
        batch.push_back(std::move(f->toTarget.front()));
        f->toTarget.pop_front();
      }
      f->writing = holds = true;
    }
    flush(out);
    while (!batch.empty()) {
      const ssize_t n = sendNow(f->fd, batch, true);
      if (n == 0) {  // nothing but empty chunks left
        batch.clear();
        break;
      }
      if (n < 0) {
        {
          std::lock_guard lk(mu_);
          f->draining = false;
          f->writing = false;
          targetFailedLocked(f, out);
        }
        flush(out);
        return;
      }
      wrote += static_cast<size_t>(n);
      batch.erase(batch.begin(),
                  batch.begin() + static_cast<ptrdiff_t>(dropSent(batch, static_cast<size_t>(n))));
    }
  }
}

void NodeSession::onCtrl(std::vector<uint8_t> bytes, Outbox& out) {
  interactiveAt_ = clk::now();
  ctrlIn_.insert(ctrlIn_.end(), bytes.begin(), bytes.end());
  size_t at = 0;
  while (ctrlIn_.size() - at >= wire::ctrlHeader) {
    std::span<const uint8_t, wire::ctrlHeader> hdr(ctrlIn_.data() + at, wire::ctrlHeader);
    auto len = wire::checkCtrlHeader(hdr);
    if (!len) {
      logLine(config_, "orvix2: bad control header");
      ctrlIn_.clear();
      return;
    }
    if (ctrlIn_.size() - at < wire::ctrlHeader + len.value()) break;
    std::vector<uint8_t> payload(
        ctrlIn_.begin() + static_cast<ptrdiff_t>(at + wire::ctrlHeader),
        ctrlIn_.begin() + static_cast<ptrdiff_t>(at + wire::ctrlHeader + len.value()));
    const uint8_t t = hdr[0];
    const uint32_t flow = wire::getU32(hdr.data() + 4);
    at += wire::ctrlHeader + len.value();
    if (wire::checkCtrlPayload(t, payload)) {
      logLine(config_, "orvix2: bad control message " + std::to_string(t));
      continue;
    }
    switch (t) {
      case wire::cSession: {
        logLine(config_, "orvix2 cSession");
        if (config_.orvix2SilentSession) break;
        const std::string auth = R"({"policy_generation":0,"lease_seconds":3600})";
        sendCtrl(wire::cAuthorized, 0, {auth.begin(), auth.end()}, out);
        static std::atomic<bool> lostOne{false};
        if (config_.orvix2LoseSessionMs && !lostOne.exchange(true)) {
          std::thread([self = shared_from_this(), ms = config_.orvix2LoseSessionMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            logLine(self->config_, "fault: session lost");
            std::lock_guard lk(self->mu_);
            self->lost_ = true;
            for (auto& l : self->links_) l->s->cut();
          }).detach();
        }
        if (config_.goAwayCode) {
          std::vector<uint8_t> g(6);
          wire::putU16(g.data(), *config_.goAwayCode);
          wire::putU32(g.data() + 2, std::min(config_.goAwayDelayMs, wire::maxDrainMS));
          sendCtrl(wire::cGoAway, 0, std::move(g), out);
        }
        break;
      }
      case wire::cOpenTCP: {
        logLine(config_, "orvix2 open " + std::to_string(flow));
        if (flows_.contains(flow) || assocs_.contains(flow) || !(flow & 1)) {
          sendCtrl(wire::cOpenErr, flow, u16(static_cast<uint16_t>(Code::ProtocolError)), out);
          break;
        }
        auto f = std::make_shared<Flow>();
        f->id = flow;
        f->peerWin = window_;
        f->advEdge = f->edgeU = static_cast<uint64_t>(initialCredit_);
        f->target = initialCredit_;
        // Active from its open: flows opened together share the budget from
        // their first grants, and the first to bring bytes does not take it.
        f->lastIn = clk::now();
        flows_[flow] = f;
        std::thread([this, flow, payload, self = shared_from_this()] {
          open(flow, payload);
        }).detach();
        break;
      }
      case wire::cOpenUDP: {
        logLine(config_, "orvix2 open udp " + std::to_string(flow));
        if (flows_.contains(flow) || assocs_.contains(flow) || !(flow & 1)) {
          sendCtrl(wire::cOpenErr, flow, u16(static_cast<uint16_t>(Code::ProtocolError)), out);
          break;
        }
        auto a = std::make_shared<Assoc>();
        a->id = flow;
        assocs_[flow] = a;
        std::thread([this, flow, payload, self = shared_from_this()] {
          openUDP(flow, payload);
        }).detach();
        break;
      }
      case wire::cFinal: {
        const uint64_t n = wire::getU64(payload.data());
        if (auto it = flows_.find(flow); it != flows_.end() && flow != 0) {
          it->second->peerFinal = n;
          it->second->peerFinalKnown = true;
        } else if (auto r = retired_.find(flow); r != retired_.end()) {
          if (n > r->second.rcvd) sRcvd_ += n - r->second.rcvd;
          retired_.erase(r);
        }
        break;
      }
      case wire::cReset:
        if (auto it = flows_.find(flow); it != flows_.end() && flow != 0)
          resetLocked(it->second, 0, false, out);
        else if (auto at = assocs_.find(flow); at != assocs_.end())
          endAssocLocked(at->second);
        break;
      default:
        break;
    }
  }
  ctrlIn_.erase(ctrlIn_.begin(), ctrlIn_.begin() + static_cast<ptrdiff_t>(at));
}

void NodeSession::resetLocked(std::shared_ptr<Flow> f, uint16_t code, bool tellClient,
                              Outbox& out) {
  if (f->ended) return;
  f->ended = true;
  if (f->fd >= 0) {
    // Closing with no linger resets the target's connection.
    linger l{1, 0};
    ::setsockopt(f->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(f->fd, SHUT_RD);
  }
  for (auto& [seq, sent] : f->unacked)
    if (sent.on) sent.on->inflight -= sent.size();
  f->unacked.clear();
  f->cv.notify_all();
  flows_.erase(f->id);
  if (tellClient) sendCtrl(wire::cReset, f->id, u16(code), out);
  retireLocked(*f, out);
}

void NodeSession::open(uint32_t id, std::vector<uint8_t> endpoint) {
  Outbox out;
  auto ep = orvix::protocol::DecodeEndpoint(endpoint);
  Code code = Code::Unreachable;
  int fd = -1;
  if (ep) {
    if (auto dial = planDial(config_, ep.value(), code)) {
      fd = dialSocket(*dial, false);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&dial->target.addr),
                              dial->target.len) != 0) {
        code = connectCode(errno);
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    }
  }
  std::shared_ptr<Flow> f;
  {
    std::lock_guard lk(mu_);
    auto it = flows_.find(id);
    if (it == flows_.end() || closing_) {
      if (fd >= 0) ::close(fd);
      return;  // reset while it was opening
    }
    f = it->second;
    if (fd < 0) {
      flows_.erase(it);
      sendCtrl(wire::cOpenErr, id, u16(static_cast<uint16_t>(code)), out);
    } else {
      f->fd = fd;
      const auto bound = boundOf(fd);
      sendCtrl(wire::cOpenOK, id, bound, out);
      if (config_.orvix2DoubleOpenOK) sendCtrl(wire::cOpenOK, id, bound, out);
      // Bytes (or the end) that came while it connected.
      handOffLocked(f);
    }
  }
  flush(out);
  if (fd >= 0) pumpTarget(f);
}

void NodeSession::endAssocLocked(std::shared_ptr<Assoc> a) {
  if (a->ended) return;
  a->ended = true;
  // A shut socket wakes its reader.
  if (a->fd >= 0) ::shutdown(a->fd, SHUT_RDWR);
  assocs_.erase(a->id);
}

void NodeSession::openUDP(uint32_t id, std::vector<uint8_t> endpoint) {
  Outbox out;
  auto ep = orvix::protocol::DecodeEndpoint(endpoint);
  Code code = Code::Unreachable;
  int fd = -1;
  if (ep) {
    if (auto dial = planDial(config_, ep.value(), code)) {
      fd = dialSocket(*dial, true);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&dial->target.addr),
                              dial->target.len) != 0) {
        code = connectCode(errno);
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    }
  }
  std::shared_ptr<Assoc> a;
  {
    std::lock_guard lk(mu_);
    auto it = assocs_.find(id);
    if (it == assocs_.end() || closing_ || it->second->ended) {
      if (fd >= 0) ::close(fd);
      return;  // reset while it was opening
    }
    a = it->second;
    if (fd < 0) {
      assocs_.erase(it);
      sendCtrl(wire::cOpenErr, id, u16(static_cast<uint16_t>(code)), out);
    } else {
      a->fd = fd;
      sendCtrl(wire::cOpenOK, id, boundOf(fd), out);
    }
  }
  flush(out);
  if (fd >= 0) pumpDatagrams(a);
}

void NodeSession::sendDatagramLocked(Assoc& a, std::span<const uint8_t> d, Outbox& out) {
  auto link = pickLocked();
  if (!link) return;  // datagrams are not kept for later
  std::vector<uint8_t> p(wire::dgramFields + d.size());
  wire::putU32(p.data(), a.id);
  wire::putU32(p.data() + 4, a.sendSeq++);
  wire::putU32(p.data() + 8, generation_);
  std::copy(d.begin(), d.end(), p.begin() + wire::dgramFields);
  emit(dgramFaults_, link, wire::encodeFrame(wire::fDgram, p), out);
}

// Datagrams of the target to the client until the association ends.
void NodeSession::pumpDatagrams(std::shared_ptr<Assoc> a) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    const ssize_t n = ::recv(a->fd, buf.data(), buf.size(), 0);
    Outbox out;
    {
      std::lock_guard lk(mu_);
      if (a->ended) return;
      if (n >= 0) {
        sendDatagramLocked(*a, {buf.data(), static_cast<size_t>(n)}, out);
      } else if (errno != ECONNREFUSED && errno != EINTR) {
        // An unreachable port is the target's answer, not the end of the flow.
        sendCtrl(wire::cReset, a->id, u16(static_cast<uint16_t>(Code::Unreachable)), out);
        endAssocLocked(a);
      }
    }
    flush(out);
  }
}

// Target bytes to the client within the client's window, then its FIN, or a
// reset when the target resets.
void NodeSession::pumpTarget(std::shared_ptr<Flow> f) {
  // Up to this many chunks from one read, sent in one write per carrier.
  constexpr size_t kReadChunks = 16;
  std::vector<uint8_t> buf(kReadChunks * wire::MaxChunk);
  std::vector<std::vector<uint8_t>> frames;
  for (;;) {
    // Credit is taken only once the target has bytes: a reserve held across
    // a read that waits took the client's session edge from every flow
    // whose target said nothing, and a few hundred idle flows left none
    // for a new one. A flow's end shuts the socket, which wakes the poll.
    pollfd ready{f->fd, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
      Outbox out;
      {
        std::lock_guard lk(mu_);
        resetLocked(f, static_cast<uint16_t>(Code::ConnectionRefused), true, out);
      }
      flush(out);
      break;
    }
    size_t want = buf.size();
    {
      std::unique_lock lk(mu_);
      f->cv.wait(lk, [&] {
        if (f->ended) return true;
        if (!credit_)
          return f->inflight + int64_t{wire::MaxChunk} <=
                 std::max<int64_t>(f->peerWin, wire::MaxChunk);
        if (roomLocked(*f) >= 1) return true;
        if (f->blockedAt == clk::time_point{}) {
          f->blockedAt = clk::now();
          f->probeEvery = kProbeFirst;
          f->probeAt = f->blockedAt + kProbeFirst;
        }
        return false;
      });
      if (f->ended) return;
      if (!credit_)
        want = std::min<size_t>(
            want, static_cast<size_t>(std::max<int64_t>(f->peerWin, wire::MaxChunk) - f->inflight));
      // A flow's first bytes in a read of their own: they go by the carrier
      // kept for interactive traffic, and the read's chunks share one.
      if (f->sentBytes < kInteractiveBytes)
        want = std::min<size_t>(want, static_cast<size_t>(kInteractiveBytes - f->sentBytes));
      if (credit_) {
        f->blockedAt = {};
        want = std::min<size_t>(want, static_cast<size_t>(roomLocked(*f)));
        // Held for this read, so that other flows' pumps leave it alone.
        cReserved_ += want;
      }
    }
    const ssize_t n = ::recv(f->fd, buf.data(), want, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      std::lock_guard lk(mu_);
      if (credit_) cReserved_ -= want;
      if (f->ended) return;
      continue;
    }
    // The read's frames are built before the session's lock, which every
    // flow's pump and carrier takes: under it each is only numbered.
    frames.clear();
    for (ssize_t at = 0; at < n;) {
      const ssize_t step = std::min<ssize_t>(n - at, wire::MaxChunk);
      frames.push_back(chunkFrame(f->id, std::span(buf).subspan(size_t(at), size_t(step))));
      at += step;
    }
    Outbox out;
    {
      std::lock_guard lk(mu_);
      if (credit_) cReserved_ -= want;
      if (f->ended) return;
      if (n > 0) {
        // The chunks of one read share a carrier, so they leave in one write.
        const auto link = placeLocked(*f, n);
        for (size_t i = 0; i < frames.size() && !f->ended; ++i) {
          queueFrame(*f, std::move(frames[i]), out, link);
          if (config_.resetAfterBytes && f->sentBytes >= config_.resetAfterBytes) {
            logLine(config_, "orvix2: resetting flow " + std::to_string(f->id));
            resetLocked(f, config_.resetCode, true, out);
          }
        }
      } else if (n == 0) {
        f->finSent = true;
        f->finAt = clk::now();
        std::vector<uint8_t> p(8);
        wire::putU32(p.data(), f->id);
        wire::putU32(p.data() + 4, f->nextSeq);
        auto frame = wire::encodeFrame(wire::fFin, p);
        // Behind the flow's last chunks: on its home, or on the carrier
        // kept for a flow that never grew one.
        const auto now = clk::now();
        auto link = f->home && usableLocked(*f->home, now) ? f->home : reservedLocked(now);
        if (!link) link = pickLocked();
        if (link) out.emplace_back(link, frame);
      } else {
        resetLocked(f, static_cast<uint16_t>(Code::ConnectionRefused), true, out);
      }
    }
    flush(out);
    if (n <= 0) break;
  }
  // After our FIN: the housekeeper re-sends it until it is acknowledged.
}

void NodeSession::housekeep() {
  for (;;) {
    std::this_thread::sleep_for(kHousekeeping);
    Outbox out;
    {
      std::lock_guard lk(mu_);
      if (closing_) return;
      const auto now = clk::now();
      releaseHeld(chunkFaults_, out, false);
      releaseHeld(dgramFaults_, out, false);
      for (auto it = flows_.begin(); it != flows_.end();) {
        auto& f = *it->second;
        for (auto& [seq, sent] : f.unacked) {
          const bool lost = sent.on && !sent.on->live;
          if (!lost && sent.on && now - sent.at < kResendAfter) continue;
          auto link = pickLocked();
          if (!link) break;
          if (sent.on) sent.on->inflight -= sent.size();
          link->inflight += sent.size();
          sent.on = link;
          sent.at = now;
          sent.again = true;
          out.emplace_back(link, sent.frame);
        }
        if (f.finSent && !f.finAcked && f.unacked.empty() && now - f.finAt >= kResendAfter) {
          f.finAt = now;
          std::vector<uint8_t> p(8);
          wire::putU32(p.data(), f.id);
          wire::putU32(p.data() + 4, f.nextSeq);
          if (auto link = pickLocked()) out.emplace_back(link, wire::encodeFrame(wire::fFin, p));
        }
        if (credit_ && f.blockedAt != clk::time_point{} && now >= f.probeAt) {
          if (auto link = pickLocked()) {
            std::vector<uint8_t> p(4);
            wire::putU32(p.data(), f.id);
            out.emplace_back(link, wire::encodeFrame(wire::fCreditProbe, p));
            f.probeEvery = std::min<clk::duration>(2 * f.probeEvery, kProbeMax);
            f.probeAt = now + f.probeEvery;
          }
        }
        // A flow done both ways is forgotten.
        if (f.id != 0 && f.finAcked && f.shutWr && f.toTarget.empty()) {
          f.ended = true;
          f.cv.notify_all();
          retireLocked(f, out);
          it = flows_.erase(it);
        } else {
          ++it;
        }
      }
    }
    flush(out);
  }
}

}  // namespace tolvan::node::orvix2

namespace tolvan::node::orvix2 {

uint64_t NodeSession::streamEdge(const Flow& f) const {
  if (f.id == 0) return std::max(f.advEdge, f.rcvd + static_cast<uint64_t>(ctrlReserve_));
  if (config_.withholdCredit) return f.advEdge;
  // Edges never come back, so what a flow may hold past what its target
  // took is kept to a fair share of the budget from the start: once its
  // target stops taking, that is all it holds, and the flows that stop
  // together leave the reserve to the others.
  const auto initial = static_cast<uint64_t>(initialCredit_);
  const auto now = clk::now();
  int64_t committed = static_cast<int64_t>(sHeld_), active = 0;
  for (const auto& [id, o] : flows_) {
    if (id == 0 || o->ended) continue;
    if (o.get() == &f || o->held > 0 || now - o->lastIn < kActiveWithin) ++active;
    const uint64_t base = std::max(o->rcvd, initial);
    if (o->advEdge > base) committed += static_cast<int64_t>(o->advEdge - base);
  }
  const int64_t reserve = std::min<int64_t>(dataBudget_ / 8, 524288);
  const int64_t fair =
      std::max((dataBudget_ - reserve) / std::max<int64_t>(active, 1), initialCredit_);
  const int64_t free = dataBudget_ - committed;
  int64_t t = std::max(f.target, initialCredit_);
  // A target that keeps up and room to spare: a fast start. Bytes that came
  // early wait for the network to fill a hole, not for the target.
  if (free >= dataBudget_ / 8 + reserve && f.rcvd >= 16384 &&
      f.held - f.earlyB < static_cast<uint64_t>(t / 2))
    t = std::max<int64_t>(t, std::min<int64_t>(fair / 2, window_));
  t = std::min(t, fair);
  const uint64_t taken = f.rcvd - f.held;
  const uint64_t want = taken + static_cast<uint64_t>(t);
  if (want <= f.advEdge) return f.advEdge;
  // What the target took comes back up to the first window whatever the
  // others hold: no flow holds more than it could at its start that way,
  // and one beside stuck flows moves on as fast as its target takes.
  const uint64_t edge = std::max(f.advEdge, taken + initial);
  // Past that, grants never take the reserve: flows that got their shares
  // while moving and then stopped leave it to the others.
  const int64_t room = free - reserve - static_cast<int64_t>(edge - f.advEdge);
  const auto grow = std::clamp<int64_t>(static_cast<int64_t>(want - std::min(want, edge)), 0,
                                        std::max<int64_t>(room, 0));
  return edge + static_cast<uint64_t>(grow);
}

void NodeSession::growTargetLocked(Flow& f) {
  if (f.id == 0) return;
  // A flow that moved its whole target within a second while its target
  // kept up doubles it; bytes behind a hole are the network's, as above.
  if (f.rcvd - f.growMark < static_cast<uint64_t>(std::max<int64_t>(f.target, 1))) return;
  const auto now = clk::now();
  if (now - f.growAt < std::chrono::seconds(1) &&
      f.held - f.earlyB < static_cast<uint64_t>(f.target / 2))
    f.target = std::min<int64_t>(window_, 2 * f.target);
  f.growMark = f.rcvd;
  f.growAt = now;
}

uint64_t NodeSession::sessionEdge() const {
  if (config_.withholdCredit) return sEdgeAdv_;
  return std::max(sEdgeAdv_, sRcvd_ - sHeld_ + static_cast<uint64_t>(dataBudget_));
}

std::vector<uint8_t> NodeSession::ackFor(Flow& f) {
  wire::ackFrame a = f.ack();
  if (!credit_) {
    a.window = window_;
    return wire::encodeFrame(wire::fAck, wire::encodeAck(a));
  }
  growTargetLocked(f);
  f.advEdge = streamEdge(f);
  sEdgeAdv_ = sessionEdge();
  a.credit = true;
  a.edge = static_cast<uint32_t>(f.advEdge);
  a.sedge = static_cast<uint32_t>(sEdgeAdv_);
  return wire::encodeFrame(wire::fAck2, wire::encodeAck2(a));
}

int64_t NodeSession::roomLocked(const Flow& f) const {
  const uint64_t used = cSent_ + cReserved_;
  const uint64_t stream = f.edgeU > f.sentU ? f.edgeU - f.sentU : 0;
  const uint64_t session = cEdge_ > used ? cEdge_ - used : 0;
  return static_cast<int64_t>(std::min(stream, session));
}

void NodeSession::regrantLocked(const std::shared_ptr<Flow>& f, Outbox& out) {
  const uint64_t stream = streamEdge(*f), session = sessionEdge();
  // A small step is announced too once the client has less than a step
  // left: it may be held, and would otherwise wait for its next probe.
  const bool low = f->advEdge - std::min(f->advEdge, f->rcvd) < kRegrantStep ||
                   sEdgeAdv_ - std::min(sEdgeAdv_, sRcvd_) < 2 * kRegrantStep;
  const bool moved = stream > f->advEdge || session > sEdgeAdv_;
  if (stream < f->advEdge + kRegrantStep && session < sEdgeAdv_ + kRegrantStep && !(low && moved))
    return;
  if (auto link = pickLocked()) out.emplace_back(link, ackFor(*f));
}

void NodeSession::retireLocked(Flow& f, Outbox& out) {
  if (!credit_ || f.id == 0) return;
  // What the target never took is let go with the flow.
  sHeld_ -= f.held;
  f.held = f.earlyB = 0;
  f.toTarget.clear();
  const bool allIn = f.finRecv && f.recvNext >= f.finSeq;
  if (!allIn) {
    if (f.peerFinalKnown) {
      if (f.peerFinal > f.rcvd) sRcvd_ += f.peerFinal - f.rcvd;
    } else {
      Retired r{f.rcvd, f.recvNext, {}};
      for (auto& [seq, data] : f.early) r.seen.insert(seq);
      retired_[f.id] = std::move(r);
      while (retired_.size() > 4096) retired_.erase(retired_.begin());
    }
  }
  f.early.clear();
  if (!f.finAcked) sendCtrl(wire::cFinal, f.id, u64(f.sentU), out);
}

void NodeSession::flood(std::shared_ptr<Link> link) {
  const std::string& mode = config_.orvix2Flood;
  auto over = [&] {
    std::lock_guard lk(mu_);
    return closing_ || !link->live;
  };
  while (!config_.orvix2FloodTrigger.empty() &&
         ::access(config_.orvix2FloodTrigger.c_str(), F_OK) != 0) {
    if (over()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  logLine(config_, "orvix2 fault: flood " + mode + " on carrier " + std::to_string(link->id));
  if (mode == "deaf") {
    link->s->holdReads(true);
    return;
  }
  // Frames go out in writes of about 256 KiB, between the session's own.
  std::vector<uint8_t> batch;
  uint64_t sent = 0;
  auto put = [&](uint8_t type, std::span<const uint8_t> payload) {
    const auto f = wire::encodeFrame(type, payload);
    batch.insert(batch.end(), f.begin(), f.end());
    ++sent;
    if (batch.size() < 262144) return true;
    std::lock_guard lk(link->wmu);
    const bool ok = !orvix::protocol::writeAll(*link->s, batch);
    batch.clear();
    return ok;
  };
  bool ok = true;
  if (mode == "probe") {
    std::vector<uint8_t> p(12);
    for (uint32_t seq = 1; ok && !(seq % 4096 == 0 && over()); ++seq) {
      wire::putU32(p.data(), seq);
      wire::putU64(p.data() + 4,
                   static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()));
      ok = put(wire::fProbe, p);
    }
  } else if (mode == "ooo" || mode == "window") {
    const bool far = mode == "ooo";
    const uint64_t chunks = config_.orvix2FloodChunks ? config_.orvix2FloodChunks
                            : far                     ? 60000
                                                      : 1000000;
    // The streams open now, each from past what it has sent: later chunks
    // of the node's own never reach the flooded numbers.
    std::vector<std::pair<uint32_t, uint32_t>> streams;
    {
      std::lock_guard lk(mu_);
      for (const auto& [id, f] : flows_)
        if (config_.orvix2FloodStream == -1 || config_.orvix2FloodStream == int64_t{id} ||
            (config_.orvix2FloodStream == -2 && id != 0))
          streams.emplace_back(id, f->nextSeq + (far ? 1000 : 1));
    }
    std::vector<uint8_t> p(wire::chunkFields + (far ? wire::MaxChunk : 1), 'h');
    for (uint64_t i = 0; ok && i < chunks; ++i) {
      for (const auto& [id, from] : streams) {
        wire::putU32(p.data(), id);
        wire::putU32(p.data() + 4, from + static_cast<uint32_t>(far ? i * 16 : i));
        wire::putU32(p.data() + 8, generation_);
        if (!(ok = put(wire::fChunk, p))) break;
      }
      if (i % 4096 == 0 && over()) break;
    }
  }
  if (ok && !batch.empty()) {
    std::lock_guard lk(link->wmu);
    ok = !orvix::protocol::writeAll(*link->s, batch);
  }
  logLine(config_, "orvix2 fault: flood " + mode + " ended after " + std::to_string(sent) +
                       " frames" + (ok ? "" : ", the carrier cut"));
}

}  // namespace tolvan::node::orvix2
