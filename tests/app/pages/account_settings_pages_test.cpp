// The account pages the settings open, and the invitation page a share link
// opens, against the testbed backend program: the e-mail change with the
// mailed code, the account deletion by password and through the browser,
// and accepting or declining a share. Each page also in an offscreen
// window, saved as a screenshot.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QQmlContext>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include "app/features/account/accept_share_page.h"
#include "app/features/account/account_routes.h"
#include "app/features/account/delete_account_page.h"
#include "app/features/account/email_change_page.h"
#include "app/features/links/share_links.h"
#include "app/localization/translations.h"
#include "app/pages/pages_module.h"
#include "app/pages/settings/app_pages.h"
#include "app/pages/settings/devices_page.h"
#include "app/pages/settings/settings_page.h"
#include "app/pages/support/support_page.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/api_backoff.h"
#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/app_action_events.h"
#include "app/services/client_identity.h"
#include "app/services/my_api.h"
#include "app/services/orvix_identity_store.h"
#include "app/services/preferences_store.h"
#include "app/services/session_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/site_endpoint.h"
#include "app/services/store_clock.h"
#include "app/services/support_tickets.h"
#include "app/services/translate.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/support/account_suite.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

using namespace std::chrono_literals;
using async::waitFor;
using services::MyAPI;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;
using Json = nlohmann::ordered_json;
using Text = EmailChangePageState::Text;

// The invitation token of the share tests. They store it as the pending token and also set it on
// the page, so comparing pendingToken() with it tells whether a step kept the invitation or
// dropped it.
const QString kToken = QStringLiteral("Tok_en-0123456789abcdefghijklmnopq");

// One backend for the program; a user of its own per test, since a deleted
// or renamed one is gone for the next.
class AccountSettingsPages : public ::testing::Test {
 public:
  // The guard makes repeated calls harmless. gtest calls this for AccountSettingsPages and again
  // for SupportDesk, which inherits it, and SetUp() calls it too, because the fixture held inside
  // AccountSettingsScreens is a plain member for which gtest calls nothing.
  static void SetUpTestSuite() {
    if (!suite_) {
      suite_ = new tolvan::testing::AccountSuite;
      suite_->setUp(identities_);
    }
  }
  // Left empty on purpose of the sharing: suite_ must outlive the first suite, since SupportDesk
  // and AccountSettingsScreens go on with the same backend.
  static void TearDownTestSuite() {}
  void SetUp() override {
    SetUpTestSuite();
    // The states' texts are compared as keys: another suite of the program
    // may have loaded the app's texts and pointed the translator at them.
    savedTranslator = std::exchange(services::translator(), [](const QString& key) { return key; });
    Translations::instance().resetForTesting();
    // A fresh in-memory store for each test, so that a preference saved by one test is not read by
    // the next.
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    // The lambda holds a copy of the path and not a reference to the fixture, so it stays callable
    // whatever happens to this object. It directs the services cache into the test's own temporary
    // folder.
    services::ActiveServicesCacheService::install(
        {[p = dir.path()]() -> std::optional<QString> { return p; }, nullptr});
    // The session store writes to `secure`, which the fixture keeps as well. A test can therefore
    // look at the stored tokens directly, as the deletion test does with SessionStore::kAccess.
    api.emplace(QStringList{backend().base()},
                std::make_unique<services::SessionStore>(
                    secure, [p = dir.path()]() -> std::optional<QString> { return p; }));
    MyAPI::primaryApiBaseOverride = backend().base() + "/api";
    // The backend and its log live on from test to test. Without this, requestsTo() would count
    // requests of earlier tests and the checks for 0 or 1 requests would fail.
    backend().clearLog();
    backend().clearFaults();
    ::tolvan::testing::clearRecordedEvents();
    // Stands in for the navigator. The route and its properties are recorded before the result is
    // produced, so a test can check the push whatever the page answers. With no pageResult set the
    // page counts as closed without a result (an invalid QVariant); otherwise pageResult plays the
    // opened page, and its coroutine is awaited here.
    account::pushPage = [this](QString route, PageSpec page) -> async::Task<QVariant> {
      pushes.emplace_back(route, page.properties);
      if (!pageResult) co_return QVariant();
      auto shown = pageResult(route);
      co_return co_await std::move(shown);
    };
    // Opening a provider address goes to the fake browser below, which confirms the challenge on
    // the backend and starts no real program.
    DeleteAccountPageState::launch = browser();
    DeleteAccountPageState::pollIntervalForTesting = 50ms;
    // SetUp() writes this static for each test, so a test that needs another pause, such as 300 ms
    // or 5000 ms, sets it and need not put it back.
    AcceptSharePageState::acceptedPause = 900ms;
  }
  // The hooks set in SetUp() are process-wide, and the pushPage and launch lambdas hold `this`.
  // They are dropped here, while the fixture still exists, so that no later page calls into a
  // destroyed object. The translator kept by SetUp() goes back last.
  void TearDown() override {
    account::pushPage = nullptr;
    DeleteAccountPageState::launch = nullptr;
    DeleteAccountPageState::pollIntervalForTesting.reset();
    // A test may install VPN hooks here that refer to its own local variables, and SetUp() does
    // not replace them, so they must not reach the next test.
    MyAPI::accountNeighbours = {};
    backend().clearFaults();
    // Empties the canned answers the share tests give the backend. Other patched account fields
    // are not reset here: a test that changes `deletion_billing` or `total_credits` puts it back
    // itself, and SupportDesk resets the ticket fields in its own SetUp().
    backend().patchAccount({{"answers", Json::object()}});
    api.reset();
    services::ActiveServicesCacheService::install({});
    SharedPreferences::resetInstance();
    services::translator() = std::move(savedTranslator);
  }
  static TestbedBackend& backend() { return suite_->backend(); }
  std::function<QString(const QString&)> savedTranslator;
  // Counts log entries whose path is exactly equal, whatever their method. A misspelt path gives 0
  // and would satisfy a check for no requests, so copy paths with care: some are logged as
  // "/account/…", the deletion's status poll as "/api/account/…".
  int requestsTo(const std::string& path) {
    int n = 0;
    for (const auto& e : backend().log())
      if (e["path"] == path) ++n;
    return n;
  }
  // A new user, signed in here; `provider` and the other fields go on its record.
  QString newUser(const std::string& provider = "regular", Json fields = Json::object()) {
    const std::string owner = std::to_string(7000 + ++users_);
    email = "u" + owner + "@example.test";
    backend().call("POST", "/_testbed/users",
                   {{"email", email}, {"password", kPassword}, {"owner", owner}});
    // These two are written after the caller's fields and win over the same keys in them: `owner`
    // picks the record to patch, `provider` is the argument.
    fields["owner"] = owner;
    fields["provider"] = provider;
    backend().call("PATCH", "/_testbed/user", fields);
    // The sign-in goes by password even for a "google" user, because the provider is just a field
    // on the backend's record. It is an EXPECT, so a failed sign-in is reported but the calling
    // test still runs on.
    EXPECT_TRUE(waitFor(MyAPI::signIn(MyAPI::beginAuthenticationAttempt(),
                                      QString::fromStdString(email), QString(kPassword)))
                    .isSuccess());
    return QString::fromStdString(owner);
  }
  // Asks the backend itself and not the app's state, so a deletion counts as done when the
  // server's list no longer has the owner.
  bool userExists(const QString& owner) {
    for (const auto& u : backend().call("GET", "/_testbed/users"))
      if (u["owner"] == owner.toStdString()) return true;
    return false;
  }
  // Collects the codes mailed for one challenge. The number of entries tells how many mails were
  // sent for it; a resend gets a challenge id of its own, so its code does not appear under the
  // old id.
  std::vector<std::string> mails(const QString& challenge) {
    std::vector<std::string> codes;
    for (const auto& m : backend().call("GET", "/_testbed/mailbox"))
      if (m["challenge_id"] == challenge.toStdString()) codes.push_back(m["code"]);
    return codes;
  }
  // The fake browser: opening the launch address confirms the challenge.
  std::function<async::Task<bool>(QUrl)> browser() {
    return [this](QUrl uri) -> async::Task<bool> {
      opened.push_back(uri);
      const auto answer = backend().request(
          "GET", uri.toString(QUrl::FullyEncoded | QUrl::RemoveScheme | QUrl::RemoveAuthority)
                     .toStdString());
      co_return answer.status == 200;
    };
  }
  std::vector<std::string> events() {
    std::vector<std::string> names;
    for (const auto& e : ::tolvan::testing::recordedActions()) names.push_back(e.name);
    return names;
  }
  // A copy: the recorded list is rebuilt at every read.
  std::optional<::tolvan::testing::RecordedEvent> lastEvent(const std::string& name) {
    // The loop does not stop at the first match, so the newest event of that name wins. The result
    // is empty when there was none; callers that use -> directly rely on the event having been
    // recorded.
    std::optional<::tolvan::testing::RecordedEvent> found;
    for (const auto& e : ::tolvan::testing::recordedActions())
      if (e.name == name) found = e;
    return found;
  }
  // Runs the event loop for up to 20 s, which lets the page's requests go on. Both conditions
  // count: a page can already show a step while a request is still running, and acting on it then
  // would race with the answer.
  static bool waitForStep(EmailChangePageState& page, const QString& step) {
    return QTest::qWaitFor([&] { return page.step() == step && !page.busy(); }, 20000);
  }

  // Thirteen characters, so it passes the deletion page's check for at least six. Users made by
  // the tests share it, which lets a test sign in as another account without keeping passwords
  // apart.
  static constexpr const char* kPassword = "settings-pass";
  static inline tolvan::testing::AccountSuite* suite_ = nullptr;
  // Shared by the fixtures derived from or holding this class, since they use one backend. Some
  // tests compute the current owner again as 7000 + users_, so the count must go up by one per
  // newUser().
  static inline int users_ = 0;
  // Belongs to the program like suite_, which is set up with it once. `secure` below is the
  // opposite: a new empty store for each test, holding that test's session.
  static inline std::shared_ptr<sys::MemorySecureStore> identities_ =
      std::make_shared<sys::MemorySecureStore>();
  std::string email;
  QTemporaryDir dir;
  std::shared_ptr<sys::MemorySecureStore> secure = std::make_shared<sys::MemorySecureStore>();
  // An optional, so that the override starts in SetUp(), when the backend is known to exist, and
  // ends at a chosen point in TearDown() and not with the fixture's destructor.
  std::optional<ApiBaseOverride> api;
  std::vector<std::pair<QString, QVariantMap>> pushes;
  // What a pushed page returns, by route. Left empty, each push ends as if the user had closed the
  // page.
  std::function<async::Task<QVariant>(const QString&)> pageResult;
  std::vector<QUrl> opened;
};

// --- the e-mail change

TEST_F(AccountSettingsPages, TheMailedCodeChangesTheAddressOfTheSameOwner) {
  // Follows one change from the form over the mailed code to "done", with the refused inputs tried
  // on the way. Later parts use the state the earlier ones leave: the typed address, the challenge
  // and the attempts already used.
  const QString owner = newUser();
  EmailChangePageState page;
  page.setSource("profile");
  QSignalSpy closed(&page, &EmailChangePageState::closeRequested);
  page.shown();
  ASSERT_TRUE(waitForStep(page, "form"));
  EXPECT_TRUE(page.needsPassword());
  EXPECT_FALSE(page.reauthNeeded());

  // The form's own checks send nothing.
  struct Refused {
    QString address, password, error;
  };
  // The user's own address in capitals must be refused as the same one, so the comparison cannot
  // depend on case.
  const QString upper = QString::fromStdString(email).toUpper();
  // Each row breaks one rule: no dot in the domain, a space, nothing before the @, the current
  // address, no password. The password "x" in the first four keeps the password check from being
  // the reason.
  const std::vector<Refused> refused = {
      {"new@example", "x", "email_change_err_invalid_email"},
      {"new user@example.test", "x", "email_change_err_invalid_email"},
      {"@example.test", "x", "email_change_err_invalid_email"},
      {upper, "x", "email_change_err_same_email"},
      {"new@example.test", "", "email_change_err_password_required"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.address.toStdString());
    page.setNewEmail(r.address);
    page.setPassword(r.password);
    waitFor(page.submitForm_());
    ASSERT_TRUE(page.error());
    EXPECT_EQ(page.error()->key, r.error);
  }
  EXPECT_EQ(requestsTo("/account/email-change/start"), 0);

  // A wrong password clears the field and stays on the form.
  const QString address = "renamed-" + owner + "@example.test";
  // The spaces around the address are dropped before it is sent: requestedAddress() is later
  // compared with the text without them.
  page.setNewEmail("  " + address + "  ");
  page.setPassword("wrong-pass");
  waitFor(page.submitForm_());
  EXPECT_EQ(page.step(), "form");
  EXPECT_EQ(page.error()->key, "email_change_err_invalid_password");
  EXPECT_EQ(page.password(), "");
  EXPECT_EQ(lastEvent("email_change_result")->properties["result"], "invalid_password");

  // Only the password is entered again, because the refused try cleared that field and left the
  // address in place.
  page.setPassword(kPassword);
  waitFor(page.submitForm_());
  ASSERT_EQ(page.step(), "code");
  EXPECT_FALSE(page.error());
  // Since this page asked for the code itself, the resend is offered, with a countdown of 60. A
  // page that opens on a code already pending does not offer it, as the test of the pending code
  // shows.
  EXPECT_EQ(page.requestedAddress(), address);
  EXPECT_TRUE(page.canResend());
  EXPECT_EQ(page.resendLeft(), 60);
  EXPECT_TRUE(page.resendTimerRunning());
  EXPECT_EQ(page.codeSent().args["minutes"], "15");
  EXPECT_EQ(page.codeLength(), 6);
  // The hint has one bullet for each digit the server announced, so six bullets go with a code
  // length of 6.
  EXPECT_EQ(page.codeHint(), QString::fromUtf8("• • • • • •"));
  const QString challenge = page.challenge()->challengeId;
  const auto codes = mails(challenge);
  ASSERT_EQ(codes.size(), 1u);
  const QString code = QString::fromStdString(codes[0]);

  // The field takes digits only, at most the code's length.
  page.setCode("12a34");
  EXPECT_EQ(page.code(), "1234");
  page.setCode("12345678");
  EXPECT_EQ(page.code(), "123456");
  // A short code is refused here.
  page.setCode("123");
  // Three digits of six are refused by the page itself. No confirm request goes out, so this try
  // does not use up an attempt on the server.
  waitFor(page.confirm_());
  EXPECT_EQ(page.error()->key, "email_change_err_code_length");
  EXPECT_EQ(requestsTo("/account/email-change/confirm"), 0);
  // A wrong one tells the attempts left and clears the field.
  page.setCode(code == "000000" ? "111111" : "000000");
  // The guess is chosen to differ from the real code: 000000, or 111111 if the real one happens to
  // be 000000. It is the first wrong code to reach the server, and the error then says 2 tries are
  // left.
  waitFor(page.confirm_());
  EXPECT_EQ(page.step(), "code");
  EXPECT_EQ(page.error(), (Text{"email_change_err_invalid_code", {{"count", "2"}}}));
  EXPECT_EQ(page.code(), "");

  const auto oldToken = MyAPI::accessToken;
  // The revision is noted because it must stay the same. The token changes and its claims carry
  // the new address, but the owner does not change, and the parts of the app that follow the
  // revision must not take this for another account.
  const int revision = MyAPI::accountRevision().value();
  page.setCode(code);
  waitFor(page.confirm_());
  ASSERT_EQ(page.step(), "done");
  EXPECT_EQ(page.stepperPosition(), 3);
  EXPECT_FALSE(page.resendTimerRunning());
  EXPECT_NE(MyAPI::accessToken, oldToken);
  EXPECT_EQ(MyAPI::accessTokenOwner(MyAPI::accessToken), owner);
  EXPECT_EQ(MyAPI::savedClaims(MyAPI::accessToken)["email"], address.toStdString());
  EXPECT_EQ(MyAPI::accountRevision().value(), revision);
  // Leaving from done sends no cancel and closes with true.
  ::tolvan::testing::clearRecordedEvents();
  // The recorded events were cleared just before, so the empty list below proves that leaving from
  // "done" reports no cancellation. The argument of closeRequested tells the opener whether the
  // address was changed.
  page.back();
  ASSERT_EQ(closed.size(), 1);
  EXPECT_TRUE(closed.first().at(0).toBool());
  EXPECT_EQ(events(), std::vector<std::string>{});
}

// The server changed the address, but the new tokens could not be put in
// force here: the page does not say "done", it asks for a new sign-in.
TEST_F(AccountSettingsPages, AConfirmedChangeWhoseTokensWereNotAdoptedAsksToSignInAgain) {
  const QString owner = newUser();
  // The requests go to the real backend, so the address does change there, but the second
  // function, which should put the new tokens in force, answers false. The factory is static and
  // is taken away again after the confirmation.
  EmailChangePageState::makeGateway = [] {
    return services::EmailChangeApiGateway(
        [](QString method, QString path, std::optional<nlohmann::ordered_json> data) {
          return MyAPI::emailChangeCall(std::move(method), std::move(path), std::move(data));
        },
        [](QString, std::optional<QString>) -> async::Task<bool> { co_return false; });
  };
  EmailChangePageState page;
  QSignalSpy closed(&page, &EmailChangePageState::closeRequested);
  page.shown();
  ASSERT_TRUE(waitForStep(page, "form"));
  page.setNewEmail("lost-" + owner + "@example.test");
  page.setPassword(kPassword);
  waitFor(page.submitForm_());
  ASSERT_EQ(page.step(), "code");
  const auto codes = mails(page.challenge()->challengeId);
  ASSERT_EQ(codes.size(), 1u);
  page.setCode(QString::fromStdString(codes[0]));
  waitFor(page.confirm_());
  EmailChangePageState::makeGateway = nullptr;
  // The step is "done" because the server has finished its part; signInNeeded() is what sets this
  // outcome apart from a complete one.
  ASSERT_EQ(page.step(), "done");
  EXPECT_TRUE(page.signInNeeded());
  // Another account signing in on the login page is refused before its tokens
  // are used; leaving the login page then keeps this page asking.
  const std::string other = owner.toStdString() + "9";
  const std::string otherEmail = "other" + other + "@example.test";
  backend().call("POST", "/_testbed/users",
                 {{"email", otherEmail}, {"password", kPassword}, {"owner", other}});
  // The token is compared after the refused sign-in. An account other than the page's owner must
  // leave the running session exactly as it was.
  const auto tokenBefore = MyAPI::accessToken;
  // Builds a pageResult that plays the login page: it signs in with the given address, notes the
  // outcome and returns whether it worked. `outcome` is held by reference and must outlive the
  // push. The captures live in the lambda object, not in the coroutine, so pageResult must not be
  // replaced while a push is running.
  auto signInAs = [](std::string address, std::optional<QString>& outcome) {
    return [address, &outcome](const QString&) -> async::Task<QVariant> {
      auto signing = MyAPI::signIn(MyAPI::beginAuthenticationAttempt(),
                                   QString::fromStdString(address), QString(kPassword));
      const auto result = co_await std::move(signing);
      outcome = result.isSuccess() ? QString("signed in") : result.message.value_or("no message");
      co_return QVariant(result.isSuccess());
    };
  };
  std::optional<QString> refusal;
  pageResult = signInAs(otherEmail, refusal);
  waitFor(page.signInAgain_());
  EXPECT_EQ(refusal, "reauth_other_account");
  EXPECT_EQ(MyAPI::accessToken, tokenBefore);
  EXPECT_EQ(MyAPI::accessTokenOwner(MyAPI::accessToken), owner);
  EXPECT_EQ(closed.size(), 0);
  EXPECT_EQ(page.step(), "done");
  EXPECT_TRUE(page.signInNeeded());
  EXPECT_FALSE(MyAPI::reauthOwner) << "the hold ends with the login page";
  // The same account, under its new address: signed in, the page closes as done.
  std::optional<QString> same;
  // The sign-in works with the new address although this device still held the old token, which
  // confirms that the server had made the change. The page can then close with true.
  pageResult = signInAs("lost-" + owner.toStdString() + "@example.test", same);
  waitFor(page.signInAgain_());
  EXPECT_EQ(same, "signed in");
  // One push per signInAgain_(). Neither carries `autoStart`: this account uses a password, so the
  // login page has no provider to start.
  ASSERT_EQ(pushes.size(), 2u);
  for (const auto& [route, properties] : pushes) {
    EXPECT_EQ(route, account::kLoginRoute);
    EXPECT_FALSE(properties.contains("autoStart"));
  }
  ASSERT_EQ(closed.size(), 1);
  EXPECT_TRUE(closed.first().at(0).toBool());
}

// The countdown is driven by calling resendTick() directly, so a minute passes without waiting.
// The loop does not run the event loop between the ticks, so the page's own timer does not add one
// and sixty calls lead exactly from 60 to 0.
TEST_F(AccountSettingsPages, TheResendWaitsItsCountdownAndAnExpiredCodeEndsIt) {
  newUser();
  EmailChangePageState page;
  page.shown();
  ASSERT_TRUE(waitForStep(page, "form"));
  page.setNewEmail("wait-" + QString::number(users_) + "@example.test");
  page.setPassword(kPassword);
  waitFor(page.submitForm_());
  ASSERT_EQ(page.step(), "code");
  const QString challenge = page.challenge()->challengeId;
  // The countdown on its own clock: 60, 59, … 1, then the pill.
  for (int left = 60; left > 0; --left) {
    ASSERT_EQ(page.resendLeft(), left);
    ASSERT_EQ(page.resendTotal(), 60);
    page.resendTick();
  }
  EXPECT_EQ(page.resendLeft(), 0);
  EXPECT_FALSE(page.resendTimerRunning());
  // One tick more than the countdown has, since a late tick after the end must not turn the value
  // negative.
  page.resendTick();
  EXPECT_EQ(page.resendLeft(), 0) << "never below 0";

  // The pill asks again for the same address; the countdown starts over.
  waitFor(page.start_(true));
  ASSERT_EQ(page.step(), "code");
  // The argument of start_() marks the request as a resend, and the event must report it so. The
  // address and password of the first request are not entered again.
  EXPECT_EQ(lastEvent("email_change_code_requested")->properties["resend"], true);
  EXPECT_EQ(page.resendLeft(), 60);
  EXPECT_TRUE(page.resendTimerRunning());
  const QString resent = page.challenge()->challengeId;
  EXPECT_NE(resent, challenge) << "a new code of its own";
  ASSERT_EQ(mails(resent).size(), 1u);

  // An expired code asks for a new one at once.
  backend().call("POST", "/_testbed/email-change/expire", {{"challenge_id", resent.toStdString()}});
  // The right code is used, so expiry is the only thing left that can refuse it.
  page.setCode(QString::fromStdString(mails(resent).front()));
  waitFor(page.confirm_());
  EXPECT_EQ(page.error()->key, "email_change_err_code_expired");
  // The resend had just set the countdown back to 60. An expired code ends it at once, because a
  // user whose code can no longer work should not have to wait for a new one.
  EXPECT_EQ(page.resendLeft(), 0);
  EXPECT_FALSE(page.resendTimerRunning());
  EXPECT_EQ(lastEvent("email_change_result")->properties["result"], "code_expired");
}

TEST_F(AccountSettingsPages, ARateLimitShowsItsMinutes) {
  newUser();
  struct Case {
    Json retryAfter;
    QString minutes;
  };
  // The wait comes in seconds, as text or as a number. "120" gives 2 minutes, 61 is rounded up to
  // 2, and 90000 seconds would be 1500 minutes but is held at 1440, one day.
  const std::vector<Case> cases = {{"120", "2"}, {61, "2"}, {90000, "1440"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retryAfter.dump());
    backend().fault({{"route", "POST /account/email-change/start"},
                     {"status", 429},
                     {"body",
                      {{"success", false},
                       {"error_code", "email_change_rate_limited"},
                       {"retry_after", c.retryAfter}}}});
    // A new page for each case, so the error seen comes from this case's answer and not from the
    // one before.
    EmailChangePageState page;
    page.shown();
    ASSERT_TRUE(waitForStep(page, "form"));
    page.setNewEmail("limited@example.test");
    page.setPassword(kPassword);
    waitFor(page.submitForm_());
    EXPECT_EQ(page.step(), "form");
    EXPECT_EQ(page.error(), (Text{"email_change_err_rate_limited", {{"minutes", c.minutes}}}));
    EXPECT_EQ(lastEvent("email_change_result")->properties["result"], "rate_limited");
  }
}

// The code is requested through the gateway without a page, so the page opened afterwards can know
// of it only from the server and must start on the code step.
TEST_F(AccountSettingsPages, APendingCodeOpensOnTheCodeStepWithTheWayToAnotherAddress) {
  newUser();
  auto gateway = services::EmailChangeApiGateway::standard();
  ASSERT_TRUE(waitFor(gateway.start("en", "pending-" + QString::number(users_) + "@example.test",
                                    QString(kPassword), "profile"))
                  .data);
  EmailChangePageState page;
  QSignalSpy closed(&page, &EmailChangePageState::closeRequested);
  page.shown();
  ASSERT_TRUE(waitForStep(page, "code"));
  EXPECT_FALSE(page.canResend()) << "the link to another address instead";
  EXPECT_GT(page.resendLeft(), 0);
  const QString challenge = page.challenge()->challengeId;
  // toForm() forgets the challenge in this page only. The server still holds it, which is why the
  // second page below opens on the code step again with the same challenge id.
  page.toForm();
  EXPECT_EQ(page.step(), "form");
  EXPECT_FALSE(page.challenge());
  // Back from the form: a cancel event, and false.
  page.back();
  ASSERT_EQ(closed.size(), 1);
  EXPECT_FALSE(closed.first().at(0).toBool());
  EXPECT_EQ(lastEvent("email_change_cancelled")->properties["step"], "form");
  // The cancel link ends the server's challenge too.
  EmailChangePageState again;
  again.shown();
  ASSERT_TRUE(waitForStep(again, "code"));
  // cancelCode() does not hand back a task to wait for, so the test waits until the request shows
  // up in the backend's log before it asks for the server's state.
  again.cancelCode();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return requestsTo("/account/email-change/cancel") == 1; }, 20000));
  // Asked from the server through the gateway, since the page's own state could not prove that the
  // challenge has ended there.
  EXPECT_FALSE(waitFor(gateway.state()).data->pending);
  EXPECT_EQ(lastEvent("email_change_cancelled")->properties["step"], "code");
  // The page still holds its challenge after the cancellation, and the id equals the first page's:
  // both showed the one code requested at the start.
  EXPECT_EQ(challenge, again.challenge()->challengeId);
}

TEST_F(AccountSettingsPages, AProviderAccountSignsInAgainFirstAndAnotherAccountEndsTheChange) {
  newUser("google");
  // newUser() returned this same number; it is built again as a std::string because the backend
  // calls below need that type.
  const std::string owner = std::to_string(7000 + users_);
  EmailChangePageState page;
  page.shown();
  ASSERT_TRUE(waitForStep(page, "form"));
  EXPECT_FALSE(page.needsPassword());
  EXPECT_TRUE(page.reauthNeeded());
  EXPECT_EQ(page.providerName(), "Google");

  // Cancelled: nothing sent.
  page.setNewEmail("provider-" + QString::fromStdString(owner) + "@example.test");
  // No pageResult is set, so the login page closes without a result. The provider name goes along
  // as `autoStart`, which lets the login page begin that sign-in at once.
  waitFor(page.submitForm_());
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].first, account::kLoginRoute);
  EXPECT_EQ(pushes[0].second["autoStart"], "google");
  EXPECT_EQ(requestsTo("/account/email-change/start"), 0);
  EXPECT_EQ(lastEvent("email_change_reauth_result")->properties["result"], "cancelled");

  // The same account, freshly signed in: the code is asked for, without a password.
  pageResult = [&](const QString&) -> async::Task<QVariant> {
    backend().call("PATCH", "/_testbed/user", {{"owner", owner}, {"provider_fresh", true}});
    co_return QVariant(true);
  };
  waitFor(page.submitForm_());
  ASSERT_EQ(page.step(), "code") << (page.error() ? page.error()->key.toStdString() : "");
  // The body of the request is inspected, because a success alone would not show whether an empty
  // password had been sent along.
  const Json sent = Json::parse(backend().lastTo("POST", "/account/email-change/start")["body"].get<std::string>());
  EXPECT_FALSE(sent.contains("password")) << sent.dump();

  // Another account signs in on the login page: its sign-in is refused before its tokens are
  // used, so this session, its tunnel and its core identity stay as they were; the page is then
  // left, and the change ends.
  backend().call("PATCH", "/_testbed/user", {{"owner", owner}, {"provider_fresh", false}});
  // The first page's challenge is still pending, so this one opens on the code step and has to be
  // taken to the form before another address can be entered.
  EmailChangePageState second;
  second.shown();
  ASSERT_TRUE(waitForStep(second, "code"));
  second.toForm();
  second.setNewEmail("other-" + QString::fromStdString(owner) + "@example.test");
  std::vector<std::string> steps;
  // Both hooks write into `steps`, which must stay empty. The status answers "connected", so a
  // switch of accounts that looked at the tunnel would find one to stop and would leave a trace
  // here.
  MyAPI::accountNeighbours.vpnStatus = [&]() -> async::Task<QString> {
    steps.push_back("status");
    co_return QStringLiteral("connected");
  };
  MyAPI::accountNeighbours.stopVpn = [&]() -> async::Task<bool> {
    steps.push_back("stop");
    co_return true;
  };
  const std::string other = std::to_string(7000 + users_) + "b";
  const std::string otherEmail = "other" + other + "@example.test";
  backend().call("POST", "/_testbed/users",
                 {{"email", otherEmail}, {"password", kPassword}, {"owner", other}});
  const auto tokenBefore = MyAPI::accessToken;
  std::optional<QString> refusal;
  // Plays a login page on which someone else signs in. The refusal is kept for the check and the
  // page is left with false, as a user would leave it after the error.
  pageResult = [&](const QString&) -> async::Task<QVariant> {
    auto signedIn = MyAPI::signIn(MyAPI::beginAuthenticationAttempt(),
                                  QString::fromStdString(otherEmail), QString(kPassword));
    const auto result = co_await std::move(signedIn);
    refusal = result.isSuccess() ? QString("signed in") : result.message.value_or("no message");
    co_return QVariant(false);
  };
  waitFor(second.submitForm_());
  EXPECT_EQ(refusal, "reauth_other_account");
  EXPECT_EQ(MyAPI::accessToken, tokenBefore);
  EXPECT_EQ(MyAPI::accessTokenOwner(MyAPI::accessToken), QString::fromStdString(owner));
  EXPECT_EQ(steps, std::vector<std::string>{});
  // The change cannot go on with a foreign account, so the page ends without a retry and without
  // asking for a sign-in.
  EXPECT_EQ(second.step(), "unavailable");
  EXPECT_EQ(second.unavailable().key, "email_change_err_other_account");
  EXPECT_FALSE(second.showRetry());
  EXPECT_FALSE(second.signInNeeded());
  // The first part of this test reported "cancelled" for a login page that was just closed. Here a
  // sign-in was tried and refused, which is reported as "failed".
  EXPECT_EQ(lastEvent("email_change_reauth_result")->properties["result"], "failed");
  // The restriction ends with the re-sign-in: a later sign-in may switch accounts.
  EXPECT_EQ(MyAPI::beginAuthenticationAttempt()->requiredOwner, std::nullopt);
}

// --- the account deletion

TEST_F(AccountSettingsPages, APasswordDeletionChecksTheLengthAsksOnceMoreAndSignsOut) {
  const QString owner = newUser();
  // Loaded before the deletion so that the later readExisting() has an identity to miss. Without
  // it that check could pass with nothing having been removed.
  waitFor(orvix::OrvixIdentityStore::load(owner));
  DeleteAccountPageState page;
  QSignalSpy closed(&page, &DeleteAccountPageState::closeRequested);
  page.shown();
  // The stage alone is not enough: the billing is read separately and the page may still be busy,
  // and a press during either could be ignored or meet a different set of controls.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return page.stage() == "ready" && !page.billingLoading() && !page.busy(); }, 20000));
  EXPECT_TRUE(page.needsPassword());
  EXPECT_TRUE(page.billingComplete());
  ASSERT_FALSE(page.controls().isEmpty());
  EXPECT_EQ(page.controls().back().toMap()["key"], "delete");

  // Five characters, one below the limit. The check happens before the alert, so the user is not
  // asked to confirm something the page would refuse anyway.
  page.setPassword("12345");
  page.act("delete");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page.error().isEmpty(); }, 5000));
  EXPECT_EQ(page.error(), "password_must_be_at_least_6_characters_long");
  EXPECT_FALSE(page.alertShown());
  page.setPassword("");
  page.act("delete");
  // Waits for this very text and not just for an error, because the message about the length is
  // still set from the press before.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.error() == "please_enter_data"; }, 5000));

  // Six characters show the alert; cancelling it sends nothing.
  page.setPassword("123456");
  // 123456 is not the user's password, yet the alert appears: the page checks the length alone and
  // leaves the rest to the server. The earlier error goes away, and deleting() is already true
  // while the question is open.
  page.act("delete");
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.alertShown(); }, 5000));
  EXPECT_EQ(page.error(), "");
  EXPECT_TRUE(page.deleting());
  page.answerAlert(false);
  EXPECT_FALSE(page.deleting());
  EXPECT_EQ(requestsTo("/account/delete"), 0);

  page.setPassword(kPassword);
  page.act("delete");
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.alertShown(); }, 5000));
  // From here the whole chain runs: the request, the local sign-out and the close with true. The
  // checks that follow cover each place that held the account: the session in memory, the stored
  // token, the identity and the server's user.
  page.answerAlert(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return closed.size() == 1; }, 20000))
      << page.stage().toStdString();
  EXPECT_TRUE(closed.first().at(0).toBool());
  EXPECT_FALSE(MyAPI::auth());
  EXPECT_FALSE(secure->values.count(services::SessionStore::kAccess));
  EXPECT_FALSE(waitFor(orvix::OrvixIdentityStore::readExisting(owner, std::nullopt)));
  EXPECT_FALSE(userExists(owner));
  EXPECT_EQ(lastEvent("account_delete_confirmed")->properties["provider"], "regular");
}

TEST_F(AccountSettingsPages, AProviderDeletionIsConfirmedInTheBrowserAndPolledOnReturn) {
  const QString owner = newUser("google", {{"deletion_mode", "provider_confirmation"}});
  DeleteAccountPageState page;
  QSignalSpy closed(&page, &DeleteAccountPageState::closeRequested);
  page.shown();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return page.stage() == "ready" && !page.billingLoading() && !page.busy(); }, 20000));
  EXPECT_FALSE(page.needsPassword());
  // The keys of the controls in display order. Comparing the whole list also catches a control
  // that should have gone away at the new stage.
  auto keys = [&] {
    QStringList k;
    for (const auto& c : page.controls()) k << c.toMap()["key"].toString();
    return k;
  };
  EXPECT_EQ(keys(), (QStringList{"p05_provider_explanation", "p05_open_provider"}));

  // In the background nothing is polled; the return polls at once and reloads the billing.
  page.lifecycle(false);
  // The page was put in the background first. With the 50 ms interval of the tests a poll would
  // otherwise go out almost at once, and the check for no status requests could not hold.
  page.act("p05_open_provider");
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.stage() == "browserPending"; }, 20000));
  // The fake browser has already confirmed the challenge on the backend by now. The page still
  // says "browserPending" because it has not asked yet.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(keys(),
            (QStringList{"p05_provider_explanation", "p05_browser_pending", "p05_check_status"}));
  EXPECT_FALSE(page.flow()->pollScheduled());
  EXPECT_EQ(requestsTo("/api/account/delete/reauth/status"), 0);
  // Counted before the return to the front, since the test waits for exactly one more read of the
  // billing.
  const int billingReads = requestsTo("/account/deletion-billing");
  page.lifecycle(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.stage() == "providerVerified"; }, 20000));
  EXPECT_GE(requestsTo("/api/account/delete/reauth/status"), 1);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return requestsTo("/account/deletion-billing") == billingReads + 1; }, 20000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page.billingLoading(); }, 20000));
  EXPECT_EQ(keys(),
            (QStringList{"p05_provider_explanation", "p05_provider_verified", "confirm_delete"}));

  // The provider's confirmation takes the place of the password but not of the question, so the
  // alert is still shown before the request.
  page.act("confirm_delete");
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.alertShown(); }, 5000));
  page.answerAlert(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return closed.size() == 1; }, 20000));
  EXPECT_FALSE(MyAPI::auth());
  EXPECT_FALSE(userExists(owner));
  EXPECT_EQ(lastEvent("account_delete_confirmed")->properties["provider"], "google");
}

// An enrolment first: the page's code field takes six digits and hands them
// to the enrolment, then the deletion's own browser confirmation follows.
TEST_F(AccountSettingsPages, AnEnrolmentTakesTheMailedCodeFromThePagesField) {
  const QString owner = newUser("google", {{"deletion_mode", "identity_enrollment_required"}});
  DeleteAccountPageState page;
  page.shown();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return page.stage() == "ready" && !page.billingLoading() && !page.busy(); }, 20000));
  // Same helper as in the provider deletion: the list shows which stage's controls are on the
  // page.
  auto keys = [&] {
    QStringList k;
    for (const auto& c : page.controls()) k << c.toMap()["key"].toString();
    return k;
  };
  EXPECT_EQ(keys(), (QStringList{"p05_enrollment_explanation", "p05_open_provider"}));
  page.act("p05_open_provider");
  // The fake browser has answered the first part of the enrolment, and the server now wants the
  // mailed code as the second.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.stage() == "emailCode"; }, 20000));
  EXPECT_EQ(keys(), (QStringList{"p05_enrollment_explanation", "p05_email_code_help",
                                 "p05-email-code", "p05_complete_enrollment"}));
  std::string code;
  const Json challenges = backend().call("GET", "/_testbed/deletion-challenges");
  // The backend keeps the challenges of several users, and a deletion challenge need not have a
  // mailed code, so both the owner and the field are checked before the code is taken.
  for (const auto& [id, ch] : challenges.items())
    if (ch["owner"] == owner.toStdString() && ch.contains("email_code")) code = ch["email_code"];
  ASSERT_EQ(code.size(), 6u);
  // The field keeps digits only, six at most.
  page.setCode("12-34 5678");
  EXPECT_EQ(page.code(), "123456");
  // A seventh digit at the end is dropped, so the real code stays intact and can be sent next.
  page.setCode(QString::fromStdString(code) + "9");
  EXPECT_EQ(page.code(), QString::fromStdString(code));
  page.act("p05_complete_enrollment");
  // The field is already empty right after the press, before an answer can have arrived, so the
  // same code is not sent twice by a second press.
  EXPECT_EQ(page.code(), "") << "read, then cleared";
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.stage() == "enrolled" && !page.busy(); }, 20000));
  // An enrolment only makes the deletion possible. The provider has to be opened once more for the
  // deletion itself, and the user still exists.
  EXPECT_EQ(keys(), (QStringList{"p05_provider_explanation", "p05_enrolled", "p05_open_provider"}));
  EXPECT_TRUE(userExists(owner));
}

TEST_F(AccountSettingsPages, AnUnknownOutcomeOffersNoButtonAndTheBillingNoticesFollowRenewal) {
  newUser();
  // Three subscriptions, one per kind of renewal. "on" and "unknown" may both charge again and
  // need a notice, "off" does not, so two notices are expected. `complete` is false, which the
  // page must report too.
  backend().patchAccount({{"deletion_billing",
                           {{"complete", false},
                            {"subscriptions",
                             {{{"provider", "apple"}, {"renewal", "on"}},
                              {{"provider", "googleplay"}, {"renewal", "unknown"}},
                              {{"provider", "site"}, {"renewal", "off"}}}}}}});
  DeleteAccountPageState page;
  page.shown();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return page.stage() == "ready" && !page.billingLoading() && !page.busy(); }, 20000));
  EXPECT_FALSE(page.billingComplete());
  const QVariantList notices = page.billingNotices();
  ASSERT_EQ(notices.size(), 2) << "a subscription that does not renew needs no notice";
  EXPECT_EQ(notices[0].toMap()["key"], "delete-billing-apple");
  EXPECT_EQ(notices[0].toMap()["textKey"], "delete_account_billing_apple_on");
  EXPECT_EQ(notices[0].toMap()["manageUrl"], DeleteAccountPageState::kAppleSubscriptions);
  EXPECT_EQ(notices[1].toMap()["key"], "delete-billing-googleplay");
  EXPECT_EQ(notices[1].toMap()["manageUrl"], DeleteAccountPageState::kGoogleSubscriptions);

  // A 503 with an empty body does not tell whether the server deleted the account before it
  // failed, so the page may report neither success nor failure.
  backend().fault({{"route", "POST /account/delete"}, {"status", 503}, {"text", ""}});
  page.setPassword(kPassword);
  page.act("delete");
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.alertShown(); }, 5000));
  page.answerAlert(true);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return page.stage() == "outcomeUnknown" && !page.busy(); }, 20000));
  QStringList keys;
  for (const auto& c : page.controls()) {
    keys << c.toMap()["key"].toString();
    // Without a button the user cannot send a second deletion while the result of the first is
    // open; help text is what remains.
    EXPECT_NE(c.toMap()["kind"], "button");
  }
  EXPECT_EQ(keys.back(), "p05_outcome_unknown_help");
  // Put back here because TearDown() empties the canned answers and nothing else, and the deletion
  // tests read this field.
  backend().patchAccount(
      {{"deletion_billing", {{"complete", true}, {"subscriptions", Json::array()}}}});
}

// The settings page's entries open these pages; a deletion ends as a sign-out.
TEST_F(AccountSettingsPages, TheSettingsEntriesOpenThePagesAndADeletionSignsOut) {
  newUser();
  SettingsPageState settings;
  int signedOut = 0;
  settings.onSignedOut = [&] { ++signedOut; };
  QSignalSpy changedAccount(&settings, &SettingsPageState::accountChanged);
  // Answers true for the e-mail page and false for the others, so the first opening counts as a
  // change and the deletion page as left without deleting.
  pageResult = [](const QString& route) -> async::Task<QVariant> {
    co_return QVariant(route == account::kEmailChangeRoute);
  };
  waitFor(settings.openEmailChange_());
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].first, "Email Change Page");
  EXPECT_EQ(pushes[0].second["source"], "profile");
  EXPECT_EQ(account::pageUrl(pushes[0].first).fileName(), "EmailChangePage.qml");
  // A changed address makes the settings announce the account again without signing anyone out.
  EXPECT_EQ(changedAccount.size(), 1);
  EXPECT_EQ(signedOut, 0);
  waitFor(settings.openDeleteAccount_());
  EXPECT_EQ(pushes[1].first, "Delete Account");
  EXPECT_EQ(account::pageUrl(pushes[1].first).fileName(), "DeleteAccountPage.qml");
  EXPECT_EQ(signedOut, 0) << "closed without deleting";
  // Now the deletion page reports success, and the settings must treat that as the end of the
  // session, once.
  pageResult = [](const QString&) -> async::Task<QVariant> { co_return QVariant(true); };
  waitFor(settings.openDeleteAccount_());
  EXPECT_EQ(signedOut, 1);
}

// The gift entry's event tells whether gifts can be bought, from the purchase
// check of the account the page shows; a check that answers late for an
// earlier account changes nothing.
TEST_F(AccountSettingsPages, TheGiftEntryReportsTheGiftPurchaseCheckOfTheCurrentAccount) {
  newUser();
  // Both are static hooks of the settings page. They are saved and put back at the end, because
  // this test replaces them with lambdas that refer to its local variables.
  const auto savedCheck = SettingsPageState::giftPurchaseCheck;
  const auto savedPush = SettingsPageState::pushPage;
  SettingsPageState::pushPage = [](QString, PageSpec) -> async::Task<QVariant> {
    co_return QVariant();
  };
  std::vector<std::shared_ptr<async::Completer<bool>>> asked;
  int answered = 0;
  // Each check stops at a completer of its own, so the test decides when and in what order the
  // answers come. `answered` counts the checks that have run on after their answer.
  SettingsPageState::giftPurchaseCheck = [&]() -> async::Task<bool> {
    auto answer = async::Completer<bool>::create();
    asked.push_back(answer);
    const bool allowed = co_await *answer;
    ++answered;
    co_return allowed;
  };
  // Presses the gift entry and returns what its event said. A missing event or a value that is no
  // boolean gives an empty result, which differs from false, so "no" cannot be confused with "not
  // reported".
  auto reported = [&](SettingsPageState& page) -> std::optional<bool> {
    ::tolvan::testing::clearRecordedEvents();
    page.openGifts();
    const auto e = lastEvent("gift_entry_clicked");
    if (!e || !e->properties["can_buy"].is_boolean()) return std::nullopt;
    return e->properties["can_buy"].get<bool>();
  };

  SettingsPageState settings;
  settings.shown();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(reported(settings), false) << "no answer yet";
  asked[0]->complete(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return settings.canBuyGifts(); }, 20000));
  EXPECT_EQ(reported(settings), true);

  // Shown again, then another account: the open check is stale and the entry says no.
  settings.shown();
  // Raising the revision is how the app learns of another account. Three checks have now been
  // asked: the first is answered, the second came from showing the page again, the third from this
  // change.
  MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(reported(settings), false);
  // The second check answers yes, but it was asked for the earlier account. The test waits until
  // the check has run on and then lets the events be handled, since looking too early would pass
  // for the wrong reason.
  asked[1]->complete(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return answered == 2; }, 20000));
  QCoreApplication::processEvents();
  EXPECT_FALSE(settings.canBuyGifts()) << "the earlier account's answer";
  asked[2]->complete(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return settings.canBuyGifts(); }, 20000));
  EXPECT_EQ(reported(settings), true);

  // Without a check the entry says no.
  SettingsPageState::giftPurchaseCheck = nullptr;
  // A page of its own, because `settings` has already learnt a yes that would hide the missing
  // check.
  SettingsPageState unchecked;
  unchecked.shown();
  EXPECT_EQ(reported(unchecked), false);
  SettingsPageState::giftPurchaseCheck = savedCheck;
  SettingsPageState::pushPage = savedPush;
}

// A sign-out ends the session here even when the server's end of it fails.
TEST_F(AccountSettingsPages, ASignOutEndsTheSessionEvenWhenTheServerCannotBeReached) {
  struct Case {
    const char* name;
    Json fault;
  };
  // Two ways for the server's part to fail: an answer with an error, and no answer at all. The
  // null Json of the second row selects the change of address in the loop.
  const std::vector<Case> cases{
      {"server error", {{"route", "POST /logout"}, {"mode", "status"}, {"status", 503},
                        {"body", {{"message", "down"}}}}},
      {"unreachable", Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new user per round, since the sign-out of the round before has ended that session.
    newUser();
    SettingsPageState settings;
    int signedOut = 0;
    settings.onSignedOut = [&] { ++signedOut; };
    // Copied before the sign-out clears it; the last check of the round uses it to ask the server
    // whether the session really ended.
    const auto token = MyAPI::accessToken;
    ASSERT_TRUE(token);
    if (c.fault.is_null()) {
      // A port nothing listens on: the call fails without an answer.
      services::ApiDeployment::current().baseOverride = QStringList{"https://127.0.0.1:9"};
      services::ApiEndpoint::resetForTesting();
    } else {
      backend().fault(c.fault);
    }
    waitFor(settings.signOut_());
    // The reachable base is put back directly after the sign-out and before the checks, so that
    // the queued end of the session can get through later in the round. The endpoint is reset with
    // each change of the base.
    services::ApiDeployment::current().baseOverride = QStringList{backend().base()};
    services::ApiEndpoint::resetForTesting();
    EXPECT_FALSE(MyAPI::auth());
    EXPECT_EQ(signedOut, 1);
    EXPECT_EQ(settings.error(), "");
    EXPECT_EQ(settings.accountPhase(), "guest");
    // Read from the session store and not from memory: auth() could be false while a token was
    // still saved and would sign the user in again at the next start.
    const auto stored = waitFor(MyAPI::session().read(services::SessionStore::kAccess));
    EXPECT_FALSE(stored.has_value()) << "the tokens stay on the device";
    // The server still holds the session: it is ended there once the network is back.
    auto& revocations = services::LogoutRevocations::instance();
    EXPECT_EQ(waitFor(revocations.waiting()), 1);
    backend().clearFaults();
    // Counted here because the rounds differ so far: the failed request of the first is in the
    // backend's log, while that of the second never reached it.
    const int logouts = requestsTo("/logout");
    revocations.start();
    // Clears the waiting time left by the failed attempt, so the queue is worked on now and the
    // test does not sit through it.
    services::ApiBackoff::instance().reset("network_change");
    ASSERT_TRUE(QTest::qWaitFor([&] { return waitFor(revocations.waiting()) == 0; }, 20000));
    EXPECT_EQ(requestsTo("/logout"), logouts + 1);
    // Asks with the old token. A 401 shows that the server itself ended the session and not only
    // that a logout request was made.
    const auto after = backend().request("GET", "/account/info", nullptr,
                                         {{"Authorization", "Bearer " + token->toStdString()}});
    EXPECT_EQ(after.status, 401) << "the server session was ended";
  }
}

// A server that never ends a queued session is asked five times, then no more.
TEST_F(AccountSettingsPages, AQueuedSessionEndIsTriedABoundedNumberOfTimes) {
  auto& revocations = services::LogoutRevocations::instance();
  // The instance is shared by the program, so its real sender is kept and put back at the end. The
  // checks in this test are EXPECTs, which let it run on to that point after a failure.
  const auto send = revocations.send;
  int calls = 0;
  // Counts the attempts and answers "retry" each time, like a server that never gets round to it.
  // Nothing goes over the network.
  revocations.send = [&](QString token) -> async::Task<services::LogoutRevocations::Sent> {
    ++calls;
    EXPECT_EQ(token, "stale-token");
    co_return services::LogoutRevocations::Sent::retry;
  };
  waitFor(revocations.queue("stale-token"));
  waitFor(revocations.queue("stale-token"));
  EXPECT_EQ(waitFor(revocations.waiting()), 1) << "a token waits once";
  constexpr int kPromisedTries = 5;
  // Each flush() makes one attempt. The token must still wait before each of the five and be gone
  // after the last, so the sixth flush() below finds nothing to send and the count stays at 5.
  for (int i = 0; i < kPromisedTries; ++i) {
    EXPECT_EQ(waitFor(revocations.waiting()), 1) << "still waiting before try " << i + 1;
    waitFor(revocations.flush());
  }
  EXPECT_EQ(calls, kPromisedTries);
  EXPECT_EQ(waitFor(revocations.waiting()), 0) << "dropped after its last try";
  waitFor(revocations.flush());
  EXPECT_EQ(calls, kPromisedTries);
  revocations.send = send;
}

// The card comes from the account record; a page opened again for the same
// account shows it at once, another account's never.
TEST_F(AccountSettingsPages, TheAccountCardIsCachedForTheSameAccountOnly) {
  // The cache is static and may still hold the card of a user from an earlier test; without the
  // reset the page would not have to start at "loading".
  SettingsPageState::resetCacheForTesting();
  newUser();
  backend().patchAccount({{"total_credits", "12.50"}});
  {
    // This page ends with the block. What the next one shows before it has asked for anything can
    // therefore come from the cache alone.
    SettingsPageState settings;
    EXPECT_EQ(settings.accountPhase(), "loading");
    settings.shown();
    ASSERT_TRUE(QTest::qWaitFor([&] { return settings.accountPhase() == "card"; }, 10000));
    EXPECT_EQ(settings.account()["email"], QString::fromStdString(email));
    EXPECT_EQ(settings.account()["currency"], "USD");
    // The credits are given as text and shown as given, so "12.50" keeps its last zero.
    EXPECT_EQ(settings.account()["credits"], "12.50");
  }
  int fetches = 0;
  // Replaces the request with one that counts and fails, which shows both that the cached card
  // needs no fetch and what a failed one leads to.
  SettingsPageState::accountInfo = [&]() -> async::Task<services::DataOrFailure<models::AccountInfo>> {
    ++fetches;
    co_return services::DataOrFailure<models::AccountInfo>::expected("offline");
  };
  {
    SettingsPageState again;
    EXPECT_EQ(again.accountPhase(), "card") << "shown before any fetch";
    EXPECT_EQ(again.account()["email"], QString::fromStdString(email));
    // A load that fails replaces the cached card with the error, so an old balance is not shown as
    // if it were current.
    waitFor(again.loadAccount_());
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(again.accountPhase(), "failed");
    EXPECT_EQ(again.accountError(), "offline");
  }
  SettingsPageState::accountInfo = nullptr;
  newUser();  // another account: a new revision
  // The cache still holds the first user's card, but the revision has changed with the new
  // sign-in, so this page must start empty.
  SettingsPageState other;
  EXPECT_EQ(other.accountPhase(), "loading");
  EXPECT_TRUE(other.account().isEmpty());
  backend().patchAccount({{"total_credits", Json()}});
}

TEST_F(AccountSettingsPages, TheHubsLabels) {
  // A label is rewritten only when there is text on both sides of the plus: 1.4.0+212 becomes
  // 1.4.0 (212), while "1.0+" and "+5" stay as they are.
  const std::vector<std::pair<QString, QString>> versions{
      {"1.4.0+212", "1.4.0 (212)"}, {"1.0+", "1.0+"}, {"+5", "+5"}, {"2.0.1", "2.0.1"},
      {"", ""}};
  for (const auto& [in, out] : versions) EXPECT_EQ(SettingsPageState::versionLabel(in), out) << in.toStdString();
  EXPECT_EQ(SettingsPageState::versionBadge("1.4.0+212"), "v1.4.0");
  EXPECT_EQ(SettingsPageState::versionBadge(""), "");
  EXPECT_EQ(SettingsPageState::aboutSubtitleFor(""), services::tr("about_app_subtitle"));
  EXPECT_EQ(SettingsPageState::aboutSubtitleFor("1.4.0+212"),
            Translations::instance().t("about_app_subtitle_version", {{"version", "1.4.0 (212)"}}));
  // Language codes come in several forms: the older "in" stands for Indonesian, script and region
  // after "zh" are ignored, and a code without a known name is shown in capitals.
  EXPECT_EQ(SettingsPageState::languageLabelFor("in"), "Bahasa Indonesia");
  EXPECT_EQ(SettingsPageState::languageLabelFor("zh-Hans-CN"), QString::fromUtf8("中文"));
  EXPECT_EQ(SettingsPageState::languageLabelFor("nl"), "NL");
  // An unknown number and zero give the same general badge; a count appears from 1 on.
  EXPECT_EQ(SettingsPageState::subscriptionsBadgeFor(std::nullopt),
            services::tr("settings_badge_subscriptions"));
  EXPECT_EQ(SettingsPageState::subscriptionsBadgeFor(0), services::tr("settings_badge_subscriptions"));
  EXPECT_EQ(SettingsPageState::subscriptionsBadgeFor(1),
            Translations::instance().t("settings_badge_active_vpns", {{"count", 1}}));
}

// Every destination pushes its route with its page, each file in the app.
TEST_F(AccountSettingsPages, EveryDestinationOfTheHubOpensItsPage) {
  std::vector<std::pair<QString, PageSpec>> pushed;
  // This is the settings page's own push hook, not the account::pushPage the fixture replaces. It
  // refers to the local `pushed`, so it is cleared before the test returns.
  SettingsPageState::pushPage = [&](QString route, PageSpec page) -> async::Task<QVariant> {
    pushed.emplace_back(route, page);
    co_return QVariant();
  };
  SettingsPageState settings;
  // The order matters: the check of the support page's properties below reads pushed[7], which is
  // the eighth row. A new destination belongs after it, or that index has to move too.
  const std::vector<std::pair<QString, QString>> table{
      {"subscriptions", "Subscriptions Page"}, {"history", "Service History Page"},
      {"devices", "Devices Page"},             {"external", "External Server Page"},
      {"referral", "Referral Page"},           {"language", "Change Language Page"},
      {"tray", "Tray Settings"},               {"support", "Support Page"},
      {"about", "About Page"}};
  for (const auto& [key, route] : table) {
    waitFor(settings.open_(key));
    ASSERT_FALSE(pushed.empty()) << key.toStdString();
    EXPECT_EQ(pushed.back().first, route);
    // A page's file may sit under the QML module prefix or directly at the resource root, so both
    // places are tried before it counts as missing.
    EXPECT_TRUE(QFile::exists(":/qt/qml" + pushed.back().second.url.path()) ||
                QFile::exists(":" + pushed.back().second.url.path()))
        << pushed.back().second.url.toString().toStdString();
  }
  EXPECT_EQ(pushed.back().first, "About Page");
  EXPECT_EQ(pushed[7].second.properties["source"], "appSupport");
  EXPECT_EQ(pushed[7].second.properties["initialCategory"], "connection");
  SettingsPageState::pushPage = nullptr;
}

// --- the devices, language and about pages

TEST_F(AccountSettingsPages, TheDevicesPageListsTheSessionsAndEndsTheOtherOnes) {
  struct Case {
    std::string platform, version, install, name;
    QString build, title;
  };
  // The line joins platform, version and install kind with dots and leaves out what is empty, so
  // the bare Linux session shows just its name. The title is the device's own name or, without
  // one, the platform's.
  const std::vector<Case> cases{
      {"windows", "2.0.1", "setup", "", "Windows · " + Translations::instance().t("devices_app_version", {{"version", "2.0.1"}}) + " · Installer", "Windows"},
      {"androidtv", "1.4.0+212", "", "Living room", "Android TV · " + Translations::instance().t("devices_app_version", {{"version", "1.4.0 (212)"}}), "Living room"},
      {"linux", "", "", "", "Linux", "Linux"},
  };
  for (const Case& c : cases) {
    models::AccountSession s;
    s.platform = c.platform;
    s.appVersion = c.version;
    s.install = c.install;
    s.deviceName = c.name;
    EXPECT_EQ(DevicesPageState::buildLine(s), c.build) << c.platform;
    EXPECT_EQ(DevicesPageState::deviceTitle(s), c.title) << c.platform;
  }
  // Known methods are found whatever their case, while an unknown one such as "sms" is shown as
  // the server sent it.
  EXPECT_EQ(DevicesPageState::loginMethodLabel("QR"), Translations::instance().t("devices_login_qr"));
  EXPECT_EQ(DevicesPageState::loginMethodLabel("sms"), "sms");

  const QString owner = newUser();
  // Three sessions in addition to the one of newUser()'s sign-in, which makes four in the list and
  // three others.
  for (int i = 0; i < 3; ++i) backend().call("POST", "/_testbed/session", {{"owner", owner.toStdString()}});
  DevicesPageState page;
  waitFor(page.load_());
  ASSERT_EQ(page.list().size(), 4u);
  EXPECT_EQ(page.othersCount(), 3);
  // Ends up with the last session that is not this device's own, since the loop runs to the end.
  // Which of the three it is does not matter.
  qint64 other = 0;
  for (const auto& s : page.list())
    if (!s.current) other = s.id;
  auto revoking = page.disconnect_(other);
  bool done = false;
  // Runs the disconnection beside the test, so the list can be looked at before the server has
  // answered. The task moves into the coroutine's frame; `done` is a reference, so the test must
  // wait for it before returning.
  async::detach([](async::Task<> task, bool& done) -> async::Task<> {
    co_await std::move(task);
    done = true;
  }(std::move(revoking), done));
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.list().size() == 3u; }, 10000)) << "removed at once";
  EXPECT_EQ(page.message(), Translations::instance().t("devices_disconnected_message"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
  // The first read is load_() and the second follows the disconnection, so the list ends up as the
  // server has it and not just as the page changed it.
  EXPECT_EQ(requestsTo("/account/sessions"), 2) << "read again";
  EXPECT_EQ(page.list().size(), 3u);

  // The note counts what the server revoked.
  waitFor(page.disconnectOthers_());
  EXPECT_EQ(page.list().size(), 1u);
  // Three other sessions less the one ended above leaves 2 for the server to revoke.
  EXPECT_EQ(page.message(),
            Translations::instance().t("devices_disconnected_others_message", {{"count", 2}}));
  EXPECT_EQ(page.othersCount(), 0);
}

TEST_F(AccountSettingsPages, TheLanguageAndAboutPagesFollowTheUiLanguage) {
  ChangeLanguagePageState languages;
  const QVariantList list = languages.languages();
  ASSERT_EQ(list.size(), 12);
  EXPECT_EQ(list.first().toMap()["name"], "Bahasa Indonesia");
  EXPECT_EQ(list.last().toMap()["name"], QString::fromUtf8("中文"));
  // The list uses the short codes, so the older "in" becomes "id", and the script and region are
  // cut from zh-Hans-CN.
  EXPECT_EQ(ChangeLanguagePageState::codeOf("in"), "id");
  EXPECT_EQ(ChangeLanguagePageState::codeOf("zh-Hans-CN"), "zh");

  // Chinese pages of the site lie below /cn, while English ones have no prefix.
  EXPECT_EQ(AboutPageState::sitePageFor("zh", "/privacy-policy"),
            services::SiteEndpoint::url("/cn/privacy-policy"));
  EXPECT_EQ(AboutPageState::sitePageFor("en", "/terms-of-use"),
            services::SiteEndpoint::url("/terms-of-use"));
  // The mail link's values are encoded: no text can end the query early.
  const QUrl mail(AboutPageState::mailtoUrl());
  EXPECT_EQ(mail.scheme(), "mailto");
  // The query is kept encoded while it is split. Decoded first, an & inside a value would count as
  // a separator and give more than two items.
  const QUrlQuery query(mail.query(QUrl::FullyEncoded));
  EXPECT_EQ(query.queryItems().size(), 2);
  EXPECT_EQ(query.queryItemValue("body", QUrl::FullyDecoded), Translations::instance().t("hello") + ",");

  // The external launcher refuses, the platform default opens: no alert.
  AboutPageState about;
  int opens = 0;
  AboutPageState::canOpen = [](const QString&) { return true; };
  // Answers false the first time and true the second, so one launch needs both tries: opens goes
  // to 1, then 2, and no alert may follow.
  AboutPageState::open = [&](QString) -> async::Task<bool> { co_return ++opens == 2; };
  QSignalSpy alerts(&about, &AboutPageState::alert);
  waitFor(about.launch_("https://example.test/"));
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(alerts.size(), 0);
  // Now both ways fail, which is the case that must raise the alert; its second argument names the
  // reason.
  AboutPageState::open = [&](QString) -> async::Task<bool> { co_return false; };
  waitFor(about.launch_("https://example.test/"));
  ASSERT_EQ(alerts.size(), 1);
  EXPECT_TRUE(alerts[0][1].toString().contains("All launch modes failed"));
  AboutPageState::canOpen = nullptr;
  AboutPageState::open = nullptr;
}

// --- the support desk

using services::SupportTicket;
using services::SupportTicketStatus;
using services::SupportTickets;

TEST_F(AccountSettingsPages, TheTicketModelReadsTheDesksAnswers) {
  const auto ticket = [](Json j) { return SupportTicket::fromJson(j); };
  // A ticket needs a number that is text and not blank, because replies and resolves address it by
  // that number. Anything else gives no ticket.
  EXPECT_FALSE(ticket({{"number", "  "}}));
  EXPECT_FALSE(ticket({{"number", 7}}));
  const Json early = "2026-01-01T10:00:00Z", late = "2026-01-01T11:00:00Z";
  struct Case {
    Json json;
    SupportTicketStatus status;
  };
  // While a ticket is open, the later side decides: a customer message after the last reply waits
  // for support, and equal times count as answered. A `status` of closed wins over an open
  // `state`, a reason of "resolved" is told apart from a plain close, and an open ticket without
  // messages waits for support.
  const std::vector<Case> cases{
      {{{"state", "open"}, {"messages", {{{"text", "hi"}, {"created_at", late}}}},
        {"replies", {{{"id", 1}, {"text", "yes"}, {"created_at", early}}}}},
       SupportTicketStatus::waitingSupport},
      {{{"state", "open"}, {"messages", {{{"text", "hi"}, {"created_at", late}}}},
        {"replies", {{{"id", 1}, {"text", "yes"}, {"created_at", late}}}}},
       SupportTicketStatus::answered},
      {{{"state", "open"}, {"status", "closed"}}, SupportTicketStatus::closed},
      {{{"state", "closed"}, {"closed_reason", "resolved"}}, SupportTicketStatus::resolved},
      {{{"state", "closed"}}, SupportTicketStatus::closed},
      {{{"state", "open"}}, SupportTicketStatus::waitingSupport},
  };
  for (Case c : cases) {
    c.json["number"] = "S1234567";
    const auto t = ticket(c.json);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status(), c.status) << c.json.dump();
  }
  // Untidy data on purpose: spaces around the number, a blank message, an id sent as text and two
  // replies without text. The first of those replies stays because it has an attachment, the
  // second is skipped.
  const auto t = ticket({{"number", " S1234567 "},
                         {"messages", {{{"text", "  "}}, {{"text", "first"}, {"created_at", late}}}},
                         {"replies",
                          {{{"id", "12"}, {"text", ""}, {"has_attachment", true}, {"created_at", early}},
                           {{"id", "x"}, {"text", ""}}}}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->number, "S1234567");
  EXPECT_EQ(t->messageTexts, QStringList{"first"});
  ASSERT_EQ(t->replies.size(), 1u) << "a blank reply without attachment is skipped";
  EXPECT_EQ(t->replies[0].id, 12);
  // The thread merges both sides by time, so the reply sent at the earlier time comes before the
  // message.
  const auto thread = t->thread();
  ASSERT_EQ(thread.size(), 2u);
  EXPECT_TRUE(thread[0].fromSupport) << "the earlier reply first";

  // Spaces around the number are accepted, but it must have its full length and a capital S, and
  // the payload must begin with the right prefix.
  EXPECT_EQ(SupportTickets::ticketFromPayload("support_ticket: S1234567 "), "S1234567");
  EXPECT_FALSE(SupportTickets::ticketFromPayload("support_ticket:S123"));
  EXPECT_FALSE(SupportTickets::ticketFromPayload("support_ticket:s1234567"));
  EXPECT_FALSE(SupportTickets::ticketFromPayload("ticket:S1234567"));
  // A 404 without an error code means there is no support desk at this address. With an error code
  // the desk itself has answered, so that is an ordinary failure.
  EXPECT_TRUE(SupportTickets::endpointMissing(404, Json::object()));
  EXPECT_FALSE(SupportTickets::endpointMissing(404, {{"error_code", "x"}}));
  EXPECT_TRUE(SupportTickets::endpointMissing(503, Json()));
  const QRegularExpression v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(v4.match(SupportTickets::newRequestId()).hasMatch());
}

// Adds to the account fixture what the support page depends on: a clock moved by hand, a fixed app
// version and install kind, and an empty desk. The tests can then trigger the 30 s refresh and the
// 2 s pause without waiting for them.
class SupportDesk : public AccountSettingsPages {
 protected:
  void SetUp() override {
    AccountSettingsPages::SetUp();
    // These come back in the `client` part of a sent ticket: the version is split at the plus into
    // 2.0.1 and build 77, and the "setup" install is reported as the "direct" channel.
    services::ClientIdentity::version = "2.0.1+77";
    services::ClientIdentity::installKind = "setup";
    // The page's static and the fixture share this clock, so advancing it in a test sets off the
    // page's own timers.
    clock = std::make_shared<services::ManualStoreClock>(QDateTime::currentDateTime());
    SupportPageState::clock = clock;
    // The desk's tickets belong to the backend's account and outlive a test, so they are emptied
    // before the next one counts them.
    backend().patchAccount({{"support_tickets", Json::array()}, {"support_resolve_lag", 0}});
  }
  // The parent's TearDown() comes last, as it takes away the API and the services this fixture was
  // built on.
  void TearDown() override {
    SupportPageState::clock = nullptr;
    services::ClientIdentity::version.clear();
    services::ClientIdentity::installKind.clear();
    AccountSettingsPages::TearDown();
  }
  // Parses without exceptions: a body that is not JSON becomes a discarded value and does not end
  // the test. The size of the result therefore still equals the number of POSTs.
  std::vector<Json> bodiesTo(const std::string& path) {
    std::vector<Json> bodies;
    for (const auto& e : backend().log())
      if (e["method"] == "POST" && e["path"] == path)
        bodies.push_back(Json::parse(e.value("body", std::string()), nullptr, false));
    return bodies;
  }
  static QString t(const char* key, const QVariantMap& args = {}) {
    return Translations::instance().t(key, args);
  }
  // The desk's answer to a ticket, with the given reply id.
  void deskReplies(int id) {
    // Reads the ticket list, adds the reply to its first ticket and writes the whole list back, so
    // a ticket must exist already. The reply's time lies far ahead, which makes it later than the
    // customer's message.
    Json tickets = backend().call("GET", "/_testbed/account")["support_tickets"];
    tickets[0]["replies"].push_back({{"id", id}, {"text", "Try another port"},
                                     {"created_at", "2030-01-01T00:00:00Z"}});
    backend().patchAccount({{"support_tickets", tickets}});
  }
  std::shared_ptr<services::ManualStoreClock> clock;
};

TEST_F(SupportDesk, ASendCarriesItsRequestAndEachOutcomeShowsItsLine) {
  newUser();
  SupportPageState page;
  page.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.listOutcome() == "sent"; }, 10000));
  page.setMessage(" ab  ");
  // Two characters remain of " ab  " once the spaces are dropped, which is too short. The page
  // shows its notice and sends nothing.
  waitFor(page.send_());
  EXPECT_TRUE(page.showEmpty());
  EXPECT_TRUE(bodiesTo("/support/tickets").empty());
  page.setMessage(" x");
  EXPECT_FALSE(page.showEmpty()) << "typing hides the notice";

  // A failure keeps the request id for the retry; the success takes a new one.
  backend().fault({{"route", "POST /support/tickets"}, {"mode", "status"}, {"status", 500}});
  // The fault set above answers one request, so the second send_() gets through without clearing
  // it. Category and message are not entered again for the retry.
  page.setCategory("billing");
  page.setMessage("  The tunnel drops  ");
  waitFor(page.send_());
  EXPECT_EQ(page.sendOutcome(), "failed");
  EXPECT_EQ(page.sendText(), t("support_failed"));
  // After a failure the text stays exactly as typed, spaces included; they are dropped in the
  // request, as the body below shows.
  EXPECT_EQ(page.message(), "  The tunnel drops  ");
  waitFor(page.send_());
  EXPECT_EQ(page.sendOutcome(), "sent");
  auto bodies = bodiesTo("/support/tickets");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["request_id"], bodies[1]["request_id"]);
  const QRegularExpression v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(v4.match(QString::fromStdString(bodies[1]["request_id"])).hasMatch());
  EXPECT_EQ(bodies[1]["source"], "app_support");
  EXPECT_EQ(bodies[1]["category"], "billing");
  EXPECT_EQ(bodies[1]["message"], "The tunnel drops");
  // The whole object is compared, so a field added to or missing from the client details fails
  // here too.
  EXPECT_EQ(bodies[1]["client"], (Json{{"app_version", "2.0.1"}, {"build", "77"},
                                       {"channel", "direct"}, {"platform", "windows"}}));
  EXPECT_EQ(page.message(), "");
  // The list is read again after a successful send, in its own time, so the ticket may appear a
  // moment after send_() has ended.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.tickets().size() == 1; }, 10000));
  const QString number = page.tickets()[0].toMap()["number"].toString();
  EXPECT_EQ(page.openHint(), t("support_new_open_hint", {{"number", number}}));

  // The open ticket takes the next message.
  page.setMessage("Still dropping");
  waitFor(page.send_());
  bodies = bodiesTo("/support/tickets");
  ASSERT_EQ(bodies.size(), 3u);
  // A new message needs a new id. Under the old one the desk could take it for a repeat of the
  // message already sent.
  EXPECT_NE(bodies[2]["request_id"], bodies[1]["request_id"]);
  EXPECT_EQ(page.sendText(), t("support_appended", {{"number", number}, {"hours", 24}, {"email", "u***@example.test"}}));

  struct Case {
    Json fault;
    const char* outcome;
    const char* line;
  };
  // The two 404 rows differ only in the error code: without one the desk is missing, with one it
  // has answered with a failure. The 429 has a line of its own.
  const std::vector<Case> cases{
      {{{"status", 404}, {"body", {{"message", "no"}}}}, "unavailable", "support_unavailable"},
      {{{"status", 404}, {"body", {{"error_code", "broken"}}}}, "failed", "support_failed"},
      {{{"status", 429}}, "rateLimited", "support_rate_limited"},
  };
  for (Case c : cases) {
    c.fault["route"] = "POST /support/tickets";
    c.fault["mode"] = "status";
    backend().fault(c.fault);
    page.setMessage("Once more");
    waitFor(page.send_());
    EXPECT_EQ(page.sendOutcome(), c.outcome);
    EXPECT_EQ(page.sendText(), t(c.line));
  }
}

// The page's first list still on its way when a message is sent: the list
// read after the send is the one the page keeps, so the new ticket shows.
TEST_F(SupportDesk, AMessageSentWhileTheFirstListLoadsShowsItsTicket) {
  newUser();
  // The first list answers late, with what the desk held before the send.
  backend().fault({{"route", "GET /support/tickets"},
                   {"mode", "status"},
                   {"status", 200},
                   {"delay_ms", 3000},
                   {"body", {{"status", "success"}, {"data", {{"tickets", Json::array()}}}}}});
  // The page gets its message before the list is asked for, so the send can follow as soon as the
  // first request has reached the desk.
  SupportPageState page;
  page.setMessage("Please help with the tunnel");
  page.start();
  ASSERT_TRUE(page.loading());
  // The send once the desk holds the first read: on a loaded machine the
  // first read could otherwise reach it after the send's and take the fault.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (const auto& r : backend().log())
          if (r["method"] == "GET" && r["path"] == "/support/tickets") return true;
        return false;
      },
      60000));
  // The send and its own list read fall within the 3 s for which the first list is held back. That
  // empty answer then arrives last and must not replace the newer list.
  waitFor(page.send_());
  EXPECT_EQ(page.sendOutcome(), "sent");
  // Waits until nothing is loading any more. Checked earlier, the ticket could still be shown just
  // because the late answer had not arrived.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page.loading(); }, 60000));
  EXPECT_EQ(page.tickets().size(), 1);
}

TEST_F(SupportDesk, TheTicketsRefreshInFrontAndMarkNewReplies) {
  newUser();
  SupportPageState page;
  page.setMessage("Please help with the tunnel");
  page.start();
  waitFor(page.send_());
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.tickets().size() == 1 && !page.loading(); }, 10000));
  const QString number = page.tickets()[0].toMap()["number"].toString();
  // Counts the GETs alone, since sending a message posts to the same path.
  auto lists = [&] {
    int n = 0;
    for (const auto& e : backend().log()) n += e["method"] == "GET" && e["path"] == "/support/tickets";
    return n;
  };
  // Behind another page, the refresh asks nothing.
  page.setCurrent(false);
  // Counted after the page has gone behind another one, so a refresh made in spite of that would
  // show as one more.
  const int before = lists();
  deskReplies(901);
  clock->advance(std::chrono::seconds(30));
  // Gives the event loop a turn after the clock has moved, so that a refresh wrongly started would
  // have a chance to go out before the count is checked.
  QTest::qWait(0);
  EXPECT_EQ(lists(), before);
  page.setCurrent(true);  // back in front: a load at once
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.newReplies().contains(number); }, 10000));
  EXPECT_TRUE(page.tickets()[0].toMap()["newReply"].toBool());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page.loading(); }, 10000));
  // The refresh repeats every 30 s in front. Two reads are expected since `before`: one from
  // coming back to the front and one from this advance.
  clock->advance(std::chrono::seconds(30));
  ASSERT_TRUE(QTest::qWaitFor([&] { return lists() == before + 2 && !page.loading(); }, 10000));
  EXPECT_TRUE(page.newReplies().contains(number)) << "the mark stays";

  // A failed refresh keeps the list, marked stale.
  backend().fault({{"route", "GET /support/tickets"}, {"mode", "status"}, {"status", 500}});
  // The fault serves one request. This load fails and marks the list stale, and the next one gets
  // a real answer and takes the mark away.
  waitFor(page.loadList_());
  EXPECT_TRUE(page.listStale());
  EXPECT_EQ(page.tickets().size(), 1);
  waitFor(page.loadList_());
  EXPECT_FALSE(page.listStale());
}

TEST_F(SupportDesk, RepliesAndResolvesFollowTheDesk) {
  newUser();
  SupportPageState page;
  page.setMessage("First message");
  page.start();
  waitFor(page.send_());
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.tickets().size() == 1 && !page.loading(); }, 10000));
  const QString number = page.tickets()[0].toMap()["number"].toString();

  // A bad number sends nothing.
  page.setReplyText("hello there");
  // Neither "S12" nor "bad" has the form of a ticket number, so the calls end before a request and
  // no such path is built.
  waitFor(page.sendReply_("S12"));
  waitFor(page.resolve_("bad"));
  EXPECT_TRUE(bodiesTo("/support/tickets/S12/reply").empty());

  // Busy: the desk holds the ticket.
  backend().fault({{"route", "POST /support/tickets/{number}/resolve"}, {"mode", "status"},
                   {"status", 409}, {"body", {{"error_code", "support_ticket_busy"}}}});
  waitFor(page.resolve_(number));
  EXPECT_EQ(page.tickets()[0].toMap()["resolveError"], t("support_resolve_busy"));

  // Still open one reload after the resolve: the spinner stays 2 s, then one more reload.
  backend().patchAccount({{"support_resolve_lag", 1}});
  // The lag of 1 makes the desk show the ticket as open for one more read after the resolve. The
  // task is kept and not awaited here, because it stops at a pause that the test itself must end.
  auto resolving = page.resolve_(number);
  bool done = false;
  async::detach([](async::Task<> task, bool& done) -> async::Task<> {
    co_await std::move(task);
    done = true;
  }(std::move(resolving), done));
  // The page's 30 s refresh already waits on this clock, so a second waiter means that the resolve
  // has reached its pause.
  ASSERT_TRUE(QTest::qWaitFor([&] { return clock->pending() >= 2; }, 10000)) << "the 2 s pause";
  EXPECT_TRUE(page.tickets()[0].toMap()["resolving"].toBool());
  // Two seconds end the pause but are far from the 30 s of the refresh, so the reload that follows
  // belongs to the resolve.
  clock->advance(std::chrono::seconds(2));
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
  EXPECT_FALSE(page.tickets()[0].toMap()["resolving"].toBool());
  EXPECT_EQ(page.tickets()[0].toMap()["status"], t("support_status_resolved"));

  // A closed ticket continued in a new one.
  page.toggleReply(number);
  // The ticket is resolved by now, so the desk opens a new one for this reply. That is why two
  // tickets are expected and not a longer first one.
  page.setReplyText("It is back");
  waitFor(page.sendReply_(number));
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.tickets().size() == 2 && !page.loading(); }, 10000));
  const auto next = page.tickets()[0].toMap();
  EXPECT_EQ(next["continues"], t("support_continues", {{"number", number}})) << "newest first";
  // The old ticket has moved to the second place. Its confirmation names the new ticket's number,
  // so the user can find where the conversation goes on.
  const auto old = page.tickets()[1].toMap();
  EXPECT_EQ(old["number"], number);
  EXPECT_EQ(old["replyOk"], t("support_reply_sent_new", {{"number", next["number"]}}));
}

// --- the accept-share page

TEST_F(AccountSettingsPages, AnAcceptedShareRefreshesTheServicesClearsTheTokenAndCloses) {
  newUser();
  // Seven services with five protocols each, one more than the page shows of either: six rows and
  // "+1", and four protocols per row.
  Json services = Json::array();
  for (int i = 0; i < 7; ++i)
    services.push_back({{"id", std::to_string(i)},
                        {"location", "City " + std::to_string(i)},
                        {"protocols", {"orvix", "wireguard", "openvpn", "xray", "hysteria2"}}});
  backend().patchAccount(
      {{"answers",
        {{"shares/preview",
          {{"scope", "account"},
           {"owner_email_masked", "*x***@example.test"},
           {"services", services}}},
         {"shares/claim",
          {{"share_id", 41}, {"scope", "account"}, {"service_ids", {"1", "2"}}}}}}});
  // Stored as a link would leave it, so the test can tell when the page keeps the invitation and
  // when it clears it.
  waitFor(ShareLinks::instance().setPendingToken(kToken));
  AcceptSharePageState::acceptedPause = 300ms;
  AcceptSharePageState page;
  page.setToken(kToken);
  QSignalSpy closed(&page, &AcceptSharePageState::closeRequested);
  page.shown();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.body() == "preview"; }, 20000));
  EXPECT_EQ(page.avatar(), "X");
  ASSERT_EQ(page.services().size(), 6);
  EXPECT_EQ(page.services()[0].toMap()["protocols"],
            QString::fromUtf8("orvix · wireguard · openvpn · xray"));
  EXPECT_EQ(page.moreServices(), "+1");

  // A refused claim keeps the preview and the token.
  backend().fault({{"route", "POST /shares/claim"}, {"status", 410}, {"body", Json::object()}});
  // An expired invitation answers 410. The token stays although the claim failed: it goes only
  // after an accepted or declined share.
  waitFor(page.accept_());
  EXPECT_EQ(page.error(), "accept_expired");
  EXPECT_EQ(page.body(), "preview");
  EXPECT_EQ(waitFor(ShareLinks::instance().pendingToken()), kToken);

  // Noted after the refused claim, so the rise below can come only from the accepted one.
  const int refreshes = services::ActiveServicesCacheService::instance().refreshRequests.value();
  QElapsedTimer shown;
  // accept() starts the claim without handing back a task, unlike accept_(). The test can then
  // catch the moment between the success and the closing.
  page.accept();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.accepted(); }, 20000));
  shown.start();
  EXPECT_TRUE(closed.isEmpty()) << "the success shows first";
  EXPECT_GT(services::ActiveServicesCacheService::instance().refreshRequests.value(), refreshes);
  EXPECT_FALSE(waitFor(ShareLinks::instance().pendingToken()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return closed.size() == 1; }, 20000));
  // The timer starts when the test notices the success, a little after the page began its 300 ms
  // pause, so 250 ms is the bound that still holds.
  EXPECT_GE(shown.elapsed(), 250);
  EXPECT_TRUE(closed.first().at(0).toBool());
  const auto accepted = lastEvent("share_invite_accepted");
  ASSERT_TRUE(accepted);
  // The whole text is compared, so the event can carry nothing more. `services` is the number of
  // claimed ids, 2, and not the seven of the preview.
  EXPECT_EQ(accepted->properties.dump(), R"({"share_id":41,"scope":"account","services":2})");
}

TEST_F(AccountSettingsPages, ASignedOutInviteeSignsInOnThePageOrDeclines) {
  // No user is signed in at this point, so the page has to ask for a sign-in before it can show
  // the preview.
  waitFor(ShareLinks::instance().setPendingToken(kToken));
  backend().patchAccount(
      {{"answers",
        {{"shares/preview",
          {{"scope", "service"},
           {"owner_email_masked", "***@example.test"},
           {"services", {{{"id", "1"}, {"location", "Oslo"}, {"protocols", Json::array()}}}}}}}}});
  {
    AcceptSharePageState page;
    page.setToken(kToken);
    page.shown();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.body() == "signIn"; }, 20000));
    // Plays the login page by making and signing in a user while the share page waits for the
    // result, as a real login would.
    pageResult = [&](const QString&) -> async::Task<QVariant> {
      newUser();
      co_return QVariant(true);
    };
    waitFor(page.signIn_());
    ASSERT_EQ(page.body(), "preview");
    EXPECT_EQ(page.moreServices(), "");
    EXPECT_EQ(page.avatar(), "E") << "the first letter or digit after the stars";
    EXPECT_EQ(waitFor(ShareLinks::instance().pendingToken()), kToken);
  }
  // Declined while signed out: the state says so and the token goes.
  waitFor(MyAPI::logout());
  // A second page, since the first went on to the preview. The token is still pending because
  // nothing was accepted there, so this page has an invitation to decline.
  AcceptSharePageState page;
  page.setToken(kToken);
  QSignalSpy closed(&page, &AcceptSharePageState::closeRequested);
  page.shown();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.body() == "signIn"; }, 20000));
  waitFor(page.dismiss_());
  ASSERT_EQ(closed.size(), 1);
  EXPECT_FALSE(closed.first().at(0).toBool());
  EXPECT_EQ(lastEvent("share_invite_declined")->properties["state"], "signed_out");
  EXPECT_FALSE(waitFor(ShareLinks::instance().pendingToken()));
}

TEST_F(AccountSettingsPages, TheAvatarIsTheFirstLetterOrDigit) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"*x***@example.test", "X"},
      {"***7@mail.test", "7"},
      {QString::fromUtf8("**ж@почта.рф"), QString::fromUtf8("Ж")},
      {"***@***", "?"},
      {"", "?"},
      {"-_-.", "?"}};
  for (const auto& [masked, letter] : cases)
    EXPECT_EQ(AcceptSharePageState::avatarOf(masked), letter) << masked.toStdString();
}

// --- the pages in an offscreen window

class AccountSettingsScreens : public tolvan::testing::QmlViewFixture {
 protected:
  void SetUp() override {
    // The fixture first: it sets the key translator the screens replace.
    fixture.SetUp();
    // The screenshots need real English texts. fixture.SetUp() has just emptied the translations
    // and set the translator that returns the keys, so the order of these steps cannot be turned
    // round; fixture.TearDown() brings back the translator from before.
    async::waitFor(Translations::instance().initialize(QString("en")));
    services::translator() = [](const QString& key) { return app::tr(key); };
  }
  // The window's fixture goes first, while the hooks and the API its pages use are still in place.
  void TearDown() override {
    tolvan::testing::QmlViewFixture::TearDown();
    fixture.TearDown();
  }
  // Loads a page of the account folder from the source tree. The initial properties are given in
  // the callback because Qt applies them when the root object is created, so they have to be set
  // before the file is loaded. `navigator` is defined as null, so the name exists in QML without a
  // navigator behind it.
  QQuickView* open(const char* page, QVariantMap properties = {}) {
    const QUrl url =
        QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR "features/account/") + page);
    return show(url, {420, 900}, [&](QQmlEngine& engine) {
      installPages(engine);
      engine.rootContext()->setContextProperty("navigator", nullptr);
      view_->setInitialProperties(properties);
    });
  }
  // An item that does not exist counts as not visible. A check that something is hidden therefore
  // also passes for a misspelt name, so pair it with one that finds the item.
  bool visible(const char* name) {
    QQuickItem* i = find(name);
    return i && i->isVisible();
  }
  QString textOf(const char* name) {
    QQuickItem* i = find(name);
    return i ? i->property("text").toString() : QString();
  }
  // Lets this class use the account fixture as a member. The empty TestBody() makes it a complete
  // class that can be created; gtest does not run it, so its SetUp() and TearDown() are called by
  // hand above.
  struct Fixture : AccountSettingsPages {
    void TestBody() override {}
  } fixture;
  const QString shots = QStringLiteral(TOLVAN_SCREENSHOT_DIR "/account_settings");
};

TEST_F(AccountSettingsScreens, TheEmailChangePageThroughItsSteps) {
  fixture.newUser();
  QQuickView* view = open("EmailChangePage.qml", {{"source", "profile"}});
  // The page's C++ state, read from its root object. The test fills the fields through it and
  // clicks the real buttons, so the bindings between the two are checked as well.
  auto* change = view->rootObject()->property("changeState").value<EmailChangePageState*>();
  ASSERT_NE(change, nullptr);
  ASSERT_TRUE(AccountSettingsPages::waitForStep(*change, "form"));
  EXPECT_TRUE(visible("email-change-password"));
  EXPECT_TRUE(visible("email-change-get-code"));
  shoot(shots, "email_change_form");
  change->setNewEmail("screen-" + QString::number(AccountSettingsPages::users_) + "@example.test");
  change->setPassword("wrong-pass");
  click("email-change-get-code");
  ASSERT_TRUE(QTest::qWaitFor([&] { return visible("email-change-error"); }, 20000));
  shoot(shots, "email_change_wrong_password");
  change->setPassword(AccountSettingsPages::kPassword);
  click("email-change-get-code");
  ASSERT_TRUE(AccountSettingsPages::waitForStep(*change, "code"));
  // The countdown and the resend pill take turns in the same step: the wait shows now, and the
  // pill once the ticks below have brought the count to 0.
  EXPECT_TRUE(visible("email-change-resend-wait"));
  EXPECT_FALSE(visible("email-change-resend"));
  shoot(shots, "email_change_code_sent");
  change->setCode("000000");
  click("email-change-confirm");
  ASSERT_TRUE(QTest::qWaitFor([&] { return visible("email-change-error"); }, 20000));
  shoot(shots, "email_change_wrong_code");
  while (change->resendLeft() > 0) change->resendTick();
  ASSERT_TRUE(QTest::qWaitFor([&] { return visible("email-change-resend"); }, 5000));
  shoot(shots, "email_change_resend_pill");
  change->setCode(QString::fromStdString(fixture.mails(change->challenge()->challengeId).front()));
  click("email-change-confirm");
  ASSERT_TRUE(AccountSettingsPages::waitForStep(*change, "done"));
  EXPECT_TRUE(visible("email-change-success"));
  EXPECT_TRUE(textOf("email-change-done").isEmpty() || visible("email-change-done"));
  shoot(shots, "email_change_done");
}

TEST_F(AccountSettingsScreens, TheDeleteAccountPageAndItsAlert) {
  fixture.newUser();
  QQuickView* view = open("DeleteAccountPage.qml");
  auto* deletion = view->rootObject()->property("deleteState").value<DeleteAccountPageState*>();
  ASSERT_NE(deletion, nullptr);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return deletion->stage() == "ready" && !deletion->billingLoading(); }, 20000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return visible("delete"); }, 5000));
  EXPECT_TRUE(visible("deleteAccountPassword"));
  shoot(shots, "delete_account_password");
  // Goes through the same two passwords as the test without a window: five characters show the
  // error, six show the alert.
  deletion->setPassword("12345");
  click("delete");
  ASSERT_TRUE(QTest::qWaitFor([&] { return visible("deleteAccountError"); }, 5000));
  shoot(shots, "delete_account_short_password");
  deletion->setPassword("123456");
  click("delete");
  ASSERT_TRUE(QTest::qWaitFor([&] { return visible("deleteAccountAlertConfirm"); }, 5000));
  shoot(shots, "delete_account_alert");
  // Cancelling ends the deletion before a request goes out, so the screenshots leave the account
  // as it was.
  click("appConfirmCancel");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !deletion->deleting(); }, 5000));
  EXPECT_EQ(fixture.requestsTo("/account/delete"), 0);
}

TEST_F(AccountSettingsScreens, TheAcceptSharePageInEachBody) {
  fixture.backend().patchAccount(
      {{"answers",
        {{"shares/preview",
          {{"scope", "account"},
           {"owner_email_masked", "a***@example.test"},
           {"services",
            {{{"id", "1"}, {"location", "Oslo"}, {"protocols", {"orvix", "wireguard"}}},
             {{"id", "2"}, {"location", "Lima"}, {"protocols", Json::array()}}}}}},
         {"shares/claim", {{"share_id", 5}, {"scope", "account"}, {"service_ids", {"1", "2"}}}}}}});
  // Opened before a user exists, which gives the body for a signed-out invitee. After newUser()
  // the page is opened afresh and starts with the preview.
  open("AcceptSharePage.qml", {{"token", kToken}});
  ASSERT_TRUE(QTest::qWaitFor([&] { return visible("accept-sign-in"); }, 20000));
  shoot(shots, "accept_share_signed_out");
  fixture.newUser();
  QQuickView* view = open("AcceptSharePage.qml", {{"token", kToken}});
  auto* share = view->rootObject()->property("acceptState").value<AcceptSharePageState*>();
  ASSERT_TRUE(QTest::qWaitFor([&] { return visible("accept-button"); }, 20000));
  EXPECT_TRUE(visible("accept-services"));
  shoot(shots, "accept_share_preview");
  // A 403 means that the invitation was meant for another address. The preview with its button
  // stays, so the same button can be pressed again below.
  fixture.backend().fault(
      {{"route", "POST /shares/claim"}, {"status", 403}, {"body", Json::object()}});
  click("accept-button");
  ASSERT_TRUE(QTest::qWaitFor([&] { return visible("accept-claim-error"); }, 20000));
  EXPECT_EQ(share->error(), services::tr("accept_email_mismatch"));
  shoot(shots, "accept_share_refused");
  // Long enough for the success to stay on the page until it has been found and saved. The next
  // SetUp() shortens the pause again.
  AcceptSharePageState::acceptedPause = 5000ms;
  click("accept-button");
  ASSERT_TRUE(QTest::qWaitFor([&] { return visible("accept-success"); }, 20000));
  shoot(shots, "accept_share_accepted");
  // The canned preview is removed and the next request gets a 404, the answer for a token the
  // server does not know.
  fixture.backend().patchAccount({{"answers", Json::object()}});
  fixture.backend().fault(
      {{"route", "GET /shares/preview"}, {"status", 404}, {"body", Json::object()}});
  open("AcceptSharePage.qml", {{"token", kToken}});
  ASSERT_TRUE(QTest::qWaitFor([&] { return visible("accept-close"); }, 20000));
  EXPECT_EQ(textOf("accept-error"), services::tr("accept_invalid"));
  shoot(shots, "accept_share_invalid");
}


// The hub's pages load in a window, each saved as a screenshot.
TEST_F(AccountSettingsScreens, TheHubAndItsPagesLoad) {
  fixture.newUser();
  // Each page comes with the name of an item that must become visible. Waiting for it proves that
  // the page built its content, not merely that the file was found.
  const std::vector<std::pair<const char*, const char*>> pages{
      {"settings/SettingsPage.qml", "settings-about"}, {"support/SupportPage.qml", "support-send"},
      {"settings/DevicesPage.qml", "devices-page"}, {"settings/ChangeLanguagePage.qml", "language_id"},
      {"settings/AboutPage.qml", "about-privacy"}, {"settings/DesktopTrayPage.qml", "tray_icon"},
      {"settings/LocalDnsPage.qml", "local-dns-save"}};
  for (const auto& [file, name] : pages) {
    SCOPED_TRACE(file);
    // Built here and not with open(), which looks in the account folder; these pages lie below
    // pages/.
    const QUrl url = QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR "pages/") + file);
    show(url, {420, 900}, [&](QQmlEngine& engine) {
      installPages(engine);
      engine.rootContext()->setContextProperty("navigator", nullptr);
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return visible(name); }, 10000)) << name;
    shoot(shots, QFileInfo(file).baseName());
  }
}

// Every language's name starts beside its flag, the right-to-left ones too.
TEST_F(AccountSettingsScreens, TheLanguageNamesStartBesideTheirFlags) {
  const QUrl url = QUrl::fromLocalFile(
      QStringLiteral(TOLVAN_APP_QML_DIR "pages/settings/ChangeLanguagePage.qml"));
  show(url, {420, 900}, [&](QQmlEngine& engine) {
    installPages(engine);
    engine.rootContext()->setContextProperty("navigator", nullptr);
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return visible("language_name_zh"); }, 10000));
  // An item can be visible before the layout has given it its final place, and positions measured
  // then would not agree.
  ASSERT_TRUE(tolvan::testing::waitPlaced(view_.get()));
  // A text's bounding rectangle is where its letters are painted.
  const auto paintedLeft = [&](const QString& code) {
    // The item's own edge would not do: a right-to-left name aligned to the right of a wide item
    // starts far from the flag although the item's left edge is in place.
    QQuickItem* name = find("language_name_" + code);
    return name->mapRectToScene(name->boundingRect()).left();
  };
  // English serves as the measure, and the others may differ by one pixel for rounding and the
  // shape of the first letter.
  const double english = paintedLeft("en");
  for (const char* code : {"id", "de", "ru", "ur", "ar", "zh"})
    EXPECT_NEAR(paintedLeft(code), english, 1.0) << code;
}

// The name and version sit beside a 48-high logo inside the window, and a
// version without a build number shows no empty brackets.
TEST_F(AccountSettingsScreens, TheAboutPageFitsItsHeadAndVersion) {
  // The first package has no build number and must not show "()"; the second shows its build as
  // (212).
  const std::vector<std::pair<services::PackageInfo, QString>> cases{
      {{"0.1.0", ""}, "Version 0.1.0"}, {{"1.4.0", "212"}, "Version 1.4.0 (212)"}};
  for (const auto& [package, line] : cases) {
    SCOPED_TRACE(line.toStdString());
    // The page asks for its version through this hook, so it is set before the page is loaded. It
    // is static and cleared after the loop.
    services::ClientIdentity::packageInfo = [p = package]() -> async::Task<services::PackageInfo> {
      co_return p;
    };
    const QUrl url =
        QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR "pages/settings/AboutPage.qml"));
    QQuickView* view = show(url, {400, 720}, [&](QQmlEngine& engine) {
      installPages(engine);
      engine.rootContext()->setContextProperty("navigator", nullptr);
    });
    // The package details arrive asynchronously, so the text is waited for; measuring earlier
    // would use the line without its version.
    ASSERT_TRUE(QTest::qWaitFor([&] { return textOf("about-version") == line; }, 10000))
        << textOf("about-version").toStdString();
    shoot(shots, "about_" + package.version);
    for (const char* name : {"about-name", "about-version"}) {
      QQuickItem* text = find(name);
      ASSERT_NE(text, nullptr) << name;
      // Measured in the coordinates of the window, 400 wide and 720 high. Both texts must lie
      // within its width, and a top below 240 shows that the logo took more room than planned.
      const QRectF box = tolvan::testing::sceneRect(text);
      EXPECT_GE(box.left(), 0) << name;
      EXPECT_LE(box.right(), view->width()) << name;
      EXPECT_LT(box.top(), 240) << name << " pushed down by the logo";
    }
  }
  services::ClientIdentity::packageInfo = nullptr;
}

}  // namespace
}  // namespace tolvan::app
