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

Result<std::size_t> UdpEndpointConn::Read(std::span<std::uint8_t> buffer) {
  return toResult(ep_->read(buffer));
}

Result<std::size_t> UdpEndpointConn::Write(std::span<const std::uint8_t> bytes) {
  return toResult(ep_->write(bytes));
}

}  // namespace orvix::tunnel
