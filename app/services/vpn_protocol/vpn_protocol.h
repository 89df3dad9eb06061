// The protocol layer's vocabulary: the protocol types the backend hands out,
// the outcome of a connect, the tunnel state, and the driver interface the
// connection manager starts, stops and queries a tunnel through.

#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "app/services/vpn_protocol/vpn_protocol_type.h"
#include "platform/async/task.h"

namespace tolvan::vpn {

enum class ConnectResultReason {
  success,
  invalidConfig,
  platformRejected,
  superseded,
  timeout,
  unknown
};

std::string valueName(ConnectResultReason reason);
std::string toString(ConnectResultReason reason);  // "ConnectResultReason.<name>"

class ConnectResult {
 public:
  explicit ConnectResult(ConnectResultReason reason, std::optional<std::string> detail = {})
      : reason_(reason), detail_(std::move(detail)) {}

  ConnectResultReason reason() const { return reason_; }
  const std::optional<std::string>& detail() const { return detail_; }
  bool isSuccess() const { return reason_ == ConnectResultReason::success; }

  // "ConnectResult(<reason>: <detail>)", or without ": <detail>" when there is none.
  std::string toString() const;

  bool operator==(const ConnectResult&) const = default;

  static const ConnectResult success;
  static const ConnectResult superseded;

 private:
  ConnectResultReason reason_;
  std::optional<std::string> detail_;
};

enum class ConnectionStatus { connected, connecting, disconnecting, disconnected, unknown };

std::string valueName(ConnectionStatus status);
std::string toString(ConnectionStatus status);  // "ConnectionStatus.<name>"
// The engine's reply, compared exactly; anything else is unknown.
ConnectionStatus connectionStatusFromReply(std::string_view reply);

// A tunnel engine driver. Implementations report every failure of connect in
// its result and never throw from any member.
class VPNProtocol {
 public:
  virtual ~VPNProtocol() = default;
  virtual VPNProtocolType type() const = 0;
  // `blockedApps` are programs to keep out of the tunnel.
  virtual async::Task<ConnectResult> connect(std::string config,
                                             std::vector<std::string> blockedApps = {}) = 0;
  // True when the engine reports disconnected afterwards.
  virtual async::Task<bool> disconnect() = 0;
  virtual async::Task<ConnectionStatus> status() = 0;
};

}  // namespace tolvan::vpn

template <>
struct std::hash<tolvan::vpn::ConnectResult> {
  size_t operator()(const tolvan::vpn::ConnectResult& r) const noexcept {
    const size_t h = std::hash<int>{}(static_cast<int>(r.reason()));
    return r.detail() ? h ^ (std::hash<std::string>{}(*r.detail()) * 31) : h;
  }
};
