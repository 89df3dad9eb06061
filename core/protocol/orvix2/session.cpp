/*
 * Runs one logical connection over several carriers: it builds and ends the session, lets carriers
 * join and leave, and routes the frames they read to streams, datagram associations or the control
 * stream. An incoming chunk or acknowledgement is applied under mu, marks its stream in ackSet or
 * sendSet and wakes the pump. When a carrier goes, its unacknowledged chunks move to their
 * streams' rtxq so that another carrier can take them. fail is the single way out: it empties the
 * shared tables under their locks and tells carriers, streams and associations afterwards, with no
 * lock held.
 */
#include "core/protocol/orvix2/session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/context/duration_text.h"
#include "core/protocol/orvix2/carrier_thread.h"
#include "core/protocol/orvix2/ctrl.h"

namespace orvix::orvix2 {

const Error errRetired = Error::New("carrier retired");

// The order of the tests decides: an error that matches several kinds gets the first word that
// fits, and one that matches none is reported as "io".
std::string errCategory(const Error& err) {
  if (!err) return "none";
  if (err.Is(protocol::ErrEOF) || err.Is(protocol::ErrClosed)) return "closed";
  if (err.Is(ErrProtocol) || err.Is(protocol::ErrProtocol)) return "protocol";
  if (err.Is(errRetired)) return "retired";
  if (err.Is(protocol::ErrTimeout)) return "timeout";
  return "io";
}

bool Limits::has(std::string_view feature) const {
  return std::find(Features.begin(), Features.end(), feature) != Features.end();
}

// The connection window is twice the stream window, so two streams with full windows use it up; at
// 16384 bytes a chunk it holds 512 chunks.
Limits DefaultLimits() {
  Limits l;
  l.Features = {"m4", "dgram-dup", "resume", "credit"};
  l.MaxChunk = 16384;
  l.MaxDatagram = 65507;
  l.StreamWindow = 4194304;
  l.ConnectionWindow = 8388608;
  l.MaxFlows = 8192;
  l.UDPIdle = 60 * kSecond;
  l.IdleProbe = 15 * kSecond;
  l.SessionGrace = 60 * kSecond;
  return l;
}

namespace {

// Zero means unset, so a caller cannot switch one of these times off by passing 0.
Config withDefaults(Config cfg) {
  auto dflt = [](nanos& v, nanos d) {
    if (v == 0) v = d;
  };
  dflt(cfg.ProbeInterval, 100 * kMilli);
  dflt(cfg.FinTimeout, 30 * kSecond);
  dflt(cfg.HalfClosedIdle, 60 * kSecond);
  dflt(cfg.EvictIdle, 10 * kSecond);
  dflt(cfg.EvictOpenIdle, 600 * kSecond);
  return cfg;
}

// Fills in the two idle times and nothing else: zero windows stay as given, and a zero MaxChunk is
// replaced later, in the Session constructor.
Limits limitDefaults(Limits lim) {
  if (lim.IdleProbe == 0) lim.IdleProbe = 15 * kSecond;
  if (lim.UDPIdle == 0) lim.UDPIdle = 60 * kSecond;
  return lim;
}

// High byte first: 0x0102 becomes the bytes 01 02.
std::vector<uint8_t> u16Payload(uint16_t v) {
  return {uint8_t(v >> 8), uint8_t(v)};
}

outFrame smallFrame(uint8_t type, std::vector<uint8_t> data, uint32_t key = 0) {
  outFrame f;
  f.t = type;
  f.a = key;
  f.data = std::move(data);
  f.small = true;
  return f;
}

ackFrame plainAck(uint32_t stream, uint32_t cum, uint32_t window) {
  ackFrame a;
  a.stream = stream;
  a.cum = cum;
  a.window = window;
  return a;
}

// Mebibytes with one decimal: 1572864 bytes give "1.5".
std::string mb(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// Adds half a millisecond before the integer division, which rounds to the nearest: 1499999 ns
// become 1 ms, 1500000 ns become 2 ms.
std::string roundedMs(int64_t ns) {
  return durationText(std::chrono::nanoseconds((ns + kMilli / 2) / kMilli * kMilli));
}

}  // namespace

// The context watch and stream 0 are in place before pump and ctrlLoop are spawned, because an
// executor with its own thread may run those tasks at once.
SessionPtr newSession(Context parent, asio::any_io_executor ex, uint32_t gen,
                      std::array<uint8_t, 16> id, Limits lim, Config cfg) {
  auto s = std::make_shared<Session>(std::move(ex), gen, id, limitDefaults(std::move(lim)),
                                     withDefaults(std::move(cfg)));
  auto [ctx, cancel] = WithCancel(parent);
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  std::weak_ptr<Session> weak = s;
  // The callback holds the session weakly, so a long-lived parent context does not keep it in
  // memory. It posts instead of calling fail directly: fail itself cancels this context, and a
  // nested call on the same thread would wait on endOnce_ forever.
  s->watch_ = ctx.AfterEnd([weak, ex = s->ex_] {
    asio::post(ex, [weak] {
      if (auto live = weak.lock()) live->fail(protocol::ErrClosed);
    });
  });
  s->ctrl = newStream(*s, 0);
  s->streams[0] = s->ctrl;
  // The frames keep the session alive until it ends.
  asio::co_spawn(
      s->ex_, [](SessionPtr live) -> asio::awaitable<void> { co_await live->pump(); }(s),
      asio::detached);
  // The session is passed as a parameter, not captured: a coroutine copies its parameters into its
  // frame, while the lambda object with its captures is gone before the task first resumes.
  asio::co_spawn(
      s->ex_, [](SessionPtr live) -> asio::awaitable<void> { co_await live->ctrlLoop(); }(s),
      asio::detached);
  // The session's own tasks hold it until it ends; the owner's handles end
  // it when the last one goes, so that a session dropped without Close is
  // freed too.
  struct ownerHandle {
    explicit ownerHandle(SessionPtr live) : s(std::move(live)) {}
    ~ownerHandle() { s->fail(protocol::ErrClosed); }
    SessionPtr s;
  };
  auto owner = std::make_shared<ownerHandle>(s);
  // This pointer shares ownership of the handle but points at the session. Copies of it count
  // towards the owner's end; pointers from shared_from_this count on the session itself, so they
  // keep the memory without delaying that end.
  return SessionPtr(owner, s.get());
}

Session::Session(asio::any_io_executor ex, uint32_t gen, std::array<uint8_t, 16> id, Limits lim,
                 Config cfg)
    : id(id),
      gen(gen),
      lim(std::move(lim)),
      resumeOn(this->lim.has("resume")),
      cfg(std::move(cfg)),
      ex_(std::move(ex)),
      kick_(ex_),
      budgetCh_(protocol::Signal::make(ex_)),
      done_(protocol::Signal::make(ex_)),
      authorized_(protocol::Signal::make(ex_)) {
  // slim_ is what streams see. Its MaxChunk must not be 0, since the buffer count below divides by
  // it.
  slim_.MaxChunk = this->lim.MaxChunk != 0 ? this->lim.MaxChunk : MaxChunk;
  slim_.StreamWindow = this->lim.StreamWindow;
  slim_.ConnectionWindow = this->lim.ConnectionWindow;
  credit.init(this->lim.has("credit"), slim_.StreamWindow, slim_.ConnectionWindow);
  // The send budget bounds the buffers in use; an acknowledgement frees a
  // window's worth at most.
  const int64_t window = std::max(slim_.ConnectionWindow, slim_.StreamWindow);
  // One buffer per chunk of the larger window, but at least 64: 8388608 / 16384 gives 512, while a
  // window of 0 still gives 64.
  buffers_ = std::make_shared<chunkBuffers>(
      slim_.MaxChunk, static_cast<size_t>(std::max<int64_t>(window / slim_.MaxChunk, 64)));
}

Session::~Session() {
  // The watch is withdrawn before the cancel, which would otherwise end the very context it waits
  // on.
  if (watch_) watch_->Withdraw();
  if (cancel_) cancel_();
}

nanos Session::now() const {
  if (cfg.clock) return cfg.clock();
  // The wall clock read once and moved on by the steady clock: stall ages
  // and the round trips that probes echo survive a step of the system time.
  using namespace std::chrono;
  // Function statics, so all sessions without a clock of their own share one base and their times
  // can be compared. The first call fixes it.
  static const auto wall = system_clock::now().time_since_epoch();
  static const auto steady = steady_clock::now();
  return duration_cast<nanoseconds>(wall + (steady_clock::now() - steady)).count();
}

void Session::log(const std::string& line) const {
  if (cfg.Logf) cfg.Logf(line);
}

// Delayed work runs without mu held by this function, so it may take the lock itself, as
// carrierLost and fail do.
void Session::after(nanos delay, std::function<void()> f) {
  if (cfg.after) {
    cfg.after(delay, std::move(f));
    return;
  }
  // The handler owns the timer through t, which keeps it alive until it fires. The error code is
  // ignored, so f runs on whatever outcome the wait reports.
  auto t = std::make_shared<asio::steady_timer>(ex_, std::chrono::nanoseconds(delay));
  t->async_wait([t, f = std::move(f)](const asio::error_code&) { f(); });
}

Error Session::Err() const {
  std::lock_guard lk(errMu_);
  return err_;
}

Error Session::Fault() const {
  std::lock_guard lk(errMu_);
  return fault_;
}

void Session::noteFault(const Error& err) {
  std::lock_guard lk(errMu_);
  fault_ = err;
}

// Lists the carriers already lost first, then a sum for those past the list's limit, then the ones
// still live at the end. The session is named by the first four bytes of its id in hex.
std::string Session::endLine(const Error& err, const lostCarriers& lostCopy,
                             const std::vector<carrierPtr>& taken) const {
  std::string sent;
  for (const lostCarrier& l : lostCopy.list)
    sent += " c" + std::to_string(l.id) + "=" + mb(l.sent) + "MB";
  if (lostCopy.more > 0)
    sent += " +" + std::to_string(lostCopy.more) + " more=" + mb(lostCopy.moreSent) + "MB";
  for (const carrierPtr& c : taken)
    sent += " c" + std::to_string(c->id) + "=" + mb(c->sentBytes.load()) + "MB";
  char sid[9];
  std::snprintf(sid, sizeof sid, "%02x%02x%02x%02x", id[0], id[1], id[2], id[3]);
  return std::string("orvix2: session ") + sid + " ended: " + err.message() + " (sent" + sent +
         "; spilled " + std::to_string(stats.spilled.load()) + ", " +
         std::to_string(stats.spilledPaced.load()) + " with interactive traffic; recovery copies " +
         std::to_string(stats.recoveryCopies.load()) + "; copies " +
         std::to_string(stats.hedgedChunks.load() + stats.dupDatagrams.load()) + "; credit wait " +
         roundedMs(stats.creditWaitNs.load()) + ", longest " +
         roundedMs(stats.creditWaitMaxNs.load()) + ", probes " +
         std::to_string(stats.creditProbes.load()) + ", ack copies " +
         std::to_string(stats.ackCopies.load()) + ")";
}

// The first caller's error wins; later calls do nothing, and a concurrent one waits until the
// first has finished. It takes mu, amu, qmu_, errMu_ and budgetMu_ itself, so it must be called
// with none of them held.
void Session::fail(Error err) {
  std::call_once(endOnce_, [&] {
    if (!err) err = protocol::ErrClosed;
    {
      // err_ is stored before done_ fires, so whoever sees the session ended also finds a reason
      // in Err().
      std::lock_guard lk(errMu_);
      err_ = err;
      if (err.Is(ErrProtocol)) fault_ = err;
    }
    // Fired before the carriers are taken under mu. addCarrierRole tests it under the same lock,
    // so a joining carrier is either refused or already in the list that is closed here.
    done_->fire();
    if (cancel_) cancel_();
    std::vector<carrierPtr> taken;
    lostCarriers lostCopy;
    std::map<uint32_t, streamPtr> old;
    {
      std::lock_guard lk(mu);
      taken.swap(carriers);
      lostCopy = lost;
      // With dead set, a reader or writer that reports its loss later gets no further than closing
      // its carrier: no second loss is counted or logged.
      for (auto& c : taken) c->dead = true;
      old.swap(streams);
      for (auto& [sid, st] : old) st->releaseSend();
      sendSet.clear();
      ackSet.clear();
      unackSet.clear();
      ackWatch.clear();
    }
    std::map<uint32_t, assocPtr> oldAssocs;
    {
      std::unique_lock lk(amu);
      oldAssocs.swap(assocs);
      for (auto& [aid, a] : oldAssocs) a->removed = true;
    }
    // The tables were swapped into locals above, so these calls run unlocked and may come back
    // into the session without a deadlock on mu or amu.
    for (auto& c : taken) c->close();
    for (auto& [sid, st] : old) st->fail(err);
    for (auto& [aid, a] : oldAssocs) {
      a->fail(err);
      // The exchange lets one party fire openDone, even if the open is being settled on another
      // thread at the same moment.
      if (a->opening.exchange(false)) a->openDone->fire();
    }
    {
      std::lock_guard lk(qmu_);
      leftQ_.clear();
    }
    // Wakes the writers waiting for send budget, which no acknowledgement will free any more.
    budgetFreed();
    log(endLine(err, lostCopy, taken));
  });
}

// Has the same message layout as GoAway, with code and drain time both 0. If the session ends by
// itself within the 150 ms, the last fail has no effect.
asio::awaitable<void> Session::Close() {
  if (done_->fired()) co_return;
  ctrlMsg msg;
  msg.t = cGoAway;
  msg.payload.assign(6, 0);
  sendCtrl(msg);
  co_await protocol::waitAny(protocol::Clock::now() + std::chrono::milliseconds(150), done_.get());
  fail(protocol::ErrClosed);
}

// The payload is the code in two bytes, then the drain time in milliseconds in four. A negative
// drain counts as 0, and the announced time is capped at maxDrainMS; the local timer uses the
// drain itself plus 300 ms, so this end outlasts the announced time.
void Session::GoAway(uint16_t code, nanos drain) {
  const int64_t ms = std::min<int64_t>(std::max<nanos>(drain, 0) / kMilli, maxDrainMS);
  std::vector<uint8_t> payload(6);
  putU16(payload.data(), code);
  putU32(payload.data() + 2, static_cast<uint32_t>(ms));
  draining = true;
  // A strong handle: the session stays in memory through the drain, until the timer has ended it.
  auto self = shared_from_this();
  ctrlMsg msg;
  msg.t = cGoAway;
  msg.payload = payload;
  sendCtrl(msg);
  after(std::max<nanos>(drain, 0) + 300 * kMilli,
        [self, code] { self->fail(Error::FromCode(static_cast<Code>(code))); });
}

// Standby carriers are left out, so this can be 0 while carriers is not empty. The caller holds
// mu.
int Session::regularLocked() const {
  return static_cast<int>(
      std::count_if(carriers.begin(), carriers.end(), [](auto& c) { return !c->standby; }));
}

int Session::CarrierCount() {
  std::lock_guard lk(mu);
  return regularLocked();
}

namespace {

asio::awaitable<bool> ranToEnd(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// A named type, since g++ 12 miscompiles lambdas that capture coroutine
// parameters.
struct closeCarrier {
  carrierPtr c;
  void operator()() const { c->close(); }
};

// One task of a carrier, run on the carrier's executor from a frame on the
// session's that holds the session: a read that ends after the owner let
// the session go still reports to it, the session is let go on its own
// executor, and a session executor torn down before the task ends closes
// the carrier and waits for that end, since the task uses the session (and
// its executor) until then.
asio::awaitable<void> carrierTask(SessionPtr s, carrierPtr c, asio::awaitable<void> task) {
  // On a shared executor the task is awaited in place, without a hop.
  if (c->rwc->executor() == s->executor()) {
    co_await std::move(task);
    co_return;
  }
  // Locals, not temporaries: g++ 12 destroys a temporary in a co_await
  // expression twice.
  const asio::any_io_executor there = c->rwc->executor();
  auto run = ranToEnd(std::move(task));
  const closeCarrier abandon{c};
  co_await runOnExecutor(there, std::move(run), abandon);
}

}  // namespace

// Returns the session's error once it has ended. Otherwise the carrier is in the table before its
// tasks start, so a loss reported at once finds it there.
Result<carrierPtr> Session::addCarrierRole(protocol::CarrierPtr rwc, std::string name,
                                           bool standby) {
  carrierPtr c;
  int n;
  {
    std::lock_guard lk(mu);
    if (done_->fired()) return Err();
    c = std::make_shared<carrier>(*this, ++carrierID_, std::move(rwc), std::move(name), standby);
    // A standby carrier has no measurements yet, so it borrows the lowest minrtt among the others:
    // 40 ms gives srtt 50 ms and rttvar 10 ms. Without any measured carrier the fields stay as
    // constructed.
    if (standby) {
      nanos m = 0;
      for (auto& o : carriers)
        if (o->minrtt > 0 && (m == 0 || o->minrtt < m)) m = o->minrtt;
      if (m > 0) {
        c->minrtt = m;
        c->srtt = m * 5 / 4;
        c->rttvar = m / 4;
      }
    }
    carriers.push_back(c);
    n = regularLocked();
  }
  ++stats.carrierJoins;
  // Both tasks run where the carrier's reads and writes do: on a carrier
  // with a thread of its own the frames it reads are handled there, without
  // a trip to the session's thread and back for every read.
  asio::co_spawn(ex_, carrierTask(shared_from_this(), c, c->writer()), asio::detached);
  asio::co_spawn(ex_, carrierTask(shared_from_this(), c, c->reader()), asio::detached);
  wakeSender();
  // Called after mu is released, with the count taken under it, so the callback may call
  // CarrierCount.
  if (onCarriers) onCarriers(n);
  return c;
}

// Frees everything that hangs on a carrier that is going: chunks in flight, FINs, homes and the
// scheduler's marks. The caller holds mu and marks the carrier dead or draining first.
void Session::evacuate(carrier& c, nanos now) {
  // A copy of the streams, so the loop does not depend on unackSet staying unchanged while resume
  // works on them.
  std::vector<streamPtr> owing;
  for (auto& [sid, st] : unackSet) owing.push_back(st);
  for (auto& st : owing) {
    const uint32_t sid = st->id;
    // A stream at home on this carrier changes home as a whole through resume; the others give up
    // just the chunks they had sent on it.
    if (st->pinned == &c) {
      resume(st, &c, now);
      continue;
    }
    bool moved = false;
    for (chunkPtr& ch : st->unacked) {
      if (!ch || !ch->inflight || ch->car != &c) continue;
      stream::unset(*ch);
      // Held at 0, so the count cannot go negative and make the carrier look emptier than empty.
      c.inflight = std::max(c.inflight - ch->len(), int64_t{0});
      st->rtxq.push_back(ch);
      moved = true;
    }
    if (moved)
      std::sort(st->rtxq.begin(), st->rtxq.end(), [](auto& a, auto& b) { return a->seq < b->seq; });
    if (st->finSent && !st->finAcked && st->finCar == &c) st->finSent = false;
    if (!st->rtxq.empty()) sendSet[sid] = st;
  }
  for (auto& [sid, st] : streams) {
    if (st->pinned == &c) {
      st->pinned = nullptr;
      // removeStream has already lowered homes for a removed stream, so it is not counted down
      // twice.
      if (!st->removed) --c.homes;
    }
    if (st->finSent && !st->finAcked && st->finCar == &c) {
      st->finSent = false;
      sendSet[sid] = st;
    }
    // The carrier is freed once its tasks end; nothing may point at it.
    if (st->finCar == &c) st->finCar = nullptr;
  }
  if (keep == &c) keep = nullptr;
  if (reserved == &c) reserved = nullptr;
  if (light == &c) light = nullptr;
}

void Session::carrierLost(carrier& c, const Error& err) {
  // Erasing the carrier below may drop the table's last reference to it; this one keeps c valid to
  // the end of the function.
  carrierPtr keep = c.shared_from_this();
  int n;
  {
    std::unique_lock lk(mu);
    // Both tasks of a carrier, and the timer of retire, may report the same loss. The first goes
    // on, the others just close.
    if (c.dead) {
      lk.unlock();
      c.close();
      return;
    }
    c.dead = true;
    c.lostErr = err;
    std::erase_if(carriers, [&](const carrierPtr& x) { return x.get() == &c; });
    // The first maxLostCarriers are kept one by one, later ones as a count and a sum, so a session
    // that changes carriers for a long time does not grow its record.
    if (lost.list.size() < maxLostCarriers) {
      lost.list.push_back({c.id, c.sentBytes.load()});
    } else {
      ++lost.more;
      lost.moreSent += c.sentBytes.load();
    }
    evacuate(c, now());
    n = regularLocked();
    // Published after evacuate, so datagram senders, which read the ranking without mu, stop
    // choosing this carrier.
    publishRanking(now());
    runHook(onWatch);
  }
  c.close();
  ++stats.carrierLosses;
  // A window overrun is left out here: chunkFrame ends the whole session with it, and fail records
  // the fault.
  if (err.Is(ErrProtocol) && !err.Is(errWindowOverrun))
    noteFault(Error::Wrap("carrier " + std::to_string(c.id) + ": " + err.message(), err));
  log("orvix2: carrier " + std::to_string(c.id) + " lost (" + std::to_string(n) +
      " left): " + errCategory(err));
  wakeSender();
  if (onCarriers) onCarriers(n);
}

// Streams move off at once, but the carrier stays in the table for another second, so what it
// still brings in is handled. A second call, or one after fBye from the peer, does nothing because
// draining is set.
void Session::retire(carrier& c) {
  carrierPtr keep = c.shared_from_this();
  {
    std::lock_guard lk(mu);
    if (c.dead || c.draining) return;
    c.draining = true;
    evacuate(c, now());
    publishRanking(now());
  }
  c.enqueue(smallFrame(fBye, u16Payload(0)));
  std::weak_ptr<Session> weak = shared_from_this();
  // The timer owns the carrier but holds the session weakly; if the session is gone by then, there
  // is nothing left to report to.
  after(kSecond, [weak, keep] {
    if (auto s = weak.lock()) s->carrierLost(*keep, errRetired);
  });
  wakeSender();
}

// The payload is the probe's seq in four bytes, then its send time in eight, echoed by the peer;
// the round trip is now minus that time.
void Session::probeSample(carrier& c, std::span<const uint8_t> p, nanos now) {
  const uint32_t seq = getU32(p.data());
  const auto sent = static_cast<nanos>(getU64(p.data() + 4));
  // Probes sent before the carrier recovered would measure the stall and not the path, so they
  // give no sample. Round trips of 0 or less and of 5 s or more are dropped too.
  if (seq <= c.probeSeq && sent > c.recoveredAt && !c.wasStalled) {
    const nanos rtt = now - sent;
    if (rtt > 0 && rtt < 5 * kSecond) {
      c.sample(rtt);
      c.noteQueue(now, rtt);
      ++stats.probeSamples;
    }
  }
  // With probes 7 and 8 sent, the answer to 7 may still give a sample, but the probe counts as
  // outstanding until 8 is answered.
  if (seq == c.probeSeq) c.probeOutstanding = false;
}

void Session::arrived(carrier& c, size_t bytes, nanos now) {
  stats.bytesIn += bytes;
  // mu is taken just in these states, so an ordinary frame does not pay for an extra lock here.
  if (c.standby || recovering() || parkSilentA.load()) {
    std::lock_guard lk(mu);
    heard(c, now);
  }
  if (!c.standby) {
    // A hint of 0 means that no probe is due; once the time has passed, the arrival wakes the
    // pump.
    nanos hint = probeHint.load();
    if (hint != 0 && now >= hint) wakeSender();
  }
}

Error Session::handleChunk(carrier& c, std::span<const uint8_t, chunkFields> words,
                           protocol::SharedBytes data, nanos now) {
  // data comes without the fixed fields, so they are added back: a chunk counts the same here as
  // through handleFrame, where the payload still contains them.
  arrived(c, data.size() + chunkFields + headerSize, now);
  return chunkFrame(c, words, std::move(data), now);
}

Error Session::chunkFrame(carrier& c, std::span<const uint8_t, chunkFields> words,
                          protocol::SharedBytes data, nanos now) {
  Error err;
  {
    std::lock_guard lk(mu);
    if (c.wasStalled) c.recovered(now);
    err = chunkLocked(c, words, std::move(data), now);
  }
  // Outside the block above, because fail takes mu again and the lock is not recursive.
  if (err.Is(errWindowOverrun)) {
    log("orvix2: carrier " + std::to_string(c.id) + ": " + err.message());
    fail(err);
  }
  return err;
}

// Counts probes in windows of one second, and starts a new window if the clock went backwards as
// well. With 64 allowed, the 65th in a window returns the error in place of an answer.
Error Session::answerProbe(carrier& c, std::vector<uint8_t> p, nanos now) {
  if (now - c.probeWinAt >= kSecond || now < c.probeWinAt) {
    c.probeWinAt = now;
    c.probesIn = 0;
  }
  if (++c.probesIn > probesPerSecond) return errProbeFlood;
  c.enqueue(smallFrame(fProbeAck, std::move(p)));
  return {};
}

// Finds the stream, judges whether its traffic looks interactive and hands the data to onChunk.
// The caller holds mu.
Error Session::chunkLocked(carrier& c, std::span<const uint8_t, chunkFields> words,
                           protocol::SharedBytes data, nanos now) {
  const uint32_t sid = getU32(words.data()), seq = getU32(words.data() + 4),
                 g = getU32(words.data() + 8);
  auto it = streams.find(sid);
  if (it == streams.end()) {
    // A chunk for a stream that has left the table still goes through credit accounting first, and
    // an error there prevents the answer.
    if (credit.on) {
      if (Error err = zombieChunk(sid, seq, data.size())) return err;
    }
    return unknownStream(c, sid, seq);
  }
  streamPtr st = it->second;
  // Incoming data ends the stream's sending run. The receiving run counts as interactive up to
  // 32768 bytes: of three chunks of 16384 bytes the first two do, and the third turns the stream
  // into a transfer.
  st->recvRun += static_cast<int64_t>(data.size());
  st->sendRun = 0;
  const bool interactive = !st->ctrl && !st->bulk.load() && st->recvRun <= interactiveBytes;
  if (interactive) {
    markSmall(*st, now);
  } else if (!st->ctrl) {
    dropSmall(*st);
    if (st->recvNext > 16) bulkAt = now;
  }
  if (interactive) {
    quietCarrier = c.id;
    quietAt = now;
    quietStream = sid;
  }
  st->rxCarrier = c.id;
  if (st->onChunk(seq, g, std::move(data), now) || st->ackPending) ackSet[sid] = st;
  if (st->overrun) return errWindowOverrun;
  wakeSender();
  return {};
}

Error Session::handleFrame(carrier& c, uint8_t t, std::vector<uint8_t> p, nanos now) {
  arrived(c, p.size() + headerSize, now);
  // These frames are handled before mu is taken: fail and chunkFrame lock it themselves, and
  // onDatagram runs without it.
  switch (t) {
    case fSessionError:
      // 64 and 65 mean the node lost the session, as in the handshake.
      fail(handshakeError(SessionError(getU16(p.data()))));
      return {};
    case fDgram:
      onDatagram(p);
      return {};
    case fProbe:
      return answerProbe(c, std::move(p), now);
    case fChunk:
      return chunkFrame(c, std::span<const uint8_t, chunkFields>(p.data(), chunkFields),
                        std::vector<uint8_t>(p.begin() + chunkFields, p.end()), now);
    default:
      break;
  }
  std::lock_guard lk(mu);
  if (c.wasStalled) c.recovered(now);
  switch (t) {
    case fAck:
    case fAck2: {
      if (t == fAck2 && !credit.on) return ErrProtocol;
      auto a = parseAckFrame(t, p);
      if (!a) return a.error();
      auto it = streams.find(a.value().stream);
      if (it == streams.end()) return {};
      streamPtr st = it->second;
      // Compared in 64 bits, so that nextSeq + 1 does not wrap to 0 at the top of the 32-bit range
      // and refuse a valid acknowledgement.
      if (uint64_t{a.value().cum} > uint64_t{st->nextSeq} + 1) return ErrProtocol;
      // Both edges are noted before onAck, since a raised session edge can unblock the stream even
      // if its own edge stayed put.
      const uint64_t edgeWas = st->edgeU, sessionWas = credit.cEdge;
      st->onAck(now, a.value());
      if (st->edgeU != edgeWas || credit.cEdge != sessionWas) unblocked(*st, now);
      // The stream stays in unackSet while a FIN is unanswered, though all its chunks are;
      // evacuate relies on that set.
      if (st->unacked.empty() && !(st->finSent && !st->finAcked)) unackSet.erase(st->id);
      sendSet[st->id] = st;
      wakeSender();
      return {};
    }
    case fProbeAck:
      probeSample(c, p, now);
      return {};
    case fFin: {
      const uint32_t sid = getU32(p.data()), final = getU32(p.data() + 4);
      auto it = streams.find(sid);
      if (it == streams.end()) return unknownStream(c, sid, final);
      if (Error err = it->second->onFin(final)) return err;
      ackSet[sid] = it->second;
      wakeSender();
      return {};
    }
    case fResume: {
      if (!resumeOn) return {};
      const uint32_t sid = getU32(p.data()), g = getU32(p.data() + 4),
                     recvNext = getU32(p.data() + 12);
      auto it = streams.find(sid);
      if (it == streams.end()) return {};
      streamPtr st = it->second;
      if (g > st->recvGen) st->recvGen = g;
      // recvNext also serves as a cumulative acknowledgement. The frame brings no window, so the
      // last known one is passed on, clamped to 32 bits. A value past the range is ignored here,
      // where fAck treats it as a protocol error.
      if (uint64_t{recvNext} <= uint64_t{st->nextSeq} + 1) {
        const uint32_t win = static_cast<uint32_t>(std::clamp<int64_t>(st->peerWin, 0, UINT32_MAX));
        st->onAck(now, plainAck(sid, recvNext, win));
        if (st->unacked.empty() && !(st->finSent && !st->finAcked)) unackSet.erase(sid);
      }
      // The peer is answered with an acknowledgement even if no new data came.
      st->ackPending = true;
      watchAck(st);
      ackSet[sid] = st;
      wakeSender();
      return {};
    }
    case fBye:
      // The streams leave the carrier, but it stays in the table until its loss is reported. A
      // repeated fBye changes nothing.
      if (!c.draining) {
        c.draining = true;
        evacuate(c, now);
        publishRanking(now);
        wakeSender();
      }
      return {};
    case fCreditProbe: {
      if (!credit.on) return ErrProtocol;
      auto it = streams.find(getU32(p.data()));
      if (it == streams.end()) return {};
      it->second->ackPending = true;
      watchAck(it->second);
      ackSet[it->first] = it->second;
      wakeSender();
      return {};
    }
    default:
      return {};
  }
}

// Answers for a finished stream from its tomb: the final cum is acknowledged again with window 0,
// so a peer that missed the acknowledgement can stop resending. Without a tomb the frame is
// dropped silently.
Error Session::unknownStream(carrier& c, uint32_t sid, uint32_t) {
  auto it = tombs.find(sid);
  if (it == tombs.end()) return {};
  // A held standby carrier does not answer: the scheduler picks another.
  carrier* to = c.held() ? pick(now(), 64, nullptr, true) : &c;
  if (to == nullptr) return {};
  to->enqueue(smallFrame(fAck, encodeAck(plainAck(sid, it->second.cum, 0)), sid));
  return {};
}

// Takes the stream out of every set at once, under mu; removed makes a second call harmless to the
// counts.
void Session::removeStream(const streamPtr& st, uint32_t cum, bool keepTomb) {
  if (st->removed) return;
  st->removed = true;
  streams.erase(st->id);
  sendSet.erase(st->id);
  ackSet.erase(st->id);
  unackSet.erase(st->id);
  ackWatch.erase(st->id);
  if (st->pinned != nullptr) --st->pinned->homes;
  creditRetired(*st, now());
  st->releaseSend();
  if (keepTomb) {
    tombs[st->id] = tomb{cum, now()};
    tombOrder.push_back(st->id);
    // The oldest tombs go first, which bounds the memory; late frames for those streams then get
    // no answer.
    while (tombOrder.size() > maxTombs) {
      tombs.erase(tombOrder.front());
      tombOrder.pop_front();
    }
  }
}

// The finals are collected under mu but sent after it is released, as sendFinals must run without
// the lock. The control stream cannot be reset.
void Session::resetStream(const streamPtr& st, uint16_t code, bool send) {
  if (st->ctrl) return;
  std::vector<finalMsg> finals;
  {
    std::lock_guard lk(mu);
    removeStream(st, st->recvNext, false);
    finals = takeFinals();
  }
  st->fail(code == 0 ? protocol::ErrClosed : Error::FromCode(static_cast<Code>(code)));
  if (st->opening.exchange(false)) st->openDone->fire();
  if (send && !done_->fired()) {
    ctrlMsg m;
    m.t = cReset;
    m.flow = st->id;
    m.payload = u16Payload(code);
    sendCtrl(m);
  }
  sendFinals(finals);
  wakeSender();
}

namespace {
// The session whose carrier's frames this thread is handling, if any. Each
// carrier reader marks its own thread: with readers on several threads at
// once, one thread's end of a read must not end another's.
thread_local const Session* batchingHere = nullptr;
}  // namespace

void Session::framesBegin() {
  batchingHere = this;
}

// Returns false when this thread is not handling a read for this session; the caller must then
// wake the reader itself. The flag keeps a stream in the list once, however many chunks the read
// brings. mu must be held, since framesEnd takes the same list under it.
bool Session::holdReaderWake(const streamPtr& st) {
  if (batchingHere != this) return false;
  if (!st->readerWakeHeld) {
    st->readerWakeHeld = true;
    heldWakes_.push_back(st);
  }
  return true;
}

void Session::framesEnd() {
  if (batchingHere == this) batchingHere = nullptr;
  std::vector<streamPtr> held;
  {
    std::lock_guard lk(mu);
    if (heldWakes_.empty()) return;
    // The list is shared, so this may wake readers held by another thread's read as well: they
    // wake early, but none is forgotten.
    held.swap(heldWakes_);
    for (auto& st : held) st->readerWakeHeld = false;
  }
  for (auto& st : held) st->wakeReader();
}

// The queue holds the carrier strongly until takeLeftFrames has drained it or fail clears the
// queue.
void Session::framesLeft(carrier& c) {
  if (done_->fired()) return;
  {
    std::lock_guard lk(qmu_);
    leftQ_.push_back(c.shared_from_this());
  }
  wakeSender();
}

void Session::takeLeftFrames() {
  std::vector<carrierPtr> left;
  {
    std::lock_guard lk(qmu_);
    left.swap(leftQ_);
  }
  for (auto& c : left) c->drainInbox();
}

streamPtr Session::addStream(uint32_t sid) {
  auto st = newStream(*this, sid);
  std::lock_guard lk(mu);
  takeStream(st);
  return st;
}

void Session::takeStream(const streamPtr& st) {
  st->openedAt = now();
  streams[st->id] = st;
  // Counted at once, not at the next scan: flows opened together share the
  // budget from their first grants, and the first to bring bytes does not
  // take it all.
  if (!st->ctrl) ++credit.activeRecv;
}

void Session::watchAck(const streamPtr& st) {
  if (!st->removed) ackWatch[st->id] = st;
}

// Three limits on copies, all to be met: about 2% of the traffic plus 8192 bytes, about 3% plus
// 65536 together with recovery, and dupPerSecond. After 1000000 bytes the first allows 28192 bytes
// and the second 95839.
bool Session::dupAllowed(uint64_t n) {
  const uint64_t total = stats.bytesOut.load() + stats.bytesIn.load();
  const uint64_t dup = stats.dupBytes.load();
  if (dup + n > total / 50 + 8192) return false;
  if (dup + stats.recoveryBytes.load() + n > total / 33 + 65536) return false;
  const nanos t = now();
  int64_t at = dupWin.load();
  // The exchange lets one of several threads start the new window. Bytes are added before the
  // comparison, so a request refused by this last limit also counts in the window.
  if (t - at > kSecond && dupWin.compare_exchange_strong(at, t)) dupWinBytes = 0;
  return static_cast<uint64_t>(dupWinBytes += static_cast<int64_t>(n)) <= dupPerSecond;
}

// The two minima may come from different carriers. Queue delays older than 2 s are skipped, and
// without a fresh one valid stays false although minRTT may be set.
accessDelay Session::AccessQueueDelay() {
  std::lock_guard lk(mu);
  accessDelay r;
  const nanos t = now();
  for (auto& c : carriers) {
    if (c->dead || c->held() || c->minrtt <= 0) continue;
    if (r.minRTT == 0 || c->minrtt < r.minRTT) r.minRTT = c->minrtt;
    if (c->qdelayAt != 0 && t - c->qdelayAt <= 2 * kSecond) {
      if (!r.valid || c->qdelay < r.queueDelay) r.queueDelay = c->qdelay;
      r.valid = true;
    }
  }
  return r;
}

std::shared_ptr<protocol::Signal> Session::budgetChan() {
  std::lock_guard lk(budgetMu_);
  return budgetCh_;
}

// Fires the current signal and puts a new one in its place under one lock: waiters holding the old
// one wake, and whoever calls budgetChan afterwards waits for the next release.
void Session::budgetFreed() {
  std::lock_guard lk(budgetMu_);
  budgetCh_->fire();
  budgetCh_ = protocol::Signal::make(ex_);
}

// A stream waits in a queue once: the pass that takes it out sees what its
// later writes and reads did, so those neither take the queue's lock nor
// wake the pump again.
void Session::queueSend(const streamPtr& st) {
  if (st->sendQueued.exchange(true)) return;
  {
    std::lock_guard lk(qmu_);
    sQ_.push_back(st);
  }
  wakeSender();
}

void Session::queueAck(const streamPtr& st) {
  if (st->ackQueued.exchange(true)) return;
  {
    std::lock_guard lk(qmu_);
    aQ_.push_back(st);
  }
  wakeSender();
}

// The marks are cleared before the pass looks at the streams: a write after
// that queues the stream again.
std::vector<streamPtr> Session::takeSendQueue() {
  std::vector<streamPtr> taken;
  {
    std::lock_guard lk(qmu_);
    taken.swap(sQ_);
  }
  for (auto& st : taken) st->sendQueued = false;
  return taken;
}

std::vector<streamPtr> Session::takeAckQueue() {
  std::vector<streamPtr> taken;
  {
    std::lock_guard lk(qmu_);
    taken.swap(aQ_);
  }
  for (auto& st : taken) st->ackQueued = false;
  return taken;
}

// Takes no lock, here or in bestRate: carriers changes under mu, so the caller must hold it.
bool Session::deviceQueueRoom(int64_t n) {
  std::vector<carrier*> live;
  for (auto& c : carriers) live.push_back(c.get());
  return deviceQueueRoomOf(live, n);
}

// Gives 0 when there is no live carrier.
double Session::bestRate() {
  double r = 0;
  for (auto& c : carriers)
    if (!c->dead) r = std::max(r, c->rateBps);
  return r;
}

}  // namespace orvix::orvix2
