#include "core/tunnel/session_dialer.h"

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "core/protocol/error.h"

namespace orvix::tunnel {

namespace {

template <class T>
asio::awaitable<void> settle(asio::awaitable<T> task, std::promise<T>* done) {
  try {
    done->set_value(co_await std::move(task));
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}

template <class T>
T runOn(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(executor, settle(std::move(task), &done), asio::detached);
  return result.get();
}

template <class F>
void callOn(const asio::any_io_executor& executor, F&& fn) {
  std::promise<void> done;
  asio::post(executor, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

class FlowConn : public Conn {
 public:
  FlowConn(asio::any_io_executor executor, protocol::FlowPtr flow)
      : executor_(std::move(executor)), flow_(std::move(flow)) {}
  ~FlowConn() override { Close(); }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    auto n = runOn(executor_, flow_->Read(buffer));
    if (!n && !flow_->udp() && n.error().Is(protocol::ErrEOF)) {
      return std::size_t{0};
    }
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override {
    return runOn(executor_, flow_->Write(bytes));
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

 private:
  asio::any_io_executor executor_;
  protocol::FlowPtr flow_;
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

}  // namespace orvix::tunnel
