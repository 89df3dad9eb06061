#include "core/protocol/orvix2/ssh_carrier.h"

#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

#include "core/protocol/endpoint.h"
#include "core/protocol/login_gate.h"
#include "core/protocol/orvix2/errors.h"
#include "core/protocol/orvix2/frame.h"
#include "core/protocol/orvix2/tcp_bytes.h"
#include "core/ssh_ext/pipelined_auth.h"
#include "platform/ssh/awaitable.h"
#include "platform/ssh/error.h"

namespace orvix::orvix2 {

const Error ErrSSHTrust = Error::New("orvix2: SSH requires explicit device and host trust");
const Error ErrSSHEndpointUnavailable = Error::New("orvix2: SSH endpoint unavailable");

namespace {

using ssh::kAsTuple;
using Clock = protocol::Clock;

std::mutex hookMu;
ConfigureSSHHook& configureHook() {
  static ConfigureSSHHook* hook = new ConfigureSSHHook;
  return *hook;
}

Error errorFrom(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return Error::New(x.what());
  } catch (...) {
    return Error::New("ssh: unknown failure");
  }
}

// A failure of the byte stream itself (reset, end of stream), as opposed to
// an answer of the node (a refused key or host key, a refused channel or
// exec, a disconnect).
bool transportFailure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const ssh::Error& x) {
    return x.kind() == ssh::ErrorKind::kClosed;
  } catch (const std::system_error&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Whether anything at all came from the node on this connection. The
// kernel counts a FIN as one byte received: a node that closed at once,
// before its greeting, said nothing.
bool nodeAnswered(int fd) {
  const std::optional<uint64_t> n = tcpBytesReceived(fd);
  return !n || *n > 1;
}

bool passed(Clock::time_point deadline) {
  return deadline != Clock::time_point{} && Clock::now() >= deadline;
}

bool splitPort(std::string_view address, std::string& port) {
  std::string host;
  return !protocol::SplitHostPort(address, host, port);
}

}  // namespace

bool portAllowed(std::string_view address) {
  std::string port;
  if (!splitPort(address, port) || port.empty()) return false;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size()) return false;
  return n >= 1 && n <= 65535 && std::to_string(n) == port;
}

bool sameCarrierPorts(std::string_view primary, std::string_view alternate) {
  if (alternate.empty()) return true;
  std::string a, b;
  return splitPort(primary, a) && splitPort(alternate, b) && a == b;
}

void setConfigureSSH(ConfigureSSHHook hook) {
  std::lock_guard lock(hookMu);
  configureHook() = std::move(hook);
}

// ---- the carrier

SSHCarrier::SSHCarrier(std::shared_ptr<ssh::Connection> client,
                       std::shared_ptr<ssh::Channel> channel, std::function<void()> markStalled,
                       std::chrono::milliseconds statusWait,
                       std::shared_ptr<carrierThread> thread)
    : hold_(std::move(thread)),
      client_(std::move(client)),
      channel_(std::move(channel)),
      executor_(client_->transport().executor()),
      raw_(client_->transport().socket().native_handle()),
      markStalled_(std::move(markStalled)),
      statusWait_(statusWait),
      statusWake_(executor_),
      waitedSignal_(protocol::Signal::make(executor_)) {}

SSHCarrier::~SSHCarrier() {
  Close();
}

Error SSHCarrier::Close() {
  std::call_once(once_, [this] {
    closed_ = true;
    // Closing the TCP connection ends the SSH connection and the channel.
    asio::post(executor_, [c = client_] { c->transport().close(); });
  });
  return {};
}

void SSHCarrier::MarkStalled() {
  if (markStalled_) markStalled_();
}

void SSHCarrier::putStatus(uint32_t code) {
  if (queued_ || queueClosed_) return;
  queued_ = code;
  statusWake_.cancel();
}

void SSHCarrier::statusEnded() {
  queueClosed_ = true;
  statusWake_.cancel();
}

asio::awaitable<Error> SSHCarrier::exitError() {
  if (!got_) {
    got_ = true;
    const auto deadline = Clock::now() + statusWait_;
    while (!queued_ && !queueClosed_ && Clock::now() < deadline) {
      statusWake_.expires_at(deadline);
      co_await statusWake_.async_wait(kAsTuple);
    }
    if (queued_) code_ = *queued_;
    waited_ = true;
    waitedSignal_->fire();
  }
  while (!waited_) co_await protocol::waitAny(std::nullopt, waitedSignal_.get());
  if (code_ == exitNoSlot) co_return errNoSlot;
  if (code_ == exitUnsupported) co_return ErrUnsupported;
  co_return Error{};
}

Error SSHCarrier::failure(std::exception_ptr e) const {
  if (closed_) return protocol::ErrClosed;
  return errorFrom(e);
}

namespace {
// A named type, since g++ 12 miscompiles lambdas that capture coroutine
// parameters (`this` among them).
struct closeOnAbandon {
  SSHCarrier* carrier;
  void operator()() const { carrier->Close(); }
};
}  // namespace

asio::awaitable<Result<size_t>> SSHCarrier::Read(std::span<uint8_t> buffer) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  if (here == executor_) co_return co_await readHere(buffer);
  auto task = readHere(buffer);
  const closeOnAbandon abandon{this};
  co_return co_await runOnExecutor(executor_, std::move(task), abandon);
}

asio::awaitable<Result<size_t>> SSHCarrier::readHere(std::span<uint8_t> buffer) {
  if (closed_) co_return protocol::ErrClosed;
  if (passed(readDeadline_)) co_return protocol::ErrTimeout;
  std::exception_ptr error;
  try {
    const size_t n = co_await channel_->read(buffer);
    if (n > 0) co_return n;
  } catch (...) {
    error = std::current_exception();
  }
  co_return co_await readEnd(error);
}

asio::awaitable<Result<size_t>> SSHCarrier::ReadShared(std::vector<protocol::SharedBytes>& out) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  if (here == executor_) co_return co_await readSharedHere(out);
  auto task = readSharedHere(out);
  const closeOnAbandon abandon{this};
  co_return co_await runOnExecutor(executor_, std::move(task), abandon);
}

asio::awaitable<Result<size_t>> SSHCarrier::readSharedHere(
    std::vector<protocol::SharedBytes>& out) {
  if (closed_) co_return protocol::ErrClosed;
  if (passed(readDeadline_)) co_return protocol::ErrTimeout;
  std::exception_ptr error;
  try {
    std::vector<ssh::PacketBytes> views;
    const size_t n = co_await channel_->readShared(views);
    for (auto& v : views) out.emplace_back(std::move(v.packet), v.bytes);
    if (n > 0) co_return n;
  } catch (...) {
    error = std::current_exception();
  }
  co_return co_await readEnd(error);
}

asio::awaitable<Error> SSHCarrier::readEnd(std::exception_ptr error) {
  if (error) co_return failure(error);
  if (closed_) co_return protocol::ErrClosed;
  if (Error exit = co_await exitError()) co_return exit;
  co_return protocol::ErrEOF;
}

asio::awaitable<Error> SSHCarrier::Write(std::span<const uint8_t> bytes) {
  const std::span<const uint8_t> one[] = {bytes};
  co_return co_await WriteGather(one);
}

asio::awaitable<Error> SSHCarrier::WriteGather(std::span<const std::span<const uint8_t>> pieces) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  if (here == executor_) co_return co_await writeHere(pieces);
  auto task = writeHere(pieces);
  const closeOnAbandon abandon{this};
  co_return co_await runOnExecutor(executor_, std::move(task), abandon);
}

asio::awaitable<Error> SSHCarrier::WriteGatherTracked(
    std::span<const std::span<const uint8_t>> pieces, const WriteProgress& taken) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  if (here == executor_) co_return co_await writeHere(pieces, &taken);
  auto task = writeHere(pieces, &taken);
  const closeOnAbandon abandon{this};
  co_return co_await runOnExecutor(executor_, std::move(task), abandon);
}

asio::awaitable<Error> SSHCarrier::writeHere(std::span<const std::span<const uint8_t>> pieces,
                                             const WriteProgress* taken) {
  if (closed_) co_return protocol::ErrClosed;
  if (passed(writeDeadline_)) co_return protocol::ErrTimeout;
  std::exception_ptr error;
  try {
    co_await channel_->writeGather(pieces, taken);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return Error{};
  const Error err = failure(error);
  if (closed_) co_return err;
  if (Error exit = co_await exitError()) co_return exit;
  co_return err;
}

// ---- the dial

namespace {

// Reads the channel's requests for the carrier's exit status; ends with the
// channel.
asio::awaitable<void> readRequests(std::shared_ptr<ssh::Channel> ch,
                                   std::weak_ptr<SSHCarrier> carrier) {
  while (true) {
    std::optional<ssh::ChannelRequest> r;
    try {
      r = co_await ch->nextRequest();
    } catch (...) {
    }
    auto c = carrier.lock();
    if (!r) {
      if (c) c->statusEnded();
      co_return;
    }
    if (c && r->type == "exit-status" && r->data.size() >= 4) c->putStatus(getU32(r->data.data()));
  }
}

// The SSH stage's watcher: when the stage runs out of time (or the caller's
// context ends) it shuts the raw connection down through a duplicate of its
// descriptor, which also keeps the socket readable for the verdict after
// the client has closed its own.
struct stageWatch {
  int fd = -1;
  std::atomic<bool> fired{false};
  std::atomic<bool> timedOut{false};
  // Only once the watcher can no longer run.
  void closeFd() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~stageWatch() { closeFd(); }
};

// The watcher itself: a named type, since g++ 12 miscompiles lambdas that
// capture coroutine parameters.
struct fireStage {
  std::shared_ptr<stageWatch> watch;
  Context caller;
  void operator()() const {
    watch->timedOut = !caller.Done();
    watch->fired = true;
    if (watch->fd >= 0) ::shutdown(watch->fd, SHUT_RDWR);
  }
};

bool pipelinedSent(const std::shared_ptr<orvix::ssh_ext::PipelinedPublicKeyAuth>& hook) {
  return hook && hook->sent();
}

struct DialArgs {
  protocol::SSHConfig cfg;
  sshDialTimes times;
  std::shared_ptr<carrierThread> thread;
};

asio::awaitable<Result<SSHCarrierPtr>> dialSSH(Context ctx, std::shared_ptr<DialArgs> args) {
  const protocol::SSHConfig& cfg = args->cfg;
  const sshDialTimes& times = args->times;
  if (!cfg.Signer || !cfg.HostKeyCallback || cfg.User.empty()) co_return ErrSSHTrust;
  if (!portAllowed(cfg.Address) ||
      (!cfg.AlternateAddress.empty() && !portAllowed(cfg.AlternateAddress)) ||
      !sameCarrierPorts(cfg.Address, cfg.AlternateAddress)) {
    co_return Error::FromCode(Code::PolicyDenied);
  }
  auto executor = co_await asio::this_coro::executor;
  protocol::SSHDialFunc dialer =
      cfg.DialContext ? cfg.DialContext->dial : protocol::SSHDialFunc(protocol::defaultSSHDial);
  // The node's room for logins is shared with the v1 carriers' set-ups (a
  // hybrid start dials both at once); the dial's own times start once it has room.
  std::string host, port;
  if (protocol::SplitHostPort(cfg.Address, host, port)) host = cfg.Address;
  const auto place = co_await protocol::LoginGate::Take(ctx, host);
  if (!place) co_return ctx.Err();

  auto [dialCtx, cancelDial] = WithTimeout(ctx, times.dialing);
  auto raced = co_await protocol::dialSSHAddresses(dialCtx, dialer, cfg.Address,
                                                   cfg.AlternateAddress, {}, std::nullopt);
  cancelDial();
  if (!raced) {
    if (raced.error() == protocol::ErrSSHEndpointUnavailable) co_return ErrSSHEndpointUnavailable;
    co_return raced.error();
  }
  tcp::socket raw = std::move(raced.value().conn);
  const std::string address = raced.value().address;

  std::function<void()> markStalled = [] {};
  if (cfg.DialContext && cfg.DialContext->stallReporter)
    markStalled = cfg.DialContext->stallReporter(raw);
  auto watch = std::make_shared<stageWatch>();
  watch->fd = ::dup(raw.native_handle());
  // The absolute I/O deadline and the stage's limit both end the stage by
  // closing the connection; the earlier one is the one that counts.
  auto [stageCtx, cancelStage] = WithTimeout(ctx, std::min(times.stage, times.ioDeadline));
  std::shared_ptr<ssh::Connection> conn;
  auto hook = stageCtx.AfterEnd(fireStage{watch, ctx});

  ssh::ClientConfig config = protocol::sshClientConfig(cfg, false);
  const protocol::VersionWatch version(cfg, raw);
  version.watch(config);
  SSHResultCallback told;
  {
    std::lock_guard lock(hookMu);
    if (configureHook()) told = configureHook()(config, cfg);
  }

  auto loginHook =
      std::dynamic_pointer_cast<orvix::ssh_ext::PipelinedPublicKeyAuth>(config.auth.hook);
  std::exception_ptr failure;
  Error refused;
  std::shared_ptr<ssh::Channel> ch;
  SSHCarrierPtr carrier;
  try {
    conn = co_await ssh::Connection::connect(std::move(raw), std::move(config), address);
  } catch (...) {
    failure = std::current_exception();
    version.failed(stageCtx);
  }
  if (told) {
    // The hook learns of a refusal of the pipelined login only when the
    // node answered it so, never from a time-out on a lossy path.
    const bool refusedLogin = failure && !watch->fired && conn == nullptr &&
                              pipelinedSent(loginHook) && protocol::loginRefusedPipelining(failure);
    told(!failure ? Error()
         : refusedLogin
             ? Error::Wrap(ErrPipelinedRefused.message() + ": " + errorFrom(failure).message(),
                           ErrPipelinedRefused)
             : errorFrom(failure));
  }
  if (!failure) {
    try {
      ch = co_await conn->openSession();
      ch->requestHandler = [](const ssh::ChannelRequest&) { return false; };
      ch->discardStderr();
      carrier =
          std::make_shared<SSHCarrier>(conn, ch, markStalled, times.statusWait, args->thread);
      asio::co_spawn(executor, readRequests(ch, carrier), asio::detached);
      if (const auto awaited = co_await ch->exec(kExecCommand); !awaited) refused = ErrUnsupported;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  const bool ranOut = !hook.Withdraw() || watch->fired;
  cancelStage();
  if (!failure && !refused && !ranOut) {
    watch->closeFd();
    co_return carrier;
  }

  // The stage failed. Only a time-out, or a connection that failed before
  // the node said anything, tells that the port does not get through.
  const bool mark =
      ranOut ? watch->timedOut.load()
             : !ctx.Done() && failure && transportFailure(failure) && !nodeAnswered(watch->fd);
  watch->closeFd();
  if (mark) markStalled();
  if (carrier) {
    carrier->Close();
  } else if (conn) {
    conn->transport().close();
  }
  if (ranOut) co_return ctx.Done() ? ctx.Err() : ErrDeadlineExceeded();
  if (refused) co_return refused;
  co_return errorFrom(failure);
}

}  // namespace

asio::awaitable<Result<SSHCarrierPtr>> dialSSHWith(Context ctx, protocol::SSHConfig cfg,
                                                   sshDialTimes times) {
  auto thread = carrierThread::start();
  auto args = std::make_shared<DialArgs>(DialArgs{std::move(cfg), std::move(times), thread});
  auto [dialCtx, cancel] = WithCancel(ctx);
  auto r = co_await runOnExecutor(thread->executor(), dialSSH(dialCtx, args), cancel);
  cancel();
  // A carrier holds its thread from here; a failed dial lets it go.
  args.reset();
  if (!r) thread->release();
  co_return r;
}

asio::awaitable<Result<SSHCarrierPtr>> DialSSH(Context ctx, protocol::SSHConfig cfg) {
  return dialSSHWith(std::move(ctx), std::move(cfg), sshDialTimes{});
}

}  // namespace orvix::orvix2
