// The connection manager's shared state: the ownership test, the serial
// preference mutations and the active-connection record.

#include <QDebug>
#include <QMetaObject>
#include <QTimer>

#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/my_vpn/my_vpn_internal.h"
#include "app/services/orvix/orvix_canary.h"
#include "app/services/shared_preferences.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "platform/async/completer.h"

namespace tolvan::app {

using services::MyAPI;
using vpn::VPNProtocolType;

VpnClock VpnClock::system() {
  VpnClock c;
  c.now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  };
  c.after = [](std::chrono::milliseconds delay, std::function<void()> fn) {
    QTimer::singleShot(delay, std::move(fn));
  };
  return c;
}

VpnClock& MyVPN::clock() {
  static VpnClock c = VpnClock::system();
  return c;
}

MyVPNNeighbours& MyVPN::neighbours() {
  static MyVPNNeighbours n;
  return n;
}

ValueNotifier<int>& MyVPN::connectionRevision() {
  static ValueNotifier<int> revision{0};
  return revision;
}

DriverPtr MyVPN::createDriver(VPNProtocolType type) {
  if (driverFactory) return driverFactory(type);
  return DriverPtr(vpn::VPNProtocolFactory::createByType(type));
}

void MyVPN::resetForTesting() {
  selectedProtocol_.reset();
  activeDriver.reset();
  activeServiceId.clear();
  intentRevision = 0;
  lastStopRevision_ = -1;
  lastConnectResult.reset();
  connectionRevision().setValue(0);
  splitTunnelActive = false;
  protocolChosenByCustomer = false;
  pendingConnectedServiceId_.clear();
  nativeStartTail_.reset();
  nativeStops_.clear();
  physicalReceipts_.clear();
  shutdownUnconfirmed_ = false;
  unconfirmedStop_.reset();
  queuedPhysicalStop_.reset();
  queuedCleanupWitness_.reset();
  openConfigurationApplies = 0;
  preferenceMutationTail_.reset();
  preferredProtocol.reset();
  corporatePolicyWatch_().cancel();
  corporatePolicyTarget_.reset();
  policyIntentContinuations_.clear();
  orvix::OrvixCanary::resetForTesting();
  serverFamilyWatchInstalled_ = false;
  services::MyAPI::freshServicesHook = {};
  preferredProtocolLoaded_ = false;
  clock() = VpnClock::system();
  driverFactory = {};
  neighbours() = MyVPNNeighbours{};
  selectedServiceIdHook = {};
  lastFailureCode_.clear();
  lastAttemptId_.clear();
  lastAttemptServiceId_.clear();
  lastAttemptProtocol_.reset();
  lastAttemptAccountRevision_ = 0;
  lastAttemptAt_.reset();
  lastAttemptResult_.reset();
  lastAttemptScope_.reset();
  lastAttemptIntent_ = 0;
  traceObserver = {};
}

int MyVPN::accountRevision() {
  return MyAPI::accountRevision().value();
}

QString MyVPN::tokenOwner() {
  return MyAPI::accessTokenOwner(MyAPI::accessToken);
}

bool MyVPN::credentialsCurrent_(const ScopePtr& scope, bool signedIn) {
  if (!scope) return false;
  if (signedIn) return scope->isCurrent();
  return !MyAPI::auth() && scope->isCurrentNativeSession();
}

namespace {

// Resumes on a later turn of the event loop, as a wait for a finished step
// does elsewhere: the caller's own synchronous steps (an intent it hands on)
// come first.
async::Task<> nextTurn() {
  auto done = async::Completer<>::create();
  QMetaObject::invokeMethod(
      async::detail::threadContext(), [done] { done->complete(); }, Qt::QueuedConnection);
  co_await *done;
}

async::Task<bool> runMutation(std::optional<SharedTask<std::monostate>> previous, Test isCurrent,
                              std::function<async::Task<>()> mutation) {
  co_await detail::awaitTail(std::move(previous));
  co_await nextTurn();
  if (!isCurrent()) co_return false;
  co_await mutation();
  co_return isCurrent();
}

async::Task<> writeActive(std::string serviceId, std::optional<VPNProtocolType> protocol,
                          Test owns) {
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  if (!owns()) co_return;
  if (serviceId.empty()) {
    co_await prefs->remove("vpn.active_service_id");
    if (owns()) co_await prefs->remove("vpn.active_protocol");
    co_return;
  }
  co_await prefs->setString("vpn.active_service_id", QString::fromStdString(serviceId));
  if (owns() && protocol)
    co_await prefs->setString("vpn.active_protocol",
                              QString::fromStdString(vpn::valueName(*protocol)));
}

}  // namespace

async::Task<bool> MyVPN::mutatePreferences_(Test isCurrent,
                                            std::function<async::Task<>()> mutation) {
  SharedTask<bool> run(
      runMutation(preferenceMutationTail_, std::move(isCurrent), std::move(mutation)));
  detail::chainTail(&preferenceMutationTail_, run);
  co_return co_await run.get();
}

async::Task<> MyVPN::rememberActive_(std::string serviceId,
                                     std::optional<VPNProtocolType> protocol) {
  const int intent = intentRevision;
  const int revision = accountRevision();
  const QString owner = tokenOwner();
  Test owns = [intent, revision, owner] {
    return intentRevision == intent && accountRevision() == revision && tokenOwner() == owner;
  };
  if (serviceId.empty()) pendingConnectedServiceId_.clear();
  try {
    const std::string id = serviceId;
    const auto type = protocol;
    // Named, never a lambda temporary in a co_await: g++ 12 destroys those twice.
    const std::function<async::Task<>()> write = [id, type, owns] {
      return writeActive(id, type, owns);
    };
    co_await mutatePreferences_(owns, write);
  } catch (...) {
  }
}

async::Task<> MyVPN::writeOnDemandService_(std::string serviceId) {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    if (!serviceId.empty()) {
      co_await prefs->setString("vpn.on_demand_service_id", QString::fromStdString(serviceId));
    } else if (prefs->containsKey("vpn.on_demand_service_id")) {
      co_await prefs->remove("vpn.on_demand_service_id");
    }
  } catch (...) {
  }
}

async::Task<> MyVPN::clearOnDemandElsewhere_(VPNProtocolType) {
  co_return;
}

bool MyVPN::switchesOrvixService(VPNProtocolType protocol, const std::string& activeId,
                                 const std::string& targetId) {
  return protocol == VPNProtocolType::tolvanOrvix && !activeId.empty() && activeId != targetId;
}

void MyVPN::trace(const QString& line) {
  qDebug().noquote() << QStringLiteral("[TolvanTrace] ") + line;
  if (traceObserver) traceObserver(line);
}

QString MyVPN::ms_(std::chrono::milliseconds start) {
  return QString::number((clock().now() - start).count()) + QStringLiteral("ms");
}

async::Task<> MyVPN::sleep(std::chrono::milliseconds duration) {
  auto done = async::Completer<>::create();
  clock().after(duration, [done] { done->complete(); });
  co_await *done;
}

namespace detail {
bool sameScopeOwner(const ScopePtr& a, const ScopePtr& b) {
  return a && b && a->expectedAccountRevision == b->expectedAccountRevision && a->owner == b->owner;
}
}  // namespace detail

}  // namespace tolvan::app
