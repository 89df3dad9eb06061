// The neighbours the connection manager reaches in a running app: the
// reconnect hold, the desired connection, the service API's service list
// and configurations, the company API and its activity notice, the cached
// service list, the route check, the connection history, the disconnect
// event, the core driver's enrolment, profile cache, port choice and
// in-place switch, and the server node and family watches.

#include "app/services/active_services_cache_service.h"
#include "app/services/autofix_trigger.h"
#include "app/services/connection_events.h"
#include "app/services/corporate_activity_notice.h"
#include "app/services/free_vpn_connection.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/quality/speed_test_scheduler.h"
#include "app/services/reconnect_hold/reconnect_hold.h"
#include "app/services/server_family_watch.h"
#include "app/services/server_node_watch.h"
#include "app/services/vpn_connection_history/vpn_connection_history.h"
#include "app/services/vpn_desired_state/vpn_desired_state.h"
#include "app/services/vpn_diagnostics.h"
#include "app/services/vpn_route_check.h"

namespace tolvan::app {

using orvix::OrvixVPNProtocol;
using services::ReconnectHold;

namespace {

// Made once by the first install, then kept for the run.
std::unique_ptr<services::ServerNodeWatch>& nodeWatch() {
  // Empty until installWatches fills it, so users of the reference test it first. Being a function
  // static, it is made at first use and does not depend on the start-up order of other sources.
  static std::unique_ptr<services::ServerNodeWatch> watch;
  return watch;
}

std::unique_ptr<services::ServerFamilyWatch>& familyWatch() {
  static std::unique_ptr<services::ServerFamilyWatch> watch;
  return watch;
}

// Worked out from the present access token at each call and not stored, so it follows a change of
// account.
QString currentOwner() {
  return services::MyAPI::accessTokenOwner(services::MyAPI::accessToken);
}

void installWatches() {
  // One test covers both watches, since they are made together at the end of this function.
  if (nodeWatch()) return;
  services::ServerNodeWatch::Ports ports;
  ports.owner = currentOwner;
  ports.runningHost = [](const std::string& serviceId) -> std::optional<QString> {
    const auto profile = orvix::OrvixProfileCache::load(QString::fromStdString(serviceId));
    // A cached profile saved for another owner counts as no profile, so the watch does not compare
    // nodes on another account's host.
    if (!profile || profile->owner != currentOwner()) return std::nullopt;
    return profile->host;
  };
  ports.invalidateProfile = [](std::string serviceId) {
    return orvix::OrvixProfileCache::invalidate(QString::fromStdString(serviceId));
  };
  ports.nodeRevision = [](std::string serviceId, bool fresh) {
    return services::MyAPI::orvixNodeRevision(QString::fromStdString(serviceId), fresh, true);
  };
  // Closes the circle: the watch notices a new node, and followNodeChange answers by switching in
  // place or reconnecting. It leaves orvixActive unset, so the live driver's type decides.
  ports.follow = [](std::string serviceId) {
    return MyVPN::followNodeChange(std::move(serviceId));
  };
  ports.live = [](std::string serviceId) { return MyVPN::nodeWatchLive_(std::move(serviceId)); };
  ports.holdingAppTraffic = [] { return ReconnectHold::holdingAppTraffic(); };
  // The connection manager's clock, read at each use, so a test's clock counts.
  VpnClock clock;
  clock.now = [] { return MyVPN::clock().now(); };
  clock.after = [](std::chrono::milliseconds delay, std::function<void()> fn) {
    MyVPN::clock().after(delay, std::move(fn));
  };
  nodeWatch() = std::make_unique<services::ServerNodeWatch>(std::move(ports), std::move(clock));
  // This watch needs only an action. The service list reaches it from outside, through
  // observeServiceList and the observeServerFamily port.
  familyWatch() = std::make_unique<services::ServerFamilyWatch>(
      [](std::string serviceId) { return MyVPN::serverFamilyReconnect_(std::move(serviceId)); });
}

// Turns the named result into the pair that the hold port expects. The second value, needsDns, is
// what reconnectHoldPlan_ stores as allowDns.
async::Task<std::pair<std::vector<std::string>, bool>> resolved(std::vector<std::string> hosts) {
  const services::ResolvedNodes nodes = co_await ReconnectHold::resolveNodes(std::move(hosts));
  co_return std::make_pair(nodes.addresses, nodes.needsDns);
}

}  // namespace

// Fills every member that the hold code uses. That code tests members before calling them, so a
// port with gaps still works in part; an empty `arm`, for instance, ends in a hold that carries
// only the driver.
ReconnectHoldPort MyVPN::reconnectHoldPort() {
  ReconnectHoldPort p;
  p.arm = [](HoldPlan plan) { return ReconnectHold::arm(std::move(plan)); };
  p.rearm = [](int token, HoldPlan plan) { return ReconnectHold::rearm(token, std::move(plan)); };
  p.release = [](int token) { return ReconnectHold::release(token); };
  // This call is finished on return, unlike arm, rearm and release, which are awaited.
  // finishSwitchHold_ counts on that: the mark must be set before its watcher first looks for it.
  p.orphan = [](int token) { ReconnectHold::orphan(token); };
  p.openAppGate = [] { return ReconnectHold::openAppGate(); };
  p.closeAppGate = [](int gate) { ReconnectHold::closeAppGate(gate); };
  // The tag may be a hold token or the number of an app gate, as SwitchHold::run passes whichever
  // it has.
  p.bypass = [](std::function<async::Task<bool>()> action, std::optional<int> token) {
    return ReconnectHold::bypass(std::move(action), token);
  };
  p.currentToken = [] { return ReconnectHold::currentToken(); };
  p.orphaned = [] { return ReconnectHold::orphaned(); };
  p.endpointHosts = [](const std::string& configuration) {
    return ReconnectHold::endpointHosts(configuration);
  };
  p.resolveNodes = [](std::vector<std::string> hosts) { return resolved(std::move(hosts)); };
  return p;
}

// Must run before installServerFamilyWatch: that one marks itself installed on its first call, so
// if installServerWatches were still empty then, a later call would not make the watches.
void MyVPN::installNeighbours() {
  MyVPNNeighbours& n = neighbours();
  n.reportConnectAttempt = &MyVPN::reportConnectAttempt_;
  VpnDiagnostics::install();
  n.autofixRecordConnect = [](std::string protocol, vpn::ConnectResult result,
                              std::string serviceId) {
    services::AutofixTrigger::recordConnect(protocol, result, serviceId);
  };
  n.autofixRecordDisconnected = [](std::string serviceId) {
    services::AutofixTrigger::recordDisconnected(serviceId);
  };
  n.hold = reconnectHoldPort();
  n.reconnectHoldCurrent = [] { return ReconnectHold::currentToken().has_value(); };
  // Detached, so endCheckHold, which falls back on this after an error, does not wait for the
  // release to end.
  n.releaseAllHolds = [] { async::detach(ReconnectHold::releaseAll()); };
  // Saving the desired connection runs by itself and does not hold up the connect. The currentness
  // test travels with it, because the attempt may be overtaken before the save gets its turn.
  n.desiredRemember = [](std::string serviceId, vpn::VPNProtocolType protocol, Test isCurrent) {
    async::detach(VpnDesiredState::remember(std::move(serviceId), protocol, std::move(isCurrent)));
  };
  n.desiredForget = [](std::string reason) {
    async::detach(VpnDesiredState::forget(std::move(reason)));
  };
  // A summary service's configuration for the engine, and the account's
  // service list, from the service API.
  n.getServiceConfiguration = [](models::ActiveService service, std::string protocol,
                                 ScopePtr scope, Test isCurrent) {
    // `protocol` is the name that loadServiceConfiguration chose, either the service's own
    // identifier or the backend name, and not the engine's name from holdEngineFor.
    return services::MyAPI::getServiceConfiguration(std::move(service),
                                                    QString::fromStdString(protocol),
                                                    std::move(scope), false, std::move(isCurrent));
  };
  n.getActiveServices = [](ScopePtr scope, Test isCurrent) {
    return services::MyAPI::getActiveServices(std::move(scope), true, std::move(isCurrent));
  };
  n.historyRecordConnected = [](std::string serviceId) {
    async::detach(VpnConnectionHistory::instance().recordConnected(std::move(serviceId)));
  };
  n.orvixPreEnroll = [](std::string serviceId) {
    // armedHold awaits this and takes the answer as preEnrolled, so a false here can lead to the
    // app being excluded from the hold.
    return OrvixVPNProtocol::preEnroll(QString::fromStdString(serviceId));
  };
  n.orvixPreEnrollReplacing = [](std::string serviceId) {
    return OrvixVPNProtocol::preEnrollReplacing(QString::fromStdString(serviceId));
  };
  n.invalidateOrvixProfile = [](std::string serviceId, Test isCurrent) {
    return orvix::OrvixProfileCache::invalidate(QString::fromStdString(serviceId),
                                                std::move(isCurrent));
  };
  n.switchNodeInPlace = [](std::string serviceId) {
    // A false answer is not an error for followNodeChange; it goes on to a full reconnect.
    return OrvixVPNProtocol::switchNodeInPlace(QString::fromStdString(serviceId));
  };
  n.isOrvixOnlyPort22 = [](const std::string& serviceId) {
    return services::MyAPI::isOrvixOnlyPort22(QString::fromStdString(serviceId));
  };
  // A start that timed out goes back to the automatic port and enrols afresh.
  n.resetOrvixPortChoice = [](const std::string& serviceId, Test isCurrent) {
    const QString id = QString::fromStdString(serviceId);
    // Set before the profile is invalidated, so that an enrolment following the invalidation finds
    // the automatic port and not the old choice.
    services::MyAPI::setOrvixPortOverride(id, QStringLiteral("auto"));
    async::detach(orvix::OrvixProfileCache::invalidate(id, std::move(isCurrent)));
  };
  n.businessGet = [](std::string path) {
    return services::MyAPI::businessRequest(QString::fromStdString(path));
  };
  n.activityNoticeEnsure = [](const models::ActiveService& service, const nlohmann::json& policy,
                              int accountRevision) {
    return services::CorporateActivityNotice::ensure(service, policy, accountRevision);
  };
  n.untilRouted = [](bool enforcesEngine, Test isCurrent) {
    // Answers with a verdict word. The held connect treats "noVpnNetwork", "noDefaultRoute" and
    // "bypassed" as missing routes and lets other words pass, so a new word for a failure must be
    // added there too.
    return services::VpnRouteCheck::untilRouted(enforcesEngine, std::move(isCurrent));
  };
  n.connectAttemptEvent = [](ConnectAttemptEvent event) {
    ConnectionEvents::connectAttempt(std::move(event));
  };
  // Every successful connect: the measurement requests, then maybe a sample.
  n.speedTestOnConnected = [](std::string serviceId, std::string protocol) {
    services::SpeedTestScheduler::instance().onConnected(QString::fromStdString(serviceId),
                                                         QString::fromStdString(protocol));
  };
  n.splitConnectFailed = [](std::optional<std::string> detail, std::string reason, int rules) {
    ConnectionEvents::splitConnectFailed(std::move(detail), reason, rules);
  };
  // Set on ConnectionEvents itself and not on `n`, so replacing the neighbours later does not undo
  // it.
  ConnectionEvents::readJournal = [] { return OrvixVPNProtocol::diagnostics(); };
  n.disconnectedEvent = [](std::string protocol, std::string serviceId, DisconnectSource source,
                           bool split) {
    ConnectionEvents::disconnected(protocol, serviceId, wire(source), split);
  };
  // The cache's copy counts only for the account that saved it.
  n.cachedServices = []() -> std::optional<std::vector<models::ActiveService>> {
    const auto& cache = services::ActiveServicesCacheService::instance();
    // Both tests are needed: a list must have been saved, and under the revision the account has
    // now. A list saved at revision 3 is refused at revision 4. The app routes then treat the
    // known exits as unset instead of filtering by another account's services.
    if (!cache.hasSaved() || cache.savedRevision() != services::MyAPI::accountRevision().value())
      return std::nullopt;
    return cache.saved();
  };
  // The free tier renews its session from the saved route before a
  // connect; its signed profiles go through the core driver's check.
  services::FreeVpnConnection::verifyEnvelope = [](const std::string& envelope) {
    return OrvixVPNProtocol::verifyEnvelope(envelope);
  };
  n.freeAllocate =
      [](Test isCurrent) -> async::Task<std::variant<models::ActiveService, std::string>> {
    // The variant tells the outcomes apart by type: a service when the allocation worked,
    // otherwise a text with the reason. The text is empty if the allocation gave neither a service
    // nor an error.
    const services::FreeAllocationResult r =
        co_await services::FreeVpnConnection::allocateSavedDetailed(std::move(isCurrent));
    if (r.service) co_return *r.service;
    co_return r.error ? r.error->reason.toStdString() : std::string();
  };
  // Stored here but not called: the watches are made when installServerFamilyWatch runs, and until
  // then the ports below find them empty and do nothing.
  n.installServerWatches = installWatches;
  // The family watch is told of each connect reported here, the node watch only if the caller asks
  // for it. The family note is made on the spot, while the node note runs detached and does not
  // delay the connect.
  n.serviceConnected = [](const models::ActiveService& service, bool notifyNodeWatch) {
    if (familyWatch()) familyWatch()->noteConnected(service);
    if (notifyNodeWatch && nodeWatch()) async::detach(nodeWatch()->noteConnected(service.id));
  };
  n.observeServerFamily = [](const std::string& activeServiceId,
                             const std::vector<models::ActiveService>& services) {
    if (familyWatch()) async::detach(familyWatch()->observe(activeServiceId, services));
  };
  n.observeServerNode = [](const std::string& activeServiceId) {
    if (nodeWatch()) async::detach(nodeWatch()->observe(activeServiceId));
  };
  n.orvixAttemptPort = [](const std::string& configuration, const std::string& serviceId) {
    return services::OrvixAttemptFacts::port(configuration, QString::fromStdString(serviceId));
  };
}

}  // namespace tolvan::app
