#include "core/tunnel/stack_conn.h"

#include <cerrno>

#include "core/protocol/error.h"

namespace orvix::tunnel {

namespace ns = tolvan::netstack;

Error stackError(ns::Error error) {
  switch (error) {
    case ns::Error::None:
      return Error();
    case ns::Error::TimedOut:
      return protocol::ErrTimeout;
    case ns::Error::Closed:
      return protocol::ErrClosed;
    case ns::Error::ConnectionReset:
    case ns::Error::ConnectionAborted:
      return SysError(ECONNRESET);
    case ns::Error::NoRoute:
      return SysError(ENETUNREACH);
    default:
      return Error::New(std::string(ns::errorText(error)));
  }
}

namespace {

template <class R>
Result<std::size_t> toResult(const R& r) {
  if (!r.ok()) {
    return stackError(r.error);
  }
  return r.value;
}

}  // namespace

Result<std::size_t> TcpEndpointConn::Read(std::span<std::uint8_t> buffer) {
  return toResult(ep_->read(buffer));
}

Result<std::size_t> TcpEndpointConn::Write(std::span<const std::uint8_t> bytes) {
  return toResult(ep_->write(bytes));
}

void TcpEndpointConn::seen_(int direction) {
  if (!ready_) {
    ready_ = readinessGate::over([&](auto notify) { ep_->setNotify(std::move(notify)); });
    // A deadline in the past: reads and writes take what they can at once.
    ep_->setDeadline(ns::tcp::TcpEndpoint::Clock::time_point::min());
  }
  ready_->tried(direction);
}

Conn::TryResult TcpEndpointConn::TryRead(std::span<std::uint8_t> buffer) {
  seen_(0);
  const auto r = ep_->read(buffer);
  if (r.ok()) return {r.value, false, {}};
  if (r.error == ns::Error::TimedOut) return {0, true, {}};
  return {0, false, stackError(r.error)};
}

Conn::TryResult TcpEndpointConn::TryWrite(std::span<const std::uint8_t> bytes) {
  seen_(1);
  const auto r = ep_->write(bytes);
  if (r.ok()) return {r.value, false, {}};
  if (r.error == ns::Error::TimedOut) return {r.value, true, {}};
  return {r.value, false, stackError(r.error)};
}

Conn::TryResult TcpEndpointConn::TryFill(std::size_t want, const Fill& read) {
  seen_(1);
  const auto r = ep_->fill(want, read);
  if (r.ok()) return {r.value, false, {}};
  if (r.error == ns::Error::TimedOut) return {0, true, {}};
  return {0, false, stackError(r.error)};
}

void TcpEndpointConn::Await(bool write, std::size_t want, std::function<void()> ready) {
  (void)want;
  if (!ready_) seen_(write ? 1 : 0);
  ready_->await(write ? 1 : 0, std::move(ready));
}

Result<std::size_t> UdpEndpointConn::Read(std::span<std::uint8_t> buffer) {
  return toResult(ep_->read(buffer));
}

Result<std::size_t> UdpEndpointConn::Write(std::span<const std::uint8_t> bytes) {
  return toResult(ep_->write(bytes));
}

}  // namespace orvix::tunnel
