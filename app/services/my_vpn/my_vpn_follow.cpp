// Bringing a running tunnel in line with what changed outside it: a new
// server node or address family behind the connected service, a changed
// core start setting, and the app routes a core session carries.

#include <QDebug>

#include "app/services/app_route_preset_store.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/orvix/orvix_vpn_protocol.h"

namespace tolvan::app {

using vpn::ConnectionStatus;

namespace {

// An explicit answer from the caller wins; without one, the type of the live driver decides.
// Casting a null activeDriver gives null too, so having no driver counts as the core not running.
bool coreActive(std::optional<bool> orvixActive) {
  if (orvixActive) return *orvixActive;
  return dynamic_cast<const orvix::OrvixVPNProtocol*>(MyVPN::activeDriver.get()) != nullptr;
}

async::Task<ConnectionStatus> preservedStatus() {
  co_return co_await MyVPN::status({}, true);
}

async::Task<bool> reconnectWithDefaults(std::string serviceId) {
  co_return co_await MyVPN::reconnectIfActive(std::move(serviceId));
}

}  // namespace

// Tries the cheap way first. Switching in place needs the core running and serviceId being the
// active service; if the port is empty or answers false, `switched` stays false and control falls
// through to a full reconnect, whose answer the caller then gets.
async::Task<bool> MyVPN::followNodeChange(std::string serviceId, std::optional<bool> orvixActive) {
  const QString id = QString::fromStdString(serviceId);
  if (coreActive(orvixActive) && activeServiceId == serviceId) {
    trace(QStringLiteral("server node change on %1: switching in place").arg(id));
    bool switched = false;
    if (auto& inPlace = neighbours().switchNodeInPlace) switched = co_await inPlace(serviceId);
    if (switched) {
      // This path returns without going through reconnectIfActive, so the revision is raised here:
      // 7 becomes 8, and code that compares revisions can see that something changed under the
      // same service id.
      connectionRevision().setValue(connectionRevision().value() + 1);
      co_return true;
    }
  }
  trace(QStringLiteral("server node change on %1: reconnecting").arg(id));
  co_return co_await reconnectIfActive(std::move(serviceId));
}

// The active service is compared twice because status() suspends: another connect can take over
// meanwhile, and a state that belongs to the new service must not be credited to serviceId. A
// split tunnel counts as not live.
async::Task<bool> MyVPN::nodeWatchLive_(std::string serviceId) {
  if (splitTunnelActive || activeServiceId != serviceId) co_return false;
  const ConnectionStatus state = co_await status({}, true);
  co_return activeServiceId == serviceId &&
      (state == ConnectionStatus::connected || state == ConnectionStatus::connecting);
}

// An empty `reconnect` or `readStatus` is replaced by the default helpers above. The answer is
// noTunnel when the core is not running or the tunnel is down or going down, reconnected when the
// restart worked, and nextConnect when the setting has to wait.
async::Task<OrvixSettingApply> MyVPN::applyOrvixStartSetting(
    std::function<async::Task<bool>(std::string)> reconnect,
    std::function<async::Task<ConnectionStatus>()> readStatus, std::optional<bool> orvixActive) {
  if (!coreActive(orvixActive)) co_return OrvixSettingApply::noTunnel;
  if (!reconnect) reconnect = reconnectWithDefaults;
  if (!readStatus) readStatus = preservedStatus;
  const ConnectionStatus state = co_await readStatus();
  if (state == ConnectionStatus::disconnected || state == ConnectionStatus::disconnecting)
    co_return OrvixSettingApply::noTunnel;
  // Only a finished, plain connection with a known service is restarted. A tunnel still in
  // `connecting` or a split tunnel falls through to nextConnect, the same answer as for a restart
  // that returned false.
  if (state == ConnectionStatus::connected && !splitTunnelActive && !activeServiceId.empty()) {
    const bool done = co_await reconnect(activeServiceId);
    co_return done ? OrvixSettingApply::reconnected : OrvixSettingApply::nextConnect;
  }
  co_return OrvixSettingApply::nextConnect;
}

void MyVPN::installServerFamilyWatch() {
  if (serverFamilyWatchInstalled_) return;
  // Set before any work is done, so a repeated or nested call returns at the test above and the
  // watches and the hook are not installed twice.
  serverFamilyWatchInstalled_ = true;
  if (auto& install = neighbours().installServerWatches) install();
  services::MyAPI::freshServicesHook = [](const std::vector<models::ActiveService>& services) {
    observeServiceList(services);
  };
}

async::Task<bool> MyVPN::serverFamilyReconnect_(std::string serviceId) {
  trace(QStringLiteral("server family change on %1: reconnecting")
            .arg(QString::fromStdString(serviceId)));
  ReconnectOptions options;
  // The node change path calls reconnectIfActive with its default options; a family change differs
  // from it only in this flag.
  options.preserveLiveOrvix = true;
  co_return co_await reconnectIfActive(std::move(serviceId), std::move(options));
}

// The family watch gets the whole list, the node watch just the active id. Both are skipped under
// a split tunnel, which matches nodeWatchLive_ answering false then.
void MyVPN::observeServiceList(const std::vector<models::ActiveService>& services) {
  if (splitTunnelActive) return;
  auto& n = neighbours();
  if (n.observeServerFamily) n.observeServerFamily(activeServiceId, services);
  if (n.observeServerNode) n.observeServerNode(activeServiceId);
}

namespace {

// A guest does not reach the preset store: it gets the presets shared with the service, and only
// if that service splits its tunnel. Errors from loading are left to the caller.
async::Task<models::AppRouteMap> routesBeforeFilter(models::ActiveService service) {
  if (service.isGuest()) {
    if (service.splitTunneling && !service.sharedAppPresets.empty())
      co_return models::appRouteCoreRoutes(service.sharedAppPresets);
    co_return models::AppRouteMap{};
  }
  // Unset and empty mean different things here. Unset says there is no cached list to judge by; an
  // empty set says there is a list without a usable exit. Corporate services are left out, so a
  // list of A and a corporate B gives just A.
  std::optional<std::set<std::string>> known;
  if (auto& cached = MyVPN::neighbours().cachedServices) {
    if (const auto list = cached()) {
      known.emplace();
      for (const auto& s : *list)
        if (!s.isCorporate()) known->insert(s.id);
    }
  }
  std::vector<models::AppRoutePreset> presets =
      co_await services::AppRoutePresetStore::instance().load();
  // The shared presets stand in only when the store has none; a single saved preset is enough to
  // leave them unused.
  if (presets.empty() && service.splitTunneling && !service.sharedAppPresets.empty())
    presets = service.sharedAppPresets;
  co_return models::appRoutesToKnownExits(models::appRouteCoreRoutes(presets), known);
}

}  // namespace

// The task is awaited inside the try on purpose: handed back unawaited, its exception would
// surface past this handler. A failed load therefore looks like having no routes and does not stop
// a connect.
async::Task<models::AppRouteMap> MyVPN::appRouteExitsBeforeFilter_(models::ActiveService service) {
  try {
    co_return co_await routesBeforeFilter(std::move(service));
  } catch (const std::exception&) {
  }
  co_return models::AppRouteMap{};
}

async::Task<models::AppRouteMap> MyVPN::appRouteExitsFor(models::ActiveService service) {
  if (service.isCorporate()) co_return models::AppRouteMap{};
  const models::AppRouteMap all = co_await appRouteExitsBeforeFilter_(std::move(service));
  const std::function<void(size_t)> dropped = [](size_t count) {
    if (count == 0) return;
    qDebug().noquote() << QStringLiteral(
                              "[APP ROUTES] skipped %1 program preset(s) of another platform "
                              "(linux here)")
                              .arg(count);
  };
  co_return models::appRoutesForPlatform(all, dropped);
}

}  // namespace tolvan::app
