#include "core/protocol/orvix2/stream.h"

#include <algorithm>
#include <cstring>

namespace orvix::orvix2 {

using protocol::Clock;

namespace {

// The share of the session's budget that bulk streams may hold.
int64_t bulkLimit(int64_t window) {
  return window * 3 / 4;
}

// The share of the session's budget that streams past their first window
// may hold: the rest is for flows that have just begun, so that streams
// whose bytes the peer never takes cannot hold back a new flow's first ones.
int64_t establishedLimit(int64_t window) {
  return window - std::min(initialWindow, window / 16);
}

// Where the session's budget lets its waiting writers go on again.
int64_t budgetResume(int64_t limit) {
  return limit - limit / 8;
}

}  // namespace

streamPtr newStream(streamHost& s, uint32_t id) {
  auto st = std::make_shared<stream>(s, id);
  st->touch();
  return st;
}

std::vector<uint8_t> chunkBuffers::take(std::span<const uint8_t> p) {
  std::vector<uint8_t> b;
  if (p.size() <= size_) {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
      low_ = std::min(low_, free_.size());
    }
  }
  if (b.capacity() == 0) b.reserve(std::max(size_, p.size()));
  b.assign(p.begin(), p.end());
  return b;
}

std::vector<uint8_t> chunkBuffers::blank(size_t n) {
  std::vector<uint8_t> b;
  if (n <= size_) {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
      low_ = std::min(low_, free_.size());
    }
  }
  if (b.capacity() == 0) b.reserve(std::max(size_, n));
  // A buffer that comes back keeps its old bytes: cut to n, none is zeroed.
  b.resize(n);
  return b;
}

void chunkBuffers::give(std::vector<uint8_t>&& b) {
  if (b.capacity() != size_) return;
  std::lock_guard lk(mu_);
  if (free_.size() >= keep_) return;
  free_.push_back(std::move(b));
}

void chunkBuffers::sweep() {
  std::vector<std::vector<uint8_t>> unused;
  {
    std::lock_guard lk(mu_);
    const size_t n = std::min(low_, free_.size());
    unused.assign(std::make_move_iterator(free_.end() - static_cast<ptrdiff_t>(n)),
                  std::make_move_iterator(free_.end()));
    free_.resize(free_.size() - n);
    if (free_.empty()) free_.shrink_to_fit();
    low_ = free_.size();
  }
}

size_t chunkBuffers::kept() {
  std::lock_guard lk(mu_);
  return free_.size();
}

stream::stream(streamHost& host, uint32_t id)
    : conn(id),
      s(host),
      ctrl(id == 0),
      buffers_(host.buffers()),
      rwake_(host.executor()),
      wwake_(host.executor()) {
  peerWin = std::min<int64_t>(s.limits().StreamWindow, 65536);
  openDone = protocol::Signal::make(host.executor());
  lastWin = s.limits().StreamWindow;
  const sessionCredit& cr = s.creditState();
  if (cr.on) {
    const int64_t c = ctrl ? cr.ctrlReserve : cr.initialCredit;
    edgeU = edge = static_cast<uint64_t>(c);
    target = c;
    creditAhead = c;
    lastWin = c;
    lastAlloc = c;
  }
}

int64_t stream::granted() const {
  if (finRecv) return 0;
  const uint64_t floor =
      std::max<uint64_t>(rcvd, static_cast<uint64_t>(s.creditState().initialCredit));
  return edge > floor ? static_cast<int64_t>(edge - floor) : 0;
}

void stream::unset(chunk& c) {
  c.inflight = false;
  c.on = nullptr;
  if (c.copyOf != nullptr) {
    c.copyOf->recoveryB = std::max(c.copyOf->recoveryB - c.len(), int64_t{0});
    c.copyOf = nullptr;
  }
}

// --- waiting

asio::awaitable<Error> stream::waitSignal(wakeQueue& q, protocol::Signal* extra,
                                          Clock::time_point deadline) {
  std::optional<Clock::time_point> until;
  if (deadline != Clock::time_point{}) {
    if (deadline - Clock::now() < std::chrono::nanoseconds(1)) co_return protocol::ErrTimeout;
    until = deadline;
  }
  auto token = q.current();
  int w = co_await protocol::waitAny(until, token.get(), extra, &s.done());
  if (w == 0) {
    q.consume(token);
    co_return Error{};
  }
  if (w == 1) co_return Error{};
  if (w == 2) co_return protocol::ErrClosed;
  co_return protocol::ErrTimeout;
}

bool stream::firstWindowLocked() const {
  return !bulk.load() && queuedB_ < initialWindow;
}

int64_t stream::sharedLimit() const {
  const int64_t full = s.limits().ConnectionWindow;
  return bulk.load() ? bulkLimit(full) : establishedLimit(full);
}

int64_t stream::budgetTakeLocked(int64_t want, int64_t held) const {
  const int64_t full = s.limits().ConnectionWindow;
  int64_t first = 0;
  if (firstWindowLocked())
    first = std::clamp<int64_t>(std::min(initialWindow - queuedB_, full - held), 0, want);
  return first + std::clamp<int64_t>(sharedLimit() - held - first, 0, want - first);
}

int64_t stream::resumeMarkLocked() const {
  // A new flow goes on once the part kept for new flows is free again.
  return firstWindowLocked() ? establishedLimit(s.limits().ConnectionWindow)
                             : budgetResume(sharedLimit());
}

int64_t stream::roomLocked() const {
  int64_t room = s.limits().StreamWindow - sendHeld.load();
  // Under credit a writer queues at most a little beyond what it may send.
  if (!ctrl && s.creditState().on)
    room = std::min(room, creditAhead.load() - pendingB_ + pendingSlack);
  return room;
}

// A waiting writer goes on once its stream has room for a good part of what
// it writes and the session's budget fell well below its limit: woken for
// every acknowledgement, a writer on a thread of its own would come back
// for a few bytes each time and wait again.
asio::awaitable<Error> stream::waitWriteBudget(size_t remaining, Clock::time_point deadline) {
  auto& t = s.totals();
  ++t.budgetWaiters;
  struct leave {
    std::atomic<int32_t>& n;
    ~leave() { --n; }
  } guard{t.budgetWaiters};
  // Never more than an empty stream has room for.
  const int64_t want =
      std::min<int64_t>({static_cast<int64_t>(remaining), pendingSlack, s.limits().StreamWindow});
  for (;;) {
    // Taken before the look at the budget, so that a release after it fires it.
    auto budget = s.budgetChan();
    if (deadline != Clock::time_point{} && deadline <= Clock::now()) co_return protocol::ErrTimeout;
    if (s.done().fired()) co_return protocol::ErrClosed;
    bool available;
    {
      std::lock_guard lk(mu_);
      // A failed or closed stream never gets room back: the write sees why.
      if (err_ || appClosed_ || closeWrite_) co_return Error{};
      available = roomLocked() >= want && t.sendHeld.load() <= resumeMarkLocked();
    }
    if (available) co_return Error{};
    if (Error err = co_await waitSignal(wwake_, budget.get(), deadline)) co_return err;
  }
}

void stream::releaseBudget(int64_t n) {
  auto& t = s.totals();
  const int64_t after = t.sendHeld -= n;
  if (t.budgetWaiters.load() == 0) return;
  // The waiters of each kind of stream (bulk, past its first window, new)
  // wait for their own mark.
  const int64_t before = after + n, full = s.limits().ConnectionWindow;
  for (const int64_t mark : {budgetResume(bulkLimit(full)), budgetResume(establishedLimit(full)),
                             establishedLimit(full)}) {
    if (before > mark && after <= mark) {
      s.budgetFreed();
      return;
    }
  }
}

// --- connection operations

int64_t stream::reserveLocked(int64_t remaining) {
  int64_t room = roomLocked();
  if (ctrl) room = std::max(room, remaining);
  int64_t k = std::min(remaining, room);
  if (!ctrl && k > 0) {
    auto& held = s.totals().sendHeld;
    int64_t cur = held.load();
    for (;;) {
      const int64_t take = budgetTakeLocked(k, cur);
      if (take < 1) {
        k = 0;
        break;
      }
      if (held.compare_exchange_weak(cur, cur + take)) {
        k = take;
        break;
      }
    }
  }
  return k;
}

ioResult stream::queueSome(std::span<const uint8_t> p, Clock::time_point& deadline) {
  const size_t maxChunk = s.limits().MaxChunk;
  std::unique_lock lk(mu_);
  if (err_) return ioResult{0, err_};
  if (closeWrite_ || appClosed_) return ioResult{0, protocol::ErrClosed};
  const int64_t k = reserveLocked(static_cast<int64_t>(p.size()));
  if (k < 1) {
    deadline = wdl_;
    return ioResult{};
  }
  for (int64_t off = 0; off < k;) {
    size_t n = std::min<size_t>(maxChunk, static_cast<size_t>(k - off));
    const auto piece = p.subspan(static_cast<size_t>(off), n);
    if (buffers_)
      pending_.push_back(buffers_->take(piece));
    else
      pending_.emplace_back(piece.begin(), piece.end());
    off += static_cast<int64_t>(n);
  }
  pendingB_ += k;
  queuedB_ += k;
  sendHeld += k;
  lk.unlock();
  touch();
  s.queueSend(shared_from_this());
  return ioResult{static_cast<size_t>(k), Error{}};
}

asio::awaitable<ioResult> stream::Write(std::span<const uint8_t> p) {
  size_t done = 0;
  while (done < p.size()) {
    Clock::time_point wdl;
    const ioResult r = queueSome(p.subspan(done), wdl);
    done += r.n;
    if (r.err) co_return ioResult{done, r.err};
    if (r.n > 0) continue;
    if (Error err = co_await waitWriteBudget(p.size() - done, wdl)) co_return ioResult{done, err};
  }
  co_return ioResult{done, Error{}};
}

ioResult stream::tryFill(size_t want, const Fill& fill) {
  const size_t maxChunk = s.limits().MaxChunk;
  int64_t k = 0;
  {
    std::lock_guard lk(mu_);
    if (err_) return ioResult{0, err_};
    if (closeWrite_ || appClosed_) return ioResult{0, protocol::ErrClosed};
    k = reserveLocked(static_cast<int64_t>(want));
  }
  if (k < 1) return ioResult{};
  // Outside the lock: the source is read straight into the chunks' buffers.
  std::vector<std::vector<uint8_t>> filled;
  int64_t got = 0;
  while (got < k) {
    const size_t n = std::min<size_t>(maxChunk, static_cast<size_t>(k - got));
    std::vector<uint8_t> b = buffers_ ? buffers_->blank(n) : std::vector<uint8_t>(n);
    const size_t m = std::min(fill(std::span<uint8_t>(b)), n);
    if (m == 0) {
      if (buffers_) buffers_->give(std::move(b));
      break;
    }
    b.resize(m);
    filled.push_back(std::move(b));
    got += static_cast<int64_t>(m);
    if (m < n) break;
  }
  std::unique_lock lk(mu_);
  Error err = err_;
  if (!err && (closeWrite_ || appClosed_)) err = protocol::ErrClosed;
  if (err || got == 0) {
    // Nothing joins a stream that ended meanwhile: its flow fails.
    lk.unlock();
    if (!ctrl) releaseBudget(k);
    return ioResult{0, err};
  }
  for (auto& b : filled) pending_.push_back(std::move(b));
  pendingB_ += got;
  queuedB_ += got;
  sendHeld += got;
  lk.unlock();
  if (!ctrl && got < k) releaseBudget(k - got);
  touch();
  s.queueSend(shared_from_this());
  return ioResult{static_cast<size_t>(got), Error{}};
}

ioResult stream::tryWrite(std::span<const uint8_t> p) {
  size_t done = 0;
  while (done < p.size()) {
    Clock::time_point unused;
    const ioResult r = queueSome(p.subspan(done), unused);
    done += r.n;
    if (r.err) return ioResult{done, r.err};
    if (r.n == 0) break;
  }
  return ioResult{done, Error{}};
}

bool stream::readNeedsAck() {
  const sessionCredit& cr = s.creditState();
  const int64_t window = s.limits().StreamWindow;
  if (!cr.on) return readSince_ >= window / 4 || lastWin.load() < readWindowFloor;
  const int64_t thr = std::min(std::max<int64_t>(lastAlloc.load() / 4, 16384), window / 4);
  if (readSince_ >= thr || lastWin.load() < readWindowFloor) return true;
  if (ctrl) return false;
  return cr.relSinceSAdv.load() >= cr.dataBudget / 8 || cr.lastSOut.load() < cr.dataBudget / 4;
}

size_t stream::takeReady(std::span<uint8_t> p, std::unique_lock<std::mutex>& lk) {
  size_t n = 0;
  while (n < p.size() && !ready_.empty()) {
    auto& front = ready_.front();
    size_t k = std::min(p.size() - n, front.size() - readyOff_);
    std::memcpy(p.data() + n, front.data() + readyOff_, k);
    n += k;
    readyOff_ += k;
    if (readyOff_ == front.size()) {
      ready_.pop_front();
      readyOff_ = 0;
    }
  }
  if (static_cast<int64_t>(n) == readyB_) readyFrom_ = 0;
  readyB_ -= static_cast<int64_t>(n);
  readSince_ += static_cast<int64_t>(n);
  hold(-static_cast<int64_t>(n));
  bool need = readNeedsAck();
  if (need) readSince_ = 0;
  lk.unlock();
  touch();
  if (need) s.queueAck(shared_from_this());
  return n;
}

ioResult stream::tryRead(std::span<uint8_t> p) {
  std::unique_lock lk(mu_);
  if (ready_.empty() || p.empty()) return ioResult{};
  return ioResult{takeReady(p, lk), Error{}};
}

ioResult stream::pollRead(std::span<uint8_t> p, bool& wait) {
  wait = false;
  std::unique_lock lk(mu_);
  if (!ready_.empty() && !p.empty()) return ioResult{takeReady(p, lk), Error{}};
  if (eof_) {
    eofRead_ = true;
    return ioResult{0, protocol::ErrEOF};
  }
  if (err_) return ioResult{0, err_};
  if (appClosed_) return ioResult{0, protocol::ErrClosed};
  lk.unlock();
  if (s.done().fired()) {
    Error end = s.Err();
    return ioResult{0, end ? end : protocol::ErrClosed};
  }
  wait = true;
  return ioResult{};
}

asio::awaitable<void> stream::waitWritable(size_t want) {
  const Clock::time_point noDeadline{};
  (void)co_await waitWriteBudget(want, noDeadline);
}

asio::awaitable<ioResult> stream::Read(std::span<uint8_t> p) {
  for (;;) {
    std::unique_lock lk(mu_);
    if (!ready_.empty()) co_return ioResult{takeReady(p, lk), Error{}};
    if (eof_) {
      eofRead_ = true;
      co_return ioResult{0, protocol::ErrEOF};
    }
    if (err_) co_return ioResult{0, err_};
    Clock::time_point rdl = rdl_;
    lk.unlock();
    if (p.empty()) co_return ioResult{};
    if (Error err = co_await waitSignal(rwake_, nullptr, rdl)) {
      if (err.Is(protocol::ErrClosed)) {
        Error end = s.Err();
        co_return ioResult{0, end ? end : protocol::ErrClosed};
      }
      co_return ioResult{0, err};
    }
  }
}

asio::awaitable<Result<std::vector<uint8_t>>> stream::ReadChunk() {
  for (;;) {
    std::unique_lock lk(mu_);
    if (!ready_.empty()) {
      const protocol::SharedBytes& front = ready_.front();
      std::vector<uint8_t> b(front.begin() + readyOff_, front.end());
      ready_.pop_front();
      readyOff_ = 0;
      const auto n = static_cast<int64_t>(b.size());
      if (n == readyB_) readyFrom_ = 0;
      readyB_ -= n;
      readSince_ += n;
      hold(-n);
      bool need = readNeedsAck();
      if (need) readSince_ = 0;
      lk.unlock();
      touch();
      if (need) s.queueAck(shared_from_this());
      co_return b;
    }
    if (eof_) {
      eofRead_ = true;
      co_return protocol::ErrEOF;
    }
    if (err_) co_return err_;
    Clock::time_point rdl = rdl_;
    lk.unlock();
    if (Error err = co_await waitSignal(rwake_, nullptr, rdl)) {
      if (err.Is(protocol::ErrClosed)) {
        Error end = s.Err();
        co_return end ? end : protocol::ErrClosed;
      }
      co_return err;
    }
  }
}

void stream::queueControl(std::span<const uint8_t> p) {
  const size_t maxChunk = s.limits().MaxChunk;
  {
    std::lock_guard lk(mu_);
    if (err_ || closeWrite_ || appClosed_) return;
    for (size_t off = 0; off < p.size();) {
      size_t n = std::min(maxChunk, p.size() - off);
      pending_.emplace_back(p.data() + off, p.data() + off + n);
      off += n;
    }
    pendingB_ += static_cast<int64_t>(p.size());
    sendHeld += static_cast<int64_t>(p.size());
  }
  touch();
  s.queueSend(shared_from_this());
}

Error stream::CloseWrite() {
  {
    std::lock_guard lk(mu_);
    if (err_) return err_;
    if (closeWrite_) return {};
    closeWrite_ = true;
  }
  s.queueSend(shared_from_this());
  return {};
}

Error stream::Close() {
  bool already, halfClosed;
  int64_t dropped;
  {
    std::lock_guard lk(mu_);
    already = appClosed_ || static_cast<bool>(err_);
    appClosed_ = true;
    dropped = readyB_;
    ready_.clear();
    readyOff_ = 0;
    readyB_ = 0;
    halfClosed = closeWrite_;
  }
  if (dropped != 0) hold(-dropped);
  if (already) return {};
  if (halfClosed)
    s.queueSend(shared_from_this());
  else
    s.resetStream(shared_from_this(), 0, true);
  return {};
}

void stream::SetDeadline(Clock::time_point t) {
  {
    std::lock_guard lk(mu_);
    rdl_ = wdl_ = t;
  }
  rwake_.signal();
  wwake_.signal();
}

void stream::SetReadDeadline(Clock::time_point t) {
  {
    std::lock_guard lk(mu_);
    rdl_ = t;
  }
  rwake_.signal();
}

void stream::SetWriteDeadline(Clock::time_point t) {
  {
    std::lock_guard lk(mu_);
    wdl_ = t;
  }
  wwake_.signal();
}

void stream::fail(const Error& e) {
  {
    std::lock_guard lk(mu_);
    if (!err_) err_ = e;
    pending_.clear();
    failedB_ += pendingB_;
    pendingB_ = 0;
  }
  rwake_.signal();
  wwake_.signal();
}

stream::lockedFlags stream::flags() {
  std::lock_guard lk(mu_);
  return {appClosed_, eof_, closeWrite_, err_};
}

bool stream::closedForWrite() {
  std::lock_guard lk(mu_);
  return closeWrite_;
}

Error stream::storedErr() {
  std::lock_guard lk(mu_);
  return err_;
}

int64_t stream::readyBytes() {
  std::lock_guard lk(mu_);
  return readyB_;
}

std::pair<int64_t, nanos> stream::readyState() {
  std::lock_guard lk(mu_);
  return {readyB_, readyFrom_};
}

int64_t stream::pendingBytes() {
  std::lock_guard lk(mu_);
  return pendingB_;
}

// --- the sender's side

int64_t stream::creditRoom() const {
  const sessionCredit& cr = s.creditState();
  int64_t room = edgeU > sentU ? static_cast<int64_t>(edgeU - sentU) : 0;
  if (!ctrl) {
    int64_t session = cr.cEdge > cr.cSent ? static_cast<int64_t>(cr.cEdge - cr.cSent) : 0;
    // Past its first window a stream leaves the last of the session's credit
    // to flows that have just begun: streams whose bytes the peer holds
    // without draining them never take it all and stall every new flow.
    if (sentU >= static_cast<uint64_t>(cr.initialCredit))
      session = std::max<int64_t>(session - newFlowCredit(cr), 0);
    room = std::min(room, session);
  }
  return room;
}

int64_t stream::newChunkLen() const {
  if (pending_.empty()) return 0;
  const auto k = static_cast<int64_t>(pending_.front().size());
  if (s.creditState().on) {
    const int64_t room = creditRoom();
    if (room >= k) return k;
    return room >= creditSplitMin ? room : 0;
  }
  // One chunk may always go when nothing is unacknowledged.
  if (unackedB < 1 || peerWin >= k + unackedB) return k;
  return 0;
}

chunkPtr stream::popPending() {
  std::lock_guard lk(mu_);
  const int64_t len = newChunkLen();
  if (len < 1) return nullptr;
  auto c = std::make_shared<chunk>();
  c->buffers = buffers_;
  auto& front = pending_.front();
  if (len == static_cast<int64_t>(front.size())) {
    c->data = std::move(front);
    pending_.pop_front();
  } else {
    const auto head = std::span<const uint8_t>(front).first(static_cast<size_t>(len));
    if (buffers_)
      c->data = buffers_->take(head);
    else
      c->data.assign(head.begin(), head.end());
    front.erase(front.begin(), front.begin() + len);
  }
  pendingB_ -= len;
  sessionCredit& cr = s.creditState();
  if (cr.on) {
    sentU += static_cast<uint64_t>(len);
    creditAhead = static_cast<int64_t>(edgeU - sentU);
    if (!ctrl) cr.cSent += static_cast<uint64_t>(len);
  }
  c->seq = nextSeq++;
  unacked.push_back(c);
  unackedB += len;
  return c;
}

int64_t stream::peekNew() {
  std::lock_guard lk(mu_);
  return newChunkLen();
}

bool stream::wantsFin() {
  std::lock_guard lk(mu_);
  return closeWrite_ && pending_.empty() && !err_;
}

bool stream::hasPending() {
  std::lock_guard lk(mu_);
  return !pending_.empty();
}

bool stream::queuesHoldStorage() {
  std::lock_guard lk(mu_);
  return pending_.holdsStorage() || ready_.holdsStorage() || unacked.holdsStorage();
}

chunkPtr stream::chunkAt(uint32_t seq) const {
  if (seq < una || seq - una >= unacked.size()) return nullptr;
  return unacked[seq - una];
}

int64_t stream::reorderBudget() const {
  return std::min<int64_t>(s.limits().StreamWindow / 4, 4194304);
}

void stream::headPassed(uint32_t seq) {
  if (auto it = sackSize.find(seq); it != sackSize.end()) {
    sackedB -= it->second;
    sackSize.erase(it);
  }
  if (reorderTight && sackedB < reorderBudget() / 2) reorderTight = false;
}

void stream::popEmptyHead() {
  while (!unacked.empty() && unacked.front() == nullptr) {
    headPassed(una);
    unacked.pop_front();
    ++una;
  }
}

void stream::acknowledge(nanos now, chunk& c, int64_t& freed,
                         std::vector<std::pair<carrier*, nanos>>& seen) {
  const bool first = c.rtx == 0 && !c.hedged;
  if (first && c.inflight && c.car != nullptr) {
    auto it = std::find_if(seen.begin(), seen.end(), [&](auto& e) { return e.first == c.car; });
    if (it == seen.end())
      seen.emplace_back(c.car, c.wroteAt());
    else
      it->second = std::max(it->second, c.wroteAt());
  }
  if (first && c.wrote.load() != 0) {
    rackWrote = std::max(rackWrote, c.wrote.load());
    rackAt = now;
  }
  freed += c.len();
  unackedB -= c.len();
  if (c.inflight && c.car != nullptr) {
    const bool clean = first && c.wrote.load() != 0;
    if (c.rtx > 0 && c.car->minrtt > 0 && now - c.wroteAt() < c.car->minrtt * 4 / 5)
      ++stats.spurious;
    c.car->onDelivered(now, c.len(), c.wroteAt(), clean);
  } else if (c.rtx > 0 || !c.inflight) {
    ++stats.spurious;
  }
  unset(c);
}

int64_t stream::onAck(nanos now, const ackFrame& a) {
  uint32_t cum = a.cum;
  if (finQueued && finSeq < cum) {
    finAcked = true;
    cum = finSeq;
  }
  cum = std::min(cum, nextSeq);
  if (una < cum) progressAt = now;
  int64_t freed = 0;
  std::vector<std::pair<carrier*, nanos>> seen;
  seen.reserve(16);
  while (una < cum) {
    if (chunkPtr c = unacked.front())
      acknowledge(now, *c, freed, seen);
    else
      headPassed(una);
    unacked.pop_front();
    ++una;
  }
  for (const sackRange& r : a.sack) {
    for (uint32_t seq = std::max(r.start, una); seq < r.end && seq < nextSeq; ++seq) {
      chunkPtr& slot = unacked[seq - una];
      if (!slot) continue;
      const int64_t len = slot->len();
      acknowledge(now, *slot, freed, seen);
      sackSize[seq] = len;
      sackedB += len;
      if (sackedB > reorderBudget()) reorderTight = true;
      slot = nullptr;
    }
  }
  popEmptyHead();
  // A chunk written on a carrier before one it acknowledged now is lost.
  for (auto& [car, at] : seen) {
    for (chunkPtr& c : unacked) {
      if (!c || !c->inflight || c->car != car) continue;
      int64_t w = c->wrote.load();
      if (w == 0 || w >= at) continue;
      unset(*c);
      car->inflight = std::max(car->inflight - c->len(), int64_t{0});
      rtxq.push_back(c);
      ++stats.lost;
    }
  }
  if (rtxq.size() > 1)
    std::sort(rtxq.begin(), rtxq.end(), [](auto& x, auto& y) { return x->seq < y->seq; });
  std::erase_if(rtxq, [&](const chunkPtr& c) { return chunkAt(c->seq) != c; });
  sessionCredit& cr = s.creditState();
  if (a.credit) {
    if (advanceEdge(edgeU, a.edge)) {
      creditAhead = static_cast<int64_t>(edgeU - sentU);
      wwake_.signal();
    }
    advanceEdge(cr.cEdge, a.sedge);
  } else if (!cr.on && (!ackSeen || static_cast<int32_t>(a.cum - maxAckCum) >= 0)) {
    peerWin = a.window;
    maxAckCum = a.cum;
    ackSeen = true;
  }
  if (freed > 0) {
    touch();
    sendHeld -= freed;
    if (!ctrl) releaseBudget(freed);
    wwake_.signal();
  }
  return freed;
}

void stream::releaseSend() {
  int64_t pend;
  {
    std::lock_guard lk(mu_);
    pend = pendingB_ + failedB_;
    pending_.clear();
    pendingB_ = 0;
    failedB_ = 0;
  }
  for (chunkPtr& c : unacked) {
    if (c && c->inflight && c->car != nullptr)
      c->car->inflight = std::max(c->car->inflight - c->len(), int64_t{0});
  }
  const int64_t was = unackedB;
  unacked.clear();
  unackedB = 0;
  rtxq.clear();
  sackSize.clear();
  sackedB = 0;
  reorderTight = false;
  if (pend + was > 0) {
    sendHeld -= pend + was;
    if (!ctrl) releaseBudget(pend + was);
  }
  if (oooB > 0) hold(-oooB);
  s.totals().earlyChunks -= static_cast<int64_t>(ooo.size());
  ooo.clear();
  oooB = 0;
}

// --- the receiver's side

void stream::needAck() {
  ackPending = true;
  if (!removed) s.watchAck(shared_from_this());
}

void stream::hold(int64_t delta) {
  int64_t after = readyHeld += delta;
  s.totals().recvHeld += delta;
  if (!ctrl) {
    sessionCredit& cr = s.creditState();
    cr.heldData += delta;
    if (delta < 0) cr.relSinceSAdv += -delta;
  }
  if (after >= 1) {
    bool was = false;
    if (holding.compare_exchange_strong(was, true)) ++s.totals().holders;
  } else {
    bool was = true;
    if (holding.compare_exchange_strong(was, false)) --s.totals().holders;
  }
}

void stream::deliver(std::vector<protocol::SharedBytes> batch) {
  int64_t n = 0;
  for (auto& b : batch) n += static_cast<int64_t>(b.size());
  {
    std::unique_lock lk(mu_);
    if (appClosed_ || err_) {
      lk.unlock();
      hold(-n);
      return;
    }
    if (readyB_ == 0 && n > 0) readyFrom_ = s.now();
    for (auto& b : batch)
      if (!b.empty()) ready_.push_back(std::move(b));
    readyB_ += n;
  }
  if (!s.holdReaderWake(shared_from_this())) rwake_.signal();
}

void stream::checkEOF() {
  if (!finRecv || eofQueued || recvNext != finalSeq) return;
  eofQueued = true;
  recvNext = finalSeq + 1;
  {
    std::lock_guard lk(mu_);
    eof_ = true;
  }
  if (!s.holdReaderWake(shared_from_this())) rwake_.signal();
}

bool stream::onChunk(uint32_t seq, uint32_t g, protocol::SharedBytes data, nanos now) {
  lastDataAt = now;
  ackShots = 0;
  if (!removed) s.watchAck(shared_from_this());
  if (g < recvGen) return false;
  if (seq < recvNext || ooo.contains(seq) || (finRecv && seq >= finalSeq)) {
    ++stats.dups;
    needAck();
    return false;
  }
  const auto len = static_cast<int64_t>(data.size());
  const streamLimits& lim = s.limits();
  sessionCredit& cr = s.creditState();
  if (cr.on) {
    const auto ulen = static_cast<uint64_t>(len);
    bool over = edge < rcvd || edge - rcvd < ulen ||
                (peerFinalKnown && (peerFinal < rcvd || peerFinal - rcvd < ulen));
    if (!ctrl) over = over || cr.sEdgeAdv < cr.sRcvd || cr.sEdgeAdv - cr.sRcvd < ulen;
    if (over) {
      ++s.totals().overWindow;
      ++s.totals().creditViolations;
      needAck();
      return false;
    }
    countReceived(static_cast<int64_t>(ulen));
  }
  const bool inOrder = seq == recvNext;
  const bool early = !inOrder && seq - recvNext <= farAhead;
  // Early chunks count against the stream window on every stream, credit or
  // not: the window bounds what an honest peer has in flight, so bytes past
  // it are a violation, and so are more records than its bytes need.
  if (early && (oooB + len > lim.StreamWindow + lim.MaxChunk ||
                static_cast<int64_t>(ooo.size()) >= earlyChunkLimit(lim) ||
                s.totals().earlyChunks >= sessionEarlyChunkLimit(lim))) {
    if (cr.on) countReceived(-len);
    ++s.totals().overWindow;
    overrun = true;
    return false;
  }
  if (!cr.on) {
    // The control stream counts only against its own window.
    const bool over =
        ctrl ? len + readyHeld.load() > lim.StreamWindow + lim.MaxChunk
             : (!inOrder && len + readyHeld.load() > lim.StreamWindow + lim.MaxChunk) ||
                   len + s.totals().recvHeld.load() > lim.ConnectionWindow +
                                                          4 * int64_t{lim.MaxChunk} +
                                                          (inOrder ? lim.MaxChunk : 0);
    if (over) {
      ++s.totals().overWindow;
      needAck();
      return false;
    }
  }
  if (inOrder) {
    touch();
    hold(len);
    std::vector<protocol::SharedBytes> batch;
    batch.push_back(std::move(data));
    ++recvNext;
    for (auto it = ooo.find(recvNext); it != ooo.end(); it = ooo.find(recvNext)) {
      oooB -= static_cast<int64_t>(it->second.size());
      --s.totals().earlyChunks;
      batch.push_back(std::move(it->second));
      ooo.erase(it);
      ++recvNext;
    }
    deliver(std::move(batch));
    checkEOF();
    needAck();
    return true;
  }
  if (!early) {
    if (cr.on) countReceived(-len);
    return false;
  }
  touch();
  ooo.emplace(seq, std::move(data));
  oooB += len;
  ++s.totals().earlyChunks;
  hold(len);
  needAck();
  return true;
}

void stream::countReceived(int64_t n) {
  if (ctrl) {
    rcvd += static_cast<uint64_t>(n);
    return;
  }
  sessionCredit& cr = s.creditState();
  const int64_t before = granted();
  rcvd += static_cast<uint64_t>(n);
  cr.grantedOut += granted() - before;
  cr.sRcvd += static_cast<uint64_t>(n);
}

Error stream::onFin(uint32_t final) {
  if (finRecv) {
    if (final != finalSeq) return ErrProtocol;
    needAck();
    return {};
  }
  if (final < recvNext) return ErrProtocol;
  if (!ooo.empty() && ooo.rbegin()->first >= final) return ErrProtocol;
  sessionCredit& cr = s.creditState();
  if (cr.on && !ctrl) {
    cr.grantedOut -= granted();
    cr.starved.erase(id);
  }
  finRecv = true;
  finalSeq = final;
  touch();
  needAck();
  checkEOF();
  return {};
}

uint32_t stream::recvWindow() {
  const streamLimits& lim = s.limits();
  int64_t w = lim.StreamWindow - readyHeld.load();
  if (!ctrl) {
    int64_t holders = std::max<int64_t>(1, s.totals().holders.load());
    int64_t share =
        std::max<int64_t>((lim.ConnectionWindow - s.totals().recvHeld.load()) / holders, 0);
    w = std::min(w, share);
  }
  w = std::max<int64_t>(w, 0);
  lastWin = w;
  return static_cast<uint32_t>(std::min<int64_t>(w, UINT32_MAX));
}

std::vector<sackRange> stream::sackRanges() const {
  std::vector<sackRange> out;
  for (const auto& [key, data] : ooo) {
    if (!out.empty() && out.back().end == key) {
      ++out.back().end;
      continue;
    }
    if (out.size() == maxSACK) break;
    out.push_back({key, key + 1});
  }
  return out;
}

ackFrame stream::makeAck() {
  return ackFrame{.stream = id, .cum = recvNext, .window = recvWindow(), .sack = sackRanges()};
}

}  // namespace orvix::orvix2
