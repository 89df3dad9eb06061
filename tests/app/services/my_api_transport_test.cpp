// The shared client against real local HTTPS servers: base rewriting,
// failover and quarantine, re-send rules, identity headers and user texts.

#include <gtest/gtest.h>

#include <algorithm>

#include <QDeadlineTimer>

#include <QUuid>

#include <qcoro/qcorotimer.h>
#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/client_identity.h"
#include "app/services/my_api.h"
#include "app/services/preference_access.h"
#include "app/services/reconnect_hold/reconnect_hold.h"

#include "platform/async/timeout.h"
#include "platform/async/wait.h"
#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/method_channel.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/test_server.h"
#include "tests/app/services/support/test_tokens.h"
#include "tests/app/support/own_deployment.h"

namespace tolvan::services {
namespace {

using namespace std::chrono_literals;
using async::waitFor;
using tolvan::testing::ServerReply;
using tolvan::testing::ServerRequest;
using tolvan::testing::TestPki;
using tolvan::testing::TestServer;

// Answers health probes and sends the received path, with its query, back in the body, so a test
// can see what arrived at the server.
ServerReply healthy(const ServerRequest& r) {
  if (r.path.endsWith("/health")) return ServerReply::json(200, {{"status", "success"}});
  return ServerReply::json(200,
                           {{"status", "success"}, {"data", {{"path", r.path.toStdString()}}}});
}

// A service whose reconnect hold arms every time.
struct ArmingService {
  // The hold asks the platform over this channel, and the answer true lets it arm. The messenger
  // is a plain pointer to a member, so the destructor has to clear it.
  ArmingService() {
    channel.setMethodCallHandler(
        [](const channels::MethodCall&, std::unique_ptr<channels::MethodResult> result) {
          result->success(channels::EncodableValue(true));
        });
    ReconnectHold::messenger = &messenger;
  }
  ~ArmingService() { ReconnectHold::messenger = nullptr; }
  // Declared before the channel, which is built on it and must be destroyed first.
  channels::EventLoopMessenger messenger;
  channels::MethodChannel channel{messenger, ReconnectHold::kChannel};
};

// Writes the token of the armed hold, or 0 if it was not armed. The caller's variable must live
// until this has run, also when the task is detached.
async::Task<> armInto(int* token) {
  HoldPlan plan;
  auto armed = ReconnectHold::arm(plan);
  *token = (co_await std::move(armed)).value_or(0);
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReconnectHold::resetForTesting();
    TestPki::instance().trustInDefaultConfiguration();
    prefs = &PreferenceAccess::useInMemory();
    a.handler = healthy;
    b.handler = healthy;
    // Both servers run on this machine. B is addressed as localhost, so the two bases differ in
    // their host as well. A stands first, and the tests expect the first selection to take it.
    api.emplace(QStringList{a.base() + "/api", b.base("localhost") + "/api"});
    ApiEndpoint::probeLimit = 400ms;
    // Short limits let a dead connection fail within a third of a second. A test that needs a slow
    // handshake to succeed raises them.
    MyAPI::client().options.connectTimeout = 300ms;
    MyAPI::client().options.receiveTimeout = 300ms;
  }
  void TearDown() override { api.reset(); }
  QString baseA() const { return a.base() + "/api"; }
  QString baseB() const { return b.base("localhost") + "/api"; }

  std::map<QString, QString>* prefs = nullptr;
  TestServer a;
  TestServer b;
  std::optional<tolvan::testing::ApiBaseOverride> api;
  ArmingService service;
};

// Walks through a whole failover: A is chosen, stops answering, B takes over, and A comes back
// only after its quarantine.
TEST_F(TransportTest, GetThatTimesOutConnectingIsResentOnceOnTheFailoverBase) {
  // A's handshake never comes, B's must come within the same limits: on a
  // busy machine the local TLS handshake alone took longer than 300 ms.
  ApiEndpoint::probeLimit = 10s;
  MyAPI::client().options.connectTimeout = 5s;
  MyAPI::client().options.receiveTimeout = 5s;
  EXPECT_EQ(waitFor(ApiEndpoint::select()), baseA());
  // The selection adopts A as soon as A answers; B's probe may still be on its way.
  for (QDeadlineTimer left(30s); b.count("/api/health") == 0 && !left.hasExpired();)
    waitFor(QCoro::sleepFor(10ms));
  ASSERT_GT(b.count("/api/health"), 0) << "B's probe of the selection";
  // The connection to A opens but its TLS handshake never ends, so a request fails on the connect
  // time-out, before any of it was sent.
  a.setTls(TestServer::Tls::neverHandshake);
  // Read only after B's probe from the selection has arrived; otherwise that probe would be
  // counted as part of the failover.
  const int bHealthBefore = b.count("/api/health");

  // The three requests start before any is waited for, so they fail close together and have to
  // share one failover.
  std::vector<async::Task<http::Response>> gets;
  for (int i = 0; i < 3; ++i)
    gets.push_back(MyAPI::client().get(baseA() + "/things?x=1", MyAPI::options()));
  for (auto& g : gets) EXPECT_EQ(waitFor(std::move(g)).data["data"]["path"], "/api/things?x=1");

  EXPECT_EQ(b.count("/api/things?x=1"), 3);
  EXPECT_EQ(b.count("/api/health") - bHealthBefore, 1) << "one failover for the three failures";
  EXPECT_EQ(ApiEndpoint::current(), baseB());
  EXPECT_TRUE(ApiEndpoint::isQuarantined(baseA()));
  // The new choice is also written to the preferences, not only kept in memory.
  EXPECT_EQ((*prefs)["api_endpoint_selected"], baseB());

  // A base that failed is not chosen by a selection for 900 s, even when it answers again.
  a.setTls(TestServer::Tls::on);
  EXPECT_EQ(waitFor(ApiEndpoint::select(true)), baseB());
  // Read after the quarantine began, so this time plus the quarantine and one millisecond is past
  // its end in any case.
  const qint64 realNow = ApiEndpoint::nowMs();
  ApiEndpoint::nowMs = [realNow] { return realNow + ApiEndpoint::kQuarantineMs + 1; };
  EXPECT_EQ(waitFor(ApiEndpoint::select(true)), baseA());
  // The clock is static and would stay shifted for the tests that follow.
  ApiEndpoint::nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

TEST_F(TransportTest, PostIsResentOnlyWhenItFailedBeforeSending) {
  EXPECT_EQ(waitFor(ApiEndpoint::select()), baseA());
  // Health checks still get their answer; only the order hangs. The request has been sent by then,
  // so the error is a receive time-out and not a connect time-out.
  a.handler = [](const ServerRequest& r) {
    return r.path.endsWith("/health") ? healthy(r) : ServerReply::stall();
  };
  try {
    waitFor(MyAPI::client().post(baseA() + "/order", http::Json{{"n", 1}}, MyAPI::options()));
    FAIL();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::receiveTimeout);
  }
  EXPECT_EQ(b.count("/api/order"), 0) << "the POST may have reached the server";
  EXPECT_EQ(ApiEndpoint::current(), baseB()) << "the failover itself still ran";

  // The same POST on a base that refuses connections is re-sent.
  const QString closedBase = baseB();
  // A refused connection means that no part of the request got through, so sending it again cannot
  // place the order twice.
  b.close();
  TestServer c;
  c.handler = healthy;
  // The list now holds the closed base and C, so C is the only place a failover can go.
  ApiDeployment::current().baseOverride = {closedBase, c.base() + "/api"};
  http::Response r =
      waitFor(MyAPI::client().post(closedBase + "/order", http::Json{{"n", 2}}, MyAPI::options()));
  EXPECT_EQ(r.statusCode, 200);
  ASSERT_EQ(c.count("/api/order"), 1);
  // The body has to be sent again in full, not only the URL.
  EXPECT_EQ(c.requests.last().body, R"({"n":2})");
}

TEST_F(TransportTest, RetriedRequestKeepsItsUrlAndTheSecondErrorReachesTheCaller) {
  EXPECT_EQ(waitFor(ApiEndpoint::select()), baseA());
  a.setTls(TestServer::Tls::neverHandshake);
  auto request = MyAPI::options();
  // This mark is what a request carries after its one re-send. Setting it by hand puts the request
  // straight into that state.
  request->extra.set(extras::endpointRetried, true);
  try {
    waitFor(MyAPI::client().get(baseA() + "/x", request));
    FAIL();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::connectionTimeout);
  }
  EXPECT_EQ(b.count("/api/x"), 0);
  EXPECT_EQ(ApiEndpoint::current(), baseA()) << "no failover for a request already re-sent";
}

TEST_F(TransportTest, RequestThatFailsDuringAReconnectHoldIsResentOnceAfterTheRelease) {
  EXPECT_EQ(waitFor(ApiEndpoint::select()), baseA());
  a.setTls(TestServer::Tls::neverHandshake);  // connect time-out after 300 ms
  auto pending = MyAPI::client().get(baseA() + "/held", MyAPI::options());
  int hold = 0;
  // At 50 ms the hold is armed while the request is still connecting. At 300 ms the request fails
  // and is held, and at 600 ms the release lets it go again.
  QTimer::singleShot(50ms, [&] { async::detach(armInto(&hold)); });
  QTimer::singleShot(600ms, [&] {
    // A must answer before the release, or the re-send would run into the same dead handshake.
    a.setTls(TestServer::Tls::on);
    async::detach(ReconnectHold::release(hold));
  });
  QElapsedTimer clock;
  clock.start();
  http::Response r = waitFor(std::move(pending));
  // The release comes at 600 ms, but the timers started a little before this clock, hence the 50
  // ms of slack.
  EXPECT_GE(clock.elapsed(), 550) << "the re-send waits for the release";
  EXPECT_EQ(r.data["data"]["path"], "/api/held");
  // The first try never got past the handshake, so the server has seen only the re-send.
  EXPECT_EQ(a.count("/api/held"), 1);
  EXPECT_EQ(b.count("/api/held"), 0) << "a held request never takes the base failover";
  EXPECT_EQ(ApiEndpoint::current(), baseA());
  // The mark for waiting is taken off again, while the mark for the re-send stays and prevents a
  // second one.
  EXPECT_FALSE(r.request->extra.contains(extras::reconnectHoldHeld));
  EXPECT_TRUE(r.request->extra.flag(extras::reconnectHoldRetry));
}

TEST_F(TransportTest, HoldOwnerFailsAtOnceAndAHeldResendIsMadeOnlyOnce) {
  EXPECT_EQ(waitFor(ApiEndpoint::select()), baseA());
  a.setTls(TestServer::Tls::neverHandshake);
  int hold = 0;
  // Armed before the request starts, because the request has to run under the token of a live
  // hold.
  waitFor(armInto(&hold));
  ASSERT_GT(hold, 0);
  QElapsedTimer clock;
  clock.start();
  // The code that owns the hold (the connection manager re-building the tunnel) is not held back.
  auto owned = ReconnectHold::holdTag.runWith(
      hold, [&] { return MyAPI::client().get(baseA() + "/own", MyAPI::options()); });
  try {
    waitFor(std::move(owned));
    FAIL();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::connectionTimeout);
  }
  // The release comes only further down, so a request that waited for it would not end here.
  EXPECT_LT(clock.elapsed(), 2000) << "no wait for the release";
  EXPECT_EQ(b.count("/api/own"), 0);

  waitFor(ReconnectHold::release(hold));

  // A request already re-sent once after a hold is finished with its error.
  auto again = MyAPI::options();
  // Set by hand, as a request carries it after a held re-send. It fails at about 300 ms, inside
  // the hold armed at 50 ms, and is still not held again.
  again->extra.set(extras::reconnectHoldRetry, true);
  auto late = MyAPI::client().get(baseA() + "/again", again);
  int second = 0;
  QTimer::singleShot(50ms, [&] { async::detach(armInto(&second)); });
  clock.restart();
  EXPECT_THROW(waitFor(std::move(late)), http::HttpError);
  EXPECT_LT(clock.elapsed(), 2000);
  // The base failover is not taken either; the error goes to the caller.
  EXPECT_EQ(b.count("/api/again"), 0);
  // Ends the hold, so that none is left armed when the test is over.
  waitFor(ReconnectHold::release(second));
}

TEST_F(TransportTest, EscapedIdsStayInsideTheirSegmentWhenMovedOntoTheCurrentBase) {
  EXPECT_EQ(waitFor(ApiEndpoint::select()), baseA());
  // Built on B, sent to the current base A: the path is moved in its encoded form.
  const QStringList ids = {"%2e%2e", "/", "?", "#", "%2F", "../../account/delete?x=", "a b+c"};
  for (const QString& id : ids) {
    // The percent sign is encoded too: the id "%2e%2e" becomes "%252e%252e" and the slash "%2F",
    // so each id stays one segment.
    const QString segment = QString::fromLatin1(QUrl::toPercentEncoding(id));
    waitFor(MyAPI::client().post(baseB() + "/services/" + segment + "/restart",
                                 http::Json::object(), MyAPI::options()));
    ASSERT_FALSE(a.requests.isEmpty());
    // Compares the path as it was received. Decoding it on the way and encoding it again would
    // lose the difference between "/" and "%2F".
    EXPECT_EQ(a.requests.last().path, "/api/services/" + segment + "/restart") << id.toStdString();
  }
  // Qt resolves "." and ".." before sending, so such a segment is refused instead.
  for (const QString& id : {QString(".."), QString("."), QString("%2E%2E")}) {
    // Other requests have arrived before, so the check is that the number does not grow, not that
    // it is zero.
    const int before = a.requests.size();
    const QString url = baseB() + "/services/" + id + "/restart";
    EXPECT_THROW(waitFor(MyAPI::client().post(url, http::Json::object(), MyAPI::options())),
                 http::HttpError)
        << id.toStdString();
    EXPECT_EQ(a.requests.size(), before) << id.toStdString();
  }
}

TEST_F(TransportTest, QueryValuesReachTheServerAsTheTextTheyAre) {
  // An account request belongs to a signed-in account, so the token is set before the scope is
  // captured.
  MyAPI::accessToken = tolvan::testing::tokenFor("owner-1", 1);
  const std::vector<std::pair<QString, QString>> cases = {
      {"email", "a+b@x.y"}, {"email", "a b"},  {"q", "x&y=z"}, {"q", "100%"},
      {"q", "#frag"},       {"q", "\u00fc/?"}, {"n+1 &", "v"},
  };
  for (const auto& [name, value] : cases) {
    AccountRequestArgs args;
    // Name and value are given as plain text; encoding them is the client's work. The URL already
    // has a query, which must be kept in front.
    args.queryParameters = {{name, value}};
    waitFor(MyAPI::callerAccountRequest(baseA() + "/account/find?fixed=1",
                                        MyAPI::captureAccountRequestScope(), args));
    // The client's own health checks may reach the server after the request.
    const auto sent = std::find_if(a.requests.rbegin(), a.requests.rend(), [](const ServerRequest& r) {
      return r.path.contains("/account/find");
    });
    // The search runs from the newest request back, so it finds this case's request and not one of
    // an earlier case.
    ASSERT_NE(sent, a.requests.rend());
    // Read back as a server reads a query: "+" is a space, then percent-decoding.
    const QString query = sent->path.section('?', 1);
    QStringList pairs = query.split('&');
    // An "&" left bare in the value "x&y=z" would make three pairs here, and a bare "#" would cut
    // the value off before it was sent.
    ASSERT_EQ(pairs.size(), 2) << query.toStdString();
    EXPECT_EQ(pairs[0], "fixed=1");
    auto decode = [](QString part) {
      return QUrl::fromPercentEncoding(part.replace('+', ' ').toLatin1());
    };
    EXPECT_EQ(decode(pairs[1].section('=', 0, 0)), name) << query.toStdString();
    // Takes what follows the first "=", so a value with a further "=" would still be compared
    // whole.
    EXPECT_EQ(decode(pairs[1].section('=', 1)), value) << query.toStdString();
  }
}

TEST_F(TransportTest, EveryRequestCarriesTheIdentityHeaders) {
  ClientIdentity::resetForTesting();
  ClientIdentity::packageInfo = []() -> async::Task<PackageInfo> {
    co_return PackageInfo{"2.4.1", "77"};
  };
  waitFor(ClientIdentity::load());
  // Must follow the load, since the headers are made from the values it read.
  MyAPI::applyClientIdentity();
  waitFor(MyAPI::client().get(baseA() + "/with-options", MyAPI::options()));
  // No options are passed here, so the headers have to come from the client itself.
  waitFor(MyAPI::client().get(baseA() + "/bare"));
  // Without this check the loop below would also pass if no request had arrived.
  ASSERT_EQ(a.count("/api/with-options") + a.count("/api/bare"), 2);
  for (const ServerRequest& r : a.requests) {
    if (r.path.endsWith("/health")) continue;
    // Version and build number are joined with a plus sign.
    EXPECT_EQ(r.header("X-Client-Version"), "2.4.1+77") << r.path.toStdString();
    EXPECT_EQ(r.header("X-Client-Platform"), "windows");
    // A header set both by the client and by the options must still go out once.
    EXPECT_EQ(r.headerCount("X-Client-Platform"), 1);
    EXPECT_EQ(r.header("X-Device-Name"), "Windows PC");
    EXPECT_EQ(r.header("X-Client-Install"), "setup");
    EXPECT_EQ(r.header("X-Client-Features"), "split_block");
    EXPECT_FALSE(r.header("X-Client-Request-ID").isEmpty());
  }
  ClientIdentity::packageInfo = nullptr;
}

TEST_F(TransportTest, HealthCheckProbesTheCurrentBase) {
  EXPECT_TRUE(waitFor(MyAPI::healthCheck()).isSuccess());
  // Both servers report 503, so a change of base cannot turn the result into a success.
  a.handler = [](const ServerRequest&) { return ServerReply::json(503, {{"status", "error"}}); };
  b.handler = a.handler;
  auto failed = waitFor(MyAPI::healthCheck());
  EXPECT_EQ(failed.message, "server_temporarily_unavailable");
}

TEST(ClientIdentityLabel, CleansAndCutsTheSuffix) {
  EXPECT_EQ(ClientIdentity::deviceLabelFor("windows", ""), "Windows PC");
  EXPECT_EQ(ClientIdentity::deviceLabelFor("plan9", ""), "Device");
  // No character of this suffix survives the cleaning, so the bare platform name is left without a
  // dash.
  EXPECT_EQ(ClientIdentity::deviceLabelFor("linux", "\u00e9\u00e8"), "Linux");
  const QString label = ClientIdentity::deviceLabelFor("linux", QString(100, 'a'));
  // The limit covers the whole label: "Linux - " takes 8 characters, which leaves 72 of the 100
  // letters.
  EXPECT_EQ(label.size(), 80);
  EXPECT_TRUE(label.startsWith("Linux - aaa"));
}

TEST(ClientIdentityLoad, EmptyBuildNumberAndSingleRead) {
  ClientIdentity::resetForTesting();
  int reads = 0;
  ClientIdentity::packageInfo = [&]() -> async::Task<PackageInfo> {
    ++reads;
    co_return PackageInfo{"1.0.0", ""};
  };
  waitFor(ClientIdentity::load());
  waitFor(ClientIdentity::load());
  // The second load finds the values already there and does not ask the provider again.
  EXPECT_EQ(reads, 1);
  // With an empty build number the plus sign is left out as well.
  EXPECT_EQ(ClientIdentity::version, "1.0.0");
  // The provider counts into a local variable of this test and must not stay behind.
  ClientIdentity::packageInfo = nullptr;
}

TEST(DeviceIdHeader, LeftOutWhenTheProviderIsLate) {
  // The provider takes 300 ms but the header waits only 50 ms. The request then goes without the
  // header instead of being delayed.
  MyAPI::deviceIdWait = 50ms;
  MyAPI::deviceIdForLoginApproval = []() -> async::Task<QString> {
    co_await QCoro::sleepFor(300ms);
    co_return QStringLiteral("late");
  };
  EXPECT_TRUE(waitFor(MyAPI::deviceIdHeader()).empty());
  MyAPI::deviceIdForLoginApproval = []() -> async::Task<QString> {
    co_return QStringLiteral(" id-1 ");
  };
  // The spaces around the id are trimmed, as they would otherwise become part of the header value.
  EXPECT_EQ(waitFor(MyAPI::deviceIdHeader())[QStringLiteral("X-Device-ID")], "id-1");
  MyAPI::deviceIdWait = 1000ms;
  waitFor(QCoro::sleepFor(300ms));  // lets the late answer end
}

TEST(DeviceIdHeader, OneIdPerInstallKeptInThePreferences) {
  auto& prefs = PreferenceAccess::useInMemory();
  // Drops the id held in memory, so the first call has to go to the preferences.
  MyAPI::resetForTesting();
  MyAPI::deviceIdForLoginApproval = nullptr;  // the default provider
  const QString first = waitFor(MyAPI::deviceIdHeader())[QStringLiteral("X-Device-ID")];
  EXPECT_FALSE(QUuid::fromString(first).isNull()) << first.toStdString();
  EXPECT_EQ(prefs["analytics_device_id"], first);
  MyAPI::resetForTesting();  // as a new start of the program
  EXPECT_EQ(waitFor(MyAPI::deviceIdHeader())[QStringLiteral("X-Device-ID")], first);

  // A stored value that is no UUID is replaced, and the new one is written back, so the next start
  // finds a valid id.
  prefs["analytics_device_id"] = "not a uuid";
  MyAPI::resetForTesting();
  const QString replaced = waitFor(MyAPI::deviceIdHeader())[QStringLiteral("X-Device-ID")];
  EXPECT_FALSE(QUuid::fromString(replaced).isNull());
  EXPECT_EQ(prefs["analytics_device_id"], replaced);

  // A store that fails gives no header this time and is asked again next time.
  bool failing = true;
  PreferenceAccess& access = PreferenceAccess::current();
  // A copy of the reader, used inside the replacement and put back at the end.
  const auto read = access.read;
  access.read = [&](const QString& key) -> async::Task<std::optional<QString>> {
    if (failing) throw std::runtime_error("preferences unreadable");
    co_return co_await read(key);
  };
  MyAPI::resetForTesting();
  EXPECT_TRUE(waitFor(MyAPI::deviceIdHeader()).empty());
  failing = false;
  // There is no reset since the failure, so this shows that an empty result is not remembered. The
  // old id comes back; no new one is made.
  EXPECT_EQ(waitFor(MyAPI::deviceIdHeader())[QStringLiteral("X-Device-ID")], replaced);
  // The replacement refers to local variables of this test, so it has to go before they do.
  access.read = read;
  MyAPI::deviceIdForLoginApproval = nullptr;
}

TEST(UserTexts, StatusAndTextRules) {
  EXPECT_EQ(MyAPI::getErrorMessage(0), "no_connection_to_tolvanvpn");
  // The flag marks a login. There a 401 means a wrong password, while elsewhere it means an
  // expired token.
  EXPECT_EQ(MyAPI::getErrorMessage(401, true), "invalid_email_or_password");
  EXPECT_EQ(MyAPI::getErrorMessage(401), "401_unauthorized_invalid_or_expired_token");
  EXPECT_EQ(MyAPI::getErrorMessage(501), "501: unknown_error");
  EXPECT_EQ(MyAPI::getErrorMessage(403), "403: unknown_error");
  EXPECT_EQ(MyAPI::getErrorMessage(504), "server_temporarily_unavailable");
  const QString base = "x" + QString(94, QChar(0x79));  // 95 characters, no listed word
  EXPECT_EQ(MyAPI::formatErrorMessage(base + "TimeO"), base + "TimeO") << "100 characters stay";
  // At 101 characters the text is too long to show, and "TimeOu" is not yet a word the rules know.
  EXPECT_EQ(MyAPI::formatErrorMessage(base + "TimeOu"), "unknown_error_2");
  // 103 characters, but the word "Timeout" is recognised, and a known word goes before the length
  // rule.
  EXPECT_EQ(MyAPI::formatErrorMessage(base + "zTimeout"), "connection_timeout_please_try_again");
  // The name also contains "Timeout", so the more exact receive rule has to be tried first.
  EXPECT_EQ(MyAPI::formatErrorMessage("a receiveTimeout"),
            "server_response_timeout_please_try_again");
  EXPECT_EQ(MyAPI::formatErrorMessage("SocketException: x"), "connection_error_check_internet");
  EXPECT_EQ(MyAPI::formatErrorForUser(std::make_exception_ptr(async::TimeoutError(1s))),
            "server_response_timeout_please_try_again");
  // The message "x" says nothing; the failed lookup is found in the socket cause that the error
  // carries.
  EXPECT_EQ(MyAPI::formatErrorForUser(std::make_exception_ptr(
                http::HttpError(http::ErrorKind::connectionError, "x", nullptr,
                                http::SocketCause{"Failed host lookup: 'h'", {}}))),
            "network_host_lookup_failed");
  EXPECT_TRUE(MyAPI::isApiError(R"({"status":"error"})"));
  EXPECT_FALSE(MyAPI::isApiError("not json"));
  // The envelope is taken off only when "data" is an object. A list leaves the whole envelope as
  // it was, and plain text gives nothing.
  EXPECT_EQ(MyAPI::shareBody({{"status", "success"}, {"data", {{"a", 1}}}}),
            (http::Json{{"a", 1}}));
  const http::Json listEnvelope = {{"status", "success"}, {"data", {1, 2}}};
  EXPECT_EQ(MyAPI::shareBody(listEnvelope), listEnvelope);
  EXPECT_EQ(MyAPI::shareBody("text"), std::nullopt);
}

TEST(MatchingBase, SameOriginAndAPathBoundary) {
  ApiDeployment::current().baseOverride = {"https://api.example.test/api",
                                           "https://m.example.test/__api/api"};
  EXPECT_EQ(ApiEndpoint::matchingBase(QUrl("https://api.example.test/api/x")),
            "https://api.example.test/api");
  EXPECT_EQ(ApiEndpoint::matchingBase(QUrl("https://api.example.test/api")),
            "https://api.example.test/api");
  // The base must end at a slash or at the end of the path; sharing its first characters is not
  // enough.
  EXPECT_EQ(ApiEndpoint::matchingBase(QUrl("https://api.example.test/apix")), std::nullopt);
  EXPECT_EQ(ApiEndpoint::matchingBase(QUrl("https://api.example.test/api%2Fx")), std::nullopt)
      << "an escaped slash does not end the base path";
  // A user name in the URL, or another port as in the next line, makes it a different origin.
  EXPECT_EQ(ApiEndpoint::matchingBase(QUrl("https://u@api.example.test/api/x")), std::nullopt);
  EXPECT_EQ(ApiEndpoint::matchingBase(QUrl("https://api.example.test:8443/api/x")), std::nullopt);
  // Only the base is exchanged; the rest of the path and the query are carried over, also when the
  // new base has a longer path.
  EXPECT_EQ(
      ApiEndpoint::replaceBase(QUrl("https://api.example.test/api/x/y?q=1"),
                               "https://api.example.test/api", "https://m.example.test/__api/api"),
      "https://m.example.test/__api/api/x/y?q=1");
  // The list of bases is shared by the tests of this program, so the usual one is put back.
  ApiDeployment::current().baseOverride = test::ownDeployment().baseOverride;
}

}  // namespace
}  // namespace tolvan::services
