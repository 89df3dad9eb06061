// Saved accounts and the switch between them, and the account's signed-in
// sessions, against the testbed backend program: which account is in force
// afterwards, what stays saved, what the tunnel stop reports and how the
// session requests meet refusals.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/services/client_diagnostics.h"
#include "app/services/my_api.h"
#include "app/services/orvix_identity_store.h"
#include "app/services/orvix_profile_cache.h"
#include "app/services/service_configuration_cache.h"
#include "app/services/session_store.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "platform/channels/channel_errors.h"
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

// A task that never ends, for a tunnel that never answers.
template <typename T>
async::Task<T> never() {
  // Nothing completes this completer, so the awaiting coroutine stays suspended for good. Use it
  // only where the code under test has a time limit of its own.
  auto pending = async::Completer<T>::create();
  co_return co_await *pending;
}

class SavedAccounts : public ::testing::Test {
 public:
  // The backend and the identity store are set up once for the whole suite, so sessions and
  // identities made by one test are still there for the next. Tests that count them must start
  // from a known state.
  static void SetUpTestSuite() {
    suite_.setUp(
        identities_,
        {{{"email", "second@example.test"}, {"password", "second-pass"}, {"owner", "2002"}}});
  }
  static void TearDownTestSuite() { suite_.tearDown(); }
  void SetUp() override {
    // Each test gets its own secure store and folder, so no saved account carries over, although
    // the backend behind them is shared. The log and the faults are emptied because they belong to
    // that backend.
    api.emplace(QStringList{backend().base()}, std::make_unique<SessionStore>(secure, folder()));
    backend().clearLog();
    backend().clearFaults();
  }
  void TearDown() override {
    // The neighbours hold lambdas that capture a test's locals by reference, so they must be gone
    // before the next test. The time limits are static as well, and a test that shortens them
    // relies on this to put them back.
    MyAPI::accountNeighbours = {};
    MyAPI::accountSwitchStatusTimeout = 3s;
    MyAPI::accountSwitchStopTimeout = 20s;
    backend().clearFaults();
    api.reset();
  }
  std::function<std::optional<QString>()> folder() {
    return [p = dir.path()]() -> std::optional<QString> { return p; };
  }
  static TestbedBackend& backend() { return suite_.backend(); }
  // Every sign-in begins an attempt of its own. An ASSERT in a helper leaves only the helper, so a
  // test goes on after a failed sign-in, with the failure recorded.
  void signIn(QString email, QString password) {
    const auto r = waitFor(MyAPI::signIn(MyAPI::beginAuthenticationAttempt(), email, password));
    ASSERT_TRUE(r.isSuccess()) << r.message->toStdString();
  }
  // The order matters to the callers: 1001 is saved first and 2002, signed in last, is the account
  // in force.
  void signInBoth() {
    signIn("user@example.test", "testbed-pass");
    signIn("second@example.test", "second-pass");
  }
  // The ordered JSON type keeps the keys as they stand in the stored text, which the check on the
  // order of saved accounts relies on.
  Json saved() { return Json::parse(secure->values[SessionStore::kSaved].toStdString()); }
  bool hasIdentity(const QString& owner) {
    return waitFor(orvix::OrvixIdentityStore::readExisting(owner, std::nullopt)).has_value();
  }
  // Counts since the log was last cleared, which SetUp does, so a sign-in within the test is in
  // the log too. The path must match exactly, including an id in it.
  int requestsTo(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& e : backend().log())
      if (e["method"] == method && e["path"] == path) ++n;
    return n;
  }
  // The canned answer serves the given number of matching requests, one by default; after that the
  // backend answers for itself again. Repeats after a refusal are tested this way.
  void fault(const std::string& route, int status, Json body, int times = 1) {
    backend().fault({{"route", route}, {"status", status}, {"body", body}, {"times", times}});
  }

  static inline tolvan::testing::AccountSuite suite_;
  static inline std::shared_ptr<sys::MemorySecureStore> identities_ =
      std::make_shared<sys::MemorySecureStore>();
  QTemporaryDir dir;
  std::shared_ptr<sys::MemorySecureStore> secure = std::make_shared<sys::MemorySecureStore>();
  std::optional<ApiBaseOverride> api;
};

TEST_F(SavedAccounts, TheAccountInUseIsListedAsCurrentAndASwitchPutsTheOtherInForce) {
  signInBoth();
  auto list = waitFor(MyAPI::savedAccounts());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), "1001");
  EXPECT_EQ(list[0].at("email"), "user@example.test");
  EXPECT_EQ(list[0].at("current"), "false");
  EXPECT_EQ(list[1].at("id"), "2002");
  EXPECT_EQ(list[1].at("current"), "true");

  // Loading gives 2002 an identity, so that its disappearance after the switch proves something.
  waitFor(orvix::OrvixIdentityStore::load("2002"));
  ASSERT_TRUE(hasIdentity("2002"));
  std::vector<QString> steps;
  int switchHooks = 0;
  // The hook captures a local by reference and TearDown does not clear it, so the test itself must
  // do so after the switch.
  MyAPI::accountSwitchHook = [&]() -> async::Task<void> {
    ++switchHooks;
    co_return;
  };
  const int before = MyAPI::accountRevision().value();
  waitFor(MyAPI::selectSavedAccount("1001", [&](QString s) { steps.push_back(s); }));
  MyAPI::accountSwitchHook = nullptr;
  EXPECT_EQ(MyAPI::accessTokenOwner(MyAPI::accessToken), "1001");
  EXPECT_EQ(MyAPI::accountRevision().value(), before + 1);
  EXPECT_EQ(switchHooks, 1);
  EXPECT_FALSE(hasIdentity("2002")) << "the left account's core identity is forgotten";
  // The order is part of the check: the account is remembered and the old identity dealt with
  // before the tokens are replaced.
  EXPECT_EQ(steps, (std::vector<QString>{"telemetry", "remember", "read_sessions", "orvix_identity",
                                         "tokens"}));
  // Both stay saved, in the order they were first saved; the switched-to one is in force.
  const Json s = saved();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.begin().key(), "1001");
  // The access token is held in three places, the saved entry, the stored value and memory, and
  // all must agree after a switch.
  EXPECT_EQ(s["1001"]["access"], MyAPI::accessToken->toStdString());
  EXPECT_EQ(secure->values[SessionStore::kAccess], MyAPI::accessToken);
  list = waitFor(MyAPI::savedAccounts());
  EXPECT_EQ(list[0].at("current"), "true");
  EXPECT_EQ(list[1].at("current"), "false");
}

TEST_F(SavedAccounts, AnUnknownIdSaysSignInAgainBeforeAnythingIsForgotten) {
  signIn("user@example.test", "testbed-pass");
  waitFor(orvix::OrvixIdentityStore::load("1001"));
  // A copy, so that the comparison below still has the old token if the refused switch were to
  // replace the live one.
  const auto token = MyAPI::accessToken;
  try {
    waitFor(MyAPI::selectSavedAccount("9999"));
    FAIL() << "no exception";
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "Sign in again");
  }
  EXPECT_EQ(MyAPI::accessToken, token);
  EXPECT_TRUE(hasIdentity("1001"));
  EXPECT_TRUE(saved().contains("1001")) << "the current account was remembered first";
}

TEST_F(SavedAccounts, AddingAnAccountLeavesNoStoredTokensButKeepsEveryEntry) {
  signInBoth();
  std::vector<std::string> forgotten;
  MyAPI::accountNeighbours.forgetDesiredVpn = [&](std::string r) { forgotten.push_back(r); };
  const int before = MyAPI::accountRevision().value();
  waitFor(MyAPI::prepareAdditionalAccount());
  EXPECT_FALSE(MyAPI::accessToken);
  EXPECT_FALSE(MyAPI::currentRefreshToken);
  EXPECT_EQ(MyAPI::accountRevision().value(), before + 1);
  // The tokens in force leave the store as well as memory, while the saved entries keep theirs;
  // that is what makes the way back below possible without a password.
  EXPECT_FALSE(secure->values.count(SessionStore::kAccess));
  EXPECT_FALSE(secure->values.count(SessionStore::kRefresh));
  EXPECT_EQ(saved().size(), 2u);
  EXPECT_EQ(forgotten, std::vector<std::string>{"add_account"});
  // Nobody signed in on the page: back to the account that was current.
  waitFor(MyAPI::selectSavedAccount("2002"));
  EXPECT_EQ(MyAPI::accessTokenOwner(MyAPI::accessToken), "2002");
}

TEST_F(SavedAccounts, ANewerSwitchSupersedesOneStillHandingOverDiagnostics) {
  signInBoth();
  auto release = async::Completer<>::create();
  int handOvers = 0;
  // Only the first hand-over waits; later ones pass at once. The completer is captured by value,
  // but the counter by reference, so the hook is removed before the test ends.
  ClientDiagnostics::handOverDelivery = [&,
                                         release](std::chrono::milliseconds) -> async::Task<void> {
    if (++handOvers == 1) co_await *release;
  };
  auto first = MyAPI::selectSavedAccount("1001");
  // The zero timer can fire only when the event loop runs, which happens in the wait below. By
  // then the second switch has been asked for, so the first one resumes as the older of the two.
  QTimer::singleShot(0, [release] { release->complete(); });
  waitFor(MyAPI::selectSavedAccount("2002"));
  // The superseded switch must still finish, and without an exception, since the wait would pass
  // one on. Though it was held back, it may not put 1001 in force.
  waitFor(std::move(first));
  ClientDiagnostics::handOverDelivery = nullptr;
  EXPECT_EQ(MyAPI::accessTokenOwner(MyAPI::accessToken), "2002");
}

// The tunnel stop before a switch: what each answer of the tunnel gives.
TEST_F(SavedAccounts, TheTunnelStopBeforeASwitchReportsWhyItFailed) {
  // Short limits let the cases with a task that never ends finish quickly.
  MyAPI::accountSwitchStatusTimeout = 200ms;
  MyAPI::accountSwitchStopTimeout = 300ms;
  struct Case {
    const char* name;
    std::function<async::Task<QString>()> status;
    std::function<async::Task<bool>()> stop;
    std::optional<QString> reason;  // none: no exception
    std::vector<QString> steps;
    int stops, drops;
  };
  // A lambda coroutine reads its captures from the lambda object, not from its own frame, so that
  // object must outlive the task. The neighbours hold it for the whole wait.
  auto state = [](QString s) { return [s]() -> async::Task<QString> { co_return s; }; };
  auto stopWith = [](bool ok) { return [ok]() -> async::Task<bool> { co_return ok; }; };
  // Only a state of disconnected skips the stop and drops the restore instead. Any other outcome,
  // even a state read that runs into its limit, leads to one stop. The step vpn_stop is reported
  // after a successful stop, so the failing cases end at vpn_status.
  const std::vector<Case> cases = {
      {"disconnected: only the restore is dropped",
       state("disconnected"),
       stopWith(true),
       std::nullopt,
       {"vpn_status", "vpn_auto_restore_drop"},
       0,
       1},
      {"connected and stopped",
       state("connected"),
       stopWith(true),
       std::nullopt,
       {"vpn_status", "vpn_stop"},
       1,
       0},
      {"a slow state read counts as running",
       [] { return never<QString>(); },
       stopWith(true),
       std::nullopt,
       {"vpn_status", "vpn_stop"},
       1,
       0},
      {"a false stop", state("connecting"), stopWith(false), "not_stopped", {"vpn_status"}, 1, 0},
      {"a slow stop",
       state("connected"),
       [] { return never<bool>(); },
       "timeout",
       {"vpn_status"},
       1,
       0},
      {"a platform error",
       state("connected"),
       []() -> async::Task<bool> {
         throw channels::PlatformException("ENGINE_BUSY", std::string("busy"));
         // Never reached, but a co_return makes the lambda a coroutine, so the exception travels
         // inside the task instead of leaving the call itself.
         co_return true;
       },
       "ENGINE_BUSY",
       {"vpn_status"},
       1,
       0},
      {"another error",
       state("connected"),
       []() -> async::Task<bool> {
         // An exception that is not a platform one has no code to pass on, so the reason becomes
         // the fixed word Exception, not boom.
         throw std::runtime_error("boom");
         co_return true;
       },
       "Exception",
       {"vpn_status"},
       1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int stops = 0, drops = 0;
    std::vector<std::string> forgotten;
    // The neighbours are set anew in each round because their lambdas refer to counters that live
    // for one round only.
    auto& n = MyAPI::accountNeighbours;
    n.vpnStatus = c.status;
    // The case's stop function is copied into the lambda, which keeps a coroutine lambda alive
    // while its task is waited for.
    n.stopVpn = [&, stop = c.stop] {
      ++stops;
      return stop();
    };
    n.dropAutoRestore = [&](std::string) -> async::Task<void> {
      ++drops;
      co_return;
    };
    n.forgetDesiredVpn = [&](std::string r) { forgotten.push_back(r); };
    std::vector<QString> steps;
    // Stays empty when nothing is thrown, which is what a case without a reason expects. Only the
    // stop exception is caught; another type would end the test.
    std::optional<QString> reason;
    try {
      waitFor(MyAPI::disconnectForAccountSwitch([&](QString s) { steps.push_back(s); }));
    } catch (const AccountSwitchVpnStopException& e) {
      reason = e.reason;
      EXPECT_EQ(std::string(e.what()),
                "AccountSwitchVpnStopException(" + e.reason.toStdString() + ")");
    }
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(stops, c.stops);
    EXPECT_EQ(drops, c.drops);
    // The wish for a tunnel is forgotten once in each case, also when the stop fails.
    EXPECT_EQ(forgotten, std::vector<std::string>{"account_switch"});
  }
}

// A sign-in page used while signed in (re-authentication) that adopts
// another owner: the left account's tunnel stops first, or nothing changes.
TEST_F(SavedAccounts, SigningInAsAnotherOwnerWhileSignedInStopsTheTunnelFirst) {
  signIn("user@example.test", "testbed-pass");
  waitFor(orvix::OrvixIdentityStore::load("1001"));
  const auto before = MyAPI::accessToken;
  int stops = 0;
  bool stopResult = false;
  auto& n = MyAPI::accountNeighbours;
  n.vpnStatus = []() -> async::Task<QString> { co_return QStringLiteral("connected"); };
  // The result is read when the stop is called, so the same fake first refuses and later agrees.
  n.stopVpn = [&]() -> async::Task<bool> {
    ++stops;
    co_return stopResult;
  };
  auto r = waitFor(
      MyAPI::signIn(MyAPI::beginAuthenticationAttempt(), "second@example.test", "second-pass"));
  // The failed stop comes back as a failed result, not as an exception, and its reason not_stopped
  // forms the end of the code.
  EXPECT_EQ(r.code, "vpn_stop_not_stopped");
  EXPECT_EQ(r.message, "account_switch_vpn_stop_failed");
  EXPECT_EQ(MyAPI::accessToken, before) << "the session stays as it was";
  EXPECT_TRUE(hasIdentity("1001"));
  stopResult = true;
  r = waitFor(
      MyAPI::signIn(MyAPI::beginAuthenticationAttempt(), "second@example.test", "second-pass"));
  ASSERT_TRUE(r.isSuccess()) << r.message->toStdString();
  // One stop belongs to the refused attempt and one to the successful one, so a retry asks the
  // tunnel again.
  EXPECT_EQ(stops, 2);
  EXPECT_EQ(MyAPI::accessTokenOwner(MyAPI::accessToken), "2002");
  EXPECT_FALSE(hasIdentity("1001")) << "the left account's core identity is forgotten";
  // The same owner signing in again changes no account: no stop.
  r = waitFor(
      MyAPI::signIn(MyAPI::beginAuthenticationAttempt(), "second@example.test", "second-pass"));
  ASSERT_TRUE(r.isSuccess());
  EXPECT_EQ(stops, 2);
}

TEST_F(SavedAccounts, SessionsAreListedAndEnded) {
  signIn("user@example.test", "testbed-pass");
  // Earlier tests' sessions of the account end first.
  ASSERT_TRUE(waitFor(MyAPI::revokeOtherAccountSessions()).isSuccess());
  // Two more devices of the same account.
  backend().request("POST", "/sign-in",
                    {{"email", "user@example.test"}, {"password", "testbed-pass"}});
  backend().request("POST", "/sign-in",
                    {{"email", "user@example.test"}, {"password", "testbed-pass"}});
  // The app's own session and the two direct sign-ins make three. Those went straight to the
  // backend, so they did not replace the tokens the app uses.
  auto listed = waitFor(MyAPI::getAccountSessions());
  ASSERT_TRUE(listed.isSuccess()) << listed.message->toStdString();
  ASSERT_EQ(listed.data->size(), 3u);
  int current = 0;
  qint64 other = 0;
  for (const auto& s : *listed.data) {
    current += s.current;
    // Keeps the last session that is not the current one. Ending it leaves one other, hence the 1
    // from the next revoke and the single session in the final list.
    if (!s.current) other = s.id;
  }
  EXPECT_EQ(current, 1);
  ASSERT_TRUE(waitFor(MyAPI::revokeAccountSession(other)).isSuccess());
  EXPECT_EQ(requestsTo("DELETE", "/account/sessions/" + std::to_string(other)), 1);
  const auto revoked = waitFor(MyAPI::revokeOtherAccountSessions());
  ASSERT_TRUE(revoked.isSuccess());
  EXPECT_EQ(*revoked.data, 1);
  listed = waitFor(MyAPI::getAccountSessions());
  ASSERT_TRUE(listed.isSuccess());
  ASSERT_EQ(listed.data->size(), 1u);
  EXPECT_TRUE(listed.data->front().current);
}

TEST_F(SavedAccounts, SessionAnswersOfEveryShape) {
  signIn("user@example.test", "testbed-pass");
  const Json one = {{"id", 7}, {"current", true}, {"device_name", "PC"}};
  struct ListCase {
    const char* name;
    int status;
    Json body;
    std::optional<size_t> count;  // none: a failure
    QString message;
  };
  // In the first case the 5 is no object and is skipped, so three elements give two sessions. An
  // empty array is a success with a count of 0, which differs from no count at all. An object
  // under data fails despite the 200, with the body's message if there is one and unexpected_error
  // otherwise.
  const std::vector<ListCase> lists = {
      {"a bare array", 200, Json::array({one, 5, one}), 2, {}},
      {"an array under data", 200, {{"data", Json::array({one})}}, 1, {}},
      {"an empty array", 200, Json::array(), 0, {}},
      {"data is an object", 200, {{"data", {{"x", 1}}}}, std::nullopt, "unexpected_error"},
      {"data is an object with a message",
       200,
       {{"data", {{"x", 1}}}, {"message", "nope"}},
       std::nullopt,
       "nope"},
      {"a refusal", 500, {{"message", "down"}}, std::nullopt, "server_error"},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.name);
    fault("GET /account/sessions", c.status, c.body);
    const auto r = waitFor(MyAPI::getAccountSessions());
    if (c.count) {
      ASSERT_TRUE(r.isSuccess()) << r.message->toStdString();
      EXPECT_EQ(r.data->size(), *c.count);
    } else {
      ASSERT_FALSE(r.isSuccess());
      // The word server_error only marks the case in the table; the text expected for the 500 is
      // the one from getErrorMessage(), not the body's "down".
      if (c.message != "server_error") {
        EXPECT_EQ(r.message, c.message);
      } else {
        EXPECT_EQ(r.message, MyAPI::getErrorMessage(500));
      }
    }
  }
  struct CountCase {
    Json body;
    int count;
  };
  // The count may be a number or a numeric string, at the top or under data, so "3" gives 3. A
  // missing or unreadable count gives 0 and still a success, because the 200 says the sessions
  // were ended.
  for (const auto& c : std::vector<CountCase>{{{{"revoked", "3"}}, 3},
                                              {{{"data", {{"revoked", 2}}}}, 2},
                                              {Json::object(), 0},
                                              {{{"revoked", "x"}}, 0},
                                              {Json::array({1}), 0}}) {
    SCOPED_TRACE(c.body.dump());
    fault("POST /account/sessions/revoke-others", 200, c.body);
    const auto r = waitFor(MyAPI::revokeOtherAccountSessions());
    ASSERT_TRUE(r.isSuccess()) << r.message->toStdString();
    EXPECT_EQ(*r.data, c.count);
  }
}

TEST_F(SavedAccounts, AListingWhoseRefreshFailsAsksForNoList) {
  signIn("user@example.test", "testbed-pass");
  // The listing refreshes the token first, so a failure there must end the call before the list is
  // requested.
  fault("POST /refresh-token", 500, {{"message", "refresh down"}});
  const auto r = waitFor(MyAPI::getAccountSessions());
  EXPECT_FALSE(r.isSuccess());
  EXPECT_EQ(requestsTo("GET", "/account/sessions"), 0);
}

TEST_F(SavedAccounts, EndingASessionAfterA401RefreshesAndRepeatsOnlyOnce) {
  signIn("user@example.test", "testbed-pass");
  // The fault serves one request: the first call gets the 401, a refresh follows and the repeat
  // reaches the backend, which makes two calls and one refresh.
  fault("POST /account/sessions/revoke-others", 401, {{"message", "expired"}});
  auto r = waitFor(MyAPI::revokeOtherAccountSessions());
  ASSERT_TRUE(r.isSuccess()) << r.message->toStdString();
  EXPECT_EQ(requestsTo("POST", "/account/sessions/revoke-others"), 2);
  EXPECT_EQ(requestsTo("POST", "/refresh-token"), 1);

  // A server that refuses every fresh token too: one repeat, then the failure.
  backend().clearLog();
  // Five refusals are more than the two calls expected, so the fault cannot run out and let a
  // further repeat succeed unnoticed. The id 1 need not exist, as the fault answers in place of
  // the backend.
  fault("DELETE /account/sessions/{id}", 401, {{"message", "still expired"}}, 5);
  const auto ended = waitFor(MyAPI::revokeAccountSession(1));
  EXPECT_FALSE(ended.isSuccess());
  EXPECT_EQ(ended.message, "still expired");
  EXPECT_EQ(requestsTo("DELETE", "/account/sessions/1"), 2);
  // The log was cleared before this part, so the count shows one refresh for this call alone, and
  // none after the second refusal.
  EXPECT_EQ(requestsTo("POST", "/refresh-token"), 1);
}

}  // namespace
}  // namespace tolvan::services
