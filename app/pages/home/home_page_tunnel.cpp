// The home page's view of the running tunnel: the disconnect, the live
// status read, the connection watch with its watchdog, and health checks.

#include <QDebug>
#include <algorithm>
#include <cstdint>
#include <map>

#include "app/features/nopay/nopay_home_hooks.h"
#include "app/localization/app_locale.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/home_page_internal.h"
#include "app/services/autofix_trigger.h"
#include "app/services/connection_events.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/quality/tunnel_quality_monitor.h"
#include "app/services/quality/tunnel_traffic.h"
#include "app/services/russia_protocol_policy/russia_protocol_policy.h"
#include "app/services/store_review.h"
#include "app/services/tunnel_network_check.h"
#include "app/services/vpn_protocol/windows_vpn_protocol.h"
#include "app/utils/app_errors.h"
#include "common/recovery/recovery_time.h"
#include "platform/async/completer.h"

namespace tolvan::app {

using services::MyAPI;
using vpn::ConnectionStatus;
using vpn::VPNProtocolType;
using namespace std::chrono_literals;
using namespace home;

namespace {

// Cuts off the part of a second: 5,999 ms gives 5, and anything under a second gives 0.
int wholeSeconds(std::chrono::milliseconds d) {
  return static_cast<int>(d.count() / 1000);
}

// The seconds until a moment, counted up: the clock has moved on a little
// since the moment was set, and "120 s" must not read 119.
int secondsUntil(std::chrono::milliseconds d) {
  // A wait of 119,400 ms becomes 120,399 / 1000 = 120. A moment already past gives 0, never a
  // negative count, and the upper bound is applied in 64 bits so that the cast to int cannot
  // overflow.
  return static_cast<int>(std::clamp<std::int64_t>((d.count() + 999) / 1000, 0, 1'048'576));
}

}  // namespace

// Maps an engine reading to what the button shows. An unknown reading keeps the present state.
// While a connect attempt is in flight and still current, any known reading but connected shows as
// connecting: a "disconnected" read before the engine has begun would otherwise flip the button
// off in the middle of the attempt.
ConnectState HomePageState::displayedTunnelState(ConnectionStatus status) const {
  if (status == ConnectionStatus::unknown) return connectState_;
  if (attempts_.inFlight() && attempts_.currentHolds() && status != ConnectionStatus::connected)
    return ConnectState::connecting;
  return stateOf(status);
}

// --- Live read.

async::Task<> HomePageState::syncLiveTunnelStatus() {
  // One live read at a time, and none while a connect, a switch or a connection watch is running,
  // since those set the button themselves.
  if (liveSyncRunning_ || attempts_.inFlight() || switching_ || watchingConnection_) co_return;
  // The read matters only while the button shows a tunnel that is up or one that reconnects by
  // itself. In other states the count and the flag are cleared, so that a later session does not
  // inherit a half-finished mismatch.
  if (!(connectState_ == ConnectState::connect ||
        (connectState_ == ConnectState::connecting && reconnectingInPlace_))) {
    liveMismatchPolls_ = 0;
    reconnectingInPlace_ = false;
    co_return;
  }
  // The coroutine holds its own copy of the life flag, so the flag can still be read after a wait
  // during which the page went away. It has to be tested before any member is touched again.
  auto life = life_;
  liveSyncRunning_ = true;
  // Taken before the wait and compared after it: a connect or disconnect begun meanwhile takes a
  // new number, and this reading then says nothing about the new state.
  const int op = attempts_.operation();
  ConnectionStatus status = ConnectionStatus::unknown;
  try {
    status = co_await MyVPN::status();
  } catch (...) {
    // Without this reset the guard at the top would turn away every later live read.
    if (*life) liveSyncRunning_ = false;
    co_return;
  }
  if (!*life) co_return;
  liveSyncRunning_ = false;
  // The pending check gets the reading before the operation test below, so it hears of the tunnel
  // even when the button must not follow this reading.
  if (pendingNetworkCheck_ && status != ConnectionStatus::unknown)
    pendingNetworkCheck_->noteStatus(status == ConnectionStatus::connected);
  if (attempts_.operation() != op || attempts_.inFlight() || switching_) co_return;
  const std::string serviceId = tunnelServiceId();
  switch (status) {
    case ConnectionStatus::unknown:
    case ConnectionStatus::disconnecting:
      co_return;
    case ConnectionStatus::disconnected:
      // One reading is not enough to turn the button off. The first finds 0, leaves 1 and returns;
      // the second finds 1 and goes on. A connected reading sets the count back to 0, while an
      // unknown one leaves it as it is. The connecting case below uses the same counter.
      if (liveMismatchPolls_++ == 0) co_return;
      liveMismatchPolls_ = 0;
      trace(QStringLiteral("live tunnel: stopped outside the app"));
      if (auto& forget = MyVPN::neighbours().desiredForget) forget("stopped_outside_app");
      ConnectionEvents::disconnected(kind(), serviceId, wire(DisconnectSource::system),
                                     MyVPN::splitTunnelActive);
      reconnectingInPlace_ = false;
      connectState_ = ConnectState::disconnect;
      stopTunnelPoll();
      update();
      co_return;
    case ConnectionStatus::connected:
      liveMismatchPolls_ = 0;
      // The button already shows a tunnel that is up, so clearing the mismatch count was all there
      // was to do.
      if (!reconnectingInPlace_) co_return;
      trace(QStringLiteral("live tunnel: connection restored"));
      if (!serviceId.empty()) ConnectionEvents::tunnelRestored(kind(), serviceId);
      reconnectingInPlace_ = false;
      connectState_ = ConnectState::connect;
      tunnelCameUp();
      update();
      // An in-place reconnect does not stop the health poll, which only skips its checks
      // meanwhile. A new session and poll are therefore started only when none is running, for
      // example after the watchdog handed a first connect over to the in-place reconnect.
      if (!tunnelPollRunning()) {
        tunnelHealth().sessionStarted();
        startTunnelPoll();
        async::detach(verifyTunnelHealth());
      }
      co_return;
    case ConnectionStatus::connecting:
      // The reconnect is already on display. Each further reading measures how long it has lasted
      // and refreshes the reason shown for it.
      if (reconnectingInPlace_) {
        checkLongReconnectInPlace();
        co_await tellWhyItReconnects();
        co_return;
      }
      if (liveMismatchPolls_++ == 0) co_return;
      liveMismatchPolls_ = 0;
      trace(QStringLiteral("live tunnel: reconnecting by itself"));
      if (!serviceId.empty()) ConnectionEvents::tunnelReconnecting(kind(), serviceId);
      // The start time, the check count and the handled flag belong together:
      // checkLongReconnectInPlace reads all three, and a value left from an earlier reconnect
      // would start the watch too early or not at all.
      reconnectingSince_ = now();
      longReconnectChecks_ = 0;
      longReconnectHandled_ = false;
      reconnectingInPlace_ = true;
      connectState_ = ConnectState::connecting;
      update();
      co_await tellWhyItReconnects();
      co_return;
  }
}

// Hands an in-place reconnect that has outlasted its grace to the connection watch, once per
// measured stretch. Without a start time there is nothing to measure.
void HomePageState::checkLongReconnectInPlace() {
  if (longReconnectHandled_ || !reconnectingSince_) return;
  ++longReconnectChecks_;
  // Takes the larger of the clock's answer and five seconds for each check made. With 12 s on the
  // clock at the fourth check the result is 20 s; with 31 s on the clock it is 31 s.
  const auto elapsed = std::max(now() - *reconnectingSince_, 5'000ms * longReconnectChecks_);
  // Leaving here does not set the handled flag, so a reconnect past its grace that meets a running
  // connect, switch, watch or apply call is tried again at the next check.
  if (elapsed < ::orvix::recoveryTime(HomePage::reconnectInPlaceGrace) || attempts_.inFlight() ||
      switching_ || watchingConnection_ || MyVPN::openConfigurationApplies >= 1)
    return;
  longReconnectHandled_ = true;
  // The watchdog probes traffic only when no connect is pending. Left set, this flag would let it
  // stop a tunnel that still carries traffic without asking first.
  connectPending_ = false;
  // Kept for the stuck event that the watchdog may report; watchLongReconnect clears it once the
  // watch is over.
  reconnectingSecs_ = wholeSeconds(elapsed);
  trace(q("live tunnel: reconnecting by itself for " + std::to_string(*reconnectingSecs_) +
          "s, checking whether traffic flows"));
  async::detach(watchLongReconnect());
}

// Calls waitForConnection directly, because armConnectingWatchdog does not arm for a reconnect in
// place.
async::Task<> HomePageState::watchLongReconnect() {
  auto life = life_;
  WatchArgs args;
  args.timeout = ::orvix::recoveryTime(HomePage::watchdogTimeoutFor(MyVPN::splitTunnelActive));
  try {
    co_await waitForConnection(std::move(args));
  } catch (...) {
    // The watch's own stop has shown its error.
  }
  if (!*life) co_return;
  reconnectingSecs_.reset();
  // The tunnel was left alone and is still reconnecting. Measuring starts anew, so a full grace
  // passes before the next watch instead of one starting at the very next check.
  if (reconnectingInPlace_ && connectState_ == ConnectState::connecting) {
    reconnectingSince_ = now();
    longReconnectChecks_ = 0;
    longReconnectHandled_ = false;
  }
}

// Brings the button in line with the engine after a switch. The result is used only if the
// account, service, protocol, operation and intent are those seen at the start.
async::Task<> HomePageState::resyncButtonWithTunnel(Check isCurrent) {
  if (!holds(isCurrent)) co_return;
  auto life = life_;
  const int op = attempts_.operation();
  const int intent = MyVPN::intentRevision;
  const AccountSnapshot snapshot = AccountSnapshot::capture();
  const std::optional<std::string> id =
      selectedService_ ? std::optional<std::string>(selectedService_->id) : std::nullopt;
  const VPNProtocolType protocol = selectedProtocol_;
  // Holds copies of the starting values and compares them with the live fields on each call, so it
  // can be asked again after every wait and handed on to the watchdog.
  const Check resync = [this, life, op, intent, snapshot, id, protocol, isCurrent] {
    if (!*life || !snapshot.isCurrent()) return false;
    const std::optional<std::string> now =
        selectedService_ ? std::optional<std::string>(selectedService_->id) : std::nullopt;
    return attempts_.operation() == op && MyVPN::intentRevision == intent && now == id &&
           selectedProtocol_ == protocol && holds(isCurrent);
  };
  const ConnectionStatus status = co_await MyVPN::status(resync, true);
  // An unknown reading changes nothing: the button keeps its state and no watchdog is armed.
  if (!resync() || status == ConnectionStatus::unknown) co_return;
  trace(
      q("switch done: tunnel=" + vpn::valueName(status) + ", button=" + valueName(connectState_)));
  const ConnectState next = displayedTunnelState(status);
  if (next != connectState_) {
    connectState_ = next;
    update();
  }
  // Also reached when the button did not change. It may have shown connecting all along with no
  // watch running, and then nothing would end a stuck start.
  armConnectingWatchdog(resync);
}

// --- The app's life cycle and tunnels started elsewhere.

void HomePageState::appStateChanged(const QString& state) {
  static const std::map<QString, AppLifecycle> names{
      {QStringLiteral("resumed"), AppLifecycle::resumed},
      {QStringLiteral("inactive"), AppLifecycle::inactive},
      {QStringLiteral("hidden"), AppLifecycle::hidden},
      {QStringLiteral("paused"), AppLifecycle::paused},
      {QStringLiteral("detached"), AppLifecycle::detached}};
  // A name outside the table is ignored; the page then keeps the state it had.
  if (auto it = names.find(state); it != names.end())
    async::detach(didChangeAppLifecycleState(it->second));
}

// Paused and hidden only set flags, inactive and detached do no further work, and resumed reads
// the tunnel again, since it may have changed while the app could not follow it.
async::Task<> HomePageState::didChangeAppLifecycleState(AppLifecycle state) {
  appInactive_ = state == AppLifecycle::inactive;
  if (state == AppLifecycle::paused || state == AppLifecycle::hidden) {
    returnedFromBackground_ = true;
    inBackground_ = true;
    co_return;
  }
  if (state != AppLifecycle::resumed) co_return;
  auto life = life_;
  inBackground_ = false;
  BusinessState::instance().resumed();
  if (revalidateServices) revalidateServices(false);
  // A return from inactive alone does not reload the offer; paused or hidden must have come in
  // between.
  if (returnedFromBackground_) {
    // Back from the background: the offer may have changed meanwhile.
    trialOffer_.reset();
    trialOfferDismissed_ = false;
    async::detach(loadTrialOffer());
  }
  returnedFromBackground_ = false;
  const int op = attempts_.operation();
  const ConnectionStatus status = co_await MyVPN::status();
  if (!*life || attempts_.operation() != op) co_return;
  // A running switch or disconnect decides the button itself, and a reading taken in the middle of
  // it would overwrite its state.
  if (!switching_ && connectState_ != ConnectState::disconnecting) {
    connectState_ = displayedTunnelState(status);
    // With the button showing anything but off, the protocol shown follows the one the VPN layer
    // holds. With the tunnel off, the user's own pick stays.
    if (connectState_ != ConnectState::disconnect && MyVPN::selectedProtocol_)
      selectedProtocol_ = *MyVPN::selectedProtocol_;
    followTunnelStartedBySystem(status);
    update();
    // The tunnel came up without this page starting it, or the page had no poll for it. The
    // session is announced before the poll and the first check, which both judge that session.
    if (connectState_ == ConnectState::connect && !tunnelPollRunning() && !attempts_.inFlight()) {
      tunnelHealth().sessionStarted();
      startTunnelPoll();
      async::detach(verifyTunnelHealth());
    }
  }
  armConnectingWatchdog();
  // A second wait, so the life flag is tested again. The operation is not compared, because the
  // kill switch state is stored whatever the tunnel is doing by then.
  const bool blocked = co_await MyVPN::isKillSwitchBlocked();
  if (!*life) co_return;
  killSwitchBlocked_ = blocked;
  update();
}

// Moves the selection to the service whose tunnel is running when something other than this page
// brought it up. It does nothing unless that service can be identified, is in the list and differs
// from the one selected.
void HomePageState::followTunnelStartedBySystem(ConnectionStatus status) {
  if (status != ConnectionStatus::connected && status != ConnectionStatus::connecting) return;
  // During an attempt, a pending connect or an apply call the running id may still name the older
  // tunnel, and following it would undo the pick being connected.
  if (attempts_.inFlight() || connectPending_ || MyVPN::openConfigurationApplies > 0) return;
  // Written as a lambda because the id is worked out twice: once to find the mismatch and once
  // more just before the selection changes.
  const auto runningId = [this]() -> std::optional<std::string> {
    return MyVPN::pinnedServiceId(MyVPN::activeServiceId.empty()
                                      ? std::nullopt
                                      : std::optional<std::string>(MyVPN::activeServiceId),
                                  services_, MyVPN::splitTunnelActive);
  };
  const auto running = runningId();
  if (!running || !selectedService_ || selectedService_->id == *running) return;
  const auto found = std::find_if(services_.begin(), services_.end(),
                                  [&](const models::ActiveService& s) { return s.id == *running; });
  if (found == services_.end()) return;
  // Resolving the mismatch has no waits: it runs here, once at a time.
  if (resolvingMismatch_) return;
  resolvingMismatch_ = true;
  // A copy rather than a reference into the list, so the selection does not depend on the list's
  // storage while the fields below are updated.
  const models::ActiveService target = *found;
  const std::string shown = selectedService_->id;
  if (*life_ && !switching_ && !attempts_.inFlight() && MyVPN::openConfigurationApplies == 0 &&
      selectedService_->id == shown && runningId() == target.id) {
    trace(q("tunnel up for " + target.id + " without a tap, ticking it instead of " + shown));
    selectedService_ = target;
    syncSelectedProtocolWithService();
    update();
  }
  resolvingMismatch_ = false;
}

// --- The disconnect.

void HomePageState::showUnconfirmedStop(ConnectState previous, DisconnectSource source,
                                        const HomeErrorOrigin& origin) {
  // The stop could not be confirmed, so the button returns to what it showed before. Showing "off"
  // would claim something no reading has borne out.
  connectState_ = previous;
  if (source == DisconnectSource::switching) {
    stopErrorSawDisconnect_ = false;
    setHomeError(tr_(switchStopErrorKey_), origin);
  } else {
    setHomeError(tr_("disconnect_stop_unconfirmed"), origin);
  }
  update();
}

async::Task<> HomePageState::disconect_(DisconnectArgs argsIn) {
  // The arguments are shared because the tests below capture them, and the detached release poll
  // can hold those tests after this coroutine has returned.
  auto args = std::make_shared<DisconnectArgs>(std::move(argsIn));
  auto life = life_;
  const HomeErrorOrigin origin{AccountSnapshot::capture()};
  if (!holds(args->isCurrent)) co_return;
  // A stop with a test from its caller is a step of that caller's flow. Only a stop without one
  // begins a new flow.
  if (!args->isCurrent) ++flowSeq_;
  const AccountSnapshot snapshot = AccountSnapshot::capture();
  const ConnectState previous = connectState_;
  // The new number makes older waits stale at their next test. A flow that ordered this stop hears
  // the number through the callback and adopts it; otherwise its own stop would look to it like
  // someone else's action.
  const int number = attempts_.nextOperation();
  if (args->onOwnOperation) args->onOwnOperation(number);
  attempts_.endFlight();
  reconnectingInPlace_ = false;
  connectPending_ = false;
  trace(q("disconnect requested, state=" + valueName(previous)));
  stopTunnelPoll();
  ringPressed_ = false;
  connectState_ = ConnectState::disconnecting;
  update();

  // A prepared stop belongs to a caller that must know the outcome, so its failures are thrown as
  // well as shown. An ordinary stop reports failures on the page only.
  const bool prepared = static_cast<bool>(args->capturedStop);
  auto stop = prepared ? args->capturedStop()
                       : MyVPN::disconnect({}, args->keepReconnectHold, args->source);
  // Read after the stop call is made and before it is awaited, so a revision set by the call
  // itself counts as this stop's own. A later change means somebody else has acted, and
  // observation turns false.
  auto intent = std::make_shared<int>(MyVPN::intentRevision);
  if (args->onOwnIntent) args->onOwnIntent(*intent);
  // Leaves out the operation and intent numbers, because waitForDisconnection takes this test and
  // keeps track of those numbers itself.
  const Check stopTest = [snapshot, args] {
    return snapshot.isCurrent() && holds(args->isCurrent);
  };
  const Check observation = [this, life, stopTest, number, intent] {
    return *life && stopTest() && attempts_.operation() == number &&
           MyVPN::intentRevision == *intent;
  };
  auto finished = std::make_shared<bool>(false);
  auto releasedEarly = std::make_shared<bool>(false);
  // An engine may need time to finish its stop after the tunnel is already down. For these
  // ordinary stops a second poll runs beside the stop and releases the button as soon as a reading
  // says disconnected.
  if (!prepared && args->source != DisconnectSource::autofix &&
      args->source != DisconnectSource::checkReconnect) {
    const std::function<void()> release = [this, releasedEarly] {
      *releasedEarly = true;
      trace(QStringLiteral(
          "disconnect: tunnel already down, button released before the stop finished"));
      ringPressed_ = false;
      connectState_ = ConnectState::disconnect;
      update();
    };
    const Check stillWaiting = [finished] { return !*finished; };
    async::detach(releaseWhenTunnelDown(observation, release, stillWaiting));
  }

  bool stopped = false;
  std::exception_ptr failure;
  try {
    stopped = co_await std::move(stop);
  } catch (...) {
    // Kept instead of handled here, because a catch block may not contain co_await and the
    // handling below has to read the status.
    failure = std::current_exception();
  }
  *finished = true;
  if (failure) {
    const QString error = q(errorText(failure));
    // The button was released on a disconnected reading, so a late failure of the stop is traced
    // but not shown as an error.
    if (*releasedEarly) {
      trace(QStringLiteral("disconnect: stop finished with ") + error +
            QStringLiteral(" after the tunnel was already down"));
      co_return;
    }
    if (!prepared) {
      // A stop that threw may still have brought the tunnel down. The engine's state decides:
      // disconnected counts as success, and anything else puts the button back with the error.
      const ConnectionStatus status = co_await MyVPN::status(observation, true);
      if (!observation()) co_return;
      if (status == ConnectionStatus::disconnected) {
        trace(QStringLiteral("disconnect: stop threw (") + error +
              QStringLiteral("), but tunnel is already down"));
        ringPressed_ = false;
        connectState_ = ConnectState::disconnect;
        update();
        co_return;
      }
      showUnconfirmedStop(previous, args->source, origin);
      co_return;
    }
    // The error is shown only while this stop is still the current one, but the caller gets the
    // exception either way.
    if (observation()) showUnconfirmedStop(previous, args->source, origin);
    std::rethrow_exception(failure);
  }
  // For a prepared stop, false is a failure. An ordinary stop goes on to the status read below,
  // which can still find the tunnel down.
  if (prepared && !stopped) {
    if (observation()) showUnconfirmedStop(previous, args->source, origin);
    throw services::StateError("Autofix original stop not confirmed");
  }
  if (!observation()) co_return;
  const ConnectionStatus status = co_await MyVPN::status(observation, true);
  if (!observation()) co_return;
  // With no reading, the word of the stop itself decides. Once released, the button stays off; a
  // stop that returned true turns it off; otherwise the stop remains unconfirmed.
  if (status == ConnectionStatus::unknown) {
    if (*releasedEarly) co_return;
    if (stopped) {
      trace(QStringLiteral("disconnect: stop confirmed by its engine, status scan unknown"));
      ringPressed_ = false;
      connectState_ = ConnectState::disconnect;
      update();
      co_return;
    }
    trace(QStringLiteral("disconnect: VPN stop observation unavailable"));
    showUnconfirmedStop(previous, args->source, origin);
    if (prepared) throw services::StateError("VPN stop observation unavailable");
    co_return;
  }
  ringPressed_ = false;
  connectState_ = stateOf(status);
  update();
  if (connectState_ == ConnectState::disconnect) co_return;
  // The tunnel is not down yet. An ordinary stop is followed by a poll that may order the stop
  // again, while a prepared one only waits below and throws if the end is not confirmed.
  if (!prepared) {
    co_await waitForDisconnection(args->source, stopTest, args->keepReconnectHold,
                                  args->onOwnIntent, stopped);
    co_return;
  }
  const bool down = co_await MyVPN::waitUntilDisconnected(15'000ms, observation);
  if (!observation()) co_return;
  bool confirmed = false;
  // The wait alone is not taken as proof: a fresh reading must say disconnected too, or the stop
  // ends as unconfirmed.
  if (down) confirmed = co_await MyVPN::status(observation, true) == ConnectionStatus::disconnected;
  if (!observation()) co_return;
  if (confirmed) {
    connectState_ = ConnectState::disconnect;
    update();
    co_return;
  }
  showUnconfirmedStop(previous, args->source, origin);
  throw services::StateError("Autofix original stop not confirmed");
}

async::Task<> HomePageState::waitForDisconnection(DisconnectSource source, Check isCurrent,
                                                  bool keepReconnectHold, Adopt onOwnIntent,
                                                  bool stopped) {
  // Follows a stop for up to 30 polls half a second apart, which is 15 s plus the time the
  // readings take. A change of operation, intent or owner ends it without a message.
  auto life = life_;
  const HomeErrorOrigin origin{AccountSnapshot::capture()};
  if (!holds(isCurrent)) co_return;
  const int op = attempts_.operation();
  int revision = MyVPN::intentRevision;
  // Captures by reference on purpose: it has to see the new revision when a repeated stop below
  // moves it.
  const auto stale = [&] {
    return !holds(isCurrent) || !*life || attempts_.operation() != op ||
           MyVPN::intentRevision != revision;
  };
  for (int poll = 0; poll < 30; ++poll) {
    co_await MyVPN::sleep(500ms);
    if (stale()) co_return;
    const ConnectionStatus status = co_await MyVPN::status(isCurrent, true);
    if (stale()) co_return;
    if (status != ConnectionStatus::unknown) {
      connectState_ = stateOf(status);
      update();
      if (status == ConnectionStatus::disconnected) {
        qDebug().noquote() << "✅ [VPN] Disconnection status finalized: " + q(vpn::toString(status));
        co_return;
      }
      // The tunnel is up despite the stop, so the stop is ordered again. This can happen in more
      // than one poll.
      if (status == ConnectionStatus::connected) {
        auto restarted = MyVPN::beginDisconnect_(source);
        // Read before the wait, so it is the revision left by the repeated stop itself. The owner
        // is told at once, or its own test would fail while the stop runs.
        const int told = MyVPN::intentRevision;
        if (onOwnIntent) onOwnIntent(told);
        stopped = co_await std::move(restarted);
        // A reconnect hold is let go only for a plain stop. During a switch, or when the caller
        // asked to keep it, the hold must last until the next connect.
        const bool release = MyVPN::neighbours().reconnectHoldCurrent &&
                             MyVPN::neighbours().reconnectHoldCurrent() &&
                             source != DisconnectSource::switching && !keepReconnectHold;
        if (release && MyVPN::neighbours().releaseAllHolds) MyVPN::neighbours().releaseAllHolds();
        // The stale test cannot serve here, as it still compares with the older revision; that is
        // replaced only once this test has passed.
        if (!holds(isCurrent) || MyVPN::intentRevision != told) co_return;
        revision = told;
      }
    } else if (stopped) {
      // The stop was confirmed but the first reading was unknown. A second one is made in the
      // other status mode, and only a clear disconnected ends the wait; any other answer leaves it
      // to the next poll.
      const ConnectionStatus probed = co_await MyVPN::status(isCurrent);
      if (stale()) co_return;
      if (probed == ConnectionStatus::disconnected) {
        ringPressed_ = false;
        connectState_ = ConnectState::disconnect;
        update();
        qDebug().noquote() << "✅ [VPN] Disconnection status finalized after engine confirmation: " +
                                  q(vpn::toString(probed));
        co_return;
      }
    }
  }
  // All polls are used up. Unlike showUnconfirmedStop, this leaves the button at the last known
  // reading and adds only the error.
  if (stale()) co_return;
  trace(QStringLiteral("disconnect: VPN stop observation unavailable after poll"));
  if (source == DisconnectSource::switching) {
    stopErrorSawDisconnect_ = false;
    setHomeError(tr_(switchStopErrorKey_), origin);
  } else {
    setHomeError(tr_("disconnect_stop_unconfirmed"), origin);
  }
  update();
}

async::Task<> HomePageState::releaseWhenTunnelDown(Check observation, std::function<void()> release,
                                                   Check stillWaiting) {
  // Has no limit of its own. It ends with the release, when the stop finishes, or when another
  // action makes the observation stale.
  while (true) {
    co_await MyVPN::sleep(HomePage::disconnectReleasePollInterval);
    if (!stillWaiting() || !observation()) co_return;
    ConnectionStatus status = ConnectionStatus::unknown;
    try {
      status = co_await MyVPN::status(observation, true);
    } catch (...) {
      // A reading that failed counts as no reading, and the next pass tries again after the same
      // pause.
      continue;
    }
    // The stop may have finished during the read, and then the button is in the hands of
    // disconect_ again.
    if (!stillWaiting() || !observation()) co_return;
    if (status == ConnectionStatus::disconnected) {
      release();
      co_return;
    }
  }
}

// --- The health poll.

void HomePageState::startTunnelPoll() {
  // The counter is not reset by a stop, so each poll gets a number of its own. If poll 3 sleeps
  // through a stop and a new start, it wakes to find 4 in the field and ends, leaving one poll
  // running.
  const int generation = ++tunnelPollCounter_;
  tunnelPollGeneration_ = generation;
  async::detach(runTunnelPoll(generation));
}

void HomePageState::stopTunnelPoll() {
  // Nothing is cancelled here. The sleeping poll sees that its number is gone when it wakes, and 0
  // also stands for "no poll".
  tunnelPollGeneration_ = 0;
}

async::Task<> HomePageState::runTunnelPoll(int generation) {
  auto life = life_;
  while (true) {
    co_await MyVPN::sleep(HomePage::tunnelPollInterval);
    if (!*life || tunnelPollGeneration_ != generation) co_return;
    // A state other than connected skips the check but keeps the loop alive, so checks resume by
    // themselves after a reconnect in place.
    if (connectState_ == ConnectState::connect && !attempts_.inFlight())
      async::detach(verifyTunnelHealth(false));
  }
}

// --- The connection watch and the connect watchdog.

void HomePageState::armConnectingWatchdog(Check isCurrent) {
  if (isCurrent && !isCurrent()) return;
  // One current watch is enough. A watch whose test no longer holds does not block a new one, even
  // though it has not yet cleared its fields.
  if (watchingConnection_ && holds(watchCurrent_)) return;
  // A reconnect in place is left out because checkLongReconnectInPlace starts its watch after a
  // grace of its own.
  if (!reconnectingInPlace_ && connectState_ == ConnectState::connecting &&
      MyVPN::openConfigurationApplies < 1)
    async::detach(waitForConnection());
}

// What one connection watch saw at its start. The tests and callbacks share it, so a number
// adopted by a callback is seen at once by every test.
struct HomePageState::Watch {
  WatchArgs args;
  int number = 0;
  AccountSnapshot snapshot;
  std::optional<std::string> serviceId;
  std::optional<models::ActiveService> service;
  VPNProtocolType protocol = VPNProtocolType::tolvanOrvix;
  // The operation and the intent the watch counts as its own. Both move when its own stop or retry
  // takes a new number; the other values stay as captured.
  int own = 0;
  int intent = 0;
};

// Watches a tunnel coming up until it is up, down or stuck, and starts the one retry that
// watchConnecting may ask for.
async::Task<> HomePageState::waitForConnection(WatchArgs argsIn) {
  auto w = std::make_shared<Watch>();
  w->args = std::move(argsIn);
  auto life = life_;
  if (!*life || !holds(w->args.isCurrent)) co_return;
  const auto limit =
      w->args.timeout.value_or(HomePage::watchdogTimeoutFor(MyVPN::splitTunnelActive));
  if (watchingConnection_ && holds(watchCurrent_)) co_return;
  // Marks the newest watch. An older one that ends later compares its number and leaves the newer
  // one's fields alone.
  w->number = ++watchSeq_;
  w->snapshot = AccountSnapshot::capture();
  w->service = selectedService_;
  if (selectedService_) w->serviceId = selectedService_->id;
  w->protocol = selectedProtocol_;
  w->own = attempts_.operation();
  w->intent = MyVPN::intentRevision;

  // The tests build on each other. This one asks whether the account, service and protocol are
  // unchanged, context adds the operation, and watchTest adds the intent and the caller's own
  // test.
  const Check identity = [this, life, w] {
    if (!*life || !w->snapshot.isCurrent()) return false;
    const std::optional<std::string> id =
        selectedService_ ? std::optional<std::string>(selectedService_->id) : std::nullopt;
    return id == w->serviceId && selectedProtocol_ == w->protocol && holds(w->args.ownerCurrent);
  };
  const Check context = [this, identity, w] {
    return identity() && attempts_.operation() == w->own;
  };
  const Check watchTest = [context, w] {
    return context() && MyVPN::intentRevision == w->intent && holds(w->args.isCurrent);
  };
  // Accepts the present revision or the next one. With 4 held, 5 is adopted, but 6 means that
  // another action came in between; it is refused, and watchTest stays false from then on.
  const Adopt adoptIntent = [context, w](int r) {
    if (context() && (r == w->intent || r == w->intent + 1)) {
      w->intent = r;
      if (w->args.onOwnIntent) w->args.onOwnIntent(r);
    }
  };
  // Only the directly following number is the watch's own: 7 accepts 8 and ignores 9. The test
  // here is identity and not context, because the operation has already moved on when this is
  // called and context would fail.
  const Adopt adoptOperation = [identity, w](int n) {
    if (n != w->own + 1) return;
    if (w->args.onOwnOperation) w->args.onOwnOperation(n);
    if (identity()) w->own = n;
  };
  // The stop is captured before the waiting starts, so it is bound to the tunnel this watch began
  // with and not to whatever runs when the time is up.
  PreparedStop stop = w->args.capturedStop;
  if (!stop) {
    auto conditional = MyVPN::captureCurrentConditionalStop(
        context, w->serviceId.value_or(std::string()), DisconnectSource::app);
    stop = [conditional] { return conditional(); };
  }
  // Set after the last early return and before the first wait. Set earlier, a watch that never
  // began would block the others; set later, two could start.
  watchingConnection_ = true;
  watchCurrent_ = watchTest;
  bool retry = false;
  try {
    retry = co_await watchConnecting(limit, stop, watchTest, adoptIntent, adoptOperation);
  } catch (...) {
    // A newer watch may own these fields by now, and clearing them would hide it from the guards.
    if (*life && watchSeq_ == w->number) {
      watchingConnection_ = false;
      watchCurrent_ = nullptr;
    }
    throw;
  }
  if (!*life) co_return;
  if (watchSeq_ == w->number) {
    watchingConnection_ = false;
    watchCurrent_ = nullptr;
  }
  // The fields are cleared before the retry, so a watch armed for the new connect is not turned
  // away. The adopt callbacks go along, which keeps watchTest true while the retry takes its own
  // numbers.
  if (retry && watchTest()) {
    ConnectArgs again;
    again.protocol = w->protocol;
    again.isCurrent = watchTest;
    again.ownerCurrent = context;
    again.onOwnIntent = adoptIntent;
    again.onOwnOperation = adoptOperation;
    again.onPendingAttempt = w->args.onPendingAttempt;
    co_await connect_(std::move(again));
  }
}

// Polls the tunnel while the ring shows it coming up; true when it is still
// coming up after `limit` without a connect or apply call running.
async::Task<bool> HomePageState::pollWhileConnecting(std::chrono::milliseconds limit,
                                                     Check watchTest) {
  // Rounds up to half-second polls: 30,000 ms gives 60 and 30,001 ms gives 61.
  const auto budgetOf = [limit] { return static_cast<int>((limit.count() + 499) / 500); };
  auto deadline = now() + limit;
  const int budget = budgetOf();
  int polls = 0;
  // Either limit ends the loop, so a clock that stands still or is set back cannot keep it going
  // past its number of polls.
  while (now() < deadline && polls < budget) {
    ++polls;
    co_await MyVPN::sleep(500ms);
    if (!watchTest()) co_return false;
    // The time limit applies to a tunnel left to itself. While a connect or apply call runs, both
    // limits start over, so the full time is counted from the last poll that saw one.
    if (attempts_.inFlight() || MyVPN::openConfigurationApplies > 0) {
      deadline = now() + limit;
      polls = 0;
      continue;
    }
    if (connectState_ != ConnectState::connecting) {
      qDebug().noquote() << "⏹ [VPN] Wait cancelled (state=" +
                                q("ConnectState." + valueName(connectState_)) + ")";
      co_return false;
    }
    const ConnectionStatus status = co_await MyVPN::status(watchTest, true);
    if (!watchTest()) co_return false;
    if (attempts_.inFlight()) continue;
    // Unknown, connecting and disconnecting are no result yet, so the wait goes on.
    if (status != ConnectionStatus::connected && status != ConnectionStatus::disconnected) continue;
    if (status == ConnectionStatus::connected) {
      // A tunnel that came up gives back the single retry for the next time one gets stuck.
      stuckRetryUsed_ = false;
      tunnelCameUp();
      tunnelHealth().sessionStarted();
      async::detach(verifyTunnelHealth());
      startTunnelPoll();
    }
    // The tunnel went down before it came up: say so, or the ring just
    // turns off with nothing to tell what happened.
    const bool neverUp =
        status == ConnectionStatus::disconnected && connectState_ == ConnectState::connecting;
    connectPending_ = false;
    // Has to come after neverUp is worked out, which looks at the state the button had before this
    // reading.
    connectState_ = stateOf(status);
    if (neverUp)
      setHomeError(tr_("connection_error_check_internet"),
                   HomeErrorOrigin{AccountSnapshot::capture()});
    update();
    if (neverUp) announceConnectFailure();
    qDebug().noquote() << "✅ [VPN] Connection status finalized: " + q(vpn::toString(status));
    co_return false;
  }
  co_return true;
}

// A tunnel stuck coming up that carries traffic, or whose core redials its
// node, is left alone; true when the watch ends here.
async::Task<bool> HomePageState::stuckTunnelLeftAlone(Check watchTest) {
  // Traffic is probed first, and the core is asked about redialling only if none passes. A stale
  // watch answers true, because there is nothing left for it to stop.
  const bool carries = co_await tunnelStillCarriesTraffic(watchTest);
  if (!watchTest()) co_return true;
  const bool spared = !carries && co_await coreRedialsItsNode();
  if (!watchTest()) co_return true;
  if (spared)
    trace(
        QStringLiteral("connect watchdog: ORVIX redials its node by itself — leaving the "
                       "tunnel alone"));
  if (carries || spared) {
    if (carries)
      trace(
          QStringLiteral("connect watchdog: still connecting, but traffic passes the tunnel — "
                         "leaving the tunnel alone"));
    // From here the tunnel counts as reconnecting in place. The live read then follows it and
    // reports when it is back, and a new grace runs before the next watch.
    if (watchTest() && connectState_ == ConnectState::connecting && !reconnectingInPlace_) {
      reconnectingInPlace_ = true;
      reconnectingSince_ = now();
      longReconnectChecks_ = 0;
      longReconnectHandled_ = false;
    }
    co_return true;
  }
  // False, meaning the tunnel may be stopped, is returned only if the watch is still current and
  // the button still shows connecting.
  co_return !(watchTest() && connectState_ == ConnectState::connecting);
}

async::Task<bool> HomePageState::watchConnecting(std::chrono::milliseconds limit, PreparedStop stop,
                                                 Check watchTest, Adopt adoptIntent,
                                                 Adopt adoptOperation) {
  // Returns true only to ask for a retry, after a clean stop. Success, a stale watch and a failed
  // stop all return false.
  auto life = life_;
  const bool stillConnecting = co_await pollWhileConnecting(limit, watchTest);
  if (!stillConnecting) co_return false;
  const auto stillStuck = [&] {
    return watchTest() && !attempts_.inFlight() && MyVPN::openConfigurationApplies < 1 &&
           connectState_ == ConnectState::connecting;
  };
  if (!stillStuck()) co_return false;
  // Probing makes sense once the connect call is done. While it is still pending, a tunnel stuck
  // for the whole limit is stopped without asking.
  if (!connectPending_) {
    const bool leftAlone = co_await stuckTunnelLeftAlone(watchTest);
    if (leftAlone) co_return false;
  }
  // The probes above wait, and a connect or apply call may have begun meanwhile. Stopping now
  // would tear down the newer attempt.
  if (!watchTest() || attempts_.inFlight() || MyVPN::openConfigurationApplies > 0) {
    trace(QStringLiteral("connect watchdog: a connect/apply call is running, standing down"));
    co_return false;
  }
  const int seconds = wholeSeconds(limit);
  qDebug().noquote() << "⌛ [VPN] Connect timeout (" + QString::number(seconds) +
                            "s) — forcing disconnect";
  trace(q("connect watchdog: stuck " + std::to_string(seconds) + "s, stopping"));
  // Read before the stop, so that the events below name the tunnel that got stuck even if the stop
  // clears these values.
  const std::string serviceId = tunnelServiceId();
  const std::string protocolWire = kind();
  // The adopt callbacks travel with the stop; without them its new operation and intent would make
  // watchTest false, and neither the retry nor the error would follow.
  DisconnectArgs args = ownedAppStop(watchTest, stop, adoptIntent, adoptOperation);
  try {
    co_await disconect_(std::move(args));
  } catch (...) {
    // The tunnel is not known to be down, so no retry is started on top of it. The stop has shown
    // its own error while it was current.
    co_return false;
  }
  if (!*life) co_return false;
  watchdogStoppedWatch_ = watchSeq_;
  if (watchTest() && connectState_ == ConnectState::disconnect) {
    // One retry for each tunnel that came up. If the retried connect gets stuck as well, the flag
    // is already set and the timeout error is shown instead.
    const bool retry = !stuckRetryUsed_ && selectedService_ &&
                       MyVPN::canConnect(*selectedService_, selectedProtocol_);
    services::AutofixTrigger::recordStuck(protocolWire, serviceId);
    ConnectionEvents::connectStuck(protocolWire, reconnectingSecs_, retry, serviceId, seconds);
    if (retry) {
      stuckRetryUsed_ = true;
      trace(QStringLiteral("connect watchdog: one retry after a clean stop"));
      co_return true;
    }
    setHomeError(tr_("connection_timeout_please_try_again"),
                 HomeErrorOrigin{AccountSnapshot::capture()});
    update();
    announceConnectFailure();
  }
  co_return false;
}

// --- Tunnel health.

async::Task<> HomePageState::inspectTunnelHealth(bool settle,
                                                 std::shared_ptr<HealthOutcome> outcome) {
  // Judges the running tunnel once and acts on the verdict. The values below tie it to the tunnel
  // it was measured on; if one has changed by the end, no action follows.
  auto life = life_;
  const int op = attempts_.operation();
  const int intent = MyVPN::intentRevision;
  const int account = MyAPI::accountRevision().value();
  const std::string serviceId = tunnelServiceId();
  if (serviceId.empty()) co_return;
  const VPNProtocolType protocol = selectedProtocol_;
  const TunnelHealth verdict = co_await tunnelHealth().inspect(settle);
  // Stored before the tests below, so the caller learns the verdict even when nothing is done
  // about it.
  outcome->result = wordOf(verdict);
  trace(q("tunnel health: verdict " + outcome->result));
  if (outcome->check && *life) {
    const std::shared_ptr<TunnelNetworkCheck> check = outcome->check;
    // Taken before any recovery starts, while the network is still as it was when the verdict
    // fell.
    co_await check->takeSnapshot();
  }
  if (!*life || attempts_.operation() != op || MyAPI::accountRevision().value() != account ||
      MyVPN::intentRevision != intent)
    co_return;
  if (tunnelServiceId() != serviceId || selectedProtocol_ != protocol) co_return;
  if (verdict == TunnelHealth::dead && (!selectedService_ || selectedService_->id != serviceId)) {
    trace(QStringLiteral("tunnel health: waiting for the matching service before recovery"));
    co_return;
  }
  // The core is asked only for a dead tunnel, and decide comes later, so a tunnel that redials by
  // itself neither reaches the decision nor triggers a reconnect.
  const bool redialling = verdict == TunnelHealth::dead && co_await coreRedialsItsNode();
  if (redialling) {
    // A stop and a fresh start need the service's API, which an outage takes
    // away too, and two failed starts turn the VPN off; the running core
    // dials its node again within seconds for as long as the user wants it.
    if (*life)
      trace(QStringLiteral("tunnel health: no traffic while ORVIX redials its node by itself — "
                           "leaving the tunnel alone"));
    co_return;
  }
  const TunnelHealthAction action = tunnelHealth().decide(verdict);
  outcome->action = wordOf(action);
  if (action == TunnelHealthAction::giveUp) {
    std::optional<int> nextRetrySec;
    if (auto at = tunnelHealth().nextRetryAt()) nextRetrySec = secondsUntil(*at - now());
    trace(q("tunnel health: still no traffic after a reconnect; next try in " +
            (nextRetrySec ? std::to_string(*nextRetrySec) + " s" : std::string("none"))));
    // Read before the give-up is recorded: a second give-up shows no second notice.
    const auto reasonBefore = services::AutofixTrigger::localReason(serviceId);
    ConnectionEvents::tunnelNoTraffic("gave_up", kind(), serviceId, nextRetrySec);
    services::AutofixTrigger::recordGaveUp(kind(), serviceId);
    update();
    if (reasonBefore != services::AutofixTriggerReason::tunnelDead)
      showTunnelHealthNotice(tr_("tunnel_dead_gave_up"), tunnelGaveUpAction());
    co_return;
  }
  if (action != TunnelHealthAction::reconnect) co_return;
  const auto protocols = availableProtocols();
  const bool coreAvailable = std::find(protocols.begin(), protocols.end(),
                                       VPNProtocolType::tolvanOrvix) != protocols.end();
  // Another protocol that fails where the policy warns about it is not reconnected but replaced by
  // the core. That needs the core to be available, the same service still selected and no switch
  // running.
  if (RussiaProtocolPolicy::warnOnPick(AppLocale::code(), protocol, coreAvailable) &&
      selectedService_ && selectedService_->id == serviceId &&
      !orvixOnlyService(*selectedService_) && !switching_) {
    co_await fallBackToCore(serviceId, protocol);
    co_return;
  }
  co_await recoverDeadTunnel(serviceId, protocol);
}

void HomePageState::showTunnelHealthNotice(const QString& text, SnackBarAction action) {
  if (!mounted()) return;
  SnackBars::instance().showWithAction(
      text, QStringLiteral("tunnel-health-notice"), QStringLiteral("tunnel_health_warning"),
      QStringLiteral("warning"), q(MyVPN::activeServiceId), std::move(action));
}

SnackBarAction HomePageState::tunnelGaveUpAction() {
  // Autofix is offered only for a service the user can manage here and that is not on the shared
  // tier. For others the button opens the connection check.
  const bool autofix = selectedService_ && selectedService_->canManageInTolvan() &&
                       selectedService_->vpnTier != "shared";
  return {tr_(autofix ? "autofix_card_button" : "connection_check"),
          autofix ? QStringLiteral("tunnel-dead-autofix")
                  : QStringLiteral("tunnel-dead-connection-check"),
          [this, life = std::weak_ptr<bool>(life_), autofix] {
            // The notice can outlast the page. The action keeps only a weak hold on the life flag
            // and does nothing once the page is gone.
            if (life.expired() || !*life.lock()) return;
            if (autofix)
              openAutofix("snackbar");
            else
              openConnectionCheck();
          }};
}

async::Task<> HomePageState::fallBackToCore(std::string serviceId, VPNProtocolType protocol) {
  auto life = life_;
  trace(q("tunnel health: no traffic on " + vpn::valueName(protocol) +
          " from Russia — back to ORVIX"));
  ConnectionEvents::tunnelNoTraffic("switch_orvix", wireId(protocol), serviceId);
  // Compared after the switch: the notice claims success, so it must not appear beside an error
  // the switch has just raised. An error that was there before does not hold it back.
  const std::optional<QString> errorBefore = homeError_;
  SwitchArgs args;
  args.by = "ru_no_traffic";
  co_await switchProtocol(VPNProtocolType::tolvanOrvix, std::move(args));
  if (*life && selectedProtocol_ == VPNProtocolType::tolvanOrvix && !switching_ &&
      !switchStopError_ && homeError_ == errorBefore && selectedService_ &&
      selectedService_->id == serviceId)
    showTunnelHealthNotice(tr_("ru_protocol_no_traffic_switched"));
}

async::Task<> HomePageState::recoverDeadTunnel(std::string serviceId, VPNProtocolType protocol) {
  auto life = life_;
  // Read before beginRecovery, so the trace and the event name what led to this recovery.
  const std::string trigger = tunnelHealth().trigger();
  trace(q("tunnel health: connected but no traffic — reconnecting (" + trigger + ")"));
  ConnectionEvents::tunnelNoTraffic("reconnect", kind(), serviceId, std::nullopt, trigger);
  showTunnelHealthNotice(tr_("tunnel_dead_recovering"));
  tunnelHealth().beginRecovery();
  const int account = MyAPI::accountRevision().value();
  // The stop in runRecovery takes the next operation number. At operation 12 the recovery expects
  // 13, and the connect then reports its own number through takeOperation.
  auto expectedOp = std::make_shared<int>(attempts_.operation() + 1);
  // Empty until the stop reports its intent, so recoveryCurrent is false while the preparations
  // below run. They use tests of their own.
  auto expectedIntent = std::make_shared<std::optional<int>>();
  const Check recoveryCurrent = [this, life, expectedOp, expectedIntent, account, serviceId,
                                 protocol] {
    return *life && attempts_.operation() == *expectedOp && *expectedIntent &&
           MyVPN::intentRevision == **expectedIntent &&
           MyAPI::accountRevision().value() == account && selectedService_ &&
           selectedService_->id == serviceId && selectedProtocol_ == protocol;
  };
  const HomeErrorOrigin origin{AccountSnapshot::capture()};
  const bool core = protocol == VPNProtocolType::tolvanOrvix;
  bool preEnrolled = false;
  // Only the core has this preparation. It runs before the stop, and its result decides how the
  // hold below is asked for.
  if (core) {
    MyAPI::rotateOrvixPortOverride(q(serviceId));
    const Test sameAccount = [life, account] {
      return *life && MyAPI::accountRevision().value() == account;
    };
    preEnrolled = co_await MyVPN::prepareOrvixRecovery(serviceId, sameAccount);
  }
  std::shared_ptr<SwitchHold> hold;
  if (*life && selectedService_ && selectedService_->id == serviceId &&
      MyAPI::accountRevision().value() == account) {
    // A copy, because the selection may change while the hold is being taken.
    const models::ActiveService service = *selectedService_;
    hold =
        co_await MyVPN::holdForSwitch(service, protocol, core && !preEnrolled, preEnrolled, false);
  }
  // A hold can exist without a token or gate. Only an armed one is kept through the stop and
  // allows a second attempt.
  const bool armed = hold && (hold->token || hold->appGate);
  const Adopt takeIntent = [expectedIntent](int r) { *expectedIntent = r; };
  const Adopt takeOperation = [expectedOp](int n) { *expectedOp = n; };
  std::exception_ptr failure;
  try {
    co_await runRecovery(hold, armed, recoveryCurrent, takeIntent, takeOperation, protocol,
                         std::make_shared<const HomeErrorOrigin>(origin));
  } catch (...) {
    // Stored so that the hold is finished on a failure too. The finish has to be awaited, which a
    // catch block does not allow; the exception is rethrown at the end.
    failure = std::current_exception();
  }
  if (hold) co_await hold->finish(recoveryCurrent());
  if (*life && connectState_ == ConnectState::disconnect && recoveryCurrent())
    co_await MyVPN::restoreOnDemandAfterFailedReconnect(protocol, serviceId);
  if (failure) std::rethrow_exception(failure);
}

async::Task<bool> HomePageState::recoveryAttempt(std::shared_ptr<ConnectArgs> args) {
  // Passes a copy, so the same arguments are still whole for a second attempt.
  co_await connect_(*args);
  // A tunnel still coming up counts as started. Only a button that is off means the attempt
  // failed.
  co_return connectState_ != ConnectState::disconnect;
}

async::Task<> HomePageState::runRecovery(std::shared_ptr<SwitchHold> hold, bool armed,
                                         Check recoveryCurrent, Adopt takeIntent,
                                         Adopt takeOperation, VPNProtocolType protocol,
                                         std::shared_ptr<const HomeErrorOrigin> origin) {
  auto life = life_;
  DisconnectArgs stop;
  stop.source = DisconnectSource::app;
  // An armed hold has to outlive the stop, as it covers the time between the stop and the new
  // connect.
  stop.keepReconnectHold = armed;
  stop.onOwnIntent = takeIntent;
  co_await disconect_(std::move(stop));
  // No connect is started unless the stop is confirmed and the recovery is still the current one.
  if (!*life || connectState_ != ConnectState::disconnect || !recoveryCurrent()) co_return;
  auto again = std::make_shared<ConnectArgs>();
  again->protocol = protocol;
  if (selectedService_) again->service = *selectedService_;
  again->onOwnOperation = takeOperation;
  again->onOwnIntent = takeIntent;
  // The lambda is not a coroutine itself. It hands the shared arguments by value to
  // recoveryAttempt, whose frame keeps them alive during the waits.
  const std::function<async::Task<bool>()> attempt = [this, again] {
    return recoveryAttempt(again);
  };
  if (hold) {
    co_await hold->run(attempt);
  } else {
    co_await attempt();
  }
  const auto stillDown = [this, life, recoveryCurrent] {
    return *life && recoveryCurrent() && connectState_ == ConnectState::disconnect;
  };
  if (armed && stillDown()) {
    trace(
        QStringLiteral("tunnel health: the recovery did not start — one more attempt under "
                       "the hold"));
    co_await MyVPN::sleep(3'000ms);
    // Rearming waits as well, so the state is tested before and after it. A connect the user
    // started meanwhile makes the recovery stale and ends it here.
    if (const bool met = stillDown() && co_await hold->rearm() && stillDown(); met)
      co_await hold->run(attempt);
    if (stillDown()) {
      trace(QStringLiteral("tunnel health: the recovery failed twice — VPN off"));
      // The word sums up the connects the recovery ran, which cleared the error as they began.
      setHomeError(tr_("connection_check_verdict_tunnel_not_up"), HomeErrorOrigin{origin->account});
      update();
    }
  }
}

// --- Traffic and network probes.

namespace {

// Turns a failed read into an empty answer. Run detached, it has no caller to catch an exception,
// and the waiting side would otherwise learn of the failure only from the timer.
async::Task<> settleQuality(async::Task<std::optional<std::string>> call,
                            std::shared_ptr<async::Completer<std::optional<std::string>>> out) {
  try {
    out->complete(co_await std::move(call));
  } catch (...) {
    out->complete(std::optional<std::string>());
  }
}

async::Task<std::optional<std::string>> readQuality(
    const std::function<async::Task<std::optional<std::string>>()>& read) {
  if (!read) co_return std::nullopt;
  auto done = async::Completer<std::optional<std::string>>::create();
  // The read and a two-second timer run side by side, so a read that hangs costs the caller no
  // more than about two seconds. Both share the completer, which stays valid for the one that
  // comes later.
  async::detach(settleQuality(read(), done));
  MyVPN::clock().after(2'000ms, [done] { done->complete(std::optional<std::string>()); });
  co_return co_await *done;
}

}  // namespace

// False means that traffic is judged dead, or that the fallback probe failed or said so. Every
// doubt, such as no reader, no judgement or a page that is gone, answers true, because false can
// lead to a stop.
async::Task<bool> HomePageState::tunnelTrafficProbe() {
  auto life = life_;
  const VPNProtocolType protocol = selectedProtocol_;
  const bool core = protocol == VPNProtocolType::tolvanOrvix;
  std::function<async::Task<std::optional<std::string>>()> read;
  if (core) {
    read = probes.readOrvixQuality;
  } else if (probes.readEngineQuality && vpn::WindowsVPNProtocol::engineMethods(protocol).quality) {
    read = [reader = probes.readEngineQuality, protocol] { return reader(protocol); };
  }
  if (!read) {
    // No measure, no verdict: no tunnel is torn down on a guess.
    if (core || !probes.trafficProbe) co_return true;
    try {
      co_return co_await probes.trafficProbe();
    } catch (...) {
      co_return false;
    }
  }
  const std::optional<std::string> text = co_await readQuality(read);
  if (!*life) co_return true;
  const auto sample = services::sampleOfReply(text);
  // Only a live core sample without an error is passed on, with received and sent bytes added up.
  if (core && sample && sample->live && !sample->lastError) {
    // A heavy session counts for the review prompt while it is the connected one.
    const std::string serviceId = MyVPN::activeServiceId;
    std::function<bool()> stillCurrent = [serviceId] {
      return MyVPN::activeServiceId == serviceId;
    };
    async::detach(services::StoreReview::instance().onSessionTraffic(
        sample->rxBytes + sample->txBytes, stillCurrent));
  }
  // Named, never temporaries in the co_await: g++ 12 destroys those twice.
  const services::QualityRead readAgain = [read] { return readQuality(read); };
  const services::TrafficSleep sleep = [](std::chrono::milliseconds wait) {
    return MyVPN::sleep(wait);
  };
  const std::function<bool()> wanted = [life] { return *life; };
  const std::optional<services::TrafficJudgement> judged =
      co_await services::judgeTunnelTraffic(text, readAgain, sleep, wanted);
  // Missing or inconclusive judgements count as passing traffic.
  if (!judged || judged->verdict != services::TunnelTraffic::dead) co_return true;
  trace(q(services::deadTrafficLine(judged->sample,
                                    core ? std::string() : vpn::engineProtocolName(protocol))));
  co_return false;
}

async::Task<std::optional<std::string>> HomePageState::readCoreLastError() {
  // The core's own words, not the quality sample's category: a refusal is
  // told apart from silence by them.
  if (const auto text = co_await readQuality(probes.readOrvixQuality)) {
    const nlohmann::json reply = services::decodeOrvixQualityReply(nlohmann::json(*text));
    // A reply that is no object, or whose field is missing or not a string, yields no error text
    // instead of an exception.
    if (reply.is_object() && reply.contains("last_error") && reply.at("last_error").is_string())
      co_return reply.at("last_error").get<std::string>();
  }
  co_return std::nullopt;
}

async::Task<> HomePageState::tellWhyItReconnects() {
  auto life = life_;
  std::optional<std::string> lastError;
  // Other protocols have no such text here, so their reason is built from the service alone.
  if (selectedProtocol_ == VPNProtocolType::tolvanOrvix) lastError = co_await readCoreLastError();
  // The read can take up to two seconds, and the tunnel may be back by then. A reason shown now
  // would stay beside a working connection.
  if (!*life || !reconnectingInPlace_ || connectState_ != ConnectState::connecting) co_return;
  const QString text = reconnectReasonText(lastError, selectedService_);
  // This runs at each live read during a reconnect, so an unchanged text must not cause a new
  // repaint.
  if (homeError_ == text) co_return;
  // Its cause ends when the tunnel is back (tunnelCameUp), or with the next
  // connect.
  setHomeError(text, HomeErrorOrigin{AccountSnapshot::capture()});
  update();
}

void HomePageState::followTrialTunnel() {
  // As soon as the ring no longer shows a reconnect, the record is dropped, and with it the reason
  // and the last read time.
  if (!nopay_ || nopay_->ringLook() != QLatin1String("reconnecting")) {
    if (trialRedial_) trace(QStringLiteral("trial tunnel: carries again"));
    trialRedial_.reset();
    return;
  }
  if (!trialRedial_) {
    trace(QStringLiteral("trial tunnel: redials its node"));
    trialRedial_ = TrialRedial{};
  }
  // One read at a time, and the next no sooner than three seconds after the last one ended. A
  // redial that has just begun has no read time yet and is read at once.
  if (trialRedial_->reading || (trialRedial_->readAt && now() - *trialRedial_->readAt < 3'000ms))
    return;
  trialRedial_->reading = true;
  async::detach(readTrialCarrierError());
}

async::Task<> HomePageState::readTrialCarrierError() {
  auto life = life_;
  std::optional<std::string> lastError = co_await readCoreLastError();
  // The redial may have ended during the read, and its record is then gone.
  if (!*life || !trialRedial_) co_return;
  trialRedial_->reading = false;
  trialRedial_->readAt = now();
  if (trialRedial_->lastError == lastError) co_return;
  trialRedial_->lastError = std::move(lastError);
  update();
}

QString HomePageState::trialReconnectReason() const {
  if (!trialRedial_) return {};
  // The exit's city, as a service's node is named; its country without one.
  const nopay::NopayPlace& exit = nopay_->view().trial.exitPlace;
  const QString node = exit.cityName.isEmpty() ? exit.countryName : exit.cityName;
  return reconnectReasonText(trialRedial_->lastError, node.toStdString());
}

// Tells whether the core is already getting the tunnel back by itself. Callers then leave it alone
// instead of stopping and starting it.
async::Task<bool> HomePageState::coreRedialsItsNode() {
  if (selectedProtocol_ != VPNProtocolType::tolvanOrvix) co_return false;
  // With no carrier up, a running core is dialling its node; with carriers
  // up that carry nothing, a fresh start may still help.
  const std::optional<std::string> text = co_await readQuality(probes.readOrvixQuality);
  // Between two starts the engine has no tunnel and says it redials.
  if (text) {
    // Parsing with exceptions turned off: broken text gives a value that is no object, and the
    // sample below decides.
    const nlohmann::json reply = nlohmann::json::parse(*text, nullptr, false);
    if (reply.is_object() && reply.value("redialling", false) == true) co_return true;
  }
  const auto sample = services::sampleOfReply(text);
  // No sample, or one that is not live, counts as not redialling. Two carriers without traffic
  // also give false, so the caller may go on to a restart.
  co_return sample && sample->live && sample->carriers == 0;
}

async::Task<bool> HomePageState::tunnelStillCarriesTraffic(Check isCurrent) {
  auto life = life_;
  // One bad probe is not enough: traffic counts as gone only if two probes three seconds apart
  // both fail. A stale question or a changed button answers true, so the caller must test again
  // whether it is still current.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!isCurrent()) co_return true;
    const bool passed = co_await tunnelTrafficProbe();
    if (!isCurrent() || passed || !*life || connectState_ != ConnectState::connecting)
      co_return true;
    if (attempt == 0) co_await MyVPN::sleep(3'000ms);
  }
  co_return false;
}

async::Task<bool> HomePageState::deviceHasNetwork(std::string by) {
  auto life = life_;
  std::optional<std::string> fingerprint;
  if (probes.networkFingerprint) {
    try {
      fingerprint = co_await probes.networkFingerprint();
    } catch (...) {
      // A failed read is treated like a missing one and counts as online below, so an error here
      // does not make the device look offline.
      fingerprint.reset();
    }
  }
  if (!*life) co_return true;
  // Only a reading that succeeded and came back empty means no address. No reading at all means
  // online.
  const DeviceNetwork kindNow =
      fingerprint && fingerprint->empty() ? DeviceNetwork::noAddress : DeviceNetwork::online;
  const auto verdict = offlineSpare().judge(kindNow, fingerprint);
  // False is returned only when the judge says to spare the tunnel. A change of network kind alone
  // does not decide it.
  if (!verdict.spare) co_return true;
  trace(q("device network: " + wordOf(kindNow) + ", sparing the tunnel (" + by + ")"));
  // The judge also decides whether this is worth an event, so a tunnel can be spared again without
  // another report.
  if (verdict.report)
    ConnectionEvents::tunnelSparedOffline(by, wordOf(kindNow), kind(), tunnelServiceId());
  co_return false;
}

}  // namespace tolvan::app
