#pragma once

// The autofix wizard's controller as the home screen sees it: the inputs the
// home fills, the run's phase and network facts, the user's chosen fix, and
// the tests the home's reconnect runs ask of it.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/async/task.h"

namespace tolvan::app {

enum class AutofixSolutionKind { splitExisting, splitBuy, protocol, other };

struct AutofixSolution {
  AutofixSolutionKind kind = AutofixSolutionKind::other;
  // The exit service of a split fix.
  std::optional<std::string> exitServiceId;
  // The backend name of a protocol fix ("tolvan-orvix", "wireguard", ...).
  std::optional<std::string> protocol;
};

struct AutofixPurchase {
  std::string packageId;
};

enum class AutofixPhase {
  idle,
  preparing,
  starting,
  checking,
  ready,
  applying,
  reconnecting,
  checkout,
  tunnelStuck,
  forceStopping,
  noInternet,
  noSolution,
  failed,
  done,
  notHelped,
  unconfirmed
};

// What the network check learnt.
struct AutofixNetworkFacts {
  std::optional<bool> vpnWasOn;
  // Whether the tunnel carried internet traffic; none when not measured.
  std::optional<bool> tunnelHadInternet;
};

class AutofixController {
 public:
  using Verdict = std::optional<bool>;
  using Wanted = std::function<bool()>;
  using Unknown = std::function<void(std::string)>;
  struct Inputs {
    std::function<async::Task<bool>()> aliveNow;
    std::function<async::Task<AutofixNetworkFacts>()> networkCheck;
    std::function<bool()> checkWindowOpen;
    std::function<async::Task<>(AutofixPurchase)> checkout;
    std::function<async::Task<bool>()> forceStop;
    std::function<async::Task<Verdict>(std::string protocol, Wanted, Unknown)>
        reconnectWithProtocol;
    std::function<async::Task<Verdict>(Wanted, Unknown)> reconnect;
    std::function<async::Task<Verdict>(Wanted, Unknown)> connectNow;
    std::function<async::Task<>()> restore;
    bool serverActions = true;
    std::string serviceId;
    // The account the run belongs to is still signed in.
    std::function<bool()> accountCurrent;
  };

  explicit AutofixController(Inputs in) : inputs(std::move(in)) {}

  Inputs inputs;
  std::optional<AutofixSolution> chosen;
  std::optional<AutofixNetworkFacts> facts;
  std::optional<std::string> failureReason;
  std::vector<std::string> unknownReasons;
  int expiredChecks = 0;

  AutofixPhase phase() const { return phase_; }
  void setPhase(AutofixPhase phase) {
    phase_ = phase;
    for (const auto& [id, listener] : std::map(listeners_)) listener();
  }
  int addListener(std::function<void()> listener) {
    listeners_[++nextListener_] = std::move(listener);
    return nextListener_;
  }
  void removeListener(int id) { listeners_.erase(id); }

  // A check that ran out of time fails its run, while still in a timed phase.
  void expireCheck() {
    if (inputs.accountCurrent && !inputs.accountCurrent()) return;
    if (phase_ != AutofixPhase::preparing && phase_ != AutofixPhase::starting &&
        phase_ != AutofixPhase::checking)
      return;
    ++expiredChecks;
    failureReason = "timeout";
    setPhase(AutofixPhase::failed);
  }
  // A new reconnect attempt; the tests of older ones turn false.
  void beginReconnectAttempt() { ++attempt_; }
  void abandonReconnectAttempt() { abandoned_ = attempt_; }
  Wanted reconnectWanted() {
    const int attempt = attempt_;
    return [this, attempt] { return attempt == attempt_ && abandoned_ != attempt; };
  }
  void noteUnknownReason(std::string reason) { unknownReasons.push_back(std::move(reason)); }

 private:
  AutofixPhase phase_ = AutofixPhase::idle;
  std::map<int, std::function<void()>> listeners_;
  int nextListener_ = 0;
  int attempt_ = 0;
  std::optional<int> abandoned_;
};

}  // namespace tolvan::app
