#pragma once

// A v2 carrier: one SSH connection to the node with one "session" channel
// on which the node runs the command "tolvan-orvix2". The channel's data is
// the carrier's byte stream. An exit status the node ends the command with
// is turned into an error at the end of that stream: 75 no free session
// slot, 126 no protocol v2.
//
// DialSSH gives each carrier a thread of its own, where its SSH connection
// lives; Read and Write may be awaited from any executor (they run there
// and resume the caller on its own), Close and Abort called from any
// thread.
//
//   auto c = co_await DialSSH(ctx, cfg);   // cfg.Address: one address
//   auto s = co_await clientHandshake(*c.value(), h);

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/context/context.h"
#include "core/protocol/carrier.h"
#include "core/protocol/orvix2/carrier_thread.h"
#include "core/protocol/ssh_carrier.h"
#include "core/protocol/ssh_config.h"
#include "platform/ssh/client.h"

namespace orvix::orvix2 {

namespace ssh = tolvan::ssh;
using protocol::tcp;

inline constexpr const char* kExecCommand = "tolvan-orvix2";
inline constexpr uint32_t exitNoSlot = 75;
inline constexpr uint32_t exitUnsupported = 126;

extern const Error ErrSSHTrust;  // "orvix2: SSH requires explicit device and host trust"
extern const Error ErrSSHEndpointUnavailable;  // "orvix2: SSH endpoint unavailable"

// The times of one dial; tests shorten them.
struct sshDialTimes {
  std::chrono::milliseconds dialing{10000};     // TCP, every address
  std::chrono::milliseconds stage{5000};        // handshake, channel, exec
  std::chrono::milliseconds ioDeadline{20000};  // on the raw connection, during the stage
  std::chrono::milliseconds statusWait{1000};   // for an exit status at the end of the stream
};

// A port given as the canonical decimal text of 1..65535.
bool portAllowed(std::string_view address);
// The alternate is empty or has the primary's port text.
bool sameCarrierPorts(std::string_view primary, std::string_view alternate);

// Told the SSH configuration a carrier is about to log in with (it may
// change it); the callback it gives back is told how that login went.
using SSHResultCallback = std::function<void(const Error&)>;
using ConfigureSSHHook =
    std::function<SSHResultCallback(ssh::ClientConfig&, const protocol::SSHConfig&)>;
// Process-wide; empty by default and after an empty hook.
void setConfigureSSH(ConfigureSSHHook hook);

// A carrier stream that can tell its transport that it stalled, so that
// later dials avoid the port.
class stallMarkable {
 public:
  virtual ~stallMarkable() = default;
  virtual void MarkStalled() = 0;
};

class SSHCarrier final : public protocol::Carrier,
                         public stallMarkable,
                         public std::enable_shared_from_this<SSHCarrier> {
 public:
  SSHCarrier(std::shared_ptr<ssh::Connection> client, std::shared_ptr<ssh::Channel> channel,
             std::function<void()> markStalled, std::chrono::milliseconds statusWait,
             std::shared_ptr<carrierThread> thread = nullptr);
  ~SSHCarrier() override;

  const asio::any_io_executor& executor() const override { return executor_; }
  // At the end of the stream: errNoSlot or ErrUnsupported when the node
  // ended the command with 75 or 126 within the status wait, else ErrEOF.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  // Views into the decrypted packets that brought the channel's data.
  bool ReadsShared() const override { return true; }
  asio::awaitable<Result<size_t>> ReadShared(std::vector<protocol::SharedBytes>& out) override;
  // A failed write is turned the same way.
  asio::awaitable<Error> Write(std::span<const uint8_t> bytes) override;
  asio::awaitable<Error> WriteGather(std::span<const std::span<const uint8_t>> pieces) override;
  asio::awaitable<Error> WriteGatherTracked(std::span<const std::span<const uint8_t>> pieces,
                                            const WriteProgress& taken) override;
  // Closes the raw connection and the SSH connection; first call only.
  Error Close() override;
  Error Abort() override { return Close(); }
  void SetReadDeadline(protocol::Clock::time_point at) override { readDeadline_ = at; }
  void SetWriteDeadline(protocol::Clock::time_point at) override { writeDeadline_ = at; }
  int Raw() const override { return raw_; }

  // The raw TCP connection (used on the carrier's executor).
  tcp::socket& Conn() { return client_->transport().socket(); }
  // Marks the connection's port stalled when its dialer tracks ports.
  void MarkStalled() override;

  // The request reader's end of the status queue.
  void putStatus(uint32_t code);
  void statusEnded();

 private:
  asio::awaitable<Error> exitError();
  Error failure(std::exception_ptr e) const;
  // The bodies of Read and WriteGather, on the carrier's executor.
  asio::awaitable<Result<size_t>> readHere(std::span<uint8_t> buffer);
  asio::awaitable<Result<size_t>> readSharedHere(std::vector<protocol::SharedBytes>& out);
  // What a read that brought nothing (or threw `error`) returns.
  asio::awaitable<Error> readEnd(std::exception_ptr error);
  asio::awaitable<Error> writeHere(std::span<const std::span<const uint8_t>> pieces,
                                   const WriteProgress* taken = nullptr);

  // First, so that the thread is let go after everything that runs on it.
  carrierThreadHold hold_;
  std::shared_ptr<ssh::Connection> client_;
  std::shared_ptr<ssh::Channel> channel_;
  asio::any_io_executor executor_;
  const int raw_;
  const std::function<void()> markStalled_;
  const std::chrono::milliseconds statusWait_;
  std::once_flag once_;
  std::atomic<bool> closed_{false};
  std::atomic<protocol::Clock::time_point> readDeadline_{}, writeDeadline_{};

  // The status queue (capacity 1) and the one wait for it; on the executor.
  std::optional<uint32_t> queued_;
  bool queueClosed_ = false;
  asio::steady_timer statusWake_;
  bool got_ = false;
  bool waited_ = false;
  std::shared_ptr<protocol::Signal> waitedSignal_;
  int64_t code_ = -1;
};

using SSHCarrierPtr = std::shared_ptr<SSHCarrier>;

asio::awaitable<Result<SSHCarrierPtr>> DialSSH(Context ctx, protocol::SSHConfig cfg);
asio::awaitable<Result<SSHCarrierPtr>> dialSSHWith(Context ctx, protocol::SSHConfig cfg,
                                                   sshDialTimes times);

}  // namespace orvix::orvix2
