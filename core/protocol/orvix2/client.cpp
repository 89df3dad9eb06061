#include "core/protocol/orvix2/client.h"

#include <algorithm>
#include <deque>
#include <random>
#include <tuple>

#include "core/context/duration_text.h"
#include "core/protocol/orvix2/handshake.h"
#include "core/protocol/orvix2/ssh_carrier.h"
#include "platform/ssh/crypto.h"

namespace orvix::orvix2 {

const Error ErrAllCarriersDown = Error::New("orvix2: every carrier is down");
const Error ErrNoCarrierDialer = Error::New("orvix2: no carrier dialer");

namespace {

using protocol::Signal;
using SignalPtr = std::shared_ptr<Signal>;

asio::awaitable<bool> realSleep(SignalPtr stop, nanos d) {
  co_return !co_await protocol::sleepFor(*stop, std::chrono::nanoseconds(std::max<nanos>(d, 0)));
}

clientClock withDefaults(clientClock t) {
  if (!t.now)
    t.now = [] {
      return static_cast<nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
    };
  if (!t.sleep) t.sleep = realSleep;
  if (!t.random)
    t.random = [] {
      thread_local std::mt19937_64 rng{std::random_device{}()};
      return std::uniform_real_distribution<double>(0, 1)(rng);
    };
  return t;
}

asio::awaitable<carrierDial> dialByFamily(std::shared_ptr<FamilyDialer> f, Context ctx, int slot) {
  auto d = co_await f->Dial(std::move(ctx), slot);
  co_return carrierDial{d.carrier, d.name, d.err};
}

ClientConfig completed(ClientConfig cfg) {
  if (cfg.Carriers < 1) cfg.Carriers = 4;
  if (cfg.Limits.MaxChunk == 0) {
    const uint32_t revision = cfg.Limits.RoutingRevision;
    cfg.Limits = DefaultLimits();
    cfg.Limits.RoutingRevision = revision;
  }
  if (cfg.StallReplace == 0) cfg.StallReplace = 8 * kSecond;
  if (cfg.AllDownGrace == 0) cfg.AllDownGrace = 25 * kSecond;
  if (cfg.Stagger == 0) cfg.Stagger = 150 * kMilli;
  if (!cfg.Dial && cfg.Families)
    cfg.Dial = [f = cfg.Families](Context ctx, int slot) {
      return dialByFamily(f, std::move(ctx), slot);
    };
  if (cfg.Standby && !cfg.Limits.has("standby")) {
    std::vector<std::string> features = cfg.Limits.Features;
    features.push_back("standby");
    cfg.Limits.Features = std::move(features);
  }
  cfg.Time = withDefaults(std::move(cfg.Time));
  return cfg;
}

std::string hexID(const std::array<uint8_t, 16>& id) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : id) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Wakes whoever waits for the next entry of a queue kept on one executor.
struct wakeUp {
  SignalPtr sig;
  explicit wakeUp(const asio::any_io_executor& ex) : sig(Signal::make(ex)) {}
  void ring(const asio::any_io_executor& ex) {
    auto old = sig;
    sig = Signal::make(ex);
    old->fire();
  }
};

bool endedByCancel(const Context& ctx) {
  return ctx.Done() && ctx.Err().Is(ErrCanceled());
}

// Closes the streams of a handshake when `ctx` ends meanwhile.
struct closeOnEnd {
  EndCallback hook;
  closeOnEnd(const Context& ctx, const protocol::CarrierPtr& rwc)
      : hook(ctx.AfterEnd([rwc] { rwc->Close(); })) {}
  ~closeOnEnd() { hook.Withdraw(); }
};

}  // namespace

hello helloRole(const ClientConfig& cfg, const std::array<uint8_t, 16>& id, uint32_t seq, bool join,
                const std::string& role) {
  hello h;
  h.SessionID = hexID(id);
  h.CarrierSeq = seq;
  h.Join = join;
  h.Features = cfg.Limits.Features;
  if (cfg.Limits.MaxFlows > legacyMaxFlows)
    h.Features.push_back("flows-" + std::to_string(std::min(cfg.Limits.MaxFlows, maxWireFlows)));
  h.MaxChunk = cfg.Limits.MaxChunk;
  h.MaxDatagram = cfg.Limits.MaxDatagram;
  h.StreamWindow = static_cast<uint32_t>(cfg.Limits.StreamWindow);
  h.ConnectionWindow = static_cast<uint32_t>(cfg.Limits.ConnectionWindow);
  h.RoutingRevision = cfg.Limits.RoutingRevision;
  h.MaxFlows = std::min(cfg.Limits.MaxFlows, legacyMaxFlows);
  h.CarrierRole = role;
  return h;
}

bool terminal(const Error& err) {
  const auto code = err.code();
  return code && (*code == Code::PolicyDenied || *code == Code::AuthorizationExpired ||
                  *code == Code::AccessRevoked);
}

void markRWCStalled(const protocol::CarrierPtr& rwc) {
  if (auto c = std::dynamic_pointer_cast<stallMarkable>(rwc)) c->MarkStalled();
}

bool pathFailure(const Error& err) {
  if (!err) return false;
  // Whatever the node said: a refusal, a session error, no free slot, its
  // end of the channel, a record we could not take.
  if (err.Is(ErrUnsupported) || err.Is(errNoSlot) || err.Is(ErrSessionLost) || err.Is(errRetired) ||
      sessionErrorCode(err) || err.code())
    return false;
  if (err.Is(ErrProtocol) || err.Is(protocol::ErrProtocol)) return false;
  if (err.Is(protocol::ErrEOF) || err.Is(protocol::ErrUnexpectedEOF)) return false;
  return true;
}

Limits limitsOf(const settings& s, uint32_t routingRevision) {
  Limits l;
  l.Features = s.Features;
  l.MaxChunk = s.MaxChunk;
  l.MaxDatagram = s.MaxDatagram;
  l.StreamWindow = s.StreamWindow;
  l.ConnectionWindow = s.ConnectionWindow;
  l.MaxFlows = s.MaxFlows;
  l.UDPIdle = static_cast<nanos>(s.UDPIdleMS) * kMilli;
  l.IdleProbe = static_cast<nanos>(s.IdleProbeMS) * kMilli;
  l.SessionGrace = static_cast<nanos>(s.SessionGraceMS) * kMilli;
  l.RoutingRevision = routingRevision;
  return l;
}

// ---- the first dial

struct Client::preSlot {
  bool set = false;
  carrierDial r;
  SignalPtr ready;
  explicit preSlot(const asio::any_io_executor& ex) : ready(Signal::make(ex)) {}
  void put(carrierDial d) {
    r = std::move(d);
    set = true;
    ready->fire();
  }
};

namespace {

// Waits for a late pre-dial and closes what it brought.
asio::awaitable<void> closeLatePre(std::shared_ptr<Client::preSlot> p) {
  co_await protocol::waitAny(std::nullopt, p->ready.get());
  if (p->r.rwc) p->r.rwc->Close();
}

struct firstState {
  explicit firstState(const asio::any_io_executor& ex) : wake(ex) {}
  std::atomic<bool> claimed{false};
  std::optional<int> first;
  std::deque<Error> failures;
  wakeUp wake;
};

asio::awaitable<void> preDialTask(std::shared_ptr<const ClientConfig> cfg, Context ctx, int slot,
                                  std::shared_ptr<Client::preSlot> pre,
                                  std::shared_ptr<firstState> st) {
  auto ex = co_await asio::this_coro::executor;
  carrierDial d = co_await cfg->Dial(ctx, slot);
  if (!d.err && d.rwc) {
    bool expected = false;
    if (st->claimed.compare_exchange_strong(expected, true)) {
      pre->put(std::move(d));
      st->first = slot;
      st->wake.ring(ex);
      co_return;
    }
  } else {
    if (!d.err) d.err = ErrUnsupported;
    st->failures.push_back(d.err);
    st->wake.ring(ex);
  }
  pre->put(std::move(d));
}

}  // namespace

asio::awaitable<Result<ClientPtr>> dialFirst(Context ctx, int slot,
                                             std::shared_ptr<const ClientConfig> cfg) {
  auto ex = co_await asio::this_coro::executor;
  std::array<uint8_t, 16> id{};
  tolvan::ssh::crypto::randomBytes(id.data(), id.size());

  auto [preCtx, cancelPre] = WithCancel(Context::Background());
  EndCallback preHook = ctx.AfterEnd(cancelPre);
  const int n = cfg->Carriers;
  std::vector<std::shared_ptr<Client::preSlot>> pre;
  for (int i = 0; i < n; ++i) pre.push_back(std::make_shared<Client::preSlot>(ex));
  auto st = std::make_shared<firstState>(ex);
  bool succeeded = false;
  struct cleanup {
    EndCallback& hook;
    CancelFunc cancel;
    std::vector<std::shared_ptr<Client::preSlot>>& pre;
    bool& succeeded;
    asio::any_io_executor ex;
    ~cleanup() {
      hook.Withdraw();
      if (succeeded) return;
      cancel();
      for (auto& p : pre)
        if (p) asio::co_spawn(ex, closeLatePre(p), asio::detached);
    }
  } atEnd{preHook, cancelPre, pre, succeeded, ex};

  std::vector<int> order{slot};
  for (int i = 0; i < n; ++i)
    if (i != slot) order.push_back(i);
  for (int i : order) asio::co_spawn(ex, preDialTask(cfg, preCtx, i, pre[i], st), asio::detached);

  const hello h = helloRole(*cfg, id, 0, false, "");
  auto ctxDone = Signal::whenDone(ex, ctx);
  int failed = 0;
  Error remembered;
  while (!st->first) {
    if (!st->failures.empty()) {
      Error err = st->failures.front();
      st->failures.pop_front();
      if (!remembered || err.Is(ErrUnsupported) || terminal(err)) remembered = err;
      ++failed;
      if (err.Is(ErrUnsupported) || terminal(err) || failed == n)
        co_return ctx.Done() ? ctx.Err() : handshakeError(remembered);
      continue;
    }
    auto sig = st->wake.sig;
    if (const bool met = co_await protocol::waitAny(std::nullopt, ctxDone.get(), sig.get()) == 0;
        met)
      co_return ctx.Err();
  }
  const int first = *st->first;
  carrierDial d = std::move(pre[first]->r);
  pre[first].reset();

  Result<settings> granted = ErrProtocol;
  {
    closeOnEnd guard(ctx, d.rwc);
    granted = co_await clientHandshake(*d.rwc, h);
  }
  if (cfg->Families) cfg->Families->Report(d.name, granted ? Error() : granted.error());
  if (!granted) {
    if (!endedByCancel(ctx) && pathFailure(granted.error())) markRWCStalled(d.rwc);
    d.rwc->Close();
    co_return ctx.Done() ? ctx.Err() : handshakeError(granted.error());
  }

  const Limits lim = limitsOf(granted.value(), cfg->Limits.RoutingRevision);
  auto [clientCtx, cancelClient] = WithCancel(Context::Background());
  SessionPtr s = newSession(clientCtx, ex, 1, id, lim, cfg->Session);
  auto c = std::make_shared<Client>(s, *cfg, clientCtx, cancelClient);
  auto added = s->addCarrierRole(d.rwc, d.name, false);
  if (!added) {
    cancelClient();
    co_return added.error();
  }
  c->putSlot(first, added.value());

  // The start exchange, within 6 s on the client's clock.
  auto [startCtx, cancelStart] = WithCancel(ctx);
  auto timedOut = std::make_shared<bool>(false);
  auto startDone = Signal::whenDone(ex, startCtx);
  asio::co_spawn(
      ex,
      [](clientClock t, SignalPtr stop, CancelFunc cancel,
         std::shared_ptr<bool> out) -> asio::awaitable<void> {
        if (const auto awaited = co_await t.sleep(stop, startLimit); awaited) {
          *out = true;
          cancel();
        }
      }(c->cfg.Time, startDone, cancelStart, timedOut),
      asio::detached);
  Error startErr = co_await s->start(startCtx, static_cast<uint32_t>(n));
  cancelStart();
  if (startErr) {
    if (*timedOut) startErr = ErrDeadlineExceeded();
    if (!endedByCancel(ctx) && pathFailure(startErr)) markRWCStalled(d.rwc);
    s->GoAway(static_cast<uint16_t>(Code::Cancelled), 0);
    // The announcement leaves before the carriers close, as in Close.
    co_await protocol::waitAny(protocol::Clock::now() + std::chrono::milliseconds(150), &s->Done());
    s->fail(startErr);
    cancelClient();
    co_return startErr;
  }
  succeeded = true;
  asio::co_spawn(
      ex,
      [](SessionPtr s, CancelFunc cancel) -> asio::awaitable<void> {
        co_await protocol::waitAny(std::nullopt, &s->Done());
        cancel();
      }(s, cancelPre),
      asio::detached);
  c->start(first, std::move(pre));
  co_return c;
}

namespace {

struct raceState {
  explicit raceState(const asio::any_io_executor& ex) : wake(ex) {}
  std::deque<Result<ClientPtr>> results;
  bool over = false;
  wakeUp wake;
};

asio::awaitable<void> closeClient(ClientPtr c) {
  co_await c->Close();
}

asio::awaitable<void> raceAttempt(Context ctx, int slot, std::shared_ptr<const ClientConfig> cfg,
                                  std::shared_ptr<raceState> st) {
  auto ex = co_await asio::this_coro::executor;
  auto r = co_await dialFirst(ctx, slot, cfg);
  if (st->over) {
    if (r) co_await r.value()->Close();
    co_return;
  }
  st->results.push_back(std::move(r));
  st->wake.ring(ex);
}

asio::awaitable<Result<ClientPtr>> raceFirst(Context ctx, std::shared_ptr<const ClientConfig> cfg) {
  auto ex = co_await asio::this_coro::executor;
  // Named, not bound: clang cannot capture a structured binding in a lambda.
  Context raceCtx;
  CancelFunc cancelRace;
  std::tie(raceCtx, cancelRace) = WithCancel(ctx);
  auto st = std::make_shared<raceState>(ex);
  struct finish {
    std::shared_ptr<raceState> st;
    CancelFunc cancel;
    asio::any_io_executor ex;
    ~finish() {
      st->over = true;
      for (auto& r : st->results)
        if (r) asio::co_spawn(ex, closeClient(r.value()), asio::detached);
      st->results.clear();
      cancel();
    }
  } atEnd{st, cancelRace, ex};

  auto ctxDone = Signal::whenDone(ex, ctx);
  auto raceDone = Signal::whenDone(ex, raceCtx);
  auto head = Signal::make(ex);
  asio::co_spawn(
      ex,
      [](clientClock t, SignalPtr stop, SignalPtr head) -> asio::awaitable<void> {
        if (const auto awaited = co_await t.sleep(stop, firstHead); awaited) head->fire();
      }(cfg->Time, raceDone, head),
      asio::detached);

  int pending = 1, launched = 1;
  bool headUsed = false;
  Error remembered;
  asio::co_spawn(ex, raceAttempt(raceCtx, 0, cfg, st), asio::detached);
  auto second = [&] {
    if (launched < 2 && cfg->Carriers > 1 && !ctx.Done()) {
      asio::co_spawn(ex, raceAttempt(raceCtx, 1, cfg, st), asio::detached);
      ++pending;
      ++launched;
    }
  };
  while (pending > 0) {
    if (!st->results.empty()) {
      auto r = std::move(st->results.front());
      st->results.pop_front();
      --pending;
      if (r) co_return r;
      const Error err = r.error();
      const bool final = err.Is(ErrUnsupported) || terminal(err);
      if (!remembered || final) remembered = err;
      if (final) co_return err;
      second();
      continue;
    }
    auto sig = st->wake.sig;
    auto* const headWake = headUsed ? nullptr : head.get();
    const int i = co_await protocol::waitAny(std::nullopt, ctxDone.get(), sig.get(), headWake);
    if (i == 0) co_return ctx.Err();
    if (i == 2) {
      headUsed = true;
      second();
    }
  }
  if (ctx.Done()) co_return ctx.Err();
  co_return remembered;
}

}  // namespace

asio::awaitable<Result<ClientPtr>> Dial(Context ctx, ClientConfig in) {
  auto cfg = std::make_shared<const ClientConfig>(completed(std::move(in)));
  if (!cfg->Dial) co_return ErrNoCarrierDialer;
  co_return co_await raceFirst(std::move(ctx), cfg);
}

// ---- the client

void Client::signalQueue::put() {
  std::lock_guard lk(mu);
  if (pending) return;
  pending = true;
  if (sig) sig->fire();
}

bool Client::signalQueue::take(const asio::any_io_executor& ex) {
  std::lock_guard lk(mu);
  if (!pending) return false;
  pending = false;
  sig = Signal::make(ex);
  return true;
}

std::shared_ptr<Signal> Client::signalQueue::current() {
  std::lock_guard lk(mu);
  return sig;
}

Client::Client(SessionPtr session, ClientConfig config, Context ctx, CancelFunc cancel)
    : s(std::move(session)),
      cfg(std::move(config)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      ended_(Signal::whenDone(s->executor(), ctx_)),
      slots_(static_cast<size_t>(cfg.Carriers)) {
  for (int i = 0; i < cfg.Carriers; ++i) {
    rebind_.push_back(std::make_unique<signalQueue>());
    parkSig_.push_back(std::make_unique<signalQueue>());
    rebind_.back()->sig = Signal::make(s->executor());
    parkSig_.back()->sig = Signal::make(s->executor());
  }
  sbRebind_.sig = Signal::make(s->executor());
  sbPark_.sig = Signal::make(s->executor());
  watchKick_.sig = Signal::make(s->executor());
}

Client::~Client() {
  cancel_();
}

asio::awaitable<bool> Client::sleep(nanos d) {
  co_return co_await cfg.Time.sleep(ended_, d);
}

void Client::log(const std::string& line) const {
  if (cfg.Session.Logf) cfg.Session.Logf(line);
}

carrierPtr Client::slot(int i) {
  std::lock_guard lk(mu_);
  return slots_[static_cast<size_t>(i)];
}

void Client::putSlot(int i, const carrierPtr& c) {
  std::lock_guard lk(mu_);
  slots_[static_cast<size_t>(i)] = c;
}

int Client::slotOf(const carrierPtr& c) {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i] == c) return static_cast<int>(i);
  return -1;
}

void Client::clearSlot(int i, const carrierPtr& c) {
  std::lock_guard lk(mu_);
  if (slots_[static_cast<size_t>(i)] == c) slots_[static_cast<size_t>(i)].reset();
}

Error Client::LastDialError() {
  std::lock_guard lk(mu_);
  return dialErr_;
}

Stats Client::Stats() {
  ::orvix::orvix2::Stats st = sessionStatsOf(*s);
  st.Parked = isParked();
  st.Parks = parks_.load();
  return st;
}

int Client::Target() {
  return isParked() ? 1 : cfg.Carriers;
}

std::string Client::Summary() {
  return Stats().Summary(Target());
}

bool Client::isParked() {
  std::lock_guard lk(mu_);
  return parked_;
}

void Client::start(int firstSlot, std::vector<std::shared_ptr<preSlot>> pre) {
  (void)firstSlot;
  auto self = shared_from_this();
  const auto& ex = s->executor();
  for (int i = 0; i < cfg.Carriers; ++i)
    asio::co_spawn(
        ex,
        [](ClientPtr c, int slot, std::shared_ptr<preSlot> p) -> asio::awaitable<void> {
          co_await c->supervise(slot, std::move(p));
        }(self, i, pre[static_cast<size_t>(i)]),
        asio::detached);
  asio::co_spawn(
      ex, [](ClientPtr c) -> asio::awaitable<void> { co_await c->watch(); }(self), asio::detached);
  if (cfg.Families)
    asio::co_spawn(
        ex, [](ClientPtr c) -> asio::awaitable<void> { co_await c->probeFamilies(); }(self),
        asio::detached);
  hasRacer_ = static_cast<bool>(racerDial());
  const bool standby = cfg.Standby && s->lim.has("standby");
  {
    std::weak_ptr<Client> weak = self;
    auto start = [weak] {
      if (auto c = weak.lock()) c->startRacer();
    };
    auto stop = [weak] {
      if (auto c = weak.lock()) c->stopRacer();
    };
    std::lock_guard lk(s->mu);
    s->onParkSilent = start;
    s->onParkBack = stop;
    s->onWatch = [weak] {
      if (auto c = weak.lock()) c->watchKick_.put();
    };
    if (standby) {
      s->onAllSilent = start;
      s->onBack = stop;
    }
  }
  if (standby)
    asio::co_spawn(
        ex, [](ClientPtr c) -> asio::awaitable<void> { co_await c->superviseStandby(); }(self),
        asio::detached);
  asio::co_spawn(
      ex,
      [](SessionPtr s, CancelFunc cancel) -> asio::awaitable<void> {
        co_await protocol::waitAny(std::nullopt, &s->Done());
        cancel();
      }(s, cancel_),
      asio::detached);
}

asio::awaitable<void> Client::Close() {
  closing_ = true;
  co_await s->Close();
  cancel_();
}

// ---- joining

void Client::noteDialError(const Error& err) {
  std::lock_guard lk(mu_);
  dialErr_ = err;
}

void Client::dialFailed(const std::string& name, const Error& err) {
  if (cfg.Families) cfg.Families->Report(name, err);
  noteDialError(err);
  if (err.Is(ErrUnsupported)) {
    s->fail(ErrUnsupported);
  } else if (terminal(err)) {
    s->fail(err);
  }
}

asio::awaitable<carrierPtr> Client::joinRole(int slot, uint32_t seq, std::string role) {
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::nanoseconds(joinLimit));
  carrierDial d = co_await cfg.Dial(ctx, slot);
  cancel();
  if (d.err || !d.rwc) {
    dialFailed(d.name, d.err ? d.err : ErrUnsupported);
    co_return nullptr;
  }
  co_return co_await joinConn(slot, seq, std::move(role), d.rwc, d.name);
}

asio::awaitable<carrierPtr> Client::joinConn(int slot, uint32_t seq, std::string role,
                                             protocol::CarrierPtr rwc, std::string name) {
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::nanoseconds(joinLimit));
  Result<settings> granted = ErrProtocol;
  {
    closeOnEnd guard(ctx, rwc);
    granted = co_await clientHandshake(*rwc, helloRole(cfg, s->id, seq, true, role));
  }
  // The join's own limit closes the stream; that is a time-out too.
  const bool timedOut = ctx.Done() && !ctx_.Done();
  cancel();
  if (!granted) {
    if (!ctx_.Done() && (timedOut || pathFailure(granted.error()))) markRWCStalled(rwc);
    rwc->Close();
    if (cfg.Families) cfg.Families->Report(name, granted.error());
    const Error err = handshakeError(granted.error());
    noteDialError(err);
    log("orvix2: carrier " + std::to_string(slot) + " join failed: " + err.message());
    if (err.Is(ErrSessionLost) || err.Is(ErrUnsupported) || terminal(err)) s->fail(err);
    co_return nullptr;
  }
  const Limits l = limitsOf(granted.value(), cfg.Limits.RoutingRevision);
  if (l.StreamWindow != s->lim.StreamWindow || l.ConnectionWindow != s->lim.ConnectionWindow ||
      l.MaxChunk != s->lim.MaxChunk || l.MaxFlows != s->lim.MaxFlows) {
    rwc->Close();
    s->fail(ErrSessionLost);
    co_return nullptr;
  }
  if (cfg.Families) cfg.Families->Report(name, Error());
  auto added = s->addCarrierRole(rwc, name, role == "standby");
  if (!added) {
    if (!ctx_.Done() && pathFailure(added.error())) markRWCStalled(rwc);
    rwc->Close();
    co_return nullptr;
  }
  co_return added.value();
}

// ---- supervision

asio::awaitable<void> Client::retryReplace(ClientPtr self, int slot, carrierPtr c, nanos wait) {
  if (const bool ok = co_await self->sleep(wait); !ok) co_return;
  bool stalled;
  {
    std::lock_guard lk(self->s->mu);
    stalled = c->wasStalled && !c->dead;
  }
  if (stalled && self->slot(slot) == c) self->rebind_[static_cast<size_t>(slot)]->put();
}

asio::awaitable<void> Client::supervise(int slot, std::shared_ptr<preSlot> pre) {
  const auto& ex = s->executor();
  uint32_t seq = 1;
  if (pre) {
    if (const bool met =
            co_await protocol::waitAny(std::nullopt, ended_.get(), pre->ready.get()) == 0;
        met) {
      asio::co_spawn(ex, closeLatePre(pre), asio::detached);
      co_return;
    }
    carrierDial d = std::move(pre->r);
    if (d.err || !d.rwc) {
      dialFailed(d.name, d.err ? d.err : ErrUnsupported);
    } else if (auto c = co_await joinConn(slot, 1, "", d.rwc, d.name)) {
      putSlot(slot, c);
    }
    seq = 2;
  } else if (!this->slot(slot)) {
    if (const bool ok = co_await sleep(slot * cfg.Stagger); !ok) co_return;
  }

  nanos backoff = redialFirst;
  // Between replacement attempts for a stalled carrier that is kept meanwhile.
  nanos replaceBackoff = redialFirst;
  signalQueue& rebind = *rebind_[static_cast<size_t>(slot)];
  signalQueue& parkSig = *parkSig_[static_cast<size_t>(slot)];
  for (;;) {
    carrierPtr c = this->slot(slot);
    if (c) {
      // Whatever the slot waits on next; the refresh on the client's clock.
      auto refresh = Signal::make(ex);
      auto stopRefresh = Signal::make(ex);
      if (cfg.CarrierRefresh >= 1 && !isParked())
        asio::co_spawn(
            ex,
            [](clientClock t, SignalPtr stop, SignalPtr fire, nanos d) -> asio::awaitable<void> {
              if (const auto awaited = co_await t.sleep(stop, d); awaited) fire->fire();
            }(cfg.Time, stopRefresh, refresh, slot * refreshSpread + cfg.CarrierRefresh),
            asio::detached);
      auto parkNow = parkSig.current();
      auto rebindNow = rebind.current();
      int woke = -1;
      for (;;) {
        if (parkSig.take(ex)) {
          woke = 0;
          break;
        }
        if (rebind.take(ex)) {
          woke = 1;
          break;
        }
        if (over()) {
          woke = 3;
          break;
        }
        if (c->stopSignal().fired()) {
          woke = 4;
          break;
        }
        if (refresh->fired()) {
          woke = 2;
          break;
        }
        // The session's end closes every carrier, which fires its stop.
        co_await protocol::waitAny(std::nullopt, parkNow.get(), rebindNow.get(), refresh.get(),
                                   &c->stopSignal());
        parkNow = parkSig.current();
        rebindNow = rebind.current();
      }
      stopRefresh->fire();
      bool lost = false;
      switch (woke) {
        case 0:
          if (slot == 0 || !isParked()) continue;
          clearSlot(slot, c);
          s->retire(*c);
          log("orvix2: carrier " + std::to_string(c->id) + " parked (slot " + std::to_string(slot) +
              ")");
          continue;
        case 1: {
          carrierPtr fresh = co_await joinRole(slot, seq, "");
          if (fresh) {
            putSlot(slot, fresh);
            s->retire(*c);
            ++seq;
            replaceBackoff = redialFirst;
            continue;
          }
          bool stalled, othersLive = false;
          {
            std::lock_guard lk(s->mu);
            stalled = c->wasStalled;
            for (auto& o : s->carriers)
              othersLive |= o != c && !o->wasStalled && !o->dead && !o->draining && !o->held();
          }
          if (!stalled) continue;
          if (othersLive && !c->stopSignal().fired()) {
            // The node answers the others: the stalled one stays until a
            // replacement joins, tried again after a back-off.
            const nanos wait =
                replaceBackoff +
                static_cast<nanos>(cfg.Time.random() * static_cast<double>(replaceBackoff / 2));
            replaceBackoff = std::min(replaceBackoff * 2, redialMax);
            asio::co_spawn(ex, retryReplace(shared_from_this(), slot, c, wait), asio::detached);
            continue;
          }
          markRWCStalled(c->rwc);
          s->carrierLost(*c, errRetired);
          lost = true;
          break;
        }
        case 2: {
          if (isParked()) continue;
          carrierPtr fresh = co_await joinRole(slot, seq, "");
          if (fresh) {
            putSlot(slot, fresh);
            s->retire(*c);
            ++seq;
          }
          continue;
        }
        case 3:
          co_return;
        default: {
          Error why;
          {
            std::lock_guard lk(s->mu);
            why = c->lostErr;
          }
          if (!ctx_.Done() && !closing_ && pathFailure(why)) markRWCStalled(c->rwc);
          lost = true;
          break;
        }
      }
      if (lost) {
        clearSlot(slot, c);
        if (slot == 0) liftPark("carrier of slot 0 lost");
      }
    }
    if (over() || closing_) co_return;
    if (const bool ok = co_await waitUnparked(slot, rebind); !ok) co_return;
    if (carrierPtr fresh = co_await joinRole(slot, seq, "")) {
      putSlot(slot, fresh);
      backoff = redialFirst;
    } else {
      const nanos extra = static_cast<nanos>(cfg.Time.random() * static_cast<double>(backoff / 2));
      if (const bool ok = co_await sleep(backoff + extra); !ok) co_return;
      backoff = std::min(backoff * 2, redialMax);
    }
    ++seq;
  }
}

asio::awaitable<bool> Client::waitUnparked(int slot, signalQueue& rebind) {
  if (slot == 0) co_return true;
  const auto& ex = s->executor();
  bool waited = false;
  for (;;) {
    SignalPtr wake;
    {
      std::lock_guard lk(mu_);
      if (!parked_) break;
      wake = parkWake_;
    }
    waited = true;
    if (rebind.take(ex)) continue;
    auto rebindNow = rebind.current();
    if (const bool met = co_await protocol::waitAny(std::nullopt, ended_.get(), rebindNow.get(),
                                                    wake.get()) == 0;
        met)
      co_return false;
    rebind.take(ex);
  }
  if (!waited) co_return true;
  const nanos extra = static_cast<nanos>(cfg.Time.random() * static_cast<double>(cfg.Stagger));
  co_return co_await sleep(slot * cfg.Stagger + extra);
}

void Client::Rebind() {
  for (auto& r : rebind_) r->put();
  sbRebind_.put();
}

bool Client::watchPass(nanos now) {
  std::vector<carrierPtr> stale, all;
  std::set<uint32_t> stalledIDs;
  int count = 0, live = 0;
  {
    std::lock_guard lk(s->mu);
    // The session stamps its stalls on its own clock.
    const nanos sessionNow = s->now();
    for (auto& c : s->carriers) {
      ++count;
      if (!c->wasStalled && !c->dead && !c->draining && !c->held()) ++live;
      if (c->wasStalled && !c->dead) stalledIDs.insert(c->id);
    }
    if (live >= 1)
      for (auto& c : s->carriers)
        if (c->wasStalled && !c->draining && sessionNow - c->stallSince > cfg.StallReplace)
          stale.push_back(c);
  }
  // A carrier that recovered or left may be replaced again when it next stalls.
  std::erase_if(replacing_, [&](uint32_t id) { return !stalledIDs.contains(id); });
  for (auto& c : stale) {
    if (!replacing_.insert(c->id).second) continue;
    markRWCStalled(c->rwc);
    log("orvix2: replacing carrier " + std::to_string(c->id) + " stalled for " +
        durationText(std::chrono::nanoseconds(cfg.StallReplace)));
    // Make before break: its slot joins a replacement first and retires it
    // then; a carrier no slot holds has none coming and goes now.
    if (const int slot = slotOf(c); slot >= 0)
      rebind_[static_cast<size_t>(slot)]->put();
    else
      s->carrierLost(*c, errRetired);
  }
  if (count > 0 && live == 0 && !hasRacer_ && isParked()) liftPark("the kept carrier stalled");
  if (liftedOnProof_.exchange(false)) blackoutRebound_ = true;

  if (count == 0 || live > 0) {
    blackoutAt_ = 0;
    blackoutRebound_ = false;
  } else if (blackoutAt_ == 0) {
    blackoutAt_ = now;
  } else if (!blackoutRebound_ && now - blackoutAt_ > 2 * cfg.StallReplace &&
             !parkedAwaitsProof()) {
    blackoutRebound_ = true;
    {
      std::lock_guard lk(s->mu);
      for (auto& c : s->carriers)
        if (!c->dead) all.push_back(c);
    }
    for (auto& c : all) markRWCStalled(c->rwc);
    const nanos secs = (now - blackoutAt_ + kSecond / 2) / kSecond * kSecond;
    log("orvix2: every carrier stalled for " + durationText(std::chrono::nanoseconds(secs)) +
        ": dialling fresh ones alongside");
    Rebind();
  }

  watchQuiet_ = live > 0 && stalledIDs.empty() && replacing_.empty() && blackoutAt_ == 0;
  if (count > 0) {
    downAt_ = 0;
  } else if (downAt_ == 0) {
    downAt_ = now;
  } else if (now - downAt_ > cfg.AllDownGrace) {
    const Error last = LastDialError();
    s->fail(last && terminal(last) ? last : ErrAllCarriersDown);
    return false;
  }
  return true;
}

asio::awaitable<void> Client::watch() {
  const auto& ex = s->executor();
  for (;;) {
    if (watchQuiet_ && !watchKick_.take(ex)) {
      auto kick = watchKick_.current();
      const auto woke = co_await protocol::waitAny(std::nullopt, ended_.get(), kick.get());
      if (woke == 0) co_return;
      watchKick_.take(ex);
    }
    if (const bool ok = co_await sleep(watchEvery); !ok) co_return;
    if (!watchPass(now())) co_return;
  }
}

asio::awaitable<void> Client::probeFamilies() {
  for (;;) {
    if (const bool ok = co_await sleep(probeFamiliesEvery); !ok) co_return;
    auto due = cfg.Families->ProbeDue();
    if (!due) continue;
    auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::nanoseconds(joinLimit));
    familyDial d = co_await cfg.Families->DialFamily(ctx, *due);
    Error err = d.err;
    carrierPtr probe;
    if (!err) {
      Result<settings> granted = ErrProtocol;
      {
        closeOnEnd guard(ctx, d.carrier);
        granted = co_await clientHandshake(*d.carrier, helloRole(cfg, s->id, probeSeq, true, ""));
      }
      if (!granted) {
        err = granted.error();
        d.carrier->Close();
      } else if (auto added = s->addCarrierRole(d.carrier, d.name, false)) {
        probe = added.value();
      } else {
        err = added.error();
      }
    }
    cancel();
    cfg.Families->ProbeDone(*due, err);
    log("orvix2: family " + *due + " re-probe: " + errCategory(err));
    if (err) continue;
    if (probe) s->retire(*probe);
    for (int i = 0; i < cfg.Carriers; ++i)
      if (cfg.Families->Choose(i) == *due) rebind_[static_cast<size_t>(i)]->put();
  }
}

asio::awaitable<void> Client::superviseStandby() {
  const auto& ex = s->executor();
  for (int waited = 0; waited < 60 && s->CarrierCount() < cfg.Carriers; ++waited)
    if (const bool ok = co_await sleep(50 * kMilli); !ok) co_return;
  nanos backoff = kSecond;
  uint32_t seq = standbySeqFirst;
  while (true) {
    const bool go = !closing_ && !ended_->fired() && co_await waitUnparked(cfg.Carriers, sbRebind_);
    if (!go) break;
    carrierPtr c = co_await joinRole(cfg.Carriers, seq, "standby");
    if (!c) {
      if (const bool ok = co_await sleep(backoff); !ok) co_return;
      backoff = std::min(backoff * 2, 30 * kSecond);
      ++seq;
      continue;
    }
    for (;;) {
      if (sbPark_.take(ex)) {
        if (!isParked()) continue;
        s->retire(*c);
        log("orvix2: standby carrier " + std::to_string(c->id) + " parked");
        break;
      }
      if (sbRebind_.take(ex)) {
        s->retire(*c);
        break;
      }
      if (ended_->fired()) co_return;
      if (c->stopSignal().fired()) break;
      auto park = sbPark_.current(), rebind = sbRebind_.current();
      co_await protocol::waitAny(std::nullopt, park.get(), rebind.get(), ended_.get(),
                                 &c->stopSignal());
    }
    backoff = kSecond;
    ++seq;
  }
}

// ---- parking

void Client::SetParked(bool park) {
  if (park) {
    {
      std::lock_guard lk(mu_);
      if (parked_) return;
      const carrierPtr& kept = slots_[0];
      if (!kept || kept->stopSignal().fired()) return;
      parked_ = true;
      parkWake_ = Signal::make(s->executor());
      std::lock_guard sl(s->mu);
      s->setParkWatch(true);
    }
    ++parks_;
    for (size_t i = 1; i < parkSig_.size(); ++i) parkSig_[i]->put();
    sbPark_.put();
    log("orvix2: parked: keeping slot 0 only");
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (!parked_) return;
    parked_ = false;
    parkWake_->fire();
    std::lock_guard sl(s->mu);
    s->setParkWatch(false);
  }
  log("orvix2: unparked: bringing every carrier back");
}

void Client::liftPark(const std::string& reason) {
  if (closing_ || ended_->fired()) return;
  {
    std::lock_guard lk(mu_);
    if (!parked_) return;
    parked_ = false;
    parkWake_->fire();
    std::lock_guard sl(s->mu);
    s->setParkWatch(false);
  }
  log("orvix2: park lifted: " + reason);
  if (cfg.OnParkLifted) asio::post(s->executor(), cfg.OnParkLifted);
}

// ---- the path-back racer

namespace {

constexpr nanos racerCadenceDefault = 250 * kMilli;
constexpr int racerInFlightDefault = 2;
constexpr int racerBudgetDefault = 120;
constexpr nanos parkedRacerSlowAfter = 2 * kSecond;
constexpr nanos parkedRacerSlow = kSecond;
constexpr nanos parkRescueGrace = 300 * kMilli;
constexpr nanos racerConnectLimit = 10 * kSecond;

struct racerRun {
  explicit racerRun(const asio::any_io_executor& ex) : wake(ex) {}
  std::deque<Result<protocol::tcp::socket>> results;
  int ticks = 0;
  nanos cadence = 0;
  bool over = false;
  wakeUp wake;
};

asio::awaitable<void> racerAttempt(RacerDial dial, Context ctx, std::shared_ptr<racerRun> st) {
  auto ex = co_await asio::this_coro::executor;
  auto pending = dial(std::move(ctx));
  Result<protocol::tcp::socket> r = co_await std::move(pending);
  if (st->over) {
    // The run is over: whatever came late is closed.
    if (r) {
      asio::error_code ec;
      r.value().close(ec);
    }
    co_return;
  }
  st->results.push_back(std::move(r));
  st->wake.ring(ex);
}

asio::awaitable<void> racerTicker(clientClock t, SignalPtr stop, std::shared_ptr<racerRun> st) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (const bool ok = co_await t.sleep(stop, st->cadence); !ok) co_return;
    ++st->ticks;
    st->wake.ring(ex);
  }
}

}  // namespace

asio::awaitable<Racer::outcome> Racer::Run(Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  const nanos cadence = Cadence > 0 ? Cadence : racerCadenceDefault;
  const int inFlight = MaxInFlight > 0 ? MaxInFlight : racerInFlightDefault;
  const int budget = Budget > 0 ? Budget : racerBudgetDefault;
  const clientClock t = withDefaults(Time);
  auto st = std::make_shared<racerRun>(ex);
  st->cadence = cadence;
  // Not a structured binding: the lambdas below capture them.
  std::pair<Context, CancelFunc> runPair = WithCancel(ctx);
  Context runCtx = runPair.first;
  CancelFunc cancelRun = runPair.second;
  auto stopTick = Signal::make(ex);
  auto ctxDone = Signal::whenDone(ex, ctx);
  std::deque<CancelFunc> open;
  int attempts = 0, pending = 0;
  bool slowed = false;
  const nanos started = t.now();
  auto launch = [&] {
    auto [attemptCtx, cancelAttempt] = WithCancel(runCtx);
    open.push_back(cancelAttempt);
    if (static_cast<int>(open.size()) > inFlight) {
      open.front()();
      open.pop_front();
    }
    ++attempts;
    ++pending;
    asio::co_spawn(ex, racerAttempt(Dial, attemptCtx, st), asio::detached);
  };
  auto finish = [&](outcome o) {
    stopTick->fire();
    cancelRun();
    st->over = true;
    for (auto& r : st->results)
      if (r) {
        asio::error_code ec;
        r.value().close(ec);
      }
    st->results.clear();
    return o;
  };
  asio::co_spawn(ex, racerTicker(t, stopTick, st), asio::detached);
  launch();
  for (;;) {
    if (!st->results.empty()) {
      Result<protocol::tcp::socket> r = std::move(st->results.front());
      st->results.pop_front();
      --pending;
      if (r) co_return finish(outcome{std::move(r).value(), attempts, {}});
      if (attempts >= budget && pending == 0)
        co_return finish(outcome{std::nullopt, attempts, r.error()});
      continue;
    }
    if (st->ticks > 0) {
      --st->ticks;
      if (attempts < budget) launch();
      if (Slow > 0 && !slowed && t.now() - started >= SlowAfter) {
        // The period starts afresh from this tick.
        slowed = true;
        st->cadence = Slow;
        stopTick->fire();
        stopTick = Signal::make(ex);
        asio::co_spawn(ex, racerTicker(t, stopTick, st), asio::detached);
      }
      continue;
    }
    if (ctx.Done()) co_return finish(outcome{std::nullopt, attempts, ctx.Err()});
    auto sig = st->wake.sig;
    co_await protocol::waitAny(std::nullopt, ctxDone.get(), sig.get());
  }
}

namespace {

asio::awaitable<Result<protocol::tcp::socket>> racerConnect(protocol::SSHDialFunc dial, Context ctx,
                                                            std::string address) {
  auto [limited, cancel] = WithTimeout(ctx, std::chrono::nanoseconds(racerConnectLimit));
  auto pending = dial(limited, std::move(address));
  Result<protocol::tcp::socket> r = co_await std::move(pending);
  cancel();
  co_return r;
}

}  // namespace

RacerDial Client::racerDial() {
  if (cfg.Racer) return cfg.Racer;
  if (!cfg.Families) return {};
  const std::string family = cfg.Families->Choose(cfg.Carriers);
  const std::string address = family == "v6" ? cfg.Families->V6 : cfg.Families->V4;
  if (address.empty() || !portAllowed(address)) return {};
  protocol::SSHDialFunc dial = cfg.Families->Base.DialContext
                                   ? cfg.Families->Base.DialContext->dial
                                   : protocol::SSHDialFunc(protocol::defaultSSHDial);
  return [dial, address](Context ctx) { return racerConnect(dial, std::move(ctx), address); };
}

void Client::startRacer() {
  RacerDial dial = racerDial();
  if (!dial) return;
  uint64_t run;
  Context rctx;
  {
    std::lock_guard lk(racerMu_);
    if (racerCancel_) return;
    auto [c, cancel] = WithCancel(ctx_);
    rctx = c;
    racerCancel_ = cancel;
    run = ++racerRun_;
  }
  asio::co_spawn(s->executor(), runRacer(shared_from_this(), std::move(dial), rctx, run),
                 asio::detached);
}

asio::awaitable<void> Client::runRacer(ClientPtr self, RacerDial dial, Context ctx, uint64_t run) {
  ::orvix::orvix2::Racer r;
  r.Dial = std::move(dial);
  r.Cadence = self->cfg.RacerCadence;
  r.Time = self->cfg.Time;
  if (self->isParked()) {
    r.SlowAfter = parkedRacerSlowAfter;
    r.Slow = parkedRacerSlow;
  }
  self->racerSpent_ = false;
  const nanos started = self->now();
  Racer::outcome o = co_await r.Run(ctx);
  if (!o.conn) {
    if (!ctx.Done()) self->racerSpent_ = true;
  } else {
    asio::error_code ec;
    o.conn->close(ec);
    const int fired = self->s->Fire();
    const nanos took = (self->now() - started + kMilli / 2) / kMilli * kMilli;
    self->log("orvix2: path back after " + durationText(std::chrono::nanoseconds(took)) + " (" +
              std::to_string(o.attempts) + " SYNs); fired " + std::to_string(fired) + " standby");
    if (fired == 0) self->parkedPathBack();
  }
  std::lock_guard lk(self->racerMu_);
  if (self->racerRun_ == run && self->racerCancel_) {
    self->racerCancel_();
    self->racerCancel_ = nullptr;
  }
}

void Client::stopRacer() {
  std::lock_guard lk(racerMu_);
  if (racerCancel_) {
    racerCancel_();
    racerCancel_ = nullptr;
  }
}

bool Client::parkedAwaitsProof() {
  return isParked() && hasRacer_ && !racerSpent_.load();
}

void Client::parkedPathBack() {
  if (!isParked()) return;
  nanos grace = parkRescueGrace;
  {
    std::lock_guard lk(s->mu);
    for (const auto& c : s->carriers)
      if (!c->dead && !c->standby) grace = std::max(grace, 3 * c->minrtt);
  }
  asio::co_spawn(
      s->executor(),
      [](ClientPtr self, nanos wait) -> asio::awaitable<void> {
        if (const bool ok = co_await self->sleep(wait); !ok) co_return;
        bool silent;
        {
          std::lock_guard lk(self->s->mu);
          silent = self->s->parkSilent;
        }
        if (!silent || !self->isParked()) co_return;
        self->liftedOnProof_ = true;
        self->rebind_[0]->put();
        self->liftPark("the kept carrier is still silent after the path came back");
      }(shared_from_this(), grace),
      asio::detached);
}

}  // namespace orvix::orvix2
