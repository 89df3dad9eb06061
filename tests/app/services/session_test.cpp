// The session store, the token refresh against a real local HTTPS backend,
// and the account request style.

#include <gtest/gtest.h>

#include <qcoro/qcorotimer.h>
#include <sys/stat.h>
#include <QDir>
#include <QTest>
#include <QFileInfo>
#include <QTemporaryDir>

#include "tests/app/services/support/recorded_events.h"
#include "app/services/api_backoff.h"
#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/authentication_attempt.h"
#include "app/services/client_diagnostics.h"
#include "app/services/my_api.h"
#include "app/services/session_store.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/test_server.h"
#include "tests/app/services/support/test_tokens.h"

namespace tolvan::services {
namespace {

using namespace std::chrono_literals;
using async::waitFor;
using tolvan::testing::ServerReply;
using tolvan::testing::ServerRequest;
using tolvan::testing::TestPki;
using tolvan::testing::TestServer;

using tolvan::testing::jwt;
using tolvan::testing::tokenFor;

// Exercises session keeping in three layers: SessionStore over an in-memory secure store and a
// temporary folder, MyAPI's refresh and account requests against a TestServer whose handler each
// test may replace, and token, scope and cookie parsing without a server. MyAPI holds the live
// session in static members (tokens, account revision, generation), so tests share that state:
// RefreshTest swaps it through ApiBaseOverride, and the plain tests call resetForTesting. Calls
// return tasks that waitFor runs to their end. Timed tests depend on short timers firing before a
// longer server or store delay.
struct StoreFixture {
  QTemporaryDir dir;
  std::shared_ptr<sys::MemorySecureStore> secure = std::make_shared<sys::MemorySecureStore>();
  // The folder does not exist at first, so the store has to create it; tests that plant a session
  // file call mkpath themselves.
  QString folder() const { return dir.path() + "/support"; }
  // Each call returns a store with no memory of earlier ones but over the same secure values and
  // folder. Reading through a second make() therefore shows what a new process would find.
  std::unique_ptr<SessionStore> make() {
    return std::make_unique<SessionStore>(secure,
                                          [f = folder()]() -> std::optional<QString> { return f; });
  }
};

TEST(SessionStore, CommitGoesToTheSecureStoreAndFallsBackToAPrivateFile) {
  StoreFixture fx;
  auto store = fx.make();
  int committed = 0;
  nlohmann::ordered_json entry = {{"email", "a@x"}, {"access", "A1"}, {"refresh", "R1"}};
  EXPECT_TRUE(waitFor(store->commitSession(
      "A1", QString("o1"), entry, [] { return true; }, [&] { ++committed; }, QString("R1"))));
  EXPECT_EQ(committed, 1);
  EXPECT_EQ(fx.secure->values["access_token"], "A1");
  EXPECT_EQ(fx.secure->values["refresh_token"], "R1");
  // The saved sessions are one JSON text keyed by owner, so the search includes the quotes to hit
  // the key and not a stray o1.
  EXPECT_TRUE(fx.secure->values["saved_account_sessions"].contains("\"o1\""));
  EXPECT_FALSE(QFileInfo::exists(fx.folder() + "/session.json"));

  // A secure store that does not keep its writes: file mode, a private file, written whole.
  fx.secure->dropWrites = true;
  // The values of the first commit have to go: a leftover A1 would win over the file on reading,
  // fail the verification and roll this commit back.
  fx.secure->values.clear();
  auto fallback = fx.make();
  EXPECT_TRUE(waitFor(fallback->commitSession(
      "A2", std::nullopt, std::nullopt, [] { return true; }, [] {}, QString("R2="))));
  EXPECT_TRUE(fallback->fileMode());
  const QFileInfo file(fx.folder() + "/session.json");
  ASSERT_TRUE(file.exists());
  // st_mode also carries the file type, so the mask keeps just the permission bits before the
  // comparison with 0600 and 0700.
  auto mode = [](const QString& path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(file.filePath()), 0600u);
  EXPECT_EQ(mode(fx.folder()), 0700u);
  QFile f(file.filePath());
  f.open(QIODevice::ReadOnly);
  // Compares the exact text: compact JSON, and no saved_account_sessions member because this
  // commit was given neither an owner nor an entry.
  EXPECT_EQ(f.readAll(), R"({"access_token":"A2","refresh_token":"R2="})");
  EXPECT_EQ(waitFor(fx.make()->read("refresh_token")), "R2=");

  // Removing the last members deletes the file.
  waitFor(fallback->deleteMatching(
      {{"access_token", QString("A2")}, {"refresh_token", QString("R2=")}}));
  EXPECT_FALSE(QFileInfo::exists(file.filePath()));
  // Asks a fresh store, so the answer cannot come from anything the fallback store still
  // remembers.
  EXPECT_EQ(waitFor(fx.make()->read("access_token")), std::nullopt);
}

// The guard answers true seven times and false from the eighth check on. That point has to lie
// after the access token is written and before the commit callback; if it came before the write,
// the test would still pass but no longer exercise putting OLD back. Keep this in mind when
// changing how often commitSession checks.
TEST(SessionStore, StaleCommitPutsBackWhatItWrote) {
  StoreFixture fx;
  fx.secure->values["access_token"] = "OLD";
  auto store = fx.make();
  int checks = 0;
  // Turns stale after a few checks, once the access token was written.
  auto guard = [&] { return ++checks < 8; };
  EXPECT_FALSE(waitFor(store->commitSession(
      "NEW", std::nullopt, std::nullopt, guard, [] { FAIL(); }, QString("R"))));
  EXPECT_EQ(fx.secure->values["access_token"], "OLD");
  // count() looks the key up without creating it, which operator[] would do.
  EXPECT_EQ(fx.secure->values.count("refresh_token"), 0u);
}

TEST(SessionStore, MatchingDeleteLeavesANewerSessionAlone) {
  StoreFixture fx;
  // The caller expects OLD but the store holds NEWER, so this key has to survive even though the
  // refresh token named beside it does match.
  fx.secure->values["access_token"] = "NEWER";
  fx.secure->values["refresh_token"] = "R";
  waitFor(fx.make()->deleteMatching(
      {{"access_token", QString("OLD")}, {"refresh_token", QString("R")}}));
  EXPECT_EQ(fx.secure->values["access_token"], "NEWER");
}

TEST(SessionStore, VerificationMismatchRollsTheWholeCommitBack) {
  // In file mode a key that still has an older value in the secure store
  // fails the verification: a new process would read that older value.
  StoreFixture fx;
  fx.secure->values["access_token"] = "OLD";
  fx.secure->dropWrites = true;
  auto store = fx.make();
  bool committed = false;
  // The commit writes NEW to the file, yet a read still yields the secure store's OLD. The two
  // disagree, so the result is false and the callback does not run.
  EXPECT_FALSE(waitFor(store->commitSession(
      "NEW", QString("o1"), nlohmann::ordered_json{{"access", "NEW"}}, [] { return true; },
      [&] { committed = true; }, QString("R"))));
  EXPECT_FALSE(committed) << "the live tokens are not touched";
  EXPECT_FALSE(store->fileMode()) << "the rollback restores the mode the commit started with";
  EXPECT_FALSE(QFileInfo::exists(fx.folder() + "/session.json"))
      << "the file is back to its snapshot (none)";
  // Both reads go through new stores: the old access token is still there, and no trace of R is
  // left in either place.
  EXPECT_EQ(waitFor(fx.make()->read("access_token")), "OLD");
  EXPECT_EQ(waitFor(fx.make()->read("refresh_token")), std::nullopt);
}

TEST(SessionStore, RollbackThatCannotBeConfirmedFailsTheCommit) {
  StoreFixture fx;
  fx.secure->values["access_token"] = "OLD";
  auto store = fx.make();
  // Turns stale once the access token was written, and the secure store stops taking writes.
  auto guard = [&] {
    // Watching the stored value instead of counting checks ties the stale moment to the write
    // itself. Setting failWrites in the same step means OLD can no longer be put back.
    if (fx.secure->values["access_token"] != "NEW") return true;
    fx.secure->failWrites = true;
    return false;
  };
  // Two failures are told apart: false means the commit went stale and the old values are back,
  // while an exception means nobody can say what the store now holds.
  try {
    waitFor(store->commitSession(
        "NEW", std::nullopt, std::nullopt, guard, [] { FAIL(); }, QString("R")));
    FAIL() << "an unconfirmed rollback must not look like a plain stale commit";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "session_store_rollback_unconfirmed");
  }
}

TEST(SessionStore, MutationsRunOneAfterAnotherAndAFailureDoesNotBlockTheNext) {
  StoreFixture fx;
  fx.secure->values["access_token"] = "A";
  fx.secure->values["refresh_token"] = "R";
  auto store = fx.make();
  fx.secure->failWrites = true;  // the matching delete cannot be confirmed
  // Both mutations are started before either is awaited, so the second has to get through although
  // the one ahead of it ends in an exception.
  auto failing =
      store->deleteMatching({{"access_token", QString("A")}, {"refresh_token", QString("R")}});
  auto remember =
      store->rememberSession("o2", nlohmann::ordered_json{{"access", "B"}}, [] { return true; });
  try {
    waitFor(std::move(failing));
    FAIL();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "session_store_cleanup_unconfirmed");
  }
  // Writes work again before the second task is awaited; its result is then read through a new
  // store.
  fx.secure->failWrites = false;
  waitFor(std::move(remember));
  const auto saved = waitFor(fx.make()->read("saved_account_sessions"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(nlohmann::json::parse(saved->toStdString())["o2"]["access"], "B");
}

TEST(SessionStore, AVerifiedSecureWriteRetiresTheFileCopy) {
  StoreFixture fx;
  QDir().mkpath(fx.folder());
  QFile f(fx.folder() + "/session.json");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // The file holds both members that the commit below replaces. Were only one of them moved, the
  // other would keep the file in place.
  f.write(R"({"access_token":"OLD","refresh_token":"OLD-R"})");
  f.close();
  auto store = fx.make();
  EXPECT_EQ(waitFor(store->read("access_token")), "OLD")
      << "an earlier run's fallback is still read";
  EXPECT_TRUE(waitFor(store->commitSession(
      "NEW", std::nullopt, std::nullopt, [] { return true; }, [] {}, QString("R"))));
  EXPECT_EQ(fx.secure->values["access_token"], "NEW");
  EXPECT_FALSE(QFileInfo::exists(f.fileName()))
      << "both members moved to the secure store: the file is gone";
  // With the file gone, this value can only come from the secure store.
  EXPECT_EQ(waitFor(fx.make()->read("refresh_token")), "R");
}

TEST(SessionStore, FileReadsKeepOnlyTextMembers) {
  StoreFixture fx;
  QDir().mkpath(fx.folder());
  QFile f(fx.folder() + "/session.json");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // One member of each kind: a number, a usable text and an empty text. A bad member must not
  // spoil the good one next to it.
  f.write(R"({"access_token": 12, "refresh_token": "R", "saved_account_sessions": ""})");
  f.close();
  auto store = fx.make();
  EXPECT_EQ(waitFor(store->read("access_token")), std::nullopt) << "a number reads as absent";
  EXPECT_EQ(waitFor(store->read("refresh_token")), "R");
  EXPECT_EQ(waitFor(store->read("saved_account_sessions")), std::nullopt) << "empty text is absent";
  // Until here the secure store answered that it had no value; now the read itself fails, and the
  // file has to serve in both cases.
  fx.secure->failReads = true;
  EXPECT_EQ(waitFor(store->read("refresh_token")), "R")
      << "a failed secure read falls back to the file";
  EXPECT_FALSE(store->fileMode()) << "and does not set file mode";
}

// Two sides are kept apart here: liveToken is what the server accepts, MyAPI::accessToken is what
// the client sends. Tests let them differ to provoke a 401 and compare them again once a refresh
// should have brought them together.
class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the client speaks HTTPS to the local server and has to accept its test
    // certificate from the first request on.
    TestPki::instance().trustInDefaultConfiguration();
    // The override gets a store made from fx, so what MyAPI saves can be checked in fx.secure.
    api.emplace(QStringList{server.base() + "/api"}, fx.make());
    server.handler = [this](const ServerRequest& r) { return handle(r); };
  }
  // Ends the override while the server and the temporary folder it points to still exist.
  void TearDown() override { api.reset(); }

  // The default backend. A refresh request is counted, even one that is refused, and then issues a
  // new token; other paths answer 401 unless the bearer token equals liveToken.
  ServerReply handle(const ServerRequest& r) {
    if (r.path == "/api/refresh-token") {
      ++refreshes;
      lastCookie = r.header("Cookie");
      if (refreshStatus != 200) return ServerReply::json(refreshStatus, {{"status", "error"}});
      // The serial makes each token distinct: signIn uses 0 and 1, the first refresh issues 101,
      // the second 102. The change takes effect when the request arrives, so the previous token is
      // refused while the reply is still on its way.
      liveToken = tokenFor("owner-1", 100 + refreshes);
      ServerReply reply = ServerReply::json(
          200, {{"status", "success"}, {"data", {{"access_token", liveToken.toStdString()}}}});
      // The delay keeps a refresh in flight long enough for a second caller to join it or for a
      // guard to turn false.
      reply.delayMs = 100;
      // The value holds '=' characters of its own, so a parser that splits at each one would cut
      // it short.
      return reply.with("Set-Cookie", "refresh_token=rot/ated==; Path=/; HttpOnly");
    }
    if (r.header("Authorization") != "Bearer " + liveToken)
      return ServerReply::json(401, {{"status", "error"}});
    return ServerReply::json(200, {{"status", "success"}, {"data", {{"ok", true}}}});
  }

  // Sets only the live members and writes nothing to the store, so tests can take a store that is
  // still empty as proof that nothing was saved. The client holds serial 0 while the server
  // expects serial 1, hence a plain request gets a 401 until a refresh.
  void signIn() {
    liveToken = tokenFor("owner-1", 1);
    MyAPI::accessToken = tokenFor("owner-1", 0);  // already outdated on the server
    MyAPI::currentRefreshToken = "first";
  }

  StoreFixture fx;
  TestServer server;
  // Optional because it is built in SetUp, after the certificate is trusted, and ended in
  // TearDown.
  std::optional<tolvan::testing::ApiBaseOverride> api;
  QString liveToken;
  int refreshes = 0;
  // Any value other than 200 makes handle() refuse the refresh with that status, leaving liveToken
  // as it was.
  int refreshStatus = 200;
  QString lastCookie;
};

TEST_F(RefreshTest, ConcurrentUnauthorisedRequestsShareOneRefreshAndRepeatOnce) {
  signIn();
  auto scope = MyAPI::captureAccountRequestScope();
  AccountRequestArgs args;
  // Both requests leave with the serial 0 token and are answered 401. One refresh yields serial
  // 101, and each request is then repeated with it, which is why both end with ok.
  auto first = MyAPI::callerAccountRequest(ApiEndpoint::current() + "/account/info", scope, args);
  auto second = MyAPI::callerAccountRequest(ApiEndpoint::current() + "/account/info", scope, args);
  EXPECT_EQ(waitFor(std::move(first)).data["data"]["ok"], true);
  EXPECT_EQ(waitFor(std::move(second)).data["data"]["ok"], true);
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(lastCookie, "refresh_token=first");
  EXPECT_EQ(MyAPI::accessToken, liveToken);
  EXPECT_EQ(MyAPI::currentRefreshToken, "rot/ated==") << "split at the first '='";
  EXPECT_EQ(fx.secure->values["refresh_token"], "rot/ated==");
  EXPECT_TRUE(scope->isCurrent()) << "a refresh keeps the account";
  const auto& req = server.requests;
  // Keeps the index of the last match; as one refresh was counted above, that is the only one.
  int refreshIndex = -1;
  for (int i = 0; i < req.size(); ++i)
    if (req[i].path == "/api/refresh-token") refreshIndex = i;
  ASSERT_GE(refreshIndex, 0);
  EXPECT_EQ(req[refreshIndex].method, "POST");
  // Only the scheme is checked here. The next test's server reads the owner out of this header, so
  // the refresh has to send the access token although it is outdated.
  EXPECT_TRUE(req[refreshIndex].header("Authorization").startsWith("Bearer "));
}

TEST_F(RefreshTest, EveryRefreshSendsItsOwnAccountsCookieAndNoOtherRequestCarriesOne) {
  // The server rotates each account's refresh token and checks every cookie it receives.
  std::map<QString, QString> issued = {{"owner-1", "r1-0"}, {"owner-2", "r2-0"}};
  int rotations = 0;
  // The handler runs inside the event loop, so it collects mismatches here and the test reports
  // them together at the end.
  QStringList wrong;
  server.handler = [&](const ServerRequest& r) {
    const QString cookie = r.header("Cookie");
    if (r.path != "/api/refresh-token") {
      if (r.headerCount("Cookie") != 0) wrong << r.path + " carried " + cookie;
      return ServerReply::json(200, {{"status", "success"}});
    }
    // mid(7) drops the seven characters of "Bearer " and leaves the token, whose owner selects the
    // expected cookie.
    const QString owner = MyAPI::accessTokenOwner(r.header("Authorization").mid(7));
    // Requires exactly one cookie with this owner's latest value, so a value from before a
    // rotation fails just like the other account's.
    if (r.headerCount("Cookie") != 1 || cookie != "refresh_token=" + issued[owner]) {
      wrong << owner + " refreshed with " + cookie;
      return ServerReply::json(401, {{"status", "error"}});
    }
    // The counter runs across both accounts: owner-1 gets rotated-1 and rotated-2, owner-2 gets
    // rotated-3 and rotated-4, and owner-1 gets rotated-5 after the switch back.
    issued[owner] = QStringLiteral("%1-rotated-%2").arg(owner).arg(++rotations);
    return ServerReply::json(
               200, {{"status", "success"},
                     {"data",
                      {{"access_token", tokenFor(owner.toStdString(), rotations).toStdString()}}}})
        .with("Set-Cookie", "refresh_token=" + issued[owner] + "; Path=/; HttpOnly");
  };
  // Swaps the session by hand. The revision has to move with the tokens, since it is what marks
  // work begun for the previous account as superseded.
  auto use = [](const QString& access, const QString& refresh) {
    MyAPI::accessToken = access;
    MyAPI::currentRefreshToken = refresh;
    MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  };
  // The second round is the telling one: it succeeds only if the cookie from the first reply was
  // taken over. A failed ASSERT leaves just this lambda, not the test; the rotation count at the
  // end would then be off.
  auto refreshTwice = [] {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(waitFor(MyAPI::refreshToken())->isSuccess()) << i;
  };
  use(tokenFor("owner-1", 0), "r1-0");
  refreshTwice();
  // Taken after two rotations, so the saved refresh token is owner-1-rotated-2, the value the
  // server still expects on the way back.
  const QString savedAccess = *MyAPI::accessToken;
  const QString savedRefresh = *MyAPI::currentRefreshToken;
  use(tokenFor("owner-2", 0), "r2-0");  // an account switch
  refreshTwice();
  EXPECT_EQ(MyAPI::currentRefreshToken, issued["owner-2"]);
  use(savedAccess, savedRefresh);  // and back: the saved session still refreshes
  ASSERT_TRUE(waitFor(MyAPI::refreshToken())->isSuccess());
  // Signed out, a guest request carries no cookie at all.
  MyAPI::accessToken.reset();
  MyAPI::currentRefreshToken.reset();
  MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  waitFor(MyAPI::client().get(ApiEndpoint::current() + "/packages/full-list", MyAPI::options()));
  // Two refreshes for owner-1, two for owner-2 and one after switching back.
  EXPECT_EQ(rotations, 5);
  EXPECT_TRUE(wrong.isEmpty()) << wrong.join("; ").toStdString();
}

TEST_F(RefreshTest, ForbiddenRefreshEndsTheSession) {
  signIn();
  // A refusal by the server ends the session: the token is dropped and the revision moves by
  // exactly one. An unusable answer, tested further down, leaves the token alone.
  refreshStatus = 403;
  const int revision = MyAPI::accountRevision().value();
  RefreshResult r = waitFor(MyAPI::refreshToken());
  EXPECT_EQ(r->message, "session_expired_sign_in_again");
  EXPECT_EQ(MyAPI::outcomeOf(r), RefreshOutcome::sessionEnded);
  EXPECT_FALSE(MyAPI::accessToken);
  EXPECT_EQ(MyAPI::accountRevision().value(), revision + 1);
}

TEST_F(RefreshTest, StaleAccountRequestIsSuperseded) {
  // The client's token is the live one and stays the same throughout, so the change of revision
  // alone has to make the request stale.
  liveToken = tokenFor("owner-1", 1);
  MyAPI::accessToken = liveToken;
  auto scope = MyAPI::captureAccountRequestScope();
  server.handler = [](const ServerRequest&) {
    ServerReply r = ServerReply::json(200, {{"status", "success"}});
    r.delayMs = 200;
    return r;
  };
  auto pending = MyAPI::callerAccountRequest(ApiEndpoint::current() + "/x", scope, {});
  // Fires at 50 ms, after the request was started and well before the reply due at 200 ms.
  QTimer::singleShot(
      50ms, [] { MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1); });
  try {
    waitFor(std::move(pending));
    FAIL();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "Account request superseded");
  }
  // The shared client itself drops a stale reply.
  auto stale = MyAPI::options();
  // This guard is false from the start. At this level the caller gets an HttpError of kind cancel,
  // not the StateError that callerAccountRequest throws.
  stale->extra.set(extras::accountOwnerGuard, Guard([] { return false; }));
  try {
    waitFor(MyAPI::client().get(ApiEndpoint::current() + "/y", stale));
    FAIL();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::cancel);
    EXPECT_EQ(e.message(), "account_request_superseded");
  }
}

TEST_F(RefreshTest, FreshnessHelpersRefreshOnlyNearExpiry) {
  // 90 s lies between the two margins, so the same token is fresh enough for ensureFreshToken and
  // due for keepTokenFresh.
  liveToken = tokenFor("owner-1", 1, 90);  // expires in 90 s
  MyAPI::accessToken = liveToken;
  MyAPI::currentRefreshToken = "first";
  waitFor(MyAPI::ensureFreshToken());
  EXPECT_EQ(refreshes, 0) << "90 s left is beyond the 60 s margin before a request";

  waitFor(MyAPI::keepTokenFresh());
  EXPECT_EQ(refreshes, 1) << "but within the 120 s margin of the background refresh";
  EXPECT_EQ(MyAPI::accessToken, liveToken);

  // The new token expires in an hour: nothing more to do, whatever the pace.
  MyAPI::lastKeepFreshAt.reset();
  waitFor(MyAPI::keepTokenFresh());
  EXPECT_EQ(refreshes, 1);

  // At most once per 30 s, in either direction of the clock.
  MyAPI::accessToken = tokenFor("owner-1", 2, 100);
  const QDateTime start = QDateTime::currentDateTimeUtc();
  // The token has 100 s left and is thus due, so only the pace can hold the refresh back. The
  // distance counts without its sign: 20 s ahead is less than 30 s away, as happens when the clock
  // is set back.
  MyAPI::lastKeepFreshAt = start.addSecs(20);
  waitFor(MyAPI::keepTokenFresh());
  EXPECT_EQ(refreshes, 1) << "the last start lies 20 s ahead";
  // 31 s is past the pace limit, which leaves the backoff as the one reason for the next call to
  // do nothing.
  MyAPI::lastKeepFreshAt = start.addSecs(-31);
  ApiBackoff& backoff = ApiBackoff::instance();
  const http::HttpError refused(http::ErrorKind::connectionError, "refused", nullptr,
                                http::SocketCause{"refused", 111});
  backoff.observe(&refused);
  // Makes sure the backoff really holds after one refused connection; otherwise the check below
  // would prove nothing about it.
  ASSERT_FALSE(backoff.allow());
  waitFor(MyAPI::keepTokenFresh());
  EXPECT_EQ(refreshes, 1) << "not while the network backoff holds";
  backoff.observe(nullptr);
  // Follows directly on the call that the backoff stopped. That call must not have moved
  // lastKeepFreshAt, or the 30 s pace would block this one too.
  waitFor(MyAPI::keepTokenFresh());
  EXPECT_EQ(refreshes, 2);

  // Before a request: within 60 s of expiry the refresh runs first.
  MyAPI::accessToken = tokenFor("owner-1", 3, 30);
  // 30 s left is inside the 60 s margin. The background refresh ran a moment ago, so this also
  // shows that its pace does not apply before a request.
  waitFor(MyAPI::ensureFreshToken());
  EXPECT_EQ(refreshes, 3);
  EXPECT_EQ(MyAPI::accessToken, liveToken);

  // A token without a readable expiry never triggers either.
  MyAPI::accessToken = jwt({{"client_id", "owner-1"}});
  // Clears the pace so that the missing expiry is the only thing that can prevent a refresh.
  MyAPI::lastKeepFreshAt.reset();
  waitFor(MyAPI::ensureFreshToken());
  waitFor(MyAPI::keepTokenFresh());
  EXPECT_EQ(refreshes, 3);

  // With a guard that is already false, the helper throws instead of returning, so the caller
  // cannot go on to send its request.
  auto stale = std::make_shared<const Guard>([] { return false; });
  try {
    waitFor(MyAPI::ensureFreshToken(stale));
    FAIL();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "Account request superseded");
  }
}

TEST_F(RefreshTest, ARequestEndedByATestsResetReachesNoLaterBackOff) {
  // A reset between tests ends the client's requests in flight; their
  // failures come later, inside the next test.
  server.handler = [](const ServerRequest&) { return ServerReply::stall(); };
  ApiBackoff& backoff = ApiBackoff::instance();
  backoff.reset({});
  bool ended = false;
  // The closure has a name and outlives the detached coroutine, which reaches its captures through
  // it after each suspension. ended is set on success and on error alike.
  const auto request = [&]() -> async::Task<> {
    try {
      co_await MyAPI::client().get(ApiEndpoint::current() + "/account/info");
    } catch (const std::exception&) {
    }
    ended = true;
  };
  async::detach(request());
  // Waits until the server has seen the request; a reset before that would not hit one in flight.
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests.size() == 1; }, 30'000));
  MyAPI::resetForTesting();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, 30'000));
  // Checked only after the request has ended, so its failure has had the chance to reach the
  // backoff and must not have counted.
  EXPECT_EQ(backoff.failureStep(), 0);
  EXPECT_TRUE(backoff.allow());
}

TEST_F(RefreshTest, RefreshCallsWithoutAGuardShareOneFlightAndResult) {
  signIn();
  auto first = MyAPI::refreshToken();
  // Called before the first is awaited, so it joins the refresh in flight instead of sending a
  // second request.
  auto second = MyAPI::refreshToken();
  RefreshResult a = waitFor(std::move(first));
  RefreshResult b = waitFor(std::move(second));
  EXPECT_EQ(a, b) << "the same result object";
  EXPECT_TRUE(a->isSuccess());
  EXPECT_EQ(MyAPI::outcomeOf(a), RefreshOutcome::refreshed);
  EXPECT_EQ(refreshes, 1);
}

TEST_F(RefreshTest, CallerThatGivesUpStillGetsTheTokensAdopted) {
  signIn();
  bool current = true;
  auto guard = std::make_shared<const Guard>([&] { return current; });
  auto pending = MyAPI::refreshToken(guard);
  QTimer::singleShot(30ms, [&] { current = false; });  // the reply comes after 100 ms
  RefreshResult r = waitFor(std::move(pending));
  // The caller and the session get different answers: the message tells this caller to give up,
  // while the outcome says refreshed because the server did rotate the tokens. Dropping them would
  // leave the client with a refresh token that has been replaced.
  EXPECT_FALSE(r->isSuccess());
  EXPECT_EQ(r->message, "unauthorized_please_try_again");
  EXPECT_EQ(MyAPI::outcomeOf(r), RefreshOutcome::refreshed);
  EXPECT_EQ(MyAPI::accessToken, liveToken) << "the session it ran for is still live";
  EXPECT_EQ(fx.secure->values["access_token"], liveToken);
}

TEST_F(RefreshTest, RefreshOfAnotherOwnerIsRefusedAndAnHtmlPageIsUnreachable) {
  signIn();
  const QString before = *MyAPI::accessToken;
  server.handler = [](const ServerRequest&) {
    // A well-formed success in which only the owner differs, so the owner check alone has to
    // refuse it.
    return ServerReply::json(200,
                             {{"status", "success"},
                              {"data", {{"access_token", tokenFor("intruder", 1).toStdString()}}}});
  };
  RefreshResult r = waitFor(MyAPI::refreshToken());
  EXPECT_EQ(r->message, "unauthorized_please_try_again");
  EXPECT_EQ(MyAPI::accessToken, before);
  EXPECT_TRUE(fx.secure->values.empty()) << "nothing stored";

  server.handler = [](const ServerRequest&) {
    // The status is 200, so success cannot be judged by it. A page instead of JSON says nothing
    // about the session, which therefore stays.
    return ServerReply::text(200, "<html>captive portal</html>");
  };
  r = waitFor(MyAPI::refreshToken());
  EXPECT_EQ(MyAPI::outcomeOf(r), RefreshOutcome::unreachable);
  EXPECT_EQ(r->message, "unexpected_error");
  EXPECT_EQ(MyAPI::accessToken, before);
}

TEST_F(RefreshTest, UnauthorisedAfterARotationRetriesWithoutASecondRefresh) {
  signIn();
  // Serial 0, the token the late request was sent with; after the refresh the client holds serial
  // 101.
  const QString old = *MyAPI::accessToken;
  ASSERT_TRUE(waitFor(MyAPI::refreshToken())->isSuccess());
  ASSERT_EQ(refreshes, 1);
  auto sent = std::make_shared<http::RequestOptions>();
  sent->headers.set("Authorization", "Bearer " + old);
  // The header of the failed request names a token other than the current one, so the 401 is
  // already explained and a repeat with the current token is enough. The call takes a bare
  // pointer, so sent has to live until waitFor returns.
  RefreshResult r = waitFor(MyAPI::refreshAfter401(sent.get(), nullptr));
  EXPECT_TRUE(r->isSuccess());
  EXPECT_EQ(refreshes, 1) << "the rotation is taken over";
}

TEST_F(RefreshTest, RestoreAdoptsTheStoredSessionOnce) {
  // These values are no JWTs: a restore takes the stored text as it is, without needing an owner
  // or an expiry.
  fx.secure->values["access_token"] = "stored-access";
  fx.secure->values["refresh_token"] = "stored-refresh";
  const int revision = MyAPI::accountRevision().value();
  waitFor(MyAPI::restoreSession());
  EXPECT_EQ(MyAPI::accessToken, "stored-access");
  EXPECT_EQ(MyAPI::currentRefreshToken, "stored-refresh");
  EXPECT_EQ(MyAPI::accountRevision().value(), revision + 1);
  EXPECT_EQ(MyAPI::restoredSessionRevision, revision + 1);
  waitFor(MyAPI::restoreSession());
  EXPECT_EQ(MyAPI::accountRevision().value(), revision + 1) << "a held token is not restored over";
}

// A secure store whose reads take a while, so that other steps run meanwhile.
class SlowSecureStore : public sys::MemorySecureStore {
 public:
  async::Task<std::optional<QString>> read(const QString& keyRef) override {
    // Copies the key before the first suspension, because the caller's string behind the reference
    // may be gone when the coroutine resumes.
    const QString key = keyRef;
    co_await QCoro::sleepFor(100ms);
    co_return co_await MemorySecureStore::read(key);
  }
};

TEST(SessionRestore, DropsWhatItReadWhenASignInCompletesMeanwhile) {
  MyAPI::resetForTesting();
  QTemporaryDir dir;
  auto slow = std::make_shared<SlowSecureStore>();
  slow->values["access_token"] = "stored-access";
  MyAPI::setSessionStoreForTesting(std::make_unique<SessionStore>(
      slow, [p = dir.path()]() -> std::optional<QString> { return p; }));
  auto restoring = MyAPI::restoreSession();
  // Falls at 30 ms, while the store's first read is still asleep for 100 ms.
  QTimer::singleShot(30ms, [] {  // a sign-in adopts its tokens
    MyAPI::accessToken = "signed-in";
    MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  });
  // Read after the restore has started but before the event loop has run the timer, so the sign-in
  // accounts for the one step expected below.
  const int revision = MyAPI::accountRevision().value();
  waitFor(std::move(restoring));
  EXPECT_EQ(MyAPI::accessToken, "signed-in");
  EXPECT_EQ(MyAPI::accountRevision().value(), revision + 1)
      << "only the sign-in moved the revision";
  EXPECT_FALSE(MyAPI::restoredSessionRevision);
  // Lets go of the store while the temporary folder it was given still exists.
  MyAPI::setSessionStoreForTesting(nullptr);
  MyAPI::resetForTesting();
}

// A Qt message handler is a plain function and cannot capture, so the target is passed through
// this pointer; null means that messages are dropped.
std::vector<QString>* capturedLog = nullptr;
void captureLog(QtMsgType, const QMessageLogContext&, const QString& text) {
  if (capturedLog) capturedLog->push_back(text);
}

TEST_F(RefreshTest, NoTokenReachesTheLogOrTheDiagnostics) {
  std::vector<QString> log;
  capturedLog = &log;
  const QtMessageHandler previous = qInstallMessageHandler(captureLog);
  ClientDiagnostics::clearForTesting();
  ::tolvan::testing::clearRecordedEvents();
  signIn();
  const QString firstAccess = *MyAPI::accessToken;
  fx.secure->dropWrites = true;  // the file fallback logs its warnings too
  auto scope = MyAPI::captureAccountRequestScope();
  // Runs through a 401, a refresh saved by way of the file fallback, and the repeat. The 403 that
  // follows adds the messages of a session that ends.
  waitFor(MyAPI::callerAccountRequest(ApiEndpoint::current() + "/account/info", scope, {}));
  refreshStatus = 403;
  waitFor(MyAPI::refreshToken());
  // The handler is put back before the pointer is cleared, and both happen before log goes out of
  // scope, so no later message can reach it.
  qInstallMessageHandler(previous);
  capturedLog = nullptr;

  // With nothing recorded, the loops below would pass without checking anything.
  ASSERT_FALSE(log.empty());
  ASSERT_FALSE(::tolvan::testing::recordedEvents().empty());
  // Covers the outdated access token, the one issued by the refresh, the rotated refresh token and
  // the cookie as it was sent.
  const QStringList secrets = {firstAccess, liveToken, "rot/ated==", "refresh_token=first"};
  for (const QString& line : log)
    for (const QString& secret : secrets) EXPECT_FALSE(line.contains(secret)) << line.toStdString();
  for (const auto& event : ::tolvan::testing::recordedEvents()) {
    const QString text = QString::fromStdString(event.fields.dump());
    for (const QString& secret : secrets) EXPECT_FALSE(text.contains(secret)) << text.toStdString();
  }
}

TEST(AccountScope, SignedOutScopesAndClaims) {
  MyAPI::resetForTesting();
  auto signedOut = MyAPI::captureAccountRequestScope();
  // The two checks differ when signed out: isCurrent needs an account, while
  // isCurrentNativeSession asks whether the state is still the captured one, and signed out counts
  // as a state.
  EXPECT_FALSE(signedOut->isCurrent());
  EXPECT_TRUE(signedOut->isCurrentNativeSession());
  MyAPI::accessToken = tokenFor("o", 1);
  EXPECT_FALSE(signedOut->isCurrentNativeSession());
  EXPECT_FALSE(
      MyAPI::captureAccountRequestScope(MyAPI::accountRevision().value() - 1)->isCurrent());
  // The owner is read leniently: a fourth part is tolerated and the number 42 becomes text. The
  // expiry below is strict and rejects the same shape.
  EXPECT_EQ(MyAPI::accessTokenOwner(jwt({{"client_id", 42}}) + ".extra"), "42")
      << "four parts still have an owner";
  EXPECT_FALSE(MyAPI::accessTokenExpiry(jwt({{"exp", 10}}) + ".extra"));
  EXPECT_FALSE(MyAPI::accessTokenExpiry(jwt({{"client_id", "x"}})));
  struct Exp {
    nlohmann::json value;
    std::optional<qint64> secs;
  };
  // Fractions are cut toward zero: 1700000000.9 gives 1700000000 and -1.5 gives -1. 9.3e15 still
  // fits a qint64 as seconds, but as milliseconds it is 9.3e18, above the limit of about 9.22e18.
  // The unsigned maximum does not fit even as seconds, and text or null is no number.
  for (const Exp& e : std::vector<Exp>{{1700000000, 1700000000},
                                       {1700000000.9, 1700000000},
                                       {-1.5, -1},
                                       {1e300, std::nullopt},
                                       {-1e300, std::nullopt},
                                       {9.3e15, std::nullopt},
                                       {18446744073709551615ull, std::nullopt},
                                       {"1700000000", std::nullopt},
                                       {nullptr, std::nullopt}}) {
    const auto expiry = MyAPI::accessTokenExpiry(jwt({{"exp", e.value}}));
    EXPECT_EQ(expiry.has_value(), e.secs.has_value()) << e.value.dump();
    if (expiry && e.secs) {
      EXPECT_EQ(expiry->toSecsSinceEpoch(), *e.secs) << e.value.dump();
    }
  }
  MyAPI::resetForTesting();
}

TEST(AccountScope, ScopeAcrossARefreshAndTheSignInAttemptCheck) {
  MyAPI::resetForTesting();
  MyAPI::accessToken = tokenFor("o", 1);
  auto scope = MyAPI::captureAccountRequestScope();
  // The token text differs but its owner is the same and the revision has not moved, so the scope
  // stays valid.
  MyAPI::accessToken = tokenFor("o", 2);  // a refresh of the same account
  EXPECT_TRUE(scope->isCurrent());
  EXPECT_TRUE(scope->isCurrentNativeSession());
  MyAPI::accessToken = jwt({{"n", 1}});  // no readable owner
  auto anonymous = MyAPI::captureAccountRequestScope();
  MyAPI::accessToken = jwt({{"n", 2}});
  EXPECT_FALSE(anonymous->isCurrent()) << "without an owner only the same token counts";
  EXPECT_FALSE(anonymous->isCurrentNativeSession());

  // Records the generation, the revision and the token at the start; the attempt counts as current
  // while all three are unchanged and it has not been cancelled.
  AuthenticationAttempt attempt{MyAPI::authGeneration, MyAPI::accountRevision().value(),
                                MyAPI::accessToken};
  EXPECT_TRUE(attempt.isCurrent());
  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  for (const Change& c : std::vector<Change>{
           {"cancelled", [&] { attempt.cancelled = true; }},
           {"generation", [] { ++MyAPI::authGeneration; }},
           {"revision",
            [] { MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1); }},
           {"token", [] { MyAPI::accessToken = tokenFor("o", 3); }}}) {
    // Earlier rows leave their changes behind, so each row starts from a new snapshot. Assigning
    // it to attempt matters because the first row changes that very object. Each change is thus
    // shown to be enough on its own.
    AuthenticationAttempt fresh{MyAPI::authGeneration, MyAPI::accountRevision().value(),
                                MyAPI::accessToken};
    attempt = fresh;
    c.apply();
    EXPECT_FALSE(attempt.isCurrent()) << c.what;
  }
  MyAPI::resetForTesting();
}

TEST(RefreshCookie, TokenAloneFromSetCookie) {
  http::Response r;
  r.headers.add("Set-Cookie", "refresh_token=; Max-Age=0");
  EXPECT_EQ(MyAPI::extractRefreshToken(r), std::nullopt) << "an empty value is no token";
  r.headers.add("Set-Cookie", "other=1");
  // Headers accumulate, so the empty cookie and the unrelated one still come first and have to be
  // passed over. The value ends at the semicolon, which keeps the trailing '=' of abc=.
  r.headers.add("Set-Cookie", "refresh_token=abc=; Path=/; Secure");
  EXPECT_EQ(MyAPI::extractRefreshToken(r), "abc=");
  // A token in the body wins over the one still present in the headers.
  r.data = {{"data", {{"refresh_token", "body"}}}};
  EXPECT_EQ(MyAPI::extractRefreshToken(r), "body");
}

}  // namespace
}  // namespace tolvan::services
