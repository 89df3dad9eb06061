#pragma once

// SSH carriers: one SSH-2 connection to the node, reached by racing its two
// addresses, logged in with the pinned host key and the device key
// (optionally pipelined), and N "session" channels on it, each with the
// subsystem "tolvan-orvix". Every carrier holds the shared connection; the
// last one to close closes it, and any one aborting drops it for all.
//
// Everything here runs as coroutines on the caller's executor, which must be
// a strand (or a one-thread context): the SSH connection and its channels are
// used from there only. Close and Abort may be called from any thread.
//
//   auto carriers = co_await DialSSHCarriers(ctx, cfg, 4, start);

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/protocol/carrier.h"
#include "core/protocol/error.h"
#include "core/protocol/session.h"
#include "core/protocol/ssh_config.h"
#include "platform/ssh/client.h"

namespace orvix::protocol {

namespace ssh = tolvan::ssh;
using tcp = asio::ip::tcp;

inline constexpr std::chrono::seconds sshSetupTimeout{20};
inline constexpr std::chrono::seconds sshFirstHandshakeBudget{8};
inline constexpr std::chrono::seconds sshLoserObserveTimeout{10};
inline constexpr std::chrono::milliseconds sshAddressRaceDelay{250};
inline constexpr std::chrono::seconds sshDefaultConnectTimeout{10};
inline constexpr std::chrono::seconds sshDefaultKeepAlive{30};
inline constexpr std::chrono::milliseconds sshChannelRetryStep{400};
inline constexpr int sshChannelRetries = 3;
inline constexpr std::chrono::seconds sshGracefulCloseLimit{1};
inline constexpr const char* kOrvixSubsystem = "tolvan-orvix";

// The error texts callers see.
extern const Error ErrSSHTrustMissing;          // "SSH requires explicit device and host trust"
extern const Error ErrSSHEndpointUnavailable;   // "SSH endpoint unavailable"
extern const Error ErrSSHSubsystemUnavailable;  // "SSH ORVIX subsystem unavailable"

// Process-wide: a node refused or dropped a pipelined login, so no carrier
// of either protocol version pipelines any more. Never cleared.
bool pipelinedAuthRefused();
// Whether a login that failed with `e` after its pipelined request left
// means the node turned the pipelined login away (refused key, DISCONNECT,
// closed connection) rather than a lossy path.
bool loginRefusedPipelining(std::exception_ptr e);
namespace testing {
void resetPipelinedAuthRefused();
}

// Opens the TCP connection to one "host:port" address under `ctx`.
using SSHDialFunc =
    std::function<asio::awaitable<Result<tcp::socket>>(Context ctx, std::string address)>;

class SSHDialer {
 public:
  explicit SSHDialer(SSHDialFunc dial) : dial(std::move(dial)) {}
  // The same port memory behind another dial function (one that wraps this one's).
  std::shared_ptr<SSHDialer> through(SSHDialFunc wrapped) const {
    auto made = std::make_shared<SSHDialer>(*this);
    made->dial = std::move(wrapped);
    return made;
  }
  SSHDialFunc dial;
  // Binds, while a connection it made is open, what marks that connection's
  // port stalled in the dialer's port memory; empty when it keeps none.
  std::function<std::function<void()>(const tcp::socket&)> stallReporter;
  // Binds in the same way what marks that connection's port as one where no
  // SSH server answered (a login that failed before the node's version
  // line); empty when it keeps none.
  std::function<std::function<void()>(const tcp::socket&)> notSshReporter;
};

// Watches the login on a connection `cfg`'s dialer made for the node's
// version line, so that a failed login that never saw one marks the port.
class VersionWatch {
 public:
  VersionWatch(const SSHConfig& cfg, const tcp::socket& raw);
  // Sets the client configuration's version callback.
  void watch(ssh::ClientConfig& config) const;
  // The login failed: marks the port unless the node spoke SSH or `setup`
  // was cancelled rather than out of time.
  void failed(const Context& setup) const;

 private:
  std::shared_ptr<std::atomic<bool>> spoke_ = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> report_;
};

// The default dialer: a 10 s connect time-out and a 30 s keep-alive period.
asio::awaitable<Result<tcp::socket>> defaultSSHDial(Context ctx, std::string address);

// Runs on each new socket (its descriptor) before it connects to
// `destination`; an error fails the dial with it.
using SocketPrepare = std::function<Error(int socket, const sockaddr& destination)>;
// A dialer that tries each address of the host within `timeout`, every
// socket prepared first. The returned function may be copied freely.
SSHDialFunc preparedSSHDial(std::chrono::milliseconds timeout, SocketPrepare prepare);

// One SSH connection shared by every carrier opened on it.
class sharedClient {
 public:
  explicit sharedClient(std::shared_ptr<ssh::Connection> client) : client_(std::move(client)) {}

  void hold();
  // True when this was the last holder and the connection has been closed.
  bool release();
  // Closes the connection once; later calls do nothing.
  void close();
  // Closed here, or ended by the node (that part is read on the
  // connection's executor only).
  bool closed() const;
  const std::shared_ptr<ssh::Connection>& client() const { return client_; }
  // The TCP connection's descriptor.
  int raw() { return client_->transport().socket().native_handle(); }
  // Ends the connection: gracefully (DISCONNECT after what is queued) or at
  // once.
  void end(bool graceful);

 private:
  std::shared_ptr<ssh::Connection> client_;
  mutable std::mutex mu_;
  long refs_ = 0;
  bool closed_ = false;
};

// One carrier: a subsystem channel on a shared connection.
class sshCarrier final : public Carrier, public std::enable_shared_from_this<sshCarrier> {
 public:
  sshCarrier(std::shared_ptr<sharedClient> client, std::shared_ptr<ssh::Channel> channel);

  const asio::any_io_executor& executor() const override { return executor_; }
  // ErrEOF once the node has closed its side and everything was read.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  asio::awaitable<Error> Write(std::span<const uint8_t> bytes) override;
  // The pieces fill the channel's packets straight from where they lie.
  asio::awaitable<Error> WriteGather(std::span<const std::span<const uint8_t>> pieces) override;
  // First call only: releases the connection, closing it when this was the
  // last holder, else closes only this channel; a node that has not
  // confirmed that close within 1 s loses the whole connection.
  Error Close() override;
  // Drops the whole connection with every channel and session on it.
  Error Abort() override;
  // Checked when an operation starts; one in progress is not cut short.
  void SetReadDeadline(Clock::time_point at) override { readDeadline_ = at; }
  void SetWriteDeadline(Clock::time_point at) override { writeDeadline_ = at; }
  // The TCP connection's descriptor, for socket-level health checks.
  int Raw() const override { return raw_; }

  const std::shared_ptr<sharedClient>& shared() const { return client_; }
  const std::shared_ptr<ssh::Channel>& channel() const { return channel_; }

 private:
  Error failure(std::exception_ptr e) const;

  std::shared_ptr<sharedClient> client_;
  std::shared_ptr<ssh::Channel> channel_;
  asio::any_io_executor executor_;
  int raw_;
  std::once_flag once_;
  std::atomic<bool> closed_{false};
  std::atomic<Clock::time_point> readDeadline_{}, writeDeadline_{};
};

// Outcome reports: (address, no error) on success.
using AddressReport = std::function<void(std::string_view address, const Error& err)>;

struct RacedConnection {
  tcp::socket conn;
  std::string address;  // the winner
  std::string other;    // the loser, empty when there was no race
};

// Races the alternate address against the primary, which starts 250 ms
// later (`headStart`, which only tests change) or as soon as the alternate
// fails. With a lifetime, losing attempts outlive the race (up to 10 s) so
// that their failures are still reported.
asio::awaitable<Result<RacedConnection>> dialSSHAddresses(
    Context parent, SSHDialFunc dial, std::string primary, std::string alternate,
    AddressReport report, std::optional<Context> lifetime,
    std::chrono::milliseconds headStart = sshAddressRaceDelay);

// The client settings a carrier logs in with; `pipelined` hands the device
// key to the pipelined login.
ssh::ClientConfig sshClientConfig(const SSHConfig& cfg, bool pipelined);

// Logs in over `raw` within `budget` (and `ctx`). A failure closes `raw`; it
// turns pipelining off for the process only when the node refused or dropped
// the pipelined login, never after a time-out.
asio::awaitable<Result<std::shared_ptr<sharedClient>>> sshLogin(Context ctx, tcp::socket raw,
                                                                std::string address,
                                                                const SSHConfig& cfg,
                                                                bool pipelining,
                                                                std::chrono::milliseconds budget);

// A "session" channel with the "tolvan-orvix" subsystem; requests from the
// node are refused and its stderr discarded.
asio::awaitable<Result<std::shared_ptr<ssh::Channel>>> openSubsystem(ssh::Connection& client);

// Starts a session on a fresh carrier; an error means it did not start (the
// carrier is then closed by the dialler).
using CarrierStarter =
    std::function<asio::awaitable<Error>(Context ctx, std::shared_ptr<sshCarrier> carrier)>;
// Called once a set-up ran out of its budget after `started` sessions had
// started: they are failed with the closed-connection error.
using StartedAbandoned = std::function<void()>;

struct CarrierDial {
  int channels = 1;
  CarrierStarter start;
  // Channels after the first open in the background and go to `more`
  // (through `start`) as they are ready; empty: all within the set-up.
  std::function<void(std::shared_ptr<sshCarrier>)> more;
  StartedAbandoned abandon;
  // Called with the shared connection before any session starts (the
  // resume group is made here).
  std::function<void(const std::shared_ptr<sharedClient>&)> connected;
};

// The whole set-up: trust check, address race, login with the first
// address's budget, the other address when the first login fails, then the
// channels. Returns the carriers whose sessions started.
asio::awaitable<Result<std::vector<std::shared_ptr<sshCarrier>>>> dialSSHCarriers(Context ctx,
                                                                                  SSHConfig cfg,
                                                                                  CarrierDial dial);

// Opens one carrier (with up to three retries 400, 800, 1200 ms apart when
// `retry` is set) and starts its session. With a starter, the subsystem is
// asked for and the session started in one flight, without waiting for the
// subsystem's answer in between.
asio::awaitable<Result<std::shared_ptr<sshCarrier>>> openCarrier(
    Context ctx, std::shared_ptr<sharedClient> shared, const CarrierStarter& start, bool retry);

}  // namespace orvix::protocol

namespace orvix::protocol {

// The later carriers of resumable sessions set up together: it keeps the
// carrier settings and the SSH connection they were opened on, reuses that
// connection while it is open and builds a new one (without pipelining)
// once it has dropped. Each dial opens one channel and ties it to its
// session on the node with a short resume handshake. Dials run one at a
// time, on the executor the sessions run on.
class resumeSSHGroup {
 public:
  resumeSSHGroup(SSHConfig cfg, std::shared_ptr<sharedClient> shared)
      : cfg_(std::move(cfg)), shared_(std::move(shared)) {}

  // A fresh carrier for the session whose negotiated limits are `l`, within
  // 20 s. Any failure closes the group's connection, so the next dial starts
  // afresh; the node's SessionError codes come back as they are.
  asio::awaitable<Result<CarrierPtr>> dial(Context ctx, Limits l);
  // The connection the next dial would use first.
  std::shared_ptr<sharedClient> current() const { return shared_; }

 private:
  asio::awaitable<Result<CarrierPtr>> dialOne(Context ctx, std::shared_ptr<const Limits> l);
  asio::awaitable<Result<CarrierPtr>> dialLocked(Context ctx, const Limits& l);

  SSHConfig cfg_;
  std::shared_ptr<sharedClient> shared_;
  bool busy_ = false;
  std::shared_ptr<Signal> free_;
};

// Options::resumeDial for a group.
struct ResumeGroupDial {
  std::shared_ptr<resumeSSHGroup> group;
  asio::awaitable<Result<CarrierPtr>> operator()(Context ctx, Limits l) const {
    return group->dial(std::move(ctx), std::move(l));
  }
};

// Dials and returns up to `channels` ready sessions (at least one), all
// opened within the handshake budget; they share one SSH connection. With
// `o.Resume`, they share one resume group for their later carriers.
asio::awaitable<Result<std::vector<SessionPtr>>> DialSSHChannels(Context ctx, SSHConfig cfg,
                                                                 Options o, int channels);
// The same, but only the first session is returned; with `more` and more
// than one channel, the others open in the background and go to `more` as
// each is ready.
asio::awaitable<Result<std::vector<SessionPtr>>> DialSSHChannelsEarly(
    Context ctx, SSHConfig cfg, Options o, int channels, std::function<void(SessionPtr)> more);

}  // namespace orvix::protocol
