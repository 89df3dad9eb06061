#pragma once

// Where a connection problem lies. A check probes the network without the
// VPN, the tunnel, DNS and the traffic leaving through the VPN, tests for
// traffic bypassing the tunnel, and hands the facts to the verdict
// (connection_check_verdict.h). No probe can fail a check: each one has 6 s,
// and a failure or a silence reads as no answer.
//
// Besides, two quick questions for other flows: whether the computer is
// definitely offline, and whether a device link is up at all.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services/connection_check_verdict.h"
#include "platform/async/task.h"

namespace tolvan::services {

struct ConnectionTrace {
  std::string exitIp;       // never empty
  std::string exitCountry;  // may be empty
  // The trace service's "key=value" lines; none without an exit IP.
  static std::optional<ConnectionTrace> parse(const std::string& text);
  bool operator==(const ConnectionTrace&) const = default;
};

enum class DnsScope { unknown, full, ownOnly, publicOnly, none };
std::string valueName(DnsScope scope);

// The probes of one check. Each gives its answer or throws; the check
// bounds every one in time. The last three are optional.
struct ConnectionProbes {
  // True connected, false disconnected, none for anything between.
  std::function<async::Task<std::optional<bool>>()> tunnelUp;
  std::function<async::Task<bool>()> deviceLinkUp;
  std::function<async::Task<bool>(QString host)> resolve;
  std::function<async::Task<std::optional<QString>>()> apiReachable;
  std::function<async::Task<std::optional<ConnectionTrace>>()> egressTrace;
  std::function<async::Task<bool>()> routesCaptured;
  std::function<async::Task<bool>()> splitOthersDirect;
  std::function<async::Task<TunnelAdapterState>()> tunnelAdapter;
};

struct ConnectionCheckResult {
  ConnectionCheckFacts facts;
  DnsScope dnsScope = DnsScope::unknown;
  ConnectionCheckOutcome outcome;
  QDateTime at;
  qint64 tookMs = 0;
  std::string protocol;
  std::string serviceId;
  std::string location;
  std::string exitIp;
  std::string exitCountry;
  std::string apiBase;
  std::optional<LeakReason> leakReason;
  std::vector<std::string> notes;
};

struct ConnectionCheckOptions {
  std::vector<std::string> expectedExitIps;
  std::string location;
  bool locationChangeOffered = true;
  std::function<void(ConnectionCheckStep, StepResult)> onStep;
  std::function<std::optional<vpn::ConnectResult>()> readConnectResult;
  bool relayEnabled = false;
  bool orvixOffered = false;
  bool usingOrvix = false;
  bool vpnSelected = true;
};

// What the check asks of the machine. The Linux one is the default; tests
// put their own in place.
struct ConnectionCheckPlatform {
  // Names of the interfaces that are up with an address other than a
  // loopback or link-local one.
  std::function<async::Task<QStringList>()> interfaceNames;
  // True when the name resolves to at least one address.
  std::function<async::Task<bool>(QString host)> resolve;
  // The first reachable API base.
  std::function<async::Task<std::optional<QString>>()> apiReachable;
  // The egress trace over HTTPS at the configured trace addresses.
  std::function<async::Task<std::optional<ConnectionTrace>>()> egressTrace;
  // Runs `fn` after `delay`: every limit of the check is one.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  // Whether a reconnect hold is live, which makes nothing offline.
  std::function<bool()> reconnectHoldLive;
};

class ConnectionCheck {
 public:
  static async::Task<ConnectionCheckResult> run(bool connectFailed, ConnectionProbes probes,
                                                std::string protocol, std::string serviceId,
                                                ConnectionCheckOptions options = {});

  // The probes wired to the live app; `status` is the tunnel's.
  static ConnectionProbes liveProbes(
      std::function<async::Task<vpn::ConnectionStatus>()> status,
      std::function<async::Task<bool>()> routesCaptured = {},
      std::function<async::Task<bool>()> splitOthersDirect = {},
      std::function<async::Task<TunnelAdapterState>()> tunnelAdapter = {});

  static async::Task<bool> definitelyOffline();
  // True, false, or none when the list could not be read in time.
  static async::Task<std::optional<bool>> deviceLinkStatus(
      std::function<async::Task<QStringList>()> interfaceNames = {});
  static async::Task<bool> deviceLinkUp();
  // Whether some interface is neither a loopback, a tunnel of another
  // program nor one of this program's own adapters.
  static bool hasDeviceLink(const QStringList& interfaceNames);

  static async::Task<QString> installChannel();

  static QString buildSupportReport(const ConnectionCheckResult& result,
                                    const QString& clientVersion, const QString& installChannel,
                                    const QString& networkType);
  static std::string connectionCheckSupportIntroKey(const QString& report);

  // Whether a location split configuration (the "data" of its read) sends
  // every other destination of `serviceId` past the tunnel.
  static bool splitSendsOthersDirect(const nlohmann::json& configuration,
                                     const std::string& serviceId);
  // The core channel's adapter state answer, read.
  static TunnelAdapterState tunnelAdapterStateFrom(const nlohmann::json& answer);

  // The own hosts the DNS step resolves: the API candidates' host names.
  static QStringList dnsHosts();
  static QStringList publicHosts();

  static inline std::chrono::milliseconds probeLimit{6000};
  static ConnectionCheckPlatform& platform();
  static ConnectionCheckPlatform linuxPlatform();
  // The exit IP last seen without the VPN (kept in memory only).
  static QString directExitIp();
  static void resetForTesting();

 private:
  static inline QString directExitIp_;
};

}  // namespace tolvan::services
