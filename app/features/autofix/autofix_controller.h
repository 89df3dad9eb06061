#pragma once

// One connection repair of one service: measure the network, start the
// server's run, poll it, offer its solutions, apply the one the user picks,
// reconnect and say whether traffic came back. Every VPN action goes
// through the host's callbacks; the controller never touches the tunnel.
//
// Each start (and each stop-and-reconnect) begins a new run; an older run's
// work stops at its next check, so only the newest run changes the state.
// An account switch stops everything silently.

#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/models/active_services.h"
#include "app/models/autofix.h"
#include "app/models/location_split_config.h"
#include "app/services/account_request_scope.h"
#include "platform/async/task.h"

namespace tolvan::app {

using models::AutofixDeviceReport;
using models::AutofixNetworkFacts;
using models::AutofixPlace;
using models::AutofixPurchase;
using models::AutofixSolution;
using models::AutofixState;

enum class AutofixPhase {
  idle,
  preparing,
  noInternet,
  starting,
  checking,
  ready,
  noSolution,
  failed,
  applying,
  reconnecting,
  done,
  notHelped,
  unconfirmed,
  checkout,
  tunnelStuck,
  forceStopping
};
const char* autofixPhaseName(AutofixPhase phase);

// (language, name) pairs of a city.
using PlaceNames = std::vector<std::pair<std::string, std::string>>;

class AutofixController : public std::enable_shared_from_this<AutofixController> {
 public:
  using Verdict = std::optional<bool>;
  using Wanted = std::function<bool()>;
  using Unknown = std::function<void(std::string)>;
  using Reconnect = std::function<async::Task<Verdict>(Wanted, Unknown)>;

  static constexpr std::chrono::milliseconds networkLimit{90'000};
  static constexpr std::chrono::milliseconds pollInterval{1'500};
  static constexpr std::chrono::milliseconds serverLimit{150'000};
  static constexpr std::chrono::milliseconds reconnectLimit{300'000};
  static constexpr std::chrono::milliseconds aliveLimit{20'000};
  static constexpr std::chrono::milliseconds forceStopLimit{40'000};
  static constexpr std::chrono::milliseconds reportLimit{4'000};
  static constexpr std::chrono::milliseconds placesLimit{6'000};
  static constexpr std::chrono::milliseconds networkTypeLimit{3'000};

  struct Inputs {
    std::string serviceId;
    // The account may change this service on the server (false when shared).
    bool serverActions = true;
    std::function<async::Task<AutofixNetworkFacts>()> checkNetwork;
    std::function<async::Task<std::optional<AutofixDeviceReport>>()> collectDevice;
    // Absent: the alive check is skipped.
    std::function<async::Task<bool>()> aliveNow;
    std::function<bool()> checkWindowOpen;
    // Each reconnect gets a still-wanted test and a sink for the reason of
    // an unknown verdict.
    Reconnect reconnect;
    Reconnect resyncReconnect;
    std::function<async::Task<Verdict>(std::string protocol, Wanted, Unknown)> reconnectProtocol;
    // Absent: a force stop counts as not stopped.
    std::function<async::Task<bool>()> forceStop;
    // Absent: restoring does nothing.
    std::function<async::Task<>()> restore;
    std::function<async::Task<>(AutofixPurchase)> openCheckout;
    // The wire names of the protocols the service offers (empty: not known)
    // and of the one in use: no switch outside the first or to the second is offered.
    std::vector<std::string> offeredProtocols;
    std::function<std::string()> currentProtocol;
  };

  // Captures the account and its request scope as they are now.
  static std::shared_ptr<AutofixController> create(Inputs inputs);

  Inputs inputs;

  // Observable state.
  AutofixPhase phase() const { return phase_; }
  const std::string& serviceId() const { return inputs.serviceId; }
  std::optional<AutofixState> state;
  std::optional<std::string> error;
  std::optional<std::int64_t> errorDetails;
  std::optional<int> choice;
  std::optional<AutofixNetworkFacts> facts;
  bool stopFailed = false;
  std::optional<std::string> attemptId;
  std::map<std::string, PlaceNames> places;
  std::optional<AutofixDeviceReport> deviceReport;
  bool touched = false;

  bool isCurrentAccount() const;
  bool disposed() const { return disposed_; }

  async::Task<> start();
  async::Task<> apply(int choice);
  async::Task<> connectWhenReady(bool userAsked = true);
  async::Task<> stopAndReconnect();
  async::Task<> restoreIfNeeded();
  // The host's check window ran out of time.
  void expireCheck();
  void dispose();

  // 0 the state's solution, n its n-th alternative; none past the end.
  const AutofixSolution* option(int index) const;
  const AutofixSolution* chosen() const { return option(choice.value_or(0)); }
  std::string placeName(const AutofixPlace& place, const std::string& language) const;
  std::string closeStatus() const;
  void event(const std::string& name, models::Json extra = models::Json::object(),
             std::optional<models::AutofixKind> kind = std::nullopt) const;

  int addListener(std::function<void()> listener);
  void removeListener(int id) { listeners_.erase(id); }

  // Stores the phase, notes it and notifies (nothing once disposed or when
  // the account changed).
  void setPhase(AutofixPhase phase);

  // The device report of a service, its protocol in use defaulting to the
  // last one used there.
  static async::Task<AutofixDeviceReport> collectDevice(std::string serviceId,
                                                        std::string protocol);
  // Region to the catalogue's city names.
  static async::Task<std::map<std::string, PlaceNames>> catalogPlaceNames();

  // How a run's reconnect generation looks from the host.
  int reconnectGeneration() const { return generation_; }

  explicit AutofixController(Inputs in);

 private:
  bool currentRun(int run) const;
  void fail(std::optional<std::string> code, std::optional<nlohmann::json> details = std::nullopt);
  void operation(const std::string& reason) const;
  void notify();
  async::Task<> runStart(std::shared_ptr<AutofixController> self);
  async::Task<> poll(int run, std::string fixId);
  async::Task<> settle(AutofixState polled, int run);
  async::Task<> ensurePlaces();
  async::Task<std::pair<Verdict, bool>> carry(std::function<async::Task<Verdict>(Wanted, Unknown)>);
  void finishTraffic(Verdict verdict, std::optional<std::string> attempt,
                     std::optional<std::string> fixId, int run,
                     std::optional<models::AutofixKind> kind, bool timedOut);
  async::Task<> runApply(int index);
  async::Task<> runConnectWhenReady(bool userAsked);
  async::Task<> runStopAndReconnect();

  AutofixPhase phase_ = AutofixPhase::idle;
  int revision_ = 0;
  QString owner_;
  services::ScopePtr scope_;
  int run_ = 0;
  int generation_ = 0;
  bool placesLoaded_ = false;
  bool disposed_ = false;
  bool restored_ = false;
  std::optional<std::string> unknownReason_;
  std::map<int, std::function<void()>> listeners_;
  int nextListener_ = 0;
};

// The service a solution is connected through: the service itself, or for
// a split solution the split's entry service, when the split's exit is this
// service. Never a guest or company service.
std::optional<models::ActiveService> autofixConnectionTarget(
    const std::vector<models::ActiveService>& services, const AutofixSolution* solution,
    const std::string& serviceId, const std::optional<models::LocationSplitConfig>& split);

}  // namespace tolvan::app
