// The app's control operations over the connection manager with scripted
// engines: what a status reads, a raw profile's connect, and the status
// stream that tells each change once.

#include <QTemporaryDir>

#include "app/services/active_services_cache_service.h"
#include "app/services/cli_control_backend.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/my_vpn/my_vpn_test_support.h"

namespace tolvan::app::testing {
namespace {

using services::ActiveServicesCacheService;
using services::AppCliControlBackend;
using services::CliError;
using services::CliStatus;
using services::ManualStoreClock;

// The values here come back in the expected JSON: the id as "service", the location as
// "service_name" and "location", and the ipv4 as "endpoint".
models::ActiveService osloService() {
  return vpn::fixtures::service(Json{
      {"id", "svc-1"},
      {"location", "Oslo"},
      {"ipv4", "203.0.113.5"},
      {"protocol_id", "wireguard"},
      {"protocols", Json::array({entry(
                        "wireguard", {{"peer1_conf", b64(vpn::fixtures::wireGuardConfig())}})})}});
}

class CliBackendTunnel : public MyVPNTest {
 protected:
  void SetUp() override {
    MyVPNTest::SetUp();
    ActiveServicesCacheService::Options options;
    // The path is copied into the lambda, so the installed options hold no reference to this
    // fixture.
    options.supportFolder = [path = dir.path()] { return std::optional<QString>(path); };
    options.secureStore = std::make_shared<sys::MemorySecureStore>();
    ActiveServicesCacheService::install(options);
  }
  // Undoes SetUp in reverse: the backend goes first, while the cache and the base fixture it was
  // working with are still in place.
  void TearDown() override {
    backend.reset();
    ActiveServicesCacheService::install({});
    MyVPNTest::TearDown();
  }
  // Runs the task to its end and turns a CliError into "code: message". A task that succeeds gives
  // "no error", so a missing failure shows up as a plain text mismatch.
  std::string errorOf(async::Task<CliStatus> task) {
    try {
      (void)run(std::move(task));
      return "no error";
    } catch (const CliError& error) {
      return error.code() + ": " + error.message();
    }
  }

  QTemporaryDir dir;
  // Must stay declared before backend, whose initializer reads it. The test and the backend share
  // this clock, so advancing it here moves the backend's time as well.
  std::shared_ptr<ManualStoreClock> clock = std::make_shared<ManualStoreClock>(
      QDateTime::fromString("2026-12-28T09:00:00Z", Qt::ISODate));
  std::optional<AppCliControlBackend> backend{std::in_place, clock};
};

TEST_F(CliBackendTunnel, StatusReadsTheTunnelTheServiceAndTheLastFailure) {
  // The service is stored before any status is read; the status calls below name Oslo although no
  // connect ran in this test.
  run(ActiveServicesCacheService::instance().save({osloService()}));
  signIn();
  struct Case {
    const char* name;
    ConnectionStatus engine;
    std::optional<ConnectResult> last;
    const char* json;
  };
  // A disconnected engine reads two ways, decided by the last connect result: a timeout gives
  // "failed" with its text as last_error, a success gives plain "disconnected". That last row is
  // also the one without a "protocol" key.
  const std::vector<Case> cases = {
      {"up", ConnectionStatus::connected, std::nullopt,
       R"({"state":"connected","service":"svc-1","service_name":"Oslo","protocol":"wireguard",)"
       R"("endpoint":"203.0.113.5","location":"Oslo","signed_in":true})"},
      {"going down reads up", ConnectionStatus::disconnecting, std::nullopt,
       R"({"state":"connected","service":"svc-1","service_name":"Oslo","protocol":"wireguard",)"
       R"("endpoint":"203.0.113.5","location":"Oslo","signed_in":true})"},
      {"coming up", ConnectionStatus::connecting, std::nullopt,
       R"({"state":"connecting","service":"svc-1","service_name":"Oslo","protocol":"wireguard",)"
       R"("endpoint":"203.0.113.5","location":"Oslo","signed_in":true})"},
      {"down after a failed start", ConnectionStatus::disconnected,
       ConnectResult(ConnectResultReason::timeout, "no handshake in 15 s"),
       R"({"state":"failed","service":"svc-1","service_name":"Oslo","protocol":"wireguard",)"
       R"("endpoint":"203.0.113.5","location":"Oslo","last_error":"no handshake in 15 s",)"
       R"("signed_in":true})"},
      {"down after a good start", ConnectionStatus::disconnected, ConnectResult::success,
       R"({"state":"disconnected","service":"svc-1","service_name":"Oslo",)"
       R"("endpoint":"203.0.113.5","location":"Oslo","signed_in":true})"},
  };
  for (const Case& c : cases) {
    backend.emplace(clock);  // each case's tunnel seen for the first time
    // The rows share one SetUp, and MyVPN keeps its state in static members, so what the previous
    // row left is cleared or overwritten by hand.
    engines.clear();
    MyVPN::activeDriver.reset();
    MyVPN::selectedProtocol_ = T::wireguard;
    MyVPN::activeServiceId = "svc-1";
    MyVPN::lastConnectResult = c.last;
    engine(T::wireguard)->state = c.engine;
    EXPECT_EQ(run(backend->status()).toJson().dump(), c.json) << c.name;
  }

  // Up, then connecting again: the tunnel reconnects, and says why; after a
  // stop, connecting is a start again.
  MyVPN::lastConnectResult.reset();
  engine(T::wireguard)->state = ConnectionStatus::connected;
  // This call is more than a check. The backend has to see the tunnel up before the same
  // "connecting" state can read as "reconnecting", so removing it would change the results below.
  EXPECT_EQ(run(backend->status()).state, "connected");
  engine(T::wireguard)->state = ConnectionStatus::connecting;
  const CliStatus again = run(backend->status());
  EXPECT_EQ(again.state, "reconnecting");
  // lastConnectResult was cleared above, so this text does not come from a failed connect. It is
  // the backend's own reason for a tunnel it saw up and then connecting again.
  EXPECT_EQ(again.lastError, "the connection to the VPN server was lost");
  // The app's own restart passes through "disconnected": still a reconnect.
  engine(T::wireguard)->state = ConnectionStatus::disconnected;
  EXPECT_EQ(run(backend->status()).state, "disconnected");
  engine(T::wireguard)->state = ConnectionStatus::connecting;
  EXPECT_EQ(run(backend->status()).state, "reconnecting");
  // A person's stop, seen by no status call: the next connect is a start.
  engine(T::wireguard)->state = ConnectionStatus::connected;
  EXPECT_EQ(run(backend->status()).state, "connected");
  // The assignment runs from right to left: intentRevision goes up by one and both stop revisions
  // take the new value. From 5, all three end at 6, which marks the latest stop as made by a
  // person.
  MyVPN::lastUserStopRevision_ = MyVPN::lastStopRevision_ = ++MyVPN::intentRevision;
  engine(T::wireguard)->state = ConnectionStatus::connecting;
  EXPECT_EQ(run(backend->status()).state, "connecting") << "a start after a person's stop";
  // A failure the app gave up on: the next connect is a start too.
  engine(T::wireguard)->state = ConnectionStatus::connected;
  EXPECT_EQ(run(backend->status()).state, "connected");
  engine(T::wireguard)->state = ConnectionStatus::disconnected;
  MyVPN::lastConnectResult = ConnectResult(ConnectResultReason::timeout, "no handshake in 15 s");
  // Reading "failed" ends the run that was up. Without a failure, the same drop to "disconnected"
  // further above still led to "reconnecting".
  EXPECT_EQ(run(backend->status()).state, "failed");
  MyVPN::lastConnectResult.reset();
  engine(T::wireguard)->state = ConnectionStatus::connecting;
  EXPECT_EQ(run(backend->status()).state, "connecting") << "a start after a failure";

  // No service picked and nobody signed in: nothing of a service, no protocol.
  services::MyAPI::accessToken.reset();
  engines.clear();
  MyVPN::activeDriver.reset();
  MyVPN::activeServiceId.clear();
  MyVPN::lastConnectResult.reset();
  // selectedProtocol_ keeps the wireguard set in the loop, so the missing "protocol" key shows
  // that a selection alone is not reported.
  EXPECT_EQ(run(backend->status()).toJson().dump(),
            R"({"state":"disconnected","signed_in":false})");
}

TEST_F(CliBackendTunnel, AnAccountNotSignedInSaysWhereToSignIn) {
  // signIn() is never called in this test, which is why the account is answered as signed out.
  // That is an ordinary reply with an empty email, not an error.
  const auto account = run(backend->account());
  EXPECT_FALSE(account.signedIn);
  EXPECT_EQ(account.email, "");
  EXPECT_EQ(account.store, "the TolvanVPN app (sign in from its window)");
}

TEST_F(CliBackendTunnel, ARawWireGuardProfileGoesToTheEngineAsItWasWritten) {
  const std::string profile = vpn::fixtures::wireGuardConfig();
  // With wait set, the task ends only when the outcome is known, so the state is already
  // "connected".
  const CliStatus up = run(backend->connect({.configText = profile, .wait = true}));
  EXPECT_EQ(up.state, "connected");
  EXPECT_EQ(up.protocol, "wireguard");
  ASSERT_EQ(engine(T::wireguard)->configs.size(), 1u);
  // Read back as every profile is, trimmed at its ends, else unchanged.
  ASSERT_TRUE(profile.ends_with('\n'));
  // Exactly one character is cut, the newline asserted just above. A second one at the end of the
  // fixture would break this comparison.
  EXPECT_EQ(engine(T::wireguard)->configs[0], profile.substr(0, profile.size() - 1));

  // Without waiting the answer comes at once, as "connecting".
  const CliStatus started = run(backend->connect({.configText = profile, .wait = false}));
  // A raw profile belongs to no service, so the service keys are absent and only the protocol is
  // named.
  EXPECT_EQ(started.toJson().dump(),
            R"({"state":"connecting","protocol":"wireguard","signed_in":false})");

  engine(T::wireguard)->state = ConnectionStatus::disconnected;
  // This scripted result carries no message, so the expected error is the general sentence. The
  // driver is reset as well, so the connect does not start from the tunnel raised before.
  engine(T::wireguard)->results.push_back(ConnectResult(ConnectResultReason::platformRejected));
  MyVPN::activeDriver.reset();
  EXPECT_EQ(errorOf(backend->connect({.configText = profile, .wait = true})),
            "tunnel_failed: the tunnel did not come up with that profile");

  // The count is taken just before the refused call, so the comparison holds however many connects
  // ran earlier in the test.
  const int calls = engine(T::wireguard)->connectCalls;
  EXPECT_EQ(errorOf(backend->connect({.configText = "[Interface]\nnothing", .wait = true})),
            "not_supported: the app can only raise a profile handed to it directly when "
            "it is a WireGuard/AmneziaWG one; connect the others by naming the VPN they belong "
            "to");
  EXPECT_EQ(engine(T::wireguard)->connectCalls, calls) << "a refused profile starts nothing";
}

TEST_F(CliBackendTunnel, TheStatusStreamTellsEachChangeOnce) {
  std::vector<std::string> heard;
  int errors = 0;
  // The callbacks hold references to heard and errors, so listening has to end before these locals
  // do; stop() below sees to that.
  auto stop = backend->listenStatusChanges(
      {.onStatus = [&](const CliStatus& status) { heard.push_back(status.state); },
       .onError = [&] { ++errors; }});
  EXPECT_TRUE(backend->watching());
  // Advancing the manual clock by one period makes the next poll due, and settle() then lets the
  // work it started finish. Both are needed before heard can be read, and no real time passes.
  const auto tick = [&] {
    clock->advance(AppCliControlBackend::kWatchPeriod);
    time.settle();
  };
  tick();
  EXPECT_EQ(heard, std::vector<std::string>{"disconnected"}) << "the first look is told";
  tick();
  tick();
  EXPECT_EQ(heard.size(), 1u) << "an unchanged status is not told again";

  // A connect raises the revision: the change is told at once, and once.
  run(MyVPN::connectService(wireGuardService(), {.userInitiated = true}));
  // There is no tick here, so the clock has not moved and the poll cannot be what delivered
  // "connected". The two ticks that follow show that the poll does not repeat it.
  time.settle();
  EXPECT_EQ(heard, (std::vector<std::string>{"disconnected", "connected"}));
  tick();
  tick();
  EXPECT_EQ(heard.size(), 2u);

  // The engine drops by itself: the poll finds it.
  engine(T::wireguard)->state = ConnectionStatus::disconnected;
  // Setting the engine's state directly raises no revision, so nothing is told until the next poll
  // compares the status.
  tick();
  EXPECT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard.back(), "disconnected");
  EXPECT_EQ(errors, 0);

  stop();
  EXPECT_FALSE(backend->watching());
  // No timer may be left on the clock. The engine's state is then changed so that a listener still
  // alive would have something new to report.
  EXPECT_EQ(clock->pending(), 0);
  engine(T::wireguard)->state = ConnectionStatus::connected;
  tick();
  EXPECT_EQ(heard.size(), 3u) << "a cancelled listener hears nothing";
}

}  // namespace
}  // namespace tolvan::app::testing
