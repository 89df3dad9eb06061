// Core-protocol failures as texts, translation keys and analytics codes; the
// attempt's remembered ports, the split summary and the server clock.

#include <gtest/gtest.h>

#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/orvix_attempt_facts.h"
#include "app/services/orvix_native_error_evidence.h"
#include "app/services/orvix_service_advice.h"
#include "common/crypto/crypto.h"
#include "platform/async/timeout.h"
#include "platform/async/wait.h"

namespace tolvan::orvix {
namespace {

using namespace std::chrono_literals;
using channels::EncodableList;
using channels::EncodableMap;
using channels::PlatformException;
using services::MyAPI;
using services::OrvixAttemptFacts;
using services::OrvixSplitSummary;
using vpn::ConnectResultReason;

// The error is stored under its static type E, so callers pass the concrete error class; a base
// class reference would slice it and the type checks of the tested functions would miss it.
template <typename E>
std::exception_ptr ptr(E e) {
  return std::make_exception_ptr(std::move(e));
}

// An error with a server answer: the body may be a JSON object or a JSON string, the latter
// standing for text that the client left unparsed. The refusal checks are fed both forms.
http::HttpError answered(int status, http::Json body) {
  auto request = std::make_shared<http::RequestOptions>();
  request->url = QUrl(QStringLiteral("https://api.example.test/services/1/orvix/challenge"));
  http::Response response{status, {}, std::move(body), request};
  return http::HttpError(http::ErrorKind::badResponse, QStringLiteral("bad status"), request, {},
                         response);
}

// An error without any response. The host goes into the request URL because failureReason()
// decides by it whether a hint may be added.
http::HttpError unanswered(http::ErrorKind kind, http::Cause cause, const QString& host) {
  auto request = std::make_shared<http::RequestOptions>();
  request->url = QUrl(QStringLiteral("https://") + host + QStringLiteral("/x"));
  return http::HttpError(kind, QStringLiteral("failed"), request, std::move(cause));
}

// The observed server clock, MyAPI::nowUtc and the remembered attempts are static state, so each
// test has to leave them as the next one expects.
class FailureMapping : public ::testing::Test {
 protected:
  // Reset here as well as afterwards, so that a test which expects no observed clock does not
  // depend on what ran before it.
  void SetUp() override { OrvixVPNProtocol::resetServerClockForTesting(); }
  void TearDown() override {
    OrvixVPNProtocol::resetServerClockForTesting();
    // A test may install a lambda that refers to its own local variable, which is gone once the
    // body ends; the real clock must replace it before anything asks for the time again.
    MyAPI::nowUtc = [] { return QDateTime::currentDateTimeUtc(); };
    OrvixAttemptFacts::resetForTesting();
  }
  // Skew is local time minus server time: a positive value puts the server behind, a negative one
  // ahead. Both instants are fixed, so the real clock plays no part.
  static void skewBy(std::chrono::seconds s) {
    const QDateTime local = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    OrvixVPNProtocol::observeServerClock(local.addSecs(-s.count()), local);
  }
};

TEST_F(FailureMapping, RefusedStartIsDeclinedBelow25SecondsAndTimedOutFromThem) {
  // One millisecond below the limit is still a declined start. The elapsed time is the only input,
  // and it reappears in the text in whole milliseconds.
  const auto declined = nativeRefusal(24'999ms);
  EXPECT_EQ(declined.reason(), ConnectResultReason::platformRejected);
  EXPECT_EQ(declined.detail(), "ORVIX_START_DECLINED: native bridge returned false after 24999 ms");
  EXPECT_EQ(nativeRefusal(25'000ms).detail(),
            "ORVIX_START_TIMEOUT: native bridge returned false after 25000 ms");

  // A start error whose evidence names the start request is a refusal too; other stages are not.
  const EncodableMap evidence{
      {"schema", int32_t(1)}, {"stage", "start_request"}, {"errors", EncodableList{}}};
  // The stage turns the error into a refusal, so the 30 s are judged against the same limit and
  // the message "boom" is dropped.
  EXPECT_EQ(nativeStartFailure(PlatformException("X", "boom", evidence), 30s).detail(),
            "ORVIX_START_TIMEOUT: native bridge returned false after 30000 ms");
  // With another stage the same 30 s do not matter, and the platform's message is kept as the
  // detail.
  EncodableMap stop = evidence;
  stop[channels::EncodableValue("stage")] = "previous_stop";
  EXPECT_EQ(nativeStartFailure(PlatformException("X", "boom", stop), 30s).detail(), "boom");
}

TEST_F(FailureMapping, ClockSkewIsSignificantFromThirtyMinutesEitherWay) {
  EXPECT_FALSE(OrvixVPNProtocol::hasSignificantClockSkew());  // none observed yet
  // One second short of the limit, which itself counts as significant: 29:59 is false, 30:00 is
  // true.
  skewBy(29min + 59s);
  EXPECT_FALSE(OrvixVPNProtocol::hasSignificantClockSkew());
  skewBy(30min);
  EXPECT_TRUE(OrvixVPNProtocol::hasSignificantClockSkew());
  EXPECT_EQ(OrvixVPNProtocol::serverClockSkew(), std::chrono::milliseconds(30min));
  // The limit applies to the absolute value, so a server that is 30 minutes ahead counts just like
  // one that is behind.
  skewBy(-30min);
  EXPECT_TRUE(OrvixVPNProtocol::hasSignificantClockSkew());
  skewBy(-(29min + 59s));
  EXPECT_FALSE(OrvixVPNProtocol::hasSignificantClockSkew());

  // The API's Date header feeds the same estimate; a bad one is ignored.
  MyAPI::nowUtc = [] { return QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC); };
  // The local clock stands at 08:00:00 GMT on that day and the header says 06:00:00, which gives a
  // skew of plus two hours.
  OrvixVPNProtocol::observeHttpDateHeader(QStringLiteral("Fri, 15 Jan 2027 06:00:00 GMT"));
  EXPECT_EQ(OrvixVPNProtocol::serverClockSkew(), std::chrono::milliseconds(2h));
  // A header that cannot be parsed leaves the two hours in place instead of clearing them.
  OrvixVPNProtocol::observeHttpDateHeader(QStringLiteral("yesterday"));
  EXPECT_EQ(OrvixVPNProtocol::serverClockSkew(), std::chrono::milliseconds(2h));
}

TEST_F(FailureMapping, StartErrorsBecomeResults) {
  struct Case {
    const char* code;
    std::optional<std::string> message;
    ConnectResultReason reason;
    const char* detail;
  };
  // Some codes stay in front of the trimmed message, and without a message just "CODE:" remains.
  // For WORKER_FAILED the message stands alone, and a blank one falls back to a declined start
  // that names the code. A cancelled connect is the one row that is superseded rather than
  // rejected.
  const Case cases[] = {
      {"ROUTES_NOT_APPLIED", " no route ", ConnectResultReason::platformRejected,
       "ROUTES_NOT_APPLIED: no route"},
      {"SYSTEM_EXTENSION_ERROR", std::nullopt, ConnectResultReason::platformRejected,
       "SYSTEM_EXTENSION_ERROR:"},
      {"CONNECT_CANCELLED", "by user", ConnectResultReason::superseded,
       "CONNECT_CANCELLED: by user"},
      {"WORKER_FAILED", "  ", ConnectResultReason::platformRejected,
       "ORVIX_START_DECLINED: platform error WORKER_FAILED"},
      {"WORKER_FAILED", "signed profile was rejected", ConnectResultReason::platformRejected,
       "signed profile was rejected"},
  };
  for (const auto& c : cases) {
    const auto r = startFailure(PlatformException(c.code, c.message));
    EXPECT_EQ(r.reason(), c.reason) << c.code;
    EXPECT_EQ(r.detail(), c.detail) << c.code;
  }
  // Set after the loop, so the rows above, one of which also speaks of a profile, are checked
  // without any skew.
  skewBy(-95min);
  // The observed skew explains an expired profile, so the detail gets the clock code in front and
  // the signed minutes behind: a server 95 minutes ahead gives -95m.
  EXPECT_EQ(startFailure(PlatformException("E", "expired profile")).detail(),
            "ORVIX_CLOCK_SKEW: expired profile (clock_skew=-95m)");
  // The skew is still in force here, but this message does not point to the clock and stays as it
  // is.
  EXPECT_EQ(startFailure(PlatformException("E", "carrier failed")).detail(), "carrier failed");
}

TEST_F(FailureMapping, EvidenceIsKeptOnlyWhenEveryPartHasItsShape) {
  // The code is 64 bits wide so that a value just above the 32-bit range can be passed in; the
  // category is left out unless given.
  const auto entry = [](int64_t code, const char* category = nullptr) {
    EncodableMap e{{"domain", "TolvanOrvix"}, {"code", code}};
    if (category) e[channels::EncodableValue("category")] = category;
    return channels::EncodableValue(e);
  };
  const auto details = [](EncodableList errors, const char* stage = "retry_request") {
    return channels::EncodableValue(
        EncodableMap{{"schema", int32_t(1)}, {"stage", stage}, {"errors", std::move(errors)}});
  };
  // The second entry holds the largest code that fits 32 bits and a lower-case category. The entry
  // survives, but its category does not.
  const auto kept = orvixNativeErrorEvidence(
      details({entry(-7, "ORVIX_START_NO_ROUTE"), entry(2147483647, "start_lower")}));
  ASSERT_TRUE(kept.has_value());
  const auto& errors = *kept->at(channels::EncodableValue("errors")).getIf<EncodableList>();
  // Stops the test here if an entry is missing, since the next lines index the list.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].getIf<EncodableMap>()->count(channels::EncodableValue("category")), 1u);
  EXPECT_EQ(errors[1].getIf<EncodableMap>()->count(channels::EncodableValue("category")), 0u);

  EXPECT_FALSE(orvixNativeErrorEvidence(
      details({entry(1), entry(2), entry(3), entry(4), entry(5)})));  // five errors
  // One code beyond 32 bits, 2147483648, rejects the whole evidence, although the entry beside it
  // is valid. A bad category, by contrast, costs only itself.
  EXPECT_FALSE(orvixNativeErrorEvidence(details({entry(1), entry(2147483648LL)})));
  EXPECT_FALSE(orvixNativeErrorEvidence(details({entry(1)}, "connect")));
  EncodableMap otherDomain{{"domain", "Elsewhere"}, {"code", int32_t(1)}};
  EXPECT_FALSE(orvixNativeErrorEvidence(details({otherDomain})));
  // Reading the stage is more lenient than keeping the evidence: an unknown stage and an empty
  // error list still give the name, and only details that are no map give nothing.
  EXPECT_EQ(nativeErrorStage(details({}, "anything")), QStringLiteral("anything"));
  EXPECT_EQ(nativeErrorStage(channels::EncodableValue("text")), std::nullopt);
}

TEST_F(FailureMapping, AnalyticsCodes) {
  // Several rows match more than one pattern, so they pin the precedence. A start timeout wins
  // over the bridge text it contains, whereas a declined start yields to that text and keeps its
  // own lower-case code only without it. Error numbers are cut to four digits, so 12345 becomes
  // 1234.
  const std::pair<const char*, const char*> cases[] = {
      {"orvix error 12345", "orvix_error_1234"},
      {"  ", "other"},
      {"x carrier failure: tls_reset y", "carrier_tls_reset"},
      {"ORVIX_RETRY_NETWORK:no_route", "carrier_no_route"},
      {"ORVIX_START_TIMEOUT: native bridge returned false after 25000 ms", "start_timeout"},
      {"ORVIX_START_DECLINED: native bridge returned false after 3 ms", "bridge_false"},
      {"ORVIX_START_DECLINED: platform error X", "orvix_start_declined"},
      {"the native bridge returned false", "bridge_false"},
      {"OPERATION_BUSY (core)", "operation_busy"},
      {"ABC: three letters are too short", "other"},
      {"failed: ROUTES_NOT_APPLIED", "routes_not_applied"},
      {"Read Timeout", "timeout"},
      {"rpc deadline exceeded", "timeout"},
  };
  // The input is streamed into the failure message because all rows share this one check.
  for (const auto& [text, code] : cases)
    EXPECT_EQ(OrvixAttemptFacts::errorCode(QString::fromUtf8(text)), QString::fromUtf8(code))
        << text;
}

TEST_F(FailureMapping, RefusalsAndReasonsOfErrors) {
  // The blanks around the text check that messages are trimmed before they are compared.
  const http::Json revoked{{"message", " Device revoked "}};
  EXPECT_EQ(refusalOf(ptr(answered(403, revoked))), OrvixRefusal::deviceRevoked);
  // The same body as an unparsed string: it is decoded first and leads to the same refusal.
  EXPECT_EQ(refusalOf(ptr(answered(403, revoked.dump()))), OrvixRefusal::deviceRevoked);
  EXPECT_EQ(refusalOf(ptr(answered(403, {{"message", "Device authorization expired"}}))),
            OrvixRefusal::authorizationExpired);
  EXPECT_EQ(refusalOf(ptr(answered(409, {{"message", "Service is not active"}}))),
            OrvixRefusal::serviceInactive);
  // Status and message must fit together; the revoked text under 409 is no refusal.
  EXPECT_EQ(refusalOf(ptr(answered(409, revoked))), std::nullopt);
  EXPECT_EQ(refusalOf(ptr(answered(403, "Device revoked"))), std::nullopt);  // not JSON
  // A refusal can also come from a failed session refresh, with no HTTP answer to inspect.
  EXPECT_EQ(refusalOf(ptr(services::SessionRefreshFailed(services::RefreshOutcome::sessionEnded))),
            OrvixRefusal::sessionEnded);

  // The refusal supplies the code in front, and the general enrollment text with the HTTP status
  // follows it.
  EXPECT_EQ(enrollmentFailureDetail(ptr(answered(403, revoked))),
            "ORVIX_DEVICE_REVOKED: ORVIX enrollment failed: server refused it (HTTP 403)");
  EXPECT_EQ(enrollmentFailureDetail(ptr(CorporateDeviceKeyRevoked())),
            "CORPORATE_DEVICE_REVOKED: explicit connection required");
  EXPECT_EQ(failureReason(ptr(PlatformException("WORKER_FAILED", "x"))),
            "platform error WORKER_FAILED");
  EXPECT_EQ(failureReason(ptr(services::FormatError("ORVIX response"))),
            "invalid response from the server");
  EXPECT_EQ(failureReason(ptr(async::TimeoutError(4s))), "timed out");
  // Only the type name is reported; the error's own message "gone" does not appear.
  EXPECT_EQ(failureReason(ptr(services::StateError("gone"))), "StateError");
  EXPECT_EQ(
      failureReason(ptr(services::SessionRefreshFailed(services::RefreshOutcome::unreachable))),
      "no answer from the server (session refresh)");

  // The hint names what failed, but only for the API's own hosts.
  const QString api = services::ApiEndpoint::hosts().value(0);
  // value(0) gives an empty string for an empty host list, and the hint checks below would then
  // compare against the wrong host.
  ASSERT_FALSE(api.isEmpty());
  EXPECT_EQ(failureReason(ptr(unanswered(http::ErrorKind::connectionError,
                                         http::SocketCause{QStringLiteral("refused"), 111}, api))),
            "no answer from the server (connectionError) [refused @ " + api + "]");
  // Here the hint falls back to the socket's error number, because the text "x" says nothing that
  // it could use.
  EXPECT_EQ(failureReason(ptr(unanswered(http::ErrorKind::connectionError,
                                         http::SocketCause{QStringLiteral("x"), 9}, api))),
            "no answer from the server (connectionError) [socket 9 @ " + api + "]");
  // A timeout has no socket cause, so the hint is taken from the kind of error.
  EXPECT_EQ(failureReason(ptr(unanswered(http::ErrorKind::receiveTimeout, {}, api))),
            "no answer from the server (receiveTimeout) [timeout @ " + api + "]");
  EXPECT_EQ(failureReason(ptr(unanswered(http::ErrorKind::connectionError,
                                         http::SocketCause{QStringLiteral("refused"), 111},
                                         QStringLiteral("other.example")))),
            "no answer from the server (connectionError)");

  // Unanswered includes a reply that cannot be read. A 502 is an answer even with a null body, and
  // a cancelled request does not count as unanswered either.
  EXPECT_TRUE(enrollmentUnanswered(ptr(unanswered(http::ErrorKind::connectionTimeout, {}, api))));
  EXPECT_TRUE(enrollmentUnanswered(ptr(services::FormatError("ORVIX response"))));
  EXPECT_FALSE(enrollmentUnanswered(ptr(answered(502, nullptr))));
  EXPECT_FALSE(enrollmentUnanswered(ptr(unanswered(http::ErrorKind::cancel, {}, api))));
}

TEST_F(FailureMapping, DetailsAreScrubbedAndCut) {
  // Both address forms are replaced, the IPv6 one together with its zone "%eth0", while the colon
  // after it stays. From the stack line only the file name and line number are kept, without the
  // directories.
  EXPECT_EQ(failureDetail(ptr(services::StateError("node 10.1.2.3 and fe80::1%eth0: gone")),
                          QStringLiteral("#0 foo at /src/app/services/orvix_vpn.cpp:42")),
            "StateError: node <ip> and <ip>: gone @orvix_vpn.cpp:42");
  // The body is described, not quoted. Its kind comes from the first character that is not blank,
  // but the length counts the two leading blanks: 2 + 7 = 9.
  EXPECT_EQ(failureDetail(ptr(services::FormatError("bad", QStringLiteral("  {\"a\":1}")))),
            "FormatError: bad, body json 9 chars");
  EXPECT_EQ(failureDetail(ptr(services::FormatError("bad", QStringLiteral(" \n")))),
            "FormatError: bad, body empty");
  // A time of day has colons like an IPv6 address and must survive the scrubbing.
  EXPECT_EQ(safeDetailText(QStringLiteral("time 12:30:45 ok"), 100), "time 12:30:45 ok");
  // Length alone does not cause redaction: the 26-letter word stays, while the shorter token that
  // mixes letters and digits is replaced.
  EXPECT_EQ(
      safeDetailText(QStringLiteral("seed aGVsbG8gd29ybGQhISE9PT0= and averylongwordwithoutdigits"),
                     100),
      "seed <redacted> and averylongwordwithoutdigits");
  EXPECT_EQ(safeDetailText(QStringLiteral("a\n\n\tb  "), 100), "a b");
  // The limit counts the characters that are kept; the ellipsis comes on top, so a limit of 3
  // gives 4 characters.
  EXPECT_EQ(safeDetailText(QStringLiteral("abcdef"), 3), "abc…");
}

TEST_F(FailureMapping, CustomerMessageKeys) {
  // The clock_skew suffix is enough to select the clock message, even without the code in front.
  // An android tag refines a declined start where it has a message of its own; "stopped" has none
  // and leaves the general key.
  const std::pair<const char*, const char*> cases[] = {
      {"ORVIX_CLOCK_SKEW: expired profile (clock_skew=40m)", "orvix_clock_skew"},
      {"ORVIX profile or identity rejected (clock_skew=40m)", "orvix_clock_skew"},
      {"CORPORATE_DEVICE_REVOKED: explicit connection required", "corporate_device_revoked"},
      {"x ORVIX_DEVICE_KEY_UNAVAILABLE", "autofix_body_device_key"},
      {"orvix: create wintun adapter: waiting for Device Installation Mutex",
       "windows_adapter_busy"},
      {"ORVIX_NODE_NOT_READY: ORVIX enrollment failed", "orvix_node_not_ready"},
      {"ORVIX_SESSION_ENDED: gone", "orvix_session_ended"},
      {"ORVIX_START_DECLINED: failed [android:no_network]", "orvix_start_no_network"},
      {"ORVIX_START_DECLINED: failed [android:carrier_timeout]", "orvix_start_timeout"},
      {"ORVIX_START_DECLINED: failed [android:stopped]", "orvix_start_declined"},
      {"ORVIX_START_TIMEOUT: native bridge returned false after 25000 ms", "orvix_start_timeout"},
  };
  for (const auto& [detail, key] : cases)
    EXPECT_EQ(customerMessageKey(QString::fromUtf8(detail)), QString::fromUtf8(key)) << detail;
  // A code counts only as a whole word, so one more letter behind it means no key.
  EXPECT_EQ(customerMessageKey(QStringLiteral("ORVIX_START_DECLINEDx")), std::nullopt);
  EXPECT_EQ(androidStartFailureOf(QStringLiteral("x [android:unknown_tag]")), std::nullopt);

  // The two tiers are read from different fields: "shared" from the vpnTier text, free from the
  // serviceTier enum. A service with neither set keeps the plain key.
  models::ActiveServiceFields sharedFields, freeFields;
  sharedFields.vpnTier = "shared";
  freeFields.serviceTier = models::ConsumerVpnTier::free;
  const models::ActiveService personal({}), shared(sharedFields), free(freeFields);
  const QString timeout = QStringLiteral("orvix_start_timeout");
  EXPECT_EQ(orvixMessageKeyForService(timeout, personal), timeout);
  EXPECT_EQ(orvixMessageKeyForService(timeout, shared), "orvix_start_timeout_shared");
  EXPECT_EQ(orvixMessageKeyForService(timeout, free), "orvix_start_timeout_free");
  // The suffix depends on the key as well as the tier: the same free service gets "_free" for a
  // timeout and "_orvix_only" here.
  EXPECT_EQ(orvixMessageKeyForService(QStringLiteral("orvix_node_not_ready"), free),
            "orvix_node_not_ready_orvix_only");
}

// The payload is JSON text, base64-coded inside a second JSON document. The port is passed as JSON
// so that a test can also give it a wrong type, such as the string "443".
std::string envelopeWithPort(const http::Json& port) {
  const std::string payload = http::Json{{"endpoint", {{"port", port}}}}.dump();
  const std::vector<uint8_t> bytes(payload.begin(), payload.end());
  return http::Json{{"payload", ::orvix::protocol::EncodeBase64(bytes)}}.dump();
}

TEST_F(FailureMapping, PortsComeFromTheEnvelopeThenTheEnrolmentThenTheOverride) {
  QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
  // Captured by reference, so that moving `now` forward below also moves the clock that the code
  // under test reads.
  MyAPI::nowUtc = [&now] { return now; };
  EXPECT_EQ(OrvixAttemptFacts::endpointPort(envelopeWithPort(2083)), 2083);
  EXPECT_EQ(OrvixAttemptFacts::endpointPort(envelopeWithPort(0)), std::nullopt);
  EXPECT_EQ(OrvixAttemptFacts::endpointPort(envelopeWithPort("443")), std::nullopt);

  const QString id = QStringLiteral("77");
  MyAPI::setOrvixPortOverride(id, QStringLiteral("8443"));
  // The empty envelope has no port and nothing is enrolled yet, which leaves the override as the
  // last source.
  EXPECT_EQ(OrvixAttemptFacts::port("{}", id), 8443);
  OrvixAttemptFacts::rememberEnrolled(id, http::Json::parse(envelopeWithPort(2096)));
  EXPECT_EQ(OrvixAttemptFacts::port("{}", id), 2096);
  EXPECT_EQ(OrvixAttemptFacts::port(envelopeWithPort(2087), id), 2087);
  // Exactly 300 seconds after the enrolment it no longer counts, so the limit itself is already
  // too old.
  now = now.addSecs(300);
  EXPECT_EQ(OrvixAttemptFacts::port("{}", id), 8443);  // the enrolment is too old now
  // A fixed port in the override is reported as "fallback" and not by its number. "auto" is
  // recognised after trimming, and with no override the choice is "22".
  EXPECT_EQ(OrvixAttemptFacts::portChoice(id), "fallback");
  MyAPI::setOrvixPortOverride(id, QStringLiteral(" auto "));
  EXPECT_EQ(OrvixAttemptFacts::portChoice(id), "auto");
  MyAPI::setOrvixPortOverride(id, std::nullopt);
  EXPECT_EQ(OrvixAttemptFacts::portChoice(id), "22");
  // A service with no source at all gives 0.
  EXPECT_EQ(OrvixAttemptFacts::port("{}", QStringLiteral("78")), 0);

  // At most 32 services: the 33rd drops the oldest.
  for (int i = 0; i < 33; ++i) {
    // One second apart, so the order of age is clear. All 33 fit well within the 300 seconds, so
    // service 1000 can only be missing because of the limit on the number.
    now = now.addSecs(1);
    OrvixAttemptFacts::rememberEnrolled(QString::number(1000 + i),
                                        http::Json::parse(envelopeWithPort(1 + i)));
  }
  EXPECT_FALSE(OrvixAttemptFacts::enrolled(id));
  EXPECT_FALSE(OrvixAttemptFacts::enrolled(QStringLiteral("1000")));
  EXPECT_EQ(OrvixAttemptFacts::enrolled(QStringLiteral("1032"))->port, 33);
}

TEST_F(FailureMapping, SplitSummary) {
  // Fixes the last argument to true, meaning that the split was applied; the case with false is
  // written out below.
  const auto of = [](int apps, const char* routing) {
    return OrvixSplitSummary::fromRouting(apps, std::string(routing), true);
  };
  // Without apps or rules the default for other traffic decides: "tunnel" gives domains, "direct"
  // gives off. Apps together with rules are mixed, and a routing text that is no object counts as
  // having no rules.
  EXPECT_EQ(of(0, R"({"others":"tunnel"})").splitMode, "domains");
  EXPECT_EQ(of(0, R"({"others":"direct"})").splitMode, "off");
  EXPECT_EQ(of(2, R"({"others":"direct","rules":[1,2]})").splitMode, "mixed");
  EXPECT_EQ(of(2, R"([1])").splitMode, "apps");
  // The mode is off when the split was not applied, even though there is a rule.
  EXPECT_EQ(OrvixSplitSummary::fromRouting(0, std::string(R"({"rules":[1]})"), false).splitMode,
            "off");
  // In the off mode the properties leave out split_applied, although true was passed in; the mixed
  // case below includes it.
  EXPECT_EQ(of(0, R"({"others":"direct"})").props(),
            (nlohmann::ordered_json{{"split_mode", "off"}, {"split_rules", 0}, {"split_apps", 0}}));

  // The routing is JSON text inside the JSON envelope, so it is parsed twice. One app and one rule
  // make the result mixed.
  const auto read = async::waitFor(OrvixSplitSummary::compute(
      1, http::Json{{"routing", R"({"rules":[{"a":1}]})"}}.dump(), true));
  EXPECT_EQ(read.splitMode, "mixed");
  EXPECT_EQ(read.splitRules, 1);
  EXPECT_EQ(read.props()["split_applied"], true);
  // An unreadable envelope is no error and does not mean off: the summary falls back to domains
  // and keeps the applied flag.
  const auto broken = async::waitFor(OrvixSplitSummary::compute(0, "{not json", true));
  EXPECT_EQ(broken.splitMode, "domains");
  EXPECT_TRUE(broken.splitApplied);
}

}  // namespace
}  // namespace tolvan::orvix
