/*
 * Keeps an ORVIX/2 client session alive behind blocking calls and races its start against ORVIX/1.
 * startOrvix2Race builds the configuration and the v2 dialers, and raceOrvix2 gives v2 a head
 * start before v1 joins. orvix2Pool::New dials the client on a session thread, then a detached
 * thread runs supervise, which waits for the session to end and dials a new one. The dial methods
 * open flows on the current client and wrap them in orvix2Conn. Failures are remembered by key for
 * the whole process, so a later start can go straight to v1.
 */
#include "core/tunnel/orvix2_pool.h"

#include <condition_variable>
#include <map>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "core/journal/journal.h"
#include "core/protocol/blocking_call.h"
#include "core/protocol/error.h"
#include "core/protocol/orvix2/assoc.h"
#include "core/protocol/orvix2/ssh_carrier.h"
#include "core/protocol/orvix2/stats.h"
#include "core/protocol/orvix2/stream.h"
#include "core/protocol/ssh_carrier.h"
#include "core/ssh_ext/pipelined_auth.h"
#include "core/tunnel/carrier_errors.h"
#include "core/tunnel/start_state.h"

namespace orvix::tunnel {

namespace {

using protocol::callOn;
using protocol::runOn;

// A v2 flow as a blocking connection for the tunnel's flow threads.
class orvix2Conn : public Conn {
 public:
  orvix2Conn(asio::any_io_executor executor, orvix2::connPtr flow)
      : executor_(std::move(executor)),
        flow_(std::move(flow)),
        stream_(std::dynamic_pointer_cast<orvix2::stream>(flow_)) {}
  ~orvix2Conn() override { Close(); }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    // What has arrived is taken on this thread; the hop to the session's
    // thread is taken only to wait for more.
    if (stream_) {
      const orvix2::ioResult now = stream_->tryRead(buffer);
      if (now.n > 0) return now.n;
    }
    // The span stays valid during the hop because this thread blocks until the coroutine has its
    // result.
    orvix2::ioResult r = runOn(executor_, read(flow_, buffer));
    if (r.n > 0 || !r.err) return r.n;
    // Only a stream turns its end into 0. An association passes the error on, since a read of 0
    // without an error is returned as an ordinary result above.
    if (stream_ && r.err.Is(protocol::ErrEOF)) return std::size_t{0};
    return r.err;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override {
    // While the stream has room the bytes are queued from this thread; the
    // hop to the session's thread, which also runs every carrier, is taken
    // only to wait for room.
    std::size_t queued = 0;
    if (stream_) {
      const orvix2::ioResult now = stream_->tryWrite(bytes);
      if (now.err) return now.err;
      queued = now.n;
      if (queued == bytes.size()) return queued;
    }
    // Only the rest goes through the hop. With 1000 bytes and room for 600, tryWrite queues 600,
    // the coroutine gets the last 400, and the sum is 1000. If it fails, the caller gets the error
    // without the count already queued.
    orvix2::ioResult r = runOn(executor_, write(flow_, bytes.subspan(queued)));
    if (r.err) return r.err;
    return queued + r.n;
  }
  void SetReadDeadline(ConnClock::time_point at) override {
    callOn(executor_, [&] { flow_->SetReadDeadline(at); });
  }
  void SetWriteDeadline(ConnClock::time_point at) override {
    callOn(executor_, [&] { flow_->SetWriteDeadline(at); });
  }
  bool CloseWrite() override {
    if (!stream_) return false;
    Error err;
    callOn(executor_, [&] { err = stream_->CloseWrite(); });
    return !err;
  }
  void Close() override {
    // The exchange lets one call through, so the destructor after an explicit Close makes no
    // second hop to the session's thread.
    if (!closed_.exchange(true)) callOn(executor_, [&] { flow_->Close(); });
  }
  bool NotifyReadable(std::function<void()> ready) override {
    auto a = std::dynamic_pointer_cast<orvix2::assoc>(flow_);
    // Only an association takes this callback; for a stream the false result leaves the caller to
    // TryRead and Await.
    if (!a) return false;
    a->setNotify(std::move(ready));
    return true;
  }
  // TryRead, TryWrite, TryFill and a writing Await use stream_ without a null check, so they may
  // be called only on a connection for which this is true.
  bool CanAwait() const override { return stream_ != nullptr; }
  TryResult TryRead(std::span<std::uint8_t> buffer) override {
    if (!readable_) {
      readable_ =
          readinessGate::over([&](auto notify) { stream_->setReadNotify(std::move(notify)); });
    }
    readable_->tried(0);
    bool wait = false;
    const orvix2::ioResult r = stream_->pollRead(buffer, wait);
    // Three outcomes share the count 0: wait set means that nothing has arrived yet, wait clear
    // without an error is the end of the stream, and anything else carries its error.
    if (r.n > 0 || wait) return {r.n, wait, {}};
    if (!r.err || r.err.Is(protocol::ErrEOF)) return {0, false, {}};
    return {0, false, r.err};
  }
  TryResult TryWrite(std::span<const std::uint8_t> bytes) override {
    const orvix2::ioResult r = stream_->tryWrite(bytes);
    if (r.err) return {r.n, false, r.err};
    // A short write asks the caller to wait: 100 bytes with room for 60 give a count of 60 and
    // wait set.
    return {r.n, r.n < bytes.size(), {}};
  }
  // The relay reads the computer's bytes straight into the stream's chunks.
  bool CanFill() const override { return stream_ != nullptr; }
  TryResult TryFill(std::size_t want, const Fill& read) override {
    const orvix2::ioResult r = stream_->tryFill(want, read);
    return {r.n, false, r.err};
  }
  // A reader waits on the stream's notices, with nothing of its own; a
  // writer, whose wait checks the room itself, in a task until there is room.
  void Await(bool write, std::size_t want, std::function<void()> ready) override {
    if (!write) {
      // Without an earlier TryRead there is no gate to wait on, so ready runs at once and the
      // caller can make its first try.
      if (!readable_) {
        ready();
        return;
      }
      readable_->await(0, std::move(ready));
      return;
    }
    asio::co_spawn(executor_, awaitWritable(stream_, want, std::move(ready)), asio::detached);
  }

 private:
  // The stream is passed by value, so the coroutine keeps it alive even if the connection goes
  // away during the wait.
  static asio::awaitable<void> awaitWritable(std::shared_ptr<orvix2::stream> s, std::size_t want,
                                             std::function<void()> ready) {
    co_await s->waitWritable(want);
    ready();
  }

  static asio::awaitable<orvix2::ioResult> read(orvix2::connPtr flow, std::span<uint8_t> b) {
    co_return co_await flow->Read(b);
  }
  static asio::awaitable<orvix2::ioResult> write(orvix2::connPtr flow, std::span<const uint8_t> b) {
    co_return co_await flow->Write(b);
  }

  asio::any_io_executor executor_;
  orvix2::connPtr flow_;
  const std::shared_ptr<orvix2::stream> stream_;  // null for an association
  std::atomic<bool> closed_{false};
  std::shared_ptr<readinessGate> readable_;  // from the first TryRead
};

asio::awaitable<Result<orvix2::connPtr>> dialOn(orvix2::SessionPtr s, Context ctx,
                                                std::string network, protocol::Endpoint ep) {
  co_return co_await s->DialEndpoint(std::move(ctx), std::move(network), std::move(ep));
}

asio::awaitable<Result<orvix2::ClientPtr>> dialClient(Context ctx, orvix2::ClientConfig cfg) {
  co_return co_await orvix2::Dial(std::move(ctx), std::move(cfg));
}

asio::awaitable<int> closeClient(orvix2::ClientPtr c) {
  co_await c->Close();
  co_return 0;
}

bool unsupported(const Error& err) {
  return err.Is(orvix2::ErrUnsupported);
}

std::mutex failuresMu;
// The reference is to shared state, so callers hold failuresMu while they use it. The map is never
// destroyed, which lets detached probe threads reach it even while the process exits.
std::map<std::string, std::chrono::steady_clock::time_point>& failures() {
  static auto& m = *new std::map<std::string, std::chrono::steady_clock::time_point>;
  return m;
}

void forgetFailure(const std::string& key) {
  std::lock_guard lk(failuresMu);
  failures().erase(key);
}

}  // namespace

orvix2::Limits orvix2Limits(const protocol::Profile& profile) {
  orvix2::Limits l = orvix2::DefaultLimits();
  l.ConnectionWindow = orvix2ConnectionWindow;
  l.StreamWindow = orvix2StreamWindow;
  // The casts keep the low 32 bits of the revision: 4294967301, which is 2^32 + 5, becomes 5. A
  // profile without routing gives 0.
  l.RoutingRevision =
      profile.Routing ? static_cast<uint32_t>(static_cast<uint64_t>(profile.Routing->revision)) : 0;
  return l;
}

orvix2::ClientConfig orvix2PoolConfig(const carrierPlan& plan, const protocol::Profile& profile) {
  orvix2::ClientConfig cfg;
  cfg.Carriers = orvix2Carriers;
  cfg.Limits = orvix2Limits(profile);
  cfg.Families = newFamilies(plan);
  cfg.Standby = plan.standby;
  cfg.StallReplace = 4 * orvix2::kSecond;
  cfg.CarrierRefresh = 180 * orvix2::kSecond;
  cfg.Session.Duplicate = true;
  cfg.Session.Session.routing_revision = profile.Routing ? profile.Routing->revision : 0;
  // The interval grows with the number of carriers but has a floor: up to 4 carriers give 100 ms,
  // 8 give 200 ms.
  cfg.Session.ProbeInterval = std::max(cfg.Carriers, 4) * 25 * orvix2::kMilli;
  return cfg;
}

orvix2Pool::orvix2Pool(Context ctx, CancelFunc cancel, orvix2::ClientConfig cfg,
                       std::shared_ptr<orvix2::carrierThread> loop)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)), cfg_(std::move(cfg)), loop_(std::move(loop)) {
  // done_ hangs off the background context, not ctx_, so the parent's end does not end it
  // directly. finish ends it after the reason is stored, and the destructor ends it in any case.
  auto [done, closeDone] = WithCancel(Context::Background());
  done_ = done;
  closeDone_ = closeDone;
}

orvix2Pool::~orvix2Pool() {
  cancel_();
  closeDone_();
  loop_->release();
}

Result<std::shared_ptr<orvix2Pool>> orvix2Pool::New(const Context& parent,
                                                    orvix2::ClientConfig cfg) {
  auto [ctx, cancel] = WithCancel(parent);
  auto l = orvix2::carrierThread::start("orvix2 session");
  auto [dialCtx, cancelDial] = WithTimeout(ctx, orvix2StartBudget);
  // The configuration is copied into the dial because the pool keeps its own for later rebuilds.
  // The start budget covers this dial only; the session lives on under ctx.
  auto c = runOn(l->executor(), dialClient(dialCtx, cfg));
  cancelDial();
  if (!c) {
    cancel();
    l->release();
    return c.error();
  }
  std::shared_ptr<orvix2Pool> pool(new orvix2Pool(ctx, cancel, std::move(cfg), l));
  // The client is set before the thread starts, so supervise finds one from its first round.
  pool->client_ = c.value();
  std::thread([weak = std::weak_ptr<orvix2Pool>(pool)] {
    // The locked pointer holds the pool for as long as supervise runs. Dropping the caller's
    // reference is therefore not enough to reach the destructor; Close or the parent's end makes
    // supervise return.
    if (auto p = weak.lock()) p->supervise();
  }).detach();
  return pool;
}

orvix2::ClientPtr orvix2Pool::client() const {
  std::lock_guard lk(mu_);
  return client_;
}

void orvix2Pool::finish(const Error& err) {
  if (err) {
    // The error is stored before done_ ends, so whoever wakes on done_ can read the reason from
    // Err. A later call with an error replaces the earlier one.
    std::lock_guard lk(errMu_);
    err_ = err;
  }
  closeDone_();
}

Error orvix2Pool::Err() const {
  std::lock_guard lk(errMu_);
  return err_;
}

namespace {

std::optional<nodeHeard> heardOf(const orvix2::ClientPtr& c) {
  if (!c || !c->s) return std::nullopt;
  const orvix2::NodeHeard h = orvix2::nodeHeardOf(*c->s);
  nodeHeard out;
  // A negative age means that nothing was heard, and the time stays empty. Otherwise the age is
  // turned into a point in time, so an age of 2 s becomes now minus 2 s and readings of different
  // sessions can be compared.
  if (h.age >= 0) out.at = std::chrono::steady_clock::now() - std::chrono::nanoseconds(h.age);
  out.rtt = std::chrono::nanoseconds(h.srtt);
  out.idleProbe = std::chrono::nanoseconds(h.idleProbe);
  return out;
}

}  // namespace

// Runs on its own thread until the pool is over. Each round waits for the current session's end,
// decides whether that end is final, and otherwise dials until a new client takes its place.
void orvix2Pool::supervise() {
  for (;;) {
    orvix2::ClientPtr c = client();
    // The session's end or the pool's, whichever comes first.
    struct waitState {
      std::mutex mu;
      std::condition_variable cv;
      bool ended = false;
      void tell() {
        {
          std::lock_guard lk(mu);
          ended = true;
        }
        cv.notify_all();
      }
    };
    // Shared, because the hook and the coroutine each hold it and the coroutine may still be
    // waiting when this round has ended through the pool's context.
    auto st = std::make_shared<waitState>();
    auto hook = ctx_.AfterEnd([st] { st->tell(); });
    asio::co_spawn(
        loop_->executor(),
        [](orvix2::SessionPtr s, std::shared_ptr<waitState> st) -> asio::awaitable<void> {
          co_await protocol::waitAny(std::nullopt, &s->Done());
          st->tell();
        }(c->s, st),
        asio::detached);
    {
      std::unique_lock lk(st->mu);
      st->cv.wait(lk, [&] { return st->ended; });
    }
    hook.Withdraw();
    // The pool's own end is checked before the session's error. Close cancels the context before
    // it closes the client, so the session end it causes does not start a rebuild.
    if (ctx_.Done()) {
      finish(protocol::ErrClosed);
      return;
    }
    const Error err = c->s->Err();
    // Kept apart from err_, so PeerFault can still tell of it after a new session has taken over.
    // A protocol error alone does not stop the rebuild.
    if (err.Is(orvix2::ErrProtocol)) {
      std::lock_guard lk(errMu_);
      fault_ = Error::Wrap("session ended: " + err.message(), err);
    }
    if (orvix2::terminal(err)) {
      term_ = true;
      finish(err);
      return;
    }
    // An unsupported session also ends the pool, but term_ stays unset, which keeps it distinct
    // from a terminal error.
    if (unsupported(err)) {
      finish(err);
      return;
    }
    ++lost_;
    // The ended session's last word from the node outlives it.
    heard_.fold(heardOf(c));
    // Waits between dials double from 500 ms to 8 s, and the 25 s limit is checked only after a
    // failed dial. If each dial failed at once, attempts would fall at 0, 0.5, 1.5, 3.5, 7.5,
    // 15.5, 23.5 and 31.5 s, and the last one would give up.
    const auto startedAt = std::chrono::steady_clock::now();
    auto wait = std::chrono::milliseconds(500);
    orvix2::ClientPtr fresh;
    for (;;) {
      if (ctx_.Done()) {
        finish(protocol::ErrClosed);
        return;
      }
      auto [dialCtx, cancelDial] = WithTimeout(ctx_, orvix2RebuildDeadline);
      auto r = runOn(loop_->executor(), dialClient(dialCtx, cfg_));
      cancelDial();
      if (r) {
        fresh = r.value();
        break;
      }
      {
        std::lock_guard lk(errMu_);
        // Err shows the latest dial failure while the attempts still go on.
        err_ = r.error();
      }
      if (orvix2::terminal(r.error()) || unsupported(r.error()) ||
          std::chrono::steady_clock::now() - startedAt > std::chrono::seconds(25)) {
        term_ = orvix2::terminal(r.error());
        finish(r.error());
        return;
      }
      // True means that the context ended during the wait; the check at the top of the loop then
      // finishes the pool.
      if (ctx_.WaitFor(wait)) continue;
      wait = std::min(wait * 2, std::chrono::milliseconds(8000));
    }
    {
      std::lock_guard lk(mu_);
      client_ = fresh;
    }
    // Read after the swap. SetParked sets parked_ before it fetches the client, so a call to park
    // that still reached the old client is seen here and carried over to the new one.
    if (parked_) fresh->SetParked(true);
  }
}

Error orvix2Pool::Close() {
  // Cancelled first, so supervise takes what follows as the pool's end. The client is then closed
  // on the session's thread, and this call waits for it.
  cancel_();
  if (orvix2::ClientPtr c = client()) runOn(loop_->executor(), closeClient(c));
  finish(protocol::ErrClosed);
  return Error();
}

std::optional<nodeHeard> orvix2Pool::Heard() const {
  // Each call also feeds the memory. Just after a rebuild, when the new session has heard nothing,
  // the result still holds the time the old one last heard the node.
  return heard_.fold(heardOf(client()));
}

int orvix2Pool::Count() const {
  return client()->s->CarrierCount();
}

std::string orvix2Pool::Status() const {
  orvix2::ClientPtr c = client();
  std::string out = c->Summary();
  // Parts appear only when they have something to say: no rebuild count before the first loss, and
  // no dial error once the carriers reach the target. With 3 carriers of a target of 4, the last
  // error is shown.
  if (const int64_t n = lost_.load(); n >= 1) out += " sessions_rebuilt=" + std::to_string(n);
  if (cfg_.Families) {
    const auto bad = cfg_.Families->Bad();
    if (!bad.empty()) {
      out += " family_down=";
      for (size_t i = 0; i < bad.size(); ++i) out += (i ? "," : "") + bad[i];
    }
  }
  if (const Error last = c->LastDialError(); last && c->s->CarrierCount() < c->Target())
    out += " (last carrier error: " + carrierCategory(last) + ")";
  const auto plan = startState::Process().currentPlan();
  out += " family=" + (plan ? plan->families() : std::string("v4"));
  if (const std::string mode = startState::Process().currentMode(); !mode.empty())
    out += " mode=" + mode;
  return out;
}

std::string orvix2Pool::PeerFault() const {
  // The live session's fault comes first; the stored one, from a session that ended, is the
  // fallback.
  if (orvix2::ClientPtr c = client())
    if (const Error now = c->s->Fault()) return now.message();
  std::lock_guard lk(errMu_);
  return fault_ ? fault_.message() : std::string();
}

std::optional<std::string> orvix2Pool::Orvix2Stats() const {
  return client()->Stats().toJSON();
}

void orvix2Pool::attachSaver(std::shared_ptr<batterySaver> saver) {
  std::lock_guard lock(saverMu_);
  saver_ = std::move(saver);
}

protocol::QueueGuard::Delay orvix2Pool::accessQueueDelay() const {
  auto c = client();
  if (!c) return {};
  const orvix2::accessDelay d = c->s->AccessQueueDelay();
  return {std::chrono::nanoseconds(d.queueDelay), std::chrono::nanoseconds(d.minRTT), d.valid};
}

void orvix2Pool::SetParked(bool on) {
  parked_ = on;
  client()->SetParked(on);
}

Result<ConnPtr> orvix2Pool::dialEndpoint(const Context& ctx, std::string network,
                                         protocol::Endpoint ep) {
  const asio::any_io_executor ex = loop_->executor();
  // The flow is opened on the session's thread while the caller blocks. A session that ends
  // meanwhile is not retried here, so the caller gets its error and the next dial uses whatever
  // client is current.
  auto r = runOn(ex, dialOn(client()->s, ctx, std::move(network), std::move(ep)));
  if (!r) return r.error();
  return ConnPtr(std::make_shared<orvix2Conn>(ex, r.value()));
}

Result<ConnPtr> orvix2Pool::DialContext(const Context& ctx, std::string_view network,
                                        std::string_view address) {
  // Compared before parsing, because this name stands for the endpoint that dnsServiceEndpoint
  // builds and not for an address to parse.
  if (address == kDNSServiceAddress)
    return dialEndpoint(ctx, std::string(network), dnsServiceEndpoint());
  auto ep = protocol::ParseEndpoint(address);
  if (!ep) return ep.error();
  return dialEndpoint(ctx, std::string(network), std::move(ep).value());
}

Result<ConnPtr> orvix2Pool::DialRoutedIP(const Context& ctx, std::string_view network,
                                         std::string_view address, std::string_view domain) {
  auto ep = protocol::ParseEndpoint(address);
  if (!ep) return ep.error();
  // The domain travels beside the parsed address and does not replace it.
  ep.value().RoutingDomain = std::string(domain);
  return dialEndpoint(ctx, std::string(network), std::move(ep).value());
}

Result<ConnPtr> orvix2Pool::DialICMP(const Context& ctx, std::string_view address) {
  return DialRoutedICMP(ctx, address, "");
}

Result<ConnPtr> orvix2Pool::DialRoutedICMP(const Context& ctx, std::string_view address,
                                           std::string_view domain) {
  // The network name is the same as for a udp flow, so the endpoint alone tells the two apart.
  return dialEndpoint(ctx, "udp", icmpEndpoint(address, domain));
}

// ---- the start race

bool orvix2FailedRecently(const std::string& key, std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(failuresMu);
  auto it = failures().find(key);
  // An entry exactly orvix2Memory old no longer counts. Expired entries stay in the map until a
  // success erases them or a new failure overwrites them.
  return it != failures().end() && now - it->second < orvix2Memory;
}

namespace testing {
void forgetOrvix2Failures() {
  std::lock_guard lk(failuresMu);
  failures().clear();
}
}  // namespace testing

namespace {

using startFn = std::function<Result<tunnelCarrierPtr>(const Context&)>;

raceDeps withDefaults(raceDeps d) {
  // sleep returns true when the whole wait has passed, the reverse of WaitFor, which returns true
  // when the context ended. A caller's own sleep and now are kept.
  if (!d.sleep)
    d.sleep = [](const Context& ctx, std::chrono::milliseconds wait) { return !ctx.WaitFor(wait); };
  if (!d.now) d.now = [] { return std::chrono::steady_clock::now(); };
  return d;
}

// Checks in the background whether v2 works again. A successful probe is closed at once and only
// clears the remembered failure: the running tunnel stays as it is, and the next start can race
// again. A failed probe leaves the entry to expire.
void probeLater(Context ctx, std::string key, raceDeps deps) {
  std::thread([ctx, key = std::move(key), deps = std::move(deps)] {
    if (!deps.probeV2 || !deps.sleep(ctx, orvix2Probe)) return;
    auto [probeCtx, cancel] = WithTimeout(ctx, orvix2ProbeDeadline);
    auto r = deps.probeV2(probeCtx);
    cancel();
    if (!r) return;
    r.value()->Close();
    forgetFailure(key);
  }).detach();
}

void noteFailure(const Context& ctx, const std::string& key, const Error& err,
                 const raceDeps& deps) {
  {
    // The lock covers the map alone and is released before the probe is scheduled.
    std::lock_guard lk(failuresMu);
    failures()[key] = deps.now();
  }
  startState::Process().setOrvix2Fallback(orvix2Reason(err));
  probeLater(ctx, key, deps);
}

// What each side of the race delivers, read under `mu`.
struct raceBox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<tunnelCarrierPtr>> v1, v2;
  bool over = false;
  bool ctxEnded = false;
  // A side whose result comes after the race took the other: closed.
  bool closeV1 = false, closeV2 = false;
};

// Runs one side on a detached thread that shares the box, so it may finish long after the race has
// returned.
void runSide(std::shared_ptr<raceBox> box, startFn start, Context ctx, bool isV1) {
  std::thread([box, start = std::move(start), ctx, isV1] {
    auto r = start(ctx);
    bool closeIt = false;
    {
      std::lock_guard lk(box->mu);
      // Decided under the same lock the race uses to set the flags: a result is either put in the
      // box for the race to take or closed here, never both.
      closeIt = isV1 ? box->closeV1 : box->closeV2;
      if (!closeIt) (isV1 ? box->v1 : box->v2) = r;
    }
    if (closeIt && r) r.value()->Close();
    box->cv.notify_all();
  }).detach();
}

}  // namespace

Result<tunnelCarrierPtr> raceOrvix2(const Context& ctx, const std::string& key,
                                    const startFn& startV1, raceDeps in) {
  const raceDeps deps = withDefaults(std::move(in));
  startState& state = startState::Process();
  // A recent failure skips the race: v1 runs on the caller's thread, and a probe is scheduled to
  // find out whether v2 is back.
  if (orvix2FailedRecently(key, deps.now())) {
    state.setOrvix2Fallback("ORVIX/2 failed on this node recently");
    probeLater(ctx, key, deps);
    return startV1(ctx);
  }
  auto box = std::make_shared<raceBox>();
  auto hook = ctx.AfterEnd([box] {
    {
      std::lock_guard lk(box->mu);
      box->ctxEnded = true;
    }
    box->cv.notify_all();
  });
  auto [v2Ctx, cancelV2] = WithCancel(ctx);
  // Each side has its own context, so the loser can be cancelled without touching the winner.
  auto [v1Ctx, cancelV1] = WithCancel(ctx);
  // The losing side is cancelled on every way out; the winner's context is
  // its pool's parent and lives on with the race's.
  struct atEnd {
    EndCallback& hook;
    CancelFunc v1, v2;
    bool keepV1 = false, keepV2 = false;
    ~atEnd() {
      hook.Withdraw();
      if (!keepV1) v1();
      if (!keepV2) v2();
    }
  } cleanup{hook, cancelV1, cancelV2};

  runSide(box, deps.startV2, v2Ctx, false);
  // Declared after cleanup and so released before it on return: Withdraw and the last cancels run
  // without box->mu, which the context's hook also takes.
  std::unique_lock lk(box->mu);
  // Wakes early on a v2 result or the context's end. It gives false only when the head start has
  // passed with neither, and then v1 joins while v2 goes on.
  const bool timedOut = !box->cv.wait_for(lk, deps.head, [&] { return box->ctxEnded || box->v2; });
  if (box->ctxEnded) {
    box->closeV2 = true;
    return ctx.Err();
  }
  auto v2Won = [&](tunnelCarrierPtr pool) -> Result<tunnelCarrierPtr> {
    cleanup.keepV2 = true;
    forgetFailure(key);
    if (deps.stages) {
      deps.stages->v2Ready();
      deps.stages->won("ORVIX/2");
    }
    return pool;
  };
  if (!timedOut) {
    // v2 answered within its head start, so v1 has not been started. Success wins outright, a
    // terminal error is final for both protocols, and any other error is remembered before v1 runs
    // alone under the race's own context.
    Result<tunnelCarrierPtr> r = std::move(*box->v2);
    lk.unlock();
    if (r) return v2Won(r.value());
    const Error err = r.error();
    if (orvix2::terminal(err)) return carrierError(err);
    if (ctx.Done()) return ctx.Err();
    noteFailure(ctx, key, err, deps);
    return startV1(ctx);
  }
  if (deps.stages) deps.stages->v1Raced();
  lk.unlock();
  runSide(box, startV1, v1Ctx, true);
  lk.lock();
  bool v1Failed = false, v2Failed = false;
  Error v1Err, v2Err;
  for (;;) {
    // A side that has failed is left out of the condition, so the loop sleeps until the other side
    // answers or the context ends.
    box->cv.wait(lk,
                 [&] { return box->ctxEnded || (!v1Failed && box->v1) || (!v2Failed && box->v2); });
    if (box->ctxEnded) {
      box->closeV1 = box->closeV2 = true;
      return ctx.Err();
    }
    // v1 is looked at first, so it wins when both results are in the box.
    if (!v1Failed && box->v1) {
      Result<tunnelCarrierPtr> r = std::move(*box->v1);
      box->v1.reset();
      if (r) {
        cancelV2();
        // The v2 pool has one owner to close it: if its result is still to come, the flag tells
        // its thread to do so; if it is already in the box, it is closed here.
        const bool v2Pending = !v2Failed && !box->v2;
        box->closeV2 = v2Pending;
        if (!v2Pending && box->v2 && *box->v2) (*box->v2).value()->Close();
        lk.unlock();
        // Only a real v2 failure is remembered. Merely being slower leaves no entry, so it does
        // not keep the next start from racing.
        if (v2Failed) {
          noteFailure(ctx, key, v2Err, deps);
        } else {
          state.setOrvix2Fallback("ORVIX/1 was ready first");
        }
        if (deps.stages) deps.stages->won("ORVIX/1");
        cleanup.keepV1 = true;
        return r.value();
      }
      v1Failed = true;
      v1Err = r.error();
    }
    if (!v2Failed && box->v2) {
      Result<tunnelCarrierPtr> r = std::move(*box->v2);
      box->v2.reset();
      if (r) {
        cancelV1();
        // A v1 result in the box would have been handled above under this same lock, so v1 has
        // either failed or is still running. Only in the latter case is there something to close
        // later.
        box->closeV1 = !v1Failed;
        lk.unlock();
        return v2Won(r.value());
      }
      // A terminal v2 error ends the race even while v1 is still running.
      if (orvix2::terminal(r.error())) {
        cancelV1();
        box->closeV1 = !v1Failed;
        return carrierError(r.error());
      }
      v2Failed = true;
      v2Err = r.error();
    }
    // With both sides down the caller sees v1's error. The v2 failure is not recorded on this
    // path, so it does not make the next start skip the race.
    if (v1Failed && v2Failed) return v1Err;
  }
}

Result<tunnelCarrierPtr> startOrvix2Race(const Context& ctx,
                                         std::shared_ptr<const carrierPlan> plan,
                                         const protocol::Profile& profile, startFn startV1) {
  // Installed before any dial of the race, so the first carrier's login already goes through it.
  installOrvix2PipelinedHook();
  raceDeps deps;
  deps.stages = plan->stages;
  orvix2::ClientConfig cfg = orvix2PoolConfig(*plan, profile);
  cfg.Session.Logf = [](const std::string& line) { Journal::Process().Record(line); };
  // The configuration is captured by value because the side's thread may still use it after this
  // function has returned.
  deps.startV2 = [cfg](const Context& c) -> Result<tunnelCarrierPtr> {
    auto p = orvix2Pool::New(c, cfg);
    if (!p) return p.error();
    return tunnelCarrierPtr(p.value());
  };
  // The probe: one carrier, the same families, nothing else.
  orvix2::ClientConfig probe;
  probe.Carriers = 1;
  probe.Limits = cfg.Limits;
  probe.Families = cfg.Families;
  probe.Session.Session.routing_revision = cfg.Limits.RoutingRevision;
  deps.probeV2 = [probe](const Context& c) -> Result<tunnelCarrierPtr> {
    auto p = orvix2Pool::New(c, probe);
    if (!p) return p.error();
    return tunnelCarrierPtr(p.value());
  };
  // The base address is the key, so failures are remembered separately for each node address.
  return raceOrvix2(ctx, plan->base().Address, startV1, std::move(deps));
}

void installOrvix2PipelinedHook() {
  static std::once_flag once;
  std::call_once(once, [] {
    orvix2::setConfigureSSH([](tolvan::ssh::ClientConfig& config,
                               const protocol::SSHConfig& cfg) -> orvix2::SSHResultCallback {
      // An empty callback leaves the login unchanged. Pipelining needs the configuration's consent
      // and no refusal noted by either protocol version.
      if (!cfg.PipelinedAuth || protocol::pipelinedAuthRefused() || orvix2::pipelinedRefused())
        return {};
      ssh_ext::usePipelinedPublicKey(config, cfg.Signer);
      return [](const Error& err) {
        // Only a refusal of the pipelined login, or a disconnect in
        // answer to it, tells that the node does not take it; a time-out
        // on a lossy path says nothing about the node.
        if (err.Is(orvix2::ErrPipelinedRefused)) orvix2::notePipelinedRefused();
      };
    });
  });
}

}  // namespace orvix::tunnel
