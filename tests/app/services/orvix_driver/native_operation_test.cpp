// The core driver's owned operations and policy recovery against a scripted
// core channel on the in-memory messenger.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/services/app_host.h"
#include "app/services/my_api.h"
#include "app/services/orvix/orvix_policy_recovery.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "platform/async/wait.h"
#include "platform/channels/channel_errors.h"
#include "platform/channels/event_loop_messenger.h"
#include "tests/app/services/orvix_driver/orvix_channel_fake.h"
#include "tests/app/services/support/test_tokens.h"

namespace tolvan::orvix {
namespace {

using channels::EncodableMap;
using channels::EncodableValue;
using services::MyAPI;

class NativeOperationTest : public OrvixChannelTest {};

OperationPtr dispatched(bool owned) {
  auto op = std::make_shared<OrvixWindowsNativeOperation>([] { return true; }, nullptr);
  op->owned = owned;
  op->beginDispatch();
  EncodableMap args;
  if (owned) args[EncodableValue("operation_id")] = EncodableValue(op->operationId);
  (void)op->dispatchConnect(args);
  return op;
}

TEST_F(NativeOperationTest, StopsOnceAndAsksAgainAfterARefusal) {
  const OperationPtr op = dispatched(true);
  // Two stops share one "disconnect".
  auto first = op->stop();
  auto second = op->stop();
  EXPECT_TRUE(async::waitFor(std::move(first)));
  EXPECT_TRUE(async::waitFor(std::move(second)));
  EXPECT_EQ(fake.count("disconnect"), 1);
  EXPECT_EQ(fake.last("disconnect"),
            EncodableValue(
                EncodableMap{{EncodableValue("operation_id"), EncodableValue(op->operationId)}}));

  // A refused stop leaves the operation in place; the next stop sends again.
  const OperationPtr refused = dispatched(true);
  fake.reply("disconnect", EncodableValue(false));
  EXPECT_FALSE(async::waitFor(refused->stop()));
  fake.reply("disconnect", EncodableValue(true));
  EXPECT_TRUE(async::waitFor(refused->stop()));
  EXPECT_EQ(fake.count("disconnect"), 3);
}

TEST_F(NativeOperationTest, AStopBeforeDispatchCancelsWithoutSendingAnything) {
  auto op = std::make_shared<OrvixWindowsNativeOperation>([] { return true; }, nullptr);
  op->owned = true;
  std::optional<async::Task<bool>> stopDuringPublish;
  op->onStopAvailable = [&](StopAction stop) { stopDuringPublish.emplace(stop()); };
  op->publishBeforeDispatch();
  ASSERT_TRUE(stopDuringPublish);
  EXPECT_TRUE(async::waitFor(std::move(*stopDuringPublish)));
  try {
    op->beginDispatch();
    ADD_FAILURE() << "dispatch after a stop";
  } catch (const channels::PlatformException& e) {
    EXPECT_EQ(e.code(), "CONNECT_CANCELLED");
  }
  EXPECT_EQ(fake.count("disconnect"), 0);
}

TEST_F(NativeOperationTest, StopErrors) {
  struct Case {
    const char* name;
    std::optional<bool> owned;
    bool dispatchedConnect;
    bool current;
    const char* code;
  };
  for (const Case& c :
       {Case{"never answered capabilities", std::nullopt, false, true, "OPERATION_UNKNOWN"},
        Case{"no connect sent", true, false, true, "OPERATION_UNKNOWN"},
        Case{"plain and no longer current", false, true, false, "OPERATION_OWNER_REQUIRED"}}) {
    SCOPED_TRACE(c.name);
    bool current = c.current;
    auto op = std::make_shared<OrvixWindowsNativeOperation>([&] { return current; }, nullptr);
    op->owned = c.owned;
    if (c.dispatchedConnect) (void)op->dispatchConnect({});
    try {
      (void)async::waitFor(op->stop());
      ADD_FAILURE() << "stop succeeded";
    } catch (const channels::PlatformException& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }
  EXPECT_EQ(fake.count("disconnect"), 0);

  OrvixVPNProtocol driver;
  try {
    (void)async::waitFor(driver.disconnect());
    ADD_FAILURE() << "disconnect without a start succeeded";
  } catch (const channels::PlatformException& e) {
    EXPECT_EQ(e.code(), "OPERATION_UNKNOWN");
    EXPECT_EQ(e.message(), "No original operation belongs to this handler");
  }
}

TEST_F(NativeOperationTest, APlainOperationStopsWithoutArguments) {
  const OperationPtr op = dispatched(false);
  EXPECT_TRUE(async::waitFor(op->stop()));
  EXPECT_EQ(fake.last("disconnect"), EncodableValue());
}

TEST_F(NativeOperationTest, ReportsOwnedOperationsOnlyForTheIntegerOne) {
  const auto caps = [](EncodableValue owned) {
    EncodableMap m{{EncodableValue("wire_major"), EncodableValue(1)},
                   {EncodableValue("packet_adapter"), EncodableValue(true)}};
    if (!owned.is<std::monostate>()) m[EncodableValue("owned_operations")] = owned;
    return EncodableValue(m);
  };
  EXPECT_TRUE(reportsOwnedOperations(caps(EncodableValue(1))));
  EXPECT_TRUE(reportsOwnedOperations(caps(EncodableValue(int64_t{1}))));
  EXPECT_FALSE(reportsOwnedOperations(caps(EncodableValue())));
  EXPECT_FALSE(reportsOwnedOperations(caps(EncodableValue(1.0))));
  EXPECT_FALSE(reportsOwnedOperations(caps(EncodableValue("1"))));
  EXPECT_FALSE(reportsOwnedOperations(caps(EncodableValue(2))));
}

TEST_F(NativeOperationTest, QueriesAnswerTheirDefaultsOnBadReplies) {
  using State = OrvixVPNProtocol::TunnelAdapterState;
  const auto map = [](std::initializer_list<std::pair<const char*, EncodableValue>> items) {
    EncodableMap m;
    for (const auto& [k, v] : items) m[EncodableValue(k)] = v;
    return EncodableValue(m);
  };
  const EncodableValue t(true), f(false);
  struct Case {
    EncodableValue reply;
    State state;
  };
  for (const Case& c :
       {Case{EncodableValue(), State::unknown},
        Case{map({{"known", f}, {"ipv4", t}, {"dns", t}}), State::unknown},
        Case{map({{"known", t}, {"ipv4", f}, {"dns", t}}), State::noAddress},
        Case{map({{"known", t}, {"ipv4", t}, {"dns", f}}), State::noDns},
        Case{map({{"known", t}, {"ipv4", t}, {"dns", t}}), State::ready},
        Case{map({{"known", t}, {"ipv4", EncodableValue(1)}, {"dns", t}}), State::unknown}}) {
    fake.reply("adapterState", c.reply);
    EXPECT_EQ(async::waitFor(OrvixVPNProtocol::tunnelAdapterState()), c.state);
  }
  fake.fail("adapterState", "BOOM");
  EXPECT_EQ(async::waitFor(OrvixVPNProtocol::tunnelAdapterState()), State::unknown);

  fake.reply("routeCheck", map({{"known", t}, {"captured", f}}));
  EXPECT_EQ(async::waitFor(OrvixVPNProtocol::routesCaptured()), std::optional<bool>(false));
  fake.reply("routeCheck", map({{"known", f}, {"captured", t}}));
  EXPECT_EQ(async::waitFor(OrvixVPNProtocol::routesCaptured()), std::nullopt);

  fake.reply("diagnostics",
             EncodableValue(channels::EncodableList{EncodableValue("a"), EncodableValue("b")}));
  EXPECT_EQ(async::waitFor(OrvixVPNProtocol::diagnostics()), (std::vector<std::string>{"a", "b"}));
  fake.fail("diagnostics", "BOOM");
  EXPECT_TRUE(async::waitFor(OrvixVPNProtocol::diagnostics()).empty());

  OrvixVPNProtocol driver;
  fake.reply("status", EncodableValue("connecting"));
  EXPECT_EQ(async::waitFor(driver.status()), vpn::ConnectionStatus::connecting);
  fake.reply("status", EncodableValue("paused"));
  EXPECT_EQ(async::waitFor(driver.status()), vpn::ConnectionStatus::unknown);
}

TEST_F(NativeOperationTest, AMissingChannelMarksTheCoreUnavailable) {
  // No messenger attached: every call is a missing plugin, never a crash.
  app::AppHost::instance().set({}, nullptr);
  EXPECT_FALSE(async::waitFor(OrvixVPNProtocol::nativeAvailable()));
  EXPECT_TRUE(OrvixVPNProtocol::nativeUnavailable());
  app::AppHost::instance().set({}, &messenger);
  EXPECT_TRUE(async::waitFor(OrvixVPNProtocol::nativeAvailable()));
  EXPECT_FALSE(OrvixVPNProtocol::nativeUnavailable());
}

class PolicyRecoveryTest : public OrvixChannelTest {};

TEST_F(PolicyRecoveryTest, AnAccountChangeMakesObservationsStaleAndDropsTheRecord) {
  const PolicyCapturePtr capture = capturePolicyRecovery("svc", {});
  const ObservationPtr observation = readPolicyRecovery(capture);
  EXPECT_EQ(observation->status.state, OrvixPolicyRecoveryState::unsupported);
  EXPECT_TRUE(observation->allowsAutomaticRepair());
  // Never a permit here: a connect is an ordinary connect.
  EXPECT_EQ(prepareExplicitPolicyRecoveryRestart(capture), nullptr);

  orvixSession().ownedOperationRecord = std::make_shared<OrvixOwnedOperationRecord>(
      OrvixOwnedOperationRecord{MyAPI::captureAccountRequestScope(), 0, dispatched(true), "svc"});
  MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  EXPECT_FALSE(observation->allowsAutomaticRepair());
  EXPECT_EQ(orvixSession().ownedOperationRecord, nullptr);
  EXPECT_EQ(readPolicyRecovery(capture)->status.state, OrvixPolicyRecoveryState::superseded);
  const OrvixPolicyApplyOutcome outcome{false, observation};
  EXPECT_FALSE(outcome.allowsFallback());
}

TEST_F(PolicyRecoveryTest, APublishedObservationStopsEveryEarlierRepair) {
  const PolicyCapturePtr capture = capturePolicyRecovery("svc", {});
  const ObservationPtr before = readPolicyRecovery(capture);
  ASSERT_TRUE(before->allowsAutomaticRepair());
  freshPolicyAfterRefusal_(capture);  // unsupported: nothing to publish
  EXPECT_TRUE(before->allowsAutomaticRepair());
  advancePolicyGenerations_();
  EXPECT_FALSE(before->allowsAutomaticRepair());
  EXPECT_TRUE(readPolicyRecovery(capture)->allowsAutomaticRepair());

  // A newer attempt supersedes the capture itself.
  ++orvixSession().attemptGeneration;
  EXPECT_FALSE(readPolicyRecovery(capture)->allowsAutomaticRepair());
}

TEST_F(PolicyRecoveryTest, AnAdmissionIsGrantedOnceAndConsumedOnce) {
  const PolicyCapturePtr capture = capturePolicyRecovery("svc", {});
  auto admission =
      std::make_shared<OrvixPolicyRecoveryRestartAdmission>(readPolicyRecovery(capture));
  EXPECT_FALSE(admission->consume_());  // not admitted yet
  bool hook = true;
  CurrencyTest sessionHook = [&]() -> std::optional<bool> { return hook; };
  EXPECT_TRUE(admission->admitOwnerContinuation({}, sessionHook, {}, {}, {}));
  EXPECT_FALSE(admission->admitOwnerContinuation({}, sessionHook, {}, {}, {}));
  hook = false;
  EXPECT_FALSE(admission->consume_());  // the owner's hook no longer holds
  hook = true;
  EXPECT_TRUE(admission->consume_());
  EXPECT_FALSE(admission->consume_());
}

}  // namespace
}  // namespace tolvan::orvix
