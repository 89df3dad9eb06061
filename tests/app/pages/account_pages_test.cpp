// The sign-in pages' states against the testbed backend program: e-mail
// sign-in and sign-up, the reset request, the wait for an approval on
// another device, the device-link page that decides such a request, the
// check for waiting approvals, and Google through a fake browser that
// xdg-open starts.

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QQmlContext>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QUrl>
#include <QUrlQuery>

#include "tests/app/services/support/recorded_events.h"
#include "app/features/account/account_routes.h"
#include "app/features/account/device_link_page.h"
#include "app/features/account/login_approval_pending.h"
#include "app/features/account/login_approval_wait.h"
#include "app/features/account/login_page.h"
#include "app/features/account/reset_password_page.h"
#include "app/features/account/signup_page.h"
#include "app/features/links/device_links.h"
#include "app/localization/translations.h"
#include "app/pages/account/tv_qr_sign_in.h"
#include "app/pages/pages_module.h"
#include "app/services/client_diagnostics.h"
#include "app/services/google_sign_in_desktop.h"
#include "app/services/my_api.h"
#include "app/services/orvix_identity_store.h"
#include "app/services/orvix_profile_cache.h"
#include "app/services/outbound_links.h"
#include "app/services/preferences_store.h"
#include "app/services/service_configuration_cache.h"
#include "app/services/session_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/support/api_base_override.h"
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

const QString kEmail = "user@example.test";
const QString kPassword = "testbed-pass";

class AccountPages : public ::testing::Test {
 public:
  friend class AccountScreens;
  static void SetUpTestSuite() {
    services::ServiceConfigurationCache::Options cache;
    cache.memoryOnly = true;
    services::ServiceConfigurationCache::install(cache);
    orvix::OrvixIdentityStore::setStoreForTesting(std::make_shared<sys::MemorySecureStore>());
    orvix::OrvixProfileCache::setFolderForTesting(cacheDir_.path());
    backend_ = new TestbedBackend();
  }
  static void TearDownTestSuite() {
    orvix::OrvixProfileCache::setFolderForTesting({});
    orvix::OrvixIdentityStore::setStoreForTesting(nullptr);
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    // The states' texts are compared as keys: another suite of the program
    // may have pointed the translator at the app's texts.
    savedTranslator = std::exchange(services::translator(), [](const QString& key) { return key; });
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    api.emplace(QStringList{backend().base()},
                std::make_unique<services::SessionStore>(
                    secure, [p = dir.path()]() -> std::optional<QString> { return p; }));
    backend().clearLog();
    backend().clearFaults();
    account::pushPage = [this](QString route, PageSpec page) -> async::Task<QVariant> {
      pushes.emplace_back(route, page.properties);
      co_return pageResult ? pageResult(route) : QVariant();
    };
    LoginApprovalWaitState::second = 20ms;
    LoginApprovalWaitState::approvedPause = 10ms;
    LoginApprovalPending::resetForTesting();
  }
  void TearDown() override {
    account::pushPage = nullptr;
    LoginApprovalWaitState::second = 1000ms;
    LoginApprovalWaitState::approvedPause = 900ms;
    LoginApprovalPending::now = [] { return QDateTime::currentDateTime(); };
    services::GoogleSignInDesktop::wait = nullptr;
    services::GoogleSignInDesktop::openBrowser = nullptr;
    backend().patchAccount({{"link_seconds", 300}, {"link_interval", 2}});
    backend().clearFaults();
    api.reset();
    SharedPreferences::resetInstance();
    services::translator() = std::move(savedTranslator);
  }
  static TestbedBackend& backend() { return *backend_; }
  std::function<QString(const QString&)> savedTranslator;
  int requestsTo(const std::string& path) {
    int n = 0;
    for (const auto& e : backend().log())
      if (e["path"] == path) ++n;
    return n;
  }
  void signInHere() {
    ASSERT_TRUE(
        waitFor(MyAPI::signIn(MyAPI::beginAuthenticationAttempt(), kEmail, kPassword)).isSuccess());
  }
  // Another device of the account, outside this process: its bearer.
  std::map<std::string, std::string> otherDevice() {
    const auto answer =
        backend().request("POST", "/sign-in",
                          {{"email", kEmail.toStdString()}, {"password", kPassword.toStdString()}});
    return {{"Authorization", "Bearer " + answer.body["data"]["token"].get<std::string>()},
            {"X-Device-ID", "other-device"}};
  }
  // A new device outside this process starts a login approval with number matching.
  Json startApprovalElsewhere() {
    const auto answer = backend().request("POST", "/login-approval/start",
                                          {{"email", kEmail.toStdString()},
                                           {"device_secret", "elsewhere-secret"},
                                           {"device_name", "Pixel"},
                                           {"number_match", true}});
    EXPECT_EQ(answer.status, 200);
    return answer.body["data"];
  }
  Json linkOf(const std::string& userCode) {
    for (const auto& l : backend().call("GET", "/_testbed/device-links"))
      if (l["user_code"] == userCode) return l;
    return Json();
  }

  static inline TestbedBackend* backend_ = nullptr;
  static inline QTemporaryDir cacheDir_;
  QTemporaryDir dir;
  std::shared_ptr<sys::MemorySecureStore> secure = std::make_shared<sys::MemorySecureStore>();
  std::optional<ApiBaseOverride> api;
  std::vector<std::pair<QString, QVariantMap>> pushes;
  std::function<QVariant(const QString&)> pageResult;
};

TEST_F(AccountPages, EmailSignInChecksTheFormThenClosesSignedIn) {
  LoginPageState page;
  QSignalSpy closed(&page, &LoginPageState::closeRequested);
  QSignalSpy focus(&page, &LoginPageState::focusRequested);
  struct Case {
    QString email, password, error, field;
  };
  const std::vector<Case> refused = {
      {"", "secret1", "please_enter_data", "email"},
      {kEmail, "", "please_enter_data", "password"},
      {"user@example.t", "secret1", "incorrect_email", "email"},
      {kEmail, "12345", "password_must_be_at_least_6_characters_long", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.error.toStdString());
    focus.clear();
    waitFor(page.login_(c.email, c.password));
    EXPECT_EQ(page.error(), c.error);
    ASSERT_FALSE(focus.isEmpty());
    EXPECT_EQ(focus.last().at(0).toString(), c.field);
  }
  EXPECT_EQ(requestsTo("/sign-in"), 0);

  waitFor(page.login_(kEmail, "wrong-pass"));
  EXPECT_EQ(page.error(), "invalid_email_or_password");
  EXPECT_TRUE(closed.isEmpty());

  // Blanks around a valid address are trimmed before it is sent.
  waitFor(page.login_("  " + kEmail + "  ", kPassword));
  ASSERT_EQ(closed.size(), 1);
  EXPECT_TRUE(closed.first().at(0).toBool());
  EXPECT_TRUE(MyAPI::auth());
  EXPECT_EQ(Json::parse(backend().lastTo("POST", "/sign-in")["body"].get<std::string>())["email"],
            kEmail.toStdString());
}

TEST_F(AccountPages, LeavingTheSignInPageDropsTheAnswerInFlight) {
  backend().fault({{"route", "POST /sign-in"}, {"mode", "stall"}, {"delay_ms", 800}});
  auto page = std::make_unique<LoginPageState>();
  auto running = page->login_(kEmail, kPassword);
  ASSERT_TRUE(QTest::qWaitFor([&] { return requestsTo("/sign-in") == 1; }, 20000));
  page->dispose();
  waitFor(std::move(running));
  EXPECT_FALSE(MyAPI::auth());
  EXPECT_EQ(secure->values.count(services::SessionStore::kAccess), 0u);
}

TEST_F(AccountPages, ATakenAddressOffersToSignInWithIt) {
  SignupPageState page;
  page.setStandalone(false);
  QSignalSpy closed(&page, &SignupPageState::closeRequested);
  QSignalSpy focus(&page, &SignupPageState::focusRequested);
  waitFor(page.signUp_("", kEmail, "secret1"));
  EXPECT_EQ(page.error(), "please_enter_data");
  EXPECT_EQ(focus.last().at(0).toString(), "confirm");
  waitFor(page.signUp_("secret2", "new@example.test", "secret1"));
  EXPECT_EQ(page.error(), "the_passwords_do_not_match");
  EXPECT_EQ(focus.last().at(0).toString(), "confirm");
  EXPECT_EQ(requestsTo("/signup"), 0);

  waitFor(page.signUp_("secret1", kEmail, "secret1"));
  EXPECT_TRUE(page.emailTaken());
  EXPECT_EQ(page.error(), "email_already_registered");
  EXPECT_FALSE(MyAPI::auth());
  // Opened from the sign-in page: the address goes back to it.
  waitFor(page.signInWithTakenEmail_(" " + kEmail));
  ASSERT_EQ(closed.size(), 1);
  EXPECT_EQ(closed.first().at(0).toString(), kEmail);

  // The sign-in page puts that address into its e-mail field.
  LoginPageState login;
  QSignalSpy filled(&login, &LoginPageState::emailFilled);
  pageResult = [](const QString& route) {
    return route == account::kSignUpRoute ? QVariant(kEmail) : QVariant();
  };
  waitFor(login.openSignUp_("x"));
  ASSERT_EQ(filled.size(), 1);
  EXPECT_EQ(filled.first().at(0).toString(), kEmail);
  EXPECT_EQ(pushes.back().second.value("standalone"), false);

  // A new address signs up and in.
  waitFor(page.signUp_("secret1", "fresh@example.test", "secret1"));
  EXPECT_TRUE(MyAPI::auth());
  EXPECT_EQ(closed.last().at(0), QVariant(true));
  EXPECT_EQ(SignupPageState::signUpLanguage("pt"), "en_us");
  EXPECT_EQ(SignupPageState::signUpLanguage("zh"), "zh_cn");
}

TEST_F(AccountPages, AResetShowsTheServersMessage) {
  ResetPasswordState page;
  waitFor(page.resetPassword_("user@example"));
  EXPECT_EQ(page.error(), "invalid_email_format");
  backend().fault({{"route", "POST /password-reset/request"},
                   {"status", 400},
                   {"body", {{"status", "error"}, {"message", "Too many requests today"}}}});
  waitFor(page.resetPassword_(kEmail));
  EXPECT_EQ(page.error(), "Too many requests today");
  EXPECT_FALSE(page.sent());
  waitFor(page.resetPassword_(kEmail));
  EXPECT_TRUE(page.sent());
  EXPECT_EQ(page.error(), "");
}

// The new device: one poll in flight, the countdown to exactly the
// request's lifetime, and a send-again that ignores the old request.
TEST_F(AccountPages, TheWaitPollsOnceAtATimeAndExpiresOnTime) {
  backend().patchAccount({{"link_seconds", 4}, {"link_interval", 1}});
  backend().fault({{"route", "POST /device-link/poll"}, {"mode", "stall"}, {"delay_ms", 600}});
  LoginApprovalWaitState wait;
  std::vector<int> shown;
  QObject::connect(&wait, &LoginApprovalWaitState::changed, [&] {
    if (wait.stage() == LoginApprovalWaitState::Stage::waiting &&
        (shown.empty() || shown.back() != wait.remaining()))
      shown.push_back(wait.remaining());
  });
  wait.setEmail(" " + kEmail);
  ASSERT_TRUE(QTest::qWaitFor([&] { return requestsTo("/device-link/poll") == 1; }, 20000));
  // Ticks fall every 20 ms while that poll stalls: none of them polls again.
  QTest::qWait(300);
  EXPECT_EQ(requestsTo("/device-link/poll"), 1);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return wait.stage() == LoginApprovalWaitState::Stage::expired; }, 20000));
  EXPECT_EQ(shown, (std::vector<int>{4, 3, 2, 1}));
  EXPECT_EQ(wait.clock(), "0:00");
  EXPECT_FALSE(wait.attempt()->isCurrent());
  const Json start = Json::parse(backend().log()[0]["body"].get<std::string>());
  EXPECT_EQ(start["email"], kEmail.toStdString());
  EXPECT_EQ(start["number_match"], true);
  EXPECT_FALSE(start.contains("push_token"));
}

TEST_F(AccountPages, SendAgainIgnoresTheOldRequestsApproval) {
  LoginApprovalWaitState wait;
  wait.setEmail(kEmail);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return wait.stage() == LoginApprovalWaitState::Stage::waiting; }, 20000));
  const QString oldCode = wait.userCode();
  EXPECT_FALSE(wait.matchCode().isEmpty());
  wait.resend();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return wait.stage() == LoginApprovalWaitState::Stage::waiting && wait.userCode() != oldCode;
      },
      20000));
  // The other device approves the old request.
  const auto device = otherDevice();
  const Json old = linkOf(oldCode.toStdString());
  ASSERT_EQ(
      backend()
          .request(
              "POST", "/device-link/approve",
              {{"code", oldCode.toStdString()}, {"deny", false}, {"match_code", old["match_code"]}},
              device)
          .status,
      200);
  const int polls = requestsTo("/device-link/poll");
  ASSERT_TRUE(QTest::qWaitFor([&] { return requestsTo("/device-link/poll") >= polls + 2; }, 20000));
  EXPECT_EQ(wait.stage(), LoginApprovalWaitState::Stage::waiting);
  EXPECT_FALSE(MyAPI::auth());

  // Approving the new one signs this device in; the page closes with true.
  QSignalSpy closed(&wait, &LoginApprovalWaitState::closeRequested);
  const Json fresh = linkOf(wait.userCode().toStdString());
  EXPECT_EQ(QString::fromStdString(fresh["match_code"].get<std::string>()), wait.matchCode());
  ASSERT_EQ(backend()
                .request("POST", "/device-link/approve",
                         {{"code", wait.userCode().toStdString()},
                          {"deny", false},
                          {"match_code", fresh["match_code"]}},
                         device)
                .status,
            200);
  ASSERT_TRUE(closed.wait(20000));
  EXPECT_EQ(closed.first().at(0), QVariant(true));
  EXPECT_EQ(wait.stage(), LoginApprovalWaitState::Stage::approved);
  EXPECT_EQ(MyAPI::accessTokenOwner(MyAPI::accessToken), "1001");
}

// The signed-in device: a wrong number ends the request as a mismatch, the
// right one approves it.
TEST_F(AccountPages, TheDeviceLinkPageApprovesOnlyTheMatchingNumber) {
  signInHere();
  for (const bool right : {false, true}) {
    SCOPED_TRACE(right ? "the right number" : "a wrong number");
    const Json start = startApprovalElsewhere();
    const std::string code = start["user_code"];
    const Json link = linkOf(code);
    DeviceLinkPageState page;
    page.setCode(QString::fromStdString(code));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.loading(); }, 20000));
    ASSERT_EQ(page.view(), "confirm") << page.errorText().toStdString();
    EXPECT_TRUE(page.isLogin());
    ASSERT_TRUE(page.needsMatch());
    EXPECT_EQ(page.matchOptions().size(), 3);
    EXPECT_EQ(page.deviceName(), "Pixel");
    QString pick = QString::fromStdString(link["match_code"].get<std::string>());
    if (!right)
      for (const QString& o : page.matchOptions())
        if (o != pick) {
          pick = o;
          break;
        }
    waitFor(page.decideMatch_(pick));
    EXPECT_EQ(page.outcomeName(), right ? "approved" : "mismatch");
    EXPECT_EQ(linkOf(code)["status"], right ? "approved" : "denied");
    // A decided request is no longer waiting.
    DeviceLinkPageState again;
    again.setCode(QString::fromStdString(code));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !again.loading(); }, 20000));
    EXPECT_EQ(again.view(), "error");
    EXPECT_EQ(again.errorText(), "device_link_error_used");
  }
}

// A request without numbers to pick, a plain login approval or a scanned
// device link, is approved only once the user typed the code the other
// device shows: a link that someone else sent cannot be approved in one tap.
TEST_F(AccountPages, ADeviceLinkWithoutNumbersIsApprovedOnlyWithTheTypedCode) {
  signInHere();
  for (const std::string& kind : {std::string("login"), std::string("device")}) {
    SCOPED_TRACE(kind);
    const auto answer =
        kind == "login"
            ? backend().request("POST", "/login-approval/start",
                                {{"email", kEmail.toStdString()},
                                 {"device_secret", "elsewhere-secret"},
                                 {"device_name", "Pixel"}})
            : backend().request("POST", "/device-link/start",
                                {{"device_secret", "tv-secret"}, {"device_name", "TV"}});
    ASSERT_EQ(answer.status, 200);
    const std::string code = answer.body["data"]["user_code"];
    DeviceLinkPageState page;
    page.setCode(QString::fromStdString(code));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.loading(); }, 20000));
    ASSERT_EQ(page.view(), "confirm") << page.errorText().toStdString();
    EXPECT_FALSE(page.needsMatch());
    const int approvals = requestsTo("/device-link/approve");
    for (const QString& typed : {QString(), QStringLiteral("ABCD-EFGH")}) {
      page.setTypedCode(typed);
      EXPECT_FALSE(page.typedMatches());
      waitFor(page.decide_(false));
      EXPECT_EQ(page.errorText(), "device_link_code_wrong");
      EXPECT_FALSE(page.outcome().has_value());
    }
    EXPECT_EQ(requestsTo("/device-link/approve"), approvals);
    EXPECT_EQ(linkOf(code)["status"], "pending");
    // Typed as people type it: lower case, without the hyphen.
    page.setTypedCode(QString::fromStdString(code).toLower().remove('-'));
    EXPECT_TRUE(page.typedMatches());
    waitFor(page.decide_(false));
    EXPECT_EQ(page.outcomeName(), "approved") << page.errorText().toStdString();
    EXPECT_EQ(linkOf(code)["status"], "approved");
  }
}

TEST_F(AccountPages, ASignedOutDeviceLinkPageAsksForASignInFirst) {
  DeviceLinkPageState page;
  page.setCode("ABCD-EFGH");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page.loading(); }, 20000));
  EXPECT_EQ(page.view(), "signIn");
  EXPECT_EQ(requestsTo("/device-link/info"), 0);
  pageResult = [this](const QString&) {
    signInHere();
    return QVariant(true);
  };
  waitFor(page.signIn_());
  EXPECT_EQ(requestsTo("/device-link/info"), 1);
  EXPECT_EQ(page.view(), "error");
  EXPECT_EQ(page.errorText(), "device_link_error_not_found");
}

// Days between two dates are calendar days: across the spring clock change
// the day before is still yesterday, though fewer than 24 hours lie between
// its midnight and today's.
TEST_F(AccountPages, TheRequestTimeCountsCalendarDays) {
  const QByteArray zone = qgetenv("TZ");
  qputenv("TZ", "Europe/Berlin");
  tzset();
  auto local = [](int y, int m, int d, int h, int min) {
    return QDateTime(QDate(y, m, d), QTime(h, min), Qt::LocalTime);
  };
  struct Case {
    QDateTime time, now;
    QString text;
  };
  const std::vector<Case> cases = {
      {local(2026, 3, 29, 9, 0), local(2026, 3, 30, 0, 30), "login_approval_yesterday"},
      {local(2026, 3, 28, 23, 59), local(2026, 3, 29, 12, 0), "login_approval_yesterday"},
      {local(2026, 3, 29, 3, 5), local(2026, 3, 29, 23, 0), "login_approval_today"},
      {local(2026, 3, 4, 9, 5), local(2026, 3, 7, 10, 0), "04.03, 09:05"},
      // Two calendar days back is a date, even when only a day and minutes lie between.
      {local(2026, 3, 5, 9, 5), local(2026, 3, 7, 10, 0), "05.03, 09:05"},
      {local(2026, 3, 26, 23, 59), local(2026, 3, 28, 0, 1), "26.03, 23:59"},
      {local(2026, 3, 9, 9, 5), local(2026, 3, 7, 10, 0), "09.03, 09:05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time.toString().toStdString());
    EXPECT_EQ(DeviceLinkPageState::when(c.time, c.now), c.text);
  }
  if (zone.isNull())
    qunsetenv("TZ");
  else
    qputenv("TZ", zone);
  tzset();
}

TEST_F(AccountPages, TheApprovalCheckAsksEvery30SecondsAndOffersEachCodeOnce) {
  signInHere();
  // Requests of earlier cases may still be waiting (their lifetime runs on the
  // server's clock): only this case's two may be listed.
  for (const auto& l : backend().call("GET", "/_testbed/device-links"))
    if (l["status"] == "pending")
      backend().call("POST", "/_testbed/device-link/expire", {{"code", l["user_code"]}});
  const QString a = QString::fromStdString(startApprovalElsewhere()["user_code"]);
  const QString b = QString::fromStdString(startApprovalElsewhere()["user_code"]);
  QDateTime t = QDateTime::currentDateTime();
  LoginApprovalPending::now = [&] { return t; };
  auto& links = DeviceLinks::instance();
  const auto first = waitFor(LoginApprovalPending::check());
  ASSERT_TRUE(first == a || first == b) << first.value_or("none").toStdString();
  EXPECT_EQ(links.pending.value(), first);
  EXPECT_EQ(requestsTo("/login-approval/pending"), 1);
  t = t.addSecs(29);
  EXPECT_EQ(waitFor(LoginApprovalPending::check()), std::nullopt);
  EXPECT_EQ(requestsTo("/login-approval/pending"), 1);
  t = t.addSecs(1);
  // Asked again: the server still lists the first code, offered in this run;
  // the one behind it is offered now.
  EXPECT_EQ(waitFor(LoginApprovalPending::check()), first == a ? b : a);
  EXPECT_EQ(requestsTo("/login-approval/pending"), 2);
  t = t.addSecs(30);
  EXPECT_EQ(waitFor(LoginApprovalPending::check()), std::nullopt);
  EXPECT_EQ(requestsTo("/login-approval/pending"), 3);
  waitFor(links.clearPendingCode());
}

// Google in the browser: xdg-open starts the fake browser named by BROWSER,
// which checks the address, asks the backend for a code bound to its
// challenge and calls the loopback redirect, first with everything that
// must change nothing.
TEST_F(AccountPages, GoogleThroughTheBrowserGivesACodeOnlyTheRightExchangeTakes) {
  if (QStandardPaths::findExecutable("xdg-open").isEmpty()) GTEST_SKIP() << "needs xdg-utils";
  QTemporaryDir fake;
  const QString script = fake.filePath("browser.py");
  const QString report = fake.filePath("report.json");
  QFile file(script);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"py(#!/usr/bin/python3
import json, ssl, sys, urllib.parse, urllib.request, os
url = urllib.parse.urlsplit(sys.argv[1])
q = dict(urllib.parse.parse_qsl(url.query))
report = {"host": url.hostname, "path": url.path, "query": q, "answers": {}}
ctx = ssl.create_default_context(cafile=os.environ["FAKE_BROWSER_CA"])
body = json.dumps({"email": "google-user@example.test", "code_challenge": q["code_challenge"],
                   "redirect_uri": q["redirect_uri"]}).encode()
req = urllib.request.Request(os.environ["FAKE_BROWSER_BACKEND"] + "/_testbed/google/code", body,
                             {"Content-Type": "application/json"})
code = json.load(urllib.request.urlopen(req, context=ctx))["data"]["code"]
report["code"] = code
redirect = q["redirect_uri"]
def visit(name, target, method="GET"):
    try:
        r = urllib.request.urlopen(urllib.request.Request(redirect + target, method=method))
        report["answers"][name] = r.status
    except urllib.error.HTTPError as e:
        report["answers"][name] = e.code
visit("favicon", "/favicon.ico")
visit("no code", "/?state=" + q["state"])
visit("no state", "/?code=stray")
visit("wrong state", "/?code=evil&state=wrong")
visit("other path", "/other?code=evil&state=" + q["state"])
visit("post", "/?code=evil&state=" + q["state"], "POST")
visit("redirect", "/?code=" + urllib.parse.quote(code) + "&state=" + q["state"])
json.dump(report, open(os.environ["FAKE_BROWSER_REPORT"], "w"))
)py");
  file.close();
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  qputenv("BROWSER", script.toUtf8());
  struct Unset {
    ~Unset() { qunsetenv("BROWSER"); }
  } unset;
  qputenv("FAKE_BROWSER_CA", backend().caPath().toUtf8());
  qputenv("FAKE_BROWSER_BACKEND", backend().base().toUtf8());
  qputenv("FAKE_BROWSER_REPORT", report.toUtf8());
  services::GoogleSignInDesktop::openBrowser = [](QString url) { return launchUrl(url); };

  services::GoogleSignInDesktop google("client-test", {"openid", "email", "profile"});
  const auto result = waitFor(google.signIn());
  ASSERT_TRUE(result);
  // The browser writes what it saw once its last request is answered.
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(report); }, 20000));
  QFile read(report);
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(report).size() > 0; }, 20000));
  QTest::qWait(100);
  ASSERT_TRUE(read.open(QIODevice::ReadOnly));
  const Json seen = Json::parse(read.readAll().toStdString());
  EXPECT_EQ(seen["host"], "accounts.google.com");
  EXPECT_EQ(seen["path"], "/o/oauth2/v2/auth");
  EXPECT_EQ(seen["query"]["client_id"], "client-test");
  EXPECT_EQ(seen["query"]["scope"], "openid email profile");
  EXPECT_EQ(seen["query"]["code_challenge_method"], "S256");
  EXPECT_EQ(seen["query"]["redirect_uri"], result->redirectUri.toStdString());
  EXPECT_EQ(seen["answers"], Json({{"favicon", 404},
                                   {"no code", 404},
                                   {"no state", 404},
                                   {"wrong state", 404},
                                   {"other path", 404},
                                   {"post", 404},
                                   {"redirect", 200}}));
  EXPECT_EQ(result->code.toStdString(), seen["code"]);
  EXPECT_EQ(result->codeVerifier.size(), 43);

  // The exchange takes the code only with its verifier and the same address, port included.
  auto exchange = [](const services::GoogleSignInDesktopResult& r, QString verifier, QString uri) {
    return waitFor(MyAPI::googleDesktopAuth(MyAPI::beginAuthenticationAttempt(), r.code,
                                            std::move(verifier), std::move(uri)));
  };
  QUrl otherPort(result->redirectUri);
  otherPort.setPort(otherPort.port() + 1);
  EXPECT_EQ(
      exchange(*result, services::GoogleSignInDesktop::generateCodeVerifier(), result->redirectUri)
          .code,
      "http_400");
  auto again = [&] {
    Json grant;
    grant["email"] = "google-user@example.test";
    grant["code_challenge"] =
        services::GoogleSignInDesktop::generateCodeChallenge(result->codeVerifier).toStdString();
    grant["redirect_uri"] = result->redirectUri.toStdString();
    const Json code = backend().call("POST", "/_testbed/google/code", grant);
    services::GoogleSignInDesktopResult r = *result;
    r.code = QString::fromStdString(code["code"].get<std::string>());
    return r;
  };
  EXPECT_EQ(exchange(again(), result->codeVerifier, otherPort.toString()).code, "http_400");
  EXPECT_TRUE(exchange(again(), result->codeVerifier, result->redirectUri).isSuccess());
  EXPECT_EQ(MyAPI::savedClaims(MyAPI::accessToken)["email"], "google-user@example.test");
}

// A browser quick enough to send its redirect before the opener has
// returned (the opener waits for xdg-open, which waits for such a browser):
// the redirect is taken all the same.
TEST_F(AccountPages, AGoogleRedirectThatComesWhileTheBrowserOpensIsTaken) {
  services::GoogleSignInDesktop::openBrowser = [](QString url) -> async::Task<bool> {
    const QUrlQuery query(QUrl(url).query());
    const QUrl redirect(query.queryItemValue("redirect_uri", QUrl::FullyDecoded));
    auto* socket = new QTcpSocket;
    socket->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(redirect.port()));
    if (!socket->waitForConnected(5000)) {
      delete socket;
      co_return false;
    }
    socket->write("GET /?code=quick-code&state=" +
                  query.queryItemValue("state", QUrl::FullyEncoded).toLatin1() +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    socket->waitForBytesWritten(5000);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
      socket->readAll();
      socket->disconnectFromHost();
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // The opener's own run (xdg-open's), during which the window's loop goes on.
    co_await QCoro::sleepFor(std::chrono::milliseconds(200));
    co_return true;
  };
  // The redirect's wait is the failure's bound, not a pause.
  services::GoogleSignInDesktop::wait = [](std::chrono::milliseconds) -> async::Task<void> {
    co_await QCoro::sleepFor(std::chrono::seconds(20));
  };
  services::GoogleSignInDesktop google("client-test", {"openid", "email"});
  const auto result = waitFor(google.signIn());
  ASSERT_TRUE(result) << "the redirect sent while the browser opened was lost";
  EXPECT_EQ(result->code, "quick-code");
}

TEST_F(AccountPages, AGoogleSignInWithoutARedirectEndsQuietly) {
  // The browser "opens", no redirect ever comes, and the 180 s pass at once.
  services::GoogleSignInDesktop::openBrowser = [](QString) -> async::Task<bool> { co_return true; };
  std::chrono::milliseconds waited{0};
  services::GoogleSignInDesktop::wait = [&](std::chrono::milliseconds d) -> async::Task<void> {
    waited = d;
    co_return;
  };
  services::ClientDiagnostics::clearForTesting();
  ::tolvan::testing::clearRecordedEvents();
  LoginPageState page;
  waitFor(page.google_());
  std::vector<Json> failures;
  for (const auto& e : ::tolvan::testing::recordedEvents())
    if (e.name == "login_failed") failures.push_back(e.fields);
  EXPECT_EQ(waited, 180'000ms);
  EXPECT_FALSE(page.busy());
  EXPECT_EQ(page.error(), "");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["method"], "google");
  EXPECT_EQ(failures[0]["reason"], "canceled");
  EXPECT_EQ(requestsTo("/oauth/google/desktop"), 0);
}

TEST_F(AccountPages, AGoogleRedirectCarryingACodeAndAnErrorIsADenial) {
  QString opened;
  services::GoogleSignInDesktop::openBrowser = [&](QString url) -> async::Task<bool> {
    opened = url;
    co_return true;
  };
  services::GoogleSignInDesktop google("client-test", {"openid", "email", "profile"});
  auto running = google.signIn();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.isEmpty(); }, 20000));
  const QUrlQuery query{QUrl(opened)};
  QUrl redirect(query.queryItemValue("redirect_uri", QUrl::FullyDecoded));
  redirect.setQuery("code=granted&error=access_denied&state=" + query.queryItemValue("state"));
  QNetworkAccessManager browser;
  QNetworkReply* reply = browser.get(QNetworkRequest(redirect));
  ASSERT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 20000));
  EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
  EXPECT_TRUE(reply->readAll().contains("Authorization denied."));
  EXPECT_FALSE(waitFor(std::move(running))) << "the code of a denied redirect is not handed on";
}

TEST_F(AccountPages, AGoogleConsentAfterThePageClosedAdoptsNothing) {
  QString opened;
  services::GoogleSignInDesktop::openBrowser = [&](QString url) -> async::Task<bool> {
    opened = url;
    co_return true;
  };
  auto page = std::make_unique<LoginPageState>();
  auto running = page->google_();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.isEmpty(); }, 20000));
  page->dispose();
  // The user finishes the consent in the browser only now.
  const QUrlQuery query{QUrl(opened)};
  Json grant;
  grant["email"] = "late@example.test";
  grant["code_challenge"] = query.queryItemValue("code_challenge").toStdString();
  grant["redirect_uri"] = query.queryItemValue("redirect_uri", QUrl::FullyDecoded).toStdString();
  const Json code = backend().call("POST", "/_testbed/google/code", grant);
  QUrl redirect(query.queryItemValue("redirect_uri", QUrl::FullyDecoded));
  redirect.setQuery("code=" + QString::fromStdString(code["code"].get<std::string>()) +
                    "&state=" + query.queryItemValue("state"));
  QNetworkAccessManager browser;
  QNetworkReply* reply = browser.get(QNetworkRequest(redirect));
  ASSERT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 20000));
  EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
  waitFor(std::move(running));
  EXPECT_EQ(requestsTo("/oauth/google/desktop"), 0);
  EXPECT_FALSE(MyAPI::auth());
}

// The redirect's state and challenge stand in the browser's command line,
// which every local user reads: a code sent from another user's socket is
// dropped unread, and the browser's own redirect still ends the sign-in.
TEST_F(AccountPages, AGoogleRedirectFromAnotherUserIsRefusedUnread) {
  QString opened;
  services::GoogleSignInDesktop::openBrowser = [&](QString url) -> async::Task<bool> {
    opened = url;
    co_return true;
  };
  services::GoogleSignInDesktop google("client-test", {"openid", "email", "profile"});
  auto running = google.signIn();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.isEmpty(); }, 20000));
  const QUrlQuery query{QUrl(opened)};
  const QUrl redirect(query.queryItemValue("redirect_uri", QUrl::FullyDecoded));
  EXPECT_EQ(redirect.toString().toStdString(),
            QString("http://127.0.0.1:%1").arg(redirect.port()).toStdString());
  const QString state = query.queryItemValue("state");

  const QString client = QStringLiteral(
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
      "s.sendall(('GET /?code=ATTACKER-CODE&state='+sys.argv[2]+' HTTP/1.1\\r\\n"
      "Host: 127.0.0.1\\r\\n\\r\\n').encode())\n"
      "got=b''\n"
      "try:\n"
      "  while True:\n"
      "    b=s.recv(4096)\n"
      "    if not b: break\n"
      "    got+=b\n"
      "except OSError as e: print('error', e.errno)\n"
      "print('got', repr(got))\n");
  QProcess other;
  other.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                          "-c", client, QString::number(redirect.port()), state});
  ASSERT_TRUE(other.waitForStarted(5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return other.state() == QProcess::NotRunning; }, 20000));
  const QByteArray out = other.readAllStandardOutput();
  EXPECT_FALSE(out.contains("HTTP/")) << out.toStdString();
  EXPECT_TRUE(out.contains("got b''"))
      << out.toStdString() << other.readAllStandardError().toStdString();

  QUrl own = redirect;
  own.setQuery("code=own-code&state=" + state);
  QNetworkAccessManager browser;
  QNetworkReply* reply = browser.get(QNetworkRequest(own));
  ASSERT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 20000));
  EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
  const auto result = waitFor(std::move(running));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code.toStdString(), "own-code");
  EXPECT_EQ(result->redirectUri.toStdString(), redirect.toString().toStdString());
}

// The pages in a real offscreen window: each loads without a QML warning,
// shows what its state says, and is saved as a screenshot.
class AccountScreens : public tolvan::testing::QmlViewFixture {
 protected:
  static void TearDownTestSuite() { AccountPages::TearDownTestSuite(); }
  void SetUp() override {
    async::waitFor(Translations::instance().initialize(QString("en")));
    services::translator() = [](const QString& key) { return app::tr(key); };
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    if (!AccountPages::backend_) AccountPages::SetUpTestSuite();
    api.emplace(QStringList{AccountPages::backend().base()},
                std::make_unique<services::SessionStore>(
                    secure, [p = dir.path()]() -> std::optional<QString> { return p; }));
  }
  void TearDown() override {
    MyAPI::deviceIdForLoginApproval = nullptr;
    tolvan::testing::QmlViewFixture::TearDown();
    api.reset();
    SharedPreferences::resetInstance();
  }
  QQuickView* open(const char* page, QVariantMap properties = {}) {
    const QUrl url =
        QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR "features/account/") + page);
    return show(url, {420, 1100}, [&](QQmlEngine& engine) {
      installPages(engine);
      engine.rootContext()->setContextProperty("navigator", nullptr);
      view_->setInitialProperties(properties);
    });
  }
  QString textOf(const char* name) {
    QQuickItem* i = find(name);
    return i ? i->property("text").toString() : QString();
  }
  const QString shots = QStringLiteral(TOLVAN_SCREENSHOT_DIR "/account");
  QTemporaryDir dir;
  std::shared_ptr<sys::MemorySecureStore> secure = std::make_shared<sys::MemorySecureStore>();
  std::optional<ApiBaseOverride> api;
};

TEST_F(AccountScreens, TheSignInPagesShowTheirFormsAndErrors) {
  // The Google buttons carry the brand's image, loaded.
  auto imageShown = [&](const char* name) {
    return QTest::qWaitFor(
        [&] {
          QQuickItem* image = find(name);
          return image && image->isVisible() && image->property("status").toInt() == 1;
        },
        5000);
  };
  open("LoginPage.qml");
  EXPECT_TRUE(imageShown("login-google-image"));
  shoot(shots, "login");
  click("loginButton");
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("loginError")->isVisible(); }, 5000));
  EXPECT_EQ(textOf("loginError"), services::tr("please_enter_data"));
  shoot(shots, "login_empty_fields");
  click("login-approval-button");
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("login-approval-error")->isVisible(); }, 5000));
  shoot(shots, "login_approval_email_required");
  open("SignupPage.qml");
  EXPECT_TRUE(imageShown("signup-google-image"));
  shoot(shots, "signup");
  open("ResetPasswordPage.qml");
  shoot(shots, "reset_password");
}

TEST_F(AccountScreens, TheApprovalPagesOnBothDevices) {
  // The new device waits for the number to be picked elsewhere.
  LoginApprovalWaitState::second = 1000ms;
  QQuickView* view = open("LoginApprovalWaitPage.qml", {{"email", kEmail}});
  auto* wait = view->rootObject()->property("waitState").value<LoginApprovalWaitState*>();
  ASSERT_NE(wait, nullptr);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return wait->stage() == LoginApprovalWaitState::Stage::waiting; }, 20000));
  EXPECT_EQ(textOf("login-approval-match-code"), wait->matchCode());
  shoot(shots, "approval_wait_match");
  const QString code = wait->userCode();
  const QString match = wait->matchCode();

  // The signed-in device decides it: the page lists the numbers. It is
  // another device than the one that asked, as the server checks.
  MyAPI::deviceIdForLoginApproval = []() -> async::Task<QString> { co_return "approver-device"; };
  ASSERT_TRUE(
      waitFor(MyAPI::signIn(MyAPI::beginAuthenticationAttempt(), kEmail, kPassword)).isSuccess());
  view = open("DeviceLinkPage.qml", {{"code", code}});
  auto* link = view->rootObject()->property("linkState").value<DeviceLinkPageState*>();
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return link->view() == "confirm"; }, 20000));
  EXPECT_EQ(textOf("device-link-device"), "Windows PC");
  shoot(shots, "device_link_match");
  QQuickItem* button = find(QStringLiteral("device-link-match-") + match);
  ASSERT_NE(button, nullptr);
  click(QStringLiteral("device-link-match-") + match);
  ASSERT_TRUE(QTest::qWaitFor([&] { return link->view() == "outcome"; }, 20000))
      << link->errorText().toStdString() << " at " << button->mapToScene({0, 0}).y() << " "
      << button->width() << "x" << button->height();
  EXPECT_EQ(link->outcomeName(), "approved");
  EXPECT_EQ(textOf("device-link-outcome-title"), services::tr("device_link_approved_title"));
  shoot(shots, "device_link_approved");

  open("LoginQrPage.qml");
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("tv-qr-code") != nullptr; }, 20000));
  shoot(shots, "login_qr");
}

}  // namespace
}  // namespace tolvan::app
