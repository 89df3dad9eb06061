// The e-mail change against the testbed backend program: a change confirmed
// with the mailed code puts the same owner's new tokens in force without a
// change of account; every answer's failure code and its numbers.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/services/email_change_api.h"
#include "app/services/my_api.h"
#include "app/services/orvix_identity_store.h"
#include "app/services/orvix_profile_cache.h"
#include "app/services/service_configuration_cache.h"
#include "app/services/session_store.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/support/account_suite.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::services {
namespace {

using async::waitFor;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;
using Json = nlohmann::ordered_json;

class EmailChange : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    suite_.setUp(
        std::make_shared<sys::MemorySecureStore>(),
        {{{"email", "other@example.test"}, {"password", "other-pass"}, {"owner", "3003"}},
         {{"email", "third@example.test"}, {"password", "third-pass"}, {"owner", "3004"}}});
  }
  static void TearDownTestSuite() { suite_.tearDown(); }
  void SetUp() override {
    api.emplace(QStringList{backend().base()}, std::make_unique<SessionStore>(secure, folder()));
    backend().clearLog();
    backend().clearFaults();
  }
  void TearDown() override {
    backend().clearFaults();
    api.reset();
  }
  std::function<std::optional<QString>()> folder() {
    return [p = dir.path()]() -> std::optional<QString> { return p; };
  }
  static TestbedBackend& backend() { return suite_.backend(); }
  void signIn(QString email = "user@example.test", QString password = "testbed-pass") {
    const auto r = waitFor(MyAPI::signIn(MyAPI::beginAuthenticationAttempt(), email, password));
    ASSERT_TRUE(r.isSuccess()) << r.message->toStdString();
  }
  int requestsTo(const std::string& path) {
    int n = 0;
    for (const auto& e : backend().log())
      if (e["path"] == path) ++n;
    return n;
  }
  void fault(const std::string& route, int status, Json body, int times = 1) {
    Json f{{"route", route}, {"status", status}, {"times", times}};
    if (!body.is_null())
      f["body"] = body;
    else
      f["text"] = "";
    backend().fault(f);
  }
  std::string mailedCode(const QString& challenge) {
    for (const auto& m : backend().call("GET", "/_testbed/mailbox"))
      if (m["challenge_id"] == challenge.toStdString()) return m["code"];
    return {};
  }

  static inline tolvan::testing::AccountSuite suite_;
  QTemporaryDir dir;
  std::shared_ptr<sys::MemorySecureStore> secure = std::make_shared<sys::MemorySecureStore>();
  std::optional<ApiBaseOverride> api;
};

TEST_F(EmailChange, AConfirmedChangePutsTheSameOwnersNewTokensInForce) {
  signIn("other@example.test", "other-pass");
  auto gateway = EmailChangeApiGateway::standard();
  const auto state = waitFor(gateway.state());
  ASSERT_TRUE(state.data);
  EXPECT_EQ(state.data->email, "other@example.test");
  EXPECT_EQ(state.data->confirm, EmailChangeConfirm::password);
  EXPECT_FALSE(state.data->pending);

  const auto wrong = waitFor(gateway.start("en", "new@example.test", QString("nope"), "profile"));
  ASSERT_TRUE(wrong.failure);
  EXPECT_EQ(wrong.failure->errorCode, "invalid_password");

  const auto started =
      waitFor(gateway.start("en", "new@example.test", QString("other-pass"), "profile"));
  ASSERT_TRUE(started.data);
  EXPECT_EQ(started.data->codeLength, 6);
  EXPECT_EQ(started.data->resendIn, 60);
  const Json sent = Json::parse(backend().lastTo("POST", "/account/email-change/start")["body"].get<std::string>());
  EXPECT_EQ(
      sent.dump(),
      R"({"new_email":"new@example.test","password":"other-pass","language":"en","source":"profile"})");
  // The state now reports the pending code.
  const auto pending = waitFor(gateway.state());
  ASSERT_TRUE(pending.data && pending.data->pending);
  EXPECT_EQ(pending.data->pending->challengeId, started.data->challengeId);

  const std::string code = mailedCode(started.data->challengeId);
  ASSERT_EQ(code.size(), 6u);
  const std::string bad = code == "000000" ? "111111" : "000000";
  const auto refused =
      waitFor(gateway.confirm(started.data->challengeId, QString::fromStdString(bad)));
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.failure->errorCode, "invalid_code");
  EXPECT_EQ(refused.failure->attemptsLeft, 2);

  const auto oldToken = MyAPI::accessToken;
  const int revision = MyAPI::accountRevision().value();
  const auto confirmed =
      waitFor(gateway.confirm(started.data->challengeId, QString::fromStdString(code)));
  ASSERT_TRUE(confirmed.data);
  EXPECT_EQ(confirmed.data->email, "new@example.test");
  EXPECT_NE(MyAPI::accessToken, oldToken);
  EXPECT_EQ(MyAPI::accessTokenOwner(MyAPI::accessToken), "3003");
  EXPECT_EQ(MyAPI::savedClaims(MyAPI::accessToken)["email"], "new@example.test");
  EXPECT_EQ(MyAPI::accountRevision().value(), revision) << "the same account stays in force";
  EXPECT_EQ(secure->values[SessionStore::kAccess], MyAPI::accessToken);
  EXPECT_EQ(secure->values[SessionStore::kRefresh], MyAPI::currentRefreshToken);
  const Json saved = Json::parse(secure->values[SessionStore::kSaved].toStdString());
  EXPECT_EQ(saved["3003"]["email"], "new@example.test");
  EXPECT_EQ(saved["3003"]["access"], MyAPI::accessToken->toStdString());
  // The new tokens work.
  EXPECT_TRUE(waitFor(gateway.state()).data);
}

TEST_F(EmailChange, TokensOfAnotherOwnerAreNeverAdopted) {
  signIn();
  const auto before = MyAPI::accessToken;
  const Json other = backend()
                         .request("POST", "/sign-in",
                                  {{"email", "third@example.test"}, {"password", "third-pass"}})
                         .body;
  ASSERT_TRUE(other.contains("data")) << other.dump();
  fault("POST /account/email-change/confirm", 200,
        {{"status", "success"},
         {"data", {{"email", "x@example.test"}, {"access_token", other["data"]["token"]}}}});
  const auto r = waitFor(EmailChangeApiGateway::standard().confirm("c1", "123456"));
  ASSERT_TRUE(r.data) << "the server changed the address";
  EXPECT_FALSE(r.data->adopted);
  EXPECT_EQ(MyAPI::accessToken, before);
  // An answer without tokens is an error, and nothing is adopted.
  fault("POST /account/email-change/confirm", 200,
        {{"status", "success"}, {"data", {{"email", "x@example.test"}}}});
  const auto bare = waitFor(EmailChangeApiGateway::standard().confirm("c1", "123456"));
  ASSERT_TRUE(bare.failure);
  EXPECT_EQ(bare.failure->errorCode, "error");
}

TEST_F(EmailChange, RefusalsOf401AreRefreshedOnlyWhenTheyAreNotTheChangesOwn) {
  signIn();
  fault("GET /account/email-change", 401, {{"error_code", "invalid_code"}});
  auto a = waitFor(MyAPI::emailChangeCall("GET", ""));
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(requestsTo("/refresh-token"), 0);

  backend().clearLog();
  fault("GET /account/email-change", 401, nullptr, 2);
  a = waitFor(MyAPI::emailChangeCall("GET", ""));
  EXPECT_EQ(a.status, 401) << "the repeat's answer goes back as it is";
  EXPECT_EQ(requestsTo("/refresh-token"), 1);
  EXPECT_EQ(requestsTo("/account/email-change"), 2);

  backend().clearLog();
  fault("GET /account/email-change", 401, nullptr);
  a = waitFor(MyAPI::emailChangeCall("GET", ""));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(requestsTo("/account/email-change"), 2);
}

TEST_F(EmailChange, SignedOutNothingIsSent) {
  MyAPI::accessToken.reset();
  const auto r = waitFor(EmailChangeApiGateway::standard().state());
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->errorCode, "session_confirmation_required");
  EXPECT_EQ(backend().logBesideEvents(), Json::array());
}

TEST(EmailChangeRecords, FailuresOfEveryShape) {
  struct Case {
    const char* name;
    std::optional<int> status;
    EmailJson body;
    QString code;
    std::optional<long long> attempts, retry;
  };
  const std::vector<Case> cases = {
      {"no answer", std::nullopt, EmailJson::object(), "network", {}, {}},
      {"unknown code on 404", 404, {{"error_code", "nope"}}, "not_supported", {}, {}},
      {"unknown code on 500", 500, {{"error_code", "nope"}}, "error", {}, {}},
      {"a body that is not an object", 400, EmailJson::array(), "error", {}, {}},
      {"a known code under data",
       400,
       {{"data", {{"error_code", "code_expired"}}}},
       "code_expired",
       {},
       {}},
      {"attempts in the message's last digits",
       400,
       {{"error_code", "invalid_code"}, {"message", "7 codes sent, 2 tries left."}},
       "invalid_code",
       2,
       {}},
      {"a message without digits",
       400,
       {{"error_code", "invalid_code"}, {"message", "wrong"}},
       "invalid_code",
       {},
       {}},
      {"attempts given",
       400,
       {{"error_code", "invalid_code"}, {"attempts_left", 2}},
       "invalid_code",
       2,
       {}},
      {"retry as digits",
       429,
       {{"error_code", "email_change_rate_limited"}, {"retry_after", "120"}},
       "email_change_rate_limited",
       {},
       120},
      {"retry under data, a fraction",
       429,
       {{"error_code", "email_change_rate_limited"}, {"data", {{"retry_after", 90.7}}}},
       "email_change_rate_limited",
       {},
       90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = EmailChangeFailure::fromResponse(c.status, c.body);
    EXPECT_EQ(f.errorCode, c.code);
    EXPECT_EQ(f.attemptsLeft, c.attempts);
    EXPECT_EQ(f.retryAfter, c.retry);
  }
  EXPECT_EQ((EmailChangeFailure{"invalid_code", std::nullopt, std::nullopt}.toString()),
            "EmailChangeFailure(invalid_code)");
}

TEST(EmailChangeRecords, DefaultsAndPendingChallenges) {
  const auto empty = EmailChangeState::fromJson(EmailJson::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->email, "");
  EXPECT_EQ(empty->provider, "regular");
  EXPECT_EQ(empty->confirm, EmailChangeConfirm::password);
  EXPECT_EQ(empty->codeTtlSeconds, 900);
  EXPECT_EQ(empty->attemptsPerHour, 3);
  EXPECT_FALSE(empty->pending);
  EXPECT_FALSE(empty->emailVerified);

  const auto state = EmailChangeState::fromJson({{"confirm", "provider"},
                                                 {"provider", "google"},
                                                 {"provider_fresh", "true"},
                                                 {"typo_fix", true},
                                                 {"typo_fix_until", "2026-12-20T10:00:00Z"},
                                                 {"email_verified", false},
                                                 {"pending", {{"challenge_id", ""}}}});
  EXPECT_EQ(state->confirm, EmailChangeConfirm::provider);
  EXPECT_FALSE(state->providerFresh) << "only JSON true counts";
  EXPECT_TRUE(state->typoFix);
  EXPECT_TRUE(state->typoFixUntil);
  EXPECT_EQ(state->emailVerified, false);
  EXPECT_FALSE(state->pending) << "an empty challenge id is no challenge";

  const auto pending = EmailChangePending::fromJson({{"challenge_id", "c9"}, {"resend_in", "30"}});
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->expiresIn, 900);
  EXPECT_EQ(pending->resendIn, 30);
  const auto challenge = EmailChangeChallenge::fromPending(*pending);
  EXPECT_EQ(challenge.codeLength, 6);
  EXPECT_EQ(challenge.resendIn, 30);
  EXPECT_FALSE(EmailChangeChallenge::fromJson({{"new_email_masked", "a***@b.c"}}));
  const auto fresh = EmailChangeChallenge::fromJson({{"challenge_id", "c1"}});
  EXPECT_EQ(fresh->resendIn, 60);
  EXPECT_EQ(fresh->expiresIn, 900);
}

TEST_F(EmailChange, AStartWithoutAChallengeIsAnError) {
  signIn();
  fault("POST /account/email-change/start", 200, {{"status", "success"}, {"data", Json::object()}});
  const auto r =
      waitFor(EmailChangeApiGateway::standard().start("en", "a@b.cd", std::nullopt, "p"));
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->errorCode, "error");
  const Json sent = Json::parse(backend().lastTo("POST", "/account/email-change/start")["body"].get<std::string>());
  EXPECT_FALSE(sent.contains("password"));
}

}  // namespace
}  // namespace tolvan::services
