/*
 * Runs a VPN tunnel over a TUN adapter. startEngine checks the seed and profile, creates the
 * adapter, opens a session per queue and hands them to an engine, whose run starts the tunnel,
 * then the pump threads, then the supervisor thread. The pumps send adapter packets to whichever
 * tunnel is current, while the supervisor replaces failed pumps and tunnels. These threads and
 * outside callers share their state under mu_. Once Stop has set stopped_, state changes made
 * through lifecycle::WhileRunning are skipped, so work that finishes late must release what it
 * made itself.
 */
#include "core/engine/adapter_engine.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/crypto/crypto.h"
#include "common/recovery/recovery_time.h"
#include "core/engine/policy_dir.h"
#include "core/engine/profile_settings.h"
#include "core/lifecycle/running_guard.h"
#include "core/lifecycle/scope_exit.h"
#include "core/log/logger.h"
#include "core/physnet/physical_protect.h"
#include "core/tunnel/device_seed.h"
#include "core/tunnel/family_health.h"
#include "core/tunnel/hybrid_policy.h"
#include "core/winpolicy/retry.h"
#include "core/wintunlog/tee.h"

namespace orvix::engine {
namespace {

using tolvan::tun::Session;

// A pump that stayed up this long starts its back-off afresh.
constexpr auto kPumpSettled = std::chrono::seconds(60);
// A tunnel alive without a carrier this long is restarted.
constexpr auto kStallRestart = std::chrono::seconds(60);
// Caps only the tunnel's restart delay; the pump's back-off in supervisePump uses RetryDelay
// uncapped.
constexpr auto kRestartCeiling = std::chrono::seconds(2);
// Up with carriers longer than this after its start: failures start afresh.
constexpr auto kUpBeforeReset = std::chrono::seconds(60);
constexpr auto kPoolSummaryEvery = std::chrono::seconds(60);

// Error::Wrap takes its message as the whole text, so the cause's text is joined on here: "orvix:
// start tunnel: " around "no tunnel" reads "orvix: start tunnel: no tunnel". The cause stays
// reachable for Is().
Error wrap(const std::string& prefix, const Error& cause) {
  return Error::Wrap(prefix + cause.message(), cause);
}

Error sysError(const std::string& prefix, int err) {
  return wrap(prefix, Error::New(std::strerror(err)));
}

// Overwrites in place and keeps the size. Other copies are untouched, so each holder of a seed
// copy clears its own.
void zero(std::vector<std::uint8_t>& bytes) {
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
}

}  // namespace

std::size_t adapterQueues() {
  if (const char* text = std::getenv("ORVIX_ADAPTER_QUEUES")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    // The whole text must be a number: "4x" stops at the x and, like an empty text or "0", falls
    // through to the default.
    if (end != text && *end == 0 && n >= 1 && n <= tolvan::tun::kMaxQueues) {
      return n;
    }
  }
  // A reader per processor up to four: each pump keeps one busy, and the
  // carriers and flows need the rest.
  const unsigned cpus = std::thread::hardware_concurrency();
  // Half the processors, held between 1 and 4: 4 processors give 2 queues, 16 give 4.
  // hardware_concurrency may return 0 when the count is unknown, which gives 1.
  return std::clamp<std::size_t>(cpus / 2, 1, 4);
}

EngineDeps ProductDeps() {
  EngineDeps deps;
  // The queue count is worked out when an adapter is created, not when these deps are made.
  deps.createAdapter = [](const std::string& name, tolvan::tun::TunResult& error) {
    return std::unique_ptr<tolvan::tun::Adapter>(tolvan::tun::LinuxAdapter::create(
        name, {.offload = true, .queues = adapterQueues()}, &error));
  };
  deps.startTunnel = [](tunnel::StartOperation& operation, const std::string& envelope,
                        const std::vector<std::uint8_t>& seed, const std::string& roots,
                        tunnel::PacketWriter& writer, tunnel::SocketProtector* protector) {
    return operation.Start(envelope, seed, roots, writer, protector);
  };
  deps.makeProtector = [](std::uint64_t luid) {
    return std::make_shared<physnet::physicalProtect>(luid);
  };
  deps.policyHome = policyDataHome;
  return deps;
}

// writer_ takes the raw pointer of the first session before the body moves that session into a
// shared_ptr. The object itself doesn't move, so the pointer holds as long as the first pump keeps
// its session. The pumps are only built here; run starts them.
AdapterEngine::AdapterEngine(Parts parts, EngineDeps deps)
    : deps_(std::move(deps)),
      settings_(std::move(parts.settings)),
      adapter_(std::move(parts.adapter)),
      envelope_(std::move(parts.envelope)),
      roots_(std::move(parts.roots)),
      features_(std::move(parts.features)),
      facts_(std::move(parts.facts)),
      seed_(std::move(parts.seed)),
      forceV1_(parts.forceV1),
      writer_(parts.readers.empty() ? nullptr : parts.readers[0].session.get()) {
  for (std::size_t q = 0; q < parts.readers.size(); ++q) {
    auto& reader = parts.readers[q];
    pumps_.push_back(
        makePump(std::shared_ptr<Session>(std::move(reader.session)), reader.pumpStop, q));
  }
  if (deps_.makeProtector) {
    protector_ = deps_.makeProtector(settings_.LUID);
  }
}

AdapterEngine::~AdapterEngine() {
  // Stop acts once, so this does nothing after an explicit Stop.
  Stop();
}

// Gives a pump its three callbacks: the loop, the wake-up and the release. They share ownership of
// the session, and the pump takes over the pumpStop descriptor, which the release closes. They
// also hold a plain `this`, so the pumps must be closed before the engine goes.
std::shared_ptr<PacketPump> AdapterEngine::makePump(std::shared_ptr<Session> session, int pumpStop,
                                                    std::size_t queue) {
  return NewPacketPump(
      [this, session, pumpStop, queue](const std::atomic<bool>& stop) {
        // Named, so that a profile of the process tells the pumps apart.
        const std::string name = "orvix pump " + std::to_string(queue);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        // An exception must not end the process (the app): it is a pump
        // failure like any other, which the supervisor restarts.
        try {
          pumpOutbound(stop, *session, pumpStop, queue);
        } catch (const std::exception& e) {
          taskThrew(Task::Pump, e.what());
        } catch (...) {
          taskThrew(Task::Pump, "unknown exception");
        }
      },
      [this, pumpStop] {
        // pumpOutbound never reads the eventfd, so after this write it stays readable. A wake-up
        // sent just before the pump enters poll is therefore not lost.
        const std::uint64_t one = 1;
        if (::write(pumpStop, &one, sizeof one) < 0) {
          setErr(sysError("orvix: wake packet pump: ", errno));
        }
      },
      [session, pumpStop] {
        session->end();
        ::close(pumpStop);
      });
}

// Expects a freshly built engine. When the tunnel can't start, the adapter and pumps are already
// released on return. The seed is copied because the start runs without mu_.
Error AdapterEngine::run(tunnel::StartOperation& operation) {
  std::vector<std::uint8_t> seed;
  {
    std::lock_guard lock(mu_);
    seed = seed_;
  }
  auto started = deps_.startTunnel(operation, envelope_, seed, roots_, writer_, protector_.get());
  zero(seed);
  // A start that reports success without a tunnel becomes an error here, so the code below may
  // dereference the tunnel.
  if (started.ok() && !started.value()) {
    started = Error::New("no tunnel");
  }
  if (!started.ok()) {
    teardown();
    return wrap("orvix: start tunnel: ", started.error());
  }
  const auto now = Clock::now();
  {
    std::lock_guard lock(mu_);
    tunnel_ = started.value();
    // The first tunnel gets number 1, which differs from the initial outagesTunnel_ of 0, so
    // journalHealth begins a new outage count for it.
    ++tunnelNumber_;
    upSince_ = now;
    pumpUpSince_ = now;
  }
  connected_.store(true);
  deps_.journal->Record("carrier ready, protocol " + started.value()->ProtocolName());
  std::vector<std::shared_ptr<PacketPump>> pumps;
  {
    std::lock_guard lock(mu_);
    pumps = pumps_;
  }
  bool pumping = !pumps.empty();
  for (const auto& pump : pumps) {
    // After one pump refuses to start, the rest aren't tried. A Stop that came in meanwhile has
    // emptied pumps_ or closed the pumps, and both cases end in the error below.
    pumping = pumping && pump->Start();
  }
  if (!pumping) {
    Stop();
    return Error::New("orvix: packet pump already closed");
  }
  supervisor_ = std::thread([this] { supervise(); });
  return Error();
}

// Fills the batch until it holds 64 packets or the adapter has no more, and sleeps only with an
// empty batch. With 100 packets waiting and full reads, it sends 64 at once, reads the other 36,
// gets nothing on the next read, sends the 36, finds nothing again and then polls.
void AdapterEngine::pumpOutbound(const std::atomic<bool>& stop, Session& session, int pumpStop,
                                 std::size_t queue) {
  // One reusable batch, read straight from the adapter, with its word on
  // which checksums the offload already vouches for.
  tolvan::tun::PacketBatch batch;
  while (!stop.load()) {
    // Asks only for the room left: with 40 packets held, at most 24 more.
    const std::size_t n = session.receiveBatch(batch, kOutboundBatch - batch.size());
    if (batch.size() == kOutboundBatch) {
      flush(batch, queue);
    }
    if (n > 0) {
      continue;
    }
    // A read of zero packets can mean an empty queue or a failure; only receiveError tells them
    // apart.
    if (auto failed = session.receiveError(); !failed.ok()) {
      pumpFailed(Error::New(failed.message));
      return;
    }
    if (!batch.empty()) {
      flush(batch, queue);
      // Reads again before waiting, since packets may have come in during the send.
      continue;
    }
    if (stop.load()) {
      return;
    }
    const int ready = session.readWaitEvent();
    if (ready < 0) {
      pumpFailed(Error::New("orvix: wait for packet: the adapter session has no read-wait event"));
      return;
    }
    // No time-out: a packet or the stop wakes the pump, so an idle tunnel
    // costs no wake-ups.
    pollfd fds[2] = {{pumpStop, POLLIN, 0}, {ready, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      // A signal only interrupts the wait; the loop's head checks `stop` again.
      if (errno == EINTR) {
        continue;
      }
      pumpFailed(sysError("orvix: wait for packet: ", errno));
      return;
    }
    // A descriptor in error polls ready for ever without a packet to read:
    // waiting on it again would spin.
    if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[1].revents & POLLIN) == 0 &&
        !stop.load() && session.receiveBatch(batch, kOutboundBatch) == 0 &&
        session.receiveError().ok()) {
      // Reached when one more read gave neither a packet nor an error. Packets found by that read
      // stay in the batch for the next round.
      pumpFailed(Error::New("orvix: wait for packet: the adapter's descriptor failed"));
      return;
    }
  }
}

// Without a current tunnel the packets are dropped. The batch is cleared in every case, because a
// batch left full would make the pump ask for zero packets from then on.
void AdapterEngine::flush(tolvan::tun::PacketBatch& batch, std::size_t queue) {
  if (!batch.empty()) {
    if (auto tunnel = currentTunnel()) {
      Error error =
          queue == 0 ? tunnel->WriteAdapterBatch(batch) : tunnel->WriteQueueBatch(queue, batch);
      // A write error from a dead tunnel isn't recorded here: restartTunnel takes that tunnel's
      // own LastError instead.
      if (error && tunnel->Alive()) {
        setErr(error);
      }
    }
  }
  batch.clear();
}

// Only marks the pump as down; supervisePump does the restart. Clearing settled_ brings the
// supervisor back to its short interval from its next wait on. After a stop nothing is recorded,
// since pumps are then expected to end.
void AdapterEngine::pumpFailed(Error error) {
  const bool recorded = lifecycle::WhileRunning(mu_, stopped_, [&] {
    lastErr_ = error;
    pumpDown_ = true;
    settled_ = false;
    connected_.store(false);
  });
  if (recorded) {
    deps_.journal->Record("packet pump stopped: " + error.message());
  }
}

// Runs inside catch handlers on the pump and supervisor threads, where an escaping exception would
// end the process. Building the text allocates and can itself throw, hence the outer try.
void AdapterEngine::taskThrew(Task task, const char* what) noexcept {
  try {
    const char* name = task == Task::Pump ? "packet pump" : "supervisor";
    Error error = Error::New("orvix: " + std::string(name) + ": " + what);
    if (task == Task::Pump) {
      pumpFailed(error);
    } else {
      setErr(error);
      deps_.journal->Record(error.message());
    }
  } catch (...) {
    // Out of memory: the pump stays marked down if it got that far, and the
    // next tick tries again.
  }
}

// Replaces the sessions and pumps of all queues, even if only one pump failed. A stop in the
// meantime returns "no error" as well; supervisePump notices the stop through its own WhileRunning
// check.
Error AdapterEngine::restartPump() {
  // The adapter is read under the lock: the stop's teardown takes it away.
  Result<std::vector<QueueReader>> opened =
      Error::New("orvix: start wintun session: adapter is closed");
  const bool running = lifecycle::WhileRunning(mu_, stopped_, [&] {
    if (adapter_) {
      opened = openQueueReaders(*adapter_);
    }
  });
  if (!running) {
    return Error();
  }
  if (!opened.ok()) {
    return opened.error();
  }
  std::vector<std::shared_ptr<PacketPump>> pumps;
  std::shared_ptr<Session> first;
  for (std::size_t q = 0; q < opened.value().size(); ++q) {
    auto& reader = opened.value()[q];
    std::shared_ptr<Session> shared(std::move(reader.session));
    if (q == 0) {
      first = shared;
    }
    pumps.push_back(makePump(shared, reader.pumpStop, q));
  }
  std::vector<std::shared_ptr<PacketPump>> former;
  const bool installed = lifecycle::WhileRunning(mu_, stopped_, [&] {
    // The writer holds a plain pointer to a session. It is switched in the same locked step that
    // takes out the old pumps, and before they are closed, so it never points to a session that
    // their release has ended.
    writer_.setSession(first.get());
    former = std::move(pumps_);
    pumps_ = pumps;
  });
  if (!installed) {
    // The stop's teardown could not see these pumps, so they are closed here, which also ends
    // their sessions and closes their eventfds.
    for (const auto& pump : pumps) {
      pump->Close();
    }
    return Error();
  }
  // Closed without mu_, because a pump on its way out may itself need the lock in flush or
  // pumpFailed.
  for (const auto& pump : former) {
    pump->Close();
  }
  for (const auto& pump : pumps) {
    if (!pump->Start()) {
      return Error::New("orvix: packet pump already closed");
    }
  }
  return Error();
}

void AdapterEngine::superviseOnce(Clock::time_point now) {
  // The pump comes first, so that superviseTunnel works out settled_ from the new pumpDown_.
  supervisePump(now);
  superviseTunnel(now);
}

void AdapterEngine::supervisePump(Clock::time_point now) {
  bool due = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      return;
    }
    if (pumpDown_) {
      // The first failure after a long run is due at once, since pumpRetryAt_ then lies in the
      // past.
      due = now >= pumpRetryAt_;
    } else if (pumpAttempts_ > 0 && now - pumpUpSince_ > kPumpSettled) {
      pumpAttempts_ = 0;
    }
  }
  if (!due) {
    return;
  }
  Error error = restartPump();
  // Read before the locked step below: currentTunnel takes mu_ itself, and a std::mutex can't be
  // locked twice by one thread.
  auto tunnel = currentTunnel();
  const bool restarted = lifecycle::WhileRunning(mu_, stopped_, [&] {
    // Successful restarts count too. Together with the pumpRetryAt_ set on success below, this
    // makes a pump that keeps failing right after its restart wait longer as RetryDelay grows,
    // until it has stayed up for more than kPumpSettled.
    ++pumpAttempts_;
    if (error) {
      lastErr_ = error;
      pumpRetryAt_ = now + winpolicy::RetryDelay(pumpAttempts_);
      return;
    }
    pumpDown_ = false;
    pumpUpSince_ = now;
    pumpRetryAt_ = now + winpolicy::RetryDelay(pumpAttempts_);
    connected_.store(tunnel && tunnel->Alive());
  });
  if (restarted) {
    deps_.journal->Record(error ? "packet pump restart failed: " + error.message()
                                : std::string("packet pump restarted"));
  }
}

// Sorts the tunnel into three cases. Alive with carriers: refresh the state and leave. Alive
// without carriers: wait for both the stall limit and the back-off. Dead or absent: wait for the
// back-off only. What remains goes to restartTunnel.
void AdapterEngine::superviseTunnel(Clock::time_point now) {
  if (!lifecycle::WhileRunning(mu_, stopped_, [] {})) {
    return;
  }
  auto tunnel = currentTunnel();
  const bool alive = tunnel && tunnel->Alive();
  // Must run before settled_ is set below, which reads the healthJournaled_ that this call
  // updates.
  if (alive) journalHealth(*tunnel);
  if (alive && tunnel->Carriers() > 0) {
    const bool running = lifecycle::WhileRunning(mu_, stopped_, [&] {
      connected_.store(true);
      settled_ = healthJournaled_.empty() && !pumpDown_;
      downSince_ = {};
      // The failure count outlives a restart and falls to zero only after a minute up, so a tunnel
      // that comes up and soon dies doesn't reset its back-off.
      if (upSince_ != Clock::time_point{} && now - upSince_ > kUpBeforeReset) {
        attempt_ = 0;
      }
    });
    if (running) {
      journalPool(*tunnel, now);
    }
    return;
  }
  connected_.store(false);
  {
    std::lock_guard lock(mu_);
    settled_ = false;
    if (alive) {
      // The stall is timed from the first look that finds no carrier, not from the moment the last
      // one went.
      if (downSince_ == Clock::time_point{}) {
        downSince_ = now;
      }
      if (now - downSince_ < recoveryTime(kStallRestart) || now < retryAt_) {
        return;
      }
    } else if (now < retryAt_) {
      return;
    }
  }
  restartTunnel(std::move(tunnel), now);
}

// Stops the former tunnel, starts a new one without holding mu_, and installs it only if the
// engine still runs. `former` is null after an earlier failed restart.
void AdapterEngine::restartTunnel(std::shared_ptr<tunnel::Tunnel> former, Clock::time_point now) {
  if (former) {
    // Saved before the new start, whose own failure may then replace it as the last error.
    if (std::string text = former->LastError(); !text.empty()) {
      setErr(Error::New(text));
    }
    former->Stop();
  }
  auto next = nextStart();
  auto operation = tunnel::NewStartOperation();
  operation->SetFeatures(next.features);
  std::shared_ptr<RestartBinder> binder;
  {
    std::lock_guard lock(mu_);
    // The same binder gets both PrepareRestart and RestartStarted, even if SetRestartBinder
    // changes binder_ during the start.
    binder = binder_;
  }
  if (binder) {
    binder->PrepareRestart(*operation, next.envelope);
  }
  auto lease = lifecycle::NewRestartAttempt([operation] { operation->Cancel(); });
  // Publishing the lease lets Stop find a start that is still blocking, cancel it and wait for it.
  // If the stop came first, nobody would cancel this operation later, so that happens here.
  if (!lifecycle::WhileRunning(mu_, stopped_, [&] { restart_ = lease; })) {
    operation->Cancel();
    zero(next.seed);
    return;
  }
  // Runs on each way out from here, exceptions included. Stop waits on the lease before its
  // teardown, so Finish has to come after the last use of writer_ and protector_ by the start.
  lifecycle::ScopeExit release([&] {
    {
      std::lock_guard lock(mu_);
      if (restart_ == lease) {
        restart_.reset();
      }
    }
    lease->Finish();
  });

  tunnel::SetForceOrvix1(next.forceV1);
  auto started = deps_.startTunnel(*operation, next.envelope, next.seed, next.roots, writer_,
                                   protector_.get());
  zero(next.seed);
  std::shared_ptr<tunnel::Tunnel> fresh = started.ok() ? started.value() : nullptr;
  // A tunnel that came up but is already dead counts as a failed start. It must still be stopped,
  // and it may have no error to journal.
  if (!fresh || !fresh->Alive()) {
    if (fresh) {
      fresh->Stop();
    }
    if (started.error()) {
      deps_.journal->Record("restart failed: " + DescribeError(started.error()));
    }
    lifecycle::WhileRunning(mu_, stopped_, [&] {
      if (started.error()) {
        lastErr_ = started.error();
      }
      // `now` is the time of the tick that began this attempt. If RetryDelay gives 8 s, the next
      // start is due 2 s after that tick, and after a start that itself took longer than 2 s it is
      // due at the next tick.
      ++attempt_;
      // The user still wants the tunnel: the next start comes within a few
      // seconds however long the outage, so that the node's return is
      // seen soon.
      retryAt_ = now + std::min<Clock::duration>(winpolicy::RetryDelay(attempt_), kRestartCeiling);
      tunnel_.reset();
    });
    return;
  }

  std::string routes;
  {
    std::lock_guard lock(mu_);
    routes = appRoutes_;
  }
  // The held routes are offered before tunnel_ is set, so the pumps send nothing to the new tunnel
  // until then.
  applyAppRoutes(*fresh, routes);
  const int carriers = fresh->Carriers();
  const bool installed = lifecycle::WhileRunning(mu_, stopped_, [&] {
    tunnel_ = fresh;
    ++tunnelNumber_;
    // An empty poolAt_ makes the next tick with carriers journal the pool at once. An empty
    // retryAt_ lets a later death be answered without delay.
    poolAt_ = {};
    upSince_ = now;
    downSince_ = {};
    retryAt_ = {};
    connected_.store(carriers > 0);
  });
  // The stop saw only the former tunnel, so this one has to be stopped here.
  if (!installed) {
    fresh->Stop();
    return;
  }
  if (binder) {
    binder->RestartStarted(*operation);
  }
  deps_.journal->Record("carrier ready, protocol " + fresh->ProtocolName());
}

// Takes all inputs in one locked step, so a restart never mixes an old envelope with renewed
// roots. Changes made during a start count from the next one.
AdapterEngine::startInputs AdapterEngine::nextStart() const {
  std::lock_guard lock(mu_);
  return {envelope_, roots_, features_, forceV1_, seed_};
}

void AdapterEngine::applyAppRoutes(tunnel::Tunnel& tunnel, const std::string& routes) {
  if (routes.empty()) {
    return;
  }
  // A refusal doesn't fail the restart. appRoutes_ is kept, so the next new tunnel is offered the
  // same routes.
  if (auto installed = tunnel.SetAppRoutes(routes); installed.error()) {
    deps_.journal->Record("app routes: " + installed.error().message());
  }
}

void AdapterEngine::journalPool(tunnel::Tunnel& tunnel, Clock::time_point now) {
  {
    std::lock_guard lock(mu_);
    if (poolAt_ != Clock::time_point{} && now - poolAt_ < kPoolSummaryEvery) {
      return;
    }
    // Claimed before the tunnel is asked, so the interval runs from this tick. With 3 carriers, an
    // empty status and 5 drops, the line below reads "carriers 3, dropped 5".
    poolAt_ = now;
  }
  const std::string status = tunnel.CarrierStatus();
  deps_.journal->Record("carriers " + std::to_string(tunnel.Carriers()) +
                        (status.empty() ? "" : " pool " + status) + ", dropped " +
                        std::to_string(tunnel.LinkDrops()));
}

namespace {

// Why a running tunnel carries no flow: "down, …" without a carrier,
// "degraded: …" while its flows fail; empty while it carries them.
std::string tunnelHealth(const tunnel::Tunnel& tunnel) {
  // A missing carrier outranks the flow health, which is then not asked for.
  if (tunnel.Carriers() == 0) {
    std::string text = "down, no carrier up";
    if (const std::string status = tunnel.CarrierStatus(); !status.empty())
      text += ": pool " + status;
    return text;
  }
  if (const std::string health = tunnel.Health(); !health.empty()) return "degraded: " + health;
  return {};
}

}  // namespace

void AdapterEngine::journalHealth(const tunnel::Tunnel& tunnel) {
  const std::string text = tunnelHealth(tunnel);
  // Cuts the text at its first comma or colon: "down, no carrier up: pool x" gives "down",
  // "degraded: y" gives "degraded", and an empty text stays empty. A change in the details alone
  // is therefore not journalled.
  const std::string state = text.substr(0, text.find_first_of(",:"));
  const tunnel::CarrierOutages outages = tunnel.Outages();
  std::string missed;
  {
    std::lock_guard lock(mu_);
    // Outage counts belong to one tunnel, so a new tunnel number starts the comparison from zero.
    if (outagesTunnel_ != tunnelNumber_) {
      outagesTunnel_ = tunnelNumber_;
      outagesSeen_ = 0;
    }
    // Every carrier went and came back between two ticks: the status may
    // have said so, and the journal says it too, and that it ended.
    if (outages.count > outagesSeen_ && state != "down" && healthJournaled_ != "down") {
      // Setting healthJournaled_ to "down" makes the comparison below see a change as well. If the
      // count rose from 2 to 3 while flows were fine before and after, the journal gets this line
      // and then "tunnel carries flows again".
      missed = "tunnel down, no carrier up";
      if (!outages.status.empty()) missed += ": pool " + outages.status;
      healthJournaled_ = "down";
    }
    // Updated even when the state hasn't changed, so an outage already journalled as "down" isn't
    // reported later as a missed one.
    outagesSeen_ = outages.count;
    if (state == healthJournaled_) return;
    healthJournaled_ = state;
  }
  if (!missed.empty()) deps_.journal->Record(missed);
  deps_.journal->Record(text.empty() ? std::string("tunnel carries flows again")
                                     : "tunnel " + text);
}

// Holds mu_ except while waiting and during a tick, since superviseOnce locks it itself. An
// exception costs only its own tick.
void AdapterEngine::supervise() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    // With the default of one second, a settled tunnel is looked at every 3 s. The predicate below
    // lets a stop end the wait early.
    const auto every = settled_ ? 3 * deps_.superviseEvery : deps_.superviseEvery;
    doneSignal_.wait_for(lock, every, [&] { return stopped_; });
    if (stopped_) {
      return;
    }
    lock.unlock();
    try {
      superviseOnce(Clock::now());
    } catch (const std::exception& e) {
      taskThrew(Task::Supervisor, e.what());
    } catch (...) {
      taskThrew(Task::Supervisor, "unknown exception");
    }
    lock.lock();
  }
}

// A second caller blocks in call_once until the first has finished, so the engine is fully
// released when any call returns.
void AdapterEngine::Stop() {
  std::call_once(stopOnce_, [this] {
    std::shared_ptr<tunnel::Tunnel> tunnel;
    std::shared_ptr<lifecycle::RestartAttempt> lease;
    lifecycle::CloseRunning(mu_, stopped_, [&] {
      tunnel = std::move(tunnel_);
      tunnel_.reset();
      // Copied, not moved: the restart's own cleanup still compares restart_ with its lease.
      lease = restart_;
      connected_.store(false);
    });
    doneSignal_.notify_all();
    if (lease) {
      // Cancelled before the Wait below, which could otherwise last as long as the start does.
      lease->Cancel();
    }
    if (tunnel) {
      tunnel->Stop();
    }
    if (lease) {
      lease->Wait();
    }
    if (supervisor_.joinable()) {
      if (supervisor_.get_id() == std::this_thread::get_id()) {
        supervisor_.detach();
      } else {
        supervisor_.join();
      }
    }
    teardown();
    std::lock_guard lock(mu_);
    // Comes last, when the restart has been waited for and no start can still be copying the seed.
    zero(seed_);
  });
}

// The writer closes first because it points into the first pump's session. The members are moved
// out under the lock, so a second call, such as Stop after a failed run, finds no pumps and no
// adapter to close.
void AdapterEngine::teardown() {
  writer_.close();
  std::vector<std::shared_ptr<PacketPump>> pumps;
  std::unique_ptr<tolvan::tun::Adapter> adapter;
  {
    std::lock_guard lock(mu_);
    pumps = std::move(pumps_);
    pumps_.clear();
  }
  for (const auto& pump : pumps) {
    pump->Close();
  }
  {
    std::lock_guard lock(mu_);
    // Taken only after the pumps have closed, so no pump still reads from the adapter when it
    // closes.
    adapter = std::move(adapter_);
    adapter_.reset();
  }
  if (adapter) {
    adapter->close();
  }
}

// 0 is stopped, 1 is running but not connected, 2 is carrying.
int AdapterEngine::State() const {
  std::shared_ptr<tunnel::Tunnel> tunnel;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      return 0;
    }
    if (!connected_.load() || pumpDown_) {
      return 1;
    }
    tunnel = tunnel_;
  }
  // Between the supervisor's looks the tunnel may have lost its carriers.
  return tunnel && tunnel->Carriers() > 0 ? 2 : 1;
}

// Health problems of a live tunnel come first, then a node fault, then the stored error.
Error AdapterEngine::LastError() const {
  std::shared_ptr<tunnel::Tunnel> tunnel;
  Error last;
  {
    std::lock_guard lock(mu_);
    tunnel = tunnel_;
    last = lastErr_;
  }
  // A running tunnel whose carriers all died, or whose flows all fail, says
  // so, and why, until it carries flows again: "running" alone would hide
  // that nothing gets through.
  if (tunnel && tunnel->Alive()) {
    if (std::string text = tunnelHealth(*tunnel); !text.empty()) {
      if (const std::string fault = tunnel->PeerFault(); !fault.empty())
        text += "; node fault: " + fault;
      // `last` isn't part of the text but stays reachable through Is().
      return Error::Wrap("ORVIX tunnel " + text, last);
    }
  }
  // A node that broke the protocol is named while the tunnel goes on
  // around it: "running" alone would hide why carriers or sessions went.
  if (tunnel && tunnel->Alive())
    if (std::string fault = tunnel->PeerFault(); !fault.empty())
      return Error::New("ORVIX node fault: " + fault);
  return last;
}

// Takes mu_, so code that already holds it, such as the WhileRunning bodies, assigns lastErr_
// directly.
void AdapterEngine::setErr(Error error) {
  std::lock_guard lock(mu_);
  lastErr_ = std::move(error);
}

// The returned pointer keeps the tunnel object alive without the lock, though another thread may
// stop that tunnel meanwhile.
std::shared_ptr<tunnel::Tunnel> AdapterEngine::currentTunnel() const {
  std::lock_guard lock(mu_);
  return tunnel_;
}

std::string AdapterEngine::QualityMetrics() const {
  std::shared_ptr<tunnel::Tunnel> tunnel;
  std::uint64_t number = 0;
  bool stopped = false;
  {
    std::lock_guard lock(mu_);
    // Tunnel and number are read in one locked step, so that the generation belongs to this
    // tunnel.
    tunnel = tunnel_;
    number = tunnelNumber_;
    stopped = stopped_;
  }
  // Between two starts of a running engine there is no tunnel, but the
  // engine dials its node again within seconds: the window must not take
  // that for a core that stopped.
  if (!tunnel && !stopped) return R"({"live":false,"redialling":true})";
  return quality::Reply(tunnel.get(), tunnel ? quality::Generation(number) : std::string());
}

void AdapterEngine::SetRestartBinder(std::shared_ptr<RestartBinder> binder) {
  std::lock_guard lock(mu_);
  binder_ = std::move(binder);
}

// Replaces envelope, roots and facts together or not at all. The running tunnel isn't touched;
// they serve the next restart.
Error AdapterEngine::Renew(const std::string& envelope, const std::string& roots) {
  auto next = profileFacts(envelope, roots);
  if (next.error()) {
    return next.error();
  }
  std::lock_guard lock(mu_);
  if (!winpolicy::CanReplace(facts_, next.value(), std::chrono::system_clock::now())) {
    return Error::New("orvix: renewed profile does not match the running tunnel");
  }
  envelope_ = envelope;
  roots_ = roots;
  facts_ = std::move(next.value());
  // Drops the back-off, so that a dead tunnel is restarted with the new profile at the next tick.
  attempt_ = 0;
  retryAt_ = {};
  return Error();
}

// Only stored; a running tunnel keeps what it started with until its next restart.
void AdapterEngine::SetFeatures(const std::string& features, bool forceV1) {
  std::lock_guard lock(mu_);
  features_ = features;
  forceV1_ = forceV1;
}

Result<std::string> AdapterEngine::SetAppRoutes(const std::string& routes) {
  if (auto tunnel = currentTunnel()) {
    auto installed = tunnel->SetAppRoutes(routes);
    if (installed.error()) {
      // Refused routes aren't stored, so a restart goes on using the former ones.
      return installed;
    }
    std::lock_guard lock(mu_);
    appRoutes_ = routes;
    return installed;
  }
  std::lock_guard lock(mu_);
  // Stored without a check. If the next tunnel refuses them, only the journal tells.
  appRoutes_ = routes;
  return Result<std::string>::Ok("stored (no tunnel yet)");
}

std::string AdapterEngine::AppRoutesStatus() const {
  if (auto tunnel = currentTunnel()) {
    return tunnel->AppRoutesStatus();
  }
  return "off";
}

namespace {

// Does the checks that need no adapter first, so that bad input leaves nothing to undo. Until the
// engine exists, each failure after decoding must clear parts.seed itself; after that, Stop does
// it.
Result<std::shared_ptr<AdapterEngine>> startEngineSteps(
    tunnel::StartOperation& operation, const std::string& envelope, const std::string& seedB64,
    const std::string& roots, const std::string& adapterName, const std::string& features,
    bool forceV1, const EngineDeps& deps) {
  using R = Result<std::shared_ptr<AdapterEngine>>;
  operation.SetFeatures(features);
  tunnel::SetForceOrvix1(forceV1);

  if (const std::string home = deps.policyHome ? deps.policyHome() : ""; !home.empty()) {
    auto folder = ensurePolicyDir(home);
    if (folder.ok()) {
      tunnel::SetHybridPolicyDir(folder.value());
    } else {
      log::Print(folder.error().message());  // the start goes on without it
    }
  }

  auto seed = protocol::DecodeBase64Strict(seedB64);
  if (!seed) {
    return R::Fail(wrap("orvix: device seed is not base64: ", seed.error()));
  }
  AdapterEngine::Parts parts;
  parts.seed = std::move(seed).value();
  // The tunnel start would refuse it too, but only after the adapter exists.
  if (parts.seed.size() != tunnel::kDeviceSeedSize) {
    zero(parts.seed);
    return R::Fail(wrap("orvix: start tunnel: ", tunnel::ErrLocalKeyUnavailable()));
  }

  auto settings = profileSettings(envelope, roots);
  if (settings.error()) {
    zero(parts.seed);
    return R::Fail(settings.error());
  }
  auto facts = profileFacts(envelope, roots);
  if (facts.error()) {
    zero(parts.seed);
    return R::Fail(facts.error());
  }
  // The last look for a cancelled start before the adapter is created.
  if (operation.context().Done()) {
    zero(parts.seed);
    return R::Fail(operation.context().Err());
  }

  const std::string name = adapterName.empty() ? kDefaultAdapterName : adapterName;
  // Our own adapter is never a path to the world, whatever its name.
  tunnel::setOwnAdapterInterface(tolvan::tun::interfaceName(name));
  tolvan::tun::TunResult created;
  // The captured summary is used only when creation fails, to explain the error.
  auto [summary, createError] = wintunlog::Install().Capture([&] {
    parts.adapter = deps.createAdapter(name, created);
    if (parts.adapter) {
      return Error();
    }
    return Error::New(created.message.empty() ? "adapter not created" : created.message);
  });
  if (createError) {
    zero(parts.seed);
    if (!summary.empty()) {
      deps.journal->Record("wintun: " + summary);
      return R::Fail(Error::Wrap(
          "orvix: create wintun adapter: " + createError.message() + " (wintun: " + summary + ")",
          createError));
    }
    return R::Fail(wrap("orvix: create wintun adapter: ", createError));
  }
  // The index exists only once the adapter does. It must be set before the engine is built, as the
  // constructor passes it to makeProtector.
  settings.value().LUID = parts.adapter->index();

  auto readers = openQueueReaders(*parts.adapter);
  if (!readers.ok()) {
    // No engine owns the adapter yet, so it is closed here.
    parts.adapter->close();
    zero(parts.seed);
    return R::Fail(readers.error());
  }
  parts.readers = std::move(readers.value());

  parts.settings = std::move(settings.value());
  parts.envelope = envelope;
  parts.roots = roots;
  parts.features = features;
  parts.facts = std::move(facts.value());
  parts.forceV1 = forceV1;
  auto engine = std::make_shared<AdapterEngine>(std::move(parts), deps);
  if (Error error = engine->run(operation)) {
    // run may already have released the adapter, but Stop is still needed to mark the engine
    // stopped and clear its seed.
    engine->Stop();
    return R::Fail(error);
  }
  return R::Ok(engine);
}

}  // namespace

Result<std::vector<AdapterEngine::QueueReader>> openQueueReaders(tolvan::tun::Adapter& adapter) {
  using R = Result<std::vector<AdapterEngine::QueueReader>>;
  std::vector<AdapterEngine::QueueReader> readers;
  // Undoes the queues opened so far: if queue 2 fails, sessions 0 and 1 end and their eventfds
  // close.
  auto fail = [&](Error error) {
    for (auto& reader : readers) {
      reader.session->end();
      ::close(reader.pumpStop);
    }
    return R::Fail(std::move(error));
  };
  // An adapter that reports no queues still gets one session, since the engine needs a first
  // reader.
  const std::size_t queues = std::max<std::size_t>(adapter.queues(), 1);
  for (std::size_t q = 0; q < queues; ++q) {
    auto session = adapter.startQueueSession(q);
    if (!session) {
      return fail(wrap("orvix: start wintun session: ", Error::New("adapter is closed")));
    }
    const int pumpStop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (pumpStop < 0) {
      // Saved first, as ending the session may change errno. This session isn't in `readers` yet,
      // so `fail` would miss it.
      const int err = errno;
      session->end();
      return fail(sysError("orvix: create pump stop event: ", err));
    }
    readers.push_back({std::move(session), pumpStop});
  }
  return R::Ok(std::move(readers));
}

Result<std::shared_ptr<AdapterEngine>> startEngine(
    tunnel::StartOperation& operation, const std::string& envelope, const std::string& seedB64,
    const std::string& roots, const std::string& adapterName, const std::string& features,
    bool forceV1, const EngineDeps& deps) {
  // Wrapped so that each failure return of the steps is journalled in one place.
  auto started =
      startEngineSteps(operation, envelope, seedB64, roots, adapterName, features, forceV1, deps);
  if (started.error()) {
    deps.journal->Record("start failed: " + DescribeError(started.error()));
  }
  return started;
}

}  // namespace orvix::engine
