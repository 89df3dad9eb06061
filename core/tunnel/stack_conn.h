#pragma once

// The stack's side of a flow as a Conn: a TCP endpoint as a stream with
// half-close, a UDP association as a datagram connection.

#include <array>
#include <functional>
#include <memory>
#include <mutex>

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
  // Readiness through the endpoint's notice; the first Await takes the
  // notice over, and the tries set the deadlines that keep calls from waiting.
  bool CanAwait() const override { return true; }
  TryResult TryRead(std::span<std::uint8_t> buffer) override;
  TryResult TryWrite(std::span<const std::uint8_t> bytes) override;
  // A download is read straight into the connection's send buffer.
  bool CanFill() const override { return true; }
  TryResult TryFill(std::size_t want, const Fill& read) override;
  void Await(bool write, std::size_t want, std::function<void()> ready) override;

 private:
  void seen_(int direction);

  std::shared_ptr<tolvan::netstack::tcp::TcpEndpoint> ep_;
  std::shared_ptr<readinessGate> ready_;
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
