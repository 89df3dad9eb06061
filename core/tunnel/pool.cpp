/*
 * Runs a fixed number of carrier slots and opens flows over them. Each slot has a supervising task
 * that dials, lists its muxes in `live_` and `states_` under `mu_`, waits until one ends, takes
 * the whole slot out and dials again after a growing wait. A flow asks pick() for an ordered copy
 * of the usable muxes and tries them in turn, moving on only for errors that concern the carrier.
 * Three contexts carry the state outward: `ctx_` stops the tasks, `readyCtx_` ends with the first
 * listed mux, and `doneCtx_` ends when the pool gives up or is closed. The pool must live in a
 * shared_ptr, because the flows it hands out take shared or weak references to it.
 */
#include "core/tunnel/pool.h"

#include "core/tunnel/routed_dialer.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#include "core/lifecycle/scope_exit.h"
#include "core/log/logger.h"
#include "core/protocol/error.h"
#include "core/tunnel/battery_saver.h"
#include "core/tunnel/carrier_dial.h"
#include "core/tunnel/carrier_errors.h"
#include "core/tunnel/rehoming_conn.h"

namespace orvix::tunnel {

// The error is allocated once and not deleted, so the reference stays valid even for code that
// runs during static destruction.
const Error& errNoCarrier() {
  static const Error& e = *new Error(Error::New("ORVIX no carrier available"));
  return e;
}

namespace {

// Plain nanoseconds let a time sit in an atomic integer, as `degradedAt_` does, where 0 means that
// no time is set.
std::int64_t nanosOf(PoolClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The first error that is not the closed-connection error of a session the
// pool closed itself; failing that, any error.
Error firstError(const std::vector<muxPtr>& muxes) {
  for (const auto& m : muxes) {
    Error e = m->Err();
    if (e && !e.Is(protocol::ErrClosed)) return e;
  }
  // Reached only when no mux has an error other than ErrClosed. An empty result means that the
  // muxes ended without giving a reason.
  for (const auto& m : muxes) {
    if (Error e = m->Err()) return e;
  }
  return {};
}

// Successive offsets start the list at successive carriers: with three muxes, offset 7 gives 7 % 3
// = 1, so the second mux comes first. The size check also keeps an empty list away from the
// modulo.
std::vector<muxPtr> rotate(std::vector<muxPtr> list, std::uint64_t offset) {
  const std::size_t n = list.size();
  if (n < 2) return list;
  std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(offset % n), list.end());
  return list;
}

// A mux that cannot tell whether its carrier is attached counts as attached.
bool attached(const mux& m) {
  auto on = m.CarrierAttached();
  return !on || *on;
}

// A slot's count in `counts`; 0 when it has none.
std::size_t slotCount(const std::map<int, std::size_t>& counts, int slot) {
  const auto at = counts.find(slot);
  return at == counts.end() ? std::size_t{0} : at->second;
}

// A flow opened for the DNS proxy: it remembers the carrier it runs on, so
// that a hedged query can avoid it.
class trackedConn final : public Conn {
 public:
  trackedConn(ConnPtr conn, std::weak_ptr<const pool> p, muxPtr m)
      : conn_(std::move(conn)), p_(std::move(p)), m_(std::move(m)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override { return conn_->Read(buffer); }
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override {
    return conn_->Write(bytes);
  }
  void SetReadDeadline(ConnClock::time_point at) override { conn_->SetReadDeadline(at); }
  void SetWriteDeadline(ConnClock::time_point at) override { conn_->SetWriteDeadline(at); }
  bool CloseWrite() override { return conn_->CloseWrite(); }
  void Close() override { conn_->Close(); }
  bool NotifyReadable(std::function<void()> ready) override {
    return conn_->NotifyReadable(std::move(ready));
  }
  bool CanAwait() const override { return conn_->CanAwait(); }
  TryResult TryRead(std::span<std::uint8_t> buffer) override { return conn_->TryRead(buffer); }
  TryResult TryWrite(std::span<const std::uint8_t> bytes) override {
    return conn_->TryWrite(bytes);
  }
  void Await(bool write, std::size_t want, std::function<void()> ready) override {
    conn_->Await(write, want, std::move(ready));
  }

  // The reference to the pool is weak, so an open DNS flow does not keep the pool alive; once the
  // pool is gone the answer is false.
  bool Stalled() const {
    auto p = p_.lock();
    return p && p->isStalled(m_);
  }
  const muxPtr& carrier() const { return m_; }

 private:
  ConnPtr conn_;
  std::weak_ptr<const pool> p_;
  muxPtr m_;
};

}  // namespace

protocol::Endpoint dnsServiceEndpoint() {
  protocol::Endpoint e;
  e.Port = 53;
  e.DNSService = true;
  return e;
}

// ICMP has no ports, so every peer gets the same fixed one, and the ICMPEcho mark tells the flow
// apart.
protocol::Endpoint icmpEndpoint(std::string_view peer, std::string_view routingDomain) {
  protocol::Endpoint e;
  e.Host = std::string(peer);
  e.Port = 1;
  e.ICMPEcho = true;
  e.RoutingDomain = std::string(routingDomain);
  return e;
}

// Refusals that another dial would meet again: on one of these supervise() ends the whole pool
// instead of backing off. An error without a code is not terminal.
bool isTerminal(const Error& error) {
  auto code = error.code();
  return code && (*code == Code::PolicyDenied || *code == Code::AuthorizationExpired ||
                  *code == Code::AccessRevoked);
}

// A closed session, a reached limit or a draining node says something about the carrier and
// nothing about the target, so the next carrier may still open the flow. Any other error, and an
// empty one, ends the search.
bool retryElsewhere(const Error& error) {
  if (!error) return false;
  if (error.Is(protocol::ErrClosed)) return true;
  auto code = error.code();
  return code && (*code == Code::LimitExceeded || *code == Code::Draining);
}

// Spreads a wait over 75 % to 125 % of its length, so that slots that failed together do not dial
// together again: 4 s becomes 4 - 1 + (0 to 2), which is 3 to 5 s. Zero and negative waits come
// back unchanged, since the distribution needs an upper bound that is not below 0. The generator
// is per thread and needs no lock.
PoolClock::duration jittered(PoolClock::duration d) {
  if (d <= PoolClock::duration::zero()) return d;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  std::uniform_int_distribution<std::int64_t> draw(0, n / 2);
  return std::chrono::nanoseconds(n - n / 4 + draw(rng));
}

// The muxes of one slot that become ready after its dialer returned.
struct pool::lateMuxes {
  // `dead` hangs off the background context, so it ends when a late mux ends or this object goes,
  // not when the pool stops. supervise() waits on it beside the muxes that the dial itself
  // returned.
  lateMuxes(pool* owner, int index) : p(owner), slot(index) {
    auto [c, raise] = WithCancel(Context::Background());
    dead = c;
    raiseDead = raise;
  }
  ~lateMuxes() { raiseDead(); }

  // Under the lock, so that a teardown either sees the mux listed or the
  // mux sees the teardown and is closed.
  void add(muxPtr m) {
    // `mu` is held while addSlot() takes the pool's `mu_`, so the two must be locked in this order
    // everywhere.
    std::unique_lock lock(mu);
    if (torn) {
      lock.unlock();
      m->Close();
      return;
    }
    list.push_back(m);
    p->addSlot(slot, {m});
    lock.unlock();
    // The callback gets its own copy of the cancel function and no pointer to this object, because
    // the mux may end after the object is gone.
    auto raise = raiseDead;
    m->Done().AfterEnd([raise] { raise(); });
  }
  // From here on add() closes what still arrives, so the returned list is complete.
  std::vector<muxPtr> teardown() {
    std::lock_guard lock(mu);
    torn = true;
    return list;
  }

  pool* const p;
  const int slot;
  std::mutex mu;
  std::vector<muxPtr> list;  // under mu
  bool torn = false;         // under mu
  Context dead;
  CancelFunc raiseDead;
};

// `release` cancels the context the carriers were dialled with. That context has to last as long
// as they do, so the supervisor calls it only after taking the slot down.
struct pool::dialOutcome {
  Result<std::vector<muxPtr>> muxes;
  CancelFunc release;
};

// Starts no task; start() does that once a shared_ptr owns the pool. At least one slot is made,
// whatever is asked for.
pool::pool(const Context& parent, int slots, carrierDialer dial, poolOptions options)
    : dial_(std::move(dial)), options_(std::move(options)), slots_(std::max(slots, 1)) {
  if (!options_.now) options_.now = PoolClock::now;
  if (!options_.portStalled) options_.portStalled = markFdPortStalled;
  if (!options_.portReporter) {
    options_.portReporter = [](int fd) { return portStallReporter(fd); };
  }
  std::tie(ctx_, cancel_) = WithCancel(parent);
  // Ready and done do not descend from the parent context, so its end raises neither and the
  // startup wait can tell the three cases apart.
  std::tie(readyCtx_, raiseReady_) = WithCancel(Context::Background());
  std::tie(doneCtx_, raiseDone_) = WithCancel(Context::Background());
  const auto n = static_cast<std::size_t>(slots_);
  slotUp_ = std::make_unique<std::atomic<bool>[]>(n);
  drain_ = std::make_unique<std::atomic<bool>[]>(n);
  parkClose_ = std::make_unique<std::atomic<bool>[]>(n);
  parked_ = std::make_unique<std::atomic<bool>[]>(n);
  for (std::size_t i = 0; i < n; ++i) {
    slotUp_[i] = false;
    drain_[i] = false;
    parkClose_[i] = false;
    parked_[i] = false;
  }
  std::tie(parkWake_, raiseParkWake_) = WithCancel(Context::Background());
}

// The tasks capture a bare `this`. Close() makes them return, and the wait keeps the members alive
// until the last one has.
pool::~pool() {
  Close();
  tasks_.wait();
}

void pool::spawn(std::function<void()> task) {
  tasks_.spawn(std::move(task));
}

// Returns as soon as one mux is listed and leaves the other slots to come up behind it. Otherwise
// it ends with the parent's error, the pool's own failure or a deadline error.
Result<std::shared_ptr<pool>> pool::newPoolWithStartupTimeout(const Context& parent, int slots,
                                                              carrierDialer dial,
                                                              PoolClock::duration timeout,
                                                              poolOptions options) {
  std::shared_ptr<pool> p(new pool(parent, slots, std::move(dial), std::move(options)));
  p->start();

  auto [wake, wakeUp] = WithCancel(Context::Background());
  std::vector<EndCallback> hooks{p->ctx_.AfterEnd(wakeUp), p->doneCtx_.AfterEnd(wakeUp),
                                 p->readyCtx_.AfterEnd(wakeUp)};
  wake.WaitFor(timeout);
  // The hooks are withdrawn before `wake` is released, so that none of them stays registered on
  // the pool's longer-lived contexts.
  for (auto& hook : hooks) hook.Withdraw();
  wakeUp();

  // The parent's end is reported only if the pool neither came up nor failed. Failure is then
  // checked before readiness, so a pool that came up and gave up at once counts as failed.
  if (p->ctx_.Done() && !p->doneCtx_.Done() && !p->readyCtx_.Done()) {
    Error e = p->ctx_.Err();
    p->cancel_();
    return e;
  }
  if (p->doneCtx_.Done()) {
    p->cancel_();
    Error e = p->Err();
    return e ? e : Error::New("ORVIX carrier unavailable");
  }
  if (p->readyCtx_.Done()) return p;
  // Read before Close(): the dials that Close() cancels may record their cancellation as the
  // failure if none was recorded yet.
  Error e = p->Err();
  p->Close();
  if (!e) return ErrDeadlineExceeded();
  return Error::Wrap(
      ErrDeadlineExceeded().message() + " (carrier failure: " + carrierCategory(e) + ")",
      ErrDeadlineExceeded());
}

void pool::start() {
  if (options_.watch) {
    spawn([this] { watchCarriers(); });
    spawn([this] { watchHealth(); });
  }
  // Set before the first spawn, since a supervisor that returned at once would otherwise bring the
  // count to 0 while others were still to start.
  supervisors_ = slots_;
  for (int i = 0; i < slots_; ++i) {
    spawn([this, i] {
      // Slot 0 dials at once and slot i after i staggers. WaitFor() is true when the pool ended
      // during the wait, and then the slot is not started at all.
      if (i == 0 || !ctx_.WaitFor(slotStartStagger * i)) supervise(i);
      // The last supervisor to return reports the pool as used up. fail() ignores this when the
      // pool is closing or has already failed for a better reason.
      if (--supervisors_ == 0) fail(Error::New("ORVIX carrier pool exhausted"));
    });
  }
}

// The dial runs under a context without a deadline of its own, and a separate timer cancels it if
// the dial takes too long. A deadline on the context itself would later end carriers that came up
// in time.
pool::dialOutcome pool::dialCarrier(int slot, const std::shared_ptr<lateMuxes>& late) {
  auto [dctx, dcancel] = WithCancel(ctx_);
  auto [limit, disarm] = WithTimeout(ctx_, carrierDialTimeout);
  EndCallback timer = limit.AfterEnd(dcancel);
  lateSinkFunc sink = [late](muxPtr m) { late->add(std::move(m)); };
  auto muxes = dial_(dctx, slot, sink);
  // Must come before disarm(), which ends `limit`: with the hook still in place that would cancel
  // `dctx` and the carriers just dialled.
  timer.Withdraw();
  disarm();
  if (!muxes) {
    dcancel();
    noteLoss(slot, muxes.error());
    return {std::move(muxes), [] {}};
  }
  return {std::move(muxes), dcancel};
}

// One round is dial, list, wait for the first mux to end, take down, and decide how long to wait.
// One mux ending takes the whole slot with it. Returns when the pool stops, on a terminal error,
// or when waitUnparked() says no.
void pool::supervise(int slot) {
  auto backoff = PoolClock::duration(redialFloor);
  const auto backOff = [&] {
    // With no carrier up the tunnel carries nothing: a slot dials again
    // within a few seconds, so that the node's return is seen soon.
    const auto wait =
        Count() == 0 ? std::min<PoolClock::duration>(backoff, outageRedialCeiling) : backoff;
    if (ctx_.WaitFor(jittered(wait))) return false;
    backoff = std::min<PoolClock::duration>(backoff * 2, redialCeiling);
    return true;
  };
  for (;;) {
    if (ctx_.Done() || terminal_.load() || !waitUnparked(slot)) return;
    auto late = std::make_shared<lateMuxes>(this, slot);
    auto outcome = dialCarrier(slot, late);
    if (!outcome.muxes) {
      const Error& e = outcome.muxes.error();
      recordFailure(e);
      if (isTerminal(e)) {
        fail(e);
        return;
      }
      if (!backOff()) return;
      continue;
    }
    std::vector<muxPtr> muxes = std::move(outcome.muxes).value();
    const auto upAt = now();
    markSlot(slot, true);
    addSlot(slot, muxes);

    {
      // A child of `ctx_`, so the pool's end wakes the supervisor as well as the end of any mux,
      // early or late.
      auto [wake, wakeUp] = WithCancel(ctx_);
      std::vector<EndCallback> hooks;
      for (const auto& m : muxes) hooks.push_back(m->Done().AfterEnd(wakeUp));
      hooks.push_back(late->dead.AfterEnd(wakeUp));
      wake.Wait();
      for (auto& hook : hooks) hook.Withdraw();
      wakeUp();
    }

    // Late muxes join the list before remove(), so they leave `live_` and are closed with the rest
    // of the slot.
    for (auto& m : late->teardown()) muxes.push_back(std::move(m));
    // A slot taken down for parking is no loss: nothing is journaled or recorded as a failure, the
    // backoff starts afresh, and the loop goes back to wait in waitUnparked().
    if (parkedTeardown(slot)) {
      for (const auto& m : remove(muxes)) m->Close();
      outcome.release();
      backoff = redialFloor;
      continue;
    }
    const Error reason = firstError(muxes);
    if (!ctx_.Done() && !closing_.load()) {
      // The flows of a slot end with it: the program's log says when and why.
      log::Print("ORVIX carrier " + std::to_string(slot) + " lost after " +
                 std::to_string(
                     std::chrono::duration_cast<std::chrono::milliseconds>(now() - upAt).count()) +
                 " ms up: " + (reason ? DescribeError(reason) : std::string("closed")));
      // By now the connection may be closed: its report was bound when it came.
      for (const auto& m : muxes) {
        // Has to run before remove(), which erases the states that stateOf() looks up.
        if (auto st = stateOf(m); st && m->offersTransport()) st->lossReport();
      }
    }
    markSlot(slot, false);
    noteLoss(slot, reason);
    recordFailure(reason);
    for (const auto& m : remove(muxes)) m->Close();
    // Count() can reach 0 only after remove(), and the status that noteOutage() keeps names this
    // loss only because noteLoss() ran before.
    if (Count() == 0) noteOutage();
    outcome.release();
    if (slot == 0) liftPark();
    if (isTerminal(reason)) {
      fail(reason);
      return;
    }
    // A carrier that lived only briefly does not prove the slot sound: a
    // node that accepts and drops at once must not be redialled in a loop.
    if (now() - upAt >= carrierStableLife) {
      // A carrier that lasted long enough is replaced at once, without any wait.
      backoff = redialFloor;
    } else if (!backOff()) {
      return;
    }
  }
}

// Lists a slot's muxes and announces the pool as ready. The states, with the report function for
// each socket, are built before `mu_` is taken, so flow opening does not wait for that.
void pool::addSlot(int slot, const std::vector<muxPtr>& muxes) {
  std::vector<carrierStatePtr> states;
  for (const auto& m : muxes) {
    auto st = std::make_shared<carrierState>(slot, m);
    if (st->raw >= 0) st->lossReport = options_.portReporter(st->raw);
    states.push_back(std::move(st));
  }
  std::unique_lock lock(mu_);
  // Close() sets `closing_` before it takes `mu_`. So either this check sees it and the muxes are
  // closed here, or they are already in `live_` for Close() to take.
  if (closing_.load() || ctx_.Done()) {
    lock.unlock();
    for (const auto& m : muxes) m->Close();
    return;
  }
  for (const auto& st : states) {
    live_.push_back(st->m);
    states_[st->m.get()] = st;
  }
  const bool any = !live_.empty();
  lock.unlock();
  if (!any) return;
  {
    // A working carrier makes earlier dial errors obsolete, so Err() forgets them. Once the pool
    // is done the failure is the reason it ended, and it stays.
    std::lock_guard failLock(failMu_);
    if (!doneCtx_.Done()) failure_ = Error();
  }
  // Lets remove() start a new watchEmpty() the next time the list runs empty.
  empty_ = false;
  raiseReady_();
}

namespace {

// What one session last heard from the node; none from a mux without health.
std::optional<nodeHeard> heardOf(const mux& m) {
  if (!m.offersHealth()) return std::nullopt;
  const protocol::SessionHealth h = m.Health();
  nodeHeard out;
  // The time is counted back from now: an idle time of 4 s means last heard 4 s ago. A negative
  // idle time counts as 0, so the result does not lie in the future.
  if (h.FrameIdle)
    out.at = std::chrono::steady_clock::now() - std::max(*h.FrameIdle, PoolClock::duration::zero());
  out.rtt = h.RTT;
  out.idleProbe = idleProbeEvery;
  return out;
}

}  // namespace

// The newest word among the live muxes is folded into a memory that remove() also feeds, so the
// answer outlasts the carriers it came from.
std::optional<nodeHeard> pool::Heard() const {
  std::optional<nodeHeard> newest;
  for (const auto& m : snapshot()) newest = newerHeard(newest, heardOf(*m));
  return heard_.fold(newest);
}

// Takes muxes out of the pool and returns the ones the caller must close. Those that Close() has
// already taken are left out, so each is closed by one side only.
std::vector<muxPtr> pool::remove(const std::vector<muxPtr>& muxes) {
  // What the leaving sessions heard last still counts.
  for (const auto& m : muxes) heard_.fold(heardOf(*m));
  std::unique_lock lock(mu_);
  std::erase_if(live_, [&](const muxPtr& m) {
    return std::find(muxes.begin(), muxes.end(), m) != muxes.end();
  });
  for (const auto& m : muxes) states_.erase(m.get());
  std::vector<muxPtr> toClose;
  for (const auto& m : muxes) {
    if (std::find(closeTook_.begin(), closeTook_.end(), m) == closeTook_.end())
      toClose.push_back(m);
  }
  const bool nowEmpty = live_.empty();
  lock.unlock();
  // The exchange lets only the call that finds the list newly empty start the watch, so there is
  // one watcher for each empty spell.
  if (nowEmpty && !empty_.exchange(true) && !ctx_.Done()) spawn([this] { watchEmpty(); });
  return toClose;
}

// A parked slot is down on purpose and does not count as missing.
int pool::missingSlots() const {
  int missing = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(slots_); ++i) {
    if (!slotUp_[i].load() && !parked_[i].load()) ++missing;
  }
  return missing;
}

// `degradedAt_` is the start of the whole degraded spell. If slot 1 goes down at 100 s and slot 2
// at 130 s, it stays at 100 s, because the exchange succeeds only from 0. It is cleared when no
// slot is missing any more.
void pool::markSlot(int slot, bool up) {
  if (slot < 0 || slot >= slots_) return;
  slotUp_[static_cast<std::size_t>(slot)] = up;
  if (up) {
    if (missingSlots() == 0) degradedAt_ = 0;
    return;
  }
  std::int64_t expected = 0;
  degradedAt_.compare_exchange_strong(expected, nanosOf(now()));
}

// The last loss is kept for Status() every time, but the journal gets at most one line per
// `lossJournalEvery`. If one loss is written and four more follow within that time, the next line
// written ends with "(4 more carrier losses before)".
void pool::noteLoss(int slot, const Error& reason) {
  std::string text = "carrier " + std::to_string(slot) + " down";
  if (reason) text += ": " + DescribeError(reason);
  std::string line;
  {
    std::lock_guard lock(lossMu_);
    lastLoss_ = text;
    lastLossError_ = reason;
    if (!options_.journal || closing_.load() || ctx_.Done()) return;
    // A node that refuses every carrier would otherwise fill the journal.
    const auto at = now();
    if (lossJournaledAt_ != PoolClock::time_point{} && at - lossJournaledAt_ < lossJournalEvery) {
      ++lossesUnjournaled_;
      return;
    }
    line = std::move(text);
    if (lossesUnjournaled_ > 0)
      line += " (" + std::to_string(lossesUnjournaled_) + " more carrier losses before)";
    lossesUnjournaled_ = 0;
    lossJournaledAt_ = at;
  }
  // Called after `lossMu_` is released, since the status functions take it too.
  options_.journal(line);
}

// Keeps the first error of a series, usually nearer the cause than what follows, until addSlot()
// clears it or fail() replaces it.
void pool::recordFailure(const Error& error) {
  if (!error) return;
  std::lock_guard lock(failMu_);
  if (!failure_) failure_ = error;
}

// Ends the pool for its owner, once: the first reason stays. The failure is stored before
// `doneCtx_` ends, so whoever that wakes finds it in Err(). Carriers still up are left running
// until Close(). During a deliberate close nothing is reported.
void pool::fail(const Error& error) {
  if (closing_.load()) return;
  std::call_once(doneOnce_, [&] {
    if (error) {
      std::lock_guard lock(failMu_);
      failure_ = error;
      if (isTerminal(error)) terminal_ = true;
    }
    raiseDone_();
  });
}

Error pool::Err() const {
  std::lock_guard lock(failMu_);
  return failure_;
}

// `closing_` goes first, so that the supervisors woken by the cancel do not report their ending
// carriers as losses. Done is raised directly because fail() does nothing by then. A second call
// finds `live_` empty.
Error pool::Close() {
  closing_ = true;
  cancel_();
  raiseDone_();
  std::vector<muxPtr> taken;
  {
    // A slot's supervisor, woken by the cancel, closes only what this leaves.
    std::lock_guard lock(mu_);
    taken.swap(live_);
    // Noted under the same lock as the swap, so a supervisor in remove() sees these muxes either
    // in `live_` or here.
    closeTook_.insert(closeTook_.end(), taken.begin(), taken.end());
  }
  for (const auto& m : taken) m->Close();
  endFlows();
  return {};
}

int pool::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(live_.size());
}

// Unlike Count(), leaves out muxes whose carrier is detached at the moment.
int pool::Ready() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(live_.begin(), live_.end(), [](const muxPtr& m) { return attached(*m); }));
}

// A copy, so that callers can talk to the muxes without holding `mu_`.
std::vector<muxPtr> pool::snapshot() const {
  std::lock_guard lock(mu_);
  return live_;
}

// With eight slots, one missing for 12 s and two parked, the text is "5/8 parked_slots=2
// degraded_12s", followed by the last loss in brackets.
std::string pool::Status() const {
  const int missing = missingSlots();
  const int parked = parkedSlots();
  std::string text = std::to_string(slots_ - missing - parked) + "/" + std::to_string(slots_);
  if (parked > 0) text += " parked_slots=" + std::to_string(parked);
  const std::int64_t since = degradedAt_.load();
  if (missing > 0 && since != 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::nanoseconds(nanosOf(now()) - since));
    text += " degraded_" + std::to_string(secs.count()) + "s";
    std::lock_guard lock(lossMu_);
    if (!lastLoss_.empty()) text += " (" + lastLoss_ + ")";
  }
  return text;
}

std::string pool::StatusWithStalls() const {
  return Status() + stallSummary();
}

std::string pool::StatusLine() const {
  std::string text = StatusWithStalls();
  if (missingSlots() == 0) return text;
  std::lock_guard lock(lossMu_);
  if (lastLossError_) text += " (last carrier error: " + carrierCategory(lastLossError_) + ")";
  return text;
}

void pool::noteOutage() {
  if (closing_.load() || ctx_.Done()) return;
  // Built before the lock is taken, because StatusLine() locks `lossMu_` itself.
  std::string status = StatusLine();
  std::lock_guard lock(lossMu_);
  ++outages_.count;
  outages_.status = std::move(status);
}

CarrierOutages pool::Outages() const {
  std::lock_guard lock(lossMu_);
  return outages_;
}

// Gives the supervisors `grace_` to bring any carrier back. One mux in the list ends the watch,
// and the next empty spell gets a new one.
void pool::watchEmpty() {
  const auto until = PoolClock::now() + grace_;
  while (PoolClock::now() < until) {
    if (Count() >= 1) return;
    if (ctx_.WaitFor(std::min<PoolClock::duration>(emptyPoll, until - PoolClock::now())) ||
        doneCtx_.Done())
      return;
  }
  emptyGraceExpired();
}

// Counts once more, as a carrier may have come up after the last poll. A dormant pool is empty on
// purpose and is not failed.
void pool::emptyGraceExpired() {
  if (Count() != 0 || dormant()) return;
  Error e = Err();
  fail(e ? e : Error::New("ORVIX every carrier is down"));
}

// Fails a pool that has run short of slots for the whole grace period and returns true when it
// did. A pool with no carrier at all is left to watchEmpty(), which has its own period.
bool pool::watchCarriersPass(PoolClock::time_point at) {
  const std::int64_t since = degradedAt_.load();
  if (since == 0 || missingSlots() == 0 || Count() == 0) return false;
  if (std::chrono::nanoseconds(nanosOf(at) - since) < degradedGrace) return false;
  if (pathProvenAlive(at)) return false;
  std::string loss;
  {
    std::lock_guard lock(lossMu_);
    loss = lastLoss_.empty() ? "carrier missing" : lastLoss_;
  }
  fail(Error::New("ORVIX pool degraded for " + durationText(degradedGrace) + ": " + loss));
  return true;
}

void pool::watchCarriers() {
  while (!ctx_.WaitFor(carrierWatchTick) && !doneCtx_.Done()) {
    if (watchCarriersPass(now())) return;
  }
}

void pool::reportStalled(int fd) {
  if (fd >= 0) options_.portStalled(fd);
}

// A feature missing from the set is switched off. Probing stays on as long as at least one of the
// three is on.
void pool::applyFeatures(const FeatureSet& features) {
  noSteer = !features.contains("v1_stall_steering");
  noHedge = !features.contains("v1_dns_hedge");
  noRehome = !features.contains("v1_udp_rehome");
  noProbe = noSteer.load() && noHedge.load() && noRehome.load();
}

// Flow opening.

PoolClock::duration queueWaitOf(std::uint64_t creditOutstanding, double bytesPerSecond) {
  // Below 128 KiB/s the rate gives no useful estimate, and 0 would divide by zero, so the wait
  // counts as none. Above it, 1 MiB outstanding at 2 MiB/s is a wait of 0.5 s.
  if (bytesPerSecond < 131072) return PoolClock::duration::zero();
  return std::chrono::duration_cast<PoolClock::duration>(
      std::chrono::duration<double>(static_cast<double>(creditOutstanding) / bytesPerSecond));
}

// Returns indices into `waits`. All within the margin of the shortest wait count as equal and keep
// their incoming order, so the caller's rotation still spreads flows among them. Waits of 300, 0
// and 200 ms with a margin below 200 ms give 1, 2, 0.
std::vector<std::size_t> byQueueWait(const std::vector<PoolClock::duration>& waits) {
  std::vector<std::size_t> order(waits.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (waits.empty()) return order;
  const auto least = *std::min_element(waits.begin(), waits.end());
  const auto near = [&](std::size_t i) { return waits[i] <= least + queueWaitMargin; };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (near(a) || near(b)) return near(a) && !near(b);
    return waits[a] < waits[b];
  });
  return order;
}

// The path's budget is rate times round trip plus margin, enlarged by the growth factor and split
// evenly. At 10 MB/s, 100 ms in all and four flows, each gets 250 KB times that factor, but not
// less than `bulkShareLeast`. 0 means that there is no basis for a share.
std::uint64_t bulkShareOf(double bytesPerSecond, PoolClock::duration minRtt,
                          std::size_t bulkFlows) {
  if (bytesPerSecond <= 0 || minRtt <= PoolClock::duration::zero() || bulkFlows == 0) return 0;
  const double span = std::chrono::duration<double>(minRtt + bulkBudgetMargin).count();
  const double budget = bulkBudgetGrowth * bytesPerSecond * span;
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(budget / double(bulkFlows)),
                                 bulkShareLeast);
}

// An even split of the measured rate with headroom: 8 MB/s over four flows gives 2 MB/s times
// `bulkPaceHeadroom`. 0 means that no pace can be given.
std::uint64_t bulkPaceOf(double bytesPerSecond, std::size_t bulkFlows) {
  if (bytesPerSecond <= 0 || bulkFlows == 0) return 0;
  return static_cast<std::uint64_t>(bulkPaceHeadroom * bytesPerSecond / double(bulkFlows));
}

// Pairs compare by count first and by the second number only on a tie; a full tie goes to the
// lowest slot. From 0:(2, 5), 1:(1, 9), 2:(1, 3) it picks slot 2. With fewer than two slots none
// can be set aside, hence -1.
int quietSlotOf(const std::map<int, std::pair<std::size_t, double>>& slots) {
  if (slots.size() < 2) return -1;
  auto best = slots.begin();
  for (auto it = slots.begin(); it != slots.end(); ++it)
    if (it->second < best->second) best = it;
  return best->first;
}

// Moves only for a strictly lower count, so the choice does not flip back and forth with the
// second number: if slot 1 is current and slot 2 has the same count, slot 1 stays.
int nextQuietSlot(int current, const std::map<int, std::pair<std::size_t, double>>& slots) {
  const int best = quietSlotOf(slots);
  if (best < 0 || !slots.contains(current)) return best;
  return slots.at(best).first < slots.at(current).first ? best : current;
}

void deliveryMeter::update(PoolClock::time_point now, std::uint64_t received) {
  if (at == PoolClock::time_point{} || now - at > std::chrono::seconds(2) || received < bytes) {
    at = now;
    bytes = received;
    rate = 0;
    return;
  }
  const auto el = now - at;
  if (el < std::chrono::milliseconds(300)) return;
  rate = static_cast<double>(received - bytes) / std::chrono::duration<double>(el).count();
  at = now;
  bytes = received;
}

// Needs `mu_` held. Healthy muxes come first, then stalled, then detached ones, which stay in the
// list as a last resort. The healthy ones pass through several stable sorts, so a later step
// outranks an earlier one and leaves its ties in the earlier order.
std::vector<muxPtr> pool::orderLocked(const std::vector<muxPtr>& list, std::uint64_t offset,
                                      bool alone) const {
  if (list.size() == 1) return list;
  std::vector<muxPtr> healthy, stalled, detached;
  for (const auto& m : list) {
    if (!attached(*m)) {
      detached.push_back(m);
      continue;
    }
    auto it = states_.find(m.get());
    if (it != states_.end() && it->second->flag.load()) {
      stalled.push_back(m);
    } else {
      healthy.push_back(m);
    }
  }
  // A new flow starts on a carrier with a short queue: behind another
  // carrier's bulk its first answer would wait that whole queue.
  std::vector<muxPtr> turned = rotate(std::move(healthy), offset);
  std::vector<PoolClock::duration> waits;
  for (const auto& m : turned) {
    auto it = states_.find(m.get());
    waits.emplace_back(it == states_.end() ? 0 : it->second->queueWaitNs.load());
  }
  std::vector<muxPtr> order;
  for (std::size_t i : byQueueWait(waits)) order.push_back(turned[i]);
  const auto slotOf = [&](const muxPtr& m) {
    const auto it = states_.find(m.get());
    return it == states_.end() ? -1 : it->second->slot;
  };
  // Flows spread over the slots by how many each holds now, which the
  // waits of the last health pass cannot see: a burst placed by the waits
  // alone went to the carrier that looked shortest, three to a carrier
  // beside carriers with one.
  const auto open = openBySlotLocked(list);
  // Within a slot, by how many each session holds: the node's SSH server
  // pays half as much again per byte for two busy channels of a connection
  // as for one, so a slot whose flows rode one session beside slots whose
  // flows rode both ran its flows at several times their pace. Spread, not
  // packed: each session brings its own receive window to a long path.
  std::map<const mux*, std::pair<std::size_t, std::size_t>> load;
  // The flow counts are read once, before sorting: they can change at any moment, and a comparison
  // that changes during a sort is undefined behaviour.
  for (const auto& m : order) load[m.get()] = {slotCount(open, slotOf(m)), m->OpenFlows()};
  std::stable_sort(order.begin(), order.end(),
                   [&](const muxPtr& a, const muxPtr& b) { return load[a.get()] < load[b.get()]; });
  std::set<int> up;
  for (const auto& m : order)
    if (const int slot = slotOf(m); slot >= 0) up.insert(slot);
  // The quiet slot is kept clear of bulk, so that small flows get quick answers on it.
  int quiet = quietSlot_.load();
  // Before the health pass has chosen among the slots up, the one it
  // would: the first with the fewest bulk flows.
  if (holdBulk.load() && up.size() >= 2 && !up.contains(quiet)) {
    quiet = *std::min_element(up.begin(), up.end(), [&](int a, int b) {
      return slotCount(slotBulk_, a) < slotCount(slotBulk_, b);
    });
  }
  if (up.contains(quiet)) {
    const auto small = smallEndedAt_.load();
    const bool answeredLately =
        small != 0 && now() - PoolClock::time_point(PoolClock::duration(small)) < answersRecent;
    bool bulkElsewhere = false;
    for (const int slot : up)
      if (slot != quiet && slotCount(slotBulk_, slot) > 0) bulkElsewhere = true;
    const auto onQuiet = [&](const muxPtr& m) { return slotOf(m) == quiet; };
    // A flow that opens alone goes to the quiet slot if bulk runs elsewhere and no other slot is
    // less loaded. Otherwise the quiet slot goes last, but only with three slots or more: with
    // two, all other flows would crowd onto a single slot.
    if (alone && bulkElsewhere && quietLeastLocked(quiet, order)) {
      std::stable_partition(order.begin(), order.end(), onQuiet);
    } else if (up.size() >= 3 && answeredLately) {
      std::stable_partition(order.begin(), order.end(),
                            [&](const muxPtr& m) { return !onQuiet(m); });
    }
  }
  for (auto& m : rotate(std::move(stalled), offset)) order.push_back(std::move(m));
  for (auto& m : rotate(std::move(detached), offset)) order.push_back(std::move(m));
  return order;
}

// Ties count in favour of the quiet slot: with a load of 1 against 1 and 2 it still qualifies,
// against a 0 it does not. Flows placed since are added because the bulk counts do not yet include
// them.
bool pool::quietLeastLocked(int quiet, const std::vector<muxPtr>& live) const {
  const auto load = [&](int slot) {
    return slotCount(slotBulk_, slot) + slotCount(placedSince_, slot);
  };
  const std::size_t mine = load(quiet);
  for (const auto& m : live) {
    const auto it = states_.find(m.get());
    if (it != states_.end() && it->second->slot != quiet && load(it->second->slot) < mine)
      return false;
  }
  return true;
}

std::map<int, std::size_t> pool::openBySlotLocked(const std::vector<muxPtr>& list) const {
  std::map<int, std::size_t> open;
  for (const auto& m : list)
    if (const auto it = states_.find(m.get()); it != states_.end())
      open[it->second->slot] += m->OpenFlows();
  return open;
}

// `aloneOnQuiet_` describes the latest placement only, so each new one overwrites it. A mux that
// has left the pool meanwhile is not counted.
void pool::notePlaced(const muxPtr& m, bool alone) {
  std::lock_guard lock(mu_);
  const auto it = states_.find(m.get());
  if (it == states_.end()) return;
  ++placedSince_[it->second->slot];
  aloneOnQuiet_ = alone && it->second->slot == quietSlot_.load();
}

void pool::quietOffBurst() {
  std::lock_guard lock(mu_);
  if (!aloneOnQuiet_) return;
  aloneOnQuiet_ = false;
  // The flow that opened alone on the quiet connection began a burst: it
  // is most likely bulk, so the quiet moves to the least loaded other slot.
  const int quiet = quietSlot_.load();
  const auto open = openBySlotLocked(live_);
  const auto load = [&](int slot) {
    return std::pair(slotCount(slotBulk_, slot), slotCount(open, slot));
  };
  // Compares by bulk flows first, then by open flows, among attached muxes that are not stalled.
  // If there is no such slot, the quiet one stays where it is.
  int best = -1;
  for (const auto& m : live_) {
    const auto it = states_.find(m.get());
    if (it == states_.end() || !attached(*m) || it->second->flag.load()) continue;
    const int slot = it->second->slot;
    if (slot != quiet && (best < 0 || load(slot) < load(best))) best = slot;
  }
  if (best >= 0) quietSlot_ = best;
}

// The result is a copy, so `mu_` is free again before any mux is dialled. With parking in progress
// it can be empty although carriers are still listed.
std::vector<muxPtr> pool::pick(std::uint64_t offset, bool alone) const {
  std::lock_guard lock(mu_);
  if (live_.empty()) return {};
  if (!parkAny_.load()) return orderLocked(live_, offset, alone);
  // Draining slots go last; a slot already being closed for parking takes
  // no new flow at all, nor one parked whose carriers its supervisor has not
  // taken out of the live list yet.
  std::vector<muxPtr> kept, draining;
  for (const auto& m : live_) {
    auto it = states_.find(m.get());
    const int slot = it == states_.end() ? -1 : it->second->slot;
    const bool inRange = slot >= 0 && slot < slots_;
    if (inRange && (parkClose_[static_cast<std::size_t>(slot)].load() ||
                    parked_[static_cast<std::size_t>(slot)].load()))
      continue;
    if (inRange && drain_[static_cast<std::size_t>(slot)].load()) {
      draining.push_back(m);
    } else {
      kept.push_back(m);
    }
  }
  std::vector<muxPtr> order = orderLocked(kept, offset, alone);
  for (auto& m : rotate(std::move(draining), offset)) order.push_back(std::move(m));
  return order;
}

// Returns null when no other healthy mux is left.
muxPtr pool::pickHealthyExcept(const muxPtr& avoid) const {
  // The sessions of one slot share its connection, and replacing a stalled
  // carrier tears its whole slot down: a flow moved to a sibling would fail
  // with it. A sibling is taken only when no other slot has a healthy one.
  const auto avoidState = stateOf(avoid);
  const int avoidSlot = avoidState ? avoidState->slot : -1;
  muxPtr sibling;
  for (const auto& m : pick(++next_)) {
    if (m == avoid || isStalled(m)) continue;
    const auto st = stateOf(m);
    if (avoidSlot < 0 || !st || st->slot != avoidSlot) return m;
    if (!sibling) sibling = m;
  }
  return sibling;
}

// Tries the carriers in order until one opens the flow. Each attempt has its own context, so
// guardAttempt() can give up on a slow carrier while the caller's context runs on.
Result<ConnPtr> pool::open(const Context& ctx, std::string_view network, const flowDial& f) {
  const auto begun = now();
  openedAt_ = begun.time_since_epoch().count();
  // The increment is the first operand, so it runs on every call and matches the decrement below.
  // A flow is alone when no other is being opened and the last opening ended at least `burstGap`
  // ago.
  const bool alone =
      opening_.fetch_add(1) == 0 &&
      begun - PoolClock::time_point(PoolClock::duration(openEndedAt_.load())) >= burstGap;
  const lifecycle::ScopeExit ended([this] {
    // Stored before the decrement, so an opener that finds the count at 0 also sees how recently
    // this one ended.
    openEndedAt_ = now().time_since_epoch().count();
    --opening_;
  });
  if (!alone) quietOffBurst();
  nudgeHealth();
  const auto order = pick(++next_, alone);
  if (order.empty()) return errNoCarrier();
  Error last;
  for (const auto& m : order) {
    auto [attempt, cancel] = WithCancel(ctx);
    auto expired = guardAttempt(attempt, cancel, m);
    auto conn = f(attempt, m);
    // The attempt's context covers the opening only; a connection must not depend on it
    // afterwards.
    cancel();
    if (conn) {
      notePlaced(m, alone);
      if (parkAny_.load()) noteParkedFlows();
      if (network != "udp") return conn;
      // A UDP flow can move off a carrier that stalls.
      return ConnPtr(rehomingConn::New(shared_from_this(), m, std::move(conn).value(), f));
    }
    last = conn.error();
    // Checked before the attempt's own expiry, so that a caller who gave up is not held against
    // the carrier as a timeout.
    if (ctx.Done()) break;
    if (expired->load()) {
      noteOpenTimeout(m, now());
      continue;
    }
    if (!retryElsewhere(last)) break;
  }
  return last;
}

Result<ConnPtr> pool::DialContext(const Context& ctx, std::string_view network,
                                  std::string_view address) {
  const std::string net(network);
  if (address == kDNSServiceAddress) {
    const protocol::Endpoint endpoint = dnsServiceEndpoint();
    return open(ctx, network, [net, endpoint](const Context& attempt, const muxPtr& m) {
      return m->DialEndpoint(attempt, net, endpoint);
    });
  }
  // The callback owns copies of its strings. For UDP it is handed on to the rehoming connection
  // and can outlive the caller's views.
  const std::string target(address);
  return open(ctx, network, [net, target](const Context& attempt, const muxPtr& m) {
    return m->DialContext(attempt, net, target);
  });
}

Result<ConnPtr> pool::DialRoutedIP(const Context& ctx, std::string_view network,
                                   std::string_view address, std::string_view routingDomain) {
  auto parsed = protocol::ParseEndpoint(address);
  if (!parsed) return parsed.error();
  protocol::Endpoint endpoint = parsed.value();
  endpoint.RoutingDomain = std::string(routingDomain);
  const std::string net(network);
  return open(ctx, network, [net, endpoint](const Context& attempt, const muxPtr& m) {
    return m->DialEndpoint(attempt, net, endpoint);
  });
}

// Does not go through open(): these flows have no time limit per attempt, do not count towards
// bursts and are not moved when a carrier stalls.
Result<ConnPtr> pool::DialHinted(const Context& ctx, std::string_view network,
                                 std::string_view address, std::string_view routingDomain,
                                 std::string_view hint) {
  auto parsed = protocol::ParseEndpoint(address);
  if (!parsed) return parsed.error();
  protocol::Endpoint endpoint = parsed.value();
  endpoint.RoutingDomain = std::string(routingDomain);
  endpoint.ExitHint = std::string(hint);
  auto order = pick(++next_);
  if (order.empty()) return errNoCarrier();
  // Only carriers whose node takes exit hints can carry this flow.
  std::erase_if(order, [](const muxPtr& m) { return !m->ExitHints(); });
  // Stands as the answer when carriers are up but none of them takes exit hints.
  Error last = ErrExitHintUnsupported();
  const std::string net(network);
  for (const auto& m : order) {
    auto conn = m->DialEndpoint(ctx, net, endpoint);
    if (conn) return conn;
    last = conn.error();
    if (ctx.Done() || !retryElsewhere(last)) break;
  }
  return last;
}

Result<ConnPtr> pool::DialICMP(const Context& ctx, std::string_view peer) {
  return DialRoutedICMP(ctx, peer, "");
}

Result<ConnPtr> pool::DialRoutedICMP(const Context& ctx, std::string_view peer,
                                     std::string_view routingDomain) {
  const protocol::Endpoint endpoint = icmpEndpoint(peer, routingDomain);
  // Opened as "udp", so an echo flow too can move off a carrier that stalls.
  return open(ctx, "udp", [endpoint](const Context& attempt, const muxPtr& m) {
    return m->DialEndpoint(attempt, "udp", endpoint);
  });
}

Result<ConnPtr> pool::DialDNSService(const Context& ctx, const ConnPtr& avoid) {
  muxPtr skip;
  // A null connection, or one not opened by this method, gives no carrier to avoid.
  if (auto* tracked = dynamic_cast<trackedConn*>(avoid.get())) skip = tracked->carrier();
  auto order = pick(++next_);
  if (order.empty()) return errNoCarrier();
  // With a single carrier the query goes there again, since a second try on the same one is better
  // than none.
  if (skip && order.size() > 1) std::erase(order, skip);
  const protocol::Endpoint endpoint = dnsServiceEndpoint();
  Error last;
  for (const auto& m : order) {
    auto conn = m->DialEndpoint(ctx, "tcp", endpoint);
    if (conn) {
      return ConnPtr(std::make_shared<trackedConn>(std::move(conn).value(), weak_from_this(), m));
    }
    last = conn.error();
    if (ctx.Done() || !retryElsewhere(last)) break;
  }
  return last;
}

// False for null and for any connection that DialDNSService() did not make.
bool dnsServiceStalled(const ConnPtr& conn) {
  auto* tracked = dynamic_cast<trackedConn*>(conn.get());
  return tracked && tracked->Stalled();
}

}  // namespace orvix::tunnel
