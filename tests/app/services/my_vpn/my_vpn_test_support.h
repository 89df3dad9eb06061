// Scripted engines, a hand-driven clock and a clean connection manager for
// the connection manager's tests.

#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <deque>
#include <map>

#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "platform/async/completer.h"
#include "tests/app/services/support/scoped_process_state.h"
#include "tests/app/services/vpn_protocol/protocol_fixtures.h"

namespace tolvan::app::testing {

using std::chrono::milliseconds;
using vpn::ConnectionStatus;
using vpn::ConnectResult;
using vpn::ConnectResultReason;
using vpn::VPNProtocolType;
using T = VPNProtocolType;
using vpn::fixtures::b64;
using vpn::fixtures::entry;
using vpn::fixtures::Json;
// Inside a fixture `Test` names the gtest base.
using Check = std::function<bool()>;

// Time stands still until every posted resumption has run; then the earliest
// timer fires. A wait of 15 s costs no real time.
class VirtualTime {
 public:
  // Moves only in `step`, to the deadline of the timer it fires, so a test that arms no timer
  // stays at 0.
  milliseconds now{0};
  // Keyed by absolute deadline. Timers sharing a deadline fire in the order they were armed,
  // because a multimap keeps equal keys in insertion order.
  std::multimap<milliseconds, std::function<void()>> timers;

  // Both callbacks hold `this`, so this object has to outlive every use of the clock they are
  // installed in.
  void install() {
    MyVPN::clock() = VpnClock{[this] { return now; },
                              [this](milliseconds delay, std::function<void()> fn) {
                                timers.emplace(now + delay, std::move(fn));
                              }};
  }
  // One pass is not enough: a coroutine resumed in one pass may post the next resumption, which a
  // later pass then delivers. The count is fixed, so settling also ends when events keep coming.
  static void settle() {
    for (int i = 0; i < 60; ++i) QCoreApplication::processEvents();
  }
  // Fires the earliest timer; false when none is left.
  bool step() {
    // Work already posted may still arm an earlier timer, so it runs before the earliest one is
    // picked.
    settle();
    if (timers.empty()) return false;
    auto it = timers.begin();
    // Time never runs backwards: with `now` at 5000, a timer armed with a delay of -100 has the
    // key 4900 and fires with `now` still at 5000.
    now = std::max(now, it->first);
    // The callback is taken out and its entry erased before it runs, since it may arm new timers
    // or drive the event loop itself.
    auto fn = std::move(it->second);
    timers.erase(it);
    fn();
    settle();
    return true;
  }
  template <typename T>
  T run(async::Task<T> task) {
    settle();
    while (!task.isReady()) {
      if (!step()) {
        // No timer is left, so only posted work could still finish the task. If that does not, the
        // throw fails the test instead of letting it spin forever.
        settle();
        if (!task.isReady()) throw std::runtime_error("the task waits for nothing that will come");
      }
    }
    return std::move(task).result();
  }
};

// One engine as every driver of its type sees it.
struct Engine {
  ConnectionStatus state = ConnectionStatus::disconnected;
  // Each status call made while this is set stays suspended; clearing it later helps only new
  // calls.
  bool silent = false;  // status never answers
  bool stops = true;    // disconnect brings the engine down
  int statusCalls = 0;
  int connectCalls = 0;
  int disconnectCalls = 0;
  std::vector<std::string> configs;
  std::vector<milliseconds> connectTimes;
  // Consumed from the front, one per connect, once its gate has opened. After the last one,
  // connects succeed again.
  std::deque<ConnectResult> results;  // empty: success
  // Set: the next connect waits for it; `onConnect` runs as the start is issued.
  std::shared_ptr<async::Completer<>> connectGate;
  std::function<void()> onConnect;
  std::shared_ptr<async::Completer<>> disconnectGate;
  std::function<void()> onDisconnect;
  // Keeps the completers of unanswered status calls referenced for as long as the engine lives.
  std::vector<std::shared_ptr<async::Completer<>>> hung;
};

// Holds no connection state of its own. Two drivers built over one `Engine` see the same tunnel,
// so one can stop what the other started.
class ScriptedDriver : public vpn::VPNProtocol {
 public:
  ScriptedDriver(VPNProtocolType type, std::shared_ptr<Engine> engine)
      : type_(type), engine_(std::move(engine)) {}
  VPNProtocolType type() const override { return type_; }
  async::Task<ConnectResult> connect(std::string config, std::vector<std::string>) override {
    return connect_(engine_, std::move(config));
  }
  async::Task<bool> disconnect() override { return disconnect_(engine_); }
  async::Task<ConnectionStatus> status() override { return status_(engine_); }

 private:
  // Static, with the engine passed by value: the coroutine frame owns its share, so the driver may
  // be released while a call is suspended at a gate.
  static async::Task<ConnectResult> connect_(std::shared_ptr<Engine> e, std::string config) {
    // Counted before the gate, so a test can tell a start that was issued and is held from one
    // that never reached the engine.
    ++e->connectCalls;
    e->configs.push_back(config);
    e->connectTimes.push_back(MyVPN::clock().now());
    // The hook is emptied before it is called: it runs once, and may install its successor for the
    // following connect.
    if (e->onConnect) std::exchange(e->onConnect, {})();
    // Taking the gate out of the engine makes it hold this connect alone; a second connect passes
    // unless a new gate is set.
    if (auto gate = std::exchange(e->connectGate, {})) co_await *gate;
    ConnectResult result = ConnectResult::success;
    if (!e->results.empty()) {
      result = e->results.front();
      e->results.pop_front();
    }
    // A failed result leaves the state as it was rather than forcing it to disconnected.
    if (result.isSuccess()) e->state = ConnectionStatus::connected;
    co_return result;
  }
  static async::Task<bool> disconnect_(std::shared_ptr<Engine> e) {
    ++e->disconnectCalls;
    if (e->onDisconnect) std::exchange(e->onDisconnect, {})();
    if (auto gate = std::exchange(e->disconnectGate, {})) co_await *gate;
    // With `stops` false the engine keeps its state and the call answers false, which plays a stop
    // that did not take effect.
    if (e->stops) e->state = ConnectionStatus::disconnected;
    co_return e->stops;
  }
  static async::Task<ConnectionStatus> status_(std::shared_ptr<Engine> e) {
    ++e->statusCalls;
    if (e->silent) {
      auto never = async::Completer<>::create();
      e->hung.push_back(never);
      co_await *never;
    }
    co_return e->state;
  }

  VPNProtocolType type_;
  std::shared_ptr<Engine> engine_;
};

// A fresh connection manager over scripted engines, in-memory preferences
// and virtual time.
class MyVPNTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The core's protocol is offered as on a machine whose core answered,
    // whatever an earlier case's probe marked.
    orvix::OrvixVPNProtocol::setNativeUnavailableForTesting(false);
    MyVPN::resetForTesting();
    services::MyAPI::resetForTesting();
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    time.install();
    MyVPN::driverFactory = [this](VPNProtocolType type) -> DriverPtr {
      // As the real factory: nothing for a type this platform cannot run.
      if (!vpn::VPNProtocolFactory::isProtocolSupportedOnCurrentPlatform(type)) return nullptr;
      // Every driver of a type gets that type's one engine, so what a test scripts on
      // `engine(type)` also governs drivers created later.
      auto driver = std::make_shared<ScriptedDriver>(type, engine(type));
      created.push_back(type);
      return driver;
    };
    MyVPN::traceObserver = [this](const QString& line) { traces.push_back(line.toStdString()); };
    MyVPN::neighbours().reportConnectAttempt =
        [this](ScopePtr, QString, int port, DriverPtr, Check, Check ownsAttempt, VPNProtocolType,
               ConnectResult result, std::string, milliseconds) {
          // The attempt is recorded, not sent. `ownsAttempt` is kept uncalled, so a test can ask
          // it at any later moment.
          reports.push_back({port, result, ownsAttempt});
        };
  }
  void TearDown() override {
    // Lets posted resumptions finish while the fixture members their callbacks refer to still
    // exist.
    VirtualTime::settle();
    MyVPN::resetForTesting();
    SharedPreferences::resetInstance();
  }

  // An access token whose owner is `owner`.
  static void signIn(const std::string& owner = "owner-1") {
    // The owner travels as the `client_id` claim in the middle one of three dot-separated parts,
    // encoded as unpadded base64url like a JWT payload. The outer parts are fillers.
    const QByteArray claims =
        QByteArray::fromStdString(vpn::fixtures::Json{{"client_id", owner}}.dump());
    services::MyAPI::accessToken =
        QStringLiteral("h.") +
        QString::fromLatin1(
            claims.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
        QStringLiteral(".s");
  }

  // Created on first use, so a test can script an engine before any driver of its type exists. The
  // reference is to the map's slot.
  std::shared_ptr<Engine>& engine(VPNProtocolType type) {
    auto& e = engines[type];
    if (!e) e = std::make_shared<Engine>();
    return e;
  }
  template <typename T>
  T run(async::Task<T> task) {
    return time.run(std::move(task));
  }
  bool traced(const std::string& line) const {
    return std::find(traces.begin(), traces.end(), line) != traces.end();
  }
  // Reads through `run`, so it settles posted work and may fire timers if the store does not
  // answer at once.
  std::optional<QString> pref(const std::string& key) {
    SharedPreferences* prefs = run(SharedPreferences::getInstance());
    return prefs->getString(key);
  }

  struct Report {
    int port;
    ConnectResult result;
    Check ownsAttempt;
  };

  tolvan::testing::ScopedEngineMarks marks;
  VirtualTime time;
  std::map<VPNProtocolType, std::shared_ptr<Engine>> engines;
  std::vector<VPNProtocolType> created;
  std::vector<std::string> traces;
  std::vector<Report> reports;
};

// Carries the configuration text itself, so a connect has it at hand, unlike a summary that lists
// only artefact kinds.
inline models::ActiveService wireGuardService(const std::string& id = "svc-1") {
  using vpn::fixtures::Json;
  return vpn::fixtures::service(Json{
      {"id", id},
      {"protocol_id", "wireguard"},
      {"protocols", Json::array({vpn::fixtures::entry(
                        "wireguard", {{"peer1_conf",
                                       vpn::fixtures::b64(vpn::fixtures::wireGuardConfig())}})})}});
}

// Has a different default id from the WireGuard service, so `activeServiceId` tells which of the
// two connects won.
inline models::ActiveService tolvanService(const std::string& id = "svc-2") {
  using vpn::fixtures::Json;
  return vpn::fixtures::service(
      Json{{"id", id},
           {"protocol_id", "tolvan"},
           {"protocols",
            Json::array({vpn::fixtures::entry(
                "tolvan", {{"peer2_conf", vpn::fixtures::b64(vpn::fixtures::tolvanConfig())}})})}});
}

}  // namespace tolvan::app::testing
