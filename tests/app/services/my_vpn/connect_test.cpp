// The connect attempt, apply attempts, the stop path, gating and selection
// over scripted engines.

#include "app/services/orvix_profile_cache.h"
#include "app/services/russia_protocol_policy/russia_protocol_policy.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "platform/async/timeout.h"
#include "tests/app/services/my_vpn/my_vpn_test_support.h"

namespace tolvan::app::testing {
namespace {

// Drives the static MyVPN state through whole connects and stops, and checks what each leaves
// behind: engine calls, the stored record, the intent revision and the last result. Collaborators
// are replaced through MyVPN::neighbours(), whose hooks return small coroutines. A test builds a
// service from JSON, starts a task, hands it to run() and then reads the shared state. Work that
// goes on after the task has answered is let through with time.settle() before the store or the
// recorded calls are read. The intent revision ties the tests together: connects and stops take a
// new one, and older work checks itself against it.
async::Task<> gated(std::shared_ptr<async::Completer<>> gate) {
  co_await *gate;
}
// The co_return after the throw is never reached, yet it makes this function a coroutine. The
// exception is therefore kept in the task and comes out where the task is awaited, not where
// failing() is called.
async::Task<> failing() {
  throw std::runtime_error("store broke");
  co_return;
}

// Adds nothing to MyVPNTest except a suite name of its own for the tests below.
class ConnectTest : public MyVPNTest {};

// --- Shared state.

TEST_F(ConnectTest, PreferenceMutationsRunInOrderAndSkipSupersededSteps) {
  // The gate holds the first queued step, so everything queued after it is still waiting when the
  // intent revision moves.
  auto gate = async::Completer<>::create();
  // The lambda is no coroutine itself; it passes the gate to gated() as a parameter, which is
  // copied into the coroutine frame. A capturing lambda that was itself a coroutine would read its
  // captures through the closure object and depend on that object's lifetime.
  std::function<async::Task<>()> hold = [gate] { return gated(gate); };
  auto blocker = MyVPN::mutatePreferences_([] { return true; }, hold);
  // Queued under the revision that the next line replaces. The later record, svc-2 with tolvan,
  // belongs to the newer intent and is the one the store must hold at the end.
  auto first = MyVPN::rememberActive_("svc-1", T::wireguard);
  ++MyVPN::intentRevision;
  auto second = MyVPN::rememberActive_("svc-2", T::tolvan);
  std::function<async::Task<>()> broken = [] { return failing(); };
  // A step that throws must hand the error to its own caller without breaking the queue: the step
  // queued behind it still has to run and return true.
  auto throwing = MyVPN::mutatePreferences_([] { return true; }, broken);
  std::vector<int> order;
  // The push happens when the queue calls this function, not when the returned task is awaited, so
  // the vector shows that the step was started exactly once.
  std::function<async::Task<>()> last = [&order]() -> async::Task<> {
    order.push_back(1);
    return []() -> async::Task<> { co_return; }();
  };
  auto after = MyVPN::mutatePreferences_([] { return true; }, last);
  // Opened only after all five steps are queued. Running any of them to its end before this would
  // wait on a gate that nothing else completes.
  gate->complete();
  EXPECT_TRUE(run(std::move(blocker)));
  run(std::move(first));
  run(std::move(second));
  EXPECT_THROW(run(std::move(throwing)), std::runtime_error);
  EXPECT_TRUE(run(std::move(after)));
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_EQ(pref("vpn.active_service_id"), QStringLiteral("svc-2"));
  EXPECT_EQ(pref("vpn.active_protocol"), QStringLiteral("tolvan"));

  // The on-demand record: an empty id removes it.
  run(MyVPN::writeOnDemandService_("svc-2"));
  EXPECT_EQ(pref("vpn.on_demand_service_id"), QStringLiteral("svc-2"));
  run(MyVPN::writeOnDemandService_(""));
  EXPECT_FALSE(pref("vpn.on_demand_service_id"));
}

TEST_F(ConnectTest, CredentialsHoldWhileTheAccountTheStepBeganUnderLasts) {
  // Begun signed out: current until somebody signs in.
  ScopePtr signedOut = services::MyAPI::captureAccountRequestScope();
  // The second argument goes with the way the scope was captured: false for a step begun signed
  // out, true for one begun signed in.
  EXPECT_TRUE(MyVPN::credentialsCurrent_(signedOut, false));
  signIn("owner-1");
  EXPECT_FALSE(MyVPN::credentialsCurrent_(signedOut, false));
  // Begun signed in: no longer current once the token's owner changes.
  ScopePtr signedInScope = services::MyAPI::captureAccountRequestScope();
  EXPECT_TRUE(MyVPN::credentialsCurrent_(signedInScope, true));
  // Someone is still signed in, so a mere signed-in test would pass here. The captured scope fails
  // because it belongs to owner-1 and the token now belongs to owner-2.
  signIn("owner-2");
  EXPECT_FALSE(MyVPN::credentialsCurrent_(signedInScope, true));
}

// --- Apply attempts.

TEST_F(ConnectTest, ApplyLeasesAreReleasedOnceEach) {
  // The attempt counts as one open apply by itself and each lease adds one, so the counter runs 1,
  // 2, then 1 after the release and 0 after finish().
  ApplyPtr attempt = MyVPN::beginOwnedConfigurationApply();
  EXPECT_EQ(MyVPN::openConfigurationApplies, 1);
  auto lease = attempt->lease_();
  EXPECT_EQ(MyVPN::openConfigurationApplies, 2);
  lease();
  // The second call of the same lease must change nothing. If it counted again, the counter would
  // drop to 0 while the attempt is still open.
  lease();
  EXPECT_EQ(MyVPN::openConfigurationApplies, 1);
  attempt->finish();
  // Finishing twice must not push the shared counter below zero, since other attempts are counted
  // in the same number.
  attempt->finish();
  EXPECT_EQ(MyVPN::openConfigurationApplies, 0);
  // Cancelling without a connect leaves the intents alone; twice changes nothing.
  const int intent = MyVPN::intentRevision;
  attempt->cancel();
  attempt->cancel();
  EXPECT_EQ(MyVPN::intentRevision, intent);
  EXPECT_FALSE(attempt->isCurrent());
  // A lease taken from a finished and cancelled attempt is not counted, so late work cannot reopen
  // it.
  attempt->lease_();
  EXPECT_EQ(MyVPN::openConfigurationApplies, 0);
  // The range is one step, like the one accepted in the next test, but this attempt is already
  // cancelled and the global revision has not moved, so the adoption is refused.
  EXPECT_THROW(attempt->adoptOwnIntent_(intent, intent + 1), services::StateError);
}

// Adoption lets an attempt follow the intent of the connect it started itself, instead of taking
// that intent for a newer one that supersedes it.
TEST_F(ConnectTest, CancellingAPendingAdoptedConnectRecordsAStopIntent) {
  ApplyPtr attempt = MyVPN::beginOwnedConfigurationApply();
  // A range of two steps means that another intent came between, so it cannot be just the
  // attempt's own connect.
  EXPECT_THROW(attempt->adoptOwnIntent_(attempt->intentRevision, attempt->intentRevision + 2),
               services::StateError);
  const int from = MyVPN::intentRevision;
  // Plays the part of a connect taking its intent. The global revision has to move before the
  // adoption, which takes the attempt from the old number to the new one.
  MyVPN::intentRevision = from + 1;
  attempt->adoptOwnIntent_(from, from + 1);
  EXPECT_TRUE(attempt->isCurrent());
  EXPECT_TRUE(attempt->cancelPendingConnect());
  // The cancel takes an intent of its own and records it as the last stop. With from = 4 the
  // connect holds 5, and both the revision and the last stop end at 6.
  EXPECT_EQ(MyVPN::intentRevision, from + 2);
  EXPECT_EQ(MyVPN::lastStopRevision_, from + 2);
  // The right side is read only if a second cancel returns true, so this accepts either a second
  // cancel that returns false or an attempt that is no longer current after it.
  EXPECT_FALSE(attempt->cancelPendingConnect() && attempt->isCurrent());
}

TEST_F(ConnectTest, ApplyRunGivesUpAfter240Seconds) {
  ApplyPtr attempt = MyVPN::beginOwnedConfigurationApply();
  auto never = async::Completer<int>::create();
  // The completer is never completed, so only the time limit can end the task. The inner coroutine
  // takes it as a parameter and so keeps it alive while it waits.
  std::function<async::Task<int>()> task = [never]() -> async::Task<int> {
    return [](std::shared_ptr<async::Completer<int>> c) -> async::Task<int> {
      co_return co_await *c;
    }(never);
  };
  EXPECT_THROW(run(attempt->run(task)), ConfigurationApplyTimeout);
  // The clock is the test's own and stands at exactly 240,000 ms, so the limit is hit without real
  // waiting and no other delay is added.
  EXPECT_EQ(time.now, milliseconds(240'000));
  // The timeout also ends the attempt: it is cancelled and its count given back, so no open apply
  // is left behind by a task that never returns.
  EXPECT_TRUE(attempt->cancelled);
  EXPECT_EQ(MyVPN::openConfigurationApplies, 0);
}

TEST_F(ConnectTest, OwnedStopOfAnApplyAttemptStopsItsOwnEngineOnce) {
  ApplyPtr attempt = MyVPN::beginOwnedConfigurationApply();
  // Passing the attempt in the options links it to the connect, which clears connectPending and
  // leaves a captured stop in the attempt once it has succeeded.
  EXPECT_TRUE(run(MyVPN::connectService(wireGuardService(), {.configurationApply = attempt})));
  EXPECT_FALSE(attempt->connectPending);
  ASSERT_TRUE(attempt->capturedStop);
  std::optional<int> issuedAt;
  // The callback receives the intent under which the stop is issued. It equals the current
  // revision afterwards, so the caller can tell its own stop from a later one.
  EXPECT_TRUE(run(attempt->stopOwnedNativeAttempt([&](int intent) { issuedAt = intent; })));
  EXPECT_EQ(issuedAt, MyVPN::intentRevision);
  EXPECT_TRUE(attempt->stopIssued);
  EXPECT_EQ(engine(T::wireguard)->state, ConnectionStatus::disconnected);
  EXPECT_TRUE(MyVPN::activeServiceId.empty());
  // A second call finds the stop already issued and returns false.
  EXPECT_FALSE(run(attempt->stopOwnedNativeAttempt()));

  // The active service is neither of its ids: nothing is issued.
  ApplyPtr other = MyVPN::beginOwnedConfigurationApply();
  EXPECT_TRUE(run(MyVPN::connectService(wireGuardService(), {.configurationApply = other})));
  // Set by hand to stand for another service having taken over while the attempt still holds its
  // captured stop.
  MyVPN::activeServiceId = "svc-9";
  const int intent = MyVPN::intentRevision;
  EXPECT_FALSE(run(other->stopOwnedNativeAttempt()));
  // A refused stop must leave no trace. Even a bumped revision would supersede the work of the
  // service that is now active.
  EXPECT_EQ(MyVPN::intentRevision, intent);
  EXPECT_EQ(engine(T::wireguard)->state, ConnectionStatus::connected);
}

// --- The connect attempt.

TEST_F(ConnectTest, SuccessfulConnectRecordsTheActiveService) {
  std::vector<std::string> remembered;
  MyVPN::neighbours().desiredRemember = [&](std::string id, T, Check) { remembered.push_back(id); };
  const int revision = MyVPN::connectionRevision().value();
  auto service = wireGuardService();
  // The IPv6 resolver comes first on purpose: the expected list shows it is filtered out, not that
  // the first entry is taken.
  service.dnsServers = {"2001:db8::53", "192.0.2.53"};
  EXPECT_TRUE(run(MyVPN::connectService(service)));
  // The store and the remembered list are read below, so work left over from the connect has to
  // finish first.
  time.settle();
  // The engines' configurations are prepared with the service's IPv4 resolvers.
  EXPECT_EQ(vpn::VPNProtocolFactory::serviceDnsServers, std::vector<std::string>{"192.0.2.53"});
  EXPECT_EQ(MyVPN::activeServiceId, "svc-1");
  EXPECT_EQ(MyVPN::pendingConnectedServiceId_, "svc-1");
  EXPECT_EQ(MyVPN::selectedProtocol_, T::wireguard);
  EXPECT_EQ(MyVPN::lastConnectResult, ConnectResult::success);
  // The connection revision rises by exactly one for a successful connect, so a listener sees one
  // change and not one for each field.
  EXPECT_EQ(MyVPN::connectionRevision().value(), revision + 1);
  EXPECT_EQ(pref("vpn.active_service_id"), QStringLiteral("svc-1"));
  EXPECT_EQ(pref("vpn.active_protocol"), QStringLiteral("wireguard"));
  EXPECT_EQ(remembered, std::vector<std::string>{"svc-1"});
  // The trace reads 0ms because the test's clock did not move during the connect. The double space
  // is part of the expected text.
  EXPECT_TRUE(traced("connectService: wireguard result=started  in 0ms"));

  // A failed connect leaves the previous service active.
  engine(T::wireguard)->results = {
      ConnectResult(ConnectResultReason::platformRejected, "ENGINE_FAILED")};
  // Another id, svc-7, is used so that a record written too early would show up as a changed
  // active service.
  EXPECT_FALSE(run(MyVPN::connectService(wireGuardService("svc-7"))));
  EXPECT_EQ(MyVPN::activeServiceId, "svc-1");
  EXPECT_EQ(MyVPN::lastConnectResult->detail(), "ENGINE_FAILED");
}

// A protocol the caller names is a demand, not a preference: a service that
// does not offer it does not connect over another one.
TEST_F(ConnectTest, ADemandedProtocolIsNeverReplacedByAnother) {
  // The service offers only wireguard, so both demands must fail, for the plain protocol as well
  // as for the core.
  for (const T demanded : {T::tolvan, T::tolvanOrvix}) {
    ConnectOptions options;
    options.protocol = demanded;
    EXPECT_FALSE(run(MyVPN::connectService(wireGuardService(), options)))
        << vpn::valueName(demanded);
  }
  EXPECT_EQ(engine(T::wireguard)->connectCalls, 0) << "the offered protocol stood in";
  EXPECT_EQ(engine(T::tolvan)->connectCalls, 0);
  EXPECT_TRUE(MyVPN::activeServiceId.empty());

  // The counterpart: the same service connects when the named protocol is one it offers, so the
  // refusals above come from the demand and not from the service.
  ConnectOptions offered;
  offered.protocol = T::wireguard;
  EXPECT_TRUE(run(MyVPN::connectService(wireGuardService(), offered)));
  EXPECT_EQ(engine(T::wireguard)->connectCalls, 1);
}

// Each row of the table stops the connect at a different point and names the exact text left in
// lastConnectResult, or that nothing is written there.
TEST_F(ConnectTest, ExpectedFailuresLeaveTheirFixedTexts) {
  signIn();
  // Turns a wireguard service into a company one whose only protocol entry is the core's. Fields
  // in extra are applied last and so override the defaults.
  auto company = [](Json extra) {
    Json json = wireGuardService("corp-1").toJson();
    json["access"] = "corporate";
    json["corporate_organization_id"] = "org-1";
    json["protocols"] = Json::array(
        {entry("tolvan-orvix", {{"config_json", b64(vpn::fixtures::orvixEnvelope())}})});
    json["protocol_id"] = "tolvan-orvix";
    for (auto& [k, v] : extra.items()) json[k] = v;
    return vpn::fixtures::service(json);
  };
  // Names the organisation and the entry service of company(), so a connect with this policy gets
  // as far as the activity notice.
  Json goodPolicy{
      {"version", 3}, {"organization_id", "org-1"}, {"config", {{"entry_service_id", "corp-1"}}}};
  struct Case {
    const char* name;
    models::ActiveService service;
    std::optional<Json> policy;  // none: the company API fails
    bool noticeAccepted;
    std::optional<std::string> detail;  // none: lastConnectResult untouched
    std::optional<models::ActiveService> loaded = std::nullopt;  // a summary's load answers it
  };
  // A value no connect would write. A row without a detail expects to find it unchanged, which
  // tells an untouched result from a rewritten one.
  const ConnectResult marker(ConnectResultReason::unknown, "marker");
  // A summary lists the kinds of artefact a protocol has but not their contents, so the connect
  // must load the full service before it can start.
  Json summary{{"id", "svc-1"},
               {"configuration_summary", true},
               {"protocols", Json::array({Json{{"id", "wireguard"},
                                               {"name", "wireguard"},
                                               {"artefact_kinds", Json::array({"peer1_conf"})}}})}};
  // The first two rows each get one half of the policy scope wrong and the other right, so neither
  // check can stand in for the other. In the row loaded without configuration the load succeeds
  // but the answer carries no protocols, which gives a different text from a failed load.
  const std::vector<Case> cases{
      {"policy of another organisation", company({}),
       Json{{"organization_id", "org-2"}, {"config", {{"entry_service_id", "corp-1"}}}}, true,
       "Company access or routing policy is unavailable: Corporate policy scope mismatch"},
      {"policy of another entry service", company({}),
       Json{{"organization_id", "org-1"}, {"config", {{"entry_service_id", "x"}}}}, true,
       "Company access or routing policy is unavailable: Corporate policy scope mismatch"},
      {"company API missing", company({}), std::nullopt, true,
       "Company access or routing policy is unavailable: Corporate API is not available on this "
       "server"},
      {"notice refused", company({}), goodPolicy, false,
       "Company activity notice was not accepted"},
      {"summary loaded without configuration", vpn::fixtures::service(summary), std::nullopt, true,
       "Selected protocol configuration is unavailable",
       vpn::fixtures::service(Json{{"id", "svc-1"}})},
      {"summary load failed", vpn::fixtures::service(summary), std::nullopt, true,
       "Configuration unavailable"},
      {"no protocol resolves", vpn::fixtures::service(Json{{"id", "bare"}}), std::nullopt, true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MyVPN::lastConnectResult = marker;
    // Both hooks are emptied in each round, otherwise a policy or a loaded service from an earlier
    // row would carry over. An empty businessGet is what the row with the missing company API
    // relies on.
    MyVPN::neighbours().businessGet = {};
    MyVPN::neighbours().getServiceConfiguration = {};
    if (c.loaded) {
      models::ActiveService loaded = *c.loaded;
      MyVPN::neighbours().getServiceConfiguration = [loaded](models::ActiveService, std::string,
                                                             ScopePtr, Check) {
        return [](models::ActiveService s)
                   -> async::Task<services::DataOrFailure<models::ActiveService>> {
          co_return services::DataOrFailure<models::ActiveService>::success(s);
        }(loaded);
      };
    }
    if (c.policy) {
      Json policy = *c.policy;
      MyVPN::neighbours().businessGet = [policy](std::string path) -> async::Task<nlohmann::json> {
        // The path carries the service's id, so the policy is asked for the service being
        // connected.
        EXPECT_EQ(path, "/me/services/corp-1/policy");
        return [](Json p) -> async::Task<nlohmann::json> { co_return p; }(policy);
      };
    }
    const bool accepted = c.noticeAccepted;
    MyVPN::neighbours().activityNoticeEnsure = [accepted](const models::ActiveService&,
                                                          const nlohmann::json&, int) {
      return [](bool a) -> async::Task<bool> { co_return a; }(accepted);
    };
    EXPECT_FALSE(run(MyVPN::connectService(c.service)));
    // Must be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(MyVPN::lastConnectResult);
    EXPECT_EQ(MyVPN::lastConnectResult->detail(), c.detail ? c.detail : marker.detail());
    // No failure, however late it comes, may leave the service recorded as active.
    EXPECT_TRUE(MyVPN::activeServiceId.empty());
  }
}

// The caller names no protocol, and the core is started because the policy matches the service in
// both organisation and entry service.
TEST_F(ConnectTest, CompanyServiceConnectsWithTheCoreOnceItsPolicyHolds) {
  Json json = wireGuardService("corp-1").toJson();
  json["access"] = "corporate";
  json["corporate_organization_id"] = "org-1";
  json["protocols"] =
      Json::array({entry("tolvan-orvix", {{"config_json", b64(vpn::fixtures::orvixEnvelope())}})});
  MyVPN::neighbours().businessGet = [](std::string) -> async::Task<nlohmann::json> {
    return []() -> async::Task<nlohmann::json> {
      co_return Json{{"version", 3},
                     {"organization_id", "org-1"},
                     {"config", {{"entry_service_id", "corp-1"}}}};
    }();
  };
  EXPECT_TRUE(run(MyVPN::connectService(vpn::fixtures::service(json))));
  EXPECT_EQ(engine(T::tolvanOrvix)->connectCalls, 1);
}

// The node watch may drop the service's profile while a connect reads the
// company policy: the start enrols afresh, so the connect goes on.
TEST_F(ConnectTest, AProfileDroppedBeforeTheStartDoesNotFailTheConnect) {
  signIn();
  Json json = wireGuardService("corp-1").toJson();
  json["access"] = "corporate";
  json["corporate_organization_id"] = "org-1";
  json["protocols"] =
      Json::array({entry("tolvan-orvix", {{"config_json", b64(vpn::fixtures::orvixEnvelope())}})});
  MyVPN::neighbours().businessGet = [](std::string) -> async::Task<nlohmann::json> {
    return []() -> async::Task<nlohmann::json> {
      // Awaited before the policy is returned, so the cached profile is already gone when the
      // connect goes on from the policy check to the start.
      co_await orvix::OrvixProfileCache::invalidate(QStringLiteral("corp-1"));
      co_return Json{{"version", 3},
                     {"organization_id", "org-1"},
                     {"config", {{"entry_service_id", "corp-1"}}}};
    }();
  };
  EXPECT_TRUE(run(MyVPN::connectService(vpn::fixtures::service(json), {.userInitiated = true})));
  EXPECT_EQ(engine(T::tolvanOrvix)->connectCalls, 1);
}

TEST_F(ConnectTest, SplitTunnellingServiceAlwaysUsesTheCore) {
  Json json = vpn::fixtures::fullService();
  json["split_tunneling"] = true;
  // The caller names wireguard, yet the core runs. For a service with split tunnelling this rule
  // comes before the demand, and the active protocol reports what really runs, not what was asked.
  EXPECT_TRUE(run(MyVPN::connectService(vpn::fixtures::service(json), {.protocol = T::wireguard})));
  EXPECT_EQ(engine(T::tolvanOrvix)->connectCalls, 1);
  EXPECT_EQ(engine(T::wireguard)->connectCalls, 0);
  EXPECT_EQ(MyVPN::activeProtocolType(), T::tolvanOrvix);
}

TEST_F(ConnectTest, FreeTierRenewalOutcomes) {
  // The free tier runs only the core protocol.
  Json json{{"id", "free:de-1"},
            {"service_tier", "free"},
            {"protocols",
             Json::array(
                 {entry("tolvan-orvix", {{"config_json", b64(vpn::fixtures::orvixEnvelope())}})})}};
  const auto freeService = vpn::fixtures::service(json);
  struct Case {
    // The answer is either a renewed service or an error code. A thrown exception is the third
    // outcome and has a text of its own.
    std::function<async::Task<std::variant<models::ActiveService, std::string>>(Check)> allocate;
    bool answer;
    std::string detail;
  };
  using Renewed = std::variant<models::ActiveService, std::string>;
  // A code is put behind the prefix free_error:, so free_validation becomes
  // free_error:free_validation. An empty code is replaced with free_unavailable, so the text never
  // ends at the colon. The throwing row contains no co_ keyword and throws straight from the call,
  // so the connect has to catch that as well.
  const std::vector<Case> cases{
      {[](Check) {
         return []() -> async::Task<Renewed> { co_return std::string("free_validation"); }();
       },
       false, "free_error:free_validation"},
      {[](Check) { return []() -> async::Task<Renewed> { co_return std::string(); }(); }, false,
       "free_error:free_unavailable"},
      {[](Check) -> async::Task<Renewed> { throw std::runtime_error("network"); }, false,
       "FREE access could not be renewed"},
      {[freeService](Check) {
         return [](models::ActiveService s) -> async::Task<Renewed> { co_return s; }(freeService);
       },
       true, ""},
  };
  for (const Case& c : cases) {
    MyVPN::neighbours().freeAllocate = c.allocate;
    EXPECT_EQ(run(MyVPN::connectService(freeService, {.userInitiated = true})), c.answer);
    // value_or turns a missing detail into an empty text, which is what the successful row
    // expects.
    EXPECT_EQ(MyVPN::lastConnectResult->detail().value_or(""), c.detail);
  }
}

// The raw path takes a configuration text instead of a service, so there is no service id to
// record.
TEST_F(ConnectTest, RawConnectTakesItsIntentBeforeCheckingTheText) {
  const int intent = MyVPN::intentRevision;
  EXPECT_FALSE(run(MyVPN::connect("not base64 !!")));
  // This one is valid base64 but holds no usable configuration, so it fails a step later than the
  // first. Both take an intent, hence plus 2, and neither writes a result.
  EXPECT_FALSE(run(MyVPN::connect(b64("[Interface]\nnothing"))));
  EXPECT_EQ(MyVPN::intentRevision, intent + 2);
  EXPECT_FALSE(MyVPN::lastConnectResult);

  std::vector<std::string> forgotten;
  MyVPN::neighbours().desiredForget = [&](std::string reason) { forgotten.push_back(reason); };
  // Connects a service first, so there is an active record for the raw connect to clear.
  run(MyVPN::connectService(wireGuardService()));
  time.settle();
  EXPECT_TRUE(run(MyVPN::connect(b64(vpn::fixtures::wireGuardConfig()))));
  time.settle();
  EXPECT_TRUE(MyVPN::activeServiceId.empty());
  EXPECT_FALSE(pref("vpn.active_service_id"));
  // One entry only: the service connect forgets nothing, and the raw one forgets the desired
  // service with its own reason.
  EXPECT_EQ(forgotten, std::vector<std::string>{"raw_config"});
}

// --- The stop path.

TEST_F(ConnectTest, StopClearsTheActiveRecordAndReportsTheSource) {
  std::vector<std::string> events;
  MyVPN::neighbours().disconnectedEvent = [&](std::string protocol, std::string id,
                                              DisconnectSource source, bool) {
    events.push_back(protocol + "/" + id + "/" + wire(source));
  };
  std::vector<std::string> forgotten;
  MyVPN::neighbours().desiredForget = [&](std::string reason) { forgotten.push_back(reason); };
  int released = 0;
  // Reports a reconnect hold as current, so the stop has something to release and the counter can
  // tell a user's stop from a switch.
  MyVPN::neighbours().reconnectHoldCurrent = [] { return true; };
  MyVPN::neighbours().releaseAllHolds = [&] { ++released; };

  // A test that no longer holds: nothing happens, not even an intent.
  const int intent = MyVPN::intentRevision;
  EXPECT_FALSE(run(MyVPN::disconnect([] { return false; })));
  // The caller's test is asked before the intent is taken. A stop that no longer applies must not
  // supersede a connect that is under way.
  EXPECT_EQ(MyVPN::intentRevision, intent);

  run(MyVPN::connectService(wireGuardService()));
  EXPECT_TRUE(run(MyVPN::disconnect({}, false, DisconnectSource::user)));
  time.settle();
  EXPECT_TRUE(MyVPN::activeServiceId.empty());
  EXPECT_FALSE(pref("vpn.active_service_id"));
  EXPECT_FALSE(pref("vpn.active_protocol"));
  // The event still carries the protocol and the id, although both are cleared by the stop, so
  // they have to be taken before the record is wiped.
  EXPECT_EQ(events, std::vector<std::string>{"wireguard/svc-1/user"});
  EXPECT_EQ(forgotten, std::vector<std::string>{"disconnect_user"});
  EXPECT_EQ(released, 1);
  // A switch keeps the hold.
  run(MyVPN::connectService(wireGuardService()));
  // Between two services the wish to be connected stays, so neither the hold nor the desired
  // service is dropped: both counts remain at one.
  EXPECT_TRUE(run(MyVPN::disconnect({}, false, DisconnectSource::switching)));
  EXPECT_EQ(released, 1);
  EXPECT_EQ(forgotten.size(), 1u);

  // No driver, and the selected protocol cannot run here.
  MyVPN::activeDriver.reset();
  MyVPN::selectedProtocol_ = T::ikev2Ipsec;
  EXPECT_FALSE(run(MyVPN::disconnect()));
}

// A stop that cannot be confirmed must not be followed by a new tunnel while the old one may still
// be up.
TEST_F(ConnectTest, UnconfirmedPhysicalStopBlocksStartsUntilEveryEngineIsDown) {
  run(MyVPN::connectService(wireGuardService()));
  // A physical stop that always answers false, standing for a shutdown that cannot be confirmed.
  auto physical = std::make_shared<const std::function<async::Task<bool>()>>(
      []() -> async::Task<bool> { co_return false; });
  // The receipt is filed under the driver's address with the current scope and intent, so it can
  // be made only after the connect has set the driver.
  MyVPN::physicalReceipts_[MyVPN::activeDriver.get()] = PhysicalReceipt{
      services::MyAPI::captureAccountRequestScope(), MyVPN::intentRevision, physical};
  EXPECT_FALSE(run(MyVPN::disconnect()));
  EXPECT_TRUE(MyVPN::shutdownUnconfirmed_);
  // A service with another protocol is refused too: the block covers all starts, not just those on
  // the engine that did not stop.
  EXPECT_FALSE(run(MyVPN::connectService(tolvanService())));
  EXPECT_EQ(MyVPN::lastConnectResult,
            ConnectResult(ConnectResultReason::unknown, "Previous VPN shutdown is not confirmed"));
  // The detail text is also how the pending stop is recognised, so the message and this test of it
  // have to change together.
  EXPECT_TRUE(MyVPN::isPreviousStopPending(*MyVPN::lastConnectResult->detail()));
  // Once the engine reads down, the next start goes ahead.
  engine(T::wireguard)->state = ConnectionStatus::disconnected;
  EXPECT_TRUE(run(MyVPN::connectService(wireGuardService())));
  EXPECT_FALSE(MyVPN::shutdownUnconfirmed_);
}

TEST_F(ConnectTest, ConditionalStopRunsOnceAndOnlyForTheSessionItCaptured) {
  run(MyVPN::connectService(wireGuardService()));
  auto stop = MyVPN::captureCurrentConditionalStop([] { return true; }, "svc-1");
  // Captured from the same session as stop but not run until that session is over.
  auto stale = MyVPN::captureCurrentConditionalStop([] { return true; }, "svc-1");
  EXPECT_TRUE(run(stop()));
  // The stop is used up by its first run.
  EXPECT_FALSE(run(stop()));
  run(MyVPN::connectService(wireGuardService()));
  // The service id is svc-1 again and this stop was never run, yet it refuses: it is bound to the
  // session and not to the id alone. Otherwise an old stop would end the new connection.
  EXPECT_FALSE(run(stale()));
  EXPECT_EQ(engine(T::wireguard)->state, ConnectionStatus::connected);
  auto wrongService = MyVPN::captureCurrentConditionalStop([] { return true; }, "svc-2");
  EXPECT_FALSE(run(wrongService()));
  MyVPN::activeDriver.reset();
  // Without a driver the capture still returns something callable that answers false, so callers
  // need no test for an empty function.
  EXPECT_FALSE(run(MyVPN::captureCurrentConditionalStop([] { return true; }, "svc-1")()));
}

TEST_F(ConnectTest, OwnedCoreStopBelongsToTheSessionThatBuiltIt) {
  run(MyVPN::connectService(wireGuardService()));
  // Counts runs of the physical stop, shared so that the counter lives as long as the function
  // that captures it.
  auto physicalRuns = std::make_shared<int>(0);
  auto physical = std::make_shared<const std::function<async::Task<bool>()>>(
      [physicalRuns]() -> async::Task<bool> {
        ++*physicalRuns;
        co_return true;
      });
  // The hook is bound to the service, driver, intent, account revision and scope of this moment.
  // The physical stop is fetched through a function and so need not be known when the hook is
  // made.
  auto hook = MyVPN::ownedOrvixStop_(
      "svc-1", MyVPN::activeDriver, MyVPN::intentRevision, MyVPN::accountRevision(),
      services::MyAPI::captureAccountRequestScope(), [physical] { return physical; }, false);
  // Two stages: the hook checks ownership and builds the stop, and only calling the stop ends the
  // session.
  auto stop = hook([] { return true; });
  EXPECT_TRUE(run(stop()));
  EXPECT_EQ(*physicalRuns, 1);  // the core's own physical stop, not the driver's
  EXPECT_TRUE(MyVPN::activeServiceId.empty());
  try {
    // Throws from the hook call itself, before there is a stop to run. The try block is used
    // instead of EXPECT_THROW so that the text can be checked too.
    hook([] { return true; });
    ADD_FAILURE() << "a hook of a session that ended must throw";
  } catch (const services::StateError& e) {
    EXPECT_STREQ(e.what(), "ORVIX renewal no longer owns the active session");
  }
}

TEST_F(ConnectTest, FailedRecoveryEnrolmentDropsTheCachedProfile) {
  std::vector<std::string> dropped;
  MyVPN::neighbours().invalidateOrvixProfile = [&dropped](std::string id, Check) {
    dropped.push_back(id);
    return []() -> async::Task<> { co_return; }();
  };
  bool enrols = true;
  // The flag is read when the hook is called and handed on by value, so changing enrols between
  // the two calls changes the outcome.
  MyVPN::neighbours().orvixPreEnrollReplacing = [&enrols](std::string) {
    return [](bool ok) -> async::Task<bool> { co_return ok; }(enrols);
  };
  EXPECT_TRUE(run(MyVPN::prepareOrvixRecovery("svc-1", [] { return true; })));
  // After a successful enrolment the profile must stay cached; only the failed one below drops it,
  // and for that service alone.
  EXPECT_TRUE(dropped.empty());
  enrols = false;
  EXPECT_FALSE(run(MyVPN::prepareOrvixRecovery("svc-1", [] { return true; })));
  EXPECT_EQ(dropped, std::vector<std::string>{"svc-1"});
}

// --- Gating and selection.

TEST_F(ConnectTest, GatingRulesAndBlockedReasonKeys) {
  Json split = vpn::fixtures::fullService();
  split["split_tunneling"] = true;
  // Leaves wireguard as the only entry, so the service offers what is asked but lacks the core
  // that split tunnelling needs.
  split["protocols"] =
      Json::array({entry("wireguard", {{"peer1_conf", b64(vpn::fixtures::wireGuardConfig())}})});
  const auto splitService = vpn::fixtures::service(split);
  // Split tunnelling checks the core instead of the asked protocol.
  EXPECT_FALSE(MyVPN::canConnect(splitService, T::wireguard));
  EXPECT_EQ(MyVPN::connectBlockedReasonKey(splitService, T::wireguard),
            "protocol_configuration_unavailable");
  EXPECT_TRUE(MyVPN::canConnect(wireGuardService(), T::wireguard));
  // No key at all means the connect is not blocked.
  EXPECT_FALSE(MyVPN::connectBlockedReasonKey(wireGuardService(), T::wireguard));
  EXPECT_FALSE(MyVPN::canConnect(wireGuardService(), T::openvpn));

  Json summary{{"id", "s"},
               {"configuration_summary", true},
               {"protocols", Json::array({Json{{"id", "wireguard"},
                                               {"name", "wireguard"},
                                               {"artefact_kinds", Json::array({"peer1_conf"})}}})}};
  // The artefact kinds in a summary are enough to allow the connect, since the contents are loaded
  // later, during the connect itself.
  EXPECT_TRUE(MyVPN::canConnect(vpn::fixtures::service(summary)));
  // A bought service whose server is still prepared says so; one without
  // protocols and nothing under way still lacks them.
  Json bare{{"id", "n"}, {"protocols", Json::array()}};
  EXPECT_EQ(MyVPN::connectBlockedReasonKey(vpn::fixtures::service(bare), std::nullopt),
            "protocol_configuration_unavailable");
  bare["provisioning"] = {{"started_at", "2027-01-02T07:00:00Z"}, {"eta_seconds", 900}};
  EXPECT_EQ(MyVPN::connectBlockedReasonKey(vpn::fixtures::service(bare), std::nullopt),
            "server_is_being_configured_please_wait");

  Json onlyUnsupported{
      {"id", "u"},
      {"protocols", Json::array({entry("ikev2", {{"credentials_json", b64("{}")}}),
                                 entry("tolvan-orvix", {{"config_json", b64("x")}})})}};
  // With a tolvan-orvix entry beside the ikev2 one no key is returned, even though the content of
  // that entry is only the text x.
  EXPECT_EQ(MyVPN::unsupportedProtocolsReasonKey(vpn::fixtures::service(onlyUnsupported)),
            std::nullopt);
  Json company{{"id", "c"}, {"access", "corporate"}};
  // A company service goes to the core even without protocols and without a choice. A personal
  // service does not, even when the core is named.
  EXPECT_TRUE(MyVPN::corporateConnectUsesOrvix(vpn::fixtures::service(company), std::nullopt,
                                               std::nullopt));
  EXPECT_FALSE(MyVPN::corporateConnectUsesOrvix(wireGuardService(), T::tolvanOrvix, std::nullopt));
  // The core needs the API while the third argument is false and no longer once it is true.
  // Wireguard does not need it even with the fourth argument set.
  EXPECT_TRUE(MyVPN::connectNeedsApiInWindow(wireGuardService(), T::tolvanOrvix, false, false));
  EXPECT_FALSE(MyVPN::connectNeedsApiInWindow(wireGuardService(), T::tolvanOrvix, true, false));
  EXPECT_FALSE(MyVPN::connectNeedsApiInWindow(wireGuardService(), T::wireguard, false, true));
}

// A plain TEST, since the mapping depends on its argument alone. No protocol at all counts as the
// core's family, and softether falls there too, while tolvan shares the wireguard family.
TEST(MyVPNHolds, EngineFamilyOfEachProtocol) {
  const std::vector<std::pair<std::optional<T>, std::string>> cases{
      {std::nullopt, "orvix"},  {T::tolvanOrvix, "orvix"},   {T::lightway, "orvix"},
      {T::tolvan, "wireguard"}, {T::wireguard, "wireguard"}, {T::hysteria, "hysteria"},
      {T::vlessXhttp, "xray"},  {T::outlineVpn, "xray"},     {T::socks5, "xray"},
      {T::openvpn, "openvpn"},  {T::softether, "orvix"},
  };
  for (const auto& [protocol, engine] : cases) EXPECT_EQ(MyVPN::holdEngineFor(protocol), engine);
}

TEST_F(ConnectTest, SummaryLoadAsksForTheVlessConfigurationOfXhttp) {
  signIn();
  std::vector<std::string> asked;
  MyVPN::neighbours().getServiceConfiguration = [&](models::ActiveService s, std::string protocol,
                                                    ScopePtr, Check) {
    // Records the name sent in the request, which for this protocol differs from the enum's:
    // vlessXhttp is asked for as vless.
    asked.push_back(protocol);
    return [](models::ActiveService svc)
               -> async::Task<services::DataOrFailure<models::ActiveService>> {
      co_return services::DataOrFailure<models::ActiveService>::success(svc);
    }(s);
  };
  auto summary = vpn::fixtures::service(Json{{"id", "s"}, {"configuration_summary", true}});
  run(MyVPN::loadServiceConfiguration(summary, T::vlessXhttp,
                                      services::MyAPI::captureAccountRequestScope()));
  EXPECT_EQ(asked, std::vector<std::string>{"vless"});
  // A caller that is no longer current gets the superseded failure without a request.
  auto superseded =
      run(MyVPN::loadServiceConfiguration(summary, T::wireguard, nullptr, [] { return false; }));
  EXPECT_EQ(superseded.code, QStringLiteral("configuration_superseded"));
  EXPECT_EQ(superseded.message, QStringLiteral("Configuration superseded"));
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(ConnectTest, PreferredProtocolIsStoredByValueName) {
  SharedPreferences* prefs = run(SharedPreferences::getInstance());
  // The hyphenated form is the id used in service entries. The store uses the value name
  // tolvanOrvix, so this text is not recognised and no preference is set.
  run(prefs->setString("vpn.preferred_protocol", "tolvan-orvix"));
  run(MyVPN::loadPreferredProtocol());
  EXPECT_FALSE(MyVPN::preferredProtocol);
  EXPECT_TRUE(MyVPN::serverFamilyWatchInstalled());
  run(prefs->setString("vpn.preferred_protocol", "tolvanOrvix"));
  run(MyVPN::loadPreferredProtocol());
  EXPECT_EQ(MyVPN::preferredProtocol, T::tolvanOrvix);
  // Loading a preference also makes it the selected protocol.
  EXPECT_EQ(MyVPN::selectedProtocol_, T::tolvanOrvix);
  MyVPN::rememberPreferredProtocol(T::wireguard);
  // Remembering and clearing return no task to run, so the write has to be let through before the
  // store is read.
  time.settle();
  EXPECT_EQ(pref("vpn.preferred_protocol"), QStringLiteral("wireguard"));
  MyVPN::clearPreferredProtocol();
  time.settle();
  // Clearing removes the key instead of leaving an empty text in it.
  EXPECT_FALSE(pref("vpn.preferred_protocol"));
}

TEST_F(ConnectTest, RestoreAtLaunchAdoptsARunningTunnelOrDropsAStaleRecord) {
  std::vector<std::string> history;
  MyVPN::neighbours().historyRecordConnected = [&](std::string id) { history.push_back(id); };
  SharedPreferences* prefs = run(SharedPreferences::getInstance());
  run(prefs->setString("vpn.active_service_id", "svc-1"));
  run(prefs->setString("vpn.active_protocol", "wireguard"));
  // The store claims an active service but no engine is up, so the record is stale: it is removed
  // and nothing enters the history.
  run(MyVPN::restoreActiveService());
  EXPECT_TRUE(MyVPN::activeServiceId.empty());
  EXPECT_FALSE(pref("vpn.active_service_id"));

  // Written again because the first restore removed it. This time the engine reads connected, so
  // the record is adopted and the history gains its single entry.
  run(prefs->setString("vpn.active_service_id", "svc-1"));
  run(prefs->setString("vpn.active_protocol", "wireguard"));
  engine(T::wireguard)->state = ConnectionStatus::connected;
  run(MyVPN::restoreActiveService());
  EXPECT_EQ(MyVPN::activeServiceId, "svc-1");
  EXPECT_EQ(MyVPN::activeProtocolType(), T::wireguard);
  EXPECT_EQ(history, std::vector<std::string>{"svc-1"});
}

TEST_F(ConnectTest, SelectionRules) {
  // The third argument alone decides here: with true the id is not pinned, although the service is
  // in the list.
  EXPECT_EQ(MyVPN::pinnedServiceId("svc-1", {wireGuardService()}, true), std::nullopt);
  EXPECT_EQ(MyVPN::pinnedServiceId("svc-1", {wireGuardService()}, false), "svc-1");

  // Without protocols a free service cannot be connected, so the flag decides whether the
  // selection may settle on it.
  auto freeOne = [](const std::string& id, bool connectable) {
    Json json{{"id", id}, {"service_tier", "free"}};
    if (connectable)
      json["protocols"] = Json::array(
          {entry("tolvan-orvix", {{"config_json", b64(vpn::fixtures::orvixEnvelope())}})});
    return vpn::fixtures::service(json);
  };
  // Only free services, no selection, no history: the first connectable one.
  const std::vector<models::ActiveService> onlyFree{freeOne("free:a", false),
                                                    freeOne("free:b", true)};
  EXPECT_EQ(MyVPN::resolveSelectedService({}, false, {}, T::tolvanOrvix, {}, {}, onlyFree)->id,
            "free:b");

  // A selection that vanished keeps itself when it has split tunnelling on.
  Json gone = wireGuardService("gone").toJson();
  gone["split_tunneling"] = true;
  Json shared = wireGuardService("shared").toJson();
  shared["vpn_tier"] = "shared";
  // The service called gone is left out of the list, so it can come back only through the previous
  // selection that is passed in.
  const std::vector<models::ActiveService> list{vpn::fixtures::service(shared),
                                                wireGuardService("own")};
  EXPECT_EQ(MyVPN::resolveSelectedService({}, false, {}, T::wireguard, {},
                                          vpn::fixtures::service(gone), list)
                ->id,
            "gone");
  // The same vanished selection without split tunnelling is given up, and the choice falls on an
  // entry of the list.
  gone["split_tunneling"] = false;
  EXPECT_EQ(MyVPN::resolveSelectedService({}, false, {}, T::wireguard, {},
                                          vpn::fixtures::service(gone), list)
                ->id,
            "shared");
  // A purchase in flight prefers the purchased, then the last connected paid service.
  EXPECT_EQ(MyVPN::resolveSelectedService({}, true, "own", T::wireguard, {}, {}, list)->id, "own");
  EXPECT_EQ(MyVPN::resolveSelectedService({}, true, "own", T::wireguard, "shared", {}, list)->id,
            "shared");
  // An empty list yields no service, even with an id selected.
  EXPECT_EQ(MyVPN::resolveSelectedService("own", false, {}, T::wireguard, {}, {}, {}),
            std::nullopt);
}

TEST_F(ConnectTest, RussiaAdviceFollowsTheNetworkCountryElseTheLanguage) {
  // The policy keeps its country in static state that outlives a test, so it is reset both here
  // and at the end.
  RussiaProtocolPolicy::resetForTesting();
  EXPECT_TRUE(RussiaProtocolPolicy::likelyRussia("RU"));
  // The core never draws the warning. Wireguard does, but only when the last argument is true.
  EXPECT_FALSE(RussiaProtocolPolicy::warnOnPick("ru", T::tolvanOrvix, true));
  EXPECT_FALSE(RussiaProtocolPolicy::warnOnPick("ru", T::wireguard, false));
  EXPECT_TRUE(RussiaProtocolPolicy::warnOnPick("ru", T::wireguard, true));
  // The country is trimmed and put in upper case, so " de " is stored as DE. From then on it
  // outweighs the language, and ru no longer counts.
  run(RussiaProtocolPolicy::recordNetworkCountry(" de "));
  EXPECT_FALSE(RussiaProtocolPolicy::likelyRussia("ru"));
  EXPECT_EQ(pref(RussiaProtocolPolicy::kPrefKey), QStringLiteral("DE"));
  // A later load keeps the country reported in this run.
  SharedPreferences* prefs = run(SharedPreferences::getInstance());
  run(prefs->setString(RussiaProtocolPolicy::kPrefKey, "RU"));
  run(RussiaProtocolPolicy::load());
  EXPECT_EQ(RussiaProtocolPolicy::networkCountry(), QStringLiteral("DE"));
  // The reset forgets the country in memory but not the stored one, so the next load takes up RU
  // and outweighs the language en.
  RussiaProtocolPolicy::resetForTesting();
  run(RussiaProtocolPolicy::load());
  EXPECT_TRUE(RussiaProtocolPolicy::likelyRussia("en"));
  RussiaProtocolPolicy::resetForTesting();
}

}  // namespace
}  // namespace tolvan::app::testing
