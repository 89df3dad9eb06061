/*
 * Sets up one SSH connection to a node, opens subsystem channels on it and runs protocol sessions
 * over them. A session dial goes through dialSessions() to dialCarriers(): a place at the login
 * gate, a race between two addresses, a login under a time budget, then the channels, with a
 * second try at the other address. Carriers share the connection through a sharedClient, counted
 * by hold() and release(); the last one closed ends it. resumeSSHGroup reuses such a connection or
 * logs in anew. Time limits mostly work by closing the socket or connection, which makes pending
 * waits fail.
 */
#include "core/protocol/ssh_carrier.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>

#include "core/protocol/endpoint.h"
#include "core/protocol/login_gate.h"
#include "core/ssh_ext/pipelined_auth.h"
#include "platform/ssh/awaitable.h"
#include "platform/ssh/error.h"

namespace orvix::protocol {

const Error ErrSSHTrustMissing = Error::New("SSH requires explicit device and host trust");
const Error ErrSSHEndpointUnavailable = Error::New("SSH endpoint unavailable");
const Error ErrSSHSubsystemUnavailable = Error::New("SSH ORVIX subsystem unavailable");

namespace {

// Process-wide and sticky: loginUnder() sets it when a node turns a pipelined login away, and
// later logins to any host then use the plain form. Only the testing function below clears it.
std::atomic<bool> gPipelinedAuthRefused{false};

using Clock = std::chrono::steady_clock;
using ssh::kAsTuple;

// The core's error for whatever the SSH client or Asio threw.
Error errorFrom(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return Error::New(x.what());
  } catch (...) {
    return Error::New("ssh: unknown failure");
  }
}

// An end callback that holds an executor: withdrawn at the latest when its
// holder goes, so that a coroutine frame destroyed mid-wait (its io_context
// going) leaves nothing behind that would post to a dead executor.
class executorHook {
 public:
  executorHook() = default;
  explicit executorHook(EndCallback hook) : hook_(std::move(hook)) {}
  executorHook(executorHook&&) = default;
  executorHook& operator=(executorHook&& other) noexcept {
    if (this != &other) {
      hook_.Withdraw();
      hook_ = std::move(other.hook_);
    }
    return *this;
  }
  ~executorHook() { hook_.Withdraw(); }

  // True means the callback was stopped before it ran. False means the context had already ended,
  // which callers read as out of time, so they must ask before cancelling the context themselves.
  bool Withdraw() { return hook_.Withdraw(); }

 private:
  EndCallback hook_;
};

// Runs `fn` on `executor` once `ctx` ends.
executorHook onEnd(const Context& ctx, asio::any_io_executor executor, std::function<void()> fn) {
  // Posted rather than called in place: a context can end in the middle of somebody's cancel()
  // call, while fn touches sockets and state that belong to the executor.
  return executorHook(ctx.AfterEnd([executor, fn = std::move(fn)] { asio::post(executor, fn); }));
}

void setKeepAlive(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  const int secs = int(sshDefaultKeepAlive.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

bool pipelinedAuthRefused() {
  return gPipelinedAuthRefused.load();
}

namespace testing {
void resetPipelinedAuthRefused() {
  gPipelinedAuthRefused.store(false);
}
}  // namespace testing

namespace {

// Resolves the address and tries its endpoints in turn under one timeout that covers the lookup
// and all connects together. The timeout cancels the resolver and closes the socket, so whichever
// wait is pending returns with an error.
asio::awaitable<Result<tcp::socket>> dialPrepared(Context ctx, std::string address,
                                                  std::chrono::milliseconds timeout,
                                                  std::shared_ptr<const SocketPrepare> prepare) {
  auto executor = co_await asio::this_coro::executor;
  std::string host, port;
  if (Error e = SplitHostPort(address, host, port)) co_return e;
  auto [dctx, cancel] = WithTimeout(ctx, timeout);
  auto resolver = std::make_shared<tcp::resolver>(executor);
  auto socket = std::make_shared<tcp::socket>(executor);
  auto hook = onEnd(dctx, executor, [resolver, socket] {
    resolver->cancel();
    asio::error_code ec;
    socket->close(ec);
  });
  auto [rec, endpoints] = co_await resolver->async_resolve(host, port, kAsTuple);
  asio::error_code ec = rec;
  Error refused;
  // Each address in turn on a fresh socket, prepared before it connects.
  for (auto it = endpoints.begin(); !ec && it != endpoints.end() && !dctx.Done(); ++it) {
    socket->close(ec);
    socket->open(it->endpoint().protocol(), ec);
    if (ec) break;
    if (*prepare) {
      refused = (*prepare)(socket->native_handle(), *it->endpoint().data());
      if (refused) break;
    }
    std::tie(ec) = co_await socket->async_connect(it->endpoint(), kAsTuple);
    if (!ec) break;
    // Clearing the error lets the loop go on. With two endpoints that both fail, the first error
    // is dropped here and the second is kept for the message below.
    if (std::next(it) != endpoints.end()) ec = {};
  }
  // Withdraw, then read Err(), then cancel: after cancel() the context counts as ended and a good
  // connect would look like a timeout. A connect that succeeds just as time runs out is still
  // given up, because the posted callback will close the socket.
  const bool ended = !hook.Withdraw();
  Error err = dctx.Err();
  cancel();
  if (refused) co_return refused;
  if (ended || err) co_return err ? err : ErrDeadlineExceeded();
  if (ec) co_return Error::Wrap("dial tcp " + address + ": " + ec.message(), ErrSocketOp);
  co_return std::move(*socket);
}

}  // namespace

// Each dial holds its own reference to the prepare callback, so the returned function may be
// called for two addresses at once or destroyed while a dial is running.
SSHDialFunc preparedSSHDial(std::chrono::milliseconds timeout, SocketPrepare prepare) {
  auto shared = std::make_shared<const SocketPrepare>(std::move(prepare));
  return [timeout, shared](Context ctx, std::string address) {
    return dialPrepared(std::move(ctx), std::move(address), timeout, shared);
  };
}

asio::awaitable<Result<tcp::socket>> defaultSSHDial(Context ctx, std::string address) {
  static const auto prepare = std::make_shared<const SocketPrepare>([](int fd, const sockaddr&) {
    setKeepAlive(fd);
    return Error();
  });
  return dialPrepared(std::move(ctx), std::move(address), sshDefaultConnectTimeout, prepare);
}

// ---- the shared connection and its carriers

void sharedClient::hold() {
  std::lock_guard lock(mu_);
  ++refs_;
}

// True only for the call that drops the last hold on an open connection. With two carriers, the
// first release goes from 2 to 1 and returns false; the second reaches 0 and ends the connection
// gracefully.
bool sharedClient::release() {
  {
    std::lock_guard lock(mu_);
    if (--refs_ > 0 || closed_) return false;
    closed_ = true;
  }
  end(true);
  return true;
}

// Ends the connection at once whatever the count, so every carrier on it fails. Repeated calls do
// nothing, and a later release() returns false.
void sharedClient::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  end(false);
}

bool sharedClient::closed() const {
  std::lock_guard lock(mu_);
  return closed_ || client_->closed();
}

// The work runs on the transport's own executor, and the captured pointer keeps the connection
// alive until then even if this object is destroyed first.
void sharedClient::end(bool graceful) {
  // Closing the TCP connection ends the SSH connection and every channel.
  asio::post(client_->transport().executor(), [c = client_, graceful] {
    if (graceful)
      c->close();
    else
      c->transport().close();
  });
}

sshCarrier::sshCarrier(std::shared_ptr<sharedClient> client, std::shared_ptr<ssh::Channel> channel)
    : client_(std::move(client)),
      channel_(std::move(channel)),
      executor_(client_->client()->transport().executor()),
      raw_(client_->raw()) {}

namespace {

bool passed(Clock::time_point deadline) {
  return deadline != Clock::time_point{} && Clock::now() >= deadline;
}

}  // namespace

Error sshCarrier::failure(std::exception_ptr e) const {
  // After a local close or a lost connection the exception is only an after-effect, so callers get
  // the fixed ErrClosed to compare against.
  if (closed_ || client_->closed()) return ErrClosed;
  return errorFrom(e);
}

asio::awaitable<Result<size_t>> sshCarrier::Read(std::span<uint8_t> buffer) {
  if (closed_) co_return ErrClosed;
  if (passed(readDeadline_)) co_return ErrTimeout;
  std::exception_ptr error;
  try {
    const size_t n = co_await channel_->read(buffer);
    if (n > 0) co_return n;
    // Zero bytes means the stream is over: after our own Close() that is ErrClosed, otherwise the
    // node has finished sending and it is ErrEOF.
    if (closed_) co_return ErrClosed;
    co_return ErrEOF;
  } catch (...) {
    error = std::current_exception();
  }
  co_return failure(error);
}

asio::awaitable<Error> sshCarrier::Write(std::span<const uint8_t> bytes) {
  const std::span<const uint8_t> one[] = {bytes};
  const std::span<const std::span<const uint8_t>> pieces(one);
  // Awaited here, not passed back as an awaitable, since the one-element array lives in this frame
  // and must last until the write is done.
  co_return co_await WriteGather(pieces);
}

asio::awaitable<Error> sshCarrier::WriteGather(std::span<const std::span<const uint8_t>> pieces) {
  if (closed_) co_return ErrClosed;
  if (passed(writeDeadline_)) co_return ErrTimeout;
  std::exception_ptr error;
  try {
    co_await channel_->writeGather(pieces);
    co_return Error{};
  } catch (...) {
    error = std::current_exception();
  }
  co_return failure(error);
}

namespace {

asio::awaitable<void> noteClosed(std::shared_ptr<ssh::Channel> ch,
                                 std::shared_ptr<asio::steady_timer> timer) {
  co_await ch->waitClosed();
  timer->cancel();
}

// Closes the channel and waits up to the graceful limit for the node to
// confirm; a node that does not answer loses the whole connection.
asio::awaitable<void> closeChannel(std::shared_ptr<sharedClient> shared,
                                   std::shared_ptr<ssh::Channel> ch) {
  auto executor = co_await asio::this_coro::executor;
  ch->close();
  auto timer = std::make_shared<asio::steady_timer>(executor, sshGracefulCloseLimit);
  asio::co_spawn(executor, noteClosed(ch, timer), asio::detached);
  // The timer is both the limit and the wake-up: noteClosed() cancels it once the channel has
  // closed. closed() decides afterwards, not how the wait ended, so a confirmation right at the
  // limit still spares the connection.
  co_await timer->async_wait(kAsTuple);
  if (!ch->closed()) shared->close();
}

}  // namespace

// Gives back this carrier's hold once, however often it is called, and does not wait for the node.
// The last carrier ends the whole connection; any other closes just its own channel, in a detached
// task that keeps client and channel alive.
Error sshCarrier::Close() {
  std::call_once(once_, [this] {
    closed_ = true;
    if (client_->release()) return;
    asio::co_spawn(executor_, closeChannel(client_, channel_), asio::detached);
  });
  return {};
}

// Harsher than Close(): the shared connection goes down with every other carrier on it. The hold
// is not given back here, so a Close() may still follow.
Error sshCarrier::Abort() {
  closed_ = true;
  client_->close();
  return {};
}

// ---- the address race

namespace {

struct Attempt {
  std::optional<tcp::socket> conn;
  std::string address;
  Error err;
};

// Shared by the race loop and its attempts, as a losing attempt can outlive the loop. There is no
// lock, so everything that touches it must run on the race's executor without overlapping.
// Cancelling wake tells the loop to look again.
struct RaceState {
  explicit RaceState(asio::any_io_executor executor) : wake(executor) {}
  asio::steady_timer wake;
  std::deque<Attempt> results;
  bool returned = false;
  bool ended = false;
};

void closeIfAny(std::optional<tcp::socket>& conn) {
  if (!conn) return;
  asio::error_code ec;
  conn->close(ec);
}

// Runs one dial and hands the result to the race, or deals with it itself if the race is over.
// Without a lifetime the dial ends with the race; with one it may go on until
// sshLoserObserveTimeout, so a slow loser reports its real failure and not a cancellation.
asio::awaitable<void> runAttempt(std::shared_ptr<RaceState> state, SSHDialFunc dial,
                                 std::string address, Context raceCtx, AddressReport report,
                                 std::optional<Context> lifetime) {
  Context ctx = raceCtx;
  CancelFunc cancel;
  EndCallback lifetimeHook;
  if (lifetime) {
    // Not ended by the race, so that a loser's outcome can still be told.
    std::tie(ctx, cancel) = WithTimeout(Context::Background(), sshLoserObserveTimeout);
    lifetimeHook = lifetime->AfterEnd(cancel);
  }
  Result<tcp::socket> r = co_await dial(ctx, address);
  Attempt a{r ? std::optional<tcp::socket>(std::move(r).value()) : std::nullopt, address,
            r.error()};
  if (state->returned) {
    closeIfAny(a.conn);
    if (!a.conn && lifetime && !lifetime->Done()) report(address, a.err);
  } else {
    state->results.push_back(std::move(a));
    state->wake.cancel();
  }
  if (lifetime) {
    lifetimeHook.Withdraw();
    cancel();
  }
}

void startAttempt(const asio::any_io_executor& executor, const std::shared_ptr<RaceState>& state,
                  const SSHDialFunc& dial, const std::string& address, const Context& raceCtx,
                  const AddressReport& report, const std::optional<Context>& lifetime) {
  asio::co_spawn(executor, runAttempt(state, dial, address, raceCtx, report, lifetime),
                 asio::detached);
}

}  // namespace

// Returns the first TCP connection of two addresses, and names the other address for a later
// retry. The alternate starts first and the head start is its own: the primary joins after
// headStart, or at once if the alternate fails sooner. With a headStart of 300 ms and an alternate
// refused after 40 ms, the primary starts at 40 ms.
asio::awaitable<Result<RacedConnection>> dialSSHAddresses(
    Context parent, SSHDialFunc dial, std::string primary, std::string alternate,
    AddressReport report, std::optional<Context> lifetime, std::chrono::milliseconds headStart) {
  if (!report) report = [](std::string_view, const Error&) {};
  if (alternate.empty() || alternate == primary) {
    Result<tcp::socket> r = co_await dial(parent, primary);
    if (!r) {
      if (!parent.Done()) report(primary, r.error());
      co_return r.error();
    }
    co_return RacedConnection{std::move(r).value(), primary, ""};
  }
  auto executor = co_await asio::this_coro::executor;
  auto [raceCtx, cancelRace] = WithCancel(parent);
  auto state = std::make_shared<RaceState>(executor);
  auto hook = onEnd(raceCtx, executor, [state] {
    state->ended = true;
    state->wake.cancel();
  });
  // A named function, not a lambda: g++ 12 miscompiles lambdas that capture
  // coroutine parameters.
  startAttempt(executor, state, dial, alternate, raceCtx, report, lifetime);
  const auto primaryAt = Clock::now() + headStart;
  bool primaryStarted = false;
  int failures = 0;
  std::optional<Result<RacedConnection>> outcome;
  while (!outcome) {
    // Tested before the results, so a connection that arrived together with the cancellation is
    // not returned but closed in the clean-up after the loop.
    if (state->ended) {
      outcome = raceCtx.Err();
    } else if (!state->results.empty()) {
      Attempt a = std::move(state->results.front());
      state->results.pop_front();
      if (a.conn && !a.err) {
        outcome = RacedConnection{std::move(*a.conn), a.address,
                                  a.address == primary ? alternate : primary};
        continue;
      }
      closeIfAny(a.conn);
      if (!parent.Done()) report(a.address, a.err);
      if (!primaryStarted) {
        primaryStarted = true;
        startAttempt(executor, state, dial, primary, raceCtx, report, lifetime);
      }
      if (++failures == 2) outcome = a.err ? a.err : ErrSSHEndpointUnavailable;
    } else if (!primaryStarted && Clock::now() >= primaryAt) {
      primaryStarted = true;
      startAttempt(executor, state, dial, primary, raceCtx, report, lifetime);
    } else {
      // With both attempts running there is no moment to wait for, so the timer never expires and
      // only a cancel wakes the loop. Nothing suspends between the checks above and this wait, so
      // on one executor no wake-up is lost.
      state->wake.expires_at(primaryStarted ? Clock::time_point::max() : primaryAt);
      co_await state->wake.async_wait(kAsTuple);
    }
  }
  state->returned = true;
  // Results offered but not taken: the attempts act as if the race had
  // returned first.
  for (Attempt& a : state->results) {
    closeIfAny(a.conn);
    if (!a.conn && lifetime && !lifetime->Done()) report(a.address, a.err);
  }
  state->results.clear();
  // Withdrawn before cancelRace(), which would otherwise set off the hook. cancelRace() then stops
  // a losing dial, unless a lifetime has detached it from the race.
  hook.Withdraw();
  cancelRace();
  co_return std::move(*outcome);
}

// ---- the login

VersionWatch::VersionWatch(const SSHConfig& cfg, const tcp::socket& raw) {
  if (cfg.DialContext && cfg.DialContext->notSshReporter)
    report_ = cfg.DialContext->notSshReporter(raw);
}

void VersionWatch::watch(ssh::ClientConfig& config) const {
  config.transport.onServerVersion = [spoke = spoke_] { spoke->store(true); };
}

// Reports an endpoint that accepted TCP but sent no SSH version before the login failed. A set-up
// the caller cancelled proves nothing and is skipped, while one that hit its deadline counts,
// since the endpoint stayed silent all that time.
void VersionWatch::failed(const Context& setup) const {
  if (!report_ || spoke_->load()) return;
  if (setup.Done() && !setup.Err().Is(ErrDeadlineExceeded())) return;
  report_();
}

ssh::ClientConfig sshClientConfig(const SSHConfig& cfg, bool pipelined) {
  ssh::ClientConfig c;
  const ssh::SupportedAlgorithms supported = ssh::supportedAlgorithms();
  c.transport.kexAlgorithms = supported.kex;
  c.transport.ciphers = supported.ciphers;
  for (const auto& m : supported.macs)
    if (m != "hmac-sha1") c.transport.macs.push_back(m);
  c.transport.hostKeyAlgorithms =
      cfg.HostKeyAlgorithms.empty() ? supported.hostKey : cfg.HostKeyAlgorithms;
  c.transport.hostKeyCallback = cfg.HostKeyCallback;
  c.auth.user = cfg.User;
  c.auth.methods = {ssh::publicKeyMethod({cfg.Signer})};
  if (pipelined) {
    ssh_ext::usePipelinedPublicKey(c, cfg.Signer);
    // A carrier's first step after the login is its session channel.
    c.sessionWithLogin = true;
  }
  return c;
}

namespace {

// The budget of one login: when it ends, the TCP connection is shut down
// (through a duplicate of its descriptor, which stays valid however the
// client closes its own) and then the SSH connection closed.
struct Budget {
  int fd = -1;
  std::shared_ptr<ssh::Connection> conn;
  bool fired = false;
  ~Budget() {
    if (fd >= 0) ::close(fd);
  }
  void fire() {
    fired = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (conn) conn->transport().close();
  }
};

// A budget armed over `raw` under `parent`; disarm() tells whether it ran out.
struct ArmedBudget {
  std::shared_ptr<Budget> state = std::make_shared<Budget>();
  CancelFunc cancel;
  executorHook closer;

  // Must be built while raw still owns its descriptor, before the socket is moved into the login.
  // The time allowed is also capped by parent.
  ArmedBudget(const Context& parent, std::chrono::milliseconds budget, tcp::socket& raw) {
    state->fd = ::dup(raw.native_handle());
    Context ctx;
    std::tie(ctx, cancel) = WithTimeout(parent, budget);
    closer = onEnd(ctx, raw.get_executor(), [s = state] { s->fire(); });
  }
  bool disarm() {
    // Comes before cancel(), which would otherwise end the context with the callback still armed
    // and shut down a connection that was in time.
    const bool ranOut = !closer.Withdraw();
    cancel();
    // The duplicate must not outlive the set-up: it would keep the TCP
    // connection open after the client closes its own descriptor. When the
    // budget ran out, the posted fire() still needs it; the Budget closes
    // it once that is done.
    if (!ranOut && state->fd >= 0) {
      ::close(state->fd);
      // Reset so that ~Budget() does not close the number again, when it may already belong to
      // another descriptor.
      state->fd = -1;
    }
    return ranOut;
  }
};

// Whether a failed login with the pipelined request sent means the node
// turned the pipelined login away: it refused the key, sent DISCONNECT or
// closed the connection. A budget that ran out, or a failure before the
// request left, says nothing about pipelining.
bool nodeRefusedPipelining(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const ssh::Error& x) {
    return x.kind() == ssh::ErrorKind::kAuth || x.kind() == ssh::ErrorKind::kDisconnect ||
           x.kind() == ssh::ErrorKind::kClosed;
  } catch (...) {
  }
  return false;
}

struct LoginOutcome {
  std::shared_ptr<ssh::Connection> conn;
  Error err;
};

asio::awaitable<LoginOutcome> loginUnder(Context setup, std::shared_ptr<Budget> budget,
                                         tcp::socket raw, std::string address,
                                         const SSHConfig& cfg, bool pipelining) {
  const bool pipelined = pipelining && cfg.PipelinedAuth && !pipelinedAuthRefused();
  ssh::ClientConfig config = sshClientConfig(cfg, pipelined);
  const VersionWatch version(cfg, raw);
  version.watch(config);
  // Taken before config is moved into connect(). It is null for a plain login, so such a login
  // cannot set the refusal flag.
  auto hook = std::dynamic_pointer_cast<ssh_ext::PipelinedPublicKeyAuth>(config.auth.hook);
  std::exception_ptr failure;
  try {
    auto conn = co_await ssh::Connection::connect(std::move(raw), std::move(config), address);
    co_return LoginOutcome{conn, {}};
  } catch (...) {
    failure = std::current_exception();
  }
  version.failed(setup);
  // The budget's own shutdown can look like a connection closed by the node, hence the test of
  // fired. Without it one slow login could switch pipelining off for the whole process.
  if (hook && hook->sent() && !budget->fired && nodeRefusedPipelining(failure))
    gPipelinedAuthRefused.store(true);
  if (budget->fired) co_return LoginOutcome{nullptr, ErrDeadlineExceeded()};
  co_return LoginOutcome{nullptr, errorFrom(failure)};
}

}  // namespace

bool loginRefusedPipelining(std::exception_ptr e) {
  return nodeRefusedPipelining(e);
}

asio::awaitable<Result<std::shared_ptr<sharedClient>>> sshLogin(Context ctx, tcp::socket raw,
                                                                std::string address,
                                                                const SSHConfig& cfg,
                                                                bool pipelining,
                                                                std::chrono::milliseconds budget) {
  ArmedBudget armed(ctx, budget, raw);
  LoginOutcome out =
      co_await loginUnder(ctx, armed.state, std::move(raw), address, cfg, pipelining);
  const bool ranOut = armed.disarm();
  if (out.err) co_return out.err;
  // A login can succeed just as the time runs out. Budget::conn is not set on this path, so the
  // connection has to be closed here.
  if (ranOut) {
    out.conn->transport().close();
    co_return ErrDeadlineExceeded();
  }
  co_return std::make_shared<sharedClient>(out.conn);
}

// ---- channels

namespace {

// A session channel set up as a carrier wants it: the node has nothing to
// ask of a carrier, so every request it sends is refused, and its stderr is
// thrown away.
asio::awaitable<Result<std::shared_ptr<ssh::Channel>>> openCarrierChannel(ssh::Connection& client) {
  std::shared_ptr<ssh::Channel> ch;
  std::exception_ptr failure;
  try {
    ch = co_await client.openSession();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return errorFrom(failure);
  ch->requestHandler = [](const ssh::ChannelRequest&) { return false; };
  ch->discardStderr();
  co_return ch;
}

// The subsystem asked for without waiting for its answer, so that what
// the carrier sends first (the session's Hello) leaves with the request.
asio::awaitable<Result<std::shared_ptr<ssh::Channel>>> openSubsystemAhead(ssh::Connection& client) {
  auto ch = co_await openCarrierChannel(client);
  if (!ch) co_return ch;
  try {
    ch.value()->sendRequestAhead("subsystem", ssh::Writer().string(kOrvixSubsystem).bytes());
  } catch (...) {
    co_return ErrSSHSubsystemUnavailable;
  }
  co_return ch;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<ssh::Channel>>> openSubsystem(ssh::Connection& client) {
  auto opened = co_await openCarrierChannel(client);
  if (!opened) co_return opened;
  std::shared_ptr<ssh::Channel> ch = std::move(opened).value();
  bool accepted = false;
  try {
    accepted = co_await ch->subsystem(kOrvixSubsystem);
  } catch (...) {
  }
  if (!accepted) {
    ch->close();
    co_return ErrSSHSubsystemUnavailable;
  }
  co_return ch;
}

// Opens one channel and, given a starter, runs it on the new carrier. With retry there are up to
// sshChannelRetries + 1 attempts and a growing pause: none before the first, one step before the
// second, two before the third. Without retry there is one attempt.
asio::awaitable<Result<std::shared_ptr<sshCarrier>>> openCarrier(
    Context ctx, std::shared_ptr<sharedClient> shared, const CarrierStarter& start, bool retry) {
  // With a starter, its first words go with the subsystem request: a round
  // trip less. A refused subsystem then shows as a start that failed on a
  // refused channel.
  for (int k = 0;; ++k) {
    if (k > 0) {
      auto ended = Signal::whenDone(co_await asio::this_coro::executor, ctx);
      const Clock::duration pause = k * sshChannelRetryStep;
      if (const auto awaited = co_await sleepFor(*ended, pause); awaited) co_return ctx.Err();
    }
    const bool more = retry && k < sshChannelRetries;
    // Each wait a statement of its own: g++ 12 breaks a co_await inside ?:.
    std::optional<Result<std::shared_ptr<ssh::Channel>>> opened;
    if (start) {
      opened.emplace(co_await openSubsystemAhead(*shared->client()));
    } else {
      opened.emplace(co_await openSubsystem(*shared->client()));
    }
    Result<std::shared_ptr<ssh::Channel>>& ch = *opened;
    if (!ch) {
      if (more) continue;
      co_return ch.error();
    }
    std::shared_ptr<ssh::Channel> channel = std::move(ch).value();
    // This hold belongs to the carrier made next, whose constructor takes none. The carrier's
    // Close() gives it back, also when the starter fails.
    shared->hold();
    auto carrier = std::make_shared<sshCarrier>(shared, channel);
    if (!start) co_return carrier;
    Error e = co_await start(ctx, carrier);
    if (!e) co_return carrier;
    carrier->Close();
    // Only a refused subsystem is tried again. Otherwise the starter failed for a reason of its
    // own, and its error is returned at once.
    if (!channel->requestRefused()) co_return e;
    if (!more) co_return ErrSSHSubsystemUnavailable;
  }
}

// ---- the whole set-up

namespace {

asio::awaitable<void> openInBackground(Context ctx, std::shared_ptr<sharedClient> shared,
                                       CarrierDial dial) {
  // Starts at 1 because sshHandshake() has already opened channel 0. Channels are opened one by
  // one, and the first failure ends the task quietly, leaving the caller with fewer sessions.
  for (int i = 1; i < dial.channels; ++i) {
    if (ctx.Done()) co_return;
    auto c = co_await openCarrier(ctx, shared, dial.start, true);
    if (!c) co_return;
    dial.more(std::move(c).value());
  }
}

using Carriers = std::vector<std::shared_ptr<sshCarrier>>;

// Outcomes go to the caller's callback only while the caller's context lives.
struct CallerReport {
  Context caller;
  AddressReport fn;
  void operator()(std::string_view address, const Error& err) const {
    if (!caller.Done()) fn(address, err);
  }
};

// Logs in on raw and opens channels, all under one budget. The first channel decides: if it fails,
// so does the handshake, while a later failure just leaves fewer carriers. A result that comes
// after the budget ran out is discarded.
asio::awaitable<Result<Carriers>> sshHandshake(Context ctx, Context setup, tcp::socket raw,
                                               std::string address, const SSHConfig& cfg,
                                               const CarrierDial& dial,
                                               std::chrono::milliseconds budget) {
  auto executor = co_await asio::this_coro::executor;
  ArmedBudget armed(setup, budget, raw);
  LoginOutcome login =
      co_await loginUnder(setup, armed.state, std::move(raw), address, cfg, true);
  if (login.err) {
    armed.disarm();
    co_return login.err;
  }
  // From here fire() can also close the SSH connection, which is what ends the channel waits
  // below: they are given ctx, not setup.
  armed.state->conn = login.conn;
  auto shared = std::make_shared<sharedClient>(login.conn);
  // Must come before the first openCarrier(): MakeResumeGroup puts the resume dialer into the
  // options that every session start copies.
  if (dial.connected) dial.connected(shared);
  Carriers carriers;
  // With a sink the call returns after one channel. For channels = 4 that is 1 here and 3 in
  // openInBackground(); without a sink all 4 are tried here.
  const int wanted = dial.more ? 1 : dial.channels;
  Error firstError;
  for (int i = 0; i < wanted; ++i) {
    auto c = co_await openCarrier(ctx, shared, dial.start, i > 0);
    if (!c) {
      if (i == 0) firstError = c.error();
      break;
    }
    carriers.push_back(std::move(c).value());
  }
  const bool ranOut = armed.disarm();
  if (firstError) {
    shared->close();
    co_return ranOut ? ErrDeadlineExceeded() : firstError;
  }
  if (ranOut) {
    // Fails the sessions already started on the late connection and empties their list, so that a
    // second address begins with none.
    if (dial.abandon) dial.abandon();
    shared->close();
    co_return ErrDeadlineExceeded();
  }
  // Spawned only after disarm(), so the budget cannot close the connection under the background
  // channels.
  if (dial.more && dial.channels > 1)
    asio::co_spawn(executor, openInBackground(ctx, shared, dial), asio::detached);
  co_return carriers;
}

}  // namespace

// The settings of one set-up, kept off the coroutine's parameter list: g++ 12
// miscopies aggregates passed by value into a coroutine frame.
struct CarrierSetup {
  SSHConfig cfg;
  CarrierDial dial;
};

// The shared pointer keeps cfg and dial alive for the whole coroutine, as the handshakes below
// take them by reference.
asio::awaitable<Result<Carriers>> dialCarriers(Context ctx,
                                               std::shared_ptr<CarrierSetup> setupArgs) {
  const SSHConfig& cfg = setupArgs->cfg;
  CarrierDial& dial = setupArgs->dial;
  if (!cfg.Signer || !cfg.HostKeyCallback || cfg.User.empty()) co_return ErrSSHTrustMissing;
  SSHDialFunc dialer = cfg.DialContext ? cfg.DialContext->dial : SSHDialFunc(defaultSSHDial);
  dial.channels = std::max(dial.channels, 1);
  std::string host, port;
  if (SplitHostPort(cfg.Address, host, port)) host = cfg.Address;
  // The set-up's own time starts once the node has room for its login.
  const auto place = co_await LoginGate::Take(ctx, host);
  if (!place) co_return ctx.Err();
  auto [setup, cancelSetup] = WithTimeout(ctx, sshSetupTimeout);
  AddressReport report;
  if (cfg.AddressResult) report = CallerReport{ctx, cfg.AddressResult};
  std::optional<Context> lifetime;
  if (cfg.AddressResult) lifetime = ctx;
  auto raced =
      co_await dialSSHAddresses(setup, dialer, cfg.Address, cfg.AlternateAddress, report, lifetime);
  if (!raced) {
    cancelSetup();
    co_return raced.error();
  }
  RacedConnection race = std::move(raced).value();
  // The first handshake gets the shorter budget only when another address remains, to leave time
  // for that one. The second asks for the whole time but is still capped by what is left of setup.
  const std::chrono::milliseconds budget =
      race.other.empty() ? sshSetupTimeout : sshFirstHandshakeBudget;
  const std::chrono::milliseconds whole = sshSetupTimeout;
  auto first =
      co_await sshHandshake(ctx, setup, std::move(race.conn), race.address, cfg, dial, budget);
  if (report) report(race.address, first ? Error() : first.error());
  if (first || race.other.empty() || setup.Done()) {
    cancelSetup();
    co_return first;
  }
  Result<tcp::socket> again = co_await dialer(setup, race.other);
  if (!again) {
    if (report) report(race.other, again.error());
    cancelSetup();
    co_return first.error();
  }
  auto second =
      co_await sshHandshake(ctx, setup, std::move(again).value(), race.other, cfg, dial, whole);
  if (report) report(race.other, second ? Error() : second.error());
  cancelSetup();
  if (second) co_return second;
  co_return first.error();
}

asio::awaitable<Result<Carriers>> dialSSHCarriers(Context ctx, SSHConfig cfg, CarrierDial dial) {
  return dialCarriers(std::move(ctx), std::make_shared<CarrierSetup>(
                                          CarrierSetup{std::move(cfg), std::move(dial)}));
}

// ---- resume over SSH

asio::awaitable<Result<CarrierPtr>> resumeSSHGroup::dial(Context ctx, Limits l) {
  return dialOne(std::move(ctx), std::make_shared<const Limits>(std::move(l)));
}

// Lets one resume dial through at a time, since dialLocked() reads and replaces shared_ across
// waits. A woken caller tests busy_ again, because one fire() can wake several and only the first
// to run gets in.
asio::awaitable<Result<CarrierPtr>> resumeSSHGroup::dialOne(Context ctx,
                                                            std::shared_ptr<const Limits> l) {
  auto executor = co_await asio::this_coro::executor;
  while (busy_) {
    auto wait = free_;
    co_await waitAny(std::nullopt, wait.get());
  }
  busy_ = true;
  free_ = Signal::make(executor);
  auto r = co_await dialLocked(std::move(ctx), *l);
  busy_ = false;
  free_->fire();
  co_return r;
}

asio::awaitable<Result<CarrierPtr>> resumeSSHGroup::dialLocked(Context parent, const Limits& l) {
  auto executor = co_await asio::this_coro::executor;
  auto [ctx, cancel] = WithTimeout(parent, sshSetupTimeout);
  if (shared_ && shared_->closed()) shared_.reset();
  if (!shared_) {
    SSHDialFunc dialer = cfg_.DialContext ? cfg_.DialContext->dial : SSHDialFunc(defaultSSHDial);
    AddressReport report;
    if (cfg_.AddressResult) report = cfg_.AddressResult;
    const std::optional<Context> noLifetime;
    auto raced = co_await dialSSHAddresses(ctx, dialer, cfg_.Address, cfg_.AlternateAddress, report,
                                           noLifetime);
    if (!raced) {
      cancel();
      co_return raced.error();
    }
    const std::chrono::milliseconds budget = sshSetupTimeout;
    auto login = co_await sshLogin(ctx, std::move(raced.value().conn), raced.value().address, cfg_,
                                   false, budget);
    if (!login) {
      cancel();
      co_return login.error();
    }
    shared_ = login.value();
  }
  auto shared = shared_;
  // openSubsystem() and resumeHandshake() are given no context, so closing the connection is how
  // the timeout or the parent's end reaches them.
  auto closer = onEnd(ctx, executor, [shared] { shared->close(); });
  auto ch = co_await openSubsystem(*shared->client());
  if (!ch) {
    closer.Withdraw();
    cancel();
    shared->close();
    co_return ch.error();
  }
  shared->hold();
  auto carrier = std::make_shared<sshCarrier>(shared, std::move(ch).value());
  Error err = co_await resumeHandshake(*carrier, l);
  const bool ranOut = !closer.Withdraw();
  cancel();
  // A handshake that succeeds just as time ends still fails, since the posted close is on its way.
  // The closed connection stays in shared_ until the next dial drops it and logs in again.
  if (err || ranOut) {
    shared->close();
    co_return ranOut ? ErrDeadlineExceeded() : err;
  }
  co_return CarrierPtr(carrier);
}

// ---- sessions on the carriers

namespace {

// What one set-up call shares between its session starts.
struct SessionPlan {
  // Not guarded by mu: MakeResumeGroup changes it before the first session start on a connection,
  // and the starts only copy it.
  Options options;
  std::mutex mu;
  std::vector<SessionPtr> started;
  std::function<void(SessionPtr)> more;
};

asio::awaitable<Error> startSession(std::shared_ptr<SessionPlan> plan, Context ctx,
                                    std::shared_ptr<sshCarrier> carrier) {
  Options options = plan->options;
  auto s = co_await newSession(ctx, carrier, options);
  if (!s) co_return s.error();
  std::lock_guard lock(plan->mu);
  plan->started.push_back(std::move(s).value());
  co_return Error{};
}

struct StartSession {
  std::shared_ptr<SessionPlan> plan;
  asio::awaitable<Error> operator()(Context ctx, std::shared_ptr<sshCarrier> carrier) const {
    return startSession(plan, std::move(ctx), std::move(carrier));
  }
};

// Later sessions go to the sink, not to the list.
struct HandOn {
  std::shared_ptr<SessionPlan> plan;
  void operator()(std::shared_ptr<sshCarrier>) const {
    SessionPtr s;
    {
      std::lock_guard lock(plan->mu);
      // The newest entry belongs to this carrier, because openInBackground() calls the sink
      // straight after each start and before the next. The first session stays in the list for
      // dialSessions() to return.
      s = plan->started.back();
      plan->started.pop_back();
    }
    plan->more(std::move(s));
  }
};

struct FailStarted {
  std::shared_ptr<SessionPlan> plan;
  void operator()() const {
    std::vector<SessionPtr> started;
    {
      std::lock_guard lock(plan->mu);
      // Swapped out under the lock and failed outside it, so mu is not held while the sessions
      // shut down.
      started.swap(plan->started);
    }
    for (auto& s : started) s->failWithClose(ErrClosed, true);
  }
};

struct MakeResumeGroup {
  std::shared_ptr<SessionPlan> plan;
  SSHConfig cfg;
  // Runs once per successful login. If the first address fails after its login and the second gets
  // in, the new group replaces the one tied to the closed connection.
  void operator()(const std::shared_ptr<sharedClient>& shared) const {
    if (!plan->options.Resume) return;
    plan->options.resumeDial = ResumeGroupDial{std::make_shared<resumeSSHGroup>(cfg, shared)};
  }
};

asio::awaitable<Result<std::vector<SessionPtr>>> dialSessions(
    Context ctx, std::shared_ptr<SessionPlan> plan, std::shared_ptr<const SSHConfig> cfgArg,
    int channels) {
  const SSHConfig& cfg = *cfgArg;
  CarrierDial dial;
  dial.channels = channels;
  dial.start = StartSession{plan};
  // Left empty without a sink, because sshHandshake() takes a set dial.more as the sign to return
  // after one channel.
  if (plan->more) dial.more = HandOn{plan};
  dial.abandon = FailStarted{plan};
  dial.connected = MakeResumeGroup{plan, cfg};
  auto carriers = co_await dialSSHCarriers(ctx, cfg, std::move(dial));
  if (!carriers) co_return carriers.error();
  std::lock_guard lock(plan->mu);
  co_return plan->started;
}

// Not a coroutine: the aggregates go to the heap before any frame is made.
asio::awaitable<Result<std::vector<SessionPtr>>> dialSSHChannels(
    Context ctx, SSHConfig cfg, Options o, int channels, std::function<void(SessionPtr)> more) {
  auto plan = std::make_shared<SessionPlan>();
  plan->options = std::move(o);
  plan->more = std::move(more);
  return dialSessions(std::move(ctx), std::move(plan),
                      std::make_shared<const SSHConfig>(std::move(cfg)), channels);
}

}  // namespace

asio::awaitable<Result<std::vector<SessionPtr>>> DialSSHChannels(Context ctx, SSHConfig cfg,
                                                                 Options o, int channels) {
  return dialSSHChannels(std::move(ctx), std::move(cfg), std::move(o), channels, {});
}

// Returns with the first session. For 4 channels, up to 3 more are handed to the callback from the
// background while ctx lives. An empty callback makes this the same as DialSSHChannels().
asio::awaitable<Result<std::vector<SessionPtr>>> DialSSHChannelsEarly(
    Context ctx, SSHConfig cfg, Options o, int channels, std::function<void(SessionPtr)> more) {
  return dialSSHChannels(std::move(ctx), std::move(cfg), std::move(o), channels, std::move(more));
}

}  // namespace orvix::protocol
