#include "core/tunnel/hybrid_pool.h"

#include <system_error>
#include <thread>

#include "core/context/duration_text.h"
#include "core/protocol/error.h"
#include "core/protocol/orvix2/errors.h"
#include "core/tunnel/hybrid_policy.h"
#include "core/tunnel/local_router.h"
#include "core/tunnel/pool.h"
#include "core/tunnel/tunnel_status.h"

namespace orvix::tunnel {
namespace {

using std::chrono::milliseconds;

Error errFeatureUnsupported() {
  return Error::FromCode(Code::FeatureUnsupported);
}

}  // namespace

bool hybridAvailable(const tunnelCarrierPtr& carrier) {
  if (!carrier || carrier->Done().Done()) return false;
  if (auto v1 = carrier->v1Pool()) return v1->Ready() > 0;
  return carrier->Count() > 0;
}

hybridPool::hybridPool(const Context& parent, hybridClassifierPtr classify, int mode,
                       hybridOptions options)
    : options_(std::move(options)), classify_(std::move(classify)), mode_(mode) {
  if (!options_.now) options_.now = HybridClock::now;
  counters_->now = options_.now;
  std::tie(ctx_, cancel_) = WithCancel(parent);
  std::tie(doneCtx_, raiseDone_) = WithCancel(Context::Background());
  std::tie(readyCtx_, raiseReady_) = WithCancel(Context::Background());
  std::tie(u2wake_, raiseU2wake_) = WithCancel(Context::Background());
  if (!options_.after) {
    options_.after = [this](std::chrono::nanoseconds d, std::function<void()> fn) {
      spawn([this, d, fn = std::move(fn)] {
        if (!ctx_.WaitFor(d)) fn();
      });
    };
  }
}

hybridPool::~hybridPool() {
  Close();
  tasks_.wait();
  {
    std::array<tunnelCarrierPtr, 2> closed;
    {
      std::lock_guard lock(mu_);
      closed.swap(closed_);
    }
  }
  if (options_.released) options_.released();
}

void hybridPool::spawn(std::function<void()> task) {
  tasks_.spawn(std::move(task));
}

Result<std::shared_ptr<hybridPool>> hybridPool::New(const Context& parent,
                                                    std::array<hybridStart, 2> starts,
                                                    hybridClassifierPtr classify, int mode,
                                                    hybridOptions options) {
  std::shared_ptr<hybridPool> p(
      new hybridPool(parent, std::move(classify), mode, std::move(options)));
  for (int i = 0; i < 2; ++i) {
    p->spawn([raw = p.get(), i, op = std::move(starts[static_cast<std::size_t>(i)])] {
      raw->start(i, op);
    });
  }
  p->spawn([raw = p.get()] {
    raw->ctx_.Wait();
    raw->finish(protocol::ErrClosed, false);
  });

  auto [wake, wakeUp] = WithCancel(Context::Background());
  std::vector<EndCallback> hooks{p->ctx_.AfterEnd(wakeUp), p->doneCtx_.AfterEnd(wakeUp),
                                 p->readyCtx_.AfterEnd(wakeUp)};
  wake.Wait();
  for (auto& hook : hooks) hook.Withdraw();
  wakeUp();
  if (p->readyCtx_.Done() && !p->ctx_.Done()) return p;
  if (p->doneCtx_.Done() && !p->ctx_.Done()) return p->startupFailure(parent, p->Err());
  Error scope = p->ctx_.Err();
  p->finish(scope ? scope : Error(protocol::ErrClosed), false);
  return p->startupFailure(parent, scope);
}

Error hybridPool::startupFailure(const Context& parent, const Error& fallback) {
  Error failure;
  bool terminal = false;
  {
    std::lock_guard lock(mu_);
    failure = failure_;
    terminal = terminal_;
  }
  if (failure && terminal) return failure;
  if (parent.Done()) return parent.Err();
  if (failure) return failure;
  return fallback ? fallback : Error(protocol::ErrClosed);
}

void hybridPool::wakeU2() {
  raiseU2wake_();
}

void hybridPool::start(int index, hybridStart op) {
  if (index == hybridU2 && mode_ == modeU1Only) {
    auto [w, raise] = WithCancel(ctx_);
    EndCallback hook = u2wake_.AfterEnd(raise);
    w.Wait();
    hook.Withdraw();
    raise();
    if (ctx_.Done()) return;
  }
  std::chrono::nanoseconds backoff = milliseconds(500);
  const int other = 1 - index;
  for (;;) {
    auto made = op ? op(ctx_) : Result<tunnelCarrierPtr>(Error());
    std::unique_lock lock(mu_);
    pending_[static_cast<std::size_t>(index)] = false;
    if (ctx_.Done()) {
      lock.unlock();
      if (made && made.value()) made.value()->Close();
      return;
    }
    tunnelCarrierPtr engine = made ? made.value() : nullptr;
    Error err = made ? Error() : made.error();
    if (!engine && !err) err = Error::New("ORVIX engine returned no carrier");
    if (err) {
      failure_ = err;
      const bool failedStartup = !started_ && !pending_[static_cast<std::size_t>(other)] &&
                                 !engines_[static_cast<std::size_t>(other)];
      lock.unlock();
      if (index == hybridU1) wakeU2();
      if (isTerminal(err) || failedStartup) {
        finish(err, isTerminal(err));
        return;
      }
      // A node without v2 keeps the pool on u1 for good.
      if (err.Is(orvix2::ErrUnsupported)) return;
    } else {
      engines_[static_cast<std::size_t>(index)] = engine;
      started_ = true;
      engineUp(index);
      lock.unlock();
      parkEngine(engine);
      raiseReady_();
      {
        auto [w, raise] = WithCancel(ctx_);
        EndCallback hook = engine->Done().AfterEnd(raise);
        w.Wait();
        hook.Withdraw();
        raise();
      }
      if (ctx_.Done()) return;
      Error loss = engine->Err();
      if (!loss) loss = protocol::ErrClosed;
      heard_.fold(engine->Heard());
      lock.lock();
      if (ctx_.Done()) return;
      engines_[static_cast<std::size_t>(index)] = nullptr;
      failure_ = loss;
      engineDown(index);
      lock.unlock();
      engineLostWhileParked(index);
      if (index == hybridU1) wakeU2();
      const bool terminal = !engine->CanReconnect() || isTerminal(loss);
      engine->Close();
      if (terminal) {
        finish(loss, true);
        return;
      }
      backoff = milliseconds(500);
    }
    if (ctx_.WaitFor(backoff)) return;
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, std::chrono::seconds(8));
  }
}

void hybridPool::engineUp(int index) {
  const auto i = static_cast<std::size_t>(index);
  const std::uint64_t gen = ++gen_[i];
  stable_[i] = false;
  options_.after(options_.stableAfter, [this, i, gen] {
    std::lock_guard lock(mu_);
    if (gen_[i] != gen || ctx_.Done()) return;
    stable_[i] = true;
    downSince_ = {};
  });
}

void hybridPool::engineDown(int index) {
  const auto i = static_cast<std::size_t>(index);
  ++gen_[i];
  stable_[i] = false;
  if (stable_[1 - i] || downSince_ != HybridClock::time_point{}) return;
  downSince_ = now();
  options_.after(options_.downGrace, [this] { checkDown(); });
}

void hybridPool::checkDown() {
  Error failure;
  {
    std::lock_guard lock(mu_);
    if (ctx_.Done() || stable_[0] || stable_[1] || downSince_ == HybridClock::time_point{} ||
        now() - downSince_ < options_.downGrace)
      return;
    // An engine that is up, stable or not, keeps the pool: the window ends
    // here and the next loss starts a new one.
    if (engines_[0] || engines_[1]) {
      downSince_ = {};
      return;
    }
    failure = failure_;
  }
  std::string text = "ORVIX hybrid: no engine stayed up for " + durationText(options_.downGrace);
  if (failure) text += ": " + failure.message();
  finish(Error::New(text), false);
}

void hybridPool::finish(const Error& error, bool terminal) {
  std::call_once(finishOnce_, [&] {
    std::array<tunnelCarrierPtr, 2> taken;
    {
      std::lock_guard lock(mu_);
      failure_ = error;
      terminal_ = terminal;
      taken.swap(engines_);
      cancel_();
    }
    for (const auto& e : taken) {
      if (e) e->Close();
    }
    {
      std::lock_guard lock(mu_);
      closed_ = taken;
    }
    raiseDone_();
  });
}

Error hybridPool::Close() {
  finish(protocol::ErrClosed, false);
  return {};
}

Error hybridPool::Err() const {
  std::lock_guard lock(mu_);
  return failure_;
}

bool hybridPool::CanReconnect() const {
  std::lock_guard lock(mu_);
  return !terminal_;
}

std::optional<nodeHeard> hybridPool::Heard() const {
  std::optional<nodeHeard> newest;
  for (const auto& engine : snapshot())
    if (engine) newest = newerHeard(newest, engine->Heard());
  return heard_.fold(newest);
}

std::array<tunnelCarrierPtr, 2> hybridPool::snapshot() const {
  std::lock_guard lock(mu_);
  return engines_;
}

int hybridPool::Count() const {
  int n = 0;
  for (const auto& e : snapshot()) {
    if (e) n += e->Count();
  }
  return n;
}

std::string hybridPool::Status() const {
  const auto engines = snapshot();
  const auto count = [](const tunnelCarrierPtr& e) { return e ? e->Count() : 0; };
  char line[160];
  std::snprintf(line, sizeof line,
                "ORVIX/1+2 u1_muxes=%d u2_carriers=%d u1_opens=%llu u2_opens=%llu fallback=%llu",
                count(engines[hybridU1]), count(engines[hybridU2]),
                static_cast<unsigned long long>(opens_[hybridU1].load()),
                static_cast<unsigned long long>(opens_[hybridU2].load()),
                static_cast<unsigned long long>(counters_->fallbacks.load()));
  std::string out = line;
  if (u1Dormant_.load()) out += " u1_dormant=1";
  return out;
}

std::string hybridPool::StatusLine() const {
  return hybridCarrierStatus(Status(), counters_->rx[hybridU1].load(),
                             counters_->rx[hybridU2].load(), JournalFields());
}

std::vector<std::string> hybridPool::SessionStats() const {
  auto u1 = snapshot()[hybridU1];
  return u1 ? u1->SessionStats() : std::vector<std::string>{};
}

std::optional<std::string> hybridPool::PoolHealth() const {
  auto u1 = snapshot()[hybridU1];
  return u1 ? u1->PoolHealth() : std::nullopt;
}

std::optional<std::string> hybridPool::Orvix2Stats() const {
  auto u2 = snapshot()[hybridU2];
  return u2 ? u2->Orvix2Stats() : std::nullopt;
}

std::shared_ptr<pool> hybridPool::v1Pool() const {
  auto u1 = snapshot()[hybridU1];
  return u1 ? u1->v1Pool() : nullptr;
}

std::string hybridPool::JournalFields() const {
  return classify_ ? classify_->JournalFields() : std::string();
}

void hybridPool::learn(std::shared_ptr<policySession> session) {
  if (!session) return;
  auto path = path_;
  session->bind(counters_, [path] { return path->provenFast(HybridClock::now()); });
  std::lock_guard lock(sessionMu_);
  session_ = std::move(session);
}

// Flows.

Result<ConnPtr> hybridPool::open(const Context& ctx, int preferred, const engineDial& dial,
                                 int* used) {
  if (ctx.Done()) return ctx.Err();
  if (ctx_.Done()) return Error(protocol::ErrClosed);
  const auto engines = snapshot();
  Error last = protocol::ErrClosed;
  for (const int i : {preferred, 1 - preferred}) {
    const auto& engine = engines[static_cast<std::size_t>(i)];
    if (!hybridAvailable(engine)) continue;
    if (ctx_.Done()) return Error(protocol::ErrClosed);
    auto conn = dial(*engine);
    if (conn) {
      ++opens_[i];
      if (i != preferred) ++counters_->fallbacks;
      if (used) *used = i;
      return conn;
    }
    last = conn.error();
    if (ctx.Done()) return ctx.Err();
    if (isTerminal(last)) return last;
    if (retryElsewhere(last) || last.Is(orvix2::ErrSessionLost) ||
        last.Is(orvix2::ErrUnsupported) || !hybridAvailable(engine))
      continue;
    return last;
  }
  return last;
}

Result<ConnPtr> hybridPool::dial(const Context& ctx, std::string_view network,
                                 std::string_view address, std::string_view host) {
  const auto opened = now();
  hybridClassifier::opened flow;
  std::shared_ptr<policyGroup> group;
  bool wantsU2 = true;
  std::shared_ptr<policySession> session;
  {
    std::lock_guard lock(sessionMu_);
    session = session_;
  }
  const auto split = splitHostPort(address);
  const std::string port = split ? split->port : std::string();
  if (network == "tcp" && address != kDNSServiceAddress && classify_ && port != "53") {
    flow = classify_->Open(address, host, opened);
    if (flow.bulk) {
      if (session) group = session->join(opened);
      wantsU2 = bulkEngine() == hybridU2;
    }
  }
  const int preferred = u1Dormant_.load() || (wantsU2 && mode_ != modeU1Only) ? hybridU2 : hybridU1;
  // Counted before the dial, so that flows opening together see each other.
  const bool bulk = flow.bulk && flow.id != 0;
  if (bulk) ++counters_->bulk[preferred];
  const std::string net(network), target(address), name(host);
  int used = preferred;
  auto conn = open(
      ctx, preferred,
      [&](tunnelCarrier& engine) -> Result<ConnPtr> {
        if (name.empty()) return engine.DialContext(ctx, net, target);
        auto* routed = dynamic_cast<RoutedDialer*>(&engine);
        if (!routed) return errFeatureUnsupported();
        return routed->DialRoutedIP(ctx, net, target, name);
      },
      &used);
  if (bulk) {
    --counters_->bulk[preferred];
    if (conn) {
      ++counters_->bulk[used];
      counters_->split.opened(used, opened);
    }
  }
  if (flow.id == 0) return conn;
  if (!conn) {
    classify_->Close(flow.id, now());
    return conn.error();
  }
  auto wrapped = std::make_shared<hybridConn>(std::move(conn).value(), classify_, flow.id, path_,
                                              opened, counters_, used, bulk);
  if (session) session->add(group, wrapped, flow.bulk);
  return ConnPtr(wrapped);
}

int placeBulk(const std::array<bulkLoad, 2>& engines, double split, int whole) {
  const bulkLoad& u1 = engines[hybridU1];
  const bulkLoad& u2 = engines[hybridU2];
  if (!u1.available || !u2.available) return hybridU1;
  if (whole == hybridU1 || whole == hybridU2) return whole;
  const int c1 = std::max(u1.carriers, 1), c2 = std::max(u2.carriers, 1);
  // Rates nearer than twice each other tell the engines' shares of a busy
  // machine's processor more than the engines' speeds: by count then.
  const bool measured =
      u1.perFlow > 0 && u2.perFlow > 0 &&
      std::max(u1.perFlow, u2.perFlow) >= placeBulkRatio * std::min(u1.perFlow, u2.perFlow);
  const auto speed = [](const bulkLoad& e, int carriers) {
    return e.perFlow * carriers / std::max(e.flows + 1, carriers);
  };
  if (measured && split == 0) {
    const double s1 = speed(u1, c1), s2 = speed(u2, c2);
    if (s1 != s2) return s2 > s1 ? hybridU2 : hybridU1;
  }
  // v1 while that keeps its part of the open bulk flows nearer its share.
  const double share = split > 0 ? split : double(c1) / (c1 + c2);
  return u1.flows + 0.5 <= share * (u1.flows + u2.flows + 1) + 1e-9 ? hybridU1 : hybridU2;
}

int hybridPool::bulkEngine() const {
  // Each engine's carriers have their own senders and their own sshd
  // processes: a group of downloads all on v1 leaves v2's idle, and one
  // spread by count waits for the slower engine's share.
  const auto engines = snapshot();
  const auto at = now();
  std::array<bulkLoad, 2> load;
  for (int i = 0; i < 2; ++i) {
    const auto& engine = engines[static_cast<std::size_t>(i)];
    load[static_cast<std::size_t>(i)] = {hybridAvailable(engine), engine ? engine->Count() : 0,
                                         counters_->bulk[i].load(), counters_->rate[i].perFlow(at)};
  }
  return placeBulk(load, counters_->split.share(), counters_->split.whole());
}

Result<ConnPtr> hybridPool::DialContext(const Context& ctx, std::string_view network,
                                        std::string_view address) {
  return dial(ctx, network, address, "");
}

Result<ConnPtr> hybridPool::DialRoutedIP(const Context& ctx, std::string_view network,
                                         std::string_view address, std::string_view host) {
  return dial(ctx, network, address, host);
}

Result<ConnPtr> hybridPool::DialICMP(const Context& ctx, std::string_view address) {
  return DialRoutedICMP(ctx, address, "");
}

Result<ConnPtr> hybridPool::DialRoutedICMP(const Context& ctx, std::string_view address,
                                           std::string_view host) {
  const std::string target(address), name(host);
  return open(
      ctx, mode_ == modeU1Only ? hybridU1 : hybridU2,
      [&](tunnelCarrier& engine) -> Result<ConnPtr> {
        if (!name.empty()) {
          auto* routed = dynamic_cast<RoutedDialer*>(&engine);
          if (!routed) return errFeatureUnsupported();
          return routed->DialRoutedICMP(ctx, target, name);
        }
        if (!engine.CanDialICMP()) return errFeatureUnsupported();
        return engine.DialICMP(ctx, target);
      },
      nullptr);
}

Result<ConnPtr> hybridPool::DialHinted(const Context& ctx, std::string_view network,
                                       std::string_view address, std::string_view domain,
                                       std::string_view hint) {
  const auto deadline = now() + hintWarmup;
  while (now() < deadline) {
    auto u1 = snapshot()[hybridU1];
    if (hybridAvailable(u1)) {
      auto* hinted = dynamic_cast<HintedDialer*>(u1.get());
      if (!hinted) return ErrExitHintUnsupported();
      auto conn = hinted->DialHinted(ctx, network, address, domain, hint);
      if (conn) {
        ++opens_[hybridU1];
        return conn;
      }
      if (ctx.Done()) return ctx.Err();
      if (!conn.error().Is(errNoCarrier())) return conn.error();
    }
    if (ctx.WaitFor(milliseconds(100))) return ctx.Err();
    if (ctx_.Done()) return Error(protocol::ErrClosed);
  }
  return ErrExitHintUnsupported();
}

// Parking.

std::shared_ptr<batterySaver> hybridPool::saver() const {
  std::lock_guard lock(sessionMu_);
  return saver_;
}

void hybridPool::SetParked(bool on) {
  parked_ = on;
  applyPark();
}

void hybridPool::applyPark() {
  const bool on = parked_.load();
  const auto engines = snapshot();
  if (auto* u2 = dynamic_cast<parkable*>(engines[hybridU2].get())) u2->SetParked(on);
  const auto& u1 = engines[hybridU1];
  auto* sleeper = dynamic_cast<dormantParker*>(u1.get());
  const bool dormant = u1 && sleeper && on && hybridAvailable(engines[hybridU2]);
  if (dormant) {
    sleeper->SetDormant(true);
  } else if (auto* parker = dynamic_cast<parkable*>(u1.get())) {
    parker->SetParked(on);
  }
  u1Dormant_ = dormant;
}

void hybridPool::parkEngine(const tunnelCarrierPtr& engine) {
  auto* parker = dynamic_cast<parkable*>(engine.get());
  if (!parker) return;
  if (auto s = saver()) parker->attachSaver(s);
  if (!parked_.load()) return;
  applyPark();
  if (!parked_.load()) applyPark();
}

void hybridPool::attachSaver(std::shared_ptr<batterySaver> saver) {
  {
    std::lock_guard lock(sessionMu_);
    saver_ = saver;
  }
  for (const auto& e : snapshot()) {
    if (auto* parker = dynamic_cast<parkable*>(e.get())) parker->attachSaver(saver);
  }
}

void hybridPool::engineLostWhileParked(int index) {
  if (index != hybridU2 || !parked_.load()) return;
  if (auto s = saver()) s->lifted();
}

}  // namespace orvix::tunnel
