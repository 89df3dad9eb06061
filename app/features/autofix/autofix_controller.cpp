#include "app/features/autofix/autofix_controller.h"

#include <QDebug>
#include <algorithm>
#include <typeinfo>

#include "app/features/autofix/autofix_limit.h"
#include "app/services/app_action_events.h"
#include "app/services/autofix_events.h"
#include "app/services/autofix_trigger.h"
#include "app/services/client_identity.h"
#include "app/services/my_api.h"
#include "app/services/reconnect_hold/reconnect_hold.h"
#include "app/services/trial_offer_analytics.h"
#include "app/services/vpn_diagnostics.h"

namespace tolvan::app {

using models::AutofixKind;
using models::AutofixNext;
using models::AutofixStatus;
using models::Json;
using services::MyAPI;
using std::chrono::milliseconds;

namespace {

void repairNote(const QString& line) {
  qDebug().noquote() << line;
}

constexpr std::pair<AutofixPhase, const char*> kPhaseNames[] = {
    {AutofixPhase::idle, "idle"},
    {AutofixPhase::preparing, "preparing"},
    {AutofixPhase::noInternet, "noInternet"},
    {AutofixPhase::starting, "starting"},
    {AutofixPhase::checking, "checking"},
    {AutofixPhase::ready, "ready"},
    {AutofixPhase::noSolution, "noSolution"},
    {AutofixPhase::failed, "failed"},
    {AutofixPhase::applying, "applying"},
    {AutofixPhase::reconnecting, "reconnecting"},
    {AutofixPhase::done, "done"},
    {AutofixPhase::notHelped, "notHelped"},
    {AutofixPhase::unconfirmed, "unconfirmed"},
    {AutofixPhase::checkout, "checkout"},
    {AutofixPhase::tunnelStuck, "tunnelStuck"},
    {AutofixPhase::forceStopping, "forceStopping"},
};

bool timedPhase(AutofixPhase p) {
  return p == AutofixPhase::preparing || p == AutofixPhase::starting ||
         p == AutofixPhase::checking;
}

std::optional<std::string> codeOf(const std::optional<QString>& code) {
  if (!code || code->isEmpty()) return std::nullopt;
  return code->toStdString();
}

// Language code of a locale: lower case, cut at "-" or "_", "cn" read as "zh".
std::string languageCode(const std::string& language) {
  std::string code = models::json::toLower(models::json::trim(language));
  const size_t cut = code.find_first_of("-_");
  if (cut != std::string::npos) code.resize(cut);
  return code == "cn" ? std::string("zh") : code;
}

std::optional<std::string> nameIn(const PlaceNames& names, const std::string& code) {
  for (const auto& [lang, name] : names) {
    const std::string trimmed = models::json::trim(name);
    if (languageCode(lang) == code && !trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

const char* outcomeOf(AutofixController::Verdict verdict) {
  return !verdict ? "unknown" : *verdict ? "alive" : "dead";
}

}  // namespace

const char* autofixPhaseName(AutofixPhase phase) {
  for (const auto& [p, name] : kPhaseNames) {
    if (p == phase) return name;
  }
  return "idle";
}

AutofixController::AutofixController(Inputs in)
    : inputs(std::move(in)),
      revision_(MyAPI::accountRevision().value()),
      owner_(MyAPI::accessTokenOwner(MyAPI::accessToken)),
      scope_(MyAPI::captureAccountRequestScope()) {}

std::shared_ptr<AutofixController> AutofixController::create(Inputs inputs) {
  return std::make_shared<AutofixController>(std::move(inputs));
}

bool AutofixController::isCurrentAccount() const {
  return MyAPI::accountRevision().value() == revision_ &&
         MyAPI::accessTokenOwner(MyAPI::accessToken) == owner_;
}

bool AutofixController::currentRun(int run) const {
  return !disposed_ && run == run_ && isCurrentAccount();
}

int AutofixController::addListener(std::function<void()> listener) {
  listeners_[++nextListener_] = std::move(listener);
  return nextListener_;
}

void AutofixController::notify() {
  if (disposed_) return;
  // A listener may remove itself or others while it runs.
  for (const auto& [id, listener] : std::map(listeners_)) {
    if (listeners_.count(id)) listener();
  }
}

void AutofixController::setPhase(AutofixPhase phase) {
  if (disposed_ || !isCurrentAccount()) return;
  phase_ = phase;
  operation("phase_changed");
  notify();
}

void AutofixController::fail(std::optional<std::string> code,
                             std::optional<nlohmann::json> details) {
  error = std::move(code);
  errorDetails = details && details->is_number_integer()
                     ? std::optional<std::int64_t>(details->get<std::int64_t>())
                     : std::nullopt;
  setPhase(AutofixPhase::failed);
}

void AutofixController::operation(const std::string& reason) const {
  if (!isCurrentAccount()) return;
  nlohmann::ordered_json props{{"action", "autofix_operation"},
                               {"state", autofixPhaseName(phase_)},
                               {"reason", reason},
                               {"service_id", inputs.serviceId}};
  props["fix_id"] = state ? nlohmann::ordered_json(state->fixId) : nlohmann::ordered_json(nullptr);
  props["attempt_id"] =
      attemptId ? nlohmann::ordered_json(*attemptId) : nlohmann::ordered_json(nullptr);
  services::AppActionEvents::send("ui_action", std::move(props));
}

void AutofixController::event(const std::string& name, models::Json extra,
                              std::optional<AutofixKind> kind) const {
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  if (attemptId) props["attempt_id"] = *attemptId;
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) props[key] = value;
  }
  services::AutofixEvents::Options options;
  if (state && !state->fixId.empty()) options.fixId = state->fixId;
  if (kind && *kind != AutofixKind::none) options.kind = models::autofixKindWire(*kind);
  options.accountRevision = revision_;
  options.accountOwner = owner_;
  services::AutofixEvents::send(name, std::move(props), inputs.serviceId, options);
}

const AutofixSolution* AutofixController::option(int index) const {
  return state ? state->option(index) : nullptr;
}

std::string AutofixController::placeName(const AutofixPlace& place,
                                         const std::string& language) const {
  const std::string code = languageCode(language);
  const auto catalogue = places.find(place.region);
  const PlaceNames none;
  const PlaceNames& listed = catalogue == places.end() ? none : catalogue->second;
  for (const auto& [names, lang] : {std::pair<const PlaceNames*, std::string>{&place.cityNames, code},
                                    {&listed, code},
                                    {&place.cityNames, "en"},
                                    {&listed, "en"}}) {
    if (auto name = nameIn(*names, lang)) return *name;
  }
  return place.city.empty() ? place.region : place.city;
}

std::string AutofixController::closeStatus() const {
  if (phase_ == AutofixPhase::failed) return "failed";
  return state ? models::autofixStatusCode(state->status) : "starting";
}

void AutofixController::dispose() {
  if (disposed_) return;
  if (timedPhase(phase_)) {
    operation("cancelled_locally");
  } else if (phase_ == AutofixPhase::applying || phase_ == AutofixPhase::reconnecting ||
             phase_ == AutofixPhase::checkout) {
    operation("view_closed_continuing");
  } else {
    operation("view_closed");
  }
  disposed_ = true;
  listeners_.clear();
}

void AutofixController::expireCheck() {
  if (disposed_ || !isCurrentAccount() || !timedPhase(phase_)) return;
  ++run_;
  fail("timeout");
}

// --- The run.

async::Task<> AutofixController::start() {
  auto self = shared_from_this();
  std::function<async::Task<>()> body = [self] { return self->runStart(self); };
  co_await services::ReconnectHold::bypassCheck(body);
}

async::Task<> AutofixController::runStart(std::shared_ptr<AutofixController> self) {
  if (disposed_ || !isCurrentAccount()) co_return;
  const int run = ++run_;
  restored_ = false;
  deviceReport.reset();
  attemptId = VpnDiagnostics::newAttemptId();
  state.reset();
  error.reset();
  errorDetails.reset();
  choice.reset();
  operation("started");
  setPhase(AutofixPhase::preparing);

  std::optional<AutofixNetworkFacts> measured;
  if (!inputs.checkNetwork) {
    fail("network_check_failed");
    co_return;
  }
  auto checking = capped(inputs.checkNetwork(), networkLimit);
  const Capped<AutofixNetworkFacts> result = co_await std::move(checking);
  if (!currentRun(run)) co_return;
  if (result.value) {
    measured = *result.value;
    // A restarted run remembers that the VPN had been on.
    if (facts && facts->wasConnected) measured->wasConnected = true;
  } else if (result.timedOut) {
    repairNote("[autofix] network check timed out: treating the VPN as stuck");
    measured = AutofixNetworkFacts{true, std::nullopt, false, false, true, {}, true};
  } else {
    QString type = QStringLiteral("unknown");
    try {
      std::rethrow_exception(result.error);
    } catch (const std::exception& e) {
      type = QString::fromLatin1(typeid(e).name());
    } catch (...) {
    }
    repairNote(QStringLiteral("[autofix] network check failed: ") + type);
    event("autofix_network_checked", {{"measurement", "unknown"}});
    fail("network_check_failed");
    co_return;
  }
  facts = measured;
  Json checked{{"direct_internet", measured->directInternet},
               {"api_reachable", measured->apiReachable}};
  if (measured->tunnelInternet) checked["tunnel_internet"] = *measured->tunnelInternet;
  checked["was_connected"] = measured->wasConnected;
  if (measured->stuck) checked["tunnel_stuck"] = true;
  event("autofix_network_checked", checked);
  repairNote(QStringLiteral("[autofix] network facts: ") + QString::fromStdString(measured->toString()));

  if (measured->stuck) {
    stopFailed = false;
    setPhase(AutofixPhase::tunnelStuck);
    co_return;
  }
  if (measured->noInternet()) {
    setPhase(AutofixPhase::noInternet);
    co_return;
  }
  if (!measured->apiReachable) {
    fail("api_unreachable");
    co_return;
  }
  setPhase(AutofixPhase::starting);
  if (currentRun(run) && measured->tunnelInternet == false) {
    services::AutofixTrigger::recordTraffic(
        false,
        services::AutofixTrigger::lastProtocolFor(inputs.serviceId).value_or("tolvan-orvix"),
        inputs.serviceId);
  }
  std::optional<AutofixDeviceReport> report;
  if (inputs.collectDevice) {
    auto collecting = capped(inputs.collectDevice(), reportLimit);
    const auto collected = co_await std::move(collecting);
    if (collected.value && *collected.value) report = **collected.value;
  }
  if (report) report = report->withNetwork(measured);
  if (!currentRun(run)) co_return;
  deviceReport = report;
  std::optional<http::Json> device;
  if (report) device = http::Json(report->toJson());
  const std::optional<QString> attempt =
      attemptId ? std::optional<QString>(QString::fromStdString(*attemptId)) : std::nullopt;
  auto starting = MyAPI::startAutofix(QString::fromStdString(inputs.serviceId), scope_, attempt,
                                      device);
  const auto started = co_await std::move(starting);
  if (!currentRun(run)) co_return;
  if (!started.isSuccess() || !started.data) {
    fail(codeOf(started.code), started.details);
    co_return;
  }
  AutofixState fresh;
  fresh.fixId = started.data->fixId;
  fresh.status = started.data->status;
  state = fresh;
  setPhase(AutofixPhase::checking);
  co_await poll(run, fresh.fixId);
  (void)self;
}

async::Task<> AutofixController::poll(int run, std::string fixId) {
  const milliseconds deadline = MyVPN::clock().now() + serverLimit;
  int misses = 0;
  while (true) {
    if (!currentRun(run)) co_return;
    co_await autofixDelay(pollInterval);
    if (!currentRun(run)) co_return;
    auto getting = MyAPI::getAutofix(QString::fromStdString(inputs.serviceId),
                                     QString::fromStdString(fixId), scope_);
    const auto result = co_await std::move(getting);
    if (!currentRun(run)) co_return;
    if (!result.isSuccess() || !result.data) {
      if (++misses >= 3) {
        fail(codeOf(result.code), result.details);
        co_return;
      }
      continue;
    }
    AutofixState polled = inputs.serverActions ? *result.data : result.data->withoutServerActions();
    polled = polled.withProtocolsOf(inputs.offeredProtocols,
                                    inputs.currentProtocol ? inputs.currentProtocol() : "");
    state = polled;
    if (polled.status != AutofixStatus::running && polled.status != AutofixStatus::unknown) {
      co_await settle(std::move(polled), run);
      co_return;
    }
    if (MyVPN::clock().now() > deadline) {
      fail("timeout");
      co_return;
    }
    notify();
    misses = 0;
  }
}

async::Task<> AutofixController::settle(AutofixState polled, int run) {
  if (!currentRun(run)) co_return;
  if (polled.status == AutofixStatus::failed) {
    error = polled.error;
    setPhase(AutofixPhase::failed);
    co_return;
  }
  if (polled.status == AutofixStatus::applied) {
    co_await runConnectWhenReady(false);
    co_return;
  }
  if (!polled.solution || polled.solution->kind == AutofixKind::none) {
    setPhase(AutofixPhase::noSolution);
    co_return;
  }
  co_await ensurePlaces();
  if (currentRun(run)) setPhase(AutofixPhase::ready);
}

async::Task<> AutofixController::ensurePlaces() {
  if (placesLoaded_) co_return;
  placesLoaded_ = true;
  auto loading = capped(catalogPlaceNames(), placesLimit);
  const auto loaded = co_await std::move(loading);
  places = loaded.value.value_or(std::map<std::string, PlaceNames>());
}

async::Task<std::map<std::string, PlaceNames>> AutofixController::catalogPlaceNames() {
  std::map<std::string, PlaceNames> out;
  auto loading = MyAPI::getFullPackageList();
  const auto catalogue = co_await std::move(loading);
  if (!catalogue.isSuccess() || !catalogue.data) co_return out;
  for (const models::VpnCountry& country : *catalogue.data) {
    for (const models::VpnPackage& p : country.packages) {
      if (!p.location || p.location->empty() || p.cityNames.empty()) continue;
      PlaceNames names;
      for (const auto& n : p.cityNames) names.emplace_back(n.lang, n.name);
      out[*p.location] = std::move(names);
    }
  }
  co_return out;
}

// --- Apply and reconnect.

async::Task<> AutofixController::apply(int index) {
  auto self = shared_from_this();
  std::function<async::Task<>()> body = [self, index] { return self->runApply(index); };
  co_await services::ReconnectHold::bypassCheck(body);
}

async::Task<> AutofixController::runApply(int index) {
  if (disposed_ || !isCurrentAccount() || !state || !option(index)) co_return;
  auto self = shared_from_this();
  const int run = run_;
  const std::optional<std::string> attempt = attemptId;
  const AutofixSolution solution = *option(index);
  const std::string fixId = state->fixId;
  choice = index;
  error.reset();
  touched = true;
  event("autofix_apply_clicked", {{"choice", index}}, solution.kind);
  setPhase(AutofixPhase::applying);
  if (!currentRun(run)) co_return;
  // The server counts options in its own list, which a reduced state may
  // have renumbered.
  const std::optional<QString> attemptText =
      attempt ? std::optional<QString>(QString::fromStdString(*attempt)) : std::nullopt;
  auto applying = MyAPI::applyAutofix(QString::fromStdString(inputs.serviceId),
                                      QString::fromStdString(fixId), solution.serverChoice, scope_,
                                      attemptText);
  const auto result = co_await std::move(applying);
  if (!currentRun(run)) co_return;
  if (!result.isSuccess() || !result.data) {
    fail(codeOf(result.code), result.details);
    co_return;
  }
  AutofixNext next = result.data->next;
  if (next == AutofixNext::localProtocol && solution.protocol.empty()) next = AutofixNext::reconnect;
  std::pair<Verdict, bool> carried{std::nullopt, false};
  switch (next) {
    case AutofixNext::checkout:
      setPhase(AutofixPhase::checkout);
      if (currentRun(run) && solution.purchase && inputs.openCheckout) {
        co_await inputs.openCheckout(*solution.purchase);
      }
      co_return;
    case AutofixNext::reconnect: {
      setPhase(AutofixPhase::reconnecting);
      if (!currentRun(run)) co_return;
      const Reconnect action = inputs.reconnect;
      carried = co_await carry(action);
      break;
    }
    case AutofixNext::localProtocol: {
      setPhase(AutofixPhase::reconnecting);
      if (!currentRun(run)) co_return;
      const auto byProtocol = inputs.reconnectProtocol;
      const std::string protocol = solution.protocol;
      const Reconnect action = [byProtocol, protocol](Wanted w, Unknown u) {
        return byProtocol(protocol, std::move(w), std::move(u));
      };
      carried = co_await carry(action);
      break;
    }
    case AutofixNext::localDevice:
    case AutofixNext::none:
      break;
  }
  const Verdict verdict = carried.second ? Verdict(false) : carried.first;
  finishTraffic(verdict, attempt, fixId, run, solution.kind, carried.second);
}

async::Task<std::pair<AutofixController::Verdict, bool>> AutofixController::carry(
    std::function<async::Task<Verdict>(Wanted, Unknown)> action) {
  const int g = ++generation_;
  unknownReason_.reset();
  if (!action) co_return std::pair<Verdict, bool>{std::nullopt, false};
  std::weak_ptr<AutofixController> weak = weak_from_this();
  const Wanted wanted = [weak, g] {
    const auto self = weak.lock();
    return self && self->generation_ == g;
  };
  const Unknown sink = [weak](std::string reason) {
    if (const auto self = weak.lock()) self->unknownReason_ = std::move(reason);
  };
  auto running = capped(action(wanted, sink), reconnectLimit);
  const Capped<Verdict> result = co_await std::move(running);
  if (result.timedOut) {
    repairNote("[autofix] reconnect gave no verdict in 300s: abandoned");
    if (generation_ == g) generation_ = g + 1;
    co_return std::pair<Verdict, bool>{std::nullopt, true};
  }
  co_return std::pair<Verdict, bool>{result.value.value_or(std::nullopt), false};
}

void AutofixController::finishTraffic(Verdict verdict, std::optional<std::string> attempt,
                                      std::optional<std::string> fixId, int run,
                                      std::optional<AutofixKind> kind, bool timedOut) {
  if (!isCurrentAccount()) return;
  const char* outcome = outcomeOf(verdict);
  nlohmann::ordered_json props{{"outcome", outcome}};
  if (attempt) props["attempt_id"] = *attempt;
  if (timedOut) {
    props["reason"] = "reconnect_timeout";
    props["waited_sec"] = reconnectLimit.count() / 1000;
  } else if (!verdict && unknownReason_) {
    props["reason"] = *unknownReason_;
  }
  services::AutofixEvents::Options options;
  options.fixId = fixId;
  if (kind && *kind != AutofixKind::none) options.kind = models::autofixKindWire(*kind);
  options.accountRevision = revision_;
  options.accountOwner = owner_;
  const char* name = !verdict    ? "autofix_traffic_unknown"
                     : *verdict ? "autofix_traffic_ok"
                                : "autofix_traffic_still_dead";
  services::AutofixEvents::send(name, std::move(props), inputs.serviceId, options);
  if (fixId && !fixId->empty()) {
    const std::optional<QString> attemptText =
        attempt ? std::optional<QString>(QString::fromStdString(*attempt)) : std::nullopt;
    async::detach(MyAPI::autofixFeedback(QString::fromStdString(inputs.serviceId),
                                         QString::fromStdString(*fixId), scope_, attemptText,
                                         QString::fromLatin1(outcome)));
  }
  if (!currentRun(run)) return;
  if (verdict == true) services::AutofixTrigger::resolved(inputs.serviceId);
  error = timedOut ? std::optional<std::string>("reconnect_timeout") : std::nullopt;
  setPhase(!verdict ? AutofixPhase::unconfirmed
                    : *verdict ? AutofixPhase::done
                               : AutofixPhase::notHelped);
}

async::Task<> AutofixController::connectWhenReady(bool userAsked) {
  auto self = shared_from_this();
  std::function<async::Task<>()> body = [self, userAsked] {
    return self->runConnectWhenReady(userAsked);
  };
  co_await services::ReconnectHold::bypassCheck(body);
}

async::Task<> AutofixController::runConnectWhenReady(bool userAsked) {
  if (disposed_ || !isCurrentAccount()) co_return;
  auto self = shared_from_this();
  const int run = run_;
  const std::optional<std::string> fixId =
      state ? std::optional<std::string>(state->fixId) : std::nullopt;
  const std::optional<std::string> attempt = attemptId;
  touched = true;
  error.reset();
  setPhase(AutofixPhase::reconnecting);
  if (!currentRun(run)) co_return;
  if (userAsked && inputs.aliveNow) {
    auto asking = capped(inputs.aliveNow(), aliveLimit);
    const Capped<bool> alive = co_await std::move(asking);
    if (!currentRun(run)) co_return;
    if (alive.value.value_or(false)) {
      finishTraffic(true, attempt, fixId, run, std::nullopt, false);
      co_return;
    }
  }
  const Reconnect action = inputs.resyncReconnect;
  const auto carried = co_await carry(action);
  const Verdict verdict = carried.second ? Verdict(false) : carried.first;
  finishTraffic(verdict, attempt, fixId, run, std::nullopt, carried.second);
}

async::Task<> AutofixController::stopAndReconnect() {
  auto self = shared_from_this();
  std::function<async::Task<>()> body = [self] { return self->runStopAndReconnect(); };
  co_await services::ReconnectHold::bypassCheck(body);
}

async::Task<> AutofixController::runStopAndReconnect() {
  if (disposed_ || !isCurrentAccount()) co_return;
  auto self = shared_from_this();
  const int run = ++run_;
  deviceReport.reset();
  setPhase(AutofixPhase::forceStopping);
  bool stopped = false;
  if (inputs.forceStop) {
    auto stopping = capped(inputs.forceStop(), forceStopLimit);
    const Capped<bool> result = co_await std::move(stopping);
    stopped = result.value.value_or(false);
  }
  if (!currentRun(run)) co_return;
  repairNote(QStringLiteral("[autofix] stop and reconnect: stopped=") + (stopped ? "true" : "false"));
  if (!stopped) {
    stopFailed = true;
    event("autofix_network_checked", {{"step", "force_stop"}, {"stopped", false}});
    setPhase(AutofixPhase::tunnelStuck);
    co_return;
  }
  facts.reset();
  setPhase(AutofixPhase::reconnecting);
  const Reconnect action = inputs.reconnect;
  const auto carried = co_await carry(action);
  if (!currentRun(run)) co_return;
  const Verdict traffic = carried.second ? Verdict(false) : carried.first;
  repairNote(QStringLiteral("[autofix] stop and reconnect: traffic=") + outcomeOf(traffic));
  Json checked{{"step", "force_stop"}, {"stopped", true}};
  if (traffic) checked["traffic"] = *traffic;
  event("autofix_network_checked", checked);
  if (traffic == true) {
    touched = true;
    setPhase(AutofixPhase::done);
    co_return;
  }
  co_await runStart(self);
}

async::Task<> AutofixController::restoreIfNeeded() {
  if (!isCurrentAccount() || touched || restored_) co_return;
  const bool wasOn = facts ? facts->wasConnected
                           : (inputs.checkWindowOpen ? inputs.checkWindowOpen() : false);
  if (!wasOn || (facts && facts->tunnelInternet == false)) co_return;
  restored_ = true;
  if (!inputs.restore) co_return;
  auto self = shared_from_this();
  try {
    co_await inputs.restore();
  } catch (...) {
  }
}

// --- The device report.

async::Task<AutofixDeviceReport> AutofixController::collectDevice(std::string serviceId,
                                                                  std::string protocol) {
  AutofixDeviceReport report;
  auto detecting = capped(VpnDiagnostics::detectNetworkType(), networkTypeLimit);
  const Capped<QString> network = co_await std::move(detecting);
  report.networkType = network.value ? network.value->toStdString() : std::string("unknown");
  if (report.networkType.empty()) report.networkType = "unknown";
  if (protocol.empty())
    protocol = services::AutofixTrigger::lastProtocolFor(serviceId).value_or("tolvan-orvix");
  if (!services::ClientIdentity::version.isEmpty())
    report.appVersion = services::ClientIdentity::version.toStdString();
  auto reading = services::TrialOfferAnalytics::deviceId();
  const QString device = co_await std::move(reading);
  report.deviceId = device.toStdString();
  report.currentProtocol = protocol;
  report.protocols = services::AutofixTrigger::of(serviceId).protocols();
  co_return report;
}

// --- The service a solution connects through.

std::optional<models::ActiveService> autofixConnectionTarget(
    const std::vector<models::ActiveService>& services, const AutofixSolution* solution,
    const std::string& serviceId, const std::optional<models::LocationSplitConfig>& split) {
  const bool splitFix = solution && (solution->kind == AutofixKind::splitExisting ||
                                     solution->kind == AutofixKind::splitBuy);
  const auto listed = std::find_if(services.begin(), services.end(), [&](const auto& s) {
    return s.id == serviceId && !s.isGuest();
  });
  if (listed == services.end()) return std::nullopt;
  std::string target = serviceId;
  if (splitFix) {
    if (!solution->exit || solution->exit->serviceId != serviceId || !split ||
        split->others != serviceId || split->entryServiceId.empty() ||
        split->entryServiceId == serviceId)
      return std::nullopt;
    target = split->entryServiceId;
    if (solution->kind == AutofixKind::splitExisting &&
        (!solution->entry || solution->entry->serviceId != target))
      return std::nullopt;
  }
  for (const models::ActiveService& s : services) {
    if (s.id != target || s.access == "guest" || s.isCorporate()) continue;
    if (splitFix && !s.splitTunneling) continue;
    return s;
  }
  return std::nullopt;
}

}  // namespace tolvan::app
