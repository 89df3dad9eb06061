// The assistant's VPN status read, its wait for a device state and its
// protocol switch, on a clock that moves only when nothing else is left to run.

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <map>

#include "app/features/assistant/qel_device_actions.h"

namespace tolvan::app {
namespace {

using namespace std::chrono_literals;
using models::Json;
using vpn::ConnectionStatus;
using vpn::VPNProtocolType;
using ms = std::chrono::milliseconds;

// Checks the time limits of the status read, the device wait and the protocol switch to the
// millisecond without waiting for real. A sleep on this clock becomes a timer in a map; run starts
// a task, lets Qt's event loop drain, then moves the time to the earliest timer and completes it,
// until the task is done. SwitchBed puts the same clock under fake steps of the switch, with
// answers and durations a test can set. Time moves nowhere else, so the final value of now is
// exact and can be compared.
struct VirtualClock {
  ms now{0};
  // Keyed by the due time, so begin() is the next to fire. A multimap, because two sleeps may end
  // at the same moment; those fire in the order they were added.
  std::multimap<ms, std::shared_ptr<async::Completer<>>> timers;

  // The callbacks hold this object's address, so it has to outlive the clocks it hands out and the
  // tasks that use them.
  QelClock clock() {
    return {[this] { return now; },
            [this](ms wait) -> async::Task<void> {
              auto done = async::Completer<>::create();
              // The timer is entered before the coroutine suspends, or run would find nothing that
              // could wake it.
              timers.emplace(now + wait, done);
              co_await *done;
            }};
  }
  static void settle() {
    auto* dispatcher = QCoreApplication::eventDispatcher();
    // Handling one event may post another, so this repeats until a round has nothing to process.
    // The bound keeps a task that posts events forever from hanging the test.
    for (int i = 0; i < 10'000; ++i) {
      QCoreApplication::sendPostedEvents();
      if (!dispatcher->processEvents(QEventLoop::AllEvents)) break;
    }
  }
  // Runs the task to its end; time jumps to the next timer whenever all else is done.
  template <typename T>
  T run(async::Task<T> task) {
    std::optional<T> result;
    bool done = false;
    // The lambda captures nothing and takes its state as parameters, because a coroutine's frame
    // keeps its parameters but not the closure it was called on.
    auto driver = [](async::Task<T> t, std::optional<T>& out, bool& flag) -> async::Task<void> {
      out.emplace(co_await std::move(t));
      flag = true;
    };
    async::detach(driver(std::move(task), result, done));
    for (;;) {
      settle();
      if (done) break;
      // The event loop is idle and no sleep is open, so nothing can resume the task. This is
      // reported as a failure, where a real clock would hang.
      if (timers.empty()) {
        ADD_FAILURE() << "stuck with no timer left";
        break;
      }
      auto next = timers.begin();
      // The maximum keeps time from running backwards when a sleep was asked for with a negative
      // wait.
      now = std::max(now, next->first);
      // The completer is copied and its timer erased before it completes, since the code it
      // resumes may add timers of its own.
      auto completer = next->second;
      timers.erase(next);
      completer->complete();
    }
    return *result;
  }
  // A status read that takes `took` on this clock.
  QelReadStatus reader(ConnectionStatus status, ms took, int* reads = nullptr) {
    return [this, status, took, reads]() -> async::Task<ConnectionStatus> {
      // Counted when the read starts, so a read that is cut off by a time limit counts too.
      if (reads) ++*reads;
      auto wait = clock().sleep(took);
      co_await std::move(wait);
      co_return status;
    };
  }
};

bool always() { return true; }

TEST(QelDeviceState, StatusReadsGiveUpAfterThreeSeconds) {
  // A status without a text gives no value even when read at once. Of the slow reads, 2900 ms is
  // within the three seconds and 4000 ms is not.
  const struct {
    ConnectionStatus status;
    ms took;
    std::optional<std::string> text;
  } cases[] = {
      {ConnectionStatus::connected, 0ms, "connected"},
      {ConnectionStatus::connecting, 2900ms, "connecting"},
      {ConnectionStatus::disconnected, 10ms, "disconnected"},
      {ConnectionStatus::disconnecting, 0ms, std::nullopt},
      {ConnectionStatus::unknown, 0ms, std::nullopt},
      {ConnectionStatus::connected, 4000ms, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh clock for each case, so time and leftover timers do not carry over; the read given
    // up on may still have its timer open.
    VirtualClock vc;
    EXPECT_EQ(vc.run(readQelVpnStatus(vc.reader(c.status, c.took), vc.clock())), c.text)
        << vpn::valueName(c.status) << " after " << c.took.count();
  }
  VirtualClock vc;
  // An engine error is turned into a missing status and does not reach the caller.
  auto throws = []() -> async::Task<ConnectionStatus> {
    throw std::runtime_error("engine gone");
    co_return ConnectionStatus::connected;
  };
  EXPECT_EQ(vc.run(readQelVpnStatus(throws, vc.clock())), std::nullopt);
}

TEST(QelDeviceState, TheWaitEndsAfter15SecondsOr60Reads) {
  {  // Quick reads: 60 of them, 250 ms apart, none after the last.
    VirtualClock vc;
    int reads = 0;
    EXPECT_FALSE(vc.run(confirmQelDeviceState(ConnectionStatus::connected, always,
                                              vc.reader(ConnectionStatus::connecting, 0ms, &reads),
                                              60, 15s, vc.clock())));
    EXPECT_EQ(reads, 60);
    // Sixty reads have 59 gaps: 59 times 250 ms is 14,750 ms, so the reads run out before the 15
    // seconds do.
    EXPECT_EQ(vc.now, 59 * 250ms);
  }
  {  // Slow reads: the time runs out first.
    VirtualClock vc;
    int reads = 0;
    EXPECT_FALSE(vc.run(confirmQelDeviceState(ConnectionStatus::connected, always,
                                              vc.reader(ConnectionStatus::connecting, 1s, &reads),
                                              60, 15s, vc.clock())));
    // A read and its gap take 1250 ms, and 12 of them fill 15,000 ms exactly. A thirteenth would
    // have no time left.
    EXPECT_EQ(reads, 12);
    EXPECT_EQ(vc.now, 15s);
  }
  {  // The first read that shows the state ends the wait at once.
    VirtualClock vc;
    int reads = 0;
    EXPECT_TRUE(vc.run(confirmQelDeviceState(ConnectionStatus::disconnected, always,
                                             vc.reader(ConnectionStatus::disconnected, 0ms, &reads),
                                             60, 15s, vc.clock())));
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(vc.now, 0ms);
  }
}

TEST(QelDeviceState, AReadGetsOnlyTheTimeLeft) {
  // The second read starts with 2 s left: 1.9 s is in time, 2.1 s is not.
  for (const auto& [took, reached] : {std::pair{1900ms, true}, std::pair{2100ms, false}}) {
    VirtualClock vc;
    int reads = 0;
    QelReadStatus read = [&vc, &reads, took = took]() -> async::Task<ConnectionStatus> {
      const ms wait = ++reads == 1 ? 2750ms : took;
      auto sleeping = vc.clock().sleep(wait);
      co_await std::move(sleeping);
      co_return reads == 1 ? ConnectionStatus::connecting : ConnectionStatus::connected;
    };
    EXPECT_EQ(vc.run(confirmQelDeviceState(ConnectionStatus::connected, always, read, 60, 5s,
                                           vc.clock())),
              reached)
        << took.count();
    EXPECT_EQ(vc.now, reached ? 3s + took : 5s);
  }
}

TEST(QelDeviceState, AStaleWaiterStops) {
  VirtualClock vc;
  int reads = 0;
  bool current = true;
  auto read = [&]() -> async::Task<ConnectionStatus> {
    ++reads;
    // The read shows the wanted state, but the check has turned false by then. The wait must ask
    // the check again after each read, before it accepts the answer.
    current = false;  // the account changes while the VPN answers
    co_return ConnectionStatus::connected;
  };
  EXPECT_FALSE(vc.run(
      confirmQelDeviceState(ConnectionStatus::connected, [&] { return current; }, read, 60, 15s,
                            vc.clock())));
  EXPECT_EQ(reads, 1);
}

// --- the protocol switch

models::ActiveService service(const std::string& id) {
  // Just the id is set; it is all that the fake canUse looks at.
  models::ActiveServiceFields fields;
  fields.id = id;
  return models::ActiveService(fields);
}

// The steps of a protocol switch with fake parts. The defaults describe a switch that succeeds,
// and each test changes what it needs.
struct SwitchBed {
  VirtualClock vc;
  int switches = 0;
  int cancels = 0;
  int ownerships = 1;  // how many ownership tests the hook hands back
  bool switchAnswer = true;
  ms switchTakes = 1s;
  ms loadTakes = 0ms;
  // The status each read shows once the switch has been made.
  ConnectionStatus after = ConnectionStatus::connected;
  // Used when the parameters name no service.
  std::optional<std::string> selected = "7";
  // Leaves switchProtocol empty, as when nothing has provided a way to switch.
  bool noHook = false;
  // The pairs canUse accepts. OpenVPN is in none of them, which makes it known but unavailable.
  std::vector<std::pair<std::string, VPNProtocolType>> offered{{"7", VPNProtocolType::wireguard},
                                                               {"42", VPNProtocolType::wireguard}};

  std::optional<QelProtocolFailure> run(Json parameters) {
    QelSetProtocolSteps steps;
    steps.selectedServiceId = [this] { return selected; };
    steps.canUse = [this](const models::ActiveService& s, VPNProtocolType p) {
      return std::find(offered.begin(), offered.end(), std::pair{s.id, p}) != offered.end();
    };
    steps.originCurrent = always;
    steps.loadServices = [this]() -> async::Task<std::optional<std::vector<models::ActiveService>>> {
      auto wait = vc.clock().sleep(loadTakes);
      co_await std::move(wait);
      co_return std::vector<models::ActiveService>{service("7"), service("42")};
    };
    steps.parameters = std::move(parameters);
    steps.readStatus = [this](QelCheck) -> async::Task<ConnectionStatus> { co_return after; };
    if (!noHook)
      steps.switchProtocol = [this](models::ActiveService, VPNProtocolType, QelCheck,
                                    std::function<void(QelCheck)> owned,
                                    std::function<void(std::function<void()>)> pending)
          -> async::Task<bool> {
        // Counted on entry, so a switch that is refused or fails later is counted as well.
        ++switches;
        // The switch has to claim ownership exactly once: none and two both end as failed, even
        // with an answer of true.
        for (int i = 0; i < ownerships; ++i) owned(always);
        // Hands over the way to end the pending switch. The bed counts its use.
        pending([this] { ++cancels; });
        auto wait = vc.clock().sleep(switchTakes);
        co_await std::move(wait);
        co_return switchAnswer;
      };
    return vc.run(runQelSetProtocol(std::move(steps), vc.clock()));
  }
};

TEST(QelSetProtocol, OutcomesOfTheSwitch) {
  using F = QelProtocolFailure;
  const Json wireguard{{"protocol", "wireguard"}};
  // No outcome means success. The number of switches tells a failure found beforehand from one
  // that came after the switch had begun.
  const struct {
    const char* name;
    std::function<void(SwitchBed&)> setUp;
    Json parameters;
    std::optional<F> outcome;
    int switches;
  } cases[] = {
      {"switched and connected", {}, wireguard, std::nullopt, 1},
      {"a numeric service id", [](SwitchBed& b) { b.selected.reset(); },
       {{"protocol", "wireguard"}, {"service_id", 42}}, std::nullopt, 1},
      {"no such protocol", {}, {{"protocol", "pigeon"}}, F::unknownProtocol, 0},
      {"no service chosen", [](SwitchBed& b) { b.selected.reset(); }, wireguard, F::noService, 0},
      {"an unknown service", {}, {{"protocol", "wireguard"}, {"service_id", " 99 "}},
       F::noService, 0},
      {"not offered", {}, {{"protocol", "openvpn"}}, F::unavailable, 0},
      {"no home page", [](SwitchBed& b) { b.noHook = true; }, wireguard, F::failed, 0},
      {"refused", [](SwitchBed& b) { b.switchAnswer = false; }, wireguard, F::failed, 1},
      {"owned twice", [](SwitchBed& b) { b.ownerships = 2; }, wireguard, F::failed, 1},
      {"never owned", [](SwitchBed& b) { b.ownerships = 0; }, wireguard, F::failed, 1},
      {"never connects",
       [](SwitchBed& b) { b.after = ConnectionStatus::connecting; }, wireguard, F::failed, 1},
      {"the services come too late", [](SwitchBed& b) { b.loadTakes = 241s; }, wireguard,
       F::failed, 0},
      {"the switch outlasts the budget",
       [](SwitchBed& b) {
         // 200 s and 41 s make 241 s, the same total that is too long for loading alone. Loading
         // and switching share one budget, but here the switch has already started.
         b.loadTakes = 200s;
         b.switchTakes = 41s;
       },
       wireguard, F::failed, 1},
  };
  for (const auto& c : cases) {
    SwitchBed bed;
    // Cases that keep the defaults have an empty function here, and calling it would throw.
    if (c.setUp) c.setUp(bed);
    EXPECT_EQ(bed.run(c.parameters), c.outcome) << c.name;
    EXPECT_EQ(bed.switches, c.switches) << c.name;
    // A pending switch is ended whatever came of it.
    EXPECT_EQ(bed.cancels, c.switches) << c.name;
  }
}

TEST(QelSetProtocol, TheConnectionGetsThirtySecondsOnceSwitched) {
  SwitchBed bed;
  bed.after = ConnectionStatus::connecting;
  bed.switchTakes = 10s;
  EXPECT_EQ(bed.run({{"protocol", "wireguard"}}), QelProtocolFailure::failed);
  // The switch takes 10 s and the connection then gets its own 30 s, so the failure comes at 40 s.
  EXPECT_EQ(bed.vc.now, 40s);
}

TEST(QelSetProtocol, FailureNamesAndKeys) {
  EXPECT_EQ(toString(QelProtocolFailure::noService), "QelProtocolFailure.noService");
  EXPECT_EQ(qelProtocolFailureKey(QelProtocolFailure::noService), "qel_service_unavailable");
  // An unknown protocol and one that is not offered share a key, so the user sees the same text
  // for both, while the outcome still tells them apart.
  EXPECT_EQ(qelProtocolFailureKey(QelProtocolFailure::unknownProtocol), "qel_protocol_unavailable");
  EXPECT_EQ(qelProtocolFailureKey(QelProtocolFailure::unavailable), "qel_protocol_unavailable");
  EXPECT_EQ(qelProtocolFailureKey(QelProtocolFailure::failed), "qel_protocol_switch_failed");
}

}  // namespace
}  // namespace tolvan::app
