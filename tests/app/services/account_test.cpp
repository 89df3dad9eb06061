// Sign-in, sign-up, password reset and sign-out against the testbed backend
// program: which tokens end up in force, in memory and in the store, and the
// text and code every failure answer gives.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include "app/features/checkout/attribution.h"
#include "app/services/client_diagnostics.h"
#include "app/services/my_api.h"
#include "app/services/orvix_identity_store.h"
#include "app/services/orvix_profile_cache.h"
#include "app/services/preferences_store.h"
#include "app/services/service_configuration_cache.h"
#include "app/services/session_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/support/account_suite.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/support/loopback_only_child.h"

namespace tolvan::services {
namespace {

using namespace std::chrono_literals;
using async::waitFor;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;
using Json = nlohmann::ordered_json;

const QString kEmail = "user@example.test";
const QString kPassword = "testbed-pass";

// Every test runs against one backend shared by the suite, but gets its own folder, in-memory
// secure store and API override. Requests go through the static MyAPI, so hooks and tokens live
// outside the fixture and must be reset between tests. Tests usually arrange a fault, run a call
// to its end with waitFor, then compare three places: the static tokens, the contents of the
// secure store and the backend's request log.
class Account : public ::testing::Test {
 public:
  // The account added here signs in with tokens owned by "2002". The kEmail account needs no entry
  // here, and its tokens name owner "1001". Tests that switch accounts tell the two apart by these
  // owners.
  static void SetUpTestSuite() {
    suite_.setUp(
        std::make_shared<sys::MemorySecureStore>(),
        {{{"email", "second@example.test"}, {"password", "second-pass"}, {"owner", "2002"}}});
  }
  static void TearDownTestSuite() { suite_.tearDown(); }
  void SetUp() override { useStore(std::make_unique<SessionStore>(secure, folder())); }
  // The hooks are statics, and tests set them to lambdas that capture locals by reference, so they
  // have to go before those locals are used again. The backend outlives the test as well, and a
  // fault left unused would hit the next test's request.
  void TearDown() override {
    MyAPI::accountNeighbours = {};
    ClientDiagnostics::handOverDelivery = nullptr;
    backend().clearFaults();
    api.reset();
  }
  // Also called in the middle of a test to swap in another store. The old override is destroyed
  // before the new one is built, so the two do not overlap. Clearing the log makes requestsTo
  // count from this point.
  void useStore(std::unique_ptr<SessionStore> store) {
    api.reset();
    api.emplace(QStringList{backend().base()}, std::move(store));
    backend().clearLog();
    backend().clearFaults();
  }
  // The path is captured by value, so the function stays valid whatever happens to the fixture. An
  // empty optional would mean that there is no folder.
  std::function<std::optional<QString>()> folder() {
    return [p = dir.path()]() -> std::optional<QString> { return p; };
  }
  static TestbedBackend& backend() { return suite_.backend(); }
  // Counts by path alone, whatever the method, and includes every request since the log was last
  // cleared. Sign-ins made earlier in the same test therefore count too.
  int requestsTo(const std::string& path) {
    int n = 0;
    for (const auto& e : backend().log())
      if (e["path"] == path) ++n;
    return n;
  }
  // Each call begins a new authentication attempt, which supersedes any sign-in or sign-out still
  // under way. The call returns once the task has finished.
  DataOrFailure<> signIn(QString email = kEmail, QString password = kPassword) {
    return waitFor(MyAPI::signIn(MyAPI::beginAuthenticationAttempt(), email, password));
  }
  // The answer replaces the backend's own for the given number of matching requests. With the
  // default of 1, the next request to the route gets the normal answer again.
  void fault(const std::string& route, int status, Json body, int times = 1) {
    backend().fault({{"route", route}, {"status", status}, {"body", body}, {"times", times}});
  }

  static inline tolvan::testing::AccountSuite suite_;
  // Members are destroyed in reverse order, so the override and its session store go before the
  // folder they may write to is deleted.
  QTemporaryDir dir;
  std::shared_ptr<sys::MemorySecureStore> secure = std::make_shared<sys::MemorySecureStore>();
  std::optional<ApiBaseOverride> api;
};

TEST_F(Account, SignInPutsTheTokensInForceOnlyOnceTheStoreHasThem) {
  std::optional<QString> storedWhenRaised;
  // The listener runs while the revision is being raised and copies what the store holds at that
  // moment. If the tokens were announced before they were written, this copy would differ from the
  // access token compared below.
  const int listener = MyAPI::accountRevision().addListener(
      [&](int) { storedWhenRaised = secure->values[SessionStore::kAccess]; });
  const int before = MyAPI::accountRevision().value();
  const auto result = signIn();
  // Removed before the first ASSERT, because a failing ASSERT returns at once and would leave a
  // listener that refers to dead locals.
  MyAPI::accountRevision().removeListener(listener);
  ASSERT_TRUE(result.isSuccess()) << result.message->toStdString();
  ASSERT_TRUE(MyAPI::accessToken);
  EXPECT_EQ(MyAPI::accountRevision().value(), before + 1);
  EXPECT_EQ(storedWhenRaised, MyAPI::accessToken);
  EXPECT_EQ(MyAPI::accessTokenOwner(MyAPI::accessToken), "1001");
  EXPECT_TRUE(MyAPI::savedClaims(MyAPI::accessToken).contains("sid"));
  EXPECT_EQ(secure->values[SessionStore::kRefresh], MyAPI::currentRefreshToken);
  // The saved accounts form one JSON object keyed by owner, here "1001", with the e-mail and
  // access token inside each entry.
  const auto saved = Json::parse(secure->values[SessionStore::kSaved].toStdString());
  EXPECT_EQ(saved["1001"]["email"], kEmail.toStdString());
  EXPECT_EQ(saved["1001"]["access"], MyAPI::accessToken->toStdString());

  // The request carried the e-mail and password as given, and no bearer.
  const Json sent = backend().lastTo("POST", "/sign-in");
  EXPECT_EQ(sent["path"], "/sign-in");
  EXPECT_FALSE(sent["headers"].contains("authorization"));
  // Parsing and dumping again evens out white space while ordered_json keeps the key order, so the
  // comparison also proves that no further field was sent.
  EXPECT_EQ(Json::parse(sent["body"].get<std::string>()).dump(),
            R"({"email":"user@example.test","password":"testbed-pass"})");
}

TEST_F(Account, AStoreThatRefusesLeavesTokensAndRevisionAsTheyWere) {
  auto refusing = std::make_shared<sys::MemorySecureStore>();
  refusing->failWrites = true;
  // The session store gets no folder either, so the refusing secure store is the one place it is
  // given for the tokens.
  useStore(std::make_unique<SessionStore>(refusing, [] { return std::optional<QString>(); }));
  const int before = MyAPI::accountRevision().value();
  const auto result = signIn();
  EXPECT_EQ(result.code, "session_persistence_failed");
  // The code names the step that failed, while the message is the general text key. The sign-in
  // itself was accepted by the server, yet nothing of it may remain in force.
  EXPECT_EQ(result.message, "unexpected_error");
  EXPECT_FALSE(MyAPI::accessToken);
  EXPECT_FALSE(MyAPI::currentRefreshToken);
  EXPECT_EQ(MyAPI::accountRevision().value(), before);
}

TEST_F(Account, SignInFailuresGiveTheirTextAndCode) {
  struct Case {
    const char* name;
    std::function<void(Account&)> arrange;
    QString password;
    QString message;
    QString code;
  };
  // The token is there to show that the status decides: with 201 the answer is rejected although
  // its body has the shape of a success.
  const Json token = {{"status", "success"}, {"data", {{"token", "x.y.z"}}}};
  // The wrong password needs no fault, since the backend refuses it itself. For a 200 without a
  // token the server's own message is passed on, and for a 503 with an empty body the text is
  // chosen from the status.
  const std::vector<Case> cases = {
      {"wrong password", [](Account&) {}, "nope", "invalid_email_or_password", "http_401"},
      {"201 with a token", [&](Account& t) { t.fault("POST /sign-in", 201, token); }, kPassword,
       "unexpected_error", "rejected"},
      {"200 without a token",
       [](Account& t) {
         t.fault("POST /sign-in", 200,
                 {{"status", "success"}, {"data", {{"note", 1}}}, {"message", "Try later"}});
       },
       kPassword, "Try later", "rejected"},
      {"server error", [](Account& t) { t.fault("POST /sign-in", 503, Json::object()); }, kPassword,
       "server_temporarily_unavailable", "http_503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    const auto result = signIn(kEmail, c.password);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.code, c.code);
    EXPECT_FALSE(MyAPI::accessToken);
  }
}

TEST_F(Account, AnUnresolvableHostIsAHostLookupFailure) {
  // The lookup fails on this machine, never at the system's resolver.
  if (!test::inLoopbackOnlyChild()) return test::runInLoopbackOnlyChild();
  // The override is built by hand because useStore would point it at the backend. The .invalid
  // domain is reserved and has no hosts, so the lookup cannot succeed.
  api.reset();
  api.emplace(QStringList{"https://no-such-host.invalid"},
              std::make_unique<SessionStore>(secure, folder()));
  const auto result = signIn();
  EXPECT_EQ(result.code, "net_hostLookupFailed");
  EXPECT_EQ(result.message, "network_host_lookup_failed");
}

TEST_F(Account, OfTwoOverlappingSignInsOnlyTheSecondOneIsInForce) {
  // The delay holds back the first answer long enough for the second sign-in to start and finish
  // in between.
  backend().fault({{"route", "POST /sign-in"}, {"mode", "stall"}, {"delay_ms", 1500}});
  auto first = MyAPI::signIn(MyAPI::beginAuthenticationAttempt(), kEmail, kPassword);
  // The second sign-in may start only when the first request has reached the backend. Otherwise
  // the second could take the stall and the order of the answers would be reversed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return requestsTo("/sign-in") == 1; }, 20000));
  auto second =
      MyAPI::signIn(MyAPI::beginAuthenticationAttempt(), "second@example.test", "second-pass");
  const auto secondResult = waitFor(std::move(second));
  // The first answer arrives last and is a valid success, but its attempt is no longer the newest.
  // Its tokens must be dropped from memory and store alike, which the owner "2002" confirms in
  // both.
  const auto firstResult = waitFor(std::move(first));
  EXPECT_TRUE(secondResult.isSuccess());
  EXPECT_EQ(firstResult.code, "auth_superseded");
  EXPECT_EQ(MyAPI::accessTokenOwner(MyAPI::accessToken), "2002");
  EXPECT_EQ(MyAPI::accessTokenOwner(secure->values[SessionStore::kAccess]), "2002");
}

TEST_F(Account, ATokenRefreshSupersedesASignInStartedBeforeIt) {
  ASSERT_TRUE(signIn().isSuccess());
  const QString owner = MyAPI::accessTokenOwner(MyAPI::accessToken);
  const auto before = MyAPI::accessToken;
  backend().fault({{"route", "POST /sign-in"}, {"mode", "stall"}, {"delay_ms", 1500}});
  auto attempt =
      MyAPI::signIn(MyAPI::beginAuthenticationAttempt(), "second@example.test", "second-pass");
  // The count is 2 because the completed sign-in at the top of the test is in the log as well.
  ASSERT_TRUE(QTest::qWaitFor([&] { return requestsTo("/sign-in") == 2; }, 20000));
  const RefreshResult refreshed = waitFor(MyAPI::refreshToken());
  ASSERT_TRUE(refreshed && refreshed->isSuccess());
  // A refresh that returned the same token would prove nothing about the late sign-in, so the test
  // first makes sure that the token in force has changed.
  ASSERT_NE(MyAPI::accessToken, before) << "the refresh rotated the token";
  const auto result = waitFor(std::move(attempt));
  // The refresh began no authentication attempt here, yet the older sign-in must still give way.
  // Otherwise its late answer would switch the user from account 1001 to 2002.
  EXPECT_EQ(result.code, "auth_superseded");
  EXPECT_EQ(MyAPI::accessTokenOwner(MyAPI::accessToken), owner);
  EXPECT_EQ(MyAPI::accessTokenOwner(secure->values[SessionStore::kAccess]), owner);
}

TEST_F(Account, AdoptionHandsTheOldAccountsDiagnosticsOverOnlyOnAnAccountChange) {
  int handOvers = 0;
  // The hook is a coroutine lambda that reads its capture when it runs, so the closure has to stay
  // alive until the task ends. The static holds it until TearDown.
  ClientDiagnostics::handOverDelivery = [&](std::chrono::milliseconds) -> async::Task<void> {
    ++handOvers;
    co_return;
  };
  ASSERT_TRUE(signIn().isSuccess());
  EXPECT_EQ(handOvers, 0);  // nobody was signed in
  ASSERT_TRUE(signIn().isSuccess());
  EXPECT_EQ(handOvers, 0);  // the same account again
  // The owner in force goes from none to 1001, then 1001 again, then 2002. Of these steps just the
  // last replaces one account by another, so the count ends at 1.
  ASSERT_TRUE(signIn("second@example.test", "second-pass").isSuccess());
  EXPECT_EQ(handOvers, 1);
}

TEST_F(Account, SignUpAndResetFailuresGiveTheServersWords) {
  // MyAPI::signUp takes the confirmation before the e-mail and the language before the password.
  // All four are strings, so a swap would compile; this wrapper puts them in the usual order.
  auto signUp = [](QString email, QString password, QString confirm) {
    return waitFor(MyAPI::signUp(MyAPI::beginAuthenticationAttempt(), confirm, email,
                                 QStringLiteral("en_us"), password));
  };
  const auto taken = signUp(kEmail, "secret1", "secret1");
  EXPECT_EQ(taken.message, "email_already_registered");
  EXPECT_EQ(taken.code, "email_taken");
  // The differing passwords are still sent, and the failure is the server's 400 translated into a
  // text key, with the status in the code.
  const auto mismatch = signUp("new@example.test", "secret1", "secret2");
  EXPECT_EQ(mismatch.message, "400_bad_request_incorrect_or_missing_parameters");
  EXPECT_EQ(mismatch.code, "http_400");

  const auto created = signUp("new@example.test", "secret1", "secret1");
  ASSERT_TRUE(created.isSuccess());
  // A successful sign-up also signs the new account in, so its token can be checked at once.
  EXPECT_EQ(MyAPI::savedClaims(MyAPI::accessToken)["email"], "new@example.test");
  const Json body = Json::parse(backend().lastTo("POST", "/signup")["body"].get<std::string>());
  EXPECT_EQ(
      body.dump(),
      R"({"username":"new@example.test","new_password":"secret1","confirm_password":"secret1",)"
      R"("language":"en_us","platform":"windows"})");

  // Here the server's answer has a message of its own, which is passed on word for word. The
  // faulted 400 that follows has none, so the text comes from the status; the last request finds
  // the fault used up and succeeds.
  const auto badReset = waitFor(MyAPI::requestPasswordReset("nobody"));
  EXPECT_EQ(badReset.message, "Enter a valid e-mail address");
  fault("POST /password-reset/request", 400, {{"status", "error"}});
  EXPECT_EQ(waitFor(MyAPI::requestPasswordReset(kEmail)).message,
            "400_bad_request_incorrect_or_missing_parameters");
  EXPECT_TRUE(waitFor(MyAPI::requestPasswordReset(kEmail)).isSuccess());
  EXPECT_EQ(backend().call("GET", "/_testbed/password-resets").back(), kEmail.toStdString());
}

// An install attribution left stored goes into the sign-up body once, as the
// object it is, keys in their stored order; nothing else stored is sent.
TEST_F(Account, ASignUpCarriesTheStoredInstallAttributionUnlessReported) {
  // SharedPreferences keeps one instance, so it is reset after the store is replaced. Otherwise
  // getInstance could go on serving the previous store.
  app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
  app::SharedPreferences::resetInstance();
  app::SharedPreferences* prefs = waitFor(app::SharedPreferences::getInstance());
  // The stored text counts when it parses to a JSON object and has not been reported. A list is
  // valid JSON but is refused like broken text. The row with the usable object must stay last,
  // because the sign-up after the loop relies on what it leaves stored.
  const struct {
    const char* name;
    std::optional<QString> stored;
    bool reported;
    const char* sent;  // "" : none
  } cases[] = {
      {"nothing stored", std::nullopt, false, ""},
      {"a list", QStringLiteral("[1,2]"), false, ""},
      {"not JSON", QStringLiteral("{utm"), false, ""},
      {"reported already", QStringLiteral(R"({"utm_source":"ads"})"), true, ""},
      {"an object", QStringLiteral(R"({"utm_source":"ads","campaign":7})"), false,
       R"({"utm_source":"ads","campaign":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored)
      ASSERT_TRUE(waitFor(prefs->setString(app::InstallAttribution::kStoredKey, *c.stored)));
    else
      waitFor(prefs->remove(app::InstallAttribution::kStoredKey));
    ASSERT_TRUE(waitFor(prefs->setBool(app::InstallAttribution::kReportedKey, c.reported)));
    // A missing payload is turned into an empty string, so one comparison covers both outcomes.
    const auto payload = waitFor(app::InstallAttribution::signupPayload());
    EXPECT_EQ(payload ? payload->dump() : std::string(), c.sent);
  }

  // MyAPI gets the attribution through this hook, so without it the sign-up would have no source
  // for the field.
  MyAPI::accountNeighbours.signupAttribution = [] {
    return app::InstallAttribution::signupPayload();
  };
  ASSERT_TRUE(waitFor(MyAPI::signUp(MyAPI::beginAuthenticationAttempt(), "secret1",
                                    "attributed@example.test", QStringLiteral("en_us"), "secret1"))
                  .isSuccess());
  const Json body = Json::parse(backend().lastTo("POST", "/signup")["body"].get<std::string>());
  EXPECT_EQ(body["install_attribution"].dump(), R"({"utm_source":"ads","campaign":7})");
  // A fresh store is put in place again so that later tests do not find this attribution.
  app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
  app::SharedPreferences::resetInstance();
}

TEST_F(Account, LogoutEndsTheSessionThereAndHere) {
  int forgotten = 0;
  MyAPI::accountNeighbours.forgetDesiredVpn = [&](std::string reason) {
    EXPECT_EQ(reason, "logout");
    ++forgotten;
  };
  ASSERT_TRUE(signIn().isSuccess());
  // Copied out because the sign-out clears the static, and the old token is needed at the end to
  // ask the server about it.
  const QString access = *MyAPI::accessToken;
  const int revision = MyAPI::accountRevision().value();
  const auto result = waitFor(MyAPI::logout());
  ASSERT_TRUE(result.isSuccess()) << result.message->toStdString();
  EXPECT_FALSE(MyAPI::accessToken);
  EXPECT_EQ(MyAPI::accountRevision().value(), revision + 1);
  EXPECT_EQ(secure->values.count(SessionStore::kAccess), 0u);
  // The entry for this owner leaves the saved accounts too, as its access token would otherwise
  // remain stored there.
  EXPECT_EQ(Json::parse(secure->values[SessionStore::kSaved].toStdString()).count("1001"), 0u);
  EXPECT_EQ(forgotten, 1);
  // The server no longer takes the old token.
  const auto answer = backend().request("GET", "/account/info", nullptr,
                                        {{"Authorization", "Bearer " + access.toStdString()}});
  EXPECT_EQ(answer.status, 401);
}

TEST_F(Account, LogoutAfterTwoUnauthorisedAnswersRefreshesAndRetriesOnce) {
  ASSERT_TRUE(signIn().isSuccess());
  // Two faults cover both the first request and the retry. The path is a 401, one refresh that
  // succeeds, a second 401 and then the failure, which gives two requests to /logout and one to
  // /refresh-token.
  fault("POST /logout", 401, {{"status", "error"}, {"message", "expired"}}, 2);
  const auto result = waitFor(MyAPI::logout());
  EXPECT_EQ(result.message, "401_unauthorized_invalid_or_expired_token");
  EXPECT_EQ(requestsTo("/logout"), 2);
  EXPECT_EQ(requestsTo("/refresh-token"), 1);
  EXPECT_TRUE(MyAPI::accessToken);  // a failed sign-out keeps the session
}

TEST_F(Account, ASessionTheServerAlreadyEndedStillSignsOutHere) {
  ASSERT_TRUE(signIn().isSuccess());
  fault("POST /logout", 401, {{"status", "error"}});
  // The refused refresh makes the difference from the previous test: the server recognises neither
  // token, so there is no session left to end and the local tokens can be removed with a success.
  fault("POST /refresh-token", 401, {{"status", "error"}});
  const auto result = waitFor(MyAPI::logout());
  EXPECT_TRUE(result.isSuccess());
  EXPECT_FALSE(MyAPI::accessToken);
  EXPECT_EQ(secure->values.count(SessionStore::kAccess), 0u);
  EXPECT_EQ(secure->values.count(SessionStore::kRefresh), 0u);
}

// A store that answers every removal and keeps the value: the session
// would come back at the next start, so the sign-out keeps it in memory too.
TEST_F(Account, ALogoutWhoseStoredTokensStayKeepsTheSession) {
  // The removal completes without an error, so the sign-out cannot rely on that and has to find
  // out that the values are still there.
  struct KeepingStore : sys::MemorySecureStore {
    async::Task<void> remove(const QString&) override { co_return; }
  };
  auto keeping = std::make_shared<KeepingStore>();
  useStore(std::make_unique<SessionStore>(keeping, folder()));
  ASSERT_TRUE(signIn().isSuccess());
  const QString access = *MyAPI::accessToken;
  const int revision = MyAPI::accountRevision().value();
  const auto result = waitFor(MyAPI::logout());
  EXPECT_EQ(result.code, "session_store_cleanup_unconfirmed");
  EXPECT_EQ(MyAPI::accessToken, access);
  // The revision stays the same because no account change took place, so listeners are not told of
  // one.
  EXPECT_EQ(MyAPI::accountRevision().value(), revision);
  EXPECT_EQ(keeping->values[SessionStore::kAccess], access);
}

TEST_F(Account, ASignInThatLandsDuringALogoutStaysInForce) {
  ASSERT_TRUE(signIn().isSuccess());
  backend().fault({{"route", "POST /logout"}, {"mode", "stall"}, {"delay_ms", 1500}});
  auto logout = MyAPI::logout();
  // The sign-out has to be waiting for its answer before the other account signs in, or the two
  // would not overlap.
  ASSERT_TRUE(QTest::qWaitFor([&] { return requestsTo("/logout") == 1; }, 20000));
  ASSERT_TRUE(signIn("second@example.test", "second-pass").isSuccess());
  const QString second = *MyAPI::accessToken;
  // When the sign-out resumes, the tokens belong to account 2002. Clearing them now would end a
  // session it was not asked to end, so it reports that it was superseded and leaves memory and
  // store alone.
  EXPECT_EQ(waitFor(std::move(logout)).code, "auth_superseded");
  EXPECT_EQ(MyAPI::accessToken, second);
  EXPECT_EQ(secure->values[SessionStore::kAccess], second);
}

}  // namespace
}  // namespace tolvan::services
