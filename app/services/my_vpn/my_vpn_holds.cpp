// Switch and check holds: the service blocks traffic outside the VPN nodes
// while one tunnel replaces another, and the hold never outlives its purpose.

#include <QDebug>

#include "app/services/my_vpn/my_vpn.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"

namespace tolvan::app {

using vpn::ConnectionStatus;
using vpn::VPNProtocolType;

namespace {

ReconnectHoldPort& holdPort() {
  return MyVPN::neighbours().hold;
}

bool holdSeesUp(ConnectionStatus s) {
  return s == ConnectionStatus::connected || s == ConnectionStatus::connecting;
}

// With no currentToken port the answer is false, so the callers leave a hold alone that they
// cannot prove to be their own.
bool tokenIsCurrent(int token) {
  return holdPort().currentToken && holdPort().currentToken() == token;
}

// Both halves are needed: the token must still be the current one, and the hold must still be
// marked orphaned. A watcher stops as soon as either changes.
bool stillOrphaned(int token) {
  return tokenIsCurrent(token) && holdPort().orphaned && holdPort().orphaned();
}

// A hold without a token blocks nothing, and finishing it releases nothing. It lets callers run
// and finish a switch in the same way whether or not arming worked.
std::shared_ptr<SwitchHold> driverOnly(DriverPtr driver) {
  auto hold = std::make_shared<SwitchHold>();
  hold->driver = std::move(driver);
  return hold;
}

async::Task<std::shared_ptr<SwitchHold>> armedHold(models::ActiveService service,
                                                   VPNProtocolType protocol, bool needsApiInWindow,
                                                   bool preEnrolled, bool userInitiated,
                                                   DriverPtr driver) {
  // Enrolling ahead happens while the old tunnel is still up. If it works, preEnrolled becomes
  // true and connectNeedsApiInWindow may no longer ask for an exception for the app.
  if (protocol == VPNProtocolType::tolvanOrvix && !preEnrolled &&
      MyVPN::neighbours().orvixPreEnroll)
    preEnrolled = co_await MyVPN::neighbours().orvixPreEnroll(service.id);
  const bool excludeSelf = needsApiInWindow || MyVPN::connectNeedsApiInWindow(
                                                   service, protocol, preEnrolled, userInitiated);
  HoldPlan plan = co_await MyVPN::reconnectHoldPlan_(service, protocol, excludeSelf);
  if (!holdPort().arm) throw std::runtime_error("the reconnect hold is not available");
  const std::optional<int> token = co_await holdPort().arm(plan);
  auto hold = driverOnly(driver);
  // No token means that arming gave no hold. An app gate is opened instead, where the port has
  // one, and run() then uses its number as the tag for the bypass.
  if (!token) {
    hold->appGate =
        holdPort().openAppGate ? std::optional<int>(holdPort().openAppGate()) : std::nullopt;
    co_return hold;
  }
  MyVPN::trace(QStringLiteral("switch to %1/%2: hold armed")
                   .arg(QString::fromStdString(service.id),
                        QString::fromStdString(vpn::valueName(protocol))));
  hold->token = token;
  hold->plan = std::move(plan);
  co_return hold;
}

}  // namespace

// The result is not null. With no tunnel up, or with arming failing by a standard exception, it is
// a hold that carries only the driver, so a failed hold does not stop the switch itself.
async::Task<std::shared_ptr<SwitchHold>> MyVPN::holdForSwitch(models::ActiveService service,
                                                              VPNProtocolType protocol,
                                                              bool needsApiInWindow,
                                                              bool preEnrolled,
                                                              bool userInitiated) {
  // Taken before the first suspension. finishSwitchHold_ compares it with the driver of that later
  // moment to see whether a new tunnel has replaced the old one.
  const DriverPtr driver = activeDriver;
  std::shared_ptr<SwitchHold> hold;
  try {
    if (const bool met = !holdSeesUp(co_await status({}, true)); met) co_return driverOnly(driver);
    hold = co_await armedHold(std::move(service), protocol, needsApiInWindow, preEnrolled,
                              userInitiated, driver);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("switch hold not armed: ") + QString::fromUtf8(e.what());
    hold = driverOnly(driver);
  }
  co_return hold;
}

// Passes preEnrolled as true, which skips the enrolment step for a mere check and as false for
// userInitiated, so a free service gets no exception on that ground.
async::Task<std::shared_ptr<SwitchHold>> MyVPN::holdForCheck(models::ActiveService service,
                                                             VPNProtocolType protocol) {
  co_return co_await holdForSwitch(std::move(service), protocol, false, true, false);
}

// Collects the addresses that may stay reachable: the service's own, any of which may be unset,
// plus those behind the hosts in the protocol's configuration. Without a protocol only the
// service's own count.
async::Task<HoldPlan> MyVPN::reconnectHoldPlan_(models::ActiveService service,
                                                std::optional<VPNProtocolType> protocol,
                                                bool excludeSelf) {
  std::vector<std::optional<std::string>> nodes = {service.ipv4, service.ipv6, service.relayIpv4};
  HoldPlan plan;
  if (protocol) {
    const auto configuration = vpn::VPNProtocolFactory::getConfigForService(service, *protocol);
    std::vector<std::string> hosts;
    if (configuration && holdPort().endpointHosts) hosts = holdPort().endpointHosts(*configuration);
    if (!hosts.empty() && holdPort().resolveNodes) {
      auto [addresses, unresolved] = co_await holdPort().resolveNodes(hosts);
      nodes.insert(nodes.end(), addresses.begin(), addresses.end());
      // DNS stays open if a host could not be resolved, as the engine then has to look it up
      // during the hold. With hosts a and b and only a resolved, a's addresses join the nodes and
      // allowDns becomes true.
      plan.allowDns = unresolved;
    } else if (!hosts.empty()) {
      plan.allowDns = true;
    }
  }
  plan.engine = holdEngineFor(protocol);
  plan.excludeSelf = excludeSelf;
  plan.nodes = services::ReconnectHold::nodeAddresses(nodes);
  co_return plan;
}

async::Task<> SwitchHold::finish(bool current) {
  if (finished) co_return;
  // Set before the co_await, so a second call does nothing even while the first is suspended.
  // shared_from_this below needs the hold to be owned by a shared_ptr, as driverOnly makes it.
  finished = true;
  co_await MyVPN::finishSwitchHold_(shared_from_this(), current);
}

async::Task<bool> SwitchHold::rearm() {
  if (finished || !token || !plan || !holdPort().rearm) co_return false;
  co_return co_await holdPort().rearm(*token, *plan);
}

// The armed token goes first as the tag, the app gate's number second. With no bypass port the
// action simply runs.
async::Task<bool> SwitchHold::run(std::function<async::Task<bool>()> action) {
  const std::optional<int> tag = token ? token : appGate;
  if (!holdPort().bypass) co_return co_await action();
  co_return co_await holdPort().bypass(action, tag);
}

async::Task<> MyVPN::finishSwitchHold_(std::shared_ptr<SwitchHold> hold, bool current) {
  // The gate is closed ahead of the token test, because a hold that has a gate has no token and
  // would return on the next line.
  if (hold->appGate && holdPort().closeAppGate) holdPort().closeAppGate(*hold->appGate);
  if (!hold->token || !tokenIsCurrent(*hold->token)) co_return;
  const int token = *hold->token;
  // The same driver as before means that no new tunnel took over. The hold is then not released at
  // once but marked orphaned and left to a detached watcher, so finish() does not wait for the
  // outcome. An overtaken attempt ends the same way.
  if (!current || activeDriver == hold->driver) {
    if (holdPort().orphan) holdPort().orphan(token);
    async::detach(watchOrphanedHold_(token));
    co_return;
  }
  if (const bool met = holdSeesUp(co_await status({}, true)); met)
    co_await awaitConnectedForHold_();
  // Tested again because the waits above suspend, and another hold may have become the current one
  // meanwhile.
  if (tokenIsCurrent(token) && holdPort().release) co_await holdPort().release(token);
}

// Unlike finishSwitchHold_, this releases the hold even if the driver is unchanged, since a check
// is not expected to replace the tunnel. An error on either step ends in releasing all holds, so a
// failed clean-up does not leave traffic blocked.
async::Task<> MyVPN::endCheckHold(std::shared_ptr<SwitchHold> hold) {
  try {
    if (hold->appGate && holdPort().closeAppGate) holdPort().closeAppGate(*hold->appGate);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("check hold not released cleanly: ") +
                              QString::fromUtf8(e.what());
    if (auto& all = neighbours().releaseAllHolds) all();
    co_return;
  }
  std::optional<std::string> failure;
  try {
    if (hold->token && tokenIsCurrent(*hold->token)) {
      const int token = *hold->token;
      if (const bool met = holdSeesUp(co_await status({}, true)); met)
        co_await awaitConnectedForHold_();
      if (tokenIsCurrent(token) && holdPort().release) co_await holdPort().release(token);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    qDebug().noquote() << QStringLiteral("check hold not released cleanly: ") +
                              QString::fromStdString(*failure);
    if (auto& all = neighbours().releaseAllHolds) all();
  }
}

async::Task<> MyVPN::awaitConnectedForHold_() {
  const auto deadline = clock().now() + reconnectHoldSettle;
  for (;;) {
    const ConnectionStatus state = co_await status({}, true);
    // The state is read before the deadline is tested, so there is at least one reading. Both
    // connected and disconnected end the wait; connecting and disconnecting go on until
    // reconnectHoldSettle has passed.
    if (state == ConnectionStatus::connected || state == ConnectionStatus::disconnected ||
        clock().now() >= deadline)
      co_return;
    co_await sleep(std::chrono::milliseconds(250));
  }
}

// Polls every 250 ms until the tunnel is connected, has been idle for orphanedHoldIdle, or
// orphanedHoldWatch has run out, then releases the hold. If the hold is no longer this orphan, it
// leaves without releasing.
async::Task<> MyVPN::watchOrphanedHold_(int token) {
  const auto deadline = clock().now() + orphanedHoldWatch;
  std::optional<std::chrono::milliseconds> idleSince;
  while (clock().now() < deadline) {
    co_await sleep(std::chrono::milliseconds(250));
    if (!stillOrphaned(token)) co_return;
    // An apply in progress may still bring a tunnel up, so its time does not count as idle.
    if (openConfigurationApplies > 0) {
      idleSince.reset();
      continue;
    }
    const ConnectionStatus state = co_await status({}, true);
    if (!stillOrphaned(token)) co_return;
    if (state == ConnectionStatus::connected) break;
    if (state == ConnectionStatus::connecting) {
      idleSince.reset();
      continue;
    }
    // Idle time must be unbroken. Idle from 1000 ms, connecting at 1500 ms and idle again at 1750
    // ms counts from 1750 ms.
    if (!idleSince) idleSince = clock().now();
    if (clock().now() - *idleSince >= orphanedHoldIdle) break;
  }
  if (stillOrphaned(token) && holdPort().release) co_await holdPort().release(token);
}

async::Task<> MyVPN::releaseOrphanedHold_() {
  // Read before the wait, so that what is released afterwards is the hold that stood at the start
  // and not one armed in between.
  const std::optional<int> token =
      holdPort().currentToken ? holdPort().currentToken() : std::nullopt;
  co_await awaitConnectedForHold_();
  if (token && stillOrphaned(*token) && holdPort().release) co_await holdPort().release(*token);
}

}  // namespace tolvan::app
