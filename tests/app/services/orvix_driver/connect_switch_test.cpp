// The connect from an enrolment descriptor against the testbed backend, and
// the running session's node switch, over scripted core-channel replies.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <QTemporaryDir>

#include <filesystem>

#include "app/features/notifications/blocked_os_notifications.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/orvix/orvix_policy_recovery.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"
#include "service/driver/orvix_driver.h"
#include "tests/app/services/orvix_driver/orvix_channel_fake.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/services/vpn_protocol/protocol_fixtures.h"
#include "tests/service/driver/orvix_test_support.h"
#include "tests/support/wait_until.h"

namespace tolvan::orvix {
namespace {

using async::waitFor;
using channels::EncodableMap;
using channels::EncodableValue;
using services::MyAPI;
using tolvan::testing::ApiBaseOverride;

constexpr const char* kDescriptor =
    R"({"protocol":"tolvan-orvix","profile_schema_version":1,"enrollment_required":true})";

std::string text(const EncodableValue& map, const char* name) {
  const auto* m = map.getIf<EncodableMap>();
  if (!m) return {};
  const auto it = m->find(EncodableValue(std::string(name)));
  const auto* t = it == m->end() ? nullptr : it->second.getIf<std::string>();
  return t ? *t : std::string();
}

bool has(const EncodableValue& map, const char* name) {
  const auto* m = map.getIf<EncodableMap>();
  return m && m->count(EncodableValue(std::string(name))) > 0;
}

class ConnectSwitch : public OrvixChannelTest {
 protected:
  static void SetUpTestSuite() { backend_ = new tolvan::testing::TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    OrvixChannelTest::SetUp();
    api.emplace(QStringList{backend_->base()}, ApiBaseOverride::memorySessions(dir.path()));
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    (void)waitFor(app::SharedPreferences::getInstance());
    OrvixIdentityStore::setStoreForTesting(std::make_shared<sys::MemorySecureStore>());
    OrvixProfileCache::setFolderForTesting(dir.path() + "/cache");
    OrvixVPNProtocol::resetEnrollmentForTesting();
    OrvixVPNProtocol::setTrustRootsForTesting(
        nlohmann::json{{"testbed-1", backend_->signingPublicBase64()}}.dump());
    ApiBaseOverride::signIn(backend_->session());
  }
  void TearDown() override {
    OrvixVPNProtocol::setTrustRootsForTesting(std::nullopt);
    OrvixProfileCache::setFolderForTesting({});
    OrvixIdentityStore::setStoreForTesting(nullptr);
    api.reset();
    OrvixChannelTest::TearDown();
  }

  // A driver prepared as the connection manager prepares one: its stop
  // handler, and a restart handler that admits the continuation and runs it.
  std::shared_ptr<OrvixVPNProtocol> preparedDriver() {
    auto d = std::make_shared<OrvixVPNProtocol>();
    d->serviceId = "101";
    d->onStopAvailable = [this](StopAction stop) { published.push_back(std::move(stop)); };
    d->revocationHandler = [](std::function<bool()>) -> StopAction {
      return []() -> async::Task<bool> { co_return true; };
    };
    d->restartHandler = restartHandler();
    return d;
  }
  RestartHandler restartHandler() {
    return [this](AdmissionPtr admission, StopAction start) -> async::Task<bool> {
      ++restarts;
      CurrencyTest hook = [] { return std::optional<bool>(true); };
      StopReceiver receiver = [this](StopAction stop) { published.push_back(std::move(stop)); };
      if (!admission->admitOwnerContinuation({}, hook, {}, receiver, restartHandler()))
        return answer(false);
      return start();
    };
  }
  static async::Task<bool> answer(bool value) { co_return value; }
  // The testbed's service as the connection manager lists it.
  static models::ActiveService coreService() {
    return vpn::fixtures::service(nlohmann::json{
        {"id", "101"},
        {"protocol_id", "tolvan-orvix"},
        {"protocols", nlohmann::json::array({vpn::fixtures::entry(
                          "tolvan-orvix", {{"config_json", vpn::fixtures::b64(kDescriptor)}})})}});
  }

  QTemporaryDir dir;
  std::optional<ApiBaseOverride> api;
  std::vector<StopAction> published;
  int restarts = 0;
  static inline tolvan::testing::TestbedBackend* backend_ = nullptr;
};

TEST_F(ConnectSwitch, ADescriptorEnrolsStartsAndBecomesTheRunningSession) {
  auto d = preparedDriver();
  const vpn::ConnectResult result = waitFor(d->connect(kDescriptor));
  ASSERT_EQ(result, vpn::ConnectResult::success) << result.toString();
  ASSERT_EQ(fake.count("connect"), 1);
  const EncodableValue args = fake.last("connect");
  EXPECT_EQ(text(args, "operation_id"), d->windowsOperation->operationId);
  EXPECT_EQ(text(args, "service_id"), "101");
  const auto* seed =
      args.getIf<EncodableMap>()->at(EncodableValue("seed")).getIf<channels::ByteList>();
  ASSERT_NE(seed, nullptr);
  EXPECT_EQ(seed->size(), 32u);
  EXPECT_EQ(published.size(), 1u);
  EXPECT_EQ(orvixSession().runningServiceId, QString("101"));
  ASSERT_NE(orvixSession().ownedSession, nullptr);
  EXPECT_TRUE(orvixSession().renewalTimer && orvixSession().renewalTimer->isActive());
  EXPECT_EQ(orvixSession().connectsInFlight, 0);
  EXPECT_TRUE(d->attemptFacts.contains("total_ms"));

  // The stop ends the session and its renewal.
  EXPECT_TRUE(waitFor(d->disconnect()));
  EXPECT_EQ(text(fake.last("disconnect"), "operation_id"), d->windowsOperation->operationId);
  EXPECT_FALSE(orvixSession().runningServiceId);
  EXPECT_FALSE(orvixSession().renewalTimer->isActive());
}

TEST_F(ConnectSwitch, ANodeTheServiceCannotRenewInPlaceIsStartedAfreshWithTheSeed) {
  auto d = preparedDriver();
  ASSERT_EQ(waitFor(d->connect(kDescriptor)), vpn::ConnectResult::success);
  const std::string first = d->windowsOperation->operationId;
  // The service refuses a renewal onto other carriers.
  fake.reply("renew", EncodableValue(false));

  EXPECT_TRUE(waitFor(OrvixVPNProtocol::switchNodeInPlace("101")));

  const EncodableValue renew = fake.last("renew");
  EXPECT_EQ(text(renew, "operation_id"), first);
  EXPECT_TRUE(has(renew, "reconnect"));
  EXPECT_FALSE(has(renew, "seed"));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(text(fake.last("disconnect"), "operation_id"), first);
  ASSERT_EQ(fake.count("connect"), 2);
  const EncodableValue again = fake.last("connect");
  const std::string second = text(again, "operation_id");
  EXPECT_NE(second, first);
  EXPECT_EQ(second.size(), 32u);
  EXPECT_TRUE(has(again, "seed"));
  // The session goes on under the new operation, with its renewal.
  ASSERT_NE(orvixSession().ownedOperationRecord, nullptr);
  EXPECT_EQ(orvixSession().ownedOperationRecord->operation->operationId, second);
  EXPECT_EQ(orvixSession().runningServiceId, QString("101"));
  EXPECT_TRUE(orvixSession().renewalTimer->isActive());

  // A renewal the service accepts changes nothing else.
  fake.reply("renew", EncodableValue(true));
  EXPECT_TRUE(waitFor(OrvixVPNProtocol::switchNodeInPlace("101")));
  EXPECT_EQ(fake.count("connect"), 2);
}

TEST_F(ConnectSwitch, AStopRefusedByTheServiceAbortsTheRestartBeforeAnyStart) {
  auto d = preparedDriver();
  ASSERT_EQ(waitFor(d->connect(kDescriptor)), vpn::ConnectResult::success);
  fake.reply("renew", EncodableValue(false));
  fake.reply("disconnect", EncodableValue(false));
  EXPECT_FALSE(waitFor(OrvixVPNProtocol::switchNodeInPlace("101")));
  EXPECT_EQ(fake.count("connect"), 1);
  EXPECT_EQ(orvixSession().runningServiceId, QString("101"));

  // Without a restart handler nothing is restarted.
  fake.reply("disconnect", EncodableValue(true));
  orvixSession().sessionRestartHandler = nullptr;
  EXPECT_FALSE(waitFor(OrvixVPNProtocol::switchNodeInPlace("101")));
  EXPECT_EQ(fake.count("connect"), 1);
}

// The connection manager's own connect prepares the driver; the restarts the
// driver asks for go through the manager and leave the session its own.
TEST_F(ConnectSwitch, RestartsTheDriverAsksForRunThroughTheConnectionManager) {
  using app::MyVPN;
  MyVPN::resetForTesting();
  fake.reply("status", EncodableValue(std::string("connected")));
  const auto core = coreService();
  app::ConnectOptions options;
  options.userInitiated = true;
  ASSERT_TRUE(waitFor(MyVPN::connectService(core, options)))
      << MyVPN::lastConnectResult->toString();
  auto d = std::dynamic_pointer_cast<OrvixVPNProtocol>(MyVPN::activeDriver);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->serviceId, QString("101"));
  EXPECT_TRUE(d->allowCorporateKeyRotation);
  // What the start left for the attempt report.
  EXPECT_TRUE(d->startDiagnostics.contains("total_ms"));
  ASSERT_TRUE(d->pendingSplitSummary);
  EXPECT_EQ((*d->pendingSplitSummary)["split_mode"], "off");
  const std::string first = d->windowsOperation->operationId;
  const int intent = MyVPN::intentRevision;
  const int revision = MyVPN::connectionRevision().value();
  const auto scope = MyAPI::captureAccountRequestScope();
  ASSERT_NE(MyVPN::physicalStopFor_(d, intent, scope), nullptr);

  // The service cannot switch carriers in place: the core restarts the session.
  fake.reply("renew", EncodableValue(false));
  ASSERT_TRUE(waitFor(OrvixVPNProtocol::switchNodeInPlace("101")));
  ASSERT_EQ(fake.count("connect"), 2);
  EXPECT_EQ(text(fake.last("disconnect"), "operation_id"), first);
  const std::string second = text(fake.last("connect"), "operation_id");
  EXPECT_NE(second, first);
  EXPECT_EQ(MyVPN::intentRevision, intent + 1);
  EXPECT_EQ(MyVPN::connectionRevision().value(), revision + 1);
  EXPECT_EQ(MyVPN::activeDriver, d);
  EXPECT_EQ(MyVPN::physicalStopFor_(d, intent, scope), nullptr);
  ASSERT_NE(MyVPN::physicalStopFor_(d, intent + 1, scope), nullptr);

  // A connect that never reaches its engine leaves the session running and
  // re-adopts it under its own intent: the renewal's owned stop is usable
  // again, where the one kept before now belongs to nobody.
  auto none = core;
  none.protocols.clear();
  const auto adopted = orvixSession().ownedSession;
  ASSERT_NE(adopted, nullptr);
  EXPECT_FALSE(waitFor(MyVPN::connectService(none)));
  for (int i = 0; i < 200 && orvixSession().ownedSession == adopted; ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  const auto resumed = orvixSession().ownedSession;
  ASSERT_NE(resumed, adopted);
  const std::function<bool()> wanted = [] { return true; };
  EXPECT_THROW(adopted->revocationHandler(wanted), services::StateError);
  EXPECT_NO_THROW(resumed->revocationHandler(wanted));
  EXPECT_TRUE(orvixSession().sessionRestartHandler);

  // The owned stop follows the latest restarted operation.
  fake.reply("status", EncodableValue(std::string("disconnected")));
  EXPECT_TRUE(waitFor(MyVPN::disconnect()));
  EXPECT_EQ(text(fake.last("disconnect"), "operation_id"), second);
  EXPECT_TRUE(MyVPN::activeServiceId.empty());
  MyVPN::resetForTesting();
}

// A core session left running by the previous run of the app is adopted at
// launch; its restarts then go through the connection manager.
TEST_F(ConnectSwitch, ARestoredCoreSessionIsReadoptedAndRestartsThroughTheManager) {
  using app::MyVPN;
  auto previous = preparedDriver();
  ASSERT_EQ(waitFor(previous->connect(kDescriptor)), vpn::ConnectResult::success);
  MyVPN::resetForTesting();
  fake.reply("status", EncodableValue(std::string("connected")));
  app::SharedPreferences* prefs = waitFor(app::SharedPreferences::getInstance());
  ASSERT_TRUE(waitFor(prefs->setString("vpn.active_service_id", "101")));
  ASSERT_TRUE(waitFor(prefs->setString("vpn.active_protocol", "tolvanOrvix")));
  const auto adopted = orvixSession().ownedSession;

  waitFor(MyVPN::restoreActiveService());
  auto d = std::dynamic_pointer_cast<OrvixVPNProtocol>(MyVPN::activeDriver);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d, previous);
  EXPECT_EQ(d->serviceId, QString("101"));
  EXPECT_EQ(MyVPN::activeServiceId, "101");
  for (int i = 0; i < 200 && orvixSession().ownedSession == adopted; ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_NE(orvixSession().ownedSession, adopted);
  EXPECT_NO_THROW(orvixSession().ownedSession->revocationHandler([] { return true; }));

  const int intent = MyVPN::intentRevision;
  const int before = restarts;
  fake.reply("renew", EncodableValue(false));
  ASSERT_TRUE(waitFor(OrvixVPNProtocol::switchNodeInPlace("101")));
  EXPECT_EQ(restarts, before);  // the previous run's handler is out of the loop
  EXPECT_EQ(fake.count("connect"), 2);
  EXPECT_EQ(MyVPN::intentRevision, intent + 1);
  EXPECT_NE(MyVPN::physicalStopFor_(d, intent + 1, MyAPI::captureAccountRequestScope()), nullptr);
  MyVPN::resetForTesting();
}

async::Task<services::DataOrFailure<std::vector<models::ActiveService>>> listOf(
    models::ActiveService service) {
  co_return services::DataOrFailure<std::vector<models::ActiveService>>::success({service});
}
async::Task<services::DataOrFailure<models::ActiveService>> loaded(models::ActiveService service) {
  co_return services::DataOrFailure<models::ActiveService>::success(service);
}

// A settings change of the running core service: a session that refuses the
// change in place is kept when asked, else replaced by a stop of exactly its
// operation and a new connect.
TEST_F(ConnectSwitch, AReconnectOfTheCoreSessionStopsExactlyItsOperation) {
  using app::MyVPN;
  MyVPN::resetForTesting();
  fake.reply("status", EncodableValue(std::string("connected")));
  const auto core = coreService();
  ASSERT_TRUE(waitFor(MyVPN::connectService(core)));
  auto d = std::dynamic_pointer_cast<OrvixVPNProtocol>(MyVPN::activeDriver);
  ASSERT_NE(d, nullptr);
  const std::string first = d->windowsOperation->operationId;
  app::ReconnectOptions options;
  options.getActiveServices = [core] { return listOf(core); };
  options.loadConfiguration = [](models::ActiveService s, vpn::VPNProtocolType) {
    return loaded(std::move(s));
  };
  options.retryDelay = std::chrono::milliseconds(1);

  options.preserveLiveOrvix = true;
  EXPECT_FALSE(waitFor(MyVPN::reconnectIfActive("101", options)));
  EXPECT_EQ(fake.count("disconnect"), 0);
  EXPECT_EQ(fake.count("connect"), 1);
  EXPECT_EQ(MyVPN::activeDriver, d);
  EXPECT_TRUE(MyVPN::policyIntentContinuations_.empty());

  options.preserveLiveOrvix = false;
  EXPECT_TRUE(waitFor(MyVPN::reconnectIfActive("101", options)));
  ASSERT_GE(fake.count("disconnect"), 1);
  EXPECT_EQ(text(fake.last("disconnect"), "operation_id"), first);
  EXPECT_EQ(fake.count("connect"), 2);
  EXPECT_NE(MyVPN::activeDriver, d);
  EXPECT_EQ(MyVPN::activeServiceId, "101");
  EXPECT_TRUE(MyVPN::policyIntentContinuations_.empty());
  MyVPN::resetForTesting();
}

TEST_F(ConnectSwitch, ConnectRefusalsBeforeAnyStart) {
  auto d = preparedDriver();
  EXPECT_EQ(waitFor(d->connect(kDescriptor, {"/usr/bin/app"})),
            vpn::ConnectResult(vpn::ConnectResultReason::platformRejected,
                               "ORVIX split tunnel unsupported"));
  EXPECT_TRUE(fake.calls.empty());
  d->serviceId.clear();
  EXPECT_EQ(waitFor(d->connect(kDescriptor)),
            vpn::ConnectResult(vpn::ConnectResultReason::invalidConfig,
                               "ORVIX service context required"));
  fake.reply("capabilities",
             EncodableValue(EncodableMap{{EncodableValue("wire_major"), EncodableValue(2)}}));
  d->serviceId = "101";
  EXPECT_EQ(waitFor(d->connect(kDescriptor)).detail(),
            "ORVIX_NATIVE_UNAVAILABLE: ORVIX native runtime unavailable");
  EXPECT_TRUE(OrvixVPNProtocol::nativeUnavailable());
  EXPECT_EQ(fake.count("connect"), 0);
}

TEST_F(ConnectSwitch, AnOlderConnectIsSupersededByTheNextOne) {
  auto first = preparedDriver();
  auto second = preparedDriver();
  auto a = first->connect(kDescriptor);
  auto b = second->connect(kDescriptor);
  EXPECT_EQ(waitFor(std::move(a)), vpn::ConnectResult::superseded);
  EXPECT_EQ(waitFor(std::move(b)), vpn::ConnectResult::success);
  EXPECT_EQ(fake.count("connect"), 1);
  EXPECT_EQ(orvixSession().ownedOperationRecord->operation, second->windowsOperation);
}

TEST_F(ConnectSwitch, ARenewalBoundToAReplacedKeyRestartsTheTunnelWithThatKey) {
  auto d = preparedDriver();
  ASSERT_EQ(waitFor(d->connect(kDescriptor)), vpn::ConnectResult::success);
  const auto seedOf = [](const EncodableValue& args) {
    return *args.getIf<EncodableMap>()->at(EncodableValue("seed")).getIf<channels::ByteList>();
  };
  const channels::ByteList firstSeed = seedOf(fake.last("connect"));
  const std::string first = d->windowsOperation->operationId;
  // The key is replaced; the next enrolment binds the profile to the new one.
  const QString owner = MyAPI::accessTokenOwner(MyAPI::accessToken);
  waitFor(OrvixIdentityStore::rotate(owner, {}));

  const PolicyCapturePtr capture = captureOwnedPolicy_("101");
  EXPECT_TRUE(waitFor(OrvixVPNProtocol::renewCurrent_("101", capture)));

  EXPECT_EQ(fake.count("renew"), 0) << "the core cannot switch keys by renewing";
  EXPECT_EQ(text(fake.last("disconnect"), "operation_id"), first);
  ASSERT_EQ(fake.count("connect"), 2);
  const OrvixIdentity replaced = waitFor(OrvixIdentityStore::load(owner));
  const channels::ByteList secondSeed = seedOf(fake.last("connect"));
  EXPECT_NE(secondSeed, firstSeed);
  EXPECT_EQ(secondSeed, channels::ByteList(replaced.seed.begin(), replaced.seed.end()));
  EXPECT_EQ(text(fake.last("connect"), "key_id"), replaced.keyId.toStdString());
  EXPECT_EQ(orvixSession().runningServiceId, QString("101"));
  ASSERT_TRUE(orvixSession().runningCredential);
  EXPECT_EQ(orvixSession().runningCredential->keyId, replaced.keyId);
}

TEST_F(ConnectSwitch, AServerChangeAppliesOnlyWhileItsCaptureHolds) {
  auto d = preparedDriver();
  ASSERT_EQ(waitFor(d->connect(kDescriptor)), vpn::ConnectResult::success);
  OrvixProfileCache::setCanary("101", true);
  fake.reply("status", EncodableValue("connected"));
  const PolicyCapturePtr capture = captureOwnedPolicy_("101");
  const OrvixPolicyApplyOutcome applied =
      waitFor(OrvixVPNProtocol::applyServerChangeScoped(capture));
  EXPECT_TRUE(applied.applied);
  EXPECT_TRUE(has(fake.last("renew"), "reconnect"));

  // A newer connect makes the capture stale: nothing is applied and no fallback is offered.
  const int renewals = fake.count("renew");
  auto newer = preparedDriver();
  ASSERT_EQ(waitFor(newer->connect(kDescriptor)), vpn::ConnectResult::success);
  const OrvixPolicyApplyOutcome stale = waitFor(OrvixVPNProtocol::applyServerChangeScoped(capture));
  EXPECT_FALSE(stale.applied);
  EXPECT_FALSE(stale.allowsFallback());
  EXPECT_EQ(fake.count("renew"), renewals);
}

TEST_F(ConnectSwitch, ResumingWhileAConnectRunsChangesNothing) {
  orvixSession().connectsInFlight = 1;
  const RevocationHandler none;
  const CurrencyTest current = [] { return std::optional<bool>(true); };
  EXPECT_FALSE(waitFor(OrvixVPNProtocol::resumeRenewal("101", none, current, {})));
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_FALSE(orvixSession().runningServiceId);
  orvixSession().connectsInFlight = 0;
}

TEST_F(ConnectSwitch, AStalePreEnrolledProfileIsReplacedByOneFreshEnrolment) {
  OrvixProfileCache::setCanary("101", false);  // no cached path: the pre-enrolled profile is used
  ASSERT_TRUE(waitFor(OrvixVPNProtocol::preEnroll("101")));
  const auto enrolments = [] {
    size_t n = 0;
    for (const auto& e : backend_->log()) n += e["path"] == "/services/101/orvix/enroll";
    return n;
  };
  const size_t before = enrolments();
  fake.failOnce("connect", "CORE_START_FAILED");
  auto d = preparedDriver();
  EXPECT_EQ(waitFor(d->connect(kDescriptor)), vpn::ConnectResult::success);
  EXPECT_EQ(enrolments(), before + 1);
  EXPECT_EQ(fake.count("connect"), 2);
  EXPECT_EQ(d->attemptFacts.value("orvix_cache", ""), "stale");
}

TEST_F(ConnectSwitch, ARejectedProfileNamesASignificantClockSkew) {
  using std::chrono::minutes;
  struct Case {
    minutes skew;
    std::string detail;
  };
  for (const Case& c :
       {Case{minutes(29), "ORVIX profile or identity rejected"},
        Case{minutes(31), "ORVIX_CLOCK_SKEW: ORVIX profile or identity rejected (clock_skew=31m)"},
        Case{minutes(-45),
             "ORVIX_CLOCK_SKEW: ORVIX profile or identity rejected (clock_skew=-45m)"}}) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    OrvixVPNProtocol::observeServerClock(now.addSecs(-c.skew.count() * 60), now);
    auto d = preparedDriver();
    const vpn::ConnectResult result = waitFor(d->connect(R"({"schema_version":1})"));
    EXPECT_EQ(result.reason(), vpn::ConnectResultReason::invalidConfig);
    EXPECT_EQ(result.detail(), c.detail);
  }
  OrvixVPNProtocol::resetServerClockForTesting();
  EXPECT_EQ(fake.count("connect"), 0);
}

TEST(RenewalPeriods, ByServiceKind) {
  using std::chrono::seconds;
  const QString jh = QStringLiteral("jh_") + QString(32, u'a');
  EXPECT_EQ(OrvixVPNProtocol::renewalPeriodForService(QStringLiteral("free:s1")), seconds(120));
  EXPECT_EQ(OrvixVPNProtocol::renewalPeriodForService(jh), seconds(1800));
  EXPECT_EQ(OrvixVPNProtocol::renewalPeriodForService(QStringLiteral("jh_abc")), seconds(21600));
  EXPECT_EQ(OrvixVPNProtocol::renewalPeriodForService(QStringLiteral("101")), seconds(21600));
  EXPECT_EQ(OrvixVPNProtocol::renewalPeriodForService(std::nullopt), seconds(21600));
  EXPECT_EQ(OrvixVPNProtocol::renewalIntervalForService(QStringLiteral("free:s1")), seconds(21600));
}

TEST_F(ConnectSwitch, EachStartCarriesItsNoticeCustodyAndItsStopRetiresIt) {
  app::BlockedOsNotifications::resetForTesting();
  auto d = preparedDriver();
  ASSERT_EQ(waitFor(d->connect(kDescriptor)), vpn::ConnectResult::success);
  const auto start = d->blockedNoticeStart;
  ASSERT_TRUE(start) << "the testbed's session has a native principal";
  EXPECT_TRUE(start->dispatched);
  const EncodableValue args = fake.last("connect");
  ASSERT_TRUE(has(args, "block_notice_configuration"));
  const EncodableValue config =
      args.getIf<EncodableMap>()->at(EncodableValue("block_notice_configuration"));
  EXPECT_EQ(config.getIf<EncodableMap>()->size(), 11u);
  EXPECT_EQ(text(config, "owner_epoch"), start->owner->ownerEpoch.toStdString());
  EXPECT_EQ(text(config, "service_id"), "101");
  // The first snapshot was asked for once the tunnel was up.
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return fake.count("blockNotice") > 0;
  }));
  EXPECT_EQ(text(fake.last("blockNotice"), "orvix_request"), "block_notice_snapshot");

  EXPECT_TRUE(waitFor(d->disconnect()));
  EXPECT_TRUE(start->owner->retired);
  EXPECT_FALSE(app::BlockedOsNotifications::current());
  // This start's own: the reset above may retire an earlier case's start here too.
  const auto retires = [&] {
    int n = 0;
    for (const auto& c : fake.calls)
      n += c.method == "blockNotice" &&
           text(c.arguments, "orvix_request") == "block_notice_retire" &&
           text(c.arguments, "owner_epoch") == start->owner->ownerEpoch.toStdString();
    return n;
  };
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return retires() > 0;
  }));
  (void)waitFor(d->disconnect());
  QCoreApplication::processEvents();
  EXPECT_EQ(retires(), 1);
}

TEST_F(ConnectSwitch, ARefusedStartGivesUpItsCustody) {
  app::BlockedOsNotifications::resetForTesting();
  fake.reply("connect", EncodableValue(false));
  auto d = preparedDriver();
  EXPECT_NE(waitFor(d->connect(kDescriptor)), vpn::ConnectResult::success);
  ASSERT_TRUE(d->blockedNoticeStart);
  EXPECT_TRUE(d->blockedNoticeStart->owner->retired);
  EXPECT_FALSE(app::BlockedOsNotifications::current());
}

// The same road with the service's own channel handler and the scripted core
// behind the in-memory messenger.
class ConnectSwitchOnTheService : public ConnectSwitch {
 protected:
  void SetUp() override {
    ConnectSwitch::SetUp();
    serviceDir = std::filesystem::path(dir.path().toStdString()) / "service";
    std::filesystem::create_directories(serviceDir);
    const auto ip = [](std::initializer_list<uint8_t> b) { return netcfg::IpBytes(b); };
    net->setInterface({1, "lo", true, true, 65536, true});
    net->setInterface({2, "eth0", true, true, 1500, false});
    net->setInterface({123, "tolvanorvix", true, true, 1500, false});
    net->setRoutes(AF_INET, {{AF_INET, ip({0, 0, 0, 0}), 0, ip({192, 0, 2, 1}), 2, 100, 254},
                             {AF_INET, ip({192, 0, 2, 0}), 24, {}, 2, 100, 254}});
    bridge = service::MakeTestBridge(serviceDir, net);
    service::OrvixDriverEnv env;
    env.filters = std::make_shared<filter::MemoryEngine>();
    env.openLog = [] {};
    env.log = [](std::string_view) {};
    env.debugOutput = [](std::string_view) {};
    env.adapterWaitMs = 200;
    env.captureRetryMs = 10;
    serviceDriver = service::OrvixDriver::Create(bridge, std::move(env));
    ASSERT_TRUE(core.place(serviceDir));
    serviceDriver->RegisterOrvixChannel(messenger);
  }
  void TearDown() override {
    bridge->Shutdown();
    serviceDriver.reset();
    bridge.reset();
    ConnectSwitch::TearDown();
  }

  std::filesystem::path serviceDir;
  std::shared_ptr<netcfg::MemoryNetConfig> net = std::make_shared<netcfg::MemoryNetConfig>();
  std::shared_ptr<service::VpnBridge> bridge;
  std::shared_ptr<service::OrvixDriver> serviceDriver;
  service::ScriptedCore core;
};

TEST_F(ConnectSwitchOnTheService, TheServiceStartsSwitchesAndStopsTheOwnedOperations) {
  auto d = preparedDriver();
  ASSERT_EQ(waitFor(d->connect(kDescriptor)), vpn::ConnectResult::success);
  const std::string first = d->windowsOperation->operationId;
  EXPECT_EQ(core.get("started"), first);
  EXPECT_EQ(core.get("start_seed").size(), 44u);  // 32 bytes in base64
  EXPECT_EQ(waitFor(d->status()), vpn::ConnectionStatus::connected);

  // The core refuses a renewal onto other carriers: the app starts again with the seed.
  core.set("renew_reply", "ERR orvix: renewal changes the carriers");
  EXPECT_TRUE(waitFor(OrvixVPNProtocol::switchNodeInPlace("101")));
  EXPECT_EQ(core.get("renewed"), first);
  EXPECT_EQ(core.get("stopped"), first);
  const std::string second = orvixSession().ownedOperationRecord->operation->operationId;
  EXPECT_NE(second, first);
  EXPECT_EQ(core.get("started"), second);
  EXPECT_EQ(bridge->state, service::kConnected);

  // The continued session stops through its new operation and leaves nothing behind.
  EXPECT_TRUE(waitFor(orvixSession().ownedOperationRecord->operation->stop()));
  EXPECT_EQ(core.get("stopped"), second);
  EXPECT_EQ(bridge->state, service::kDisconnected);
  EXPECT_FALSE(orvixSession().runningServiceId);
  EXPECT_EQ(waitFor(d->status()), vpn::ConnectionStatus::disconnected);
}

TEST_F(ConnectSwitchOnTheService, TheServiceTakesTheCustodyAndThisCoreHasNoHistory) {
  app::BlockedOsNotifications::resetForTesting();
  auto d = preparedDriver();
  ASSERT_EQ(waitFor(d->connect(kDescriptor)), vpn::ConnectResult::success);
  ASSERT_TRUE(d->blockedNoticeStart);
  // The service accepted the configuration with the start; this build's core
  // answers its history requests as unsupported.
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return core.get("notice_request").find("block_notice_snapshot") != std::string::npos;
  }));
  // The core's answer comes back on the loop after the request went out.
  EXPECT_TRUE(tolvan::test::waitUntil([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return app::BlockedOsNotifications::availability().value() != "pending";
  }));
  EXPECT_EQ(app::BlockedOsNotifications::availability().value(), "unavailable");
  EXPECT_TRUE(waitFor(app::BlockedOsNotifications::fetch()).empty());
  EXPECT_TRUE(waitFor(d->disconnect()));
}

}  // namespace
}  // namespace tolvan::orvix
