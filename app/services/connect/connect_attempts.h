#pragma once

// The home page's connect attempts: which one owns the tunnel's operation,
// whether a connect call is in flight, and each attempt's ownership from its
// admission to the VPN manager's answer.
//
// The page binds its selection (service, protocol, switch number) and shows
// what the attempts report; it never decides who owns the tunnel. An
// attempt stays current while the account, the selection, the operation it
// claimed and the intent revision it adopted stay as they were, and while
// its caller's own tests hold. Tunnel operations that are no connect (a
// stop, a switch) take their number here too, so that they end any attempt
// that ran before them.
//
// Everything runs on the app's event loop: no lock. Checks handed out keep
// their attempt alive and answer false once the page is gone; the attempts
// themselves go with the page.
//
//   auto a = attempts.begin(std::move(args), accountCurrent);
//   if (!a) return;                       // a call is in flight
//   attempts.claim(a);                    // the ring now shows "connecting"
//   ... admission ...
//   attempts.openApply(a);
//   if (co_await attempts.call(a, service, limit)) show(a->answer);

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/models/active_services.h"
#include "app/services/vpn_protocol/vpn_protocol_type.h"
#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::app {

class VPNConfigurationApplyAttempt;

// A current-test: whether a flow may still act.
using Check = std::function<bool()>;
using Adopt = std::function<void(int)>;
using PreparedStop = std::function<async::Task<bool>()>;

// The named arguments of a connect.
struct ConnectArgs {
  Check isCurrent;
  Adopt onOwnIntent;
  Adopt onOwnOperation;
  std::function<void(std::function<void()> cancel, Check pending)> onPendingAttempt;
  Check ownerCurrent;
  std::optional<vpn::VPNProtocolType> protocol;
  std::optional<models::ActiveService> service;
  bool userInitiated = false;
};

// One attempt's record.
struct ConnectAttempt {
  ConnectArgs args;
  vpn::VPNProtocolType protocol = vpn::VPNProtocolType::tolvanOrvix;
  Check accountCurrent;
  std::optional<std::string> selectedId;
  vpn::VPNProtocolType capturedProtocol = vpn::VPNProtocolType::tolvanOrvix;
  int switchSeq = 0;
  int intent = 0;
  // The operation it claimed, and the one it owns now (an outer flow's
  // restart may hand it the next).
  int start = 0;
  int own = 0;
  bool admissionPending = false;
  bool cancelledBeforeAdmission = false;
  bool pendingCancellable = false;
  bool connectCalled = false;
  std::shared_ptr<VPNConfigurationApplyAttempt> apply;
  // Completed once an offline stop of this attempt has ended.
  std::shared_ptr<async::Completer<>> offlineAbort;
  // The manager's answer; none when it took longer than the limit.
  std::optional<bool> answer;
};
using ConnectAttemptPtr = std::shared_ptr<ConnectAttempt>;

class ConnectAttempts {
 public:
  // What the page has selected now.
  struct Selection {
    std::optional<std::string> serviceId;
    vpn::VPNProtocolType protocol = vpn::VPNProtocolType::tolvanOrvix;
    int switchSeq = 0;
  };

  // `life` is the page's: false once it is gone, when nothing here acts.
  ConnectAttempts(std::shared_ptr<bool> life, std::function<Selection()> selection);

  // The tunnel operation's number, and a new one that ends what ran before.
  int operation() const { return state_->operation; }
  int nextOperation() { return ++state_->operation; }
  bool inFlight() const { return state_->inFlight; }
  // A stop ends the call's flight at once.
  void endFlight() { state_->inFlight = false; }
  // Whether the last attempt that claimed the flight is still current
  // (true before any, as for a test not given).
  bool currentHolds() const { return !state_->current || state_->current(); }

  // A new attempt of `args` under the selection now; none while a connect
  // call is in flight.
  ConnectAttemptPtr begin(ConnectArgs args, Check accountCurrent);
  // The attempt takes the next operation and the flight.
  void claim(const ConnectAttemptPtr& a);
  // Its flight ends, unless a later operation took over. Only while the
  // page lives: after a wait, the caller checks its life first.
  void release(const ConnectAttempt& a) { release(*state_, a); }

  Check ownerCheck(const ConnectAttemptPtr& a) const;
  Check attemptCheck(const ConnectAttemptPtr& a) const;
  // Intent revisions and operations of the attempt's own stops and starts.
  static Adopt ownIntent(const ConnectAttemptPtr& a);
  static Adopt ownOperation(const ConnectAttemptPtr& a);
  PreparedStop stop(const ConnectAttemptPtr& a) const;

  // A caller's cancel before the attempt was admitted; it answers true when
  // the attempt was still current: its flight ended, the page shows the
  // timeout. Safe to call once the page is gone.
  Check admissionCancel(const ConnectAttemptPtr& a) const;
  // The cancel of a connect the configuration apply still holds; true when
  // it withdrew the attempt's own pending connect and nothing moved since.
  Check pendingConnectCancel(const ConnectAttemptPtr& a) const;

  // The attempt's own configuration apply, opened before the call; a
  // caller's cancel may withdraw the connect it holds from here on.
  void openApply(const ConnectAttemptPtr& a);
  // The manager's connect of `service` under `limit`; false when the
  // attempt ends here, else its answer is in `a->answer`.
  async::Task<bool> call(ConnectAttemptPtr a, models::ActiveService service,
                         std::chrono::milliseconds limit);

 private:
  // Shared with every check and cancel handed out, which may outlive the page.
  struct State {
    std::shared_ptr<bool> life;
    std::function<Selection()> selection;
    int operation = 0;
    bool inFlight = false;
    Check current;
  };
  using StatePtr = std::shared_ptr<State>;
  static void release(State& state, const ConnectAttempt& a);
  static Check ownerCheck(StatePtr state, ConnectAttemptPtr a);
  static Check attemptCheck(StatePtr state, ConnectAttemptPtr a);

  StatePtr state_;
};

}  // namespace tolvan::app
