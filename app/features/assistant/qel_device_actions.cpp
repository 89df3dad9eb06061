/*
 * Carries out a requested VPN protocol change on this computer and reads the connection state to
 * confirm it. A run resolves the protocol and service from the request's parameters, loads the
 * services, starts the switch, then polls until the device reports connected. A shared state
 * record links the switch's callbacks, the confirmation and the final cleanup, and outlives the
 * run if a callback still holds it. Currency checks are repeated after the waits, because the
 * action may have gone stale meanwhile. Time comes through a replaceable clock, and errors thrown
 * during a run become a plain failure.
 */
#include "app/features/assistant/qel_device_actions.h"

#include <QElapsedTimer>
#include <QString>
#include <memory>

#include "app/services/qel_action_params.h"
#include "app/services/qel_protocol.h"
#include "platform/async/timer.h"

namespace tolvan::app {

using namespace std::chrono_literals;
using vpn::ConnectionStatus;

QelClock QelClock::system() {
  // A steady clock keeps the deadlines right when the system time is changed during a wait.
  return QelClock{[] {
                    return std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch());
                  },
                  [](std::chrono::milliseconds wait) { return async::delay(wait); }};
}

std::string toString(QelProtocolFailure failure) {
  switch (failure) {
    case QelProtocolFailure::unknownProtocol:
      return "QelProtocolFailure.unknownProtocol";
    case QelProtocolFailure::noService:
      return "QelProtocolFailure.noService";
    case QelProtocolFailure::unavailable:
      return "QelProtocolFailure.unavailable";
    // Leaves the switch to share the last return, so a value outside the enum also reads as
    // failed.
    case QelProtocolFailure::failed:
      break;
  }
  return "QelProtocolFailure.failed";
}

// Maps a failure to the key of the message shown; an unknown protocol and an unavailable one share
// the same key.
std::string qelProtocolFailureKey(QelProtocolFailure failure) {
  switch (failure) {
    case QelProtocolFailure::noService:
      return "qel_service_unavailable";
    case QelProtocolFailure::unavailable:
    case QelProtocolFailure::unknownProtocol:
      return "qel_protocol_unavailable";
    case QelProtocolFailure::failed:
      break;
  }
  return "qel_protocol_switch_failed";
}

// Gives a status word, or nothing when the read throws, exceeds its 3 seconds or returns a state
// other than the three tested. An empty status equals none of them, so it falls through to the
// last return.
async::Task<std::optional<std::string>> readQelVpnStatus(QelReadStatus readStatus,
                                                         QelClock clock) {
  std::optional<ConnectionStatus> status;
  try {
    auto read = readStatus();
    auto reading = qelWithin(std::move(read), 3s, clock);
    status = co_await std::move(reading);
  } catch (...) {
    status.reset();
  }
  if (status == ConnectionStatus::connected) co_return "connected";
  if (status == ConnectionStatus::connecting) co_return "connecting";
  if (status == ConnectionStatus::disconnected) co_return "disconnected";
  co_return std::nullopt;
}

// Polls until the expected state is read. Whichever runs out first, the checks or the timeout,
// ends it with false; with maxChecks of 0 nothing is read at all.
async::Task<bool> confirmQelDeviceState(ConnectionStatus expected, QelCheck isCurrent,
                                        QelReadStatus readStatus, int maxChecks,
                                        std::chrono::milliseconds timeout, QelClock clock) {
  const auto start = clock.now();
  for (int check = 0; check < maxChecks; ++check) {
    if (!isCurrent()) co_return false;
    const auto elapsed = clock.now() - start;
    if (elapsed >= timeout) co_return false;
    // A single read may not outlast the whole wait: with a 30 s timeout and 28 s elapsed, it gets
    // 2 s instead of 3.
    const auto limit = std::min<std::chrono::milliseconds>(3s, timeout - elapsed);
    std::optional<ConnectionStatus> status;
    try {
      auto read = readStatus();
      auto reading = qelWithin(std::move(read), limit, clock);
      status = co_await std::move(reading);
    } catch (...) {
      status.reset();
    }
    // A failed or late read ends the wait.
    if (!status || !isCurrent()) co_return false;
    if (*status == expected) co_return true;
    // No pause follows the last check, since no read would come after it.
    if (check + 1 < maxChecks) {
      auto pause = clock.sleep(250ms);
      co_await std::move(pause);
    }
  }
  co_return false;
}

namespace {

// Held by shared pointer because the switch's callbacks may be called after the run has ended;
// running is then false and they change nothing.
struct SwitchState {
  bool running = true;
  QelCheck ownership;
  std::function<void()> cancelPending;
  bool conflict = false;
};

// Accepts the id as text or as a number, so 42 and " 42 " both give "42". Blank text or another
// type gives nothing, which lets the caller fall back to the selected service.
std::optional<std::string> serviceIdParameter(const models::Json& parameters) {
  const models::Json& value = qelField(parameters, "service_id");
  QString text;
  if (value.is_string())
    text = QString::fromStdString(value.get<std::string>());
  else if (value.is_number())
    text = QString::fromStdString(value.dump());
  text = text.trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text.toStdString();
}

// An empty result means success. The steps are taken by reference, so the caller must keep them
// alive until this task finishes.
async::Task<std::optional<QelProtocolFailure>> setProtocolSteps(
    QelSetProtocolSteps& steps, std::shared_ptr<SwitchState> state, QelCheck actionCurrent,
    QelClock clock) {
  constexpr std::chrono::milliseconds budget = 240s;
  const auto start = clock.now();
  // Loading and switching draw on one budget: if loading takes 100 s, the switch has 140 s left.
  // The confirmation has its own 30 s on top.
  auto left = [&] { return budget - (clock.now() - start); };

  if (!actionCurrent()) co_return QelProtocolFailure::failed;
  const auto protocol = qelProtocolParameter(qelField(steps.parameters, "protocol"));
  if (!protocol) co_return QelProtocolFailure::unknownProtocol;
  std::optional<std::string> serviceId = serviceIdParameter(steps.parameters);
  if (!serviceId && steps.selectedServiceId) serviceId = steps.selectedServiceId();
  if (!serviceId || serviceId->empty()) co_return QelProtocolFailure::noService;

  auto load = steps.loadServices();
  auto loading = qelWithin(std::move(load), budget, clock);
  const std::optional<std::vector<models::ActiveService>> services = co_await std::move(loading);
  if (!actionCurrent()) co_return QelProtocolFailure::failed;
  // Points into the loaded list, which must stay alive and unchanged until the switch has
  // finished.
  const models::ActiveService* service = nullptr;
  if (services)
    for (const auto& s : *services)
      if (s.id == *serviceId) {
        service = &s;
        break;
      }
  if (!service) co_return QelProtocolFailure::noService;
  if (!steps.canUse(*service, *protocol)) co_return QelProtocolFailure::unavailable;
  if (!steps.switchProtocol || left() <= 0ms || !actionCurrent())
    co_return QelProtocolFailure::failed;

  // Each hands over one function; a second one means another switch shares the connection.
  std::function<void(QelCheck)> onOwnership = [state, actionCurrent](QelCheck owns) {
    // A callback arriving after the action ended or went stale is dropped, so it cannot alter the
    // recorded state.
    if (!actionCurrent()) return;
    if (state->ownership)
      state->conflict = true;
    else
      state->ownership = std::move(owns);
  };
  std::function<void(std::function<void()>)> onCancellation =
      [state, actionCurrent](std::function<void()> cancel) {
        if (!actionCurrent()) return;
        if (state->cancelPending)
          state->conflict = true;
        else
          state->cancelPending = std::move(cancel);
      };
  auto call = steps.switchProtocol(*service, *protocol, actionCurrent, onOwnership, onCancellation);
  auto switching = qelWithin(std::move(call), left(), clock);
  const bool switched = co_await std::move(switching);
  if (!switched) co_return QelProtocolFailure::failed;

  // Needs both callbacks to have been received exactly once and ownership to still hold. It is
  // evaluated again around every status read, so losing ownership during the wait ends it; a
  // switch that reports success without handing over both functions counts as failed.
  const QelCheck confirmationCurrent = [state, actionCurrent] {
    return actionCurrent() && !state->conflict && state->ownership && state->cancelPending &&
           state->ownership();
  };
  if (!confirmationCurrent()) co_return QelProtocolFailure::failed;
  const auto readStatus = steps.readStatus;
  QelReadStatus read = [readStatus, confirmationCurrent] { return readStatus(confirmationCurrent); };
  // 1000 checks spaced 250 ms apart would take about 250 s, so the 30 s timeout is the limit that
  // counts.
  auto confirming = confirmQelDeviceState(ConnectionStatus::connected, confirmationCurrent, read,
                                          1000, 30s, clock);
  const bool connected = co_await std::move(confirming);
  if (!connected) co_return QelProtocolFailure::failed;
  co_return std::nullopt;
}

}  // namespace

// Returns nothing on success, otherwise the reason for the failure.
async::Task<std::optional<QelProtocolFailure>> runQelSetProtocol(QelSetProtocolSteps steps,
                                                                 QelClock clock) {
  auto state = std::make_shared<SwitchState>();
  const QelCheck origin = steps.originCurrent;
  const QelCheck actionCurrent = [state, origin] { return state->running && origin(); };
  std::optional<QelProtocolFailure> outcome = QelProtocolFailure::failed;
  try {
    auto running = setProtocolSteps(steps, state, actionCurrent, clock);
    outcome = co_await std::move(running);
  } catch (...) {
    outcome = QelProtocolFailure::failed;
  }
  // A pending switch never outlives the action, whatever its outcome.
  if (state->cancelPending) {
    try {
      state->cancelPending();
    } catch (...) {
      // A cancellation that throws turns even a successful switch into a failure.
      outcome = QelProtocolFailure::failed;
    }
  }
  // Cleared only after the cancellation, so a cancel function that consults the action's currency
  // check does not find it already ended. From here on, late callbacks are ignored.
  state->running = false;
  co_return outcome;
}

}  // namespace tolvan::app
