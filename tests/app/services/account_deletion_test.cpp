// The account deletion against the testbed backend program: the password
// and browser-provider confirmations end with the account gone there and
// everything of it gone here; answers that fail this side's checks delete
// nothing; the poll follows the foreground and a deadline that only moves
// earlier.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include "app/services/account_deletion_confirmation_controller.h"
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

using namespace std::chrono_literals;
using async::waitFor;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;
using Json = nlohmann::ordered_json;
using Stage = AccountDeletionStage;
using Mode = models::AccountDeletionMode;

// One backend program serves the suite, while each test gets its own stores and its own user.
// newUser signs in and leaves the session in MyAPI's static members and in secure, and
// controller() then works on that session. Because MyAPI's state is static, the fixture has to
// undo what it sets there.
class AccountDeletion : public ::testing::Test {
 public:
  static void SetUpTestSuite() { suite_.setUp(identities_); }
  static void TearDownTestSuite() {
    // The override is static and would outlive the suite, sending later requests to a backend that
    // has been torn down.
    MyAPI::primaryApiBaseOverride.reset();
    suite_.tearDown();
  }
  void SetUp() override {
    api.emplace(QStringList{backend().base()}, std::make_unique<SessionStore>(secure, folder()));
    // The same backend as above, but under /api, so the path in the log tells which base a request
    // used.
    MyAPI::primaryApiBaseOverride = backend().base() + "/api";
    // The backend outlasts the single test, so without this the counts of requestsTo would include
    // requests of the test before.
    backend().clearLog();
    backend().clearFaults();
  }
  void TearDown() override {
    // A hook set by a test may capture its locals by reference. They are gone by now, so the hook
    // has to go before a later account change calls it.
    MyAPI::accountNeighbours = {};
    backend().clearFaults();
    api.reset();
  }
  std::function<std::optional<QString>()> folder() {
    return [p = dir.path()]() -> std::optional<QString> { return p; };
  }
  static TestbedBackend& backend() { return suite_.backend(); }
  // A new user of its own per test: a deleted one cannot sign in again.
  QString newUser(const std::string& provider, const std::string& mode = {}) {
    // The counter is static and goes up across the suite: 5001, 5002 and so on, so no two calls
    // share an owner or an email address.
    const std::string owner = std::to_string(5000 + ++users_);
    const std::string email = "u" + owner + "@example.test";
    backend().call("POST", "/_testbed/users",
                   {{"email", email}, {"password", "delete-pass"}, {"owner", owner}});
    Json fields{{"owner", owner}, {"provider", provider}};
    // An empty mode sends no deletion_mode, which leaves that field as the backend made it.
    if (!mode.empty()) fields["deletion_mode"] = mode;
    backend().call("PATCH", "/_testbed/user", fields);
    const auto r = waitFor(MyAPI::signIn(MyAPI::beginAuthenticationAttempt(),
                                         QString::fromStdString(email), "delete-pass"));
    EXPECT_TRUE(r.isSuccess());
    return QString::fromStdString(owner);
  }
  // Compares the complete path, so asking for /account/delete doesn't count requests to
  // /api/account/delete/reauth/start.
  int requestsTo(const std::string& path) {
    int n = 0;
    for (const auto& e : backend().log())
      if (e["path"] == path) ++n;
    return n;
  }
  bool userExists(const QString& owner) {
    for (const auto& u : backend().call("GET", "/_testbed/users"))
      if (u["owner"] == owner.toStdString()) return true;
    return false;
  }
  // The fake browser: opens the launch URL as a browser would, which confirms it.
  AccountDeletionController::Launch browser() {
    return [this](QUrl uri) -> async::Task<bool> {
      // Noted before the request is made, so the list also holds launches whose page didn't answer
      // with 200.
      opened.push_back(uri);
      // Scheme and host are cut off, because request() takes a path on the backend. The query
      // stays, as it carries the challenge id.
      const auto answer = backend().request(
          "GET", uri.toString(QUrl::FullyEncoded | QUrl::RemoveScheme | QUrl::RemoveAuthority)
                     .toStdString());
      co_return answer.status == 200;
    };
  }
  std::unique_ptr<AccountDeletionController> controller(
      AccountDeletionController::Launch launch = {}) {
    // With the default browser the page is confirmed during start, so the first poll afterwards
    // already finds the result. A test that needs the challenge to stay open passes its own launch
    // function.
    auto c = std::make_unique<AccountDeletionController>(
        std::make_shared<AccountDeletionApiGateway>(), launch ? launch : browser());
    // Polls are scheduled in the foreground only, so without this call a started confirmation
    // would wait for nothing.
    c->foreground(true);
    return c;
  }
  std::string mailedCode(const QString& challenge) {
    for (const auto& m : backend().call("GET", "/_testbed/mailbox"))
      if (m["challenge_id"] == challenge.toStdString()) return m["code"];
    return {};
  }
  void expectSignedOutAndForgotten(const QString& owner) {
    EXPECT_FALSE(MyAPI::accessToken);
    EXPECT_FALSE(MyAPI::currentRefreshToken);
    EXPECT_FALSE(secure->values.count(SessionStore::kAccess));
    EXPECT_FALSE(secure->values.count(SessionStore::kRefresh));
    // operator[] adds an empty value for a missing key, and parsing that would throw. The check
    // thus also needs the saved list to be still there as valid JSON, just without this owner.
    const Json saved = Json::parse(secure->values[SessionStore::kSaved].toStdString());
    EXPECT_FALSE(saved.contains(owner.toStdString()));
    EXPECT_FALSE(waitFor(orvix::OrvixIdentityStore::readExisting(owner, std::nullopt)));
    EXPECT_FALSE(userExists(owner)) << "the backend deleted the user";
  }

  // The static members last for the suite; the ones after them are built anew for each test.
  static inline tolvan::testing::AccountSuite suite_;
  static inline int users_ = 0;
  static inline std::shared_ptr<sys::MemorySecureStore> identities_ =
      std::make_shared<sys::MemorySecureStore>();
  QTemporaryDir dir;
  std::shared_ptr<sys::MemorySecureStore> secure = std::make_shared<sys::MemorySecureStore>();
  // Optional, so that SetUp can build it and TearDown can end it while secure and dir still exist.
  std::optional<ApiBaseOverride> api;
  std::vector<QUrl> opened;
};

TEST_F(AccountDeletion, APasswordAccountIsDeletedThereAndForgottenHere) {
  const QString owner = newUser("regular");
  waitFor(orvix::OrvixIdentityStore::load(owner));
  std::vector<std::string> forgotten;
  MyAPI::accountNeighbours.forgetDesiredVpn = [&](std::string r) { forgotten.push_back(r); };
  auto c = controller();
  waitFor(c->load());
  ASSERT_EQ(c->stage, Stage::ready);
  EXPECT_EQ(c->confirmation->mode, Mode::password);
  // A rejected password is an ordinary failure: the user remains, and the same controller can try
  // again without another load.
  waitFor(c->deleteAccount(QString("wrong-pass")));
  EXPECT_EQ(c->stage, Stage::failed);
  EXPECT_EQ(c->error, "password_rejected");
  EXPECT_TRUE(userExists(owner));
  // Read after the rejected attempt, so the comparison covers the real deletion alone, which has
  // to raise the revision by exactly one.
  const int revision = MyAPI::accountRevision().value();
  waitFor(c->deleteAccount(QString("delete-pass")));
  EXPECT_EQ(c->stage, Stage::deleted);
  EXPECT_EQ(MyAPI::accountRevision().value(), revision + 1);
  // Exactly one call, which also shows that the rejected password didn't trigger the hook.
  EXPECT_EQ(forgotten, std::vector<std::string>{"account_deleted"});
  expectSignedOutAndForgotten(owner);
}

TEST_F(AccountDeletion, AProviderAccountEnrolsThenConfirmsInTheBrowser) {
  // This mode takes two rounds on one controller. Enrolment goes through browserPending and
  // emailCode to enrolled and changes the mode to providerConfirmation; the second start then
  // leads through browserPending and providerVerified to deleted.
  const QString owner = newUser("google", "identity_enrollment_required");
  auto c = controller();
  waitFor(c->load());
  ASSERT_EQ(c->confirmation->mode, Mode::identityEnrollmentRequired);
  waitFor(c->start("en"));
  ASSERT_EQ(c->stage, Stage::browserPending);
  ASSERT_EQ(opened.size(), 1u);
  // The query is left out of the comparison, since it holds a challenge id that differs from run
  // to run.
  EXPECT_EQ(opened[0].toString(QUrl::RemoveQuery),
            backend().base() + "/api/account/oauth-action/browser");
  EXPECT_TRUE(c->pollScheduled());
  // Called directly instead of waiting for the scheduled poll. The browser has already confirmed,
  // so this single answer moves on to the email code.
  waitFor(c->poll());
  ASSERT_EQ(c->stage, Stage::emailCode);
  // Not six digits: refused here, nothing sent.
  backend().clearLog();
  waitFor(c->enroll("12345"));
  EXPECT_EQ(c->error, "invalid_account_code");
  EXPECT_EQ(c->stage, Stage::emailCode);
  // Six characters, but one is a letter, so the right length alone isn't enough. The count below
  // covers both attempts, as the log was cleared before the first.
  waitFor(c->enroll("12a456"));
  EXPECT_EQ(requestsTo("/api/account/oauth-identity/enroll/complete"), 0);
  const auto challenges = backend().call("GET", "/_testbed/deletion-challenges");
  // The code is picked by owner, because the shared backend may also list challenges of other
  // tests' users.
  std::string code;
  for (const auto& [id, ch] : challenges.items())
    if (ch["owner"] == owner.toStdString() && ch.contains("email_code")) code = ch["email_code"];
  ASSERT_EQ(code.size(), 6u);
  waitFor(c->enroll(QString::fromStdString(code)));
  ASSERT_EQ(c->stage, Stage::enrolled);
  EXPECT_EQ(c->confirmation->mode, Mode::providerConfirmation);
  // Between the two rounds there is nothing to wait for, so no poll may be left over from the
  // first.
  EXPECT_FALSE(c->pollScheduled());
  // The deletion challenge.
  waitFor(c->start("en"));
  ASSERT_EQ(c->stage, Stage::browserPending);
  waitFor(c->poll());
  ASSERT_EQ(c->stage, Stage::providerVerified);
  // No password goes along; the verified challenge takes its place.
  waitFor(c->deleteAccount(std::nullopt));
  EXPECT_EQ(c->stage, Stage::deleted) << c->error.value_or("").toStdString();
  expectSignedOutAndForgotten(owner);
  // Every confirmation request went to the primary base.
  for (const auto& e : backend().log()) {
    const std::string path = e["path"];
    if (path.find("reauth") != std::string::npos ||
        path.find("oauth-identity") != std::string::npos) {
      // rfind with position 0 is a prefix test: it gives 0 if the path begins with /api/ and npos
      // otherwise.
      EXPECT_EQ(path.rfind("/api/", 0), 0u) << path;
    }
  }
}

TEST_F(AccountDeletion, AnswersThatFailTheChecksDeleteNothing) {
  const QString owner = newUser("google");
  // 47 characters: the four of the prefix and 43 more.
  const std::string id = "p05_" + std::string(43, 'A');
  // Builds a complete start answer and lays the patch over it, so a case lists just the fields it
  // changes.
  auto challenge = [&](Json patch) {
    Json data{{"challenge_id", id},
              {"expires_in", 300},
              {"purpose", "account_delete"},
              {"email_code_required", false},
              {"proof", "new_provider_authorization_response"},
              {"launch_url", "/api/account/oauth-action/browser?challenge_id=" + id}};
    for (auto& [k, v] : patch.items()) data[k] = v;
    return Json{{"status", "success"}, {"data", data}};
  };
  const std::string base = backend().base().toStdString();
  struct Case {
    const char* name;
    Json patch;
  };
  // The lifetime has to be a number above 0 and at most 300. The launch URL has to be a path on
  // the same host with the challenge id as its single parameter and no fragment. The entry
  // starting with //evil.example begins with a slash but names another host, so looking for a
  // leading slash alone would let it through.
  const std::vector<Case> cases = {
      {"expires_in 0", {{"expires_in", 0}}},
      {"expires_in 301", {{"expires_in", 301}}},
      {"expires_in as text", {{"expires_in", "300"}}},
      {"an id without its prefix", {{"challenge_id", std::string(47, 'A')}}},
      {"an id of 42 characters", {{"challenge_id", "p05_" + std::string(42, 'A')}}},
      {"an id with a dot", {{"challenge_id", "p05_" + std::string(42, 'A') + "."}}},
      {"a code for a deletion", {{"email_code_required", true}}},
      {"another purpose", {{"purpose", "oauth_identity_enroll"}}},
      {"another proof", {{"proof", "password"}}},
      {"an absolute launch URL",
       {{"launch_url", base + "/api/account/oauth-action/browser?challenge_id=" + id}}},
      {"another host",
       {{"launch_url", "//evil.example/api/account/oauth-action/browser?challenge_id=" + id}}},
      {"another path", {{"launch_url", "/api/account/other?challenge_id=" + id}}},
      {"a dot segment",
       {{"launch_url", "/api/account/oauth-action/../browser?challenge_id=" + id}}},
      {"a second parameter",
       {{"launch_url", "/api/account/oauth-action/browser?challenge_id=" + id + "&next=x"}}},
      {"the id twice",
       {{"launch_url",
         "/api/account/oauth-action/browser?challenge_id=" + id + "&challenge_id=" + id}}},
      {"another id",
       {{"launch_url",
         "/api/account/oauth-action/browser?challenge_id=p05_" + std::string(43, 'B')}}},
      {"a fragment",
       {{"launch_url", "/api/account/oauth-action/browser?challenge_id=" + id + "#x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend().fault({{"route", "POST /account/delete/reauth/start"},
                     {"status", 200},
                     {"body", challenge(c.patch)}});
    // A new controller per case, since the one before has ended in failed. The list of opened URLs
    // is shared by them, so a single launch would fail each check from then on.
    auto ctl = controller();
    waitFor(ctl->load());
    waitFor(ctl->start("en"));
    EXPECT_EQ(ctl->stage, Stage::failed);
    EXPECT_EQ(ctl->error, "confirmation_unavailable");
    EXPECT_TRUE(opened.empty()) << "nothing opens in the browser";
  }
  // Grants: a verified challenge whose grant answer is off gives no deletion request.
  for (const Json& grant :
       {Json{{"deletion_grant", std::string(42, 'g')},
             {"purpose", "account_delete"},
             {"expires_in", 120}},
        Json{{"deletion_grant", std::string(43, 'g')},
             {"purpose", "account_delete"},
             {"expires_in", 121}},
        Json{{"deletion_grant", std::string(42, 'g') + "+"},
             {"purpose", "account_delete"},
             {"expires_in", 60}},
        Json{{"deletion_grant", std::string(43, 'g')}, {"purpose", "other"}, {"expires_in", 60}}}) {
    // The start isn't faulted here and must reach the backend again, so a fault has to be used up
    // by one request. Just the answer to complete is replaced: a grant of 42 characters, a
    // lifetime of 121 seconds, a plus sign in the grant, and another purpose.
    SCOPED_TRACE(grant.dump());
    auto ctl = controller();
    waitFor(ctl->load());
    waitFor(ctl->start("en"));
    waitFor(ctl->poll());
    ASSERT_EQ(ctl->stage, Stage::providerVerified);
    backend().fault({{"route", "POST /account/delete/reauth/complete"},
                     {"status", 200},
                     {"body", {{"status", "success"}, {"data", grant}}}});
    waitFor(ctl->deleteAccount(std::nullopt));
    EXPECT_EQ(ctl->stage, Stage::failed);
    EXPECT_EQ(ctl->error, "confirmation_required");
  }
  EXPECT_EQ(requestsTo("/account/delete"), 0);
  // A confirmation that failed changes neither the account on the server nor the session on this
  // side.
  EXPECT_TRUE(userExists(owner));
  EXPECT_TRUE(MyAPI::accessToken);
}

TEST_F(AccountDeletion, AnUnknownOutcomeOffersNothingMore) {
  const QString owner = newUser("regular");
  auto c = controller();
  waitFor(c->load());
  // A 503 doesn't tell whether the account was deleted, so the result is neither failed nor
  // deleted but a stage of its own.
  backend().fault({{"route", "POST /account/delete"}, {"status", 503}, {"text", "busy"}});
  waitFor(c->deleteAccount(QString("delete-pass")));
  EXPECT_EQ(c->stage, Stage::outcomeUnknown);
  EXPECT_EQ(c->error, "deletion_status_unavailable");
  // Cleared so that the count below speaks of the second attempt alone, which must not send the
  // deletion again.
  backend().clearLog();
  waitFor(c->deleteAccount(QString("delete-pass")));
  EXPECT_EQ(requestsTo("/account/delete"), 0);
  EXPECT_TRUE(MyAPI::accessToken) << "nothing is cleared while the outcome is unknown";
}

TEST_F(AccountDeletion, ThePollFollowsTheForegroundAndADeadlineThatOnlyMovesEarlier) {
  newUser("google");
  QDateTime clock = QDateTime::currentDateTimeUtc();
  auto c =
      controller([](QUrl) -> async::Task<bool> { co_return true; });  // opened, never confirmed
  // The controller reads the time through this function. Because clock is captured by reference,
  // assigning to it later moves the controller's time, and a deadline can pass without waiting.
  c->now = [&] { return clock; };
  waitFor(c->load());
  waitFor(c->start("en"));
  ASSERT_EQ(c->stage, Stage::browserPending);
  EXPECT_TRUE(c->pollScheduled());
  // An exact comparison works because the clock stands still: the 300 seconds of the answer are
  // added to the same moment.
  EXPECT_EQ(*c->deadline(), clock.addSecs(300));
  // In the background nothing is polled.
  c->foreground(false);
  EXPECT_FALSE(c->pollScheduled());
  backend().clearLog();
  waitFor(c->poll());
  EXPECT_EQ(requestsTo("/api/account/delete/reauth/status"), 0);
  // Back in the foreground: a poll at once.
  auto statusWith = [&](int expiresIn) {
    backend().fault({{"route", "GET /account/delete/reauth/status"},
                     {"status", 200},
                     {"body",
                      {{"status", "success"},
                       {"data",
                        {{"status", "processing"},
                         {"purpose", "account_delete"},
                         {"expires_in", expiresIn}}}}}});
  };
  statusWith(100);
  c->foreground(true);
  // The request alone isn't enough to wait for: it is logged before its answer has been handled. A
  // newly scheduled poll shows that the answer was taken in, so the deadline can be read.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return requestsTo("/api/account/delete/reauth/status") == 1 && c->pollScheduled(); },
      20000));
  // With the clock unmoved, 100 replaces 300 because it is earlier, 200 is then ignored, and 50 is
  // taken again.
  EXPECT_EQ(*c->deadline(), clock.addSecs(100));
  statusWith(200);
  waitFor(c->poll());
  EXPECT_EQ(*c->deadline(), clock.addSecs(100)) << "a later, longer answer does not extend it";
  statusWith(50);
  waitFor(c->poll());
  EXPECT_EQ(*c->deadline(), clock.addSecs(50));
  EXPECT_EQ(c->stage, Stage::browserPending);
  // One second past the last deadline of 50, so the next poll has to end the confirmation as
  // expired.
  clock = clock.addSecs(51);
  waitFor(c->poll());
  EXPECT_EQ(c->stage, Stage::failed);
  EXPECT_EQ(c->error, "confirmation_expired");
  EXPECT_FALSE(c->pollScheduled());
}

TEST_F(AccountDeletion,
       ASignInDuringTheDeletionKeepsItsSessionAndTheDeletedAccountIsStillForgotten) {
  const QString deleted = newUser("regular");
  const auto deletedToken = MyAPI::accessToken;
  auto c = controller();
  waitFor(c->load());
  // The server deletes, but its answer is late; meanwhile another account signs in.
  backend().fault({{"route", "POST /account/delete"}, {"mode", "stall"}, {"delay_ms", 1500}});
  // The task is kept and awaited only after the other sign-in, so that sign-in falls between the
  // deletion request and its delayed answer.
  auto deleting = c->deleteAccount(QString("delete-pass"));
  backend().call("POST", "/_testbed/users",
                 {{"email", "later@example.test"}, {"password", "later-pass"}, {"owner", "5999"}});
  ASSERT_TRUE(waitFor(MyAPI::signIn(MyAPI::beginAuthenticationAttempt(), "later@example.test",
                                    "later-pass"))
                  .isSuccess());
  // This session has to survive. Clearing whatever session is current when the answer arrives
  // would sign out the wrong account.
  const auto later = MyAPI::accessToken;
  waitFor(std::move(deleting));
  EXPECT_EQ(c->stage, Stage::deleted) << c->error.value_or("").toStdString();
  EXPECT_EQ(MyAPI::accessToken, later);
  EXPECT_EQ(secure->values[SessionStore::kAccess], later);
  // The saved list loses the deleted owner and keeps 5999, so the entry has to be removed by
  // owner.
  const Json saved = Json::parse(secure->values[SessionStore::kSaved].toStdString());
  EXPECT_FALSE(saved.contains(deleted.toStdString()));
  EXPECT_TRUE(saved.contains("5999"));
  EXPECT_FALSE(userExists(deleted));
}

TEST(AccountDeletionRecords, StatusAndReceipt) {
  using nlohmann::json;
  // Zero seconds left is valid in a status answer, although a start answer with 0 is refused. In
  // both, 301 is too much.
  EXPECT_EQ(AccountDeletionStatus::fromJson(
                {{"status", "processing"}, {"purpose", "account_delete"}, {"expires_in", 0}},
                "account_delete")
                .expiresIn,
            0);
  // One wrong point each: an unknown status, a purpose other than the one asked for, and a
  // lifetime over the limit.
  for (const json& bad :
       {json{{"status", "done"}, {"purpose", "account_delete"}, {"expires_in", 5}},
        json{{"status", "verified"}, {"purpose", "oauth_identity_enroll"}, {"expires_in", 5}},
        json{{"status", "verified"}, {"purpose", "account_delete"}, {"expires_in", 301}}})
    EXPECT_THROW(AccountDeletionStatus::fromJson(bad, "account_delete"), FormatError) << bad.dump();
  // A receipt needs both the boolean true and the status "deleted". A pending status isn't enough,
  // and neither is the text "true" in place of the boolean.
  EXPECT_TRUE(AccountDeletionReceipt::confirmed(
      {{"status", "success"}, {"data", {{"deleted", true}, {"status", "deleted"}}}}));
  EXPECT_FALSE(AccountDeletionReceipt::confirmed(
      {{"status", "success"}, {"data", {{"deleted", true}, {"status", "pending"}}}}));
  EXPECT_FALSE(AccountDeletionReceipt::confirmed(
      {{"status", "success"}, {"data", {{"deleted", "true"}, {"status", "deleted"}}}}));
}

}  // namespace
}  // namespace tolvan::services
