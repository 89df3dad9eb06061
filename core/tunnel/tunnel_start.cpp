/*
 * Turns a start request into a running tunnel in one long, strictly ordered sequence, with helpers
 * that dial the carrier slots and run the hybrid pool. The profile and grant are verified first,
 * then the signer, history lease, router and carrier plan are prepared, and only then does a v1,
 * raced or hybrid pool open carriers. Each slot dials on a loop of its own, shared through the
 * slot plan. The stack tunnel is put in front of the pool last, and the carrier is handed to it
 * once the history lease is committed. Until then every failure has to undo what the earlier steps
 * acquired.
 */
#include "core/tunnel/tunnel_start.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "common/recovery/recovery_time.h"
#include "core/journal/journal.h"
#include "core/physnet/carrier_socket.h"
#include "core/protocol/blocking_call.h"
#include "core/protocol/orvix2/carrier_thread.h"
#include "core/tunnel/battery_saver.h"
#include "core/tunnel/carrier_dial.h"
#include "core/tunnel/carrier_errors.h"
#include "core/tunnel/carrier_ports.h"
#include "core/tunnel/connect_stages.h"
#include "core/tunnel/device_seed.h"
#include "core/tunnel/family_health.h"
#include "core/tunnel/features.h"
#include "core/tunnel/hybrid_policy.h"
#include "core/tunnel/hybrid_pool.h"
#include "core/tunnel/inspect_profile.h"
#include "core/tunnel/local_dns_overrides.h"
#include "core/tunnel/local_router.h"
#include "core/tunnel/orvix2_pool.h"
#include "core/tunnel/socket_dial.h"
#include "core/tunnel/split_routing.h"
#include "core/tunnel/tunnel_signer.h"

namespace orvix::tunnel {
namespace {

using SessionsResult = Result<std::vector<protocol::SessionPtr>>;

// Allocated once and not freed, so the reference stays valid even for threads still dialing while
// the process's static objects are destroyed.
const Error& errProtectionFailed() {
  static const Error& error = *new Error(Error::New("ORVIX carrier socket protection failed"));
  return error;
}

// The thread the sessions of one carrier slot run on: each slot has its
// own, so that carriers encrypt and send in parallel.
std::shared_ptr<orvix2::carrierThread> startSlotThread() {
  return orvix2::carrierThread::start("orvix carrier");
}

// What every slot of one start dials with.
struct slotPlan {
  std::shared_ptr<const carrierPlan> plan;
  connectStagesPtr stages;
  protocol::Limits limits;
  int sessionsPerSlot = 1;
  std::vector<std::shared_ptr<orvix2::carrierThread>> loops;  // one per slot
  // Hybrid mode's guard of the v1 sessions' receive windows, or none.
  std::shared_ptr<protocol::QueueGuard> guard;
  // Hybrid mode's v1 sessions resume their carriers (unless it runs v1 alone).
  bool resume = false;
  // Slots wrap around the loops: with 4 loops, slot 3 uses loops[3] and slot 4 would use loops[0].
  // The list must not be empty, or the modulo divides by zero; the start creates at least one.
  const std::shared_ptr<orvix2::carrierThread>& loop(int slot) const {
    return loops[static_cast<std::size_t>(slot) % loops.size()];
  }
};

// Dials one slot's SSH sessions and reports its stages. Given a sink, it returns with the first
// session and passes the later ones to the sink; without one, it waits for the whole set.
asio::awaitable<SessionsResult> dialSlot(std::shared_ptr<const slotPlan> shared, Context ctx,
                                         int slot, lateSinkFunc late) {
  protocol::SSHConfig cfg = shared->plan->config(slot);
  protocol::SSHDialFunc dial = cfg.DialContext ? cfg.DialContext->dial : protocol::defaultSSHDial;
  // The stage reporting wraps whichever dial the plan chose, or the default SSH dial. Only this
  // slot's copy of the settings gets the wrapped dialer, so one slot's stages are not reported
  // under another's number.
  cfg.DialContext = cfg.DialContext
                        ? cfg.DialContext->through(wrapDial(shared->stages, slot, dial))
                        : std::make_shared<protocol::SSHDialer>(wrapDial(shared->stages, slot, dial));
  protocol::Options options;
  options.Limits = shared->limits;
  options.Guard = shared->guard;
  options.Resume = shared->resume;
  std::function<void(protocol::SessionPtr)> more;
  if (late) {
    // Late sessions arrive after this coroutine may have returned, so the callback owns its copy
    // of the sink and of the slot's executor.
    more = [late, executor = shared->loop(slot)->executor()](protocol::SessionPtr s) {
      late(sessionMux(executor, std::move(s)));
    };
  }
  // With a sink, the first session comes back as soon as it is up. (Each
  // wait is a statement of its own: g++ 12 breaks a co_await inside ?:.)
  std::optional<SessionsResult> sessions;
  if (more) {
    auto early = protocol::DialSSHChannelsEarly(ctx, std::move(cfg), options,
                                                shared->sessionsPerSlot, std::move(more));
    sessions.emplace(co_await std::move(early));
  } else {
    auto all = protocol::DialSSHChannels(ctx, std::move(cfg), options, shared->sessionsPerSlot);
    sessions.emplace(co_await std::move(all));
  }
  if (!*sessions) {
    co_return carrierError(sessions->error());
  }
  // Reached only with sessions in hand, so a failed dial does not mark the slot as ready.
  shared->stages->carrierReady(slot);
  co_return std::move(*sessions);
}

// The pool's slot threads wait here while the dial runs on the carriers'
// loop.
Result<std::vector<muxPtr>> dialSlotWaiting(const std::shared_ptr<const slotPlan>& shared,
                                            const Context& ctx, int slot, lateSinkFunc late) {
  auto executor = shared->loop(slot)->executor();
  SessionsResult sessions = protocol::runOn(executor, dialSlot(shared, ctx, slot, std::move(late)));
  if (!sessions) {
    return sessions.error();
  }
  std::vector<muxPtr> muxes;
  // Every session is moved into a mux on the executor it was dialed on, so a slot's sessions stay
  // on that slot's loop.
  for (auto& session : sessions.value()) {
    muxes.push_back(sessionMux(executor, std::move(session)));
  }
  return muxes;
}

}  // namespace

// The object lives as long as the process, so callers may keep the reference. Its history stays
// null, which makes a start use the process's registry.
const startDeps& productStartDeps() {
  static const startDeps deps{.makeV1Pool = makeV1Pool, .timings = {}};
  return deps;
}

carrierShapeValue carrierShape(const protocol::Profile& profile) {
  // Both conditions are needed: a "free" profile without a free policy falls through to the
  // default 4 slots of 2 sessions, 8 in all, instead of 1.
  if (profile.profile_type == "free" && profile.free_policy) {
    return {freeCarriers, freeSessionsPerCarrier};
  }
  return {};
}

// The dialer keeps the bare protector pointer and uses it for each new socket, so a non-null
// protector must outlive the dialer and all its copies.
protocol::SSHDialFunc newCarrierDialer(SocketProtector* protector) {
  return protocol::preparedSSHDial(
      physicalConnectTimeout, [protector](int socket, const sockaddr& destination) {
        if (!physnet::protectCarrierSocket(socket, destination, protector)) {
          return errProtectionFailed();
        }
        physnet::tuneCarrierSocket(socket);
        return Error();
      });
}

std::shared_ptr<Dialer> newPhysicalFlowDialer(SocketProtector* protector) {
  auto prepare = [protector](int socket, const sockaddr& destination) {
    if (!physnet::protectCarrierSocket(socket, destination, protector)) {
      return errProtectionFailed();
    }
    physnet::tuneCarrierSocket(socket);
    // The service's DNS confinement lets port 53 reach the local network
    // only from sockets with its mark; local names are asked this way.
    physnet::markServiceSocket(socket);
    return Error();
  };
  return newSocketDialer(physicalConnectTimeout, std::move(prepare));
}

namespace {

// One v1 carrier to `address` alone, closed at once: whether that family
// gets through again. Its outcome reaches the health through the report.
Error probeFamily(const Context& ctx, const carrierPlan& plan, const std::string& address) {
  protocol::SSHConfig cfg = plan.base();
  cfg.Address = address;
  // With the alternate left in place, the other family could answer and the probe would say
  // nothing about this address.
  cfg.AlternateAddress.clear();
  if (const auto& health = plan.health()) {
    cfg.AddressResult = [health](std::string_view a, const Error& err) {
      health->record(std::string(a), err);
    };
  }
  auto loop = startSlotThread();
  SessionsResult sessions = protocol::runOn(
      loop->executor(), protocol::DialSSHChannels(ctx, std::move(cfg), protocol::Options{}, 1));
  if (sessions) {
    // The sessions live on the loop, so they are closed there and not from this thread. The task
    // holds its own copies, as the result is gone once this function returns.
    asio::post(loop->executor(), [all = sessions.value()] {
      for (const auto& s : all) s->Close();
    });
  }
  // The thread was started for this probe alone, so it is released on success and on failure
  // alike.
  loop->release();
  return sessions ? Error() : sessions.error();
}

// The hybrid pool: a v1 pool and a v2 pool for the plan, restarted as
// they are lost for as long as the tunnel runs.
Result<tunnelCarrierPtr> startHybrid(const Context& ctx, const carrierPlan& plan,
                                     const protocol::Profile& profile, const startDeps& deps,
                                     int slots, carrierDialer dial,
                                     std::shared_ptr<protocol::QueueGuard> guard,
                                     std::shared_ptr<policySession> session, int mode,
                                     std::function<void()> released) {
  installOrvix2PipelinedHook();
  orvix2::ClientConfig v2cfg = orvix2PoolConfig(plan, profile);
  v2cfg.Session.ReceiveBDP = true;
  v2cfg.Session.Logf = [](const std::string& line) { Journal::Process().Record(line); };
  // Called again for every v1 restart, so it keeps copies of the slot count and the dial. The
  // empty callback matters: passing the real one would release the loops with the first lost
  // engine and leave the next one nothing to dial on.
  hybridStart startV1 = [makeV1 = deps.makeV1Pool, slots, dial](const Context& c) {
    // The carrier loops end with the hybrid pool, not with one v1 engine.
    auto made = makeV1(c, slots, dial, recoveryTime(initialCarrierTimeout), [] {});
    // Its flows are the bulk ones: the interactive ride v2.
    if (made)
      if (auto p = made.value()->v1Pool()) p->holdBulk = false;
    return made;
  };
  // Each restart makes a new v2 pool and points the guard at it, so the v1 windows follow the
  // delay of the current pool and not of a lost one.
  hybridStart startV2 = [v2cfg, guard](const Context& c) -> Result<tunnelCarrierPtr> {
    auto made = orvix2Pool::New(c, v2cfg);
    if (!made) return made.error();
    if (guard) {
      // A weak pointer keeps the guard from holding an ended pool alive; once the pool is gone the
      // guard gets a default Delay.
      guard->SetDelaySource([weak = std::weak_ptr<orvix2Pool>(made.value())] {
        auto v2 = weak.lock();
        return v2 ? v2->accessQueueDelay() : protocol::QueueGuard::Delay{};
      });
    }
    return tunnelCarrierPtr(made.value());
  };
  hybridClassifierPtr classify = hybridClassifierWith(guard);
  // Flow choices are recorded for learning only when this start has a policy session; otherwise
  // the plain classifier is used.
  if (session) classify = std::make_shared<journaledClassifier>(classify, session);
  hybridOptions options;
  options.released = std::move(released);
  auto made = hybridPool::New(ctx, {startV1, startV2}, classify, mode, std::move(options));
  if (!made) return made.error();
  if (plan.stages) plan.stages->won("ORVIX/1+2");
  if (session) made.value()->learn(session);
  return tunnelCarrierPtr(made.value());
}

}  // namespace

Result<std::shared_ptr<StackTunnel>> startWithOwnedHistory(const Context& parent,
                                                           const startRequest& request,
                                                           const startDeps& deps) {
  using R = Result<std::shared_ptr<StackTunnel>>;
  if (request.seed.size() != kDeviceSeedSize) {
    return R::Fail(ErrLocalKeyUnavailable());
  }
  auto stages = newConnectStages(0);
  auto verified = verify(request.envelope, request.roots);
  if (!verified) {
    return R::Fail(verified.error());
  }
  const protocol::Profile& profile = verified.value();
  stages->profile();

  // Applied after the profile is verified, because the grant is matched to that profile's device
  // id, at the current wall-clock time.
  const grantedStart granted =
      applyFeatureGrant(request.features, request.roots, profile.device_id,
                        protocol::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now())));
  // One state for the whole process, so what this start records replaces what an earlier start
  // left there.
  startState& state = startState::Process();

  auto made = newTunnelSigner(request.seed);
  if (!made) {
    return R::Fail(made.error());
  }
  std::shared_ptr<tunnelSigner> signer = std::move(made).value();
  auto configured = profile.SSHConfig(signer);
  if (!configured) {
    // The tunnel context that closes the signer does not exist yet, so each failure up to its
    // creation closes the signer by hand.
    signer->close();
    return R::Fail(configured.error());
  }
  protocol::SSHConfig cfg = std::move(configured).value();
  blockedHistoryRegistry& history = deps.history ? *deps.history : splitBlockedHistory();
  // This only prepares the lease. It is committed near the end, once the tunnel exists, so a start
  // that fails in between does not commit its history.
  auto prepared =
      history.prepareVerified(profile, request.envelope, request.historyTicket, &parent);
  if (!prepared) {
    signer->close();
    return R::Fail(prepared.error());
  }
  blockedHistoryLeasePtr lease = std::move(prepared).value();
  const protocol::SSHDialFunc physical = newCarrierDialer(request.protector);
  // Local-network flows and local resolutions leave over the physical
  // interface; the grant's local DNS overrides are checked before any
  // carrier opens.
  auto physicalFlows = newPhysicalFlowDialer(request.protector);
  auto configured_router =
      configuredLocalRouter(request.protector, physicalFlows, request.features, profile);
  if (!configured_router) {
    signer->close();
    return R::Fail(configured_router.error());
  }

  auto [tunnelCtx, cancelTunnel] = WithCancel(parent);
  // The callback shares ownership of the signer, so the signer still exists when the context ends
  // and its key is zeroed. From here on, cancelling is enough to close it.
  tunnelCtx.AfterEnd([signer] { signer->close(); });
  auto fail = [cancel = cancelTunnel](const Error& error) {
    cancel();
    return R::Fail(error);
  };

  cfg.DialContext =
      std::make_shared<protocol::SSHDialer>(carrierDialWithFallbackCtx(tunnelCtx, physical));
  cfg.DialContext->notSshReporter = [](const protocol::tcp::socket& socket) {
    return portNotSshReporter(socket);
  };
  const bool pipelined = granted.features.contains("v1_ssh_pipelined_auth");
  cfg.PipelinedAuth = pipelined;
  state.setPipelinedAuthRequested(pipelined);

  const carrierShapeValue shape = carrierShape(profile);
  stages->setSlots(shape.slots);
  // Filled in through the mutable pointer first, then shared as const: the slots, the probe thread
  // and the process state all read this plan later, so it must be complete before they get it.
  auto made_plan = carrierPlan::New(cfg);
  made_plan->standby = granted.features.contains("orvix2_standby");
  made_plan->stages = stages;
  std::shared_ptr<const carrierPlan> plan = made_plan;
  // Every slot's port is checked before the first dial, so a bad one fails the start with no
  // carrier to close.
  if (Error error = verifyCarrierPorts([&](int slot) { return plan->config(slot); }, shape.slots)) {
    return fail(error);
  }
  state.setCurrentPlan(plan);
  if (plan->dualStack() && plan->health()) {
    // Nothing joins this thread, so it owns a plan pointer and a context copy and does not depend
    // on this function's locals; the tunnel's context is its signal to end.
    std::thread([plan, ctx = tunnelCtx] {
      plan->health()->runProbes(ctx, [&plan](const Context& c, const std::string& address) {
        return probeFamily(c, *plan, address);
      });
    }).detach();
  }

  // Hybrid mode starts in the mode learned for this network and node; unless
  // it runs v1 alone, it guards the v1 windows with the v2 side's queueing
  // delay and its v1 sessions resume their carriers.
  const bool hybrid = granted.features.contains("v2") && granted.engine == startEngine::Hybrid;
  std::shared_ptr<policySession> session;
  int hybridMode = modeHybrid;
  std::shared_ptr<protocol::QueueGuard> guard;
  if (hybrid) {
    // Without learning, the session stays null and the mode stays modeHybrid, so nothing is looked
    // up or learned for this network.
    if (state.hybridBulkLearn()) {
      hybridPolicy& learned = hybridPolicy::learned();
      const std::string key = policyKey(networkIdentity(), cfg.Address);
      const auto [mode, probe] = learned.chooseMode(key);
      hybridMode = mode;
      session = std::make_shared<policySession>(learned, key, mode, probe);
      Journal::Process().Record("hybrid policy: key=" + key + " start mode=" +
                                policyModeName(mode) + " probe=" + (probe ? "true" : "false"));
    }
    // The guard stays null when v1 runs alone, since there is then no v2 side to measure a delay
    // on; the code that takes it accepts null.
    if (hybridMode != modeU1Only && kHybridQueueGuard) {
      guard = std::make_shared<protocol::QueueGuard>();
    }
  }
  const bool resume = hybrid && hybridMode != modeU1Only;

  std::vector<std::shared_ptr<orvix2::carrierThread>> loops;
  // At least one loop is made whatever the shape says, which slotPlan's modulo relies on. The
  // shapes here give 1 loop for a free profile and 4 otherwise.
  for (int slot = 0; slot < std::max(shape.slots, 1); ++slot) {
    loops.push_back(startSlotThread());
  }
  auto slots = std::make_shared<const slotPlan>(
      slotPlan{plan, stages, profile.Limits(), shape.sessionsPerSlot, loops, guard, resume});
  carrierDialer dial = [slots](const Context& ctx, int slot, lateSinkFunc late) {
    return dialSlotWaiting(slots, ctx, slot, std::move(late));
  };

  // Clears the reason left by an earlier start, which would otherwise still be reported for this
  // one.
  state.setOrvix2Fallback("");
  auto releaseLoops = [loops] {
    for (const auto& loop : loops) {
      loop->release();
    }
  };
  // Tells the race branch below whether a v1 pool was ever asked for, and so whether anyone was
  // handed the duty of releasing the loops.
  auto v1Started = std::make_shared<std::atomic<bool>>(false);
  auto startV1 = [&deps, &shape, dial, releaseLoops, v1Started](const Context& ctx) {
    v1Started->store(true);
    return deps.makeV1Pool(ctx, shape.slots, dial, recoveryTime(initialCarrierTimeout), releaseLoops);
  };
  Result<tunnelCarrierPtr> pooled = Error();
  // The grant and the engine choose the branch. With "v2" granted, Hybrid runs both pools, U1 runs
  // v1 alone and records why, and any other engine races the two. Without "v2", v1 runs alone
  // whatever the engine says.
  if (hybrid) {
    // The loops end with the hybrid pool, not with the tunnel's context:
    // flows on them may outlive the context until the tunnel's stop ends
    // them.
    pooled = startHybrid(tunnelCtx, *plan, profile, deps, shape.slots, dial, guard, session,
                         hybridMode, releaseLoops);
  } else if (granted.features.contains("v2") && granted.engine != startEngine::U1) {
    pooled = startOrvix2Race(tunnelCtx, plan, profile, startV1);
    // Only the v1 maker receives releaseLoops. If the race ended without calling it, the slot
    // threads would have no one to release them, so it is done here.
    if (!v1Started->load()) releaseLoops();
  } else {
    if (granted.features.contains("v2")) {
      state.setOrvix2Fallback("ORVIX/2 switched off in diagnostics");
    }
    pooled = startV1(tunnelCtx);
  }
  if (!pooled) {
    return fail(pooled.error());
  }
  tunnelCarrierPtr carrier = std::move(pooled).value();
  stages->connected();

  // The callback holds the lease, so blocked hosts are added to this start's history for as long
  // as the routing keeps the callback.
  auto routed = splitRouting(
      carrier, physicalFlows, profile, configured_router.value(), request.protector,
      [lease](const std::string& host, const std::string& rule, const std::string& network,
              int port, bool page, const std::string& source) {
        lease->addSourced(host, rule, network, port, page, source);
      });
  if (!routed) {
    // The carrier is up but not yet attached to a tunnel, so from here until attachCarrier every
    // failure closes it explicitly before cancelling the context.
    carrier->Close();
    return fail(routed.error());
  }
  auto created = StackTunnel::New(tunnelCtx, routed.value().dialer, request.writer,
                                  StackTunnel::kBudgetLimit, deps.timings);
  if (!created) {
    carrier->Close();
    return fail(created.error());
  }
  auto tunnel = std::move(created).value();
  // Must come before setLocalNetwork, which moves the router out of the routing result that this
  // call still reads whole.
  connectEgress(routed.value(), tunnel->egress());
  tunnel->setLocalNetwork(std::move(physicalFlows), std::move(routed.value().router));
  lease->setContext(tunnel->context());
  // The commit can fail even though everything else worked, when another start has taken over the
  // history. The tunnel is then stopped before the carrier under it is closed.
  if (!history.commit(lease)) {
    tunnel->Stop();
    carrier->Close();
    return fail(Error::New("ORVIX blocked history start superseded"));
  }
  // Hands over the carrier, the stages and the cancel function; after this the tunnel, not this
  // function, ends the carrier and the context.
  tunnel->attachCarrier(carrier, stages, cancelTunnel);
  if (batterySaverOn(request.features)) {
    tunnel->startBatterySaver(currentSaverConfig());
  }
  if (request.retainHistory) {
    // Runs only after a successful commit, so the caller does not keep a lease of a start that was
    // superseded.
    request.retainHistory(lease);
  }
  return tunnel;
}

}  // namespace orvix::tunnel
