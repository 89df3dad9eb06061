// Tunnel status and engine probes: the active driver first, then every
// engine the platform can run, adopting the first one found running.

#include "app/services/my_vpn/my_vpn.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "platform/async/completer.h"

namespace tolvan::app {

using vpn::ConnectionStatus;
using vpn::VPNProtocolFactory;
using vpn::VPNProtocolType;

namespace {

QString nameOf(VPNProtocolType type) {
  return QString::fromStdString(vpn::valueName(type));
}

async::Task<> forwardStatus(
    DriverPtr driver, std::shared_ptr<async::Completer<std::optional<ConnectionStatus>>> done) {
  try {
    done->complete(co_await driver->status());
  } catch (...) {
    done->fail(std::current_exception());
  }
}

bool runnable(VPNProtocolType type) {
  return VPNProtocolFactory::isProtocolSupportedOnCurrentPlatform(type);
}

bool isUp(ConnectionStatus s) {
  return s == ConnectionStatus::connected || s == ConnectionStatus::connecting ||
         s == ConnectionStatus::disconnecting;
}

struct ProbeOwner {
  int intent = MyVPN::intentRevision;
  int revision = MyVPN::accountRevision();
  QString owner = MyVPN::tokenOwner();
  bool holds(const Test& isCurrent) const {
    return MyVPN::intentRevision == intent && MyVPN::accountRevision() == revision &&
           MyVPN::tokenOwner() == owner && (!isCurrent || isCurrent());
  }
};

}  // namespace

const std::vector<VPNProtocolType>& MyVPN::probeOrder() {
  static const std::vector<VPNProtocolType> order{
      VPNProtocolType::tolvan,      VPNProtocolType::wireguard,  VPNProtocolType::openvpn,
      VPNProtocolType::vless,       VPNProtocolType::vlessXhttp, VPNProtocolType::xray,
      VPNProtocolType::v2ray,       VPNProtocolType::outlineVpn, VPNProtocolType::shadowsocks,
      VPNProtocolType::socks5,      VPNProtocolType::ikev2Ipsec, VPNProtocolType::hysteria,
      VPNProtocolType::tolvanOrvix,
  };
  return order;
}

async::Task<std::optional<ConnectionStatus>> MyVPN::boundedStatus_(DriverPtr driver) {
  auto done = async::Completer<std::optional<ConnectionStatus>>::create();
  clock().after(statusProbeBudget_, [done] { done->complete(std::nullopt); });
  async::detach(forwardStatus(std::move(driver), done));
  co_return co_await *done;
}

std::optional<VPNProtocolType> MyVPN::activeProtocolType() {
  if (!activeDriver) return std::nullopt;
  return activeDriver->type();
}

async::Task<ConnectionStatus> MyVPN::status(Test isCurrent, bool preserveUnknown) {
  const ProbeOwner probe;
  if (!probe.holds(isCurrent)) co_return ConnectionStatus::unknown;
  std::vector<VPNProtocolType> candidates;
  auto add = [&candidates](VPNProtocolType t) {
    if (std::find(candidates.begin(), candidates.end(), t) == candidates.end())
      candidates.push_back(t);
  };
  if (activeDriver) add(activeDriver->type());
  if (selectedProtocol_) add(*selectedProtocol_);
  for (VPNProtocolType t : probeOrder()) add(t);

  bool sawDisconnected = false;
  bool sawUnknown = false;
  bool activeCoreUnknown = false;
  for (VPNProtocolType type : candidates) {
    if (!probe.holds(isCurrent)) co_return ConnectionStatus::unknown;
    DriverPtr driver;
    if (activeDriver && activeDriver->type() == type) {
      driver = activeDriver;
    } else {
      if (!runnable(type)) continue;
      driver = createDriver(type);
      if (!driver) continue;
    }
    auto read = co_await boundedStatus_(driver);
    if (!read) {
      trace(QStringLiteral("status: %1 silent for %2s")
                .arg(nameOf(type))
                .arg(std::chrono::duration_cast<std::chrono::seconds>(statusProbeBudget_).count()));
    }
    const ConnectionStatus state = read.value_or(ConnectionStatus::unknown);
    if (!probe.holds(isCurrent)) co_return ConnectionStatus::unknown;
    if (state == ConnectionStatus::disconnected) sawDisconnected = true;
    if (state == ConnectionStatus::unknown) {
      sawUnknown = true;
      if (type == VPNProtocolType::tolvanOrvix && driver == activeDriver) activeCoreUnknown = true;
    }
    if (isUp(state)) {
      if (!activeDriver) {
        activeDriver = driver;
        if (!protocolChosenByCustomer) selectedProtocol_ = type;
      }
      if (state == ConnectionStatus::connected && !pendingConnectedServiceId_.empty() &&
          pendingConnectedServiceId_ == activeServiceId) {
        const std::string serviceId = std::exchange(pendingConnectedServiceId_, {});
        if (auto& record = neighbours().historyRecordConnected) record(serviceId);
        if (auto& gate = neighbours().pushPermissionOnConnected) gate(true);
      }
      co_return state;
    }
  }
  if (activeCoreUnknown || (preserveUnknown && (!sawDisconnected || sawUnknown)))
    co_return ConnectionStatus::unknown;
  co_return ConnectionStatus::disconnected;
}

async::Task<std::string> MyVPN::liveProbe(Test isCurrent) {
  const ProbeOwner probe;
  std::vector<std::string> entries;
  for (VPNProtocolType type : probeOrder()) {
    if (!probe.holds(isCurrent)) co_return "superseded";
    if (!runnable(type)) continue;
    DriverPtr driver = createDriver(type);
    if (!driver) continue;
    const ConnectionStatus state =
        (co_await boundedStatus_(driver)).value_or(ConnectionStatus::unknown);
    if (!probe.holds(isCurrent)) co_return "superseded";
    if (state != ConnectionStatus::disconnected)
      entries.push_back(vpn::valueName(type) + "=" + vpn::valueName(state));
  }
  if (entries.empty()) co_return "none";
  std::string joined;
  for (const auto& e : entries) joined += (joined.empty() ? "" : ",") + e;
  co_return joined;
}

async::Task<bool> MyVPN::everyEngineDisconnected_(Test isCurrent) {
  // The drivers whose stop is unconfirmed must read disconnected. Any other
  // engine whose state cannot be read at all (not installed, never started)
  // holds no tunnel of ours and must not block every later start.
  struct Entry {
    DriverPtr driver;
    bool strict;
  };
  std::vector<Entry> drivers;
  std::vector<DriverPtr> unconfirmed;
  if (unconfirmedStop_ && unconfirmedStop_->account->isCurrentNativeSession())
    unconfirmed.push_back(unconfirmedStop_->driver);
  if (queuedPhysicalStop_) unconfirmed.push_back(queuedPhysicalStop_->driver);
  for (const DriverPtr& d : unconfirmed) drivers.push_back({d, true});
  auto isUnconfirmed = [&unconfirmed](const DriverPtr& d) {
    return std::find(unconfirmed.begin(), unconfirmed.end(), d) != unconfirmed.end();
  };
  if (activeDriver) drivers.push_back({activeDriver, isUnconfirmed(activeDriver)});
  for (VPNProtocolType type : probeOrder()) {
    if (!runnable(type)) continue;
    if (DriverPtr d = createDriver(type)) drivers.push_back({d, false});
  }
  for (const Entry& entry : drivers) {
    if (isCurrent && !isCurrent()) co_return false;
    std::optional<ConnectionStatus> read;
    try {
      read = co_await boundedStatus_(entry.driver);
    } catch (...) {
      read = ConnectionStatus::unknown;
    }
    const ConnectionStatus state = read.value_or(ConnectionStatus::unknown);
    if (state == ConnectionStatus::disconnected) continue;
    if (!entry.strict && state == ConnectionStatus::unknown) {
      trace(QStringLiteral("native start: %1 status unreadable, counted as disconnected")
                .arg(nameOf(entry.driver->type())));
      continue;
    }
    co_return false;
  }
  co_return !isCurrent || isCurrent();
}

namespace {
bool holds(const Test& isCurrent) {
  return !isCurrent || isCurrent();
}

async::Task<ConnectionStatus> readForWait(Test isCurrent, DriverPtr stoppedHandler) {
  if (stoppedHandler) co_return co_await MyVPN::ownedDisconnectStatus_(stoppedHandler);
  co_return co_await MyVPN::status(isCurrent, true);
}
}  // namespace

async::Task<bool> MyVPN::waitUntilDisconnected(std::chrono::milliseconds duration, Test isCurrent,
                                               DriverPtr stoppedHandler) {
  const auto deadline = clock().now() + duration;
  while (clock().now() < deadline) {
    if (!holds(isCurrent)) co_return false;
    const ConnectionStatus state = co_await readForWait(isCurrent, stoppedHandler);
    if (!holds(isCurrent)) co_return false;
    if (const bool met = state == ConnectionStatus::disconnected &&
                         co_await KillSwitchSettings::nativePreferencesDrained();
        met)
      co_return holds(isCurrent);
    co_await sleep(std::chrono::milliseconds(300));
  }
  if (!holds(isCurrent)) co_return false;
  bool result = co_await readForWait(isCurrent, stoppedHandler) == ConnectionStatus::disconnected &&
                co_await KillSwitchSettings::nativePreferencesDrained();
  if (!holds(isCurrent)) co_return false;
  if (!result) {
    const std::string live = co_await liveProbe(isCurrent);
    if (!holds(isCurrent)) co_return false;
    trace(QStringLiteral("waitUntilDisconnected: gave up, live: ") + QString::fromStdString(live));
  }
  co_return result;
}

}  // namespace tolvan::app
