/*
 * Builds the trial engine on demand and shares one build among its callers. The first ensure puts
 * a shared record in a static slot and detaches run; callers that arrive meanwhile queue on that
 * record until run completes them. run awaits build, which wires the parts in dependency order,
 * then installs the engine in Nopay. A failed build empties the slot, so its callers get the
 * engine Nopay already holds and the next ensure tries again. The parts refer to each other by raw
 * pointer or reference, so their lifetime hangs on the one Built that holds them.
 */
#include "app/features/nopay/engine/nopay_runtime.h"

#include <QSysInfo>

#include "app/features/nopay/api/nopay_api.h"
#include "app/features/nopay/boot/nopay_boot.h"
#include "app/features/nopay/checks/http_nopay_head_probe.h"
#include "app/features/nopay/checks/nopay_checks.h"
#include "app/features/nopay/checks/nopay_post_end_net.h"
#include "app/features/nopay/engine/nopay_live_engine.h"
#include "app/features/nopay/events/nopay_events.h"
#include "app/features/nopay/events/nopay_feed.h"
#include "app/features/nopay/native/native_nopay_tunnel_starter.h"
#include "app/features/nopay/native/windows_nopay_native.h"
#include "app/features/nopay/offer/nopay_offer_service.h"
#include "app/features/nopay/pick/nopay_pick_lifecycle.h"
#include "app/features/nopay/pick/nopay_picker.h"
#include "app/features/nopay/pick/ssh_banner_probe.h"
#include "app/features/nopay/precheck/other_vpn_detector.h"
#include "app/features/nopay/price/nopay_price.h"
#include "app/features/nopay/state/nopay_controller.h"
#include "app/services/api_deployment.h"
#include "app/services/app_host.h"
#include "app/services/client_identity.h"
#include "app/services/connection_check.h"
#include "app/services/install_channel_service.h"
#include "platform/async/completer.h"

namespace tolvan::nopay {

namespace {

// The install-source word of the trial API.
QString installSource(services::InstallChannel channel) {
  switch (channel) {
    case services::InstallChannel::appStore:
      return QStringLiteral("appstore");
    case services::InstallChannel::testflight:
      return QStringLiteral("testflight");
    case services::InstallChannel::developerId:
      return QStringLiteral("dmg");
    // A channel without a word of its own is still reported, as unknown, and does not stop the
    // build.
    default:
      return QStringLiteral("unknown");
  }
}

// One build attempt as its callers share it. Once done is set, value is not null: it is the new
// engine, or after a failure the one Nopay holds.
struct Pending {
  bool done = false;
  NopayEngine* value = nullptr;
  std::vector<std::shared_ptr<async::Completer<NopayEngine*>>> waiters;
};
// Returned by reference so callers can fill or empty the slot itself. No lock guards it, so ensure
// and run must stay on one thread.
std::shared_ptr<Pending>& cached() {
  static std::shared_ptr<Pending> slot;
  return slot;
}

}  // namespace

// Everything one build made, in the order made; kept for the process once
// the build succeeded.
struct NopayRuntime::Built {
  // Members are destroyed in reverse order, so each part goes before the ones it points at. Keep a
  // new member below everything it uses, or a failed build will tear down with dangling pointers.
  std::unique_ptr<NopayClock> clock;
  std::unique_ptr<NopayNative> bridge;
  std::unique_ptr<NopayClientHttp> transport;
  std::unique_ptr<NopayApi> api;
  RealNopayScheduler scheduler;
  std::unique_ptr<NopayEvents> events;
  std::unique_ptr<NopayEventsBackgroundFlush> flush;
  std::unique_ptr<NopayFeed> feed;
  std::unique_ptr<NopayObservedApi> observed;
  std::unique_ptr<NativeNopayTunnelStarter> starter;
  std::unique_ptr<HttpNopayHeadProbe> head;
  std::unique_ptr<NopayChecks> checks;
  std::unique_ptr<SshBannerProbeRunner> probes;
  std::unique_ptr<NopayPicker> picker;
  std::unique_ptr<NopayPickLifecycle> pickLifecycle;
  std::unique_ptr<NopayPostEndNet> postEnd;
  std::unique_ptr<OtherVpnDetector> detector;
  std::unique_ptr<NopayDoorTxtResolver> txt;
  std::unique_ptr<OrvixNopayKeyProvider> keys;
  std::unique_ptr<NopayController> controller;
  std::unique_ptr<NopayStorePrices> storePrices;
  std::unique_ptr<NopayOfferService> offers;
  std::unique_ptr<NopayLiveEngine> engine;
};

// Empties only the slot: the next ensure builds anew, while finished builds stay alive and a build
// under way still answers its own waiters through the record it holds.
void NopayRuntime::resetForTesting() { cached().reset(); }

async::Task<NopayEngine*> NopayRuntime::ensure(QString language) {
  std::shared_ptr<Pending> pending = cached();
  // A finished build answers at once. The language given here is then ignored, as it is for
  // callers who join a running build; only the first caller's counts.
  if (pending && pending->done) co_return pending->value;
  auto mine = async::Completer<NopayEngine*>::create();
  if (!pending) {
    pending = std::make_shared<Pending>();
    // The slot and the first waiter are set before run is detached, because run reads the slot in
    // its first line and completes whichever waiters it finds at the end.
    cached() = pending;
    pending->waiters.push_back(mine);
    async::detach(run(std::move(language)));
  } else {
    pending->waiters.push_back(mine);
  }
  NopayEngine* engine = co_await *mine;
  co_return engine;
}

async::Task<NopayEngine*> NopayRuntime::run(QString language) {
  const std::shared_ptr<Pending> pending = cached();
  NopayEngine* engine = nullptr;
  // Nothing may escape from here: run is detached, and an exception that left it would leave the
  // waiters suspended for good.
  try {
    engine = co_await build(std::move(language));
    Nopay::setEngine(engine);
    qInfo() << "[NOPAY] trial engine built";
  } catch (const std::exception& e) {
    qInfo().noquote() << "[NOPAY] trial build failed:" << e.what();
  } catch (...) {
    qInfo() << "[NOPAY] trial build failed";
  }
  if (!engine) {
    // The slot may have been reset or refilled during the build, so only this attempt's own record
    // is removed.
    if (cached() == pending) cached().reset();
    engine = &Nopay::engine();
  }
  // The result is recorded and the list moved out before anyone is woken, so a resumed caller that
  // calls ensure again cannot disturb the loop.
  pending->done = true;
  pending->value = engine;
  const auto waiters = std::move(pending->waiters);
  for (const auto& w : waiters) w->complete(engine);
  co_return engine;
}

async::Task<NopayEngine*> NopayRuntime::build(QString language) {
  // Counts attempts, failed ones included.
  ++builds_;
  const auto step = [](const char* name) {
    if (seams.step) seams.step(name);
  };
  auto b = std::make_unique<Built>();

  step("package");
  auto reading = services::ClientIdentity::readPackage();
  const services::PackageInfo package = co_await std::move(reading);
  step("channel");
  auto channelTask = services::InstallChannelService::current();
  const services::InstallChannel channel = co_await std::move(channelTask);

  b->clock = std::make_unique<NopayClock>();
  // This platform's parts: "windows", a machine id, no store, the core channel's bridge.
  b->bridge = seams.bridge ? seams.bridge(*b->clock)
                           : std::make_unique<WindowsNopayNative>(
                                 *b->clock, app::AppHost::instance().messenger());
  // Version 1.2 with build number 34 gives "1.2+34". The offer service later parses its build from
  // this same string.
  const QString version = package.version + u'+' + package.buildNumber;
  NopayClientInfo info = NopayClientInfo::make(version, installSource(channel), language,
                                               QSysInfo::prettyProductName());
  // With no store on this platform there are no headers to add. It is set before info is passed to
  // the API and the controller.
  info.storeHeaders = []() -> async::Task<std::map<QString, QString>> {
    co_return std::map<QString, QString>{};
  };

  step("boot");
  NopayBoot::install();
  // The store, the door list and the install key belong to NopayBoot, not to Built, so they
  // outlast a failed build and are shared with the next one.
  NopayTrialStore& store = NopayBoot::trialStore();
  NopayDoorList& doors = NopayBoot::doors();
  // The list has to be loaded first: the transport takes its pins and the endpoints are made over
  // it just below.
  co_await doors.load();
  step("doors");

  b->transport = std::make_unique<NopayClientHttp>(doors.pins());
  NopayEndpoints endpoints =
      seams.bases ? NopayEndpoints::over(doors, *seams.bases) : NopayBoot::endpoints();
  // Credentials and access token are passed as functions and read when asked for, so a later
  // sign-in or a new trial needs no new API object. The store is captured by reference and must
  // outlive this coroutine.
  b->api = std::make_unique<NopayApi>(
      *b->transport, std::move(endpoints), info, *b->clock,
      [&store] { return store.credentials(); }, [] { return services::MyAPI::accessToken; });
  NopayInstallKey& installKey = NopayBoot::installKey();

  NopayApi* api = b->api.get();
  // The outbox posts through the bare API, since the observed one needs the feed and the feed
  // needs this outbox.
  b->events = std::make_unique<NopayEvents>(
      *b->clock, b->scheduler,
      [api](QString deviceId, Json events) { return api->postEvents(deviceId, events); });
  co_await b->events->load();
  step("outbox");
  NopayEvents* events = b->events.get();
  b->flush = std::make_unique<NopayEventsBackgroundFlush>(
      [events] { return events->flushNow(); }, [events] { return events->writeChain(); },
      std::make_shared<MethodChannelNopayBackgroundTask>(), std::chrono::seconds(20));

  b->feed = std::make_unique<NopayFeed>(*b->events);
  b->observed = std::make_unique<NopayObservedApi>(*b->api, *b->feed);
  NopayNative* bridge = b->bridge.get();
  b->starter = std::make_unique<NativeNopayTunnelStarter>(*bridge, *b->clock);
  b->head = std::make_unique<HttpNopayHeadProbe>();
  b->checks = std::make_unique<NopayChecks>(
      *b->head, *b->feed, *b->clock,
      [bridge]() -> async::Task<bool> {
        try {
          const NopayTunnelState s = co_await bridge->trialState();
          co_return s.connected;
        } catch (...) {
          // A bridge that cannot answer counts as connected, so a failed question is not taken for
          // a lost tunnel.
          co_return true;
        }
      },
      b->scheduler);
  b->probes = std::make_unique<SshBannerProbeRunner>(*b->clock);
  b->picker = std::make_unique<NopayPicker>(*b->observed, *b->checks, *b->clock, *b->feed,
                                            *b->probes, *b->starter);
  b->pickLifecycle = std::make_unique<NopayPickLifecycle>(*b->picker);
  step("picker");

  b->postEnd = std::make_unique<NopayPostEndNet>(*b->head, *b->feed, *b->clock);
  b->postEnd->timeout = std::chrono::seconds(3);
  b->postEnd->retryDelay = std::chrono::seconds(2);
  b->detector = std::make_unique<OtherVpnDetector>(
      [bridge]() -> async::Task<bool> {
        try {
          const NopayTunnelState s = co_await bridge->trialState();
          co_return s.active;
        } catch (...) {
          // Here a failed question means not active, the opposite of the checks' fallback; this
          // one also asks for active, not connected.
          co_return false;
        }
      },
      OtherVpnDetector::Links{}, QStringLiteral("windows"));
  b->txt = std::make_unique<NopayDoorTxtResolver>(
      *b->transport, services::ApiDeployment::current().nopayTxtName,
      NopayDoorTxtResolver::deploymentResolvers(), std::chrono::seconds(4));
  b->keys = std::make_unique<OrvixNopayKeyProvider>();

  NopayController::Parts parts;
  parts.api = b->observed.get();
  NopayPicker* picker = b->picker.get();
  // Picking and cancelling go to the same picker, so a cancel reaches the run the controller
  // started.
  parts.pick = [picker](NopayPickInput input) { return picker->run(std::move(input)); };
  parts.cancelPick = [picker] { picker->cancel(); };
  parts.events = b->events.get();
  parts.feed = b->feed.get();
  parts.store = &store;
  parts.native = bridge;
  parts.clock = b->clock.get();
  parts.keys = b->keys.get();
  parts.installKey = &installKey;
  parts.machineIdGiven = true;
  parts.checks = b->checks.get();
  parts.postEnd = b->postEnd.get();
  parts.doors = &doors;
  parts.txt = b->txt.get();
  parts.detector = b->detector.get();
  parts.info = info;
  b->controller = std::make_unique<NopayController>(std::move(parts));
  step("controller");

  b->storePrices = liveNopayStorePrices(*b->clock);
  b->offers = std::make_unique<NopayOfferService>(
      *b->observed, NopayBoot::offerCache(), installKey.provider(), *b->feed, *b->storePrices,
      [] {
        const QString key = NopayBoot::accountKey();
        // The key "?" is passed on as empty, which the engine's parts define as a guest. It is
        // read at each call, so account changes are seen.
        return key == QLatin1String("?") ? QString() : key;
      },
      NopayClientInfo::parseBuild(version));

  // Permission, scheduler and notice post stay unset, so the engine uses the local notifications
  // and the event loop's timers.
  NopayLiveEngine::Parts engineParts;
  engineParts.api = b->observed.get();
  engineParts.controller = b->controller.get();
  engineParts.feed = b->feed.get();
  engineParts.offers = b->offers.get();
  engineParts.starter = b->starter.get();
  engineParts.native = bridge;
  engineParts.checks = b->checks.get();
  engineParts.events = b->events.get();
  engineParts.store = &store;
  engineParts.installKey = &installKey;
  engineParts.clock = b->clock.get();
  engineParts.keys = b->keys.get();
  engineParts.guestOffer = true;
  // A copy taken now: unlike the account below, the language stays fixed for this engine's life.
  engineParts.language = [lang = info.language] { return lang; };
  // The same mapping as the offer service's; the two must agree, or offer and engine would see
  // different accounts.
  engineParts.account = [] {
    const QString key = NopayBoot::accountKey();
    return key == QLatin1String("?") ? QString() : key;
  };
  engineParts.offline = [] { return services::ConnectionCheck::definitelyOffline(); };
  b->engine = std::make_unique<NopayLiveEngine>(std::move(engineParts));
  step("engine");

  // Only a build that got this far watches the app's lifecycle: a failed
  // one must leave no outbox or picker of its own listening.
  b->flush->attach();
  b->pickLifecycle->attach();
  // Taken before the move below, which leaves b null.
  NopayEngine* engine = b->engine.get();
  // Growing the vector moves only the owning pointers, never a Built, so the raw pointers between
  // the parts and the returned engine stay valid.
  static std::vector<std::unique_ptr<Built>> kept;  // for the process
  kept.push_back(std::move(b));
  co_return engine;
}

}  // namespace tolvan::nopay
