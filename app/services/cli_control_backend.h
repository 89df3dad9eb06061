#pragma once

// The operations behind the control pipe's methods, on the app's own
// services: the connection manager for the tunnel, the API client for the
// account, its services and its devices, the protocol catalogue. It also
// picks a service and a protocol from what the user typed. Nothing here is
// cached except the account's e-mail address, for five minutes.

#include <QDateTime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/active_services.h"
#include "app/services/cli_control_router.h"
#include "app/services/store_clock.h"
#include "app/services/vpn_protocol/vpn_protocol_type.h"

namespace tolvan::services {

// The e-mail address as last learned; it counts for 300 s.
struct AccountEmailMemo {
  std::optional<std::string> email;
  std::optional<QDateTime> learnedAt;
  std::optional<std::string> value(const QDateTime& now) const;
};

class AppCliControlBackend : public CliControlBackend {
 public:
  explicit AppCliControlBackend(std::shared_ptr<StoreClock> clock = StoreClock::system());
  ~AppCliControlBackend() override;

  async::Task<CliStatus> status() override;
  async::Task<CliAccount> account() override;
  async::Task<std::vector<CliService>> services() override;
  async::Task<std::vector<CliProtocolEntry>> protocols() override;
  async::Task<std::vector<CliDevice>> devices() override;
  async::Task<> revokeDevice(std::int64_t id) override;
  async::Task<int> revokeOtherDevices() override;
  async::Task<CliStatus> connect(CliConnectRequest request) override;
  async::Task<> disconnect() override;
  async::Task<CliStatus> reconnect() override;
  std::function<void()> listenStatusChanges(StatusListener listener) override;

  static constexpr std::chrono::milliseconds kWatchPeriod{2000};

  // The choices, kept apart from the services they read (tests).
  static const models::ActiveService& pickService(
      const std::vector<models::ActiveService>& services, const std::optional<std::string>& wanted,
      const std::string& activeServiceId);
  static std::optional<vpn::VPNProtocolType> pickProtocol(const std::optional<std::string>& wanted);
  static std::vector<CliProtocolEntry> protocolList(bool coreUnavailable);
  static std::string serviceName(const models::ActiveService& service);

  bool watching() const { return watching_; }

 private:
  async::Task<std::vector<models::ActiveService>> requireServices_();
  async::Task<CliStatus> connectRawProfile_(std::string text, bool wait);
  std::string connectFailureMessage_(const models::ActiveService& service,
                                     std::optional<vpn::VPNProtocolType> protocol) const;
  // Why a tunnel reconnects: the core's last carrier error where it has one.
  async::Task<std::string> reconnectReason_();
  void watch_();
  void unwatch_();
  void armPoll_();
  async::Task<> emitIfChanged_();

  std::shared_ptr<StoreClock> clock_;
  AccountEmailMemo emailMemo_;
  std::map<int, StatusListener> listeners_;
  int nextListener_ = 0;
  bool watching_ = false;
  int revisionListener_ = 0;
  int pollTimer_ = 0;
  std::optional<std::string> lastStatusJson_;
  // The count of a person's stops when the tunnel was last seen up:
  // connecting with no such stop since (and no failure given up on), the
  // tunnel reconnects (by itself, by the app, or to another service).
  std::optional<int> upSinceStop_;
  // Drops the completions of a backend that is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::services
