#pragma once

// The stack's side of a flow as a Conn: a TCP endpoint as a stream with
// half-close, a UDP association as a datagram connection.

#include <memory>

#include "core/tunnel/conn.h"
#include "platform/netstack/tcp/endpoint.h"
#include "platform/netstack/udp/udp_endpoint.h"

namespace orvix::tunnel {

Error stackError(tolvan::netstack::Error error);

class TcpEndpointConn : public Conn {
 public:
  explicit TcpEndpointConn(std::shared_ptr<tolvan::netstack::tcp::TcpEndpoint> ep)
      : ep_(std::move(ep)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override;
  void SetReadDeadline(ConnClock::time_point at) override { ep_->setReadDeadline(at); }
  void SetWriteDeadline(ConnClock::time_point at) override { ep_->setWriteDeadline(at); }
  bool CloseWrite() override {
    ep_->closeWrite();
    return true;
  }
  void Close() override { ep_->close(); }
  // Resets the connection at once.
  void Abort() { ep_->abort(); }

 private:
  std::shared_ptr<tolvan::netstack::tcp::TcpEndpoint> ep_;
};

class UdpEndpointConn : public Conn {
 public:
  explicit UdpEndpointConn(std::shared_ptr<tolvan::netstack::udp::UdpEndpoint> ep)
      : ep_(std::move(ep)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override;
  void SetReadDeadline(ConnClock::time_point at) override { ep_->setReadDeadline(at); }
  void SetWriteDeadline(ConnClock::time_point at) override { ep_->setWriteDeadline(at); }
  void Close() override { ep_->close(); }
  bool NotifyReadable(std::function<void()> ready) override {
    ep_->setNotify(std::move(ready));
    return true;
  }

 private:
  std::shared_ptr<tolvan::netstack::udp::UdpEndpoint> ep_;
};

}  // namespace orvix::tunnel
