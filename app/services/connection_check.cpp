#include "app/services/connection_check.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QPointer>
#include <QSysInfo>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <memory>

#include <netdb.h>
#include <qcoro/qcorofuture.h>

#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/client_identity.h"
#include "app/services/reconnect_hold/reconnect_hold.h"
#include "platform/async/completer.h"
#include "platform/async/timer.h"

namespace tolvan::services {

namespace {

using std::chrono::milliseconds;

void probeFailed(const std::string& error) {
  qDebug("[ConnectionCheck] probe failed: %s", error.c_str());
}

template <typename T>
async::Task<> settleInto(std::function<async::Task<T>()> probe,
                         std::shared_ptr<async::Completer<std::optional<T>>> done) {
  try {
    auto task = probe();
    T value = co_await std::move(task);
    done->complete(std::move(value));
  } catch (const std::exception& e) {
    if (!done->isCompleted()) probeFailed(e.what());
    done->complete(std::nullopt);
  } catch (...) {
    if (!done->isCompleted()) probeFailed("unknown error");
    done->complete(std::nullopt);
  }
}

// A probe's answer within the limit; none after an error or a silence. A
// late answer is dropped.
template <typename T>
async::Task<std::optional<T>> guarded(std::function<async::Task<T>()> probe) {
  if (!probe) co_return std::nullopt;
  auto done = async::Completer<std::optional<T>>::create();
  const milliseconds limit = ConnectionCheck::probeLimit;
  ConnectionCheck::platform().after(limit, [done, limit] {
    if (!done->isCompleted()) probeFailed("timed out after " + std::to_string(limit.count()) + " ms");
    done->complete(std::nullopt);
  });
  async::detach(settleInto<T>(std::move(probe), done));
  co_return co_await *done;
}

async::Task<bool> guardedBool(std::function<async::Task<bool>()> probe) {
  auto task = guarded<bool>(std::move(probe));
  const auto answer = co_await std::move(task);
  co_return answer.value_or(false);
}

// None for no names; else true when any of them resolves.
async::Task<std::optional<bool>> anyResolves(std::function<async::Task<bool>(QString)> resolve,
                                             QStringList hosts) {
  if (hosts.isEmpty()) co_return std::nullopt;
  std::vector<async::Task<std::optional<bool>>> lookups;
  for (const QString& host : hosts) {
    std::function<async::Task<bool>()> one;
    if (resolve) one = [resolve, host] { return resolve(host); };
    lookups.push_back(guarded<bool>(std::move(one)));
  }
  bool any = false;
  for (auto& lookup : lookups) {
    const std::optional<bool> resolved = co_await std::move(lookup);
    if (resolved.value_or(false)) any = true;
  }
  co_return any;
}

std::string trimmedText(const std::string& text) {
  return QString::fromStdString(text).trimmed().toStdString();
}

async::Task<QStringList> systemInterfaceNames() {
  QStringList names;
  for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
    if (!(nic.flags() & QNetworkInterface::IsUp)) continue;
    for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
      const QHostAddress ip = entry.ip();
      if (ip.isLoopback() || ip.isLinkLocal()) continue;
      names.append(nic.name());
      break;
    }
  }
  co_return names;
}

// The system resolver on a worker thread, without Qt's lookup cache: a
// name that stopped resolving must read so at once, not a minute later.
async::Task<bool> systemResolve(QString host) {
  const QByteArray name = host.toUtf8();
  QFuture<bool> lookup = QtConcurrent::run([name] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.constData(), nullptr, &hints, &found);
    if (found) ::freeaddrinfo(found);
    return rc == 0;
  });
  co_return co_await lookup;
}

// GET "/cdn-cgi/trace" at every trace address at once, on a client of its
// own (no cookies, no redirects); the first trace wins.
async::Task<std::optional<ConnectionTrace>> systemEgressTrace() {
  const QStringList addresses = ApiDeployment::current().checkTraceAddresses;
  if (addresses.isEmpty()) co_return std::nullopt;
  auto client = std::make_unique<QNetworkAccessManager>();
  client->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  // Only a backstop: the probe's own precise limit decides. Qt's transfer
  // timer is coarse and ended held traces at 5.8 s.
  client->setTransferTimeout(int(ConnectionCheck::probeLimit.count()) * 2);
  auto done = async::Completer<std::optional<ConnectionTrace>>::create();
  auto open = std::make_shared<int>(int(addresses.size()));
  std::vector<QPointer<QNetworkReply>> replies;
  for (const QString& address : addresses) {
    QNetworkRequest request(QUrl(QStringLiteral("https://") + address + "/cdn-cgi/trace"));
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setRawHeader("Accept", "text/plain");
    QNetworkReply* reply = client->get(request);
    replies.emplace_back(reply);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done, open] {
      std::optional<ConnectionTrace> trace;
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      if (reply->error() == QNetworkReply::NoError && status == 200) {
        const QByteArray body = reply->readAll();
        if (!body.isEmpty()) trace = ConnectionTrace::parse(body.toStdString());
      }
      if (trace) {
        done->complete(std::move(trace));
      } else if (--*open == 0) {
        done->complete(std::nullopt);
      }
    });
  }
  const std::optional<ConnectionTrace> first = co_await *done;
  // The client closes with the probe: the slower request is dropped unheard.
  for (const auto& reply : replies) {
    if (!reply) continue;
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    reply->abort();
  }
  co_return first;
}

async::Task<std::optional<bool>> tunnelUpFrom(
    std::function<async::Task<vpn::ConnectionStatus>()> status) {
  auto task = status();
  const vpn::ConnectionStatus now = co_await std::move(task);
  if (now == vpn::ConnectionStatus::connected) co_return true;
  if (now == vpn::ConnectionStatus::disconnected) co_return false;
  co_return std::nullopt;
}

async::Task<vpn::ConnectionStatus> alwaysDisconnected() {
  co_return vpn::ConnectionStatus::disconnected;
}

// One probe of definitelyOffline, in a task of its own.
async::Task<> offlineProbe(std::function<async::Task<bool>()> probe,
                           std::shared_ptr<async::Completer<bool>> done,
                           std::shared_ptr<int> failed) {
  bool answered = false;
  try {
    auto task = probe();
    answered = co_await std::move(task);
  } catch (const std::exception& e) {
    probeFailed(e.what());
  }
  if (answered) {
    done->complete(false);
  } else if (++*failed == 4) {
    done->complete(true);
  }
}

async::Task<bool> resolvesHost(QString host) {
  auto& resolve = ConnectionCheck::platform().resolve;
  if (host.isEmpty() || !resolve) co_return false;
  auto task = resolve(host);
  co_return co_await std::move(task);
}

async::Task<bool> traceAnswers() {
  auto probes = ConnectionCheck::liveProbes(alwaysDisconnected);
  auto task = probes.egressTrace();
  const auto trace = co_await std::move(task);
  co_return trace.has_value();
}

async::Task<bool> apiAnswers() {
  auto& reachable = ConnectionCheck::platform().apiReachable;
  if (!reachable) co_return false;
  auto task = reachable();
  const auto base = co_await std::move(task);
  co_return base.has_value();
}

}  // namespace

std::optional<ConnectionTrace> ConnectionTrace::parse(const std::string& text) {
  std::string ip;
  std::string loc;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t eq = line.find('=');
    if (eq != std::string::npos && eq > 0) {
      const std::string key = trimmedText(line.substr(0, eq));
      const std::string value = trimmedText(line.substr(eq + 1));
      if (key == "ip") ip = value;
      if (key == "loc") loc = value;
    }
    start = end + 1;
  }
  if (ip.empty()) return std::nullopt;
  return ConnectionTrace{ip, loc};
}

std::string valueName(DnsScope scope) {
  static const char* const names[] = {"unknown", "full", "ownOnly", "publicOnly", "none"};
  return names[static_cast<int>(scope)];
}

ConnectionCheckPlatform ConnectionCheck::linuxPlatform() {
  ConnectionCheckPlatform p;
  p.interfaceNames = systemInterfaceNames;
  p.resolve = systemResolve;
  p.apiReachable = [] { return ApiEndpoint::reachableCandidate(); };
  p.egressTrace = systemEgressTrace;
  // Precise: a coarse timer may end a probe's 6 s up to 5 % early.
  p.after = [](milliseconds delay, std::function<void()> fn) {
    QTimer::singleShot(delay, Qt::PreciseTimer, QCoreApplication::instance(),
                       async::bindToZone(std::move(fn)));
  };
  p.reconnectHoldLive = [] { return ReconnectHold::anyGateLive(); };
  return p;
}

ConnectionCheckPlatform& ConnectionCheck::platform() {
  static ConnectionCheckPlatform p = linuxPlatform();
  return p;
}

QString ConnectionCheck::directExitIp() { return directExitIp_; }

void ConnectionCheck::resetForTesting() {
  platform() = linuxPlatform();
  probeLimit = milliseconds(6000);
  directExitIp_.clear();
}

QStringList ConnectionCheck::dnsHosts() {
  QStringList out;
  for (const QString& host : ApiEndpoint::hosts())
    if (!host.isEmpty() && !out.contains(host)) out.append(host);
  return out;
}

QStringList ConnectionCheck::publicHosts() { return ApiDeployment::current().checkPublicHosts; }

ConnectionProbes ConnectionCheck::liveProbes(
    std::function<async::Task<vpn::ConnectionStatus>()> status,
    std::function<async::Task<bool>()> routesCaptured,
    std::function<async::Task<bool>()> splitOthersDirect,
    std::function<async::Task<TunnelAdapterState>()> tunnelAdapter) {
  ConnectionProbes probes;
  probes.tunnelUp = [status] { return tunnelUpFrom(status); };
  probes.deviceLinkUp = [] { return deviceLinkUp(); };
  probes.resolve = [](QString host) { return resolvesHost(std::move(host)); };
  probes.apiReachable = [] { return platform().apiReachable(); };
  probes.egressTrace = [] { return platform().egressTrace(); };
  probes.routesCaptured = std::move(routesCaptured);
  probes.splitOthersDirect = std::move(splitOthersDirect);
  probes.tunnelAdapter = std::move(tunnelAdapter);
  return probes;
}

async::Task<ConnectionCheckResult> ConnectionCheck::run(bool connectFailed,
                                                        ConnectionProbes probes,
                                                        std::string protocol,
                                                        std::string serviceId,
                                                        ConnectionCheckOptions options) {
  ConnectionCheckResult result;
  result.at = QDateTime::currentDateTime();
  QElapsedTimer stopwatch;
  stopwatch.start();
  const auto tell = [&options](ConnectionCheckStep step, StepResult r) {
    if (options.onStep) options.onStep(step, r);
  };

  ConnectionCheckFacts& f = result.facts;
  auto tunnelTask = guarded<std::optional<bool>>(probes.tunnelUp);
  const auto tunnelAnswer = co_await std::move(tunnelTask);
  const std::optional<bool> tunnelUp = tunnelAnswer.value_or(std::nullopt);
  LeakCheck leak;

  if (!tunnelUp) {
    for (const auto step : {ConnectionCheckStep::withoutVpn, ConnectionCheckStep::tunnel,
                            ConnectionCheckStep::dns, ConnectionCheckStep::egress})
      tell(step, StepResult::skipped);
  } else if (*tunnelUp) {
    f.tunnel = StepResult::passed;
    tell(ConnectionCheckStep::withoutVpn, StepResult::skipped);
    tell(ConnectionCheckStep::tunnel, StepResult::passed);
    auto adapterTask = guarded<TunnelAdapterState>(probes.tunnelAdapter);
    const auto adapter = co_await std::move(adapterTask);
    f.tunnelAdapter = adapter.value_or(TunnelAdapterState::unknown);

    auto ownLookup = anyResolves(probes.resolve, dnsHosts());
    auto publicLookup = anyResolves(probes.resolve, publicHosts());
    const std::optional<bool> ownAnswer = co_await std::move(ownLookup);
    const std::optional<bool> publicAnswer = co_await std::move(publicLookup);
    const bool own = ownAnswer.value_or(false);
    const bool pub = publicAnswer.value_or(false);
    result.dnsScope = own && pub ? DnsScope::full
                      : own      ? DnsScope::ownOnly
                      : pub      ? DnsScope::publicOnly
                                 : DnsScope::none;
    f.dns = pub ? StepResult::passed : StepResult::failed;
    if (f.tunnelAdapter == TunnelAdapterState::noDns ||
        f.tunnelAdapter == TunnelAdapterState::noAddress)
      f.dns = StepResult::failed;
    tell(ConnectionCheckStep::dns, f.dns);

    auto traceTask = guarded<std::optional<ConnectionTrace>>(probes.egressTrace);
    const auto traceAnswer = co_await std::move(traceTask);
    const std::optional<ConnectionTrace> trace = traceAnswer.value_or(std::nullopt);
    bool egress = false;
    if (trace) {
      result.exitIp = trace->exitIp;
      result.exitCountry = trace->exitCountry;
      egress = true;
    }
    if (own) {
      auto apiTask = guarded<std::optional<QString>>(probes.apiReachable);
      const auto api = co_await std::move(apiTask);
      const std::optional<QString> base = api.value_or(std::nullopt);
      if (base) {
        result.apiBase = base->toStdString();
        egress = true;
      }
    }
    auto routesTask = guarded<bool>(probes.routesCaptured);
    const std::optional<bool> routes = co_await std::move(routesTask);
    leak = detectLeak(directExitIp_.toStdString(), result.exitIp, options.expectedExitIps, routes);
    if (routes) result.notes.push_back(std::string("routes: ") + (*routes ? "tunnel" : "bypass"));
    auto splitTask = guardedBool(probes.splitOthersDirect);
    f.splitSendsOthersDirect = co_await std::move(splitTask);
    f.egress = egress ? StepResult::passed : StepResult::failed;
    tell(ConnectionCheckStep::egress, f.egress);
  } else {
    auto apiTask = guarded<std::optional<QString>>(probes.apiReachable);
    const auto api = co_await std::move(apiTask);
    const std::optional<QString> base = api.value_or(std::nullopt);
    bool reachable = base.has_value();
    auto traceTask = guarded<std::optional<ConnectionTrace>>(probes.egressTrace);
    const auto traceAnswer = co_await std::move(traceTask);
    const std::optional<ConnectionTrace> trace = traceAnswer.value_or(std::nullopt);
    if (trace) {
      result.exitIp = trace->exitIp;
      result.exitCountry = trace->exitCountry;
      directExitIp_ = QString::fromStdString(trace->exitIp);
      reachable = true;
    }
    if (!reachable) {
      auto linkTask = guardedBool(probes.deviceLinkUp);
      f.deviceLinkUp = co_await std::move(linkTask);
    }
    f.withoutVpn = reachable ? StepResult::passed : StepResult::failed;
    f.tunnel = StepResult::failed;
    tell(ConnectionCheckStep::withoutVpn, f.withoutVpn);
    tell(ConnectionCheckStep::tunnel, StepResult::failed);
    result.apiBase = base ? base->toStdString() : std::string();
  }

  if (options.readConnectResult) {
    f.connectFailedFlag = false;
    f.connectResult = options.readConnectResult();
  } else {
    f.connectFailedFlag = connectFailed;
  }
  f.dnsOwnOnly = result.dnsScope == DnsScope::ownOnly;
  f.locationChangeOffered = options.locationChangeOffered;
  f.orvixOffered = options.orvixOffered;
  f.usingOrvix = options.usingOrvix;
  f.relayEnabled = options.relayEnabled;
  f.vpnSelected = options.vpnSelected;
  f.leak = leak.status;
  result.outcome = evaluate(f);
  result.tookMs = stopwatch.elapsed();
  result.protocol = std::move(protocol);
  result.serviceId = std::move(serviceId);
  result.location = options.location;
  result.leakReason = leak.reason;
  co_return result;
}

async::Task<std::optional<bool>> ConnectionCheck::deviceLinkStatus(
    std::function<async::Task<QStringList>()> interfaceNames) {
  std::optional<QStringList> names;
  if (interfaceNames) {
    auto given = guarded<QStringList>(std::move(interfaceNames));
    names = co_await std::move(given);
  }
  if (!names) {
    auto listed = guarded<QStringList>(platform().interfaceNames);
    names = co_await std::move(listed);
  }
  if (!names) co_return std::nullopt;
  co_return hasDeviceLink(*names);
}

async::Task<bool> ConnectionCheck::deviceLinkUp() {
  auto statusTask = deviceLinkStatus();
  const std::optional<bool> status = co_await std::move(statusTask);
  co_return status.value_or(false);
}

bool ConnectionCheck::hasDeviceLink(const QStringList& interfaceNames) {
  // Other programs' tunnels and loopbacks, then this program's own adapters
  // as this platform names them ("TolvanVPN-ORVIX", "-OVPN", "-AWG", and
  // tun2socks' "wintun"): none of them reaches the network by itself.
  static const char* const notDevice[] = {"utun", "tun",       "tap",   "ipsec",
                                          "wg",   "lo",        "tolvanvpn", "wintun"};
  for (const QString& name : interfaceNames) {
    const QString lower = name.toLower();
    bool device = true;
    for (const char* prefix : notDevice)
      if (lower.startsWith(QLatin1String(prefix))) device = false;
    if (device) return true;
  }
  return false;
}

async::Task<bool> ConnectionCheck::definitelyOffline() {
  const auto& p = platform();
  if (p.reconnectHoldLive && p.reconnectHoldLive()) co_return false;
  auto linkTask = deviceLinkStatus();
  const std::optional<bool> link = co_await std::move(linkTask);
  if (!link) co_return false;
  if (!*link) co_return true;
  auto done = async::Completer<bool>::create();
  auto failed = std::make_shared<int>(0);
  const ApiDeployment& deployment = ApiDeployment::current();
  const QString apiHost = deployment.primaryApiHost;
  const QString mirror = deployment.coreWebDomain;
  const std::function<async::Task<bool>()> probes[] = {
      [apiHost] { return resolvesHost(apiHost); }, [mirror] { return resolvesHost(mirror); },
      [] { return traceAnswers(); }, [] { return apiAnswers(); }};
  for (const auto& probe : probes) async::detach(offlineProbe(probe, done, failed));
  platform().after(probeLimit, [done] { done->complete(false); });
  co_return co_await *done;
}

async::Task<QString> ConnectionCheck::installChannel() {
  if (ClientIdentity::installKind.isEmpty()) co_await ClientIdentity::load();
  co_return ClientIdentity::installKind;
}

QString ConnectionCheck::buildSupportReport(const ConnectionCheckResult& r,
                                            const QString& clientVersion,
                                            const QString& installChannel,
                                            const QString& networkType) {
  const auto q = [](const std::string& s) { return QString::fromStdString(s); };
  const ConnectionCheckFacts& f = r.facts;
  QStringList lines;
  lines << QStringLiteral("TolvanVPN connection check");
  lines << "verdict: " + q(valueName(r.outcome.verdict));
  lines << "advice: " + q(valueName(r.outcome.advice));
  lines << "at: " + r.at.toUTC().toString(Qt::ISODateWithMs);
  lines << "took_ms: " + QString::number(r.tookMs);
  lines << "without_vpn: " + q(reportWord(f.withoutVpn));
  lines << "tunnel: " + q(reportWord(f.tunnel));
  lines << "dns: " + q(reportWord(f.dns));
  lines << "egress: " + q(reportWord(f.egress));
  lines << "protocol: " + q(r.protocol) << "service: " + q(r.serviceId)
        << "location: " + q(r.location);
  lines << QStringLiteral("relay: ") + (f.relayEnabled ? "on" : "off");
  if (r.dnsScope != DnsScope::unknown) lines << "dns_scope: " + q(valueName(r.dnsScope));
  if (f.tunnelAdapter != TunnelAdapterState::unknown)
    lines << "adapter: " + q(valueName(f.tunnelAdapter));
  if (const auto step = connectionCheckFailedStep(f)) lines << "failed_step: " + q(*step);
  if (!r.exitIp.empty())
    lines << "exit: " + q(r.exitIp) +
                 (r.exitCountry.empty() ? QString() : " (" + q(r.exitCountry) + ")");
  if (f.leak != LeakStatus::unknown)
    lines << QStringLiteral("leak: ") + (f.leak == LeakStatus::detected ? "yes" : "no");
  if (f.leak == LeakStatus::detected && r.leakReason)
    lines << "leak_reason: " + q(valueName(*r.leakReason));
  if (f.splitSendsOthersDirect) lines << QStringLiteral("split: others=direct");
  if (!r.apiBase.empty()) lines << "api: " + q(r.apiBase);
  lines << "platform: " + QSysInfo::kernelType();
  lines << "version: " + clientVersion << "install: " + installChannel
        << "network: " + networkType;
  for (const auto& note : r.notes) lines << q(note);
  return lines.join(QLatin1Char('\n'));
}

std::string ConnectionCheck::connectionCheckSupportIntroKey(const QString& report) {
  if (('\n' + report + '\n').contains(QLatin1String("\nverdict: noVpnSelected\n")))
    return "connection_check_support_intro_no_vpn";
  return "connection_check_support_intro";
}

bool ConnectionCheck::splitSendsOthersDirect(const nlohmann::json& data,
                                             const std::string& serviceId) {
  if (!data.is_object() || serviceId.empty()) return false;
  const auto text = [](const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return v.dump();
    return std::string();
  };
  const auto entry = data.find("entry_service_id");
  const auto others = data.find("others");
  const std::string entryId = entry == data.end() ? std::string() : text(*entry);
  return !entryId.empty() && entryId == serviceId && others != data.end() &&
         text(*others) == "direct";
}

TunnelAdapterState ConnectionCheck::tunnelAdapterStateFrom(const nlohmann::json& answer) {
  if (!answer.is_object()) return TunnelAdapterState::unknown;
  const auto known = answer.find("known");
  if (known == answer.end() || !known->is_boolean() || !known->get<bool>())
    return TunnelAdapterState::unknown;
  const auto ipv4 = answer.find("ipv4");
  const auto dns = answer.find("dns");
  if (ipv4 == answer.end() || dns == answer.end() || !ipv4->is_boolean() || !dns->is_boolean())
    return TunnelAdapterState::unknown;
  if (!ipv4->get<bool>()) return TunnelAdapterState::noAddress;
  return dns->get<bool>() ? TunnelAdapterState::ready : TunnelAdapterState::noDns;
}

}  // namespace tolvan::services
