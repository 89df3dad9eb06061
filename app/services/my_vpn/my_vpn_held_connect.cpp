// The held connect: when a tunnel is up, the old one stops and the new one
// starts under a switch hold; missing routes get one more try, then the VPN
// goes off.

#include "app/services/my_vpn/my_vpn.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "app/services/vpn_route_check.h"

namespace tolvan::app {

using vpn::ConnectionStatus;
using vpn::ConnectResult;
using vpn::ConnectResultReason;
using vpn::VPNProtocolType;

namespace {

// The state of one attempt, shared by pointer so that it outlives each suspension and each stored
// lambda. `hold` stays null when no tunnel was up. current() reads through `attempt`, which must
// therefore be set before any step runs.
struct Held {
  explicit Held(models::ActiveService s) : target(std::move(s)) {}
  models::ActiveService target;
  ApplyPtr attempt;
  VPNProtocolType protocol = VPNProtocolType::wireguard;
  std::shared_ptr<SwitchHold> hold;
  bool current() const { return attempt->isCurrent(); }
};
using HeldPtr = std::shared_ptr<Held>;

void fail(const char* detail) {
  MyVPN::lastConnectResult = ConnectResult(ConnectResultReason::unknown, detail);
}

// Every other verdict passes, including the "unknown" that routeVerdict gives without a check
// port, so a check that cannot tell does not fail a working connect.
bool routesMissing(const std::string& verdict) {
  return verdict == "noVpnNetwork" || verdict == "noDefaultRoute" || verdict == "bypassed";
}

async::Task<bool> stopStep(HeldPtr held) {
  const HeldPtr h = held;
  const int from = MyVPN::intentRevision;
  auto stop = MyVPN::disconnect({}, false, DisconnectSource::switching);
  // The stop raises the intent revision itself, which would otherwise make this attempt look
  // overtaken. It adopts exactly one step, say 4 to 5; any other distance means someone else acted
  // too, and nothing is adopted. This relies on disconnect raising the number before it first
  // suspends, so the read must come ahead of the co_await below.
  if (MyVPN::intentRevision == from + 1) {
    try {
      h->attempt->adoptOwnIntent_(from, from + 1);
    } catch (const services::StateError&) {
      co_return false;  // the stop goes on by itself
    }
  }
  const bool stopped = co_await std::move(stop);
  if (!h->current()) co_return false;
  if (stopped) co_return true;
  // A stop that answers false may still be under way, so the tunnel gets up to 15 seconds more to
  // come down, with the attempt's own test passed along.
  const Test current = [h] { return h->current(); };
  co_return co_await MyVPN::waitUntilDisconnected(std::chrono::seconds(15), current);
}

async::Task<bool> connectOnce(HeldPtr held) {
  const HeldPtr h = held;
  // Named, never a braced temporary in a co_await: g++ 12 destroys those twice.
  ConnectOptions options;
  options.configurationApply = h->attempt;
  options.protocol = h->protocol;
  co_return co_await MyVPN::connectService(h->target, options);
}

async::Task<std::string> routeVerdict(bool enforces, Test current) {
  auto& check = MyVPN::neighbours().untilRouted;
  if (!check) co_return "unknown";
  co_return co_await check(enforces, current);
}

// A connect counts only once its routes are there. With a hold, the connect runs through the
// hold's bypass; without one, it runs directly. Missing routes leave the detail
// "vpn_routes_missing", which heldSwitch looks for.
async::Task<bool> connectStep(HeldPtr held) {
  const HeldPtr h = held;
  const std::function<async::Task<bool>()> action = [h] { return connectOnce(h); };
  const bool connected = h->hold ? co_await h->hold->run(action) : co_await action();
  if (!connected || !h->current()) co_return false;
  const std::string engine = MyVPN::holdEngineFor(h->protocol);
  const Test current = [h] { return h->current(); };
  const std::string verdict =
      co_await routeVerdict(services::VpnRouteCheck::enforcesEngine(engine), current);
  MyVPN::trace(QStringLiteral("connectServiceHeld: %1/%2 routes: %3")
                   .arg(QString::fromStdString(h->target.id),
                        QString::fromStdString(vpn::valueName(h->protocol)),
                        QString::fromStdString(verdict)));
  if (!routesMissing(verdict)) co_return true;
  fail("vpn_routes_missing");
  co_return false;
}

// Steps 9 to 15, with the hold taken.
async::Task<bool> heldSwitch(HeldPtr held, bool wasUp) {
  const HeldPtr h = held;
  if (const bool met = wasUp && !co_await stopStep(h); met) {
    // An overtaken attempt stays silent, because lastConnectResult is shared and may already
    // belong to a newer one.
    if (h->current()) fail("Previous tunnel did not stop");
    co_return false;
  }
  if (!h->current()) co_return false;
  if (const auto awaited = co_await connectStep(h); awaited) co_return true;
  if (!h->current()) co_return false;
  // Only missing routes earn a second try. The detail text is the signal between connectStep and
  // this line, so both spellings must stay the same.
  if (!MyVPN::lastConnectResult || MyVPN::lastConnectResult->detail() != "vpn_routes_missing")
    co_return false;
  MyVPN::trace(QStringLiteral("connectServiceHeld: no routes into the VPN, one more attempt"));
  // Renewed while the first tunnel is still up, so the block is in place when the stop below takes
  // it down. The answer is not used; the second try goes ahead either way.
  if (h->hold) co_await h->hold->rearm();
  bool second = false;
  if (const bool met = co_await stopStep(h) && h->current(); met) second = co_await connectStep(h);
  if (!second && h->current()) {
    MyVPN::trace(QStringLiteral("connectServiceHeld: no routes twice -- VPN off"));
    // The detail is written after this stop, so that it is the last result left for the caller.
    co_await stopStep(h);
    fail("vpn_routes_missing");
  }
  co_return second;
}

async::Task<bool> runHeld(HeldPtr held) {
  const HeldPtr h = held;
  if (!h->current()) co_return false;
  const auto& service = h->target;
  std::optional<VPNProtocolType> protocol;
  if (MyVPN::corporateConnectUsesOrvix(service, std::nullopt, MyVPN::selectedProtocol_) ||
      service.splitTunneling)
    protocol = VPNProtocolType::tolvanOrvix;
  else
    protocol = vpn::VPNProtocolFactory::resolvePreferredProtocol(service, MyVPN::selectedProtocol_);
  // Without a protocol there is nothing to plan a hold for, so connectService is called plainly
  // and its result stands.
  if (!protocol) {
    ConnectOptions options;
    options.configurationApply = h->attempt;
    co_return co_await MyVPN::connectService(h->target, options);
  }
  h->protocol = *protocol;

  const Test current = [h] { return h->current(); };
  const ConnectionStatus state = co_await MyVPN::status(current, true);
  if (!h->current()) co_return false;
  const bool wasUp = state == ConnectionStatus::connected || state == ConnectionStatus::connecting;
  // Asking again for the service that is already up, with the same protocol and no split, succeeds
  // without touching the tunnel. Under a split tunnel the same request goes on to a full switch.
  if (state == ConnectionStatus::connected && MyVPN::activeServiceId == service.id &&
      MyVPN::selectedProtocol_ == h->protocol && !MyVPN::splitTunnelActive) {
    MyVPN::trace(QStringLiteral("connectServiceHeld: %1 is already connected")
                     .arg(QString::fromStdString(service.id)));
    co_return true;
  }
  // Loaded before the hold and before the stop: if the load fails, the old tunnel is still
  // running.
  if (h->target.configurationSummary) {
    auto loaded = co_await MyVPN::loadServiceConfiguration(h->target, h->protocol,
                                                           h->attempt->accountScope, current);
    if (!h->current()) co_return false;
    if (!loaded.isSuccess() || !loaded.data) {
      MyVPN::lastConnectResult =
          ConnectResult(ConnectResultReason::unknown, loaded.message ? loaded.message->toStdString()
                                                                     : "Configuration unavailable");
      co_return false;
    }
    h->target = std::move(*loaded.data);
  }
  if (wasUp) {
    h->hold = co_await MyVPN::holdForSwitch(h->target, h->protocol, false, false, false);
    // Arming suspends, so the attempt may have been overtaken by now; the hold must still be
    // finished, or nothing would look after it.
    if (!h->current()) {
      co_await h->hold->finish(false);
      co_return false;
    }
  }
  std::optional<bool> answer;
  // A handler cannot contain co_await, so the exception is kept, the hold is finished, and only
  // then is it thrown on. Without a failure, `answer` has been filled.
  std::exception_ptr failure;
  try {
    answer = co_await heldSwitch(h, wasUp);
  } catch (...) {
    failure = std::current_exception();
  }
  if (h->hold) co_await h->hold->finish(h->current());
  if (failure) std::rethrow_exception(failure);
  co_return *answer;
}

}  // namespace

async::Task<bool> MyVPN::connectServiceHeld(models::ActiveService service, ApplyPtr attempt) {
  auto held = std::make_shared<Held>(std::move(service));
  held->attempt = std::move(attempt);
  co_return co_await runHeld(held);
}

}  // namespace tolvan::app
