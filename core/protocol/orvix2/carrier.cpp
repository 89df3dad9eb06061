#include "core/protocol/orvix2/carrier.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "core/protocol/orvix2/carrier_thread.h"

namespace orvix::orvix2 {

// One frame as read: a chunk's data as a view into the buffer it was read
// into, any other frame's payload as a copy of its own.
struct inFrame {
  uint8_t t = 0;
  bool chunk = false;  // words and data apart
  std::array<uint8_t, chunkFields> words{};
  protocol::SharedBytes data;     // a chunk's
  std::vector<uint8_t> payload;  // the others'
  size_t size() const { return chunk ? data.size() : payload.size(); }
};

namespace {

nanos seconds(double s) {
  return static_cast<nanos>(s * static_cast<double>(kSecond));
}
double inSeconds(nanos d) {
  return static_cast<double>(d) / static_cast<double>(kSecond);
}

}  // namespace

const char* healthName(Health h) {
  switch (h) {
    case Health::Healthy:
      return "healthy";
    case Health::Suspect:
      return "suspect";
    case Health::Stalled:
      return "stalled";
    case Health::Dead:
      return "dead";
  }
  return "dead";
}

queueClass outFrame::cls() const {
  if (t == fChunk) {
    if (a == 0) return clsControl;
    return prio ? clsLatency : clsBulk;
  }
  if (t == fDgram) return latency ? clsLatency : clsDgram;
  return clsControl;
}

outFrame frameFIFO::pop() {
  outFrame f = std::move(items_[h_]);
  items_[h_] = outFrame{};
  ++h_;
  if (h_ == items_.size()) {
    items_.clear();
    h_ = 0;
  } else if (h_ >= 256 && 2 * h_ >= items_.size()) {
    items_.erase(items_.begin(), items_.begin() + static_cast<ptrdiff_t>(h_));
    h_ = 0;
  }
  return f;
}

bool deviceQueueRoomOf(std::span<carrier* const> carriers, int64_t n) {
  int64_t total = 0;
  double rate = 0;
  int measured = 0, unmeasured = 0;
  for (carrier* c : carriers) {
    if (c->dead || c->held()) continue;
    total += c->queued();
    if (c->rateBps > 0) {
      rate += c->rateBps;
      ++measured;
    } else {
      ++unmeasured;
    }
  }
  double estimated = measured == 0 ? 0 : rate + unmeasured * (rate / measured);
  int64_t room =
      std::max(static_cast<int64_t>(estimated * inSeconds(queueDelay)), deviceQueueFloor);
  return room >= n + total;
}

carrier::carrier(carrierHost& host, uint32_t id, protocol::CarrierPtr stream, std::string name,
                 bool standby)
    : s(host),
      id(id),
      name(std::move(name)),
      rwc(std::move(stream)),
      standby(standby),
      wake_(rwc->executor()),
      inTaken_(rwc->executor()),
      stop_(protocol::Signal::make(rwc->executor())) {
  joined = s.now();
  lastRecv = joined;
}

nanos carrier::rto() const {
  nanos r = 250 * kMilli;
  if (srtt != 0) {
    nanos expected = srtt;
    if (rateBps > 0) expected += seconds(static_cast<double>(inflight) / rateBps);
    nanos v = std::max(4 * rttvar, 10 * kMilli);
    r = v + expected * 5 / 4 + 15 * kMilli;
  }
  return std::clamp(r, minRTO, maxRTO);
}

Health carrier::state(nanos now, nanos probe) const {
  if (dead) return Health::Dead;
  if (!owes()) return Health::Healthy;
  nanos since = std::max({lastRecv.load(), oweSince, lastProgress});
  nanos gap = now - since;
  nanos r = rto();
  if (gap > std::max(3 * r, 250 * kMilli)) return Health::Stalled;
  if (gap > probe + r) return Health::Suspect;
  return Health::Healthy;
}

bool carrier::risky(nanos now, nanos probe) const {
  if (state(now, probe) != Health::Healthy) return true;
  if (owes() && srtt > 0) {
    nanos since = std::max(lastRecv.load(), oweSince);
    if (now - since > srtt + 2 * rttvar + 5 * kMilli) return true;
  }
  return static_cast<double>(queued()) / std::max(rateBps, 131072.0) > 0.02;
}

nanos carrier::silenceLimit() const {
  return std::max(2 * minrtt + 150 * kMilli, 250 * kMilli);
}

nanos carrier::score(nanos now, nanos probe) const {
  nanos v = srtt != 0 ? srtt : 50 * kMilli;
  int64_t ahead = std::max(inflight, queued());
  if (rateBps > 0)
    v += seconds(static_cast<double>(ahead) / rateBps);
  else
    v += 100 * kMicro * (ahead / 1500);
  if (state(now, probe) == Health::Suspect) v += 200 * kMilli;
  if (!standby && s.recovering() && now - lastRecv.load() > silenceLimit()) v += kSecond;
  return v;
}

nanos carrier::queueWait(nanos now) const {
  nanos q = 0;
  if (qdelayAt != 0 && now - qdelayAt <= 2 * kSecond)
    q = qdelay;
  else if (srtt > 0 && minrtt > 0)
    q = std::max(srtt - minrtt, nanos{0});
  const int64_t ahead = queued();
  if (rateBps > 0)
    q += seconds(static_cast<double>(ahead) / rateBps);
  else
    q += 100 * kMicro * (ahead / 1500);
  return q;
}

void carrier::sample(nanos rtt) {
  if (srtt == 0) {
    srtt = rtt;
    rttvar = rtt / 2;
    minrtt = rtt;
    return;
  }
  nanos d = srtt > rtt ? srtt - rtt : rtt - srtt;
  rttvar = (3 * rttvar + d) / 4;
  srtt = (7 * srtt + rtt) / 8;
  minrtt = std::min(minrtt, rtt);
}

void carrier::noteQueue(nanos now, nanos rtt) {
  if (qEpochAt == 0) qEpochAt = now;
  if (qEpochMin == 0 || rtt < qEpochMin) qEpochMin = rtt;
  if (now - qEpochAt >= queueEpoch) {
    qdelay = std::max(qEpochMin - minrtt, nanos{0});
    qdelayAt = now;
    qEpochAt = now;
    qEpochMin = 0;
  }
}

void carrier::onDelivered(nanos now, int64_t n, nanos sentAt, bool clean) {
  nanos rtt = now - sentAt;
  lastProgress = now;
  bool late = sentAt < recoveredAt;
  inflight = std::max(inflight - n, int64_t{0});
  idleFrom = inflight == 0 ? now : 0;
  rateAcc += n;
  if (rateT0 == 0) {
    rateT0 = now;
  } else if (nanos el = now - rateT0; el >= rateWindow()) {
    double r = static_cast<double>(rateAcc) / inSeconds(el);
    rateBps = rateBps == 0 ? r : 0.5 * rateBps + 0.5 * r;
    rateAcc = 0;
    rateT0 = now;
    if (rateBps > maxRate || now - maxRateAt > 10 * kSecond) {
      maxRate = rateBps;
      maxRateAt = now;
    }
    adjustPace();
    winMin = 0;
  }
  if (late || !clean || rtt <= 0 || wasStalled) return;
  sample(rtt);
  noteQueue(now, rtt);
  if (winMin == 0 || rtt < winMin) winMin = rtt;
  if (rtt <= minrtt * 23 / 20)
    cwnd += n;
  else if (rtt > minrtt * 8 / 5)
    cwnd -= n / 2;
  cwnd = std::clamp(cwnd, initCwnd, maxCwnd);
}

nanos carrier::rateWindow() const {
  // Until the first rate the queue and flight limits sit at their floors,
  // a few round trips' worth on a short path: the first window closes after
  // a few round trips, and the limits open from it.
  if (rateBps == 0) return std::clamp(4 * srtt, firstRateWindow, rateWindowLength);
  return rateWindowLength;
}

void carrier::sending(nanos now) {
  // The rate is of the time the carrier had bytes to deliver: the stretch
  // it sat empty after its last delivery leaves the open window, or the
  // first window after a pause would halve the rate, and with it the
  // queue and in-flight limits the carrier's next burst meets.
  if (inflight == 0 && idleFrom != 0 && rateT0 != 0)
    rateT0 += std::max(now - std::max(idleFrom, rateT0), nanos{0});
  idleFrom = 0;
}

void carrier::onTimeout(nanos now, int64_t n) {
  inflight = std::max(inflight - n, int64_t{0});
  ++timeouts;
  if (now - lastCut > srtt) {
    cwnd = std::max(cwnd * 3 / 4, initCwnd);
    lastCut = now;
  }
}

void carrier::recovered(nanos now) {
  if (minrtt > 0) {
    srtt = minrtt * 5 / 4;
    rttvar = minrtt / 4;
  }
  cwnd = initCwnd;
  stalledFor += now - stallSince;
  wasStalled = false;
  recoveredAt = now;
}

int64_t carrier::paceCap() {
  if (pace == 0)
    pace = std::max(
        static_cast<int64_t>(std::max(maxRate, rateBps) * inSeconds(minrtt + paceTarget)), paceMin);
  return pace;
}

void carrier::adjustPace() {
  if (minrtt == 0 || srtt == 0) return;
  paceCap();
  if (winMin == 0) return;
  nanos q = winMin - minrtt;
  if (q < 60 * kMilli)
    pace = std::min(pace * 5 / 4, paceMax);
  else if (q > 180 * kMilli)
    pace = std::max(pace * 4 / 5, paceMin);
}

int64_t carrier::queued() const {
  return qBytes_.load(std::memory_order_relaxed) + inWrite.load(std::memory_order_relaxed);
}

int64_t carrier::queuedSmall() const {
  std::lock_guard lk(qmu_);
  return qSmall_;
}

int64_t carrier::queueLimit() const {
  return std::max(static_cast<int64_t>(rateBps * inSeconds(queueDelay)), chunkQueueFloor);
}

bool carrier::queueRoom(int64_t n) const {
  if (n + queued() > queueLimit()) return false;
  return s.deviceQueueRoom(n);
}

bool carrier::backlogged(int64_t n) const {
  const int64_t q = queued();
  return q > 0 && q + n > writerBacklog;
}

bool carrier::lagging() const {
  return inflight > 0 && minrtt > 0 && srtt > minrtt + std::max(minrtt / 4, kMilli);
}

int64_t carrier::bdpCap() const {
  auto v = static_cast<int64_t>(2 * rateBps * inSeconds(minrtt + 50 * kMilli));
  return std::min(std::max(v, int64_t{32768}), int64_t{16777216});
}

int64_t carrier::lightCap() const {
  return std::max(static_cast<int64_t>(s.bestRate() * inSeconds(minrtt + 20 * kMilli)),
                  int64_t{65536});
}

bool carrier::enqueue(outFrame f) {
  const int64_t n = frameSize(f);
  std::unique_lock lk(qmu_);
  if (f.t == fAck || f.t == fAck2) {
    if (auto it = acks_.find(f.a); it != acks_.end())
      return replaceLocked(lk, it->second, std::move(f), n);
  } else if (f.t == fProbe && probe_) {
    return replaceLocked(lk, *probe_, std::move(f), n);
  } else if (f.t == fProbeAck && probeAck_) {
    return replaceLocked(lk, *probeAck_, std::move(f), n);
  }
  if (f.small && qSmall_ + n > writerCap) {
    lk.unlock();
    ++drops;
    return false;
  }
  const bool small = f.small;
  if (f.t == fProbe) {
    probe_ = std::move(f);
  } else if (f.t == fProbeAck) {
    probeAck_ = std::move(f);
  } else if (f.t == fAck || f.t == fAck2) {
    uint32_t key = f.a;
    acks_.emplace(key, std::move(f));
    ackOrder_.push_back(key);
  } else {
    queueClass k = f.cls();
    cq_[k].push(std::move(f));
  }
  qBytes_ += n;
  if (small) qSmall_ += n;
  lk.unlock();
  kick();
  return true;
}

bool carrier::replaceLocked(std::unique_lock<std::mutex>& lk, outFrame& old, outFrame f,
                            int64_t n) {
  const int64_t delta = n - frameSize(old);
  if (f.small && qSmall_ + delta > writerCap) {
    lk.unlock();
    ++drops;
    return false;
  }
  const bool small = f.small;
  old = std::move(f);
  qBytes_ += delta;
  if (small) qSmall_ += delta;
  lk.unlock();
  kick();
  return true;
}

Error carrierHost::handleChunk(carrier& c, std::span<const uint8_t, chunkFields> words,
                               protocol::SharedBytes data, nanos now) {
  std::vector<uint8_t> payload(words.begin(), words.end());
  payload.insert(payload.end(), data.begin(), data.end());
  return handleFrame(c, fChunk, std::move(payload), now);
}

void carrier::kick() {
  wake_.signal();
}

int64_t carrier::take(std::vector<outFrame>& out) {
  std::lock_guard lk(qmu_);
  int64_t bytes = 0, small = 0;
  auto add = [&](outFrame f) {
    int64_t n = frameSize(f);
    bytes += n;
    if (f.small) small += n;
    out.push_back(std::move(f));
  };
  if (probeAck_) {
    add(std::move(*probeAck_));
    probeAck_.reset();
  }
  if (probe_) {
    add(std::move(*probe_));
    probe_.reset();
  }
  while (!cq_[clsControl].empty() && bytes < writeBatch) add(cq_[clsControl].pop());
  while (!ackOrder_.empty() && bytes < writeBatch) {
    uint32_t key = ackOrder_.front();
    ackOrder_.pop_front();
    if (auto it = acks_.find(key); it != acks_.end()) {
      outFrame f = std::move(it->second);
      acks_.erase(it);
      add(std::move(f));
    }
  }
  if (ackOrder_.empty()) ackOrder_.shrink_to_fit();
  static constexpr queueClass usual[] = {clsLatency, clsDgram, clsBulk};
  static constexpr queueClass bulkFirst[] = {clsBulk, clsLatency, clsDgram};
  const queueClass* order = !cq_[clsBulk].empty() && bulkDebt_ >= bulkTurn ? bulkFirst : usual;
  for (int i = 0; i < 3; ++i) {
    queueClass k = order[i];
    while (!cq_[k].empty() && !(bytes >= writeBatch && !out.empty())) {
      if (k == clsBulk)
        bulkDebt_ = 0;
      else if (!cq_[clsBulk].empty())
        bulkDebt_ += frameSize(cq_[k].front());
      add(cq_[k].pop());
    }
  }
  // The batch counts in inWrite before it leaves qBytes_, never in neither;
  // batches that share a write add up there until it is done.
  inWrite += bytes;
  qBytes_ -= bytes;
  return small;
}

size_t carrier::dropQueued() {
  std::lock_guard lk(qmu_);
  size_t count = 0;
  int64_t small = 0;
  auto drop = [&](const outFrame& f) {
    ++count;
    if (f.small) small += frameSize(f);
  };
  for (auto& [key, f] : acks_) drop(f);
  if (probe_) drop(*probe_);
  if (probeAck_) drop(*probeAck_);
  for (auto& q : cq_) {
    q.each(drop);
    q.reset();
  }
  acks_.clear();
  ackOrder_.clear();
  ackOrder_.shrink_to_fit();
  probe_.reset();
  probeAck_.reset();
  qBytes_ = 0;
  qSmall_ = std::max(qSmall_ - small, int64_t{0});
  return count;
}

// A frame's header (and chunk words) go into `heads`; its payload is either
// copied there too, when small, or left where it is for the gather write, so
// the payload bytes are copied only once, by the cipher.
void carrier::encodeOut(outBatch& out, const outFrame& f) {
  const bool words = f.t == fChunk || f.t == fDgram;
  const size_t extra = words ? chunkFields : 0;
  const std::span<const uint8_t> body = f.body();
  const bool inline_ = body.size() <= kInlinePayload;
  const size_t at = out.heads.size();
  out.heads.resize(at + headerSize + extra + (inline_ ? body.size() : 0));
  uint8_t* p = out.heads.data() + at;
  putHeader(std::span<uint8_t>(p, headerSize), f.t, static_cast<uint32_t>(body.size() + extra));
  p += headerSize;
  if (words) {
    putU32(p, f.a);
    putU32(p + 4, f.b);
    putU32(p + 8, f.c);
    p += chunkFields;
  }
  if (inline_) {
    if (!body.empty()) std::memcpy(p, body.data(), body.size());
    out.extendHead(at);
  } else {
    out.extendHead(at);
    out.pieces.push_back({outBatch::kPayload, body.data(), body.size()});
  }
  out.bytes += headerSize + extra + body.size();
}

void carrier::outBatch::extendHead(size_t at) {
  // Runs of header bytes stay one piece until a payload piece comes between.
  if (!pieces.empty() && pieces.back().kind == kHeads) {
    pieces.back().size = heads.size() - pieces.back().offset;
    return;
  }
  pieces.push_back({kHeads, nullptr, heads.size() - at, at});
}

void carrier::outBatch::clear() {
  heads.clear();
  pieces.clear();
  spans.clear();
  bytes = 0;
  stamps.clear();
  stamped = 0;
}

void carrier::stampTaken(outBatch& b, size_t taken) {
  const nanos at = s.now();
  for (; b.stamped < b.stamps.size() && b.stamps[b.stamped].end <= taken; ++b.stamped) {
    const auto& ch = b.stamps[b.stamped].ch;
    if (ch->on.load() != this) continue;
    ch->wstart = b.start;
    ch->wrote = at;
  }
}

asio::awaitable<bool> carrier::write(outBatch& b) {
  b.spans.clear();
  for (const auto& piece : b.pieces)
    b.spans.emplace_back(
        piece.kind == outBatch::kHeads ? b.heads.data() + piece.offset : piece.data, piece.size);
  b.start = s.now();
  writeStart = b.start;
  const protocol::Carrier::WriteProgress taken = stampOnTaken{this, &b};
  Error err = co_await rwc->WriteGatherTracked(b.spans, taken);
  writeStart = 0;
  if (err) {
    s.carrierLost(*this, err);
    co_return false;
  }
  sentBytes += b.bytes;
  s.noteSent(b.bytes);
  co_return true;
}

asio::awaitable<void> carrier::writeLoop(std::shared_ptr<carrier> self) {
  co_await self->writeTask();
}

asio::awaitable<void> carrier::readLoop(std::shared_ptr<carrier> self) {
  co_await self->readTask();
}

asio::awaitable<void> carrier::writeTask() {
  outBatch buf;
  buf.heads.reserve(16384);
  std::vector<outFrame> batch;
  // On a thread of its own the writer hears of the session's end through
  // stop_: the session closes every carrier as it ends.
  protocol::Signal* ended = s.ended().executor() == rwc->executor() ? &s.ended() : nullptr;
  for (;;) {
    auto wake = wake_.current();
    if (!wake->fired()) {
      co_await protocol::waitAny(std::nullopt, stop_.get(), wake.get(), ended);
      if (s.ended().fired() || stop_->fired()) co_return;
    }
    wake_.consume(wake);
    int64_t owedSmall = 0;
    for (;;) {
      // The frames of every batch in the write stay in `batch` until it is
      // done: the write refers to their payloads where they lie.
      const size_t from = batch.size();
      owedSmall += take(batch);
      const bool took = batch.size() > from;
      // Batches of bulk chunks alone share a write, up to bulkWriteMax: the
      // channel cuts each write into packets of its largest size, and a
      // write per batch leaves a runt packet behind every one.
      bool share = took;
      const nanos now = s.now();
      for (size_t i = from; i < batch.size(); ++i) {
        const outFrame& f = batch[i];
        if (f.cls() != clsBulk) share = false;
        if (f.expires != 0 && now > f.expires) {
          ++expired;
          continue;
        }
        if (f.ch) {
          carrier* on = f.ch->on.load();
          if (on == nullptr || (!f.hedge && on != this)) {
            ++stale;
            continue;
          }
        }
        encodeOut(buf, f);
        if (f.ch && !f.hedge) buf.stamps.push_back({buf.bytes, f.ch});
      }
      if (share && static_cast<int64_t>(buf.bytes) < bulkWriteMax) continue;
      bool ok = true;
      if (buf.bytes != 0) ok = co_await write(buf);
      buf.clear();
      batch.clear();
      {
        std::lock_guard lk(qmu_);
        qSmall_ = std::max(qSmall_ - owedSmall, int64_t{0});
        inWrite = 0;
      }
      owedSmall = 0;
      if (!ok) co_return;
      if (!took) break;
    }
    inWrite = 0;
  }
}

namespace {

// The bytes read and not yet parsed: views, in order, into the buffers they
// were read into (the carrier's own packets, or blocks of the reader's).
struct frameReader {
  // A view would pin a whole packet or block for a few bytes: payloads
  // below this are copied.
  static constexpr size_t kViewMin = 1024;
  // The blocks a carrier without buffers of its own reads into; a block
  // with less room than kRoomMin left is let go to its views.
  static constexpr size_t kBlock = 65536, kRoomMin = 4096;

  std::deque<protocol::SharedBytes> views;
  size_t have = 0;
  std::shared_ptr<std::vector<uint8_t>> block;
  size_t used = 0;
  std::vector<protocol::SharedBytes> got;  // one shared read's views

  // Copies the first n bytes out without taking them.
  void peek(uint8_t* out, size_t n) const {
    for (auto it = views.begin(); n > 0; ++it) {
      const size_t k = std::min(n, it->size());
      std::memcpy(out, it->data(), k);
      out += k;
      n -= k;
    }
  }
  void drop(size_t n) {
    have -= n;
    while (n > 0) {
      protocol::SharedBytes& front = views.front();
      const size_t k = std::min(n, front.size());
      n -= k;
      if (k == front.size())
        views.pop_front();
      else
        front = front.sub(k, front.size() - k);
    }
  }
  // The next n bytes: a view when they lie in one buffer, else (across a
  // packet's edge, or too few for a view) a copy of their own.
  protocol::SharedBytes take(size_t n) {
    if (n >= kViewMin && views.front().size() >= n) {
      protocol::SharedBytes v = views.front().sub(0, n);
      drop(n);
      return v;
    }
    return protocol::SharedBytes(copy(n));
  }
  std::vector<uint8_t> copy(size_t n) {
    // Built from the views, never zeroed first.
    std::vector<uint8_t> own;
    own.reserve(n);
    for (auto it = views.begin(); own.size() < n; ++it) {
      const size_t k = std::min(n - own.size(), it->size());
      own.insert(own.end(), it->data(), it->data() + k);
    }
    drop(n);
    return own;
  }
  void add(protocol::SharedBytes v) {
    have += v.size();
    if (!v.empty()) views.push_back(std::move(v));
  }
};

// One read's bytes, joined to `r`: the carrier's own buffers when it keeps
// them, else a block of the reader's, which earlier views still share.
asio::awaitable<Result<size_t>> readMore(protocol::Carrier& rwc, frameReader& r) {
  if (rwc.ReadsShared()) {
    r.got.clear();
    auto n = co_await rwc.ReadShared(r.got);
    if (!n) co_return n.error();
    for (auto& v : r.got) r.add(std::move(v));
    r.got.clear();
    co_return n.value();
  }
  if (!r.block || r.block->size() - r.used < frameReader::kRoomMin) {
    r.block = std::make_shared<std::vector<uint8_t>>(frameReader::kBlock);
    r.used = 0;
  }
  auto n = co_await rwc.Read(std::span<uint8_t>(r.block->data() + r.used, r.block->size() - r.used));
  if (!n) co_return n.error();
  r.add(protocol::SharedBytes(r.block, std::span<const uint8_t>(r.block->data() + r.used, n.value())));
  r.used += n.value();
  co_return n.value();
}

// Reads until at least one whole frame is there and parses every whole
// frame the reader then holds. Frames parsed before an error are in `out`
// and go to the session before the carrier is lost with the error.
asio::awaitable<Error> readFrames(protocol::Carrier& rwc, frameReader& r,
                                  std::vector<inFrame>& out) {
  for (;;) {
    while (r.have >= headerSize) {
      std::array<uint8_t, headerSize> hdr{};
      r.peek(hdr.data(), headerSize);
      auto length = checkHeader(hdr, true);
      if (!length) co_return length.error();
      const size_t len = length.value();
      if (r.have < headerSize + len) break;
      r.drop(headerSize);
      inFrame f;
      f.t = hdr[4];
      if (f.t == fChunk && len >= chunkFields) {
        f.chunk = true;
        r.peek(f.words.data(), chunkFields);
        r.drop(chunkFields);
        f.data = r.take(len - chunkFields);
      } else {
        f.payload = r.copy(len);
        if (Error err = checkPayload(f.t, f.payload)) co_return err;
      }
      out.push_back(std::move(f));
    }
    if (!out.empty()) co_return Error{};
    auto n = co_await readMore(rwc, r);
    if (!n) {
      const Error err = n.error();
      co_return r.have > 0 && err.Is(protocol::ErrEOF) ? protocol::ErrUnexpectedEOF : err;
    }
  }
}

}  // namespace

Error carrier::handleFrames(std::span<inFrame> frames) {
  struct batch {
    carrierHost& s;
    explicit batch(carrierHost& host) : s(host) { s.framesBegin(); }
    ~batch() { s.framesEnd(); }
  } inBatch(s);
  for (inFrame& f : frames) {
    const nanos now = s.now();
    lastRecv = now;
    s.noteHeard(now);
    recvBytes += f.size() + headerSize + (f.chunk ? chunkFields : 0);
    Error e = f.chunk ? s.handleChunk(*this, f.words, std::move(f.data), now)
                      : s.handleFrame(*this, f.t, std::move(f.payload), now);
    if (e) return e;
  }
  return {};
}

size_t carrier::framesWaiting() const {
  std::lock_guard lk(inMu_);
  return inbox_.size();
}

void carrier::drainInbox() {
  std::vector<inFrame> batch;
  for (;;) {
    bool ended = false;
    Error end;
    {
      std::lock_guard lk(inMu_);
      if (!inbox_.empty()) {
        batch.swap(inbox_);
        inboxBytes_ = 0;
      } else if (inEnded_) {
        ended = true;
        end = inErr_;
        inEnded_ = false;
      } else {
        inPending_ = false;
      }
    }
    inTaken_.signal();
    if (batch.empty()) {
      if (ended) s.carrierLost(*this, end);
      return;
    }
    const Error e = handleFrames(batch);
    batch.clear();
    if (e) {
      {
        std::lock_guard lk(inMu_);
        inbox_.clear();
        inboxBytes_ = 0;
        inEnded_ = false;
      }
      inTaken_.signal();
      s.carrierLost(*this, e);
      return;
    }
  }
}

asio::awaitable<void> carrier::readTask() {
  // The reads, and the parsing of what they bring (frames as views into the
  // buffers read, not copies), run on the carrier's own thread. Run there, the reader leaves every read's frames
  // for the host's thread (the one its end signal lives on), which alone
  // handles them: the carrier's thread pays no acknowledgement or chunk
  // handling and never waits for the session's lock, and the host is woken
  // once per batch, not per read. Run on the host's thread, each trip
  // brings every whole frame read by then, so that the host's thread pays
  // neither the parsing nor a trip per frame.
  frameReader r;
  std::vector<inFrame> frames;
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  const bool hop = rwc->executor() != here;
  const bool leave = !hop && s.ended().executor() != here;
  for (;;) {
    frames.clear();
    // Separate statements: g++ 12 mishandles co_await inside a conditional
    // expression, and destroys a temporary in a co_await expression twice.
    Error err;
    if (hop) {
      auto task = readFrames(*rwc, r, frames);
      err = co_await runOnExecutor(rwc->executor(), std::move(task), [this] { rwc->Close(); });
    } else {
      err = co_await readFrames(*rwc, r, frames);
    }
    if (leave) {
      bool tell = false, full = false;
      {
        std::lock_guard lk(inMu_);
        tell = !inPending_;
        inPending_ = true;
        for (inFrame& f : frames) {
          inboxBytes_ += f.size();
          inbox_.push_back(std::move(f));
        }
        if (err) {
          inEnded_ = true;
          inErr_ = err;
        }
        full = inboxBytes_ > kInboxMost;
      }
      if (tell) s.framesLeft(*this);
      if (err) co_return;
      // The reads wait while the session has not taken what they left.
      while (full) {
        auto taken = inTaken_.current();
        {
          std::lock_guard lk(inMu_);
          full = inboxBytes_ > kInboxMost;
        }
        if (!full) break;
        if (stop_->fired()) co_return;
        co_await protocol::waitAny(std::nullopt, taken.get(), stop_.get());
        inTaken_.consume(taken);
      }
      continue;
    }
    if (Error e = handleFrames(frames)) {
      s.carrierLost(*this, e);
      co_return;
    }
    if (err) {
      s.carrierLost(*this, err);
      co_return;
    }
  }
}

carrier::~carrier() = default;

void carrier::close() {
  std::call_once(once_, [this] {
    stop_->fire();
    rwc->Close();
  });
}

}  // namespace orvix::orvix2
