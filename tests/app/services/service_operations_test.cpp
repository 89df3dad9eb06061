// The service operations against the testbed backend program: what the
// backend receives (paths, queries, headers) and how every failure answer
// it can give comes back to the caller.

#include <gtest/gtest.h>

#include <qcoro/qcorotimer.h>
#include <QCryptographicHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <set>
#include <variant>
#include <stdexcept>

#include "app/localization/app_locale.h"
#include "app/models/protocol_ports.h"
#include "app/models/service_history.h"
#include "app/models/service_share.h"
#include "app/models/share_load.h"
#include "app/models/suspended_service.h"
#include "app/models/vpn_package_model.h"
#include "app/services/api_endpoint.h"
#include "app/services/app_action_events.h"
#include "app/services/app_host.h"
#include "app/services/my_api.h"
#include "app/services/orvix_attempt_facts.h"
#include "app/services/service_configuration_cache.h"
#include "common/crypto/crypto.h"
#include "core/protocol/profile.h"
#include "core/protocol/ssh_key.h"
#include "platform/async/wait.h"
#include "platform/channels/event_loop_messenger.h"
#include "platform/ssh/crypto.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/services/support/scoped_process_state.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::services {
namespace {

using namespace std::chrono_literals;
using async::waitFor;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;
using Json = nlohmann::ordered_json;

// Fixture whose backend is shared by a whole suite, while the API override and the temporary
// directory are made anew for each test. SetUp clears the backend's log and faults but not the
// account data a test patched in, so tests that need a known table write it themselves or set it
// back at their end. MyAPI keeps its limits and hooks in statics, which outlive the test object,
// so TearDown has to put back what a test shortened or replaced.
class ServiceOperations : public ::testing::Test {
 protected:
  // googletest calls this once per suite, and the fixtures derived from this class inherit it, so
  // each of their suites gets a backend of its own. Suites run one after another, so the single
  // static pointer holds one backend at a time.
  static void SetUpTestSuite() { backend_ = new TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }

  // The override comes first, since the client has to point at the backend before a test signs in
  // or sends anything. Derived fixtures call this before their own steps for the same reason.
  void SetUp() override {
    // The backend's address is the only API base given, so requests of the client end up in the
    // log these tests read. Session data is tied to the temporary directory, which is a new one
    // for each test.
    api.emplace(QStringList{backend().base()}, ApiBaseOverride::memorySessions(dir.path()));
    MyAPI::deviceIdForLoginApproval = []() -> async::Task<QString> {
      co_return QStringLiteral("device-1");
    };
    // A test may end with a queued fault that no request used, for instance when an ASSERT
    // returned early. Left in the queue, it would answer the first matching request of the next
    // test.
    backend().clearLog();
    backend().clearFaults();
    OrvixAttemptFacts::resetForTesting();
    ServiceConfigurationCache::Options cache;
    // The configuration cache is replaced for each test. Otherwise a configuration fetched by one
    // test could satisfy the next one without a request, and the counts of log entries would
    // depend on the order of the tests.
    cache.memoryOnly = true;
    ServiceConfigurationCache::install(cache);
  }
  // Runs also after a failed ASSERT, which a restore at the end of the test body would not. The
  // values written here are the ones later tests in this process run with, so a limit that a test
  // shortens needs its full value here as well as at the place where the test puts it back.
  void TearDown() override {
    MyAPI::servicesDeadline = 90'000ms;
    MyAPI::configurationDeadline = 25'000ms;
    MyAPI::challengeReceiveLimit = 8'000ms;
    MyAPI::enrollReceiveLimit = 115'000ms;
    // OrvixEnrolment installs a lambda that captures the fixture object. The static would keep
    // pointing at a destroyed test if it were not emptied here, and the same goes for
    // speedMonotonicMs below, which SpeedLeases fills.
    MyAPI::pause = nullptr;
    MyAPI::splitReceiveLimit = 90'000ms;
    MyAPI::freeReceiveLimit = 30'000ms;
    MyAPI::speedMonotonicMs = nullptr;
    // The identity mapping replaces lambdas that capture local variables of a test body by
    // reference, such as listeners and counters, which are gone by now.
    MyAPI::probePortFor = [](int port) { return port; };
    api.reset();
  }

  static TestbedBackend& backend() { return *backend_; }

  // Signs in with a new session of the backend. Many tests call it a second time from a timer
  // while a request waits, because a new sign-in is what makes the waiting request stale, even
  // though the backend's account is the same one.
  void signIn() { ApiBaseOverride::signIn(backend().session()); }

  // The log entries of requests to `path` (without the query).
  std::vector<Json> logged(const std::string& path) {
    // Entries keep the order of the log, so [0] is the oldest since the last clearLog() and back()
    // the newest. The method is not compared: a GET and a PUT of one path both count, which is why
    // some tests clear the log between a write and the read they want to inspect.
    std::vector<Json> out;
    for (const auto& e : backend().log())
      if (e["path"] == path) out.push_back(e);
    return out;
  }

  QTemporaryDir dir;
  // Optional because it can only be built in SetUp, and declared after dir so that destruction in
  // reverse order would also end the override before its directory is removed.
  std::optional<ApiBaseOverride> api;
  static inline TestbedBackend* backend_ = nullptr;
};

// The same account is asked twice. With the free-tier header the backend lists three services,
// without it two, so the count proves that the header has an effect and is not merely present.
TEST_F(ServiceOperations, ServiceListAsksForTheSummaryViewWithTheDeviceAndFreeTierHeaders) {
  signIn();
  const auto all = waitFor(MyAPI::getActiveServices());
  ASSERT_TRUE(all.isSuccess()) << all.message->toStdString();
  ASSERT_EQ(all.data->size(), 3u);
  EXPECT_EQ((*all.data)[0].id, "101");
  EXPECT_TRUE((*all.data)[0].configurationSummary);
  const auto requests = logged("/services/active");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["target"], "/services/active?view=summary");
  EXPECT_EQ(requests[0]["headers"]["x-device-id"], "device-1");
  EXPECT_EQ(requests[0]["headers"]["x-free-vpn-capabilities"], "1");

  // Without this, logged(...)[0] below would still be the entry of the first request, which does
  // carry the free-tier header.
  backend().clearLog();
  const auto paid = waitFor(MyAPI::getActiveServices(nullptr, false));
  ASSERT_TRUE(paid.isSuccess());
  EXPECT_EQ(paid.data->size(), 2u) << "no free-tier service without the free-tier header";
  EXPECT_FALSE(logged("/services/active")[0]["headers"].contains("x-free-vpn-capabilities"));
}

// There is no signIn() here. The request still goes out with the device id, and the guest gets a
// success with an empty list, not a failure.
TEST_F(ServiceOperations, GuestServiceListSendsNoAuthorizationHeader) {
  const auto guest = waitFor(MyAPI::getActiveServices());
  ASSERT_TRUE(guest.isSuccess());
  EXPECT_TRUE(guest.data->empty());
  const auto requests = logged("/services/active");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
  EXPECT_EQ(requests[0]["headers"]["x-device-id"], "device-1");
}

// Walks through the ways the list request can fail: too late, unauthorized, malformed and refused
// by status. Each has its own code, and the code is built from the final status where there is
// one, such as services_http_503.
TEST_F(ServiceOperations, ServiceListFailures) {
  signIn();
  // A stall longer than the (shortened) deadline: the caller gets the time-out, not the late
  // answer.
  MyAPI::servicesDeadline = 300ms;
  // The answer is held for 1500 ms against a deadline of 300 ms, a gap wide enough that a slow
  // machine does not change which of the two comes first.
  backend().fault({{"route", "GET /services/active"}, {"mode", "stall"}, {"delay_ms", 1500}});
  const auto late = waitFor(MyAPI::getActiveServices());
  EXPECT_EQ(late.code, "services_timeout");
  MyAPI::servicesDeadline = 90'000ms;

  // 401, one refresh, 401 again: an HTTP failure of the repeat.
  backend().clearLog();
  // A fault without "times" serves one request. Two uses are needed here, since the first 401
  // leads to a refresh and a repeat, and the repeat must be refused as well to reach the failure.
  backend().fault({{"route", "GET /services/active"},
                   {"status", 401},
                   {"body", {{"status", "error"}}},
                   {"times", 2}});
  const auto twice = waitFor(MyAPI::getActiveServices());
  EXPECT_EQ(twice.code, "services_http_401");
  // A second 401 does not start another refresh. Without that bound, a backend that refuses every
  // token would keep the client refreshing and repeating.
  EXPECT_EQ(logged("/refresh-token").size(), 1u);
  const auto sent = logged("/services/active");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0]["headers"]["authorization"], sent[1]["headers"]["authorization"])
      << "the repeat carries the refreshed token";

  // 401 once: the repeat's answer.
  backend().fault(
      {{"route", "GET /services/active"}, {"status", 401}, {"body", {{"status", "error"}}}});
  // The fault is spent by the first send, so the repeat after the refresh meets the backend's
  // ordinary answer and the caller sees a plain success.
  EXPECT_TRUE(waitFor(MyAPI::getActiveServices()).isSuccess());

  // An object where the list should be and a body that is not JSON give the same code, although
  // the status is 200. The 503 is reported by its status.
  const std::pair<Json, const char*> answers[] = {
      {{{"route", "GET /services/active"},
        {"status", 200},
        {"body", {{"status", "success"}, {"data", Json::object()}}}},
       "services_invalid_response"},
      {{{"route", "GET /services/active"}, {"status", 200}, {"text", "<html>gateway</html>"}},
       "services_invalid_response"},
      {{{"route", "GET /services/active"}, {"status", 503}, {"body", {{"status", "error"}}}},
       "services_http_503"},
  };
  for (const auto& [fault, code] : answers) {
    // Each fault is good for one request. The 503 row therefore also shows that this request is
    // not sent again after a server error: a repeat would have been answered normally and returned
    // no code.
    backend().fault(fault);
    EXPECT_EQ(waitFor(MyAPI::getActiveServices()).code, code) << fault.dump();
  }
}

// The sign-out falls at 50 ms, inside the 300 ms the answer is held, so the list belongs to a
// session that has ended by the time it arrives. The caller gets services_auth in place of that
// list.
TEST_F(ServiceOperations, SignOutDuringTheServiceListSupersedesIt) {
  signIn();
  backend().fault({{"route", "GET /services/active"}, {"mode", "stall"}, {"delay_ms", 300}});
  auto pending = MyAPI::getActiveServices();
  QTimer::singleShot(50, [] {
    // Token and revision change in one timer call, so the waiting request cannot resume between
    // the two and see only half of the sign-out.
    MyAPI::accessToken.reset();
    MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  });
  EXPECT_EQ(waitFor(std::move(pending)).code, "services_auth");
}

// The patched table has four members: two records, the number 7 and the string "x". The two that
// are not objects are dropped one by one, without failing the whole list.
TEST_F(ServiceOperations, SuspendedServicesKeepOnlyRecords) {
  signIn();
  backend().patchAccount({{"suspended", Json::array({{{"id", "90"}}, 7, "x", {{"id", "91"}}})}});
  const auto list = waitFor(MyAPI::getSuspendedServices());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);
  backend().fault(
      {{"route", "GET /services/suspended"}, {"status", 500}, {"body", {{"status", "error"}}}});
  // A failure is an empty optional, not an empty list, so a caller can tell "nothing suspended"
  // from "could not ask".
  EXPECT_FALSE(waitFor(MyAPI::getSuspendedServices()).has_value());
}

// --- configuration of a service and the protocol catalogue

TEST_F(ServiceOperations, ConfigurationDownloadsAreMergedCheckedAndCached) {
  // Follows one service from the short list entry to its full configuration. The first half shows
  // when a download is shared or read from the cache, the second half shows which answers must not
  // reach the caller or the cache.
  signIn();
  const auto list = waitFor(MyAPI::getActiveServices());
  const models::ActiveService summary = (*list.data)[0];
  const QString wg = QStringLiteral("wireguard");
  // Both calls are made before either is awaited, so the second finds the first still under way
  // and joins it. Awaiting them in turn would exercise the cache instead.
  auto first = MyAPI::getServiceConfiguration(summary, wg);
  auto second = MyAPI::getServiceConfiguration(summary, wg);
  const auto a = waitFor(std::move(first));
  const auto b = waitFor(std::move(second));
  ASSERT_TRUE(a.isSuccess()) << a.message->toStdString();
  ASSERT_TRUE(b.isSuccess());
  // The list entry was a summary; the downloaded one is the full configuration and must no longer
  // carry that mark.
  EXPECT_FALSE(a.data->configurationSummary);
  EXPECT_TRUE(waitFor(MyAPI::getServiceConfiguration(summary, wg)).isSuccess());
  const auto sent = logged("/services/101/configuration");
  ASSERT_EQ(sent.size(), 1u) << "two callers share one download, the third reads the cache";
  EXPECT_EQ(sent[0]["target"], "/services/101/configuration?protocol=wireguard");

  const std::string route = "GET /services/{id}/configuration";
  // The first service is in the cache by now, so a request for it would never meet the faults
  // below. The second service has no entry yet.
  const models::ActiveService other = (*list.data)[1];
  backend().fault({{"route", route},
                   {"status", 200},
                   {"body", {{"status", "success"}, {"data", {{"id", "999"}}}}}});
  // The envelope is a success, but it carries id 999, which is not the service asked for.
  // Accepting it would file one service's configuration under another.
  EXPECT_EQ(waitFor(MyAPI::getServiceConfiguration(other, wg)).code,
            "configuration_invalid_response");
  backend().fault({{"route", route}, {"status", 503}, {"body", {{"status", "error"}}}});
  // If the answer with id 999 had been stored, this call would have been served from the cache and
  // the 503 would have stayed unused. That the 503 shows up proves that the request went out.
  EXPECT_EQ(waitFor(MyAPI::getServiceConfiguration(other, wg)).code, "configuration_503")
      << "the mismatched answer was not cached";

  MyAPI::configurationDeadline = 300ms;
  backend().fault({{"route", route}, {"mode", "stall"}, {"delay_ms", 900}});
  EXPECT_EQ(waitFor(MyAPI::getServiceConfiguration(other, wg)).code, "configuration_timeout");
  // Must be put back before the next case. That one holds its answer for 300 ms, and a deadline of
  // 300 ms would compete with it and could give a time-out in place of the superseded code.
  MyAPI::configurationDeadline = 25'000ms;

  backend().fault({{"route", route}, {"mode", "stall"}, {"delay_ms", 300}});
  auto pending = MyAPI::getServiceConfiguration(other, wg);
  // Raising the generation while the download waits marks it as belonging to an older state. The
  // answer then arrives but is reported as superseded, not delivered.
  QTimer::singleShot(50, [] { ++MyAPI::configurationGeneration; });
  EXPECT_EQ(waitFor(std::move(pending)).code, "configuration_superseded");
}

TEST_F(ServiceOperations, ProtocolCatalogueFallsBackToWireGuardOn404) {
  // No core answers the channel: the catalogue is asked for without the wire version.
  // The probe marks the core unavailable for the process: put back as found.
  tolvan::testing::ScopedEngineMarks marks;
  // A messenger with nothing registered on it: the question for the core's version gets no answer,
  // so the catalogue request goes out without the version header that the last line of this test
  // looks for.
  channels::EventLoopMessenger messenger;
  app::AppHost::instance().set({}, &messenger);
  // AppHost keeps a plain pointer to the local messenger. This guard is declared after the
  // messenger and so is destroyed before it, and it also covers the early return of a failed
  // ASSERT.
  struct Detach {
    ~Detach() { app::AppHost::instance().set({}, nullptr); }
  } detach;
  const auto catalog = waitFor(MyAPI::getProtocolCatalog());
  ASSERT_TRUE(catalog.isSuccess());
  EXPECT_EQ(catalog.data->defaultProtocolId, "wireguard");
  backend().fault({{"route", "GET /protocols"}, {"status", 404}, {"body", {{"status", "error"}}}});
  const auto builtIn = waitFor(MyAPI::getProtocolCatalog());
  ASSERT_TRUE(builtIn.isSuccess());
  // A 404 is taken as a backend that has no catalogue route, and the client's own list stands in
  // for it as a success.
  EXPECT_EQ(*builtIn.data, MyAPI::builtInProtocolCatalog());
  backend().fault({{"route", "GET /protocols"},
                   {"status", 200},
                   {"body", {{"status", "error"}, {"message", "later"}}}});
  // An error envelope under status 200 is a refusal, not a missing route. It does not lead to the
  // built-in list, and the backend's own message reaches the caller.
  EXPECT_EQ(waitFor(MyAPI::getProtocolCatalog()).message, "later");
  EXPECT_FALSE(logged("/protocols")[0]["headers"].contains("x-tolvan-orvix-wire-version"));
}

// --- operations on one service: ids in paths, server operations, external servers

TEST_F(ServiceOperations, AnIdNeverChangesTheRequestPath) {
  signIn();
  // The samples aim at the characters that would alter a URL: a slash with dot segments, a
  // question mark, an already encoded dot pair, and a hash with a space. Each must arrive as one
  // opaque path segment.
  for (const char* raw : {"1/../2", "7?x=1", "%2e%2e", "a#b c"}) {
    backend().clearLog();
    const QString id = QString::fromUtf8(raw);
    // The results of these calls do not matter, since the backend may well not know such ids. Only
    // the request targets in the log are examined afterwards.
    waitFor(MyAPI::getRestartStatus(id));
    waitFor(MyAPI::restartService(id));
    waitFor(MyAPI::changeServiceIp(id));
    waitFor(MyAPI::redeployService(nullptr, {}, id));
    waitFor(MyAPI::deleteExternalServer(id));
    waitFor(MyAPI::getProtocolPorts(id));
    waitFor(MyAPI::getIpFamily(id));
    waitFor(MyAPI::setIpFamily(id, true, false));
    waitFor(MyAPI::getTolvanAWGParams(id));
    waitFor(MyAPI::updateTolvanAWGParams(id, {}));
    // Here the odd id is in the second place of the path, behind an ordinary service id. Two of
    // the relay rule calls below do the same with the rule id.
    waitFor(MyAPI::getAutofix(QStringLiteral("101"), id, MyAPI::captureAccountRequestScope()));
    waitFor(MyAPI::addRelayRoutingRule({id, QStringLiteral("example.com")}));
    waitFor(MyAPI::updateRelayRoutingRule(id, {QStringLiteral("101"), QStringLiteral("a.com")}));
    waitFor(MyAPI::deleteRelayRoutingRule(QStringLiteral("101"), id));
    // orvixRequest reports an HTTP refusal by throwing, while the calls above it return a result
    // object. It therefore needs the EXPECT_THROW to let the loop go on.
    EXPECT_THROW(waitFor(MyAPI::orvixRequest(id, QStringLiteral("challenge"), Json::object(),
                                             MyAPI::accountRevision().value(), {})),
                 http::HttpError);
    // The slash, the question mark and the percent sign itself are encoded: "1/../2" becomes
    // "1%2F..%2F2", and "%2e%2e" becomes "%252e%252e", so a server that decodes once gets back
    // exactly the id that was given.
    const std::string enc = QUrl::toPercentEncoding(id).toStdString();
    const std::set<std::string> expected = {"/services/" + enc + "/restart",
                                            "/services/" + enc + "/change-ip",
                                            "/services/" + enc + "/redeploy",
                                            "/services/" + enc + "/orvix/challenge",
                                            "/services/" + enc + "/protocol-ports",
                                            "/external-servers/" + enc,
                                            "/services/" + enc + "/ip-family",
                                            "/services/" + enc + "/tolvan-awg-params",
                                            "/services/101/autofix/" + enc,
                                            "/services/" + enc + "/relay-addon/routing-rules",
                                            "/services/101/relay-addon/routing-rules/" + enc};
    std::set<std::string> seen;
    // Analytics batches go to /events at their own times, so they are left out here. With them,
    // the comparison of the path sets would fail now and then.
    for (const auto& e : backend().logBesideEvents()) {
      // The target is the path with its query. If the two are equal, no part of "7?x=1" was read
      // as a query string.
      EXPECT_EQ(e["target"], e["path"]) << raw << ": no query may appear";
      seen.insert(e["path"].get<std::string>());
    }
    EXPECT_EQ(seen, expected) << raw;
  }
  backend().clearLog();
  // Percent-encoding leaves dots as they are, so "." and ".." would survive it as dot segments,
  // which URL handling removes together with part of the path. An empty id would drop its segment.
  // Such ids are refused before a request is built.
  for (const char* raw : {"", " ", "..", "."}) {
    const QString id = QString::fromUtf8(raw);
    EXPECT_EQ(waitFor(MyAPI::redeployService(nullptr, {}, id)).message, "service_id is required");
    EXPECT_FALSE(waitFor(MyAPI::changeServiceIp(id)).success);
    EXPECT_FALSE(waitFor(MyAPI::getRestartStatus(id)).has_value());
    EXPECT_EQ(waitFor(MyAPI::addRelayRoutingRule({id, QStringLiteral("a.com")})).message,
              "service_id is required");
    EXPECT_EQ(waitFor(MyAPI::deleteRelayRoutingRule(QStringLiteral("101"), id)).message,
              "service_id and rule id are required");
    EXPECT_EQ(waitFor(MyAPI::updateRelayRoutingRule(id, {QStringLiteral("101"), {}})).message,
              "service_id and rule id are required");
  }
  EXPECT_EQ(backend().logBesideEvents(), Json::array()) << "a blank or dot id sends nothing";
}

// For this operation a 200 alone is not enough: the status member of the envelope decides. Taking
// the HTTP status for success would tell the user that the address changed when it did not.
TEST_F(ServiceOperations, ChangeIpNeedsASuccessEnvelope) {
  signIn();
  const QString id = QStringLiteral("101");
  EXPECT_TRUE(waitFor(MyAPI::changeServiceIp(id)).success);
  const std::string route = "POST /services/{id}/change-ip";
  backend().fault({{"route", route},
                   {"status", 200},
                   {"body", {{"status", "error"}, {"message", "node busy"}}}});
  const ChangeIpResult refused = waitFor(MyAPI::changeServiceIp(id));
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message, "node busy");
  backend().fault({{"route", route}, {"status", 200}, {"text", ""}});
  EXPECT_FALSE(waitFor(MyAPI::changeServiceIp(id)).success) << "an empty 200 changed nothing";
  backend().fault(
      {{"route", route},
       {"status", 429},
       {"body", {{"error_code", "change_ip_too_soon"}, {"retry_after_seconds", 90.5}}}});
  const ChangeIpResult later = waitFor(MyAPI::changeServiceIp(id));
  // The code change_ip_too_soon with its waiting time sets the cooldown flag, so a caller can show
  // a countdown and not a general failure. The 90.5 seconds are cut to the whole number 90.
  EXPECT_TRUE(later.cooldown);
  EXPECT_EQ(later.retryAfterSeconds, 90);
}

TEST_F(ServiceOperations, RestartOutcomes) {
  signIn();
  const QString id = QStringLiteral("102");
  // The order of these three calls matters. The first starts a restart that the backend keeps
  // running, the second meets it, and the status query then finds it in progress.
  EXPECT_EQ(waitFor(MyAPI::restartService(id)).outcome, RestartStartOutcome::accepted);
  EXPECT_EQ(waitFor(MyAPI::restartService(id)).outcome, RestartStartOutcome::alreadyRunning);
  EXPECT_EQ(waitFor(MyAPI::getRestartStatus(id))->state, "in_progress");

  using O = RestartStartOutcome;
  // An empty seconds member means that no waiting time may be reported, which is different from a
  // wait of zero.
  struct Case {
    int status;
    Json body;
    const char* retryAfter;
    O outcome;
    std::optional<long long> seconds;
  };
  // A 409 is told apart by its error code, and without one it counts as unavailable. For a 429 the
  // body is asked first, but its 0 is not a usable wait, so the Retry-After header gives 30. With
  // neither value the outcome is still tooSoon, only without a time.
  const Case cases[] = {
      {409, {{"error_code", "service_not_active"}}, nullptr, O::notReady, {}},
      {409, {{"error_code", "vpn_operation_in_progress"}}, nullptr, O::otherOperation, {}},
      {409, Json::object(), nullptr, O::unavailable, {}},
      {429, {{"retry_after_seconds", 0}}, "30", O::tooSoon, 30},
      {429, Json::object(), nullptr, O::tooSoon, {}},
      {500, {{"error_code", "vpn_restart_failed"}}, nullptr, O::restartFailed, {}},
  };
  for (const Case& c : cases) {
    Json fault{{"route", "POST /services/{id}/restart"}, {"status", c.status}, {"body", c.body}};
    // Set only for the row that has a value; the other rows must go without the header, so that a
    // missing waiting time stays missing.
    if (c.retryAfter) fault["headers"] = {{"Retry-After", c.retryAfter}};
    backend().fault(fault);
    const RestartStartResult r = waitFor(MyAPI::restartService(id));
    EXPECT_EQ(r.outcome, c.outcome) << c.status << " " << c.body.dump();
    EXPECT_EQ(r.retryAfterSeconds, c.seconds) << c.status << " " << c.body.dump();
  }
  backend().fault({{"route", "GET /services/{id}/restart"},
                   {"status", 200},
                   {"body", {{"status", "success"}, {"data", Json::array()}}}});
  // The data is an array where an object is needed. The status reads as unknown and does not
  // become a record of default values.
  EXPECT_FALSE(waitFor(MyAPI::getRestartStatus(id)).has_value());
  // The elapsed time may come as text: "12.9" is parsed and cut to 12. A boolean is refused in the
  // next check, since a plain conversion to a number would turn true into one second.
  EXPECT_EQ(RestartStatus::fromJson({{"elapsed_seconds", "12.9"}}).elapsedSeconds, 12);
  EXPECT_EQ(RestartStatus::fromJson({{"elapsed_seconds", true}}).elapsedSeconds, std::nullopt);
}

TEST_F(ServiceOperations, ChangeOfLocation) {
  signIn();
  const QString id = QStringLiteral("101");
  EXPECT_TRUE(
      waitFor(MyAPI::changeLocation(false, nullptr, {}, QStringLiteral("g1"), {}, id)).isSuccess());
  // Json is the ordered variant of the library's type, and its comparison of objects takes the
  // order of the keys into account. The expected body therefore has to list its members in the
  // order in which the client writes them.
  EXPECT_EQ(Json::parse(logged("/services/101/change-location")[0]["body"].get<std::string>()),
            Json({{"group_id", "g1"}, {"ru_open_check", true}}))
      << "no city id when none is chosen";
  const std::string route = "POST /services/{id}/change-location";
  backend().fault(
      {{"route", route},
       {"status", 409},
       {"body", {{"status", "error"}, {"error_code", "location_not_open_from_russia"}}}});
  const auto closed =
      waitFor(MyAPI::changeLocation(false, nullptr, {}, QStringLiteral("g1"), {}, id));
  EXPECT_EQ(closed.code, "location_not_open_from_russia");
  // This one code has a localized text of its own, which is shown in place of a server message.
  // Other codes, such as op_running below, pass the server's message through.
  EXPECT_EQ(closed.message, tr(QStringLiteral("ru_closed_title")));
  backend().fault(
      {{"route", route},
       {"status", 409},
       {"body", {{"status", "error"}, {"message", "busy"}, {"error_code", "op_running"}}}});
  const auto busy = waitFor(
      MyAPI::changeLocation(true, nullptr, QStringLiteral("c"), QStringLiteral("g1"), {}, id));
  EXPECT_EQ(busy.message, "busy");
  EXPECT_EQ(busy.code, "op_running");
  // Neither a group nor a package is chosen here, so the answer asks the user to select them. The
  // valid calls above all give a group.
  EXPECT_EQ(waitFor(MyAPI::changeLocation(false, nullptr, {}, {}, {}, id)).message,
            tr(QStringLiteral("please_select_location_and_package")));

  // The trailing 7 is not a record. It is skipped, and the one country beside it still reaches the
  // caller.
  const Json countries = Json::array({{{"code", "de"}, {"name", "Germany"}}, 7});
  backend().patchAccount({{"answers", {{"available-locations", countries}}}});
  const auto places = waitFor(MyAPI::getAvailableLocations(id));
  ASSERT_TRUE(places.isSuccess()) << places.message->toStdString();
  EXPECT_EQ(places.data->size(), 1u);
}

TEST_F(ServiceOperations, ProtocolPortsAnswersRefusalsAndStaleReplies) {
  signIn();
  const QString id = QStringLiteral("101");
  const auto saved = waitFor(MyAPI::updateProtocolPorts(id, {{"wireguard:0", 51822}}));
  ASSERT_TRUE(saved.isSuccess()) << saved.message->toStdString();
  const auto put = logged("/services/101/protocol-ports");
  // Reads and writes of the ports share this path, so a single entry shows that the update does
  // not fetch the ports again: its result comes from the answer to the PUT.
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(Json::parse(put[0]["body"].get<std::string>()),
            Json({{"ports", {{"wireguard:0", 51822}}}}));
  EXPECT_EQ(put[0]["headers"]["x-tolvan-capabilities"], "orvix_extra_port");

  const std::string route = "GET /services/{id}/protocol-ports";
  backend().fault({{"route", route}, {"status", 409}, {"body", {{"status", "error"}}}});
  // The refusal has no error code of its own. The client derives operation_running from the status
  // 409.
  EXPECT_EQ(waitFor(MyAPI::getProtocolPorts(id)).code, "operation_running");
  backend().fault({{"route", route}, {"status", 200}, {"body", {{"data", Json::object()}}}});
  const auto odd = waitFor(MyAPI::getProtocolPorts(id));
  // The status is 200, but the envelope lacks its success mark. The caller gets the general text
  // and no code, since there is nothing specific to act on.
  EXPECT_EQ(odd.message, tr(QStringLiteral("unexpected_error")));
  EXPECT_EQ(odd.code, std::nullopt);

  // Another account signs in while the read is on its way: its reply is not delivered.
  backend().fault({{"route", route}, {"mode", "stall"}, {"delay_ms", 300}});
  auto pending = MyAPI::getProtocolPorts(id);
  // The sign-in at 50 ms comes well before the held answer at 300 ms. Delivered anyway, the reply
  // would show one session's ports to the next.
  QTimer::singleShot(50, [this] { signIn(); });
  EXPECT_EQ(waitFor(std::move(pending)).code, "account_superseded");
}

TEST_F(ServiceOperations, IpFamilyAndObfuscationParametersRoundTrip) {
  signIn();
  const QString id = QStringLiteral("101");
  const auto set = waitFor(MyAPI::setIpFamily(id, false, true));
  ASSERT_TRUE(set.isSuccess()) << set.message->toStdString();
  EXPECT_FALSE(set.data->ipv4Enabled);
  EXPECT_TRUE(set.data->ipv6Enabled);
  const auto put = logged("/services/101/ip-family");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(Json::parse(put[0]["body"].get<std::string>()),
            Json({{"ipv4_enabled", false}, {"ipv6_enabled", true}}));
  EXPECT_EQ(put[0]["headers"]["x-tolvan-capabilities"], "orvix_extra_port");
  EXPECT_EQ(put[0]["headers"]["content-type"], "application/json");
  const auto read = waitFor(MyAPI::getIpFamily(id));
  ASSERT_TRUE(read.isSuccess());
  // The backend stores what was set, so the later read must equal the answer of the write, and not
  // merely succeed.
  EXPECT_EQ(*read.data, *set.data);

  models::TolvanAWGParams params;
  params.jc = 7;
  params.h4 = 99;
  ASSERT_TRUE(waitFor(MyAPI::updateTolvanAWGParams(id, params)).isSuccess());
  // The PUT above used the same path and would be entry [0] below. The check for the missing
  // capability header is meant for the GET alone.
  backend().clearLog();
  const auto awg = waitFor(MyAPI::getTolvanAWGParams(id));
  ASSERT_TRUE(awg.isSuccess());
  // The server's own set, still applying.
  models::TolvanAWGParams reported = params;
  // The client sends only the values. The backend adds the two marks that the set is a custom one
  // and not yet applied, so the expected object is the sent one with both of them raised.
  reported.isCustom = true;
  reported.tolvanAwgApplying = true;
  EXPECT_EQ(*awg.data, reported);
  EXPECT_FALSE(
      logged("/services/101/tolvan-awg-params")[0]["headers"].contains("x-tolvan-capabilities"));
}

TEST_F(ServiceOperations, IpFamilyAndObfuscationParameterRefusals) {
  signIn();
  const QString id = QStringLiteral("101");
  const std::string ipFamily = "PUT /services/{id}/ip-family",
                    awgPut = "PUT /services/{id}/tolvan-awg-params",
                    awgGet = "GET /services/{id}/tolvan-awg-params";
  struct Case {
    std::string route;
    int status;
    Json body;
    QString text;
  };
  const Json coded{{"status", "error"}, {"error_code", "ipv6_not_available"}, {"message", "m"}};
  // A refused write with a code the client knows gets a localized text for it. An unknown code
  // gives the general error, even when a message came along. The server's message is used only
  // where no code is given, and without either the text goes by the status. Reading the parameters
  // does not use the table of codes: there the same coded 400 yields its message "m".
  const std::vector<Case> cases{
      {ipFamily, 400, coded, tr(QStringLiteral("ip_family_error_ipv6_not_available"))},
      {ipFamily,
       200,
       {{"status", "error"}, {"error_code", "other"}, {"message", "m"}},
       tr(QStringLiteral("unexpected_error"))},
      {ipFamily, 409, {{"status", "error"}, {"message", "busy"}}, QStringLiteral("busy")},
      {ipFamily, 503, {{"status", "error"}}, MyAPI::getErrorMessage(503)},
      {awgPut,
       422,
       {{"status", "error"}, {"error_code", "jc_out_of_range"}, {"message", "m"}},
       tr(QStringLiteral("tolvan_awg_error_jc_out_of_range"))},
      {awgPut,
       422,
       {{"status", "error"}, {"error_code", "nope"}, {"message", "m"}},
       tr(QStringLiteral("unexpected_error"))},
      {awgGet, 400, coded, QStringLiteral("m")},
      {awgGet,
       200,
       {{"status", "success"}, {"data", Json::array()}},
       tr(QStringLiteral("unexpected_error"))},
  };
  for (const Case& c : cases) {
    backend().fault({{"route", c.route}, {"status", c.status}, {"body", c.body}});
    const bool ip = c.route == ipFamily;
    // The calls return different result types, so each branch is reduced to its text before the
    // comparison. A missing message turns into an empty string, which equals none of the expected
    // texts and so fails the row.
    const QString text =
        ip ? waitFor(MyAPI::setIpFamily(id, true, true)).message.value_or(QString())
           : (c.route == awgPut ? waitFor(MyAPI::updateTolvanAWGParams(id, {})).message
                                : waitFor(MyAPI::getTolvanAWGParams(id)).message)
                 .value_or(QString());
    EXPECT_EQ(text, c.text) << c.route << " " << c.status << " " << c.body.dump();
  }

  // One refresh after a 401: the repeat's 401 is answered with its own text.
  backend().fault({{"route", ipFamily}, {"status", 401}, {"body", {{"message", "first"}}}});
  // Two faults on one route are used in the order they were queued: "first" answers the initial
  // send, "second" the repeat after the refresh. The text that reaches the caller tells which of
  // the two answers was used.
  backend().fault({{"route", ipFamily}, {"status", 401}, {"body", {{"message", "second"}}}});
  EXPECT_EQ(waitFor(MyAPI::setIpFamily(id, true, true)).message, "second");
  EXPECT_EQ(logged("/refresh-token").size(), 1u);

  // The read is an account request: a switch while it waits supersedes it.
  backend().fault(
      {{"route", "GET /services/{id}/ip-family"}, {"mode", "stall"}, {"delay_ms", 300}});
  auto pending = MyAPI::getIpFamily(id);
  QTimer::singleShot(50, [this] { signIn(); });
  EXPECT_EQ(waitFor(std::move(pending)).code, "account_superseded");
  backend().fault({{"route", awgGet}, {"mode", "stall"}, {"delay_ms", 300}});
  auto pendingAwg = MyAPI::getTolvanAWGParams(id);
  QTimer::singleShot(50, [this] { signIn(); });
  EXPECT_EQ(waitFor(std::move(pendingAwg)).code, "account_superseded");
}

TEST_F(ServiceOperations, SharesSendTheirBodiesAndTellRefusalsApart) {
  signIn();
  ASSERT_TRUE(waitFor(MyAPI::createShareInvite(models::ShareScope::service, QStringLiteral("101"),
                                               QStringLiteral("  ")))
                  .isSuccess());
  ASSERT_TRUE(waitFor(MyAPI::createShareInvite(models::ShareScope::account, QStringLiteral("x-1")))
                  .isSuccess());
  const auto invites = logged("/shares/invites");
  ASSERT_EQ(invites.size(), 2u);
  // The id "101" is sent as the number 101, while "x-1" below has to stay a string. The two blanks
  // given as the address count as no address, so the body has no member for it.
  EXPECT_EQ(Json::parse(invites[0]["body"].get<std::string>()),
            Json({{"scope", "service"}, {"service_id", 101}}))
      << "a decimal id goes as a number, a blank address not at all";
  EXPECT_EQ(Json::parse(invites[1]["body"].get<std::string>()),
            Json({{"scope", "account"}, {"service_id", "x-1"}}));

  struct Case {
    int status;
    Json body;
    const char* key;
  };
  // Under 409 the error code selects the text, and a 409 without a code is read as the limit being
  // reached. The 403 has no code at all and is understood from its status.
  for (const Case& c : {Case{409, {{"error_code", "own_already"}}, "accept_own"},
                        Case{409, {{"error_code", "already_member"}}, "accept_already"},
                        Case{409, Json::object(), "accept_limit"},
                        Case{403, Json::object(), "accept_email_mismatch"}}) {
    backend().fault({{"route", "POST /shares/claim"}, {"status", c.status}, {"body", c.body}});
    EXPECT_EQ(waitFor(MyAPI::claimShareInvite(QStringLiteral("t"))).message,
              tr(QString::fromLatin1(c.key)))
        << c.body.dump();
  }
  backend().fault({{"route", "GET /shares/preview"}, {"status", 410}, {"body", Json::object()}});
  EXPECT_EQ(waitFor(MyAPI::previewShareInvite(QStringLiteral("a&b"))).message,
            tr(QStringLiteral("accept_expired")));
  // The ampersand inside the token must be encoded. Sent as it is, "a&b" would be read as the
  // token "a" followed by another parameter.
  EXPECT_EQ(logged("/shares/preview").back()["target"], "/shares/preview?token=a%26b");
  backend().fault({{"route", "POST /shares/invites"}, {"status", 409}, {"text", ""}});
  EXPECT_EQ(waitFor(MyAPI::createShareInvite(models::ShareScope::service)).message,
            tr(QStringLiteral("share_service_inactive")));

  backend().fault({{"route", "GET /shares/incoming"},
                   {"status", 200},
                   {"body", {{"status", "success"}, {"data", Json::object()}}}});
  const auto none = waitFor(MyAPI::getIncomingShares());
  ASSERT_TRUE(none.isSuccess());
  // Here an object in place of the list is a success with nothing in it. The list of active
  // services treats the same shape as an invalid response, so the two must not be given one shared
  // reader.
  EXPECT_TRUE(none.data->empty());
  EXPECT_TRUE(waitFor(MyAPI::revokeShare(7)).isSuccess());
  EXPECT_EQ(logged("/shares/7").size(), 1u);
  EXPECT_TRUE(waitFor(MyAPI::getServiceShareLoad(QStringLiteral("101"))).isSuccess());

  // Another account signs in while the list is on its way: its reply is not delivered.
  backend().fault({{"route", "GET /shares"}, {"mode", "stall"}, {"delay_ms", 300}});
  auto pending = MyAPI::getOutgoingShares();
  QTimer::singleShot(50, [this] { signIn(); });
  EXPECT_EQ(waitFor(std::move(pending)).code, "account_superseded");
}

TEST_F(ServiceOperations, ShareSpeedLimitsOfTheGuestAndOfADevice) {
  signIn();
  const auto initial = waitFor(MyAPI::getShareSpeedLimit(7));
  ASSERT_TRUE(initial.isSuccess()) << initial.message->toStdString();
  EXPECT_TRUE(initial.data->available);
  EXPECT_EQ(initial.data->guest, models::SpeedLimit::unlimitedLimit());

  // A limit on the download side only. The open upload side is sent as an explicit null, as the
  // body check below shows, and is not left out.
  const models::SpeedLimit cap{models::SpeedLimitMode::limit, 2000, std::nullopt};
  const auto guest =
      waitFor(MyAPI::putShareSpeedLimit(7, cap, std::nullopt, QStringLiteral("1 0")));
  ASSERT_TRUE(guest.isSuccess());
  EXPECT_EQ(guest.data->guest, cap);
  const auto put = logged("/shares/7/speed-limit").back();
  // The optional service id goes into the query, where its blank becomes %20.
  EXPECT_EQ(put["target"], "/shares/7/speed-limit?service_id=1%200");
  // This comparison uses the library's sorted type, so the order of the members in the sent body
  // does not matter here.
  EXPECT_EQ(nlohmann::json::parse(put["body"].get<std::string>()),
            nlohmann::json({{"mode", "limit"}, {"download_kbps", 2000}, {"upload_kbps", nullptr}}));

  const auto device = waitFor(MyAPI::putShareSpeedLimit(7, models::SpeedLimit::unlimitedLimit(),
                                                        QStringLiteral("my phone/2")));
  ASSERT_TRUE(device.isSuccess());
  ASSERT_EQ(device.data->devices.size(), 1u);
  EXPECT_EQ(device.data->devices[0].deviceId, "my phone/2");
  EXPECT_EQ(device.data->devices[0].speedLimit.mode, models::SpeedLimitMode::unlimited);
  // The device id is part of the path this time. Both its blank and its slash are encoded, or "my
  // phone/2" would turn into two segments.
  EXPECT_EQ(logged("/shares/7/devices/my%20phone%2F2/speed-limit").size(), 1u);
  backend().clearLog();
  EXPECT_EQ(waitFor(MyAPI::putShareSpeedLimit(7, cap, QStringLiteral(".."))).message,
            "device_id is required");
  EXPECT_EQ(backend().logBesideEvents(), Json::array()) << "a dot device id sends nothing";

  struct Case {
    int status;
    Json body;
    QString text;
  };
  // A 403 is looked up in three steps: the known word in "error", then the message, then the
  // general text of the status. A 404 and a 400 have texts of their own, and for the 404 it wins
  // over the message "m" that came with it.
  for (const Case& c : {Case{403,
                             {{"error", "speed_limit_unavailable"}},
                             tr(QStringLiteral("speed_limit_unavailable"))},
                        Case{403, {{"message", "not yours"}}, QStringLiteral("not yours")},
                        Case{403, Json::object(), MyAPI::getErrorMessage(403)},
                        Case{404, {{"message", "m"}}, tr(QStringLiteral("speed_limit_share_gone"))},
                        Case{400, Json::object(), tr(QStringLiteral("speed_limit_invalid"))}}) {
    backend().fault(
        {{"route", "GET /shares/{share}/speed-limit"}, {"status", c.status}, {"body", c.body}});
    EXPECT_EQ(waitFor(MyAPI::getShareSpeedLimit(7)).message, c.text) << c.status << c.body.dump();
  }
}

TEST_F(ServiceOperations, AutofixRunStartsPollsAppliesAndReports) {
  signIn();
  const QString id = QStringLiteral("101");
  // The scope records which account the run belongs to. It is taken once, before the start, and
  // handed to the later steps, so a step made after an account switch can be recognized as stale.
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  const auto started = waitFor(MyAPI::startAutofix(id, scope, QStringLiteral("a1"),
                                                   nlohmann::json{{"platform", "windows"}}));
  ASSERT_TRUE(started.isSuccess()) << started.message->toStdString();
  EXPECT_EQ(started.data->status, models::AutofixStatus::running);
  // The attempt id and the device facts come from the caller; the member "source" is added by the
  // client itself.
  EXPECT_EQ(Json::parse(logged("/services/101/autofix")[0]["body"].get<std::string>()),
            Json({{"attempt_id", "a1"}, {"device", {{"platform", "windows"}}}, {"source", "app"}}));
  const QString fix = QString::fromStdString(started.data->fixId);
  const auto state = waitFor(MyAPI::getAutofix(id, fix, scope));
  ASSERT_TRUE(state.isSuccess());
  EXPECT_EQ(state.data->serviceId, "101");
  const auto applied = waitFor(MyAPI::applyAutofix(id, fix, 2, scope));
  ASSERT_TRUE(applied.isSuccess());
  EXPECT_EQ(applied.data->next, models::AutofixNext::reconnect);

  const std::string poll = "GET /services/{id}/autofix/{fix}";
  // The details member holds the waiting time in whole seconds, or nothing when none could be
  // read.
  struct Case {
    int status;
    Json body;
    std::optional<QString> code;
    std::optional<nlohmann::json> details;
  };
  for (const Case& c : {
           // A 404 means unavailable whatever code came with it. The waiting time is read from the
           // top level or from "data", as a number or as text: "45" gives 45, 12.7 gives 12, and
           // "soon" gives none without hiding that the request came too often. Other codes are
           // passed on unchanged. A 500 without a code and a success with an unknown status "x"
           // both end without one.
           Case{404, {{"code", "other"}}, QStringLiteral("autofix_unavailable"), std::nullopt},
           Case{400,
                {{"code", "autofix_too_often"}, {"retry_after_sec", "45"}},
                QStringLiteral("autofix_too_often"),
                45},
           Case{429,
                {{"data", {{"retry_after_sec", 12.7}}}},
                QStringLiteral("autofix_too_often"),
                12},
           Case{429,
                {{"retry_after_sec", "soon"}},
                QStringLiteral("autofix_too_often"),
                std::nullopt},
           Case{409, {{"code", "node_busy"}}, QStringLiteral("node_busy"), std::nullopt},
           Case{500, Json::object(), std::nullopt, std::nullopt},
           Case{200,
                {{"status", "success"}, {"data", {{"status", "x"}}}},
                std::nullopt,
                std::nullopt},
       }) {
    backend().fault({{"route", poll}, {"status", c.status}, {"body", c.body}});
    const auto failed = waitFor(MyAPI::getAutofix(id, fix, scope));
    EXPECT_EQ(failed.message, tr(QStringLiteral("unexpected_error"))) << c.body.dump();
    EXPECT_EQ(failed.code, c.code) << c.body.dump();
    EXPECT_EQ(failed.details, c.details) << c.body.dump();
  }

  // A 401 twice: one refresh, then the second 401 by the code table.
  backend().clearLog();
  backend().fault(
      {{"route", poll}, {"status", 401}, {"body", {{"code", "expired"}}}, {"times", 2}});
  EXPECT_EQ(waitFor(MyAPI::getAutofix(id, fix, MyAPI::captureAccountRequestScope())).code,
            "expired");
  EXPECT_EQ(logged("/refresh-token").size(), 1u);

  // Feedback: a 503 is sent once more, a 400 is not.
  const std::string feedback = "POST /services/{id}/autofix/{fix}/feedback";
  const std::string feedbackPath = "/services/101/autofix/" + fix.toStdString() + "/feedback";
  // The fault is queued for two uses in either case, so the number of sends is decided by the
  // client and not by a backend that recovers. The 400 row leaves one use over, which
  // clearFaults() after the loop removes.
  for (const auto& [status, sent] : {std::pair{503, 2u}, std::pair{400, 1u}}) {
    backend().clearLog();
    backend().fault(
        {{"route", feedback}, {"status", status}, {"body", Json::object()}, {"times", 2}});
    waitFor(MyAPI::autofixFeedback(id, fix, MyAPI::captureAccountRequestScope(), std::nullopt,
                                   QStringLiteral("works")));
    EXPECT_EQ(logged(feedbackPath).size(), sent) << status;
  }
  backend().clearFaults();

  // Another account signs in while the start is on its way.
  backend().fault({{"route", "POST /services/{id}/autofix"}, {"mode", "stall"}, {"delay_ms", 300}});
  auto pending = MyAPI::startAutofix(id, MyAPI::captureAccountRequestScope());
  QTimer::singleShot(50, [this] { signIn(); });
  const auto stale = waitFor(std::move(pending));
  // A stale run answers with the message account_changed and no code. That differs from the
  // account_superseded code of the service requests, so callers have to look at the message here.
  EXPECT_EQ(stale.message, "account_changed");
  EXPECT_EQ(stale.code, std::nullopt);
}

TEST_F(ServiceOperations, ExternalServerClaimNeedsSuccessAndDeleteTakes204) {
  signIn();
  const auto claimed = waitFor(MyAPI::claimExternalServer(QStringLiteral("boot")));
  ASSERT_TRUE(claimed.isSuccess());
  EXPECT_EQ(claimed.data->id, "jh_" + std::string(32, 'a'));
  EXPECT_TRUE(
      waitFor(MyAPI::deleteExternalServer(QString::fromStdString(claimed.data->id))).isSuccess())
      << "the backend answers the delete with 204";
  // The backend does not know this id and refuses it. Deleting is therefore not reported as a
  // success merely because nothing was there to delete.
  EXPECT_FALSE(waitFor(MyAPI::deleteExternalServer(QStringLiteral("jh_gone"))).isSuccess());

  backend().fault({{"route", "POST /external-servers/claim"},
                   {"status", 200},
                   {"body", {{"status", "error"}, {"data", {{"id", "jh_x"}}}}}});
  // The envelope carries an id beside its error status. The status has to be looked at first, or
  // the client would attach a server that the backend has refused.
  EXPECT_FALSE(waitFor(MyAPI::claimExternalServer(QStringLiteral("boot"))).isSuccess())
      << "an error envelope attaches nothing";
}

TEST_F(ServiceOperations, LastTrialTestTellsBodyAndStatusApart) {
  // An empty optional stands for "not asked" or "no answer". Once the backend has answered, there
  // is a value, and its status says what the answer was, even for a 404.
  EXPECT_EQ(waitFor(MyAPI::nopayLastTest()), std::nullopt);
  EXPECT_EQ(backend().logBesideEvents(), Json::array()) << "signed out: nothing is sent";
  signIn();
  backend().patchAccount({{"answers", {{"nopay/last-test", {{"cart", 3}}}}}});
  const auto found = waitFor(MyAPI::nopayLastTest());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(found->body, nlohmann::json({{"cart", 3}}));
  backend().fault(
      {{"route", "GET /nopay/last-test"}, {"status", 404}, {"body", {{"status", "error"}}}});
  const auto missing = waitFor(MyAPI::nopayLastTest());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  // The error envelope is not handed on as a body. A caller that finds a body can take it to be
  // the test itself.
  EXPECT_EQ(missing->body, std::nullopt);

  // The backend's own answers: none taken yet (204), none ever (404), the last (200).
  for (const int status : {204, 404, 200}) {
    backend().patchAccount({{"nopay_last_test_status", status}});
    const auto answered = waitFor(MyAPI::nopayLastTest());
    ASSERT_TRUE(answered.has_value()) << status;
    EXPECT_EQ(answered->status, status);
    // Only the 200 comes with a body, so a caller can tell "not yet" (204) from "never" (404) by
    // the status alone.
    EXPECT_EQ(answered->body.has_value(), status == 200) << status;
  }
}

TEST_F(ServiceOperations, ServiceHistoryReadsAListOrItsServicesMember) {
  signIn();
  const auto plain = waitFor(MyAPI::getServiceHistory());
  ASSERT_TRUE(plain.isSuccess());
  EXPECT_EQ(plain.data->size(), 1u);
  backend().fault(
      {{"route", "GET /services/history"},
       {"status", 200},
       {"body",
        {{"status", "success"},
         {"data",
          {{"services", Json::array({{{"id", "5"}}, Json::object(), 7, {{"id", "6"}}})}}}}}});
  // The list may also sit in a "services" member of the data. Its four entries are two records
  // with ids, an empty object and the number 7, so two remain. The language is passed here and
  // shows up in the query checked below.
  const auto nested = waitFor(MyAPI::getServiceHistory(nullptr, {}, QStringLiteral("de")));
  ASSERT_TRUE(nested.isSuccess());
  EXPECT_EQ(nested.data->size(), 2u) << "no id and no object are left out";
  EXPECT_EQ(logged("/services/history").back()["target"], "/services/history?lang=de");
}

// --- core revision, node revision and feature grant

TEST_F(ServiceOperations, CoreRevisionQueriesAnswerAStatus) {
  signIn();
  const QString id = QStringLiteral("101");
  const QString device(32, QLatin1Char('a'));
  // The upper-case form of the same id is answered with 400 by the client itself. The empty log on
  // the next line shows that this status did not come from the backend.
  EXPECT_EQ(waitFor(MyAPI::orvixRevision(id, device.toUpper())).status, 400);
  EXPECT_EQ(backend().logBesideEvents(), Json::array()) << "a malformed device id sends nothing";

  // The override is kept per service. It travels as a header of the request, so the target stays
  // the same whichever port is chosen.
  MyAPI::setOrvixPortOverride(id, QStringLiteral("2083"));
  const auto current = waitFor(MyAPI::orvixRevision(id, device));
  EXPECT_EQ(current.status, 200);
  EXPECT_EQ((*current.data)["revision"], 1);
  const auto sent = logged("/services/101/orvix/revision");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"]["x-tolvan-orvix-port"], "2083");

  const std::string route = "GET /services/{id}/orvix/revision";
  // A 404 counts as the backend's own only when its body is JSON. An HTML page with that status
  // may come from something in between and gives 0, no usable answer. The last two rows differ in
  // how long the 401 lasts: twice stays 401, once is cured by the refresh and gives 200.
  const std::vector<std::pair<Json, int>> failures = {
      {{{"status", 404}, {"text", "<html>not here</html>"}}, 0},
      {{{"status", 404}, {"body", {{"status", "error"}}}}, 404},
      {{{"status", 401}, {"body", {{"status", "error"}}}, {"times", 2}}, 401},
      {{{"status", 401}, {"body", {{"status", "error"}}}}, 200},
  };
  for (auto [fault, status] : failures) {
    // The pair is bound by value, so adding the route changes a copy and leaves the table of
    // failures as it is.
    fault["route"] = route;
    backend().fault(fault);
    EXPECT_EQ(waitFor(MyAPI::orvixRevision(id, device)).status, status) << fault.dump();
  }

  const auto node = waitFor(MyAPI::orvixNodeRevision(id, true));
  EXPECT_EQ(node.node, "node-101");
  EXPECT_EQ(node.host, "127.0.0.1");
  // The flag given to the call becomes fresh=1, and scope=node separates this query from the
  // device query on the same path. The log is shared by both, hence back() for the newest entry.
  EXPECT_EQ(logged("/services/101/orvix/revision").back()["target"],
            "/services/101/orvix/revision?fresh=1&scope=node");
  EXPECT_FALSE(
      logged("/services/101/orvix/revision").back()["headers"].contains("x-tolvan-capabilities"));
  backend().fault({{"route", route},
                   {"status", 200},
                   {"body", {{"status", "success"}, {"data", {{"scope", "x"}, {"node", "n"}}}}}});
  const auto other = waitFor(MyAPI::orvixNodeRevision(id));
  EXPECT_EQ(other.status, 200);
  // The answer names a node but has the scope "x". It is not taken for a node answer, so the name
  // is dropped although the status remains 200.
  EXPECT_EQ(other.node, std::nullopt);
}

TEST_F(ServiceOperations, FeatureGrantIsBoundedInSize) {
  signIn();
  const QString id = QStringLiteral("101");
  const QString device(32, QLatin1Char('b'));
  const auto grant = waitFor(MyAPI::orvixFeatures(id, device));
  ASSERT_TRUE(grant.has_value());
  EXPECT_TRUE(Json::parse(grant->toStdString()).contains("payload"));
  // {"x":"…"} of 16385 characters in all.
  backend().fault({{"route", "GET /services/{id}/orvix/features"},
                   {"status", 200},
                   {"body", {{"status", "success"}, {"data", {{"x", std::string(16377, 'y')}}}}}});
  // The size of the whole serialized grant counts, not that of the value alone: 16377 letters and
  // 8 characters around them make 16385, one more than 16 times 1024. A grant that is too large is
  // dropped, not cut.
  EXPECT_EQ(waitFor(MyAPI::orvixFeatures(id, device)), std::nullopt);
}

TEST_F(ServiceOperations, TokenIdentities) {
  // A numeric id has to fit a signed 64-bit integer, whose largest value is the first row; one
  // more is refused. Zero and a leading zero are refused too, so each number has one spelling. The
  // other form is "jh_" with 32 hex digits, lower case only.
  for (const auto& [id, valid] :
       std::vector<std::pair<const char*, bool>>{{"9223372036854775807", true},
                                                 {"9223372036854775808", false},
                                                 {"0", false},
                                                 {"012", false},
                                                 {"jh_0123456789abcdef0123456789abcdef", true},
                                                 {"jh_0123456789ABCDEF0123456789abcdef", false}})
    EXPECT_EQ(MyAPI::isOrvixServiceID(QString::fromLatin1(id)), valid) << id;

  EXPECT_EQ(MyAPI::captureBlockedNoticeAuthBinding(MyAPI::captureAccountRequestScope()),
            std::nullopt)
      << "signed out";
  signIn();
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  const auto binding = MyAPI::captureBlockedNoticeAuthBinding(scope);
  ASSERT_TRUE(binding.has_value());
  // The binding is the hash of the whole Authorization value, with "Bearer " in front of the
  // token. It identifies the session without holding the token in readable form.
  EXPECT_EQ(*binding, QCryptographicHash::hash(("Bearer " + *MyAPI::accessToken).toUtf8(),
                                               QCryptographicHash::Sha256)
                          .toHex());
  auto otherOwner = std::make_shared<AccountRequestScope>(*scope);
  // Only the owner in the copied scope differs from the signed-in account. The token in use does
  // not belong to that owner, so no binding is given.
  otherOwner->owner = QStringLiteral("1002");
  EXPECT_EQ(MyAPI::captureBlockedNoticeAuthBinding(otherOwner), std::nullopt);
}

// --- core enrolment

std::string b64(std::span<const uint8_t> bytes) {
  return ::orvix::protocol::EncodeBase64(bytes);
}

// A request with exactly eleven members that passes the check. The tests change one member at a
// time, so a refusal can be traced to that change. All values are strings, the numbers too, and
// the signature is the base64 form of 64 bytes.
Json validStartRequest() {
  const std::string hex(64, 'a');
  return Json{{"provider_nonce", hex},
              {"caller_nonce", hex},
              {"native_generation", "7"},
              {"retire_binding", hex},
              {"old_key_sha256", hex},
              {"old_profile", "{}"},
              {"old_roots_sha256", hex},
              {"old_revision", "0"},
              {"old_features_sha256", hex},
              {"old_force_orvix1", "0"},
              {"signature", b64(std::vector<uint8_t>(64, 1))}};
}

// --- split tunnelling, relay routing rules and the free tier

// The request body as the backend received it.
nlohmann::json sentBody(const Json& entry) {
  // Exceptions are switched off, so a malformed body gives a discarded value that fails the
  // comparison, and the parser does not throw out of the test. The sorted type is used, which
  // makes the order of the members irrelevant.
  return nlohmann::json::parse(entry["body"].get<std::string>(), nullptr, false);
}

// Stores answers of the "answers" table for the routes that read it.
void setAnswers(TestbedBackend& backend, const Json& answers) {
  // The table lives in the account and outlasts the test. The tests that call this set an empty
  // object at their end, so that their answers do not serve a later test.
  backend.patchAccount({{"answers", answers}});
}

TEST_F(ServiceOperations, LocationSplitRequestsAndTheirRefusals) {
  signIn();
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  // One function covers all the split requests: the first argument is added to the path, and a
  // body turns the request into a PUT. Without a body it is a GET, as the next calls show.
  const http::Json saved =
      waitFor(MyAPI::locationSplitRequest(QString(), scope, {}, http::Json{{"home_direct", true}}));
  EXPECT_EQ(saved["status"], "success") << "the whole reply, not only its data";
  EXPECT_EQ(saved["data"]["home_direct"], true);
  EXPECT_EQ(logged("/split-tunneling").back()["method"], "PUT");
  EXPECT_EQ(waitFor(MyAPI::locationSplitRequest(QString(), scope, {}))["data"]["home_direct"],
            true);
  EXPECT_TRUE(waitFor(MyAPI::locationSplitRequest(QStringLiteral("/presets"), scope, {}))["data"]
                  .is_array());

  // Failures come in two kinds. A refusal by the backend is a SplitRequestRejected with a status
  // and perhaps a code; an unusable or missing answer is a plain StateError.
  struct Case {
    Json fault;
    std::string text;
    int status;  // 0: a plain state error, not a refusal
    std::optional<QString> code;
  };
  // A refusal uses the backend's message where there is one, and a general text otherwise. The
  // numeric error code 7 is carried as the text "7". A 200 with an error envelope or without JSON
  // is an invalid response and not a refusal, and the stall has no status at all, so these rows
  // expect 0.
  const std::vector<Case> cases = {
      {{{"status", 409},
        {"body", {{"status", "error"}, {"message", "Exit busy"}, {"error_code", "exit_busy"}}}},
       "Exit busy",
       409,
       QStringLiteral("exit_busy")},
      {{{"status", 403}, {"body", {{"status", "error"}, {"error_code", 7}}}},
       "Routing unavailable",
       403,
       QStringLiteral("7")},
      {{{"status", 503}, {"text", "<html>down</html>"}}, "Routing unavailable", 503, std::nullopt},
      {{{"status", 401}, {"body", {{"message", "again"}}}, {"times", 2}},
       "again",
       401,
       std::nullopt},
      {{{"status", 200}, {"body", {{"status", "error"}, {"message", "no"}}}},
       "Invalid split tunneling response",
       0,
       std::nullopt},
      {{{"status", 200}, {"text", "not json"}},
       "Invalid split tunneling response",
       0,
       std::nullopt},
      {{{"mode", "stall"}, {"delay_ms", 1500}, {"times", 3}},
       "Routing unavailable",
       0,
       std::nullopt},
  };
  MyAPI::splitReceiveLimit = 300ms;
  for (const auto& c : cases) {
    Json fault = c.fault;
    fault["route"] = "GET /split-tunneling";
    backend().fault(fault);
    try {
      waitFor(MyAPI::locationSplitRequest(QString(), scope, {}));
      ADD_FAILURE() << c.fault.dump() << ": no failure";
    } catch (const SplitRequestRejected& e) {
      // This handler stands before the one for StateError on purpose: the rejection carries the
      // status and the code, which the more general handler could not check.
      EXPECT_EQ(e.what(), c.text) << c.fault.dump();
      EXPECT_EQ(e.status, c.status) << c.fault.dump();
      EXPECT_EQ(e.errorCode, c.code) << c.fault.dump();
    } catch (const StateError& e) {
      EXPECT_EQ(e.what(), c.text) << c.fault.dump();
      // Only the rows with status 0 may end here. A backend refusal that lost its status on the
      // way would arrive as a plain StateError and be caught by this check.
      EXPECT_EQ(c.status, 0) << c.fault.dump() << ": refused without a rejection";
    }
    // A row that is not repeated leaves unused turns of its fault behind, and they would answer
    // the request of the next row.
    backend().clearFaults();
  }
  EXPECT_EQ(logged("/refresh-token").size(), 1u) << "one refresh for the 401, none for the rest";

  // A refresh that fails after the 401 is no refusal of the split request.
  backend().fault({{"route", "GET /split-tunneling"}, {"status", 401}});
  // The first fault causes the refresh, and this one lets it fail. The backend never judged the
  // split request itself, so reporting a rejection would blame the routing choice for a problem
  // with the session.
  backend().fault({{"route", "POST /refresh-token"}, {"status", 503}});
  try {
    waitFor(MyAPI::locationSplitRequest(QString(), scope, {}));
    ADD_FAILURE() << "no failure";
  } catch (const SplitRequestRejected& e) {
    ADD_FAILURE() << "rejected: " << e.what();
  } catch (const StateError& e) {
    EXPECT_STRNE(e.what(), "");
  }
  backend().clearFaults();

  // An answer that arrives after an account switch is dropped.
  MyAPI::splitReceiveLimit = 90'000ms;
  backend().fault({{"route", "GET /split-tunneling"}, {"mode", "stall"}, {"delay_ms", 300}});
  auto pending = MyAPI::locationSplitRequest(QString(), scope, {});
  QTimer::singleShot(50, [this] { signIn(); });
  // EXPECT_THROW checks only the type. The inner handler adds the check of the text and throws
  // again, so that the outer macro still sees the exception.
  EXPECT_THROW(
      {
        try {
          waitFor(std::move(pending));
        } catch (const StateError& e) {
          EXPECT_STREQ(e.what(), "Account request superseded");
          throw;
        }
      },
      StateError);
}

TEST_F(ServiceOperations, SplitIntentBodiesCarryOverRetryAndEvents) {
  signIn();
  const std::string intentPath = "/split-tunneling/intent";
  const std::string route = "POST /split-tunneling/intent";
  // Every finished attempt records one event, so the newest one belongs to the call made just
  // before.
  auto lastEvent = [] { return ::tolvan::testing::recordedActions().back().properties; };
  ::tolvan::testing::clearRecordedEvents();

  SplitIntent plain;
  plain.homeDirect = true;
  plain.exitServiceId = QStringLiteral("102");
  EXPECT_TRUE(waitFor(MyAPI::setSplitIntent(MyAPI::captureAccountRequestScope(), plain)));
  EXPECT_EQ(sentBody(logged(intentPath).back()),
            nlohmann::json({{"home_direct", true}, {"exit_service_id", "102"}}))
      << "no rules key for no rules";
  EXPECT_EQ(::tolvan::testing::recordedActions().back().name, "split_intent_saved");
  // The event holds the number of rules, not their content, and the exit service id is not part of
  // it either.
  EXPECT_EQ(lastEvent(), Json({{"home_direct", true}, {"rules", 0}, {"ok", true}}));

  SplitIntent ruled;
  // The first rule has a country only, the second all three members. Together they show that an
  // unset member is left out of the JSON and not sent as null.
  ruled.rules = {{QStringLiteral("DE"), std::nullopt, std::nullopt},
                 {QStringLiteral("NL"), QStringLiteral("pkg-2"), QStringLiteral("102")}};
  EXPECT_TRUE(waitFor(MyAPI::setSplitIntent(MyAPI::captureAccountRequestScope(), ruled)));
  EXPECT_EQ(sentBody(logged(intentPath).back())["rules"],
            nlohmann::json::parse(R"([{"country": "DE"},
              {"country": "NL", "exit_package_id": "pkg-2", "exit_service_id": "102"}])"));

  // A carried-over trial refused with 400 goes once more without its origin and trial headers.
  SplitIntent carried = plain;
  // Turns the same intent into one carried over from a trial. The session's two values travel as
  // headers, while the body gains only the origin.
  carried.nopayCarryover = NopayCarryoverSession{QStringLiteral("trial-7"), QStringLiteral("dk")};
  backend().clearLog();
  backend().fault({{"route", route}, {"status", 400}, {"body", {{"message", "origin"}}}});
  EXPECT_TRUE(waitFor(MyAPI::setSplitIntent(MyAPI::captureAccountRequestScope(), carried)));
  auto sent = logged(intentPath);
  // The fault answers one request, so the second send succeeds and the call as a whole is a
  // success. The event tells this apart from a plain success by its origin_retry member.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sentBody(sent[0])["origin"], "nopay_carryover");
  EXPECT_EQ(sent[0]["headers"]["x-nopay-trial"], "trial-7");
  EXPECT_EQ(sent[0]["headers"]["x-nopay-device-key"], "dk");
  EXPECT_FALSE(sentBody(sent[1]).contains("origin"));
  EXPECT_FALSE(sent[1]["headers"].contains("x-nopay-trial"));
  EXPECT_EQ(lastEvent()["origin_retry"], true);
  EXPECT_EQ(lastEvent()["ok"], true);

  // A retry that fails too; a 400 without a carry-over and a 500 are not sent again.
  struct Case {
    bool carryOver;
    Json fault;
    size_t sends;
    bool originRetry;
  };
  // The repeat needs both conditions, a carry-over and a 400, since only then can the trial data
  // be the reason for the refusal. The first row refuses both sends, which shows that there is no
  // third.
  for (const Case& c :
       {Case{true, {{"status", 400}, {"times", 2}}, 2, true},
        Case{false, {{"status", 400}}, 1, false}, Case{true, {{"status", 500}}, 1, false}}) {
    backend().clearLog();
    Json fault = c.fault;
    fault["route"] = route;
    backend().fault(fault);
    EXPECT_FALSE(waitFor(
        MyAPI::setSplitIntent(MyAPI::captureAccountRequestScope(), c.carryOver ? carried : plain)));
    EXPECT_EQ(logged(intentPath).size(), c.sends) << c.fault.dump();
    EXPECT_EQ(lastEvent()["ok"], false);
    EXPECT_EQ(lastEvent()["reason"], "http");
    // The member is checked for presence, not for false: without a repeat the event does not have
    // it at all.
    EXPECT_EQ(lastEvent().contains("origin_retry"), c.originRetry) << c.fault.dump();
    backend().clearFaults();
  }

  // A stale intent answers false and records nothing.
  const size_t events = ::tolvan::testing::recordedActions().size();
  backend().fault({{"route", route}, {"mode", "stall"}, {"delay_ms", 300}});
  auto pending = MyAPI::setSplitIntent(MyAPI::captureAccountRequestScope(), plain);
  QTimer::singleShot(50, [this] { signIn(); });
  EXPECT_FALSE(waitFor(std::move(pending)));
  // Neither a success nor a failure is recorded for an intent whose account has changed, since the
  // event would be booked on the wrong session.
  EXPECT_EQ(::tolvan::testing::recordedActions().size(), events);
}

TEST_F(ServiceOperations, SplitHomeAsksInTheLanguageAndAnswersNoneOnAnyFailure) {
  signIn();
  backend().patchAccount({{"split_intent", {{"home_direct", false}}}});
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  const auto home = waitFor(MyAPI::getSplitHome(QStringLiteral("pt-BR"), scope));
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ((*home)["data"]["home_direct"], false);
  // The language is put into the query as one encoded value: the blank, the ampersand and the
  // equals sign must not start a second parameter.
  waitFor(MyAPI::getSplitHome(QStringLiteral("a b&c=d"), scope));
  const auto sent = logged("/split-tunneling/intent");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["target"], "/split-tunneling/intent?lang=pt-BR");
  EXPECT_EQ(sent[1]["target"], "/split-tunneling/intent?lang=a%20b%26c%3Dd");
  MyAPI::splitReceiveLimit = 300ms;
  // A refusal, a 200 whose envelope is not a success and an answer that comes too late all look
  // the same to the caller. This request reports no reason, only that there is no content.
  for (const Json& fault : {Json{{"status", 403}, {"body", {{"message", "no"}}}},
                            Json{{"status", 200}, {"body", {{"status", "pending"}}}},
                            Json{{"mode", "stall"}, {"delay_ms", 1500}, {"times", 3}}}) {
    Json f = fault;
    f["route"] = "GET /split-tunneling/intent";
    backend().fault(f);
    EXPECT_FALSE(waitFor(MyAPI::getSplitHome(QStringLiteral("en"), scope)).has_value())
        << fault.dump();
    backend().clearFaults();
  }
}

TEST_F(ServiceOperations, RelayRoutingRulesRoundTrip) {
  signIn();
  // The suite's backend keeps the rules other cases added.
  backend().patchAccount({{"routing_rules", Json::array()}});
  // The last member is an empty string, not an unset one. The body check below shows that both are
  // treated alike and the key is left out.
  RelayRuleChange change{QStringLiteral("101"),
                         QStringLiteral("example.com"),
                         models::RelayRuleTargetType::domain,
                         models::RelayRuleAction::direct,
                         models::RelayRuleDestinationType::service,
                         QString()};
  const auto added = waitFor(MyAPI::addRelayRoutingRule(change));
  ASSERT_TRUE(added.isSuccess()) << added.message->toStdString();
  EXPECT_FALSE(added.data->id.empty());
  EXPECT_EQ(added.data->action, models::RelayRuleAction::direct);
  const auto post = logged("/services/101/relay-addon/routing-rules").back();
  EXPECT_EQ(sentBody(post), nlohmann::json({{"target", "example.com"},
                                            {"target_type", "domain"},
                                            {"action", "direct"},
                                            {"destination_type", "service"}}))
      << "an empty destination service id is not sent";
  EXPECT_EQ(post["headers"]["content-type"], "application/json");

  // The backend assigns the id, so the update and the delete have to use the one returned here.
  const QString ruleId = QString::fromStdString(added.data->id);
  change.target = QStringLiteral("example.org");
  change.action = models::RelayRuleAction::relay;
  // The destination type is taken away again to show that an update with fewer members than the
  // rule was created with is accepted.
  change.destinationType.reset();
  const auto updated = waitFor(MyAPI::updateRelayRoutingRule(ruleId, change));
  ASSERT_TRUE(updated.isSuccess());
  EXPECT_EQ(updated.data->target, "example.org");
  EXPECT_EQ(logged("/services/101/relay-addon/routing-rules/" + added.data->id).back()["method"],
            "PUT");

  const auto listed = waitFor(MyAPI::getRoutingRules());
  ASSERT_TRUE(listed.isSuccess());
  ASSERT_EQ(listed.data->size(), 1u);
  EXPECT_EQ((*listed.data)[0].target, "example.org");

  EXPECT_TRUE(waitFor(MyAPI::deleteRelayRoutingRule(QStringLiteral("101"), ruleId)).isSuccess());
  const auto again = waitFor(MyAPI::deleteRelayRoutingRule(QStringLiteral("101"), ruleId));
  // The second delete really asks the backend again, and its message is passed on. A rule that is
  // already gone is not reported as deleted.
  EXPECT_EQ(again.message, "rule not found");
  EXPECT_TRUE(waitFor(MyAPI::getRoutingRules()).data->empty());

  // Members of the list that are not objects are skipped.
  backend().patchAccount(
      {{"routing_rules", Json::array({{{"id", "r9"}, {"target", "a.com"}}, 5, "x", nullptr})}});
  const auto mixed = waitFor(MyAPI::getRoutingRules());
  ASSERT_TRUE(mixed.isSuccess());
  ASSERT_EQ(mixed.data->size(), 1u);
  EXPECT_EQ((*mixed.data)[0].id, "r9");
  // The rule r9 lives in the account and not in the test, so it is removed for the tests that
  // follow.
  backend().patchAccount({{"routing_rules", Json::array()}});
}

TEST_F(ServiceOperations, RelayRoutingRuleRefusalsAndStaleReplies) {
  signIn();
  const RelayRuleChange change{QStringLiteral("101"), QStringLiteral("example.com")};
  const std::string add = "POST /services/{id}/relay-addon/routing-rules";
  struct Case {
    Json fault;
    QString text;
  };
  // A refusal shows the server's message, or the text for its status when there is none. For the
  // 401 the message of the repeat counts. A 200 must be a success whose data is an object; the
  // error envelope, the array and the HTML page all give the general error.
  const std::vector<Case> cases = {
      {{{"status", 403}, {"body", {{"status", "error"}, {"message", "Rules are a paid add-on"}}}},
       QStringLiteral("Rules are a paid add-on")},
      {{{"status", 409}, {"body", {{"status", "error"}}}}, MyAPI::getErrorMessage(409)},
      {{{"status", 503}, {"text", "<html>down</html>"}}, MyAPI::getErrorMessage(503)},
      {{{"status", 401}, {"body", {{"message", "second"}}}, {"times", 2}},
       QStringLiteral("second")},
      {{{"status", 200}, {"body", {{"status", "error"}}}}, tr(QStringLiteral("unexpected_error"))},
      {{{"status", 200}, {"body", {{"status", "success"}, {"data", Json::array()}}}},
       tr(QStringLiteral("unexpected_error"))},
      {{{"status", 200}, {"text", "<html>"}}, tr(QStringLiteral("unexpected_error"))},
  };
  for (const auto& c : cases) {
    Json fault = c.fault;
    fault["route"] = add;
    backend().fault(fault);
    const auto refused = waitFor(MyAPI::addRelayRoutingRule(change));
    EXPECT_EQ(refused.message, c.text) << c.fault.dump();
    EXPECT_FALSE(refused.data.has_value());
    backend().clearFaults();
  }

  // A reply that arrives after an account switch is dropped, for each of the four requests.
  auto stale = [this](const std::string& route, auto start) {
    backend().fault({{"route", route}, {"mode", "stall"}, {"delay_ms", 300}});
    auto pending = start();
    QTimer::singleShot(50, [this] { signIn(); });
    const auto result = waitFor(std::move(pending));
    EXPECT_EQ(result.code, "account_superseded") << route;
    EXPECT_EQ(result.message, "account_superseded") << route;
    EXPECT_FALSE(result.data.has_value()) << route;
  };
  stale("GET /routing-rules", [] { return MyAPI::getRoutingRules(); });
  stale(add, [&] { return MyAPI::addRelayRoutingRule(change); });
  // The rule "r1" does not have to exist. Whatever the backend answers is dropped, since the
  // sign-in comes first.
  stale("PUT /services/{id}/relay-addon/routing-rules/{rule}",
        [&] { return MyAPI::updateRelayRoutingRule(QStringLiteral("r1"), change); });
  stale("DELETE /services/{id}/relay-addon/routing-rules/{rule}",
        [] { return MyAPI::deleteRelayRoutingRule(QStringLiteral("101"), QStringLiteral("r1")); });
}

TEST_F(ServiceOperations, FreeTierRequestsSendTheLocaleAndCarryFreeErrors) {
  signIn();
  // The locale is process-wide and is sent as Accept-Language. The reset at the end of the test
  // keeps it away from later tests.
  app::AppLocale::update(QStringLiteral("de"));
  EXPECT_EQ(waitFor(MyAPI::freeVpnRequest(QStringLiteral("delete"), nullptr, {})).message,
            "free_invalid_action");
  EXPECT_EQ(backend().logBesideEvents(), Json::array()) << "an unknown action sends nothing";

  setAnswers(backend(), {{"free-vpn/capabilities", {{"tiers", 1}}}, {"free-vpn/config", nullptr}});
  // The last argument becomes the query string, here os=windows. There is neither a body nor a
  // method, so the request is a GET.
  const auto caps = waitFor(MyAPI::freeVpnRequest(QStringLiteral("capabilities"), nullptr, {}, {},
                                                  {}, {{QStringLiteral("os"), "windows"}}));
  ASSERT_TRUE(caps.isSuccess()) << caps.message->toStdString();
  EXPECT_EQ(*caps.data, http::Json({{"tiers", 1}}));
  auto sent = logged("/free-vpn/capabilities").back();
  EXPECT_EQ(sent["target"], "/free-vpn/capabilities?os=windows");
  EXPECT_EQ(sent["method"], "GET");
  EXPECT_EQ(sent["headers"]["accept-language"], "de");
  EXPECT_EQ(sent["headers"]["x-tolvan-capabilities"], "orvix_extra_port");
  EXPECT_FALSE(sent["headers"].contains("x-tolvan-orvix-port"));
  // The key "free" stands for the whole free tier, which has no service id. The override is static
  // state and is removed again a few lines below.
  MyAPI::setOrvixPortOverride(QStringLiteral("free"), QStringLiteral("8443"));
  waitFor(MyAPI::freeVpnRequest(QStringLiteral("status"), nullptr, {}, http::Json{{"a", 1}}));
  sent = logged("/free-vpn/status").back();
  EXPECT_EQ(sent["method"], "POST") << "a body without a method is posted";
  EXPECT_EQ(sent["headers"]["x-tolvan-orvix-port"], "8443");
  MyAPI::setOrvixPortOverride(QStringLiteral("free"), std::nullopt);

  // A success without data is an empty map for "config" only.
  const auto config = waitFor(MyAPI::freeVpnRequest(QStringLiteral("config"), nullptr, {}));
  ASSERT_TRUE(config.isSuccess());
  // An empty configuration is a valid state, so its missing data turns into an empty object. For
  // "capabilities" the same answer is a failure with free_unavailable.
  EXPECT_EQ(*config.data, http::Json::object());
  setAnswers(backend(), {{"free-vpn/capabilities", nullptr}});
  EXPECT_EQ(waitFor(MyAPI::freeVpnRequest(QStringLiteral("capabilities"), nullptr, {})).code,
            "free_unavailable");
  setAnswers(backend(), Json::object());

  struct Case {
    Json fault;
    QString code;
    QString message;
  };
  MyAPI::freeReceiveLimit = 300ms;
  // The backend's error code is handed on as it came, even "../x", which has no text of its own.
  // The message is the backend's where it sent one, otherwise the general text of the free tier.
  // An answer without JSON gets the code free_unavailable, and one that does not arrive in time
  // gets free_network with the time-out text.
  const std::vector<Case> cases = {
      {{{"status", 409},
        {"body",
         {{"status", "error"}, {"error_code", "quota_exceeded"}, {"message", "Daily limit"}}}},
       QStringLiteral("quota_exceeded"),
       QStringLiteral("Daily limit")},
      {{{"status", 200}, {"body", {{"status", "error"}, {"error_code", "free_location_closed"}}}},
       QStringLiteral("free_location_closed"),
       tr(QStringLiteral("free_error_free_unavailable"))},
      {{{"status", 503}, {"text", "<html>down</html>"}},
       QStringLiteral("free_unavailable"),
       tr(QStringLiteral("free_error_free_unavailable"))},
      {{{"status", 403}, {"body", {{"status", "error"}, {"error_code", "../x"}}}},
       QStringLiteral("../x"),
       tr(QStringLiteral("free_error_free_unavailable"))},
      {{{"status", 401},
        {"body", {{"status", "error"}, {"error_code", "free_auth"}}},
        {"times", 2}},
       QStringLiteral("free_auth"),
       tr(QStringLiteral("free_error_free_unavailable"))},
      {{{"mode", "stall"}, {"delay_ms", 1500}, {"times", 3}},
       QStringLiteral("free_network"),
       tr(QStringLiteral("connection_timeout_please_try_again"))},
  };
  for (const auto& c : cases) {
    Json fault = c.fault;
    fault["route"] = "GET /free-vpn/locations";
    backend().fault(fault);
    const auto failed = waitFor(MyAPI::freeVpnRequest(QStringLiteral("locations"), nullptr, {}));
    EXPECT_EQ(failed.code, c.code) << c.fault.dump();
    EXPECT_EQ(failed.message, c.message) << c.fault.dump();
    const FreeVpnError e = MyAPI::freeErrorOf(failed);
    // The result can be turned back into an error object. Its reason has to be the same code, so
    // that both ways of handling a failure agree.
    EXPECT_EQ(e.reason, c.code) << c.fault.dump();
    backend().clearFaults();
  }
  MyAPI::freeReceiveLimit = 30'000ms;

  // A stale answer is dropped without a code.
  backend().fault({{"route", "GET /free-vpn/status"}, {"mode", "stall"}, {"delay_ms", 300}});
  auto pending = MyAPI::freeVpnRequest(QStringLiteral("status"), nullptr, {});
  QTimer::singleShot(50, [this] { signIn(); });
  const auto stale = waitFor(std::move(pending));
  EXPECT_EQ(stale.message, "account_superseded");
  // Unlike the service requests, a stale free-tier answer puts account_superseded in the message
  // only. A caller that checks the code alone would miss it.
  EXPECT_FALSE(stale.code.has_value());
  app::AppLocale::reset();
}

// Adds a fixed key pair and a clock that does not wait. challenge() asks for a text to sign and
// enrollBody() signs it, and the result is the body of the enrol request; a test can stop or
// disturb the exchange at either step.
class OrvixEnrolment : public ServiceOperations {
 protected:
  void SetUp() override {
    ServiceOperations::SetUp();
    signIn();
    // Stands in for the waiting between retries: the length is noted and the coroutine returns at
    // once. The tests can check the exact delays without spending them.
    MyAPI::pause = [this](std::chrono::milliseconds d) -> async::Task<void> {
      delays.push_back(int(d.count()));
      co_return;
    };
    // A constant seed gives the same key pair in every test. The public half goes out in keyBody,
    // and the private half signs in enrollBody.
    seed.fill(7);
    const auto pub = ssh::crypto::ed25519PublicFromSeed(seed);
    keyBody = {
        {"key_id", "k1"},
        {"public_key", ::orvix::protocol::AuthorizedKey(::orvix::protocol::Ed25519PublicKey(pub))}};
  }
  Json challenge() {
    return waitFor(MyAPI::orvixRequest(QStringLiteral("101"), QStringLiteral("challenge"), keyBody,
                                       MyAPI::accountRevision().value(), {}));
  }
  Json enrollBody(const Json& challengeData) {
    // The challenge text's own bytes are signed.
    const std::string text = challengeData["challenge"].get<std::string>();
    // The signature covers the bytes of the challenge string as they came in the JSON. Decoding or
    // reformatting the text first would give a signature that does not match.
    const auto sig = ssh::crypto::ed25519Sign(seed, std::vector<uint8_t>(text.begin(), text.end()));
    return {{"challenge_id", challengeData["challenge_id"]}, {"signature", b64(sig)}};
  }
  std::vector<int> delays;
  std::array<uint8_t, 32> seed{};
  Json keyBody;
};

TEST_F(OrvixEnrolment, ChallengeAndEnrolGiveAProfileSignedWithTheProfileContext) {
  MyAPI::setOrvixPortOverride(QStringLiteral("101"), QStringLiteral("8443"));
  const Json ch = challenge();
  const Json data =
      waitFor(MyAPI::orvixRequest(QStringLiteral("101"), QStringLiteral("enroll"), enrollBody(ch),
                                  MyAPI::accountRevision().value(), {}));
  const Json& profile = data;  // the signed envelope itself
  const auto payload = ::orvix::protocol::DecodeBase64Strict(profile["payload"].get<std::string>());
  const auto signature =
      ::orvix::protocol::DecodeBase64Strict(profile["signature"].get<std::string>());
  // The context string goes in front of the decoded payload, and the signature covers both
  // together. That ties it to profiles: a signature over the payload alone, or made under another
  // context, would not verify here.
  std::vector<uint8_t> signedBytes(::orvix::protocol::kProfileSignatureContext.begin(),
                                   ::orvix::protocol::kProfileSignatureContext.end());
  signedBytes.insert(signedBytes.end(), payload.value().begin(), payload.value().end());
  // The key is taken from the backend program and not from the answer, so the answer cannot vouch
  // for itself.
  const auto pub = ::orvix::protocol::DecodeBase64Strict(backend().signingPublicBase64());
  EXPECT_TRUE(::orvix::protocol::VerifyEd25519(pub.value(), signedBytes, signature.value()));
  // The profile names the port the override asked for.
  EXPECT_EQ(OrvixAttemptFacts::enrolled(QStringLiteral("101"))->port, 8443);

  const auto sent = logged("/services/101/orvix/enroll");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"]["x-tolvan-capabilities"], "orvix_extra_port");
  EXPECT_EQ(sent[0]["headers"]["x-tolvan-orvix-port"], "8443");
}

TEST_F(OrvixEnrolment, ChallengeRetriesAfter250And500MsWhereEnrolFailsAtOnce) {
  // A 200 without data, served twice. The third challenge request then meets the normal answer,
  // and the fault is spent when the enrol part begins.
  const Json noData{{"status", 200}, {"body", {{"status", "success"}}}, {"times", 2}};
  Json fault = noData;
  fault["route"] = "POST /services/{id}/orvix/challenge";
  backend().fault(fault);
  const Json ch = challenge();
  EXPECT_TRUE(ch.contains("challenge_id"));
  // Two waits lie between three sends. After the enrol request the list must stay empty, which
  // shows that it was neither repeated nor delayed.
  EXPECT_EQ(delays, (std::vector<int>{250, 500}));
  EXPECT_EQ(logged("/services/101/orvix/challenge").size(), 3u);

  delays.clear();
  fault["route"] = "POST /services/{id}/orvix/enroll";
  backend().fault(fault);
  try {
    waitFor(MyAPI::orvixRequest(QStringLiteral("101"), QStringLiteral("enroll"), enrollBody(ch),
                                MyAPI::accountRevision().value(), {}));
    ADD_FAILURE() << "an enrol answer without data must fail";
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "ORVIX response");
    // The error describes the shape of the answer, that is the status, the content type and the
    // missing data, so that a report can be understood without the answer itself.
    EXPECT_TRUE(e.source.startsWith("HTTP 200 application/json map without data"))
        << e.source.toStdString();
  }
  EXPECT_TRUE(delays.empty());
  EXPECT_EQ(logged("/services/101/orvix/enroll").size(), 1u);
}

TEST_F(OrvixEnrolment, ReceiveLimitsEndAStalledAnswerAndOnlyTheChallengeIsRepeated) {
  // The limits shortened: a stall past the enrol limit fails once, a stalled challenge is tried
  // three times.
  MyAPI::enrollReceiveLimit = 300ms;
  MyAPI::challengeReceiveLimit = 300ms;
  backend().fault(
      {{"route", "POST /services/{id}/orvix/enroll"}, {"mode", "stall"}, {"delay_ms", 900}});
  try {
    waitFor(MyAPI::orvixRequest(QStringLiteral("101"), QStringLiteral("enroll"),
                                {{"challenge_id", "x"}}, MyAPI::accountRevision().value(), {}));
    ADD_FAILURE() << "a stalled enrol answer must fail";
  } catch (const http::HttpError& e) {
    // The kind must be the receive time-out: the connection was made and the request sent, but no
    // answer came. Since the backend may have carried out such an enrolment, the single log entry
    // checked below is the important part.
    EXPECT_EQ(e.kind(), http::ErrorKind::receiveTimeout) << e.what();
  } catch (const FormatError& e) {
    ADD_FAILURE() << e.source.toStdString();
  }
  EXPECT_EQ(logged("/services/101/orvix/enroll").size(), 1u);
  backend().fault({{"route", "POST /services/{id}/orvix/challenge"},
                   {"mode", "stall"},
                   {"delay_ms", 900},
                   {"times", 3}});
  EXPECT_THROW(challenge(), http::HttpError);
  EXPECT_EQ(logged("/services/101/orvix/challenge").size(), 3u);
  EXPECT_EQ(delays, (std::vector<int>{250, 500}));
}

TEST_F(OrvixEnrolment, A401IsAnsweredWithOneRefreshAndOneRepeat) {
  backend().fault({{"route", "POST /services/{id}/orvix/challenge"},
                   {"status", 401},
                   {"body", {{"status", "error"}}}});
  EXPECT_TRUE(challenge().contains("challenge_id"));
  EXPECT_EQ(logged("/refresh-token").size(), 1u);
  // The repeat after the refresh belongs to the handling of the 401: the refused send and one
  // more, with a single refresh between them.
  EXPECT_EQ(logged("/services/101/orvix/challenge").size(), 2u);
}

TEST_F(OrvixEnrolment, NativeStartRequestAndAuthorityShapes) {
  EXPECT_TRUE(MyAPI::validNativeStartRequest(validStartRequest()));
  // Each row breaks one rule: a twelfth member, an upper-case hex digit, a leading zero, a
  // generation of zero, a generation of 2 to the power 53, which is one more than a double can
  // count up to exactly, a flag that is neither 0 nor 1, an empty profile, base64 without its
  // padding, a signature of 63 bytes, and a number in place of a string.
  const std::vector<std::pair<const char*, Json>> refused = {
      {"twelfth_key", "x"},
      {"provider_nonce", std::string(63, 'a') + "A"},
      {"old_revision", "00"},
      {"native_generation", "0"},
      {"native_generation", "9007199254740992"},
      {"old_force_orvix1", "2"},
      {"old_profile", ""},
      {"signature", b64(std::vector<uint8_t>(64, 1)).substr(0, 86)},
      {"signature", b64(std::vector<uint8_t>(63, 1))},
      {"old_revision", 5},
  };
  for (const auto& [key, value] : refused) {
    Json r = validStartRequest();
    r[key] = value;
    EXPECT_FALSE(MyAPI::validNativeStartRequest(r)) << key << "=" << value.dump();
  }
  Json top = validStartRequest();
  // The old revision may take the whole unsigned 64-bit range, whose largest value this is. The
  // native generation has the much lower bound of the row above, and it may not be 0, while the
  // revision may.
  top["old_revision"] = "18446744073709551615";
  EXPECT_TRUE(MyAPI::validNativeStartRequest(top));

  // Refused before anything is sent.
  Json twelve = validStartRequest();
  // The check has to run inside the enrol call as well, not only where the request is built. The
  // empty log shows that the refusal comes before any sending.
  twelve["twelfth_key"] = "x";
  EXPECT_THROW(waitFor(MyAPI::orvixRequest(QStringLiteral("101"), QStringLiteral("enroll"),
                                           {{"native_start_request", twelve}},
                                           MyAPI::accountRevision().value(), {})),
               FormatError);
  EXPECT_TRUE(logged("/services/101/orvix/enroll").empty());

  const Json envelope{{"schema_version", 1},
                      {"key_id", "k"},
                      {"payload", b64(std::vector<uint8_t>(10, 2))},
                      {"signature", b64(std::vector<uint8_t>(64, 3))}};
  EXPECT_TRUE(MyAPI::validNativeAuthorityEnvelope(envelope));
  // The version must be the integer 1: neither the text "1" nor 1.5 will do. The key id must not
  // be empty, and a member that is not known makes the whole envelope invalid.
  for (const auto& [key, value] : std::vector<std::pair<const char*, Json>>{
           {"schema_version", "1"}, {"schema_version", 1.5}, {"key_id", ""}, {"extra", 1}}) {
    Json e = envelope;
    e[key] = value;
    EXPECT_FALSE(MyAPI::validNativeAuthorityEnvelope(e)) << key;
  }
  // The description of an unexpected body is limited to 200 characters, here from a text of 502. A
  // text that is itself JSON is described only by its length, as the next check shows for the five
  // characters of "[1,2]".
  EXPECT_EQ(MyAPI::orvixUnexpectedBody(Json(std::string("  ") + std::string(500, 'x'))).size(),
            200);
  EXPECT_EQ(MyAPI::orvixUnexpectedBody(Json("[1,2]")), "json text 5 chars");
}

// --- core port choice

class OrvixPorts : public ::testing::Test {
 protected:
  // These tests send nothing to a backend; they work on the static port tables of MyAPI. The reset
  // drops the overrides and distributions, which would otherwise move the starting point of the
  // next rotation.
  void TearDown() override {
    MyAPI::resetForTesting();
    MyAPI::probePortFor = [](int p) { return p; };
    MyAPI::port22ProbeLimit = 900ms;
    MyAPI::fallbackProbeLimit = 1200ms;
  }
};

TEST_F(OrvixPorts, RotationCyclesThroughTheFallbackPortsAutoAnd22) {
  QStringList seen;
  // The cycle has nine steps: seven fallback ports, then "auto", then 22. Ten rotations therefore
  // end where they began, on 2083.
  for (int i = 0; i < 10; ++i) seen << MyAPI::rotateOrvixPortOverride(QStringLiteral("101"));
  EXPECT_EQ(seen.join(','), "2083,2087,2096,8443,8880,24443,44443,auto,22,2083");
  EXPECT_EQ(MyAPI::getOrvixPortOverride(QStringLiteral("101")), "2083");
  MyAPI::rotateOrvixPortOverride(QStringLiteral("free:pl"));
  EXPECT_EQ(MyAPI::getOrvixPortOverride(QStringLiteral("free")), "2083")
      << "a free location moves the free tier";
  // The blanks are trimmed, and 22 is the regular port. Choosing it means having no override, so
  // nothing is stored.
  MyAPI::setOrvixPortOverride(QStringLiteral("101"), QStringLiteral(" 22 "));
  EXPECT_EQ(MyAPI::getOrvixPortOverride(QStringLiteral("101")), std::nullopt);
}

TEST_F(OrvixPorts, DistributionRulesAndCarrierPorts) {
  waitFor(MyAPI::setOrvixPortDistribution(QStringLiteral("7"), {8443, 2083}, false));
  MyAPI::setOrvixPortOverride(QStringLiteral("7"), QStringLiteral("8443"));
  // Port 22 is put in front although the distribution does not name it, and the other ports keep
  // the order in which they were given.
  EXPECT_EQ(MyAPI::getOrvixCustomCarrierPortsForEngine(QStringLiteral("7"))->join(','),
            "22,8443,2083");
  waitFor(MyAPI::setOrvixPortDistribution(QStringLiteral("8"), {}, false));
  EXPECT_TRUE(MyAPI::isOrvixOnlyPort22(QStringLiteral("8"))) << "no port kept: port 22 only";
  // With no fallback port left there is nothing to rotate through, so the rotation stays on 22.
  EXPECT_EQ(MyAPI::rotateOrvixPortOverride(QStringLiteral("8")), "22");
  // No distribution was ever set for this service, which is different from an empty one: the
  // engine gets no list at all and not a list with 22 alone.
  EXPECT_FALSE(MyAPI::getOrvixCustomCarrierPortsForEngine(QStringLiteral("9")).has_value());
  // The same ports in reverse order. They still count as a custom distribution, because the order
  // decides which port is tried first.
  auto reordered = MyAPI::kDefaultOrvixFallbackPorts;
  std::reverse(reordered.begin(), reordered.end());
  waitFor(MyAPI::setOrvixPortDistribution(QStringLiteral("10"), reordered, false));
  EXPECT_TRUE(MyAPI::isOrvixCustomPortDistribution(QStringLiteral("10")));
  EXPECT_TRUE(MyAPI::isTestOrLocalIp(QStringLiteral("10.1.2.3")));
  // Only this loopback address is checked as not local, and that is what the listeners below rely
  // on: a probe of it is really carried out, while nothing leaves the machine.
  EXPECT_FALSE(MyAPI::isTestOrLocalIp(QStringLiteral("127.0.0.2")));
}

// A listener on a loopback address that is not "local" to the probe: it sends
// `banner` after `delayMs`, or nothing.
class BannerServer : public QTcpServer {
 public:
  BannerServer(QByteArray banner, int delayMs) : banner_(std::move(banner)), delayMs_(delayMs) {
    // Port 0 lets the system choose a free port, so several listeners can exist side by side. The
    // constructor has no result to report a failure with, hence the exception.
    if (!listen(QHostAddress(QStringLiteral("127.0.0.2")), 0))
      throw std::runtime_error("banner server: " + errorString().toStdString());
  }

 protected:
  void incomingConnection(qintptr fd) override {
    // The socket belongs to the server object, so a connection to the silent server stays open
    // without a word until the server is destroyed. That is the case in which the probe has to
    // wait for its limit.
    auto* socket = new QTcpSocket(this);
    socket->setSocketDescriptor(fd);
    if (!banner_.isEmpty())
      QTimer::singleShot(delayMs_, socket, [socket, b = banner_] { socket->write(b); });
  }

 private:
  QByteArray banner_;
  int delayMs_;
};

TEST_F(OrvixPorts, ProbeFindsAWorkingPort) {
  // The banner comes after 300 ms, within the 900 ms allowed for port 22. A probe that gave port
  // 22 only the shorter fallback limit would wrongly move away from it.
  BannerServer ssh22("SSH-2.0-test\r\n", 300);
  BannerServer silent("", 0);
  BannerServer ssh8443("SSH-2.0-test\r\n", 0);
  int silentPort = silent.serverPort();
  MyAPI::port22ProbeLimit = 900ms;
  MyAPI::fallbackProbeLimit = 300ms;

  // Real fallback ports and port 22 cannot be relied on in a test, so each port the client wants
  // to probe is mapped to the free port of one of the listeners.
  MyAPI::probePortFor = [&](int p) { return p == 22 ? ssh22.serverPort() : silentPort; };
  EXPECT_EQ(waitFor(MyAPI::probeWorkingOrvixPort(QStringLiteral("127.0.0.2"))), std::nullopt)
      << "a banner on port 22 within 900 ms needs no override";

  MyAPI::port22ProbeLimit = 200ms;
  // Port 22 is silent now, and of the fallback ports only 8443 answers. The result is the number
  // the client asked for, not the one it was mapped to.
  MyAPI::probePortFor = [&](int p) {
    return p == 22 ? silentPort : p == 8443 ? int(ssh8443.serverPort()) : silentPort;
  };
  EXPECT_EQ(waitFor(MyAPI::probeWorkingOrvixPort(QStringLiteral("127.0.0.2"))), "8443");
  MyAPI::probePortFor = [&](int) { return silentPort; };
  EXPECT_EQ(waitFor(MyAPI::probeWorkingOrvixPort(QStringLiteral("127.0.0.2"))), "auto");
  // The mapping still points at the silent server, so a probe would have ended in "auto" as above.
  // The empty result shows that a local name is left alone.
  EXPECT_EQ(waitFor(MyAPI::probeWorkingOrvixPort(QStringLiteral("localhost"))), std::nullopt)
      << "never probed";
}

// A free session's profile as the backend signs it, naming `host`.
Json freeSession(const std::string& host) {
  // The payload is the base64 form of a JSON text in which only the host of the endpoint is filled
  // in, since that is what the search for a port needs to know.
  const std::string payload = Json{{"endpoint", {{"host", host}}}}.dump();
  return {{"session", {{"session_id", "s1"}}},
          {"profile", {{"payload", QByteArray::fromStdString(payload).toBase64().toStdString()}}}};
}

TEST_F(ServiceOperations, FreeSessionFindsAPortForItsProfile) {
  signIn();
  BannerServer ssh("SSH-2.0-test\r\n", 0);
  BannerServer silent("", 0);
  MyAPI::port22ProbeLimit = 300ms;
  MyAPI::fallbackProbeLimit = 200ms;
  int probes = 0;
  bool sshOn22 = true;
  // Counts every port the client looks up. The counter proves both that probing took place in the
  // first case and that it did not in the last ones.
  MyAPI::probePortFor = [&](int port) {
    ++probes;
    return port == 22 && sshOn22 ? int(ssh.serverPort()) : int(silent.serverPort());
  };
  const QString free = QStringLiteral("free");
  const http::Json keys{{"key_id", "k1"}, {"public_key", "pk"}};
  // Carries another session id than the first answer, so the result shows which of the two answers
  // the client handed on.
  const Json renewed{{"session", {{"session_id", "s2"}}}, {"port", "auto"}};
  setAnswers(backend(),
             {{"free-vpn/session", freeSession("127.0.0.2")}, {"free-vpn/refresh", renewed}});

  // Port 22 answers: the session as it came, and no override.
  auto session = waitFor(MyAPI::freeVpnRequest(QStringLiteral("session"), nullptr, {}, keys));
  ASSERT_TRUE(session.isSuccess()) << session.message->toStdString();
  EXPECT_EQ((*session.data)["session"]["session_id"], "s1");
  EXPECT_EQ(MyAPI::getOrvixPortOverride(free), std::nullopt);
  // Without an override there is nothing to tell the backend, so the session is not refreshed.
  EXPECT_TRUE(logged("/free-vpn/refresh").empty());
  EXPECT_GT(probes, 0);

  // No port answers: "auto", and the session the refresh gave for it.
  sshOn22 = false;
  session = waitFor(MyAPI::freeVpnRequest(QStringLiteral("session"), nullptr, {}, keys));
  ASSERT_TRUE(session.isSuccess());
  EXPECT_EQ((*session.data)["session"]["session_id"], "s2");
  EXPECT_EQ(MyAPI::getOrvixPortOverride(free), "auto");
  const auto refresh = logged("/free-vpn/refresh");
  ASSERT_EQ(refresh.size(), 1u);
  // The refresh takes the session id from the answer and the two key members from the caller's own
  // body. The chosen port travels in the header, so the backend can issue a profile for it.
  EXPECT_EQ(sentBody(refresh[0]),
            nlohmann::json({{"session_id", "s1"}, {"key_id", "k1"}, {"public_key", "pk"}}));
  EXPECT_EQ(refresh[0]["headers"]["x-tolvan-orvix-port"], "auto");

  // A failed refresh keeps the first session.
  MyAPI::setOrvixPortOverride(free, std::nullopt);
  backend().fault({{"route", "POST /free-vpn/refresh"}, {"status", 503}});
  session = waitFor(MyAPI::freeVpnRequest(QStringLiteral("session"), nullptr, {}, keys));
  ASSERT_TRUE(session.isSuccess());
  // The first session is still valid, so a refresh that fails must not turn it into a failure for
  // the caller.
  EXPECT_EQ((*session.data)["session"]["session_id"], "s1");

  // With an override already set, and for a DELETE, nothing is probed.
  probes = 0;
  MyAPI::setOrvixPortOverride(free, QStringLiteral("8443"));
  EXPECT_TRUE(
      waitFor(MyAPI::freeVpnRequest(QStringLiteral("session"), nullptr, {}, keys)).isSuccess());
  EXPECT_EQ(MyAPI::getOrvixPortOverride(free), "8443");
  MyAPI::setOrvixPortOverride(free, std::nullopt);
  EXPECT_TRUE(waitFor(MyAPI::freeVpnRequest(QStringLiteral("session"), nullptr, {}, std::nullopt,
                                            QStringLiteral("DELETE")))
                  .isSuccess());
  // Covers both calls above. A choice already made is not overruled by a probe, and a session that
  // is being deleted needs no port.
  EXPECT_EQ(probes, 0);
  setAnswers(backend(), Json::object());
}

// --- speed-check leases and diagnostics

class SpeedLeases : public ServiceOperations {
 protected:
  void SetUp() override {
    ServiceOperations::SetUp();
    // The client's monotonic time becomes a variable of the test, which moves only when a test
    // adds to it. Limits of 30 seconds can be crossed without waiting.
    MyAPI::speedMonotonicMs = [this] { return monotonicMs; };
    // The store is shared with the test, which can look into it and hand the same one over again
    // to play a restart.
    MyAPI::setSpeedRecoveryStoreForTesting(store);
    // Leases are kept in the account, so those of an earlier test would still be open and spoil
    // the counts.
    backend().patchAccount({{"speed_leases", Json::array()}});
    signIn();
  }

  // Reserves a lease and answers it, or the reason of its failure.
  std::variant<http::Json, QString> reserve(const QString& device = device1) {
    try {
      return waitFor(MyAPI::reserveSpeedPoint(device, QStringLiteral("eu"), nullptr,
                                              MyAPI::captureAccountRequestScope()));
    } catch (const SpeedRecoveryFailure& e) {
      return e.reason;
    }
  }
  // An empty string means that a lease was given, so one comparison can check for success and
  // print the reason otherwise.
  static QString reasonOf(const std::variant<http::Json, QString>& result) {
    return std::holds_alternative<QString>(result) ? std::get<QString>(result) : QString();
  }
  size_t openLeases() { return backend().account()["speed_leases"].size(); }
  // Runs `act` on the test's loop once a `method` request to `path` has reached the backend
  // (since the log was last cleared): an action meant for a request in flight lands neither
  // before it is sent nor after its answer, however slowly the steps before it run.
  std::unique_ptr<QTimer> onArrival(const std::string& method, const std::string& path,
                                    std::function<void()> act) {
    auto poll = std::make_unique<QTimer>();
    QObject::connect(poll.get(), &QTimer::timeout, [this, timer = poll.get(), method, path, act] {
      for (const auto& e : backend().log())
        if (e["method"] == method && e["path"] == path) {
          // Stopped before the action, so that an event loop turned inside the action cannot make
          // it run a second time.
          timer->stop();
          act();
          return;
        }
    });
    poll->start(5);
    return poll;
  }
  // Device ids as the service sends them: 32 lower-case hex digits.
  static QString device(char digit) { return QString(32, QLatin1Char(digit)); }
  static inline const QString device1 = QString(32, QLatin1Char('1'));

  // Starts well above zero, so the first observation of the clock is not mistaken for one made at
  // time zero.
  qint64 monotonicMs = 1'000'000;
  std::shared_ptr<sys::MemorySecureStore> store = std::make_shared<sys::MemorySecureStore>();
};

TEST_F(SpeedLeases, ReserveAndReleaseUnderARecoveryRecord) {
  const auto lease = reserve();
  ASSERT_TRUE(std::holds_alternative<http::Json>(lease)) << reasonOf(lease).toStdString();
  // The id and the token are both needed to give the lease back, so the answer is kept and not
  // only checked.
  const http::Json data = std::get<http::Json>(lease);
  EXPECT_EQ(data["region"], "eu");
  EXPECT_EQ(logged("/health").size(), 1u) << "a stale clock is probed once";
  const auto post = logged("/speed-check/recoverable-lease-v1").back();
  EXPECT_FALSE(post["headers"].contains("authorization")) << "a lease request is not a bearer one";
  // The record in the store is what allows a lease to be given back after a crash. It has to exist
  // as long as the lease is open and to vanish once the lease is released, as the check after the
  // release shows.
  ASSERT_TRUE(store->values.count(QStringLiteral("tolvan_speed_recovery_v1")));
  EXPECT_EQ(openLeases(), 1u);

  waitFor(MyAPI::releaseSpeedPoint(QString::fromStdString(data["id"].get<std::string>()),
                                   QString::fromStdString(data["token"].get<std::string>()),
                                   MyAPI::captureAccountRequestScope()));
  EXPECT_EQ(openLeases(), 0u);
  EXPECT_FALSE(store->values.count(QStringLiteral("tolvan_speed_recovery_v1")));

  // A lease a crash left open is released through its record before the next one.
  ASSERT_TRUE(std::holds_alternative<http::Json>(reserve()));
  // The same store object, so the record of the lease above is still in it, while the lease itself
  // was never released. This is the state an abrupt end of the program leaves behind.
  MyAPI::setSpeedRecoveryStoreForTesting(store);
  backend().clearLog();
  // A clock reading is good for 30 seconds, so 31,000 ms make it stale. That is why the expected
  // order below contains a second probe.
  monotonicMs += 31'000;  // the clock went stale meanwhile
  const auto next = reserve();
  ASSERT_TRUE(std::holds_alternative<http::Json>(next)) << reasonOf(next).toStdString();
  std::vector<std::string> order;
  // The analytics batches that happen to go out meanwhile are not the lease's.
  for (const auto& e : backend().log())
    if (e["path"] != "/events")
      order.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
  // The old lease goes back first; the clock is made fresh for the new one's deadline.
  EXPECT_EQ(order,
            (std::vector<std::string>{"DELETE /speed-check/recoverable-lease-v1", "GET /health",
                                      "POST /speed-check/recoverable-lease-v1"}));
  // One open lease and not two: the abandoned one was given back, and only the new one remains.
  EXPECT_EQ(openLeases(), 1u);

  // The alternative names the lease it replaces, once that one is given back.
  const http::Json first = std::get<http::Json>(next);
  // The alternative is asked for only after this release. Its call still gets the id and the token
  // of the old lease, so that the backend knows which one is being replaced.
  waitFor(MyAPI::releaseSpeedPoint(QString::fromStdString(first["id"].get<std::string>()),
                                   QString::fromStdString(first["token"].get<std::string>()),
                                   MyAPI::captureAccountRequestScope()));
  const http::Json second = waitFor(
      MyAPI::reserveAlternativeSpeedPoint(device1, QStringLiteral("us"), nullptr,
                                          QString::fromStdString(first["id"].get<std::string>()),
                                          QString::fromStdString(first["token"].get<std::string>()),
                                          MyAPI::captureAccountRequestScope()));
  EXPECT_NE(second["id"], first["id"]);
  EXPECT_EQ(openLeases(), 1u);
}

TEST_F(SpeedLeases, RefusalsBecomeRecoveryReasons) {
  // The clock is fresh from here on; the lease goes back, so the next ones may be reserved.
  const auto fresh = reserve();
  ASSERT_EQ(reasonOf(fresh), "");
  const http::Json lease = std::get<http::Json>(fresh);
  // An open lease with its record would change what the next reservations do first, so the setup
  // leaves neither behind.
  waitFor(MyAPI::releaseSpeedPoint(QString::fromStdString(lease["id"].get<std::string>()),
                                   QString::fromStdString(lease["token"].get<std::string>()),
                                   MyAPI::captureAccountRequestScope()));
  const std::string route = "POST /speed-check/recoverable-lease-v1";
  // The body is never JSON, so the reason comes from the status alone. The last row is the
  // interesting one: a 200 that cannot be read may stand for a lease that exists on the backend,
  // and it is reported as a problem of recovery, not as a refusal.
  for (const auto& [status, reason] :
       std::vector<std::pair<int, std::string>>{{403, "release_pending"},
                                                {409, "busy"},
                                                {429, "rate_limited"},
                                                {500, "unavailable"},
                                                {200, "recovery_unavailable"}}) {
    backend().fault({{"route", route}, {"status", status}, {"text", "<html>"}});
    EXPECT_EQ(reasonOf(reserve(device('2'))), QString::fromStdString(reason)) << status;
  }
  // Each failed request kept its record; the next reservation of that device gives it back
  // first. Cancelled while the answer is on its way: the transport's cancellation. The held
  // answer is a refusal of its own ("busy"), which changes nothing once the client has gone.
  const std::string leasePath = "/speed-check/recoverable-lease-v1";
  backend().clearLog();
  backend().fault({{"route", route}, {"status", 409}, {"text", "<html>"}, {"delay_ms", 5000}});
  auto token = std::make_shared<http::CancelToken>();
  auto pending = MyAPI::reserveSpeedPoint(device('2'), QStringLiteral("eu"), token,
                                          MyAPI::captureAccountRequestScope());
  // The token is cancelled only once the POST is in the backend's log, and the answer is held for
  // 5000 ms. A cancellation by a fixed delay could fall into the release or the probe that comes
  // first.
  const auto cancelOnArrival =
      onArrival("POST", leasePath, [token] { token->cancel(QStringLiteral("user")); });
  try {
    waitFor(std::move(pending));
    ADD_FAILURE() << "a cancelled reservation gave a lease";
  } catch (const SpeedRecoveryFailure& e) {
    // The held answer would have given "busy". Seeing "unavailable" shows that the cancellation
    // ended the wait and that the late answer was not used.
    EXPECT_EQ(e.reason, "unavailable");
  }
  backend().clearFaults();
  // A token cancelled before the request: the owner's guard stops it, and nothing is sent.
  backend().clearLog();
  auto cancelled = std::make_shared<http::CancelToken>();
  cancelled->cancel();
  try {
    waitFor(MyAPI::reserveSpeedPoint(device('2'), QStringLiteral("eu"), cancelled,
                                     MyAPI::captureAccountRequestScope()));
    ADD_FAILURE() << "a cancelled reservation gave a lease";
  } catch (const SpeedRecoveryFailure& e) {
    // The reason is that of a failed owner check, not that of a broken transport, since the
    // request was stopped before it reached the network.
    EXPECT_EQ(e.reason, "account_changed");
  }
  EXPECT_TRUE(logged("/speed-check/recoverable-lease-v1").empty());

  // An account switch while the answer is on its way.
  backend().clearLog();
  backend().fault({{"route", route}, {"mode", "stall"}, {"delay_ms", 2000}});
  auto switched = MyAPI::reserveSpeedPoint(device('2'), QStringLiteral("eu"), nullptr,
                                           MyAPI::captureAccountRequestScope());
  // The sign-in waits for the POST to arrive, so the switch falls between the request and its
  // answer. Had it come earlier, the owner check before sending would have caught it, which is
  // another path.
  const auto switchOnArrival = onArrival("POST", leasePath, [this] { signIn(); });
  try {
    waitFor(std::move(switched));
    ADD_FAILURE() << "a lease for the account left behind";
  } catch (const SpeedRecoveryFailure& e) {
    EXPECT_EQ(e.reason, "account_changed");
  }
}

TEST_F(SpeedLeases, ClockFreshnessAndGrantTime) {
  const SpeedRecoveryOwner owner = MyAPI::speedOwner(MyAPI::captureAccountRequestScope());
  // No Date on the probe's answer: the clock stays stale.
  backend().fault({{"route", "GET /health"}, {"status", 200}, {"drop_headers", {"Date"}}});
  try {
    waitFor(MyAPI::freshSpeedClock(owner));
    ADD_FAILURE() << "fresh without a Date";
  } catch (const SpeedRecoveryFailure& e) {
    EXPECT_EQ(e.reason, "clock_unavailable");
  }
  // With a stale clock the question cannot be answered, so it throws. A plain false would say that
  // the grant had run out.
  EXPECT_THROW(MyAPI::speedGrantHasTime(0), SpeedRecoveryFailure);

  waitFor(MyAPI::freshSpeedClock(owner));
  waitFor(MyAPI::freshSpeedClock(owner));
  // Two entries for three calls: the probe without a Date and one good probe. The second good call
  // found a fresh clock and sent nothing.
  EXPECT_EQ(logged("/health").size(), 2u) << "a fresh clock needs no probe";
  const auto health = logged("/health").back();
  EXPECT_EQ(health["headers"]["cache-control"], "no-cache");
  monotonicMs += 30'001;
  waitFor(MyAPI::freshSpeedClock(owner));
  EXPECT_EQ(logged("/health").size(), 3u) << "an observation older than 30 s is probed again";

  // The clock runs in milliseconds and grants in whole seconds. Dividing cuts the fraction off, so
  // the current second has always begun already, and the next one is the first that still leaves
  // time.
  const qint64 nowSeconds = *MyAPI::speedClock().current(ApiEndpoint::current()) / 1000;
  EXPECT_FALSE(MyAPI::speedGrantHasTime(nowSeconds)) << "the current second has no time left";
  EXPECT_TRUE(MyAPI::speedGrantHasTime(nowSeconds + 1));

  // A stale owner is refused before anything is sent.
  backend().clearLog();
  // The clock is made stale on purpose. With a fresh one no probe would be needed, and the empty
  // log would say nothing about the owner check.
  monotonicMs += 31'000;
  signIn();
  EXPECT_THROW(waitFor(MyAPI::freshSpeedClock(owner)), SpeedRecoveryFailure);
  EXPECT_EQ(backend().logBesideEvents(), Json::array());
}

TEST_F(SpeedLeases, OwnerBindingNamesTheAccountNotTheToken) {
  const QString first = MyAPI::speedOwner(MyAPI::captureAccountRequestScope()).binding;
  signIn();  // the same account with another token
  // Another token for the same account must give the same binding. Otherwise a lease reserved
  // before a new sign-in could no longer be matched with its owner and given back.
  EXPECT_EQ(MyAPI::speedOwner(MyAPI::captureAccountRequestScope()).binding, first);
  EXPECT_EQ(first, QCryptographicHash::hash("account:1001", QCryptographicHash::Sha256).toHex());
  // Without a token the binding is that of the word "anonymous", so signed-out use has an owner
  // too. A token from which no account can be read is hashed itself, as the last check shows, and
  // the prefixes keep the kinds of owner apart.
  MyAPI::accessToken.reset();
  EXPECT_EQ(MyAPI::speedOwner(MyAPI::captureAccountRequestScope()).binding,
            QCryptographicHash::hash("anonymous", QCryptographicHash::Sha256).toHex());
  MyAPI::accessToken = QStringLiteral("opaque-token");
  EXPECT_EQ(MyAPI::speedOwner(MyAPI::captureAccountRequestScope()).binding,
            QCryptographicHash::hash("opaque:opaque-token", QCryptographicHash::Sha256).toHex());
}

TEST_F(ServiceOperations, MeasurementRequestsAndDiagnosticsReport) {
  EXPECT_FALSE(waitFor(MyAPI::getMeasurementRequests()).has_value());
  EXPECT_EQ(backend().logBesideEvents(), Json::array()) << "signed out: no request";
  signIn();
  setAnswers(backend(), {{"measurement-requests", Json::array({{{"id", "m1"}}})}});
  const auto pendingRequests = waitFor(MyAPI::getMeasurementRequests());
  ASSERT_TRUE(pendingRequests.has_value());
  // The whole envelope is returned, so the caller finds the list under "data" and not at the top
  // level.
  EXPECT_EQ((*pendingRequests)["data"][0]["id"], "m1") << "the body as received";
  setAnswers(backend(), Json::object());
  backend().fault({{"route", "GET /measurement-requests"}, {"status", 503}});
  EXPECT_FALSE(waitFor(MyAPI::getMeasurementRequests()).has_value());
  backend().fault({{"route", "GET /measurement-requests"}, {"mode", "stall"}, {"delay_ms", 300}});
  auto stale = MyAPI::getMeasurementRequests();
  // A stale answer, a refusal and the signed-out state give the same empty result. A caller that
  // wants to know the difference has to look at the account itself.
  QTimer::singleShot(50, [this] { signIn(); });
  EXPECT_FALSE(waitFor(std::move(stale)).has_value()) << "an answer for the account left behind";

  const http::Json report{{"protocol", "orvix"}, {"rtt_ms", 41}};
  waitFor(MyAPI::postVpnDiagnostics(report));
  const auto posted = logged("/vpn/diagnostics");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(sentBody(posted[0]), nlohmann::json(report));
  EXPECT_EQ(posted[0]["headers"]["content-type"], "application/json");
  backend().fault({{"route", "POST /vpn/diagnostics"}, {"status", 500}});
  // The call has no result to examine. What is tested is that the 500 raises nothing: a
  // diagnostics report that cannot be delivered must not disturb its sender.
  waitFor(MyAPI::postVpnDiagnostics(report));  // silent
  backend().clearLog();
  // The scope is taken before the new sign-in, so the report belongs to the session that has
  // ended. It is dropped, and not sent under the token of the new session.
  const ScopePtr old = MyAPI::captureAccountRequestScope();
  signIn();
  waitFor(MyAPI::postVpnDiagnostics(report, old));
  EXPECT_EQ(backend().logBesideEvents(), Json::array()) << "a stale scope sends nothing";
}

}  // namespace
}  // namespace tolvan::services
