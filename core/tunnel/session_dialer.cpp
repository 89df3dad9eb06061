#include "core/tunnel/session_dialer.h"

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/protocol/blocking_call.h"
#include "core/protocol/error.h"
#include "core/tunnel/pool.h"

namespace orvix::tunnel {

namespace {

using protocol::callOn;
using protocol::runOn;

class FlowConn : public Conn {
 public:
  FlowConn(asio::any_io_executor executor, protocol::FlowPtr flow)
      : executor_(std::move(executor)), flow_(std::move(flow)) {}
  ~FlowConn() override { Close(); }

  // Streams go to the session's thread only when they must wait.
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::optional<Result<std::size_t>> now;
    if (!flow_->udp()) {
      now = flow_->TryRead(buffer);
    }
    auto n = now ? std::move(*now) : runOn(executor_, flow_->Read(buffer));
    if (!n && !flow_->udp() && n.error().Is(protocol::ErrEOF)) {
      return std::size_t{0};
    }
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override {
    if (flow_->udp()) {
      return runOn(executor_, flow_->Write(bytes));
    }
    auto now = flow_->TryWrite(bytes);
    if (!now || now.value() == bytes.size()) {
      return now;
    }
    auto rest = runOn(executor_, flow_->Write(bytes.subspan(now.value())));
    if (!rest) {
      return rest.error();
    }
    return now.value() + rest.value();
  }
  void SetReadDeadline(ConnClock::time_point at) override {
    callOn(executor_, [&] { flow_->SetReadDeadline(at); });
  }
  void SetWriteDeadline(ConnClock::time_point at) override {
    callOn(executor_, [&] { flow_->SetWriteDeadline(at); });
  }
  bool CloseWrite() override {
    if (flow_->udp()) {
      return false;
    }
    return !runOn(executor_, flow_->CloseWrite());
  }
  void Close() override {
    if (!closed_.exchange(true)) {
      callOn(executor_, [&] { flow_->Close(); });
    }
  }
  bool NotifyReadable(std::function<void()> ready) override {
    if (!flow_->udp()) {
      return false;
    }
    flow_->SetReadNotify(std::move(ready));
    return true;
  }
  bool CanAwait() const override { return !flow_->udp(); }
  TryResult TryRead(std::span<std::uint8_t> buffer) override {
    if (!readable_) {
      readable_ =
          readinessGate::over([&](auto notify) { flow_->SetReadNotify(std::move(notify)); });
    }
    readable_->tried(0);
    auto now = flow_->TryRead(buffer);
    if (!now) return {0, true, {}};
    if (*now) return {now->value(), false, {}};
    if (now->error().Is(protocol::ErrEOF)) return {0, false, {}};
    return {0, false, now->error()};
  }
  TryResult TryWrite(std::span<const std::uint8_t> bytes) override {
    writeToken_ = flow_->changeToken();
    auto now = flow_->TryWrite(bytes);
    if (!now) return {0, false, now.error()};
    return {now.value(), now.value() < bytes.size(), {}};
  }
  // A reader waits on the flow's read notices, with nothing of its own; a
  // writer in a task until the flow or its session changes.
  void Await(bool write, std::size_t want, std::function<void()> ready) override {
    (void)want;
    if (!write) {
      if (!readable_) {
        ready();
        return;
      }
      readable_->await(0, std::move(ready));
      return;
    }
    asio::co_spawn(executor_, awaitRoom(flow_, writeToken_, want, std::move(ready)),
                   asio::detached);
  }

 private:
  static asio::awaitable<void> awaitRoom(protocol::FlowPtr flow, protocol::Flow::ChangeToken token,
                                         std::size_t want, std::function<void()> ready) {
    co_await flow->waitWriteRoom(std::move(token), want);
    ready();
  }

  asio::any_io_executor executor_;
  protocol::FlowPtr flow_;
  // The flow's change token at the last write's try.
  protocol::Flow::ChangeToken writeToken_;
  std::shared_ptr<readinessGate> readable_;  // from the first TryRead
  std::atomic<bool> closed_{false};
};

asio::awaitable<Result<protocol::FlowPtr>> dialEndpoint(protocol::SessionPtr session, Context ctx,
                                                        std::string network,
                                                        protocol::Endpoint endpoint) {
  co_return co_await session->DialEndpoint(ctx, network, endpoint);
}

asio::awaitable<Result<protocol::FlowPtr>> dialAddress(protocol::SessionPtr session, Context ctx,
                                                       std::string network, std::string address) {
  co_return co_await session->DialContext(ctx, network, address);
}

}  // namespace

Result<ConnPtr> SessionDialer::wrap(Result<protocol::FlowPtr> flow) {
  if (!flow) {
    return flow.error();
  }
  return ConnPtr(std::make_shared<FlowConn>(executor_, flow.value()));
}

Result<ConnPtr> SessionDialer::DialContext(const Context& ctx, std::string_view network,
                                           std::string_view address) {
  return wrap(
      runOn(executor_, dialAddress(session_, ctx, std::string(network), std::string(address))));
}

Result<ConnPtr> SessionDialer::DialICMP(const Context& ctx, std::string_view address) {
  protocol::Endpoint endpoint;
  endpoint.Host = std::string(address);
  endpoint.ICMPEcho = true;
  endpoint.Port = 1;
  return wrap(runOn(executor_, dialEndpoint(session_, ctx, "udp", std::move(endpoint))));
}

Result<ConnPtr> SessionDialer::DialEndpoint(const Context& ctx, std::string_view network,
                                            const protocol::Endpoint& endpoint) {
  return wrap(runOn(executor_, dialEndpoint(session_, ctx, std::string(network), endpoint)));
}

namespace {

asio::awaitable<void> endWithSession(std::shared_ptr<protocol::Signal> done, CancelFunc end) {
  co_await protocol::waitAny(std::nullopt, done.get());
  end();
}

class sessionMuxImpl final : public mux {
 public:
  sessionMuxImpl(asio::any_io_executor executor, protocol::SessionPtr session)
      : session_(session), dialer_(executor, session) {
    auto [done, end] = WithCancel(Context::Background());
    done_ = done;
    asio::co_spawn(executor, endWithSession(session->Done(), end), asio::detached);
  }

  Error Close() override {
    session_->Close();
    return {};
  }
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override {
    return dialer_.DialContext(ctx, network, address);
  }
  Result<ConnPtr> DialEndpoint(const Context& ctx, std::string_view network,
                               const protocol::Endpoint& endpoint) override {
    return dialer_.DialEndpoint(ctx, network, endpoint);
  }
  Context Done() const override { return done_; }
  Error Err() const override { return session_->Err(); }
  std::optional<bool> CarrierAttached() const override { return session_->CarrierAttached(); }
  bool offersHealth() const override { return true; }
  protocol::SessionHealth Health() const override { return session_->Health(); }
  bool Probe() override { return session_->Probe(); }
  bool offersTransport() const override { return true; }
  int Transport() const override { return session_->Transport(); }
  std::optional<bool> RecoverCarrier() override { return session_->RecoverCarrier(); }
  std::optional<protocol::SessionStats> Stats() const override { return session_->Stats(); }
  void SetBulkShare(std::uint64_t bytes, std::uint64_t pace) override {
    session_->SetBulkShare(bytes, pace);
  }
  bool ExitHints() const override { return session_->ExitHints(); }
  std::size_t OpenFlows() const override { return session_->OpenFlows(); }

 private:
  protocol::SessionPtr session_;
  SessionDialer dialer_;
  Context done_;
};

}  // namespace

muxPtr sessionMux(asio::any_io_executor executor, protocol::SessionPtr session) {
  return std::make_shared<sessionMuxImpl>(std::move(executor), std::move(session));
}

}  // namespace orvix::tunnel
