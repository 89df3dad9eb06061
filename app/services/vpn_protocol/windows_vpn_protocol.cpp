#include "app/services/vpn_protocol/windows_vpn_protocol.h"

#include <QDebug>

#include <qcoro/qcorotimer.h>

#include "app/services/app_host.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "platform/async/channel_call.h"
#include "platform/async/timeout.h"

namespace tolvan::vpn {

namespace engine_calls = channels::engine_calls;

namespace {

using namespace std::chrono_literals;

constexpr int kStartPolls = 10;
constexpr int kTolerantPolls = 4;  // polls 0-3 may still see the engine down
constexpr int kStopPolls = 10;

}  // namespace

WindowsVPNProtocol::EngineMethods WindowsVPNProtocol::engineMethods(VPNProtocolType type) {
  switch (type) {
    case VPNProtocolType::wireguard:
      return {engine_calls::kWireguardConnect, engine_calls::kWireguardDisconnect,
              engine_calls::kWireguardStatus, 2s, engine_calls::kWireguardQuality};
    case VPNProtocolType::tolvan:
      return {engine_calls::kTolvanConnect, engine_calls::kTolvanDisconnect,
              engine_calls::kTolvanStatus, 2s, engine_calls::kTolvanQuality};
    case VPNProtocolType::openvpn:
    case VPNProtocolType::softether:
      return {engine_calls::kOpenvpnConnect, engine_calls::kOpenvpnDisconnect,
              engine_calls::kStatus, 2s, engine_calls::kOpenvpnQuality};
    case VPNProtocolType::hysteria:
      return {engine_calls::kHysteriaConnect, engine_calls::kHysteriaDisconnect,
              engine_calls::kHysteriaStatus, 2s};
    default:
      if (VPNProtocolFactory::isXrayEngineProtocol(type)) {
        return {engine_calls::kConnect, engine_calls::kDisconnect, engine_calls::kStatus, 1500ms};
      }
      return {};
  }
}

std::chrono::milliseconds WindowsVPNProtocol::scaled_(std::chrono::milliseconds duration) {
  return duration / std::max(1, timeDivisor);
}

async::Task<void> WindowsVPNProtocol::pause_(std::chrono::milliseconds duration) {
  co_await QCoro::sleepFor(scaled_(duration));
}

async::Task<channels::EncodableValue> WindowsVPNProtocol::call_(
    const char* method, channels::EncodableValue arguments) {
  // The call holds its channel, so an answer after the limit finds it alive.
  auto channel = std::make_shared<channels::MethodChannel>(app::AppHost::instance().messenger(),
                                                           kEngineChannel);
  auto holder = [](std::shared_ptr<channels::MethodChannel> ch, std::string name,
                   channels::EncodableValue args) -> async::Task<channels::EncodableValue> {
    co_return co_await async::invokeMethod(*ch, std::move(name), std::move(args));
  };
  try {
    co_return co_await async::timeout(holder(channel, method, std::move(arguments)),
                                      scaled_(channelCallBudget));
  } catch (const async::TimeoutError&) {
    throw std::runtime_error(std::string(method) + " on " + kEngineChannel +
                             " not answered within " + std::to_string(channelCallBudget.count()) +
                             " ms");
  }
}

async::Task<void> WindowsVPNProtocol::ensureSetup_() {
  if (setupDone_) co_return;
  co_await call_(engine_calls::kSetupVpn);
  setupDone_ = true;
}

async::Task<ConnectResult> WindowsVPNProtocol::connect(std::string config,
                                                       std::vector<std::string>) {
  return connect_(type_, std::move(config));
}

async::Task<bool> WindowsVPNProtocol::disconnect() {
  return disconnect_(type_);
}

async::Task<ConnectionStatus> WindowsVPNProtocol::status() {
  return status_(type_);
}

async::Task<ConnectResult> WindowsVPNProtocol::connect_(VPNProtocolType type, std::string config) {
  const std::string name = engineProtocolName(type);
  if (config.empty()) co_return ConnectResult(ConnectResultReason::invalidConfig, "empty config");
  if (!hasNativeEngine_(type)) {
    co_return ConnectResult(ConnectResultReason::platformRejected,
                            "no native engine wired for this protocol in this build");
  }
  const EngineMethods methods = engineMethods(type);
  bool attempted = false;
  std::optional<ConnectResult> failure;
  try {
    co_await ensureSetup_();
    if (const bool met = co_await status_(type) != ConnectionStatus::disconnected; met) {
      co_await disconnect_(type);
      co_await pause_(1s);
    }
    attempted = true;
    channels::EncodableMap arguments;
    if (VPNProtocolFactory::isXrayEngineProtocol(type)) {
      arguments[channels::EncodableValue(engine_calls::arg::kConfig)] =
          VPNProtocolFactory::pinInsecureTlsCerts(prepareXrayConfig(type, config));
      arguments[channels::EncodableValue(engine_calls::arg::kProtocol)] = name;
    } else {
      arguments[channels::EncodableValue(engine_calls::arg::kConfig)] = config;
    }
    co_await call_(methods.start, std::move(arguments));
    co_await pause_(methods.pauseAfterStart);
    for (int poll = 0; poll < kStartPolls; ++poll) {
      const ConnectionStatus now = co_await status_(type);
      if (now == ConnectionStatus::connected) co_return ConnectResult::success;
      if (now == ConnectionStatus::disconnected && poll >= kTolerantPolls) {
        failure = ConnectResult(ConnectResultReason::timeout, "dropped back to disconnected");
        break;
      }
      co_await pause_(1s);
    }
    if (!failure) {
      if (const bool met = co_await status_(type) == ConnectionStatus::connected; met)
        co_return ConnectResult::success;
      failure = ConnectResult(ConnectResultReason::timeout, "status never reached connected");
    }
  } catch (const std::exception& e) {
    qDebug("%s connect error: %s", name.c_str(), e.what());
    failure = ConnectResult(ConnectResultReason::unknown, std::string(e.what()));
  }
  if (!attempted) co_return *failure;
  co_return co_await undoFailedStart_(type, std::move(*failure));
}

async::Task<ConnectResult> WindowsVPNProtocol::undoFailedStart_(VPNProtocolType type,
                                                                ConnectResult result) {
  const std::string name = engineProtocolName(type);
  try {
    // A stop that outlives the budget runs on; its outcome is ignored.
    const bool stopped =
        co_await async::timeout(disconnect_(type), scaled_(failedStartCleanupBudget));
    if (!stopped) qDebug("%s: failed start not fully undone", name.c_str());
  } catch (const std::exception& e) {
    qDebug("%s: undoing failed start: %s", name.c_str(), e.what());
  }
  co_return result;
}

async::Task<bool> WindowsVPNProtocol::disconnect_(VPNProtocolType type) {
  if (!hasNativeEngine_(type)) co_return false;
  try {
    co_await call_(engineMethods(type).stop);
    co_await pause_(500ms);
    for (int poll = 0; poll < kStopPolls; ++poll) {
      if (const bool met = co_await status_(type) == ConnectionStatus::disconnected; met)
        co_return true;
      co_await pause_(500ms);
    }
    co_return co_await status_(type) == ConnectionStatus::disconnected;
  } catch (const std::exception& e) {
    qDebug("%s disconnect error: %s", engineProtocolName(type).c_str(), e.what());
  }
  co_return false;
}

async::Task<ConnectionStatus> WindowsVPNProtocol::status_(VPNProtocolType type) {
  if (!hasNativeEngine_(type)) co_return ConnectionStatus::unknown;
  try {
    const channels::EncodableValue reply = co_await call_(engineMethods(type).status);
    if (const auto* text = reply.getIf<std::string>()) co_return connectionStatusFromReply(*text);
  } catch (const std::exception& e) {
    qDebug("%s status error: %s", engineProtocolName(type).c_str(), e.what());
  }
  co_return ConnectionStatus::unknown;
}

std::unique_ptr<VPNProtocol> VPNProtocolFactory::createByType(VPNProtocolType type) {
  if (!isProtocolSupportedOnCurrentPlatform(type)) return nullptr;
  if (type == VPNProtocolType::tolvanOrvix) return std::make_unique<orvix::OrvixVPNProtocol>();
  return std::make_unique<WindowsVPNProtocol>(type);
}

}  // namespace tolvan::vpn
