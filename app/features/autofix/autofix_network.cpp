/*
 * Builds the network facts of a repair in a fixed order: tunnel traffic while the VPN is up, then
 * the stop, then checks over the direct connection, then timed probes of locations at home and
 * abroad. An ownership snapshot taken at the start is tested again after the waits, and a run that
 * lost its account or its turn ends with AutofixNetworkSuperseded instead of facts. Failed or late
 * measurements become empty values, so the facts keep "not known" apart from "no". The last part
 * starts and stops a local proxy through the core's channel, limited to the app's own hosts.
 */
#include "app/features/autofix/autofix_network.h"

#include <QDebug>
#include <QUrl>
#include <algorithm>
#include <typeinfo>

#include "app/features/autofix/autofix_limit.h"
#include "app/features/best_location/https_location_probe.h"
#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/app_host.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/quality/tunnel_traffic.h"
#include "app/services/vpn_protocol/windows_vpn_protocol.h"
#include "app/utils/app_errors.h"
#include "platform/async/channel_call.h"
#include "platform/async/timeout.h"
#include "platform/async/when_all.h"
#include "platform/channels/service_calls.h"

namespace tolvan::app {

using services::MyAPI;
using std::chrono::milliseconds;

namespace {

void measureNote(const QString& line) {
  qDebug().noquote() << line;
}

const char* factWord(std::optional<bool> v) {
  return v ? (*v ? "true" : "false") : "null";
}

// Status source for the live probes. They run only when the VPN was never up or has just been
// stopped, so a constant answer is correct there.
async::Task<vpn::ConnectionStatus> alwaysDisconnected() {
  co_return vpn::ConnectionStatus::disconnected;
}

// The run's owner as captured at its start: the account revision, the
// token's owner, the caller's own test and the account scope.
struct Ownership {
  // Both initialisers run when the object is constructed, so an Ownership must be created before
  // the first wait. Copies keep the captured values, which lets the guards below hold their own
  // copy.
  int revision = MyAPI::accountRevision().value();
  QString owner = MyAPI::accessTokenOwner(MyAPI::accessToken);
  std::function<bool()> isCurrent;
  services::ScopePtr scope;

  // An absent test or scope doesn't count against the run; the revision and the token's owner must
  // match in every case.
  bool current() const {
    return MyAPI::accountRevision().value() == revision &&
           MyAPI::accessTokenOwner(MyAPI::accessToken) == owner && (!isCurrent || isCurrent()) &&
           (!scope || scope->isCurrent());
  }
  void require() const {
    if (!current()) throw AutofixNetworkSuperseded();
  }
};

// Turns a failure into "no candidate", so that it can't discard the egress trace awaited together
// with it.
async::Task<std::optional<QString>> candidateOrNone() {
  try {
    co_return co_await services::ApiEndpoint::reachableCandidate();
  } catch (...) {
    co_return std::nullopt;
  }
}

async::Task<std::optional<services::ConnectionTrace>> traceOrNone(
    std::function<async::Task<std::optional<services::ConnectionTrace>>()> trace) {
  if (!trace) co_return std::nullopt;
  try {
    co_return co_await trace();
  } catch (...) {
    co_return std::nullopt;
  }
}

async::Task<bool> bypassFound() {
  try {
    const auto facts = co_await AutofixBypass::probe(AutofixNetwork::bypassLimit);
    co_return facts.has_value();
  } catch (...) {
    co_return false;
  }
}

// The facts when the VPN would not stop. Direct internet, API and reach keep their defaults
// because nothing was measured directly, and the link is set to true without asking. The reference
// is valid only because measure awaits this call while its own snapshot is alive.
async::Task<AutofixNetworkFacts> stuckFacts(const Ownership& own, std::optional<bool> tunnel) {
  const bool around = co_await bypassFound();
  own.require();
  measureNote(QStringLiteral("[autofix] network: stuck tunnel, around it: ") +
        (around ? "found" : "unavailable"));
  AutofixNetworkFacts facts;
  facts.wasConnected = true;
  facts.tunnelInternet = tunnel;
  facts.link = true;
  facts.stuck = true;
  co_return facts;
}

// One location's probe on the shared probe object.
async::Task<AutofixReachProbe> probeOne(std::shared_ptr<best_location::LocationProbe> probe,
                                        models::VpnPackage package, std::shared_ptr<Ownership> own) {
  // Both ownership tests stand outside the try: a superseded run must throw, while a failed
  // measurement is just a location that did not answer.
  if (!own->current()) throw AutofixNetworkSuperseded();
  std::optional<std::chrono::microseconds> rtt;
  try {
    rtt = co_await probe->measure(package);
  } catch (...) {
    rtt.reset();
  }
  if (!own->current()) throw AutofixNetworkSuperseded();
  AutofixReachProbe result;
  result.region = package.location.value_or(std::string());
  result.ok = rtt.has_value();
  // Whole milliseconds, rounded down: 48,700 microseconds give 48, and 900 give 0 with ok still
  // true. Zero is therefore no sign of failure; ok is.
  result.rttMs = rtt ? std::chrono::duration_cast<milliseconds>(*rtt).count() : 0;
  co_return result;
}

}  // namespace

// True for proven traffic, false for proven silence, and empty when there is no protocol, no
// quality reading for it, or no clear judgement.
async::Task<std::optional<bool>> AutofixNetwork::trafficProbe(
    std::optional<vpn::VPNProtocolType> protocol,
    std::function<async::Task<nlohmann::json>()> readQuality) {
  if (!protocol) co_return std::nullopt;
  const bool core = *protocol == vpn::VPNProtocolType::tolvanOrvix;
  // The core protocol skips the engine table because it has its own reader, chosen below. Another
  // protocol without a quality method has nothing to ask.
  if (!core && !vpn::WindowsVPNProtocol::engineMethods(*protocol).quality) co_return std::nullopt;
  std::optional<nlohmann::json> reply;
  try {
    if (!readQuality && core) readQuality = services::readOrvixQuality;
    if (!readQuality) readQuality = [type = *protocol] { return services::readEngineQuality(type); };
    auto reading = readQuality();
    reply = co_await std::move(reading);
  } catch (...) {
    // A failed read goes to the judge as a missing reply, not as a dead tunnel.
    reply.reset();
  }
  switch (services::judgeEngineReply(reply)) {
    case services::TunnelTraffic::alive:
      co_return true;
    case services::TunnelTraffic::dead:
      co_return false;
    // Neither case proves the tunnel dead, so both leave the switch and end as empty rather than
    // false.
    case services::TunnelTraffic::unproven:
    case services::TunnelTraffic::unmeasured:
      break;
  }
  co_return std::nullopt;
}

// The protocol in use is read at the moment of the call; measure calls this before it stops the
// VPN.
async::Task<std::optional<bool>> AutofixNetwork::trafficProbe() {
  return trafficProbe(MyVPN::activeProtocolType());
}

// The order matters: the tunnel can be judged only while it is up, and the direct checks mean
// something only once it is down.
async::Task<AutofixNetworkFacts> AutofixNetwork::measure(AutofixMeasureArgs args) {
  Ownership own;
  own.isCurrent = args.isCurrent;
  own.scope = args.accountScope;
  own.require();

  std::optional<bool> tunnel;
  if (args.tunnelUp) {
    auto measuring = tunnelTraffic ? tunnelTraffic() : trafficProbe();
    auto probing = capped(std::move(measuring), trafficLimit);
    // Two layers of optional: the outer one is empty when the probe timed out or failed, the inner
    // one when it answered without a verdict. Both leave tunnel empty.
    const Capped<std::optional<bool>> traffic = co_await std::move(probing);
    // A measure that did not answer in time says nothing either way.
    if (traffic.value) tunnel = *traffic.value;
    own.require();
  }
  // A tunnel still connecting has no traffic to judge, but it must be stopped too before a direct
  // measurement.
  const bool wasConnected = args.tunnelUp || args.tunnelConnecting;
  own.require();
  measureNote(QStringLiteral("[autofix] network: tunnelUp=") + factWord(args.tunnelUp) +
        " connecting=" + factWord(args.tunnelConnecting) + " tunnelInternet=" + factWord(tunnel));

  if (wasConnected) {
    std::optional<QString> stopFailure;
    try {
      // Caught below like any other failure, so a missing callback leads to the stuck-tunnel
      // facts.
      if (!args.disconnect) throw std::logic_error("no way to stop the VPN");
      const bool stopped = co_await args.disconnect();
      if (!stopped) stopFailure = QStringLiteral("not stopped");
    } catch (const AutofixNetworkSuperseded&) {
      // Passed on ahead of the general handlers, which would otherwise record a superseded run as
      // a VPN that did not stop.
      throw;
    } catch (const std::exception& e) {
      stopFailure = QString::fromUtf8(e.what());
    } catch (...) {
      stopFailure = QStringLiteral("unknown");
    }
    own.require();
    if (stopFailure) {
      measureNote(QStringLiteral("[autofix] network: the VPN did not stop (") + *stopFailure +
            "), measuring around the tunnel");
      co_return co_await stuckFacts(own, tunnel);
    }
    measureNote(QStringLiteral("[autofix] network: the VPN is off, measuring directly"));
    // Even with the VPN stopped, direct checks are skipped while the app is inside the hold. The
    // link then says whether anything was found around it, and direct internet keeps its default.
    if (args.appInsideHold && args.appInsideHold()) {
      const bool around = co_await bypassFound();
      own.require();
      measureNote(QStringLiteral("[autofix] network: held, measured around the hold: internet=false ") +
            (around ? "found" : "none"));
      AutofixNetworkFacts held;
      held.wasConnected = wasConnected;
      held.tunnelInternet = tunnel;
      held.link = around;
      co_return held;
    }
  }

  const services::ConnectionProbes probes =
      directProbes ? directProbes() : services::ConnectionCheck::liveProbes(alwaysDisconnected);
  // Neither wrapper throws, so one failed check leaves the other's answer usable.
  auto candidate = candidateOrNone();
  auto tracing = traceOrNone(probes.egressTrace);
  auto both = async::whenAll(std::move(candidate), std::move(tracing));
  const auto [api, trace] = co_await std::move(both);
  own.require();

  // Selection runs only once a candidate has answered. Its failure is ignored because the facts
  // rest on the candidate, and the guard lets the selection see that the run was superseded.
  if (api && own.current()) {
    try {
      const std::function<bool()> guard = [own] { return own.current(); };
      auto selecting = services::ApiEndpoint::select(false, guard);
      co_await std::move(selecting);
    } catch (...) {
    }
    own.require();
  }

  std::vector<AutofixReachProbe> reach;
  // Without direct internet every location would fail and say nothing about the locations
  // themselves, so reach stays empty.
  if (api || trace) {
    const std::function<bool()> still = [own] { return own.current(); };
    auto probing = capped(reachProbes(args.accountScope, still), reachLimit);
    const Capped<std::vector<AutofixReachProbe>> measured = co_await std::move(probing);
    // The capped call stores a supersession thrown inside the probes as an error instead of
    // raising it; this test is what ends the run.
    own.require();
    if (measured.value) reach = *measured.value;
  }
  // Either answer proves internet. With a trace but no API candidate, direct is true, apiReachable
  // is false and the link counts as up without being asked.
  const bool direct = api.has_value() || trace.has_value();
  bool link = direct;
  if (!direct) {
    try {
      auto asking = probes.deviceLinkUp ? probes.deviceLinkUp()
                                        : services::ConnectionCheck::deviceLinkUp();
      link = co_await std::move(asking);
    } catch (...) {
      link = true;  // a check that fails does not prove the link down
    }
    own.require();
    if (link) {
      co_await bypassFound();
      own.require();
    }
  }
  measureNote(QStringLiteral("[autofix] network: direct internet=") + factWord(direct) +
        " api=" + (api ? *api : QStringLiteral("null")) + " link=" + factWord(link) +
        " reach=" + QString::number(reach.size()));
  AutofixNetworkFacts facts;
  facts.wasConnected = wasConnected;
  facts.tunnelInternet = tunnel;
  facts.directInternet = direct;
  facts.apiReachable = api.has_value();
  facts.link = link;
  facts.reach = std::move(reach);
  co_return facts;
}

// Picks up to homeProbes packages in the client's country and up to otherProbes abroad, one per
// country. The list is empty unless both sides have at least one, since the result is a comparison
// of the two.
async::Task<std::vector<AutofixReachProbe>> AutofixNetwork::reachProbes(
    services::ScopePtr accountScope, std::function<bool()> isCurrent) {
  auto own = std::make_shared<Ownership>();
  own->isCurrent = std::move(isCurrent);
  own->scope = accountScope;
  own->require();
  auto loading = capped(MyAPI::getFullPackageList(accountScope), catalogueLimit);
  const auto loaded = co_await std::move(loading);
  own->require();
  if (!loaded.value || !loaded.value->isSuccess() || !loaded.value->data) co_return std::vector<AutofixReachProbe>{};
  const std::vector<models::VpnCountry>& catalogue = *loaded.value->data;
  // The location becomes the result's region, so a package without one could not be told apart; it
  // also needs a target to measure.
  const auto measurable = [](const models::VpnPackage& p) {
    return p.location && !p.location->empty() && best_location::HttpsLocationProbe::targetFor(p).has_value();
  };
  std::vector<models::VpnPackage> home;
  for (const models::VpnCountry& country : catalogue) {
    if (!country.clientCountry) continue;
    for (const models::VpnPackage& p : country.packages) {
      if (measurable(p)) home.push_back(p);
    }
  }
  if (home.size() > homeProbes) home.resize(homeProbes);
  if (home.empty()) co_return std::vector<AutofixReachProbe>{};
  // Pointers into the catalogue, which stays alive in loaded until this coroutine ends.
  std::vector<const models::VpnCountry*> others;
  for (const models::VpnCountry& country : catalogue) {
    if (!country.clientCountry) others.push_back(&country);
  }
  // Recommended countries come first and the catalogue's order holds within each group: A, B
  // recommended, C, D recommended becomes B, D, A, C.
  std::stable_sort(others.begin(), others.end(),
                   [](const auto* a, const auto* b) { return a->recommended && !b->recommended; });
  std::vector<models::VpnPackage> picked = home;
  size_t abroad = 0;
  for (const models::VpnCountry* country : others) {
    if (abroad == otherProbes) break;
    const auto it = std::find_if(country->packages.begin(), country->packages.end(), measurable);
    // A country with nothing measurable uses up no slot; the search goes on to the next one.
    if (it == country->packages.end()) continue;
    picked.push_back(*it);
    ++abroad;
  }
  if (abroad == 0) co_return std::vector<AutofixReachProbe>{};

  std::shared_ptr<best_location::LocationProbe> probe =
      openLocationProbe ? openLocationProbe()
                        : std::make_shared<best_location::HttpsLocationProbe>(1, milliseconds(3000));
  std::vector<async::Task<AutofixReachProbe>> running;
  running.reserve(picked.size());
  for (const models::VpnPackage& p : picked) running.push_back(probeOne(probe, p, own));
  std::vector<AutofixReachProbe> results;
  std::exception_ptr failure;
  // The failure is held back so that the shared probe is closed on both paths, and only after the
  // joint wait has ended.
  try {
    results = co_await async::whenAll(std::move(running));
  } catch (...) {
    failure = std::current_exception();
  }
  probe->close();
  if (failure) std::rethrow_exception(failure);
  co_return results;
}

async::Task<std::optional<AutofixBypass::Facts>> AutofixBypass::probe(std::chrono::milliseconds) {
  measureNote(QStringLiteral("[autofix] bypass: not available on this platform"));
  co_return std::nullopt;
}

// The hosts the proxy is asked to allow: the known API hosts, the endpoint in use and the trace
// check addresses.
QStringList AutofixBypassProxy::allowedHosts() {
  QStringList hosts = services::ApiEndpoint::allKnownHosts();
  const QString current = QUrl(services::ApiEndpoint::current()).host();
  if (!current.isEmpty()) hosts.append(current);
  for (const QString& address : services::ApiDeployment::current().checkTraceAddresses) {
    // The scheme is needed for parsing: without it QUrl reads "host/path" as a relative path and
    // returns an empty host.
    hosts.append(QUrl(QStringLiteral("https://") + address).host());
  }
  // Addresses that did not parse leave empty strings, and the current endpoint is often a known
  // host already; both are removed here.
  hosts.removeAll(QString());
  hosts.removeDuplicates();
  return hosts;
}

namespace {

// A coroutine of its own, so that the channel, method and argument live in its frame until the
// reply arrives.
async::Task<channels::EncodableValue> callCore(std::string method, channels::EncodableValue arg) {
  const channels::MethodChannel channel(AppHost::instance().messenger(),
                                        channels::core_calls::kChannel);
  co_return co_await async::invokeMethod(channel, std::move(method), std::move(arg));
}

}  // namespace

// Returns the proxy as user, secret, loopback host and port in one string, or nothing if the core
// fails, takes over five seconds or sends an incomplete reply.
async::Task<std::optional<QString>> AutofixBypassProxy::start() {
  channels::EncodableList hosts;
  for (const QString& host : allowedHosts()) hosts.emplace_back(host.toStdString());
  channels::EncodableMap arguments;
  arguments[channels::EncodableValue(channels::core_calls::arg::kHosts)] =
      channels::EncodableValue(hosts);
  try {
    auto calling = async::timeout(
        callCore(channels::core_calls::kBypassProxyStart, channels::EncodableValue(arguments)),
        milliseconds(5000));
    const channels::EncodableValue reply = co_await std::move(calling);
    const auto* map = reply.getIf<channels::EncodableMap>();
    if (map == nullptr) co_return std::nullopt;
    // Returns a pointer into the reply, valid while reply is in scope, or null for a missing key.
    const auto at = [&](const char* key) -> const channels::EncodableValue* {
      const auto it = map->find(channels::EncodableValue(std::string(key)));
      return it == map->end() ? nullptr : &it->second;
    };
    const auto* port = at("port");
    const auto* user = at("user");
    const auto* secret = at("secret");
    // Presence and type are both tested before the values are dereferenced below; one bad field
    // rejects the whole reply.
    if (!port || !port->isInteger() || !user || !user->getIf<std::string>() || !secret ||
        !secret->getIf<std::string>())
      co_return std::nullopt;
    co_return QString::fromStdString(*user->getIf<std::string>() + ":" +
                                     *secret->getIf<std::string>() + "@127.0.0.1:" +
                                     std::to_string(port->longValue()));
  } catch (const std::exception& e) {
    // Notes only the error's type, not its text.
    measureNote(QStringLiteral("[autofix] bypass proxy not started: ") +
                QString::fromStdString(app::errorTypeName(std::current_exception())));
  } catch (...) {
    measureNote(QStringLiteral("[autofix] bypass proxy not started: unknown"));
  }
  co_return std::nullopt;
}

// Best effort: an error or a wait beyond three seconds is swallowed, so a caller can't tell from
// the return whether the proxy stopped.
async::Task<> AutofixBypassProxy::stop() {
  try {
    auto calling =
        async::timeout(callCore(channels::core_calls::kBypassProxyStop, {}), milliseconds(3000));
    co_await std::move(calling);
  } catch (...) {
  }
}

}  // namespace tolvan::app
