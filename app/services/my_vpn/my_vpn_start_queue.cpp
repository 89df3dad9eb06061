// The engine start queue and the port ladder: one engine start at a time,
// only after every stop in flight ended and an unconfirmed shutdown cleared.

#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/my_vpn/my_vpn_internal.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/vpn_port_ladder/vpn_port_ladder.h"

namespace tolvan::app {

using services::MyAPI;
using vpn::ConnectResult;
using vpn::ConnectResultReason;
using vpn::VPNProtocolType;

namespace {

ConnectResult unknown(const char* detail) {
  return ConnectResult(ConnectResultReason::unknown, detail);
}

// Asking rfind to search from position 0 compares the beginning only, without scanning the text. A
// missing text never matches.
bool startsWith(const std::optional<std::string>& text, const char* prefix) {
  return text && text->rfind(prefix, 0) == 0;
}

// One queued start. startIssued tells whether the engine may already have been called, and
// readCapturedPhysicalStop, which may be empty, gives the stop recorded for this start.
struct StartRequest {
  DriverPtr driver;
  Test isCurrent;
  Test startIssued;
  std::function<async::Task<ConnectResult>()> start;
  std::function<PhysicalStop()> readCapturedPhysicalStop;
  ScopePtr scope;
};

async::Task<> stopsDrained() {
  for (;;) {
    if (!MyVPN::stopInFlight_()) co_return;
    // Works on a copy because other code can add or remove stops while this waits. The outer loop
    // then looks again, so a stop that began in the meantime is awaited too.
    auto stops = MyVPN::nativeStops_;
    for (auto& stop : stops) co_await stop.get();
  }
}

// Body of one turn in the queue: wait for the previous start, the stops and the preference writes,
// clear an unconfirmed shutdown, run the start, and stop the engine again if the attempt was
// overtaken. The current test is repeated after the waits, so an attempt overtaken while queued
// never calls its start function.
async::Task<ConnectResult> nativeStartRun(std::optional<SharedTask<std::monostate>> previous,
                                          StartRequest request) {
  // Held in the coroutine's frame, which keeps the reference in the captured lambda valid across
  // every await.
  const StartRequest r = std::move(request);
  auto captured = [&r]() -> PhysicalStop {
    return r.readCapturedPhysicalStop ? r.readCapturedPhysicalStop() : nullptr;
  };
  co_await detail::awaitTail(std::move(previous));
  co_await stopsDrained();
  if (!r.isCurrent()) co_return ConnectResult::superseded;
  if (const auto awaited = co_await KillSwitchSettings::nativePreferencesDrained(); !awaited)
    co_return unknown("Previous VPN preference mutation is not drained");
  if (!r.isCurrent()) co_return ConnectResult::superseded;
  // An earlier stop never proved that its engine went down. Starting now could put two engines
  // side by side, so each engine has to report disconnected first.
  if (MyVPN::shutdownUnconfirmed_) {
    if (const auto awaited = co_await MyVPN::everyEngineDisconnected_(r.isCurrent); !awaited) {
      // The check can fail merely because the attempt was overtaken, and that is not reported as a
      // shutdown problem.
      if (!r.isCurrent()) co_return ConnectResult::superseded;
      // The open stop belongs to the session that is still current, so the answer asks for a new
      // Stop; otherwise the general message below is returned.
      if (MyVPN::unconfirmedStop_ && MyVPN::unconfirmedStop_->account->isCurrentNativeSession())
        co_return unknown("Previous VPN shutdown requires a new owned Stop");
      MyVPN::trace(QStringLiteral(
          "native start: previous shutdown still unconfirmed, an engine is not disconnected"));
      co_return unknown("Previous VPN shutdown is not confirmed");
    }
    MyVPN::trace(QStringLiteral(
        "native start: unconfirmed shutdown released, every engine is disconnected"));
    // The leftover records and the flag are cleared only after the disconnect check passed.
    // Clearing them earlier would let the next start skip that check.
    if (MyVPN::queuedPhysicalStop_) MyVPN::forgetPhysicalStop_(MyVPN::queuedPhysicalStop_->stop);
    MyVPN::unconfirmedStop_.reset();
    MyVPN::shutdownUnconfirmed_ = false;
    if (!r.isCurrent()) co_return ConnectResult::superseded;
  }

  std::optional<ConnectResult> outcome;
  // A co_await is not allowed inside a catch block, so the exception is kept, the engine is
  // stopped outside the block, and the exception is thrown on afterwards.
  std::exception_ptr failure;
  try {
    outcome = co_await r.start();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (r.startIssued()) co_await MyVPN::confirmQueuedNativeStop_(r.driver, r.scope, captured());
    std::rethrow_exception(failure);
  }
  const ConnectResult result = *outcome;
  if (r.driver->type() == VPNProtocolType::tolvanOrvix &&
      result.reason() == ConnectResultReason::platformRejected &&
      startsWith(result.detail(), "ORVIX_CLEANUP_FAILED:")) {
    // The core failed to clean up after itself. The flag sends the next start through the
    // disconnect check above, while this caller still gets the original error.
    MyVPN::shutdownUnconfirmed_ = true;
    co_return result;
  }
  if (!result.isSuccess()) {
    // Even a failed start may have left a stop to confirm. If that cannot be confirmed, this
    // answer replaces the start's own error.
    if (PhysicalStop stop = captured()) {
      if (const auto awaited = co_await MyVPN::confirmQueuedNativeStop_(r.driver, r.scope, stop);
          !awaited)
        co_return unknown("Previous VPN shutdown is not confirmed");
    }
  }
  // The attempt still counts, so its result stands. Otherwise the stop is skipped only if the
  // start was not issued and, in addition, either it failed or the present intent differs from
  // lastStopRevision_.
  if (r.isCurrent()) co_return result;
  // Superseded while the engine came up: stop it again before anything else starts.
  if ((!result.isSuccess() || MyVPN::intentRevision != MyVPN::lastStopRevision_) &&
      !r.startIssued())
    co_return ConnectResult::superseded;
  if (const auto awaited = co_await MyVPN::confirmQueuedNativeStop_(r.driver, r.scope, captured());
      !awaited)
    co_return unknown("Previous VPN shutdown is not confirmed");
  co_return ConnectResult::superseded;
}

}  // namespace

// Puts the start at the end of the queue and waits for its result. The account scope is captured
// on entry, so a stop made later in this turn is tied to the account that asked for the start.
async::Task<ConnectResult> MyVPN::runNativeStart_(
    DriverPtr driver, Test isCurrent, Test startIssued,
    std::function<async::Task<ConnectResult>()> start,
    std::function<PhysicalStop()> readCapturedPhysicalStop) {
  ScopePtr scope = MyAPI::captureAccountRequestScope();
  SharedTask<ConnectResult> run(
      nativeStartRun(nativeStartTail_,
                     StartRequest{std::move(driver), std::move(isCurrent), std::move(startIssued),
                                  std::move(start), std::move(readCapturedPhysicalStop), scope}));
  // There is no await between reading the old tail and setting the new one. With one in between,
  // two starts could wait for the same predecessor and then run together.
  detail::chainTail(&nativeStartTail_, run);
  co_return co_await run.get();
}

namespace {

struct LadderRequest {
  ScopePtr scope;
  QString analyticsOwner;
  std::string configuration;
  DriverPtr driver;
  Test isCurrent;
  std::function<void()> markIssued;
  VPNProtocolType protocol;
  std::string serviceId;
};

void report(const LadderRequest& r, int port, Test ownsAttempt, const ConnectResult& result,
            std::chrono::milliseconds started) {
  if (auto& reporter = MyVPN::neighbours().reportConnectAttempt)
    reporter(r.scope, r.analyticsOwner, port, r.driver, r.isCurrent, std::move(ownsAttempt),
             r.protocol, result, r.serviceId, started);
}

// What a core start left on its driver, in the form the attempt report reads:
// the device id the company binding names, the start's facts and, for a
// start that came up, its split summary.
async::Task<> takeCoreFacts(DriverPtr started, bool success) {
  const DriverPtr driver = started;
  auto* core = dynamic_cast<orvix::OrvixVPNProtocol*>(driver.get());
  if (!core) co_return;
  // Must run before the report, since reportConnectAttempt_ reads these fields from the driver and
  // leaves out the company binding while the device id is empty.
  if (core->deviceId) core->companyNodeDeviceId = core->deviceId->toStdString();
  core->startDiagnostics = core->attemptFacts;
  // Cleared first so that a summary from an earlier start on the same driver is not reported for
  // this one.
  core->pendingSplitSummary.reset();
  if (success && core->splitSummary) {
    const auto summary = co_await core->splitSummary->get();
    core->pendingSplitSummary = nlohmann::json(summary.props());
  }
}

// Runs the connect with up to one try per candidate port for the tolvan protocol, and a single try
// for the others. Each try that is still current when it ends is reported.
async::Task<ConnectResult> ladder(LadderRequest request) {
  const LadderRequest r = std::move(request);
  // Shared with the ownership tests given to the reports. Try 1 stores thisTry 1; when try 2
  // raises the counter to 2, the test of try 1 turns false, so late callbacks cannot claim the
  // newer try.
  auto tries = std::make_shared<int>(0);
  const bool isCore = r.driver->type() == VPNProtocolType::tolvanOrvix;
  if (!r.isCurrent()) co_return ConnectResult::superseded;
  const std::optional<int> endpointPort = VpnPortLadder::endpointPortOf(r.configuration);

  // Without an endpoint port in the configuration there is nothing to swap, so tolvan takes the
  // single try further down as well.
  if (r.protocol == VPNProtocolType::tolvan && endpointPort) {
    const auto remembered = co_await VpnPortLadder::rememberedPort(r.serviceId);
    const std::vector<int> candidates = VpnPortLadder::order(endpointPort, remembered);
    std::optional<ConnectResult> last;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const int port = candidates[i];
      if (!r.isCurrent()) co_return ConnectResult::superseded;
      const auto started = MyVPN::clock().now();
      // Marked before the connect call, so that an exception or a change of intent during it still
      // leads to a stop. A core driver is not marked here.
      if (!isCore) r.markIssued();
      const int thisTry = ++*tries;
      const std::string text = port == *endpointPort
                                   ? r.configuration
                                   : VpnPortLadder::withEndpointPort(r.configuration, port);
      ConnectResult result = co_await r.driver->connect(text, {});
      // Overtaken during the connect: no report and no remembered port. The raw result goes back
      // to the caller.
      if (!r.isCurrent()) co_return result;
      Test test = r.isCurrent;
      report(
          r, port, [test, tries, thisTry] { return test() && *tries == thisTry; }, result, started);
      if (result.isSuccess()) {
        // Read back through rememberedPort at the next connect, where it helps to set the order of
        // candidates.
        VpnPortLadder::remember(r.serviceId, port);
        co_return result;
      }
      // Only a timeout suggests that another port may help; any other failure ends the ladder at
      // once.
      if (result.reason() != ConnectResultReason::timeout) co_return result;
      MyVPN::trace(QStringLiteral("port ladder: tolvan no handshake on %1").arg(port));
      // Pauses between tries, not after the last one. With three candidates that all time out
      // there are two pauses.
      if (i + 1 < candidates.size())
        co_await MyVPN::sleep(std::chrono::milliseconds(VpnPortLadder::pauseMilliseconds()));
      last = result;
    }
    // Reached when all candidates timed out; the last timeout is the answer. This relies on order
    // giving at least one port.
    co_return *last;
  }

  const auto started = MyVPN::clock().now();
  if (!isCore) r.markIssued();
  const int thisTry = ++*tries;
  ConnectResult result = co_await r.driver->connect(r.configuration, {});
  // Comes before the current test because it may wait for the split summary, and the attempt can
  // be overtaken during that wait.
  co_await takeCoreFacts(r.driver, result.isSuccess());
  if (r.isCurrent()) {
    auto& n = MyVPN::neighbours();
    // Forgets the chosen port after a core timeout, whether it arrives as a reason or as a detail
    // prefix, unless the service is limited to port 22.
    if (r.protocol == VPNProtocolType::tolvanOrvix && !result.isSuccess() &&
        !(n.isOrvixOnlyPort22 && n.isOrvixOnlyPort22(r.serviceId)) &&
        (result.reason() == ConnectResultReason::timeout ||
         startsWith(result.detail(), "ORVIX_START_TIMEOUT:"))) {
      if (n.resetOrvixPortChoice) {
        n.resetOrvixPortChoice(r.serviceId, r.isCurrent);
        // Free services also have a common entry: a timeout on "free:x" resets both "free:x" and
        // "free".
        if (r.serviceId.rfind("free:", 0) == 0) n.resetOrvixPortChoice("free", r.isCurrent);
      }
    }
    // Stays 0 in the report when neither the configuration nor the neighbour can name a port.
    int port = 0;
    if (endpointPort) {
      port = *endpointPort;
    } else if (r.protocol == VPNProtocolType::tolvanOrvix && n.orvixAttemptPort) {
      port = n.orvixAttemptPort(r.configuration, r.serviceId);
    }
    Test test = r.isCurrent;
    report(
        r, port, [test, tries, thisTry] { return test() && *tries == thisTry; }, result, started);
  }
  co_return result;
}

}  // namespace

// Not a coroutine itself: g++ 12 destroys a temporary in a co_await operand twice.
async::Task<ConnectResult> MyVPN::connectWithPortLadder_(ScopePtr scope, QString analyticsOwner,
                                                         std::string configuration,
                                                         DriverPtr driver, Test isCurrent,
                                                         std::function<void()> markIssued,
                                                         VPNProtocolType protocol,
                                                         std::string serviceId) {
  return ladder(LadderRequest{std::move(scope), std::move(analyticsOwner), std::move(configuration),
                              std::move(driver), std::move(isCurrent), std::move(markIssued),
                              protocol, std::move(serviceId)});
}

}  // namespace tolvan::app
