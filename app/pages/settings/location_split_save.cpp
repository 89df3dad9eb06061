// The location split page's save: the checks, the request, the saved
// routing the next core starts must use, and the reconnect of the entry's
// running tunnel, with its fallback of a stop and a fresh connect.

#include <QDebug>
#include <set>

#include "app/localization/translations.h"
#include "app/pages/settings/custom_preset_entries.h"
#include "app/pages/settings/location_split_page.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/app_action_events.h"
#include "app/services/app_route_preset_store.h"
#include "app/services/my_api.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/orvix_profile_cache.h"

namespace tolvan::app {

using models::Json;
using services::MyAPI;
using std::chrono::milliseconds;
using vpn::ConnectionStatus;

namespace {

QString saveQ(const std::string& s) {
  return QString::fromStdString(s);
}

// The reconnect after a save left the tunnel down.
class RoutesReconnectFailed : public std::runtime_error {
 public:
  RoutesReconnectFailed() : std::runtime_error("split routes reconnect failed") {}
};

// A stale step ends the task without a word.
class StaleStep : public std::runtime_error {
 public:
  StaleStep() : std::runtime_error("stale") {}
};

// Maps server rejection codes to translation keys. The map is a function static, so it is built on
// the first call and the returned reference stays valid. A code that is not listed gets the
// general save error in splitSaveErrorText.
const std::map<std::string, const char*>& rejectionKeys() {
  static const std::map<std::string, const char*> keys{
      {"split_vpn_not_owned", "location_split_err_vpn_not_owned"},
      {"split_vpn_unavailable", "location_split_err_vpn_unavailable"},
      {"split_vpn_inactive", "location_split_err_vpn_inactive"},
      {"split_vpn_not_ready", "location_split_err_vpn_not_ready"},
      {"split_shared_vpn_overloaded", "location_split_err_shared_overloaded"},
      {"split_exits_limit", "location_split_err_exits_limit"},
      {"split_plan_too_large", "location_split_err_plan_too_large"},
      {"split_others_block", "location_split_err_others_block"},
      {"split_hidden_block_conflict", "location_split_err_hidden_block"},
      {"split_conflict", "location_split_err_conflict"},
  };
  return keys;
}

// The parameters are taken by value, so the scope and the test stay in this coroutine's frame for
// as long as the read is suspended.
async::Task<services::DataOrFailure<std::vector<models::ActiveService>>> saveReadServices(
    services::ScopePtr scope, std::function<bool()> isCurrent) {
  co_return co_await MyAPI::getActiveServices(std::move(scope), true, std::move(isCurrent));
}

}  // namespace

// Turns a rejection into text for the user. Only split_block_protected reads the message: the part
// after the last ": " is taken as the domain, so "rule refused: example.com" gives "example.com".
// Without that separator, or with nothing after it, the general error is used.
QString splitSaveErrorText(const std::string& errorCode, const std::string& message) {
  if (errorCode == "split_block_protected") {
    const size_t at = message.rfind(": ");
    const QString domain =
        at == std::string::npos ? QString() : saveQ(message.substr(at + 2)).trimmed();
    if (domain.isEmpty()) return app::tr("location_split_save_failed");
    return app::tr("location_split_block_protected", {{"0", domain}});
  }
  const auto found = rejectionKeys().find(errorCode);
  return app::tr(found == rejectionKeys().end() ? "location_split_save_failed" : found->second);
}

// Binds the page's outside calls to the running app. The lambdas read MyVPN when they are called,
// not when the ports are built, so a port asked twice during a save can give two different
// answers.
LocationSplitPorts LocationSplitPorts::real() {
  LocationSplitPorts p;
  p.activeServiceId = [] { return MyVPN::activeServiceId; };
  p.status = [](std::function<bool()> isCurrent) {
    return MyVPN::status(std::move(isCurrent), true);
  };
  p.selectedProtocol = [] { return MyVPN::selectedProtocol_; };
  p.intentRevision = [] { return MyVPN::intentRevision; };
  p.beginApply = [](std::function<bool()> isCurrent) {
    return MyVPN::beginOwnedConfigurationApply(std::move(isCurrent));
  };
  p.reconnectIfActive = [](std::string id, ReconnectOptions options) {
    return MyVPN::reconnectIfActive(std::move(id), std::move(options));
  };
  p.disconnect = [] { return MyVPN::disconnect(); };
  p.getActiveServices = saveReadServices;
  p.connectService = [](models::ActiveService service,
                        std::optional<vpn::VPNProtocolType> protocol) {
    ConnectOptions options;
    options.protocol = protocol;
    options.userInitiated = true;
    return MyVPN::connectService(std::move(service), std::move(options));
  };
  p.requireSavedRouting = [](std::string id, std::optional<int64_t> revision) {
    return orvix::OrvixVPNProtocol::requireSavedRouting(saveQ(id), revision);
  };
  p.invalidateProfiles = [](std::function<bool()> isCurrent) {
    return orvix::OrvixProfileCache::invalidateAll(std::move(isCurrent));
  };
  p.refreshServices = [] {
    async::detach(services::ActiveServicesCacheService::instance().requestRefresh());
  };
  p.loadAppPresets = [] { return services::AppRoutePresetStore::instance().migrateLegacy(); };
  p.saveAppPresets = [](std::vector<models::AppRoutePreset> presets) {
    return services::AppRoutePresetStore::instance().save(std::move(presets));
  };
  p.sleep = [](milliseconds duration) { return MyVPN::sleep(duration); };
  p.now = [] { return MyVPN::clock().now(); };
  return p;
}

// State of one save, shared by save() and saveTask(). generationTest asks whether the page, its
// origin and this generation still stand; current also needs the configuration apply to be
// current. saved tells the error handling whether the routing had already been stored when a later
// step failed.
struct LocationSplitPageModel::Attempt {
  int generation = 0;
  std::function<bool()> generationTest;
  ApplyPtr apply;
  std::function<bool()> current;
  std::vector<std::function<void()>> cleanups;
  bool saved = false;
  std::shared_ptr<bool> superseded = std::make_shared<bool>(false);
};

// Builds what is sent and what is compared with baseline_. An empty others goes out as "direct";
// others_explicit is added only when the config itself says "direct" and othersExplicit_ is set.
Json LocationSplitPageModel::requestBody() const {
  Json body = config_.toJson();
  if (config_.others.empty()) body["others"] = "direct";
  if (othersExplicit_ && config_.others == "direct") body["others_explicit"] = true;
  return body;
}

// Shows an error unless the page's origin has gone stale. Only the key is logged, not the shown
// text. The error is stamped with the account revision and the generation it belongs to.
void LocationSplitPageModel::setError(const QString& text, const QString& key) {
  if (!originCurrent()) return;
  qDebug().noquote() << QStringLiteral("[split] save ended: ") + key;
  errorText_ = text;
  errorKey_ = key;
  errorRevision_ = scope_->expectedAccountRevision;
  errorGeneration_ = generation_;
  Q_EMIT changed();
}

void LocationSplitPageModel::mainAction() {
  if (saving_ || reconnecting_) return;
  if (connectAction())
    async::detach(reconnectAfterSave());
  else
    async::detach(save());
}

// Runs one save from the checks to the final state. The work is done in saveTask() under the
// configuration apply; this method turns its failure into an error text, silence or the fallback
// reconnect, and then does the clean-up for every outcome.
async::Task<> LocationSplitPageModel::save() {
  if (saving_ || !originCurrent()) co_return;
  // This copy keeps the flag readable after a co_await even when the model is gone, so it has to
  // be tested before any member is touched.
  auto life = life_;
  // Rules without a destination stop the save before generation_ is raised and before an apply
  // begins, so nothing has to be undone here.
  if (const int missing = missingChoices(); missing > 0) {
    services::AppActionEvents::SplitRuleArgs args;
    if (entrySet()) args.serviceId = config_.entryServiceId;
    args.count = missing;
    services::AppActionEvents::splitRule("save_blocked_unchosen", args);
    highlightUnchosen_ = true;
    qDebug().noquote() << QStringLiteral("[split] save ended: location_split_choose_required");
    errorText_ = app::tr("location_split_choose_required");
    errorKey_ = QStringLiteral("location_split_choose_required");
    errorRevision_ = scope_->expectedAccountRevision;
    errorGeneration_ = generation_;
    Q_EMIT changed();
    co_return;
  }

  auto attempt = std::make_shared<Attempt>();
  // Raising the generation makes the tests of earlier attempts false.
  attempt->generation = ++generation_;
  const int generation = attempt->generation;
  // *life comes first because the other two conditions read members of the model.
  attempt->generationTest = [this, life, generation] {
    return *life && originCurrent() && generation_ == generation;
  };
  attempt->apply = ports_.beginApply(attempt->generationTest);
  // The test holds the apply weakly: a copy kept by some pending call does not keep the apply
  // alive, and the test turns false once the apply is gone.
  std::weak_ptr<VPNConfigurationApplyAttempt> weakApply = attempt->apply;
  attempt->current = [test = attempt->generationTest, weakApply] {
    auto apply = weakApply.lock();
    return test() && apply && apply->isCurrent();
  };
  // An id left by an earlier save would make a timeout of this one start a reconnect, because the
  // timeout branch below looks at it.
  reconnectServiceId_.reset();
  saving_ = true;
  errorText_.reset();
  Q_EMIT changed();

  // A coroutine cannot co_await inside a catch handler. The failure is therefore kept and sorted
  // below, and the handlers only set a flag for the reconnect that is awaited at the end.
  std::exception_ptr failure;
  try {
    const std::function<async::Task<void>()> task = [this, attempt] { return saveTask(attempt); };
    auto running = attempt->apply->run<void>(task);
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }

  bool fallback = false;
  if (failure && *life) {
    try {
      std::rethrow_exception(failure);
    } catch (const RoutesReconnectFailed&) {
      // The routing is stored but the tunnel did not come back. The fallback may touch the tunnel
      // only while neither a newer generation nor another apply has taken over.
      fallback = attempt->generationTest() && attempt->apply->isCurrent();
    } catch (const ConfigurationApplyTimeout&) {
      // A timeout is judged by account ownership and the intent revision, not by
      // apply->isCurrent(). If the user connected or disconnected in the meantime and the revision
      // moved, the timeout ends without a word.
      if (originCurrent() && generation_ == generation && attempt->apply->ownsAccount() &&
          attempt->apply->intentRevision == ports_.intentRevision()) {
        // Three outcomes: stored with a service to reconnect starts the fallback, stored without
        // one reports a failed reconnect, and not stored reports the request timeout.
        if (attempt->saved && reconnectServiceId_) {
          fallback = true;
        } else {
          const QString key = attempt->saved ? QStringLiteral("location_split_reconnect_failed")
                                             : QStringLiteral("request_timeout_please_try_again");
          setError(app::tr(key), key);
        }
      }
    } catch (const StaleStep&) {
    } catch (const services::SplitRequestRejected& e) {
      if (attempt->current()) {
        // Without an error code the status number ends the key: status 409 gives
        // location_split_rejected_409, while the text falls back to the general save error.
        const QString code = e.errorCode.value_or(QString::number(e.status));
        setError(splitSaveErrorText(e.errorCode.value_or(QString()).toStdString(), e.what()),
                 QStringLiteral("location_split_rejected_") + code);
      }
    } catch (const services::StateError& e) {
      // The StateErrors thrown by saveTask() carry text that is already translated, so it is shown
      // as it is.
      if (attempt->current())
        setError(QString::fromUtf8(e.what()), QStringLiteral("location_split_save_failed"));
    } catch (...) {
      if (attempt->current())
        setError(app::tr("location_split_save_failed"),
                 QStringLiteral("location_split_save_failed"));
    }
  }

  // The callbacks from requireSavedRouting are held during the whole task, its reconnect included.
  // They run here after success, failure or a stale end, even when the page is gone, because the
  // attempt lives in this frame.
  for (auto& cleanup : attempt->cleanups) cleanup();
  attempt->cleanups.clear();
  attempt->apply->finish();
  // If generation_ has moved on, saving_ is no longer this run's to clear.
  if (*life && generation_ == generation) {
    saving_ = false;
    Q_EMIT changed();
  }
  // Starts only after the apply is finished and saving_ is cleared; reconnectAfterSave() shows its
  // own progress through reconnecting_.
  if (fallback && *life && generation_ == generation && originCurrent()) {
    auto reconnect = reconnectAfterSave();
    co_await std::move(reconnect);
  }
}

// The steps of a save, in an order that matters: check, send, store the app presets, mark as
// saved, require the saved routing, reconnect. After each wait the attempt is tested again, and a
// stale one leaves by StaleStep, which save() swallows.
async::Task<> LocationSplitPageModel::saveTask(std::shared_ptr<Attempt> attempt) {
  auto life = life_;
  const auto check = [&attempt] {
    if (!attempt->current()) throw StaleStep();
  };
  {
    // The presets must be loaded first: they are filtered into the request and written back to the
    // store further down.
    auto loaded = appPresetsLoaded();
    co_await std::move(loaded);
  }
  if (!*life) throw StaleStep();
  check();

  // These checks need an entry. Without one the save switches the split off, and the rules do not
  // hold it up.
  if (entrySet()) {
    for (const auto& rule : config_.rules) {
      if (rule.destination != "block") continue;
      if (const auto domain = protectedTarget(rule.presetId))
        throw services::StateError(
            app::tr("location_split_block_protected", {{"0", saveQ(*domain)}}).toStdString());
    }
    // Collects each service the routing needs, once. Entry A, others "direct" and rules to B, B
    // and "block" leave {A, B}. A must then be among the owned services, and both A and B among
    // the reachable ones.
    std::set<std::string> used{config_.entryServiceId, config_.others};
    for (const auto& rule : config_.rules) used.insert(rule.destination);
    used.erase("direct");
    used.erase("block");
    bool usable = false;
    for (const auto* s : owned()) usable = usable || s->id == config_.entryServiceId;
    for (const auto& id : used) {
      bool found = false;
      for (const auto* s : reachable()) found = found || s->id == id;
      usable = usable && found;
    }
    if (!usable) throw services::StateError(app::tr("location_split_unavailable").toStdString());
  }

  const std::string activeId = ports_.activeServiceId();
  ConnectionStatus status = ConnectionStatus::disconnected;
  // The tunnel matters only if it runs on the entry the page opened with or on the new one. For
  // another active service the status stays disconnected, so the save leaves that tunnel alone.
  if (!activeId.empty() && (activeId == entryAtOpen_ || activeId == config_.entryServiceId)) {
    auto asked = ports_.status(attempt->current);
    status = co_await std::move(asked);
    if (!*life) throw StaleStep();
    check();
  }
  // Read before the save, so that the reconnect and its fallback use the protocol selected at this
  // point.
  const std::optional<vpn::VPNProtocolType> protocol = ports_.selectedProtocol();
  // A moved intent revision means that someone asked for a connect or disconnect since the apply
  // began; the save then does not reconnect. A tunnel that is still connecting counts as active.
  const bool wasActive =
      attempt->apply->intentRevision == ports_.intentRevision() &&
      (status == ConnectionStatus::connected || status == ConnectionStatus::connecting);

  // Rebuilds the app part of the config from the loaded presets, leaving out those without
  // packages or without a destination. It has to come before requestBody(), or the comparison and
  // the request would use the old app routes.
  if (config_.appDestinations) {
    config_.appDestinations = models::appRouteDestinations(appPresets_, config_.entryServiceId);
    std::vector<models::AppRoutePreset> kept;
    for (const auto& p : appPresets_)
      if (!p.packages.empty() && !p.destination.empty()) kept.push_back(p);
    config_.appPresets = kept;
  }

  const Json body = requestBody();
  // The same entry and an identical body skip the request, and the local config stands in for the
  // reply. The presets are still stored and an active tunnel is still reconnected.
  const bool unchanged = entryAtOpen_ == config_.entryServiceId && body.dump() == baseline_;
  Json data;
  if (unchanged) {
    data = config_.toJson();
  } else {
    auto request = MyAPI::locationSplitRequest(QString(), scope_, attempt->current, body);
    const Json reply = co_await std::move(request);
    if (!*life) throw StaleStep();
    check();
    data = reply.value("data", Json());
  }
  const models::LocationSplitConfig saved = models::LocationSplitConfig::fromJson(data);
  config_.revision = saved.revision;

  {
    // Stored only after the request succeeded, so a rejected save leaves the stored presets as
    // they were.
    auto stored = ports_.saveAppPresets(appPresets_);
    co_await std::move(stored);
  }
  if (!*life) throw StaleStep();
  check();
  services::AppActionEvents::SplitRuleArgs appsArgs;
  if (entrySet()) appsArgs.serviceId = config_.entryServiceId;
  appsArgs.targetType = "apps";
  appsArgs.count = static_cast<int>(models::appRouteExcludedPackages(appPresets_).size());
  services::AppActionEvents::splitRule("apps_saved", appsArgs);

  // From here on the routing counts as stored, and a timeout in save() is handled as a reconnect
  // problem and no longer as a failed request.
  attempt->saved = true;
  saved_ = saved;
  // Moving the entry from A to B puts the requirement on both: A without a revision, B with the
  // revision just saved. Clearing the entry leaves only the one on A.
  if (!entryAtOpen_.empty() && entryAtOpen_ != saved.entryServiceId)
    attempt->cleanups.push_back(ports_.requireSavedRouting(entryAtOpen_, std::nullopt));
  if (!saved.entryServiceId.empty())
    attempt->cleanups.push_back(ports_.requireSavedRouting(saved.entryServiceId, saved.revision));

  if (!unchanged) {
    nlohmann::ordered_json props{{"service_id", config_.entryServiceId},
                                 {"others", config_.others == "direct" ? "direct" : "service"},
                                 {"rules", config_.rules.size()}};
    services::AppActionEvents::send("location_split_saved", props);
    // Awaited before the reconnect below, so that cached profiles are dropped before the tunnel
    // starts again.
    auto invalidated = ports_.invalidateProfiles(attempt->current);
    co_await std::move(invalidated);
    if (!*life) throw StaleStep();
    check();
    ports_.refreshServices();
  }

  if (wasActive && !activeId.empty()) {
    // With the split switched off there is no entry, so the service that was active is
    // reconnected. The id is set before the attempt because both the fallback and the timeout
    // branch in save() need it.
    reconnectServiceId_ = saved.entryServiceId.empty() ? activeId : saved.entryServiceId;
    reconnectProtocol_ = protocol;
    ReconnectOptions options;
    options.wasActiveBeforeSave = true;
    options.expectedIntentRevision = attempt->apply->intentRevision;
    options.configurationApply = attempt->apply;
    // The callback captures only this flag and not the attempt, which owns the apply that is
    // itself part of the options.
    std::shared_ptr<bool> superseded = attempt->superseded;
    options.onSuperseded = [superseded] { *superseded = true; };
    options.replacementServiceId = reconnectServiceId_;
    options.forceReconnect = true;
    options.resolveProtocol = [protocol](const models::ActiveService&) { return protocol; };
    auto reconnect = ports_.reconnectIfActive(activeId, std::move(options));
    const bool ok = co_await std::move(reconnect);
    // A newer connection intent may own the tunnel now; the save still stands.
    if (!*life || !attempt->generationTest()) throw StaleStep();
    // False has two meanings: if a newer intent took over, the page closes as after a success;
    // otherwise the tunnel is down and save() starts the fallback.
    if (!ok && !*superseded) throw RoutesReconnectFailed();
    if (ok) {
      // A reported success is checked against the real status, and anything but connected, even
      // connecting, goes to the fallback. The question uses generationTest, so it does not depend
      // on the apply still being current.
      auto asked = ports_.status(attempt->generationTest);
      const ConnectionStatus after = co_await std::move(asked);
      if (!*life || !attempt->generationTest()) throw StaleStep();
      if (after != ConnectionStatus::connected) throw RoutesReconnectFailed();
    }
  }
  Q_EMIT closeRequested();
}

// Reconnects the tunnel for a save that is already stored, with at most two tries. It needs
// reconnectServiceId_ and returns false at once without it.
async::Task<bool> LocationSplitPageModel::reconnectAfterSave() {
  auto life = life_;
  if (!reconnectServiceId_ || !originCurrent()) co_return false;
  reconnecting_ = true;
  errorText_.reset();
  Q_EMIT changed();
  // Copied because the member can be reset or replaced while this coroutine waits.
  const std::string serviceId = *reconnectServiceId_;
  bool ok = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Tested before each try, since the session may have ended during the pause. The members are
    // touched only if the model is still alive.
    if (!*life || !scope_->isCurrentNativeSession() || (isCurrent_ && !isCurrent_())) {
      if (*life) {
        reconnecting_ = false;
        Q_EMIT changed();
      }
      co_return false;
    }
    qDebug().noquote() << QStringLiteral("[split] fallback reconnect: try %1").arg(attempt + 1);
    bool failed = false;
    try {
      auto restart =
          restartTunnelAfterSave(serviceId, reconnectProtocol_, ports_, scope_, isCurrent_);
      ok = co_await std::move(restart);
    } catch (...) {
      // An exception ends the tries; only a plain false earns the second one.
      failed = true;
    }
    if (ok || failed) break;
    // The two seconds lie between the tries; after the second there is no wait.
    if (attempt == 0) {
      auto pause = ports_.sleep(milliseconds(2'000));
      co_await std::move(pause);
    }
  }
  if (!*life) co_return ok;
  reconnecting_ = false;
  Q_EMIT changed();
  qDebug().noquote() << QStringLiteral("[split] fallback reconnect: ") + (ok ? "ok" : "failed");
  services::AppActionEvents::SplitRuleArgs args;
  args.serviceId = serviceId;
  services::AppActionEvents::splitRule(ok ? "reconnect_fallback_ok" : "reconnect_fallback_failed",
                                       args);
  // Success forgets the service and closes the page. Failure keeps the id, so a later call can try
  // again.
  if (originCurrent()) {
    if (ok) {
      reconnectServiceId_.reset();
      Q_EMIT changed();
      Q_EMIT closeRequested();
    } else {
      setError(app::tr("location_split_reconnect_failed"),
               QStringLiteral("location_split_reconnect_failed"));
    }
  }
  co_return ok;
}

namespace {

// Asks for the status about once a second until the test holds or the limit has passed. The status
// is read before the clock, so even a limit of zero gets one answer, and a slow status call can
// stretch the wait past the limit.
async::Task<bool> waitForStatus(LocationSplitPorts ports,
                                std::function<bool(ConnectionStatus)> test, milliseconds limit) {
  const milliseconds start = ports.now();
  while (true) {
    auto asked = ports.status({});
    const ConnectionStatus status = co_await std::move(asked);
    if (test(status)) co_return true;
    if (ports.now() - start >= limit) co_return false;
    auto pause = ports.sleep(milliseconds(1'000));
    co_await std::move(pause);
  }
}

}  // namespace

// Stops the tunnel, reads the services afresh and connects. It uses nothing but its parameters,
// which live in the coroutine frame, so it can run to its end after the page is gone.
async::Task<bool> LocationSplitPageModel::restartTunnelAfterSave(
    std::string serviceId, std::optional<vpn::VPNProtocolType> protocol, LocationSplitPorts ports,
    services::ScopePtr scope, std::function<bool()> isCurrent) {
  {
    auto asked = ports.status({});
    const ConnectionStatus status = co_await std::move(asked);
    // A tunnel that is already down needs no stop. Otherwise it gets 15 seconds to go down, and if
    // it does not, the try ends here instead of connecting over it.
    if (status != ConnectionStatus::disconnected) {
      auto stop = ports.disconnect();
      co_await std::move(stop);
      const std::function<bool(ConnectionStatus)> down = [](ConnectionStatus s) {
        return s == ConnectionStatus::disconnected;
      };
      auto waited = waitForStatus(ports, down, milliseconds(15'000));
      const bool stopped = co_await std::move(waited);
      if (!stopped) co_return false;
    }
  }
  auto read = ports.getActiveServices(scope, isCurrent);
  const auto services = co_await std::move(read);
  if (services.message || !services.data) co_return false;
  std::optional<models::ActiveService> service;
  // The service is taken from the fresh list, not from the page's copy. If it is no longer there,
  // the try fails.
  for (const auto& s : *services.data)
    if (s.id == serviceId) service = s;
  if (!service) co_return false;
  auto connect = ports.connectService(*service, protocol);
  const bool started = co_await std::move(connect);
  if (!started) co_return false;
  const std::function<bool(ConnectionStatus)> up = [](ConnectionStatus s) {
    return s == ConnectionStatus::connected;
  };
  // A true from connectService is not taken as a connected tunnel; the status has up to 45 seconds
  // to say so.
  auto waited = waitForStatus(ports, up, milliseconds(45'000));
  co_return co_await std::move(waited);
}

}  // namespace tolvan::app
