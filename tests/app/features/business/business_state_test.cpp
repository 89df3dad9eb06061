// The company data against the testbed backend program on a hand-moved
// clock: the four lists, the 300 s tick and its conditions, the resume rule,
// a server without the company API, failures that keep the lists, and the
// reason each failure gets.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QUuid>

#include "app/features/business/business_accept_page.h"
#include "app/features/business/business_errors.h"
#include "app/features/business/business_state.h"
#include "app/features/business/company_details.h"
#include "app/features/business/company_invitation_card.h"
#include "app/localization/translations.h"
#include "app/pages/home/business_notices.h"
#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"
#include "app/services/store_clock.h"
#include "app/utils/app_errors.h"
#include "platform/async/wait.h"
#include "testbed/backend/backend.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/manual_telemetry_clock.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::app {
namespace {

using services::MyAPI;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;

// The tests run the BusinessState singleton against one backend program that the whole suite
// shares, and judge it by the requests in the backend's log and by the recorded events. SetUp puts
// the backend's lists back and clears both records, so counts start from zero in each test. Time
// moves only through the hand-moved clock, while real waiting merely lets the event loop deliver
// requests. Most tests sign in first, which also raises the account revision that the company
// models watch.
class CompanyState : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestbedBackend::Options options;
    options.account = testbed::Backend::companyAccount(std::time(nullptr));
    companyBackend_ = new TestbedBackend(options);
  }
  static void TearDownTestSuite() {
    delete companyBackend_;
    companyBackend_ = nullptr;
  }
  void SetUp() override {
    // The reasons' texts are compared as keys, whatever an earlier suite of
    // the program loaded.
    app::Translations::instance().resetForTesting();
    api.emplace(QStringList{companyBackend_->base()},
                ApiBaseOverride::memorySessions(dir.path()));
    // The reset comes before the clock and lifecycle are put in, so the state starts empty and
    // then reads time and foreground status from this fixture.
    state().resetForTesting();
    state().clock = clock;
    state().lifecycle = [this]() -> std::optional<std::string> { return lifecycle; };
    // Every list a case may answer, claim or decline starts as the fixture's.
    const auto fixture = companyFixture();
    companyBackend_->call("POST", "/_testbed/business",
                          {{"unsupported", false},
                           {"policy_versions", nlohmann::ordered_json::object()},
                           {"organizations", fixture["business"]["organizations"]},
                           {"invitations", fixture["business"]["invitations"]},
                           {"requests", fixture["business"]["requests"]},
                           {"vpn_grants", fixture["vpn_grants"]},
                           {"notifications", fixture["business"]["notifications"]}});
    companyBackend_->clearLog();
    tolvan::testing::clearRecordedEvents();
  }
  void TearDown() override {
    state().resetForTesting();
    // The hook captures this fixture, and the singleton outlives it; left in place, it would read
    // a destroyed object in the next suite.
    state().lifecycle = nullptr;
    api.reset();
  }
  static BusinessState& state() { return BusinessState::instance(); }
  static nlohmann::ordered_json companyFixture() {
    return testbed::Backend::companyAccount(std::time(nullptr));
  }
  void signIn() {
    // The session is stored before the revision goes up, so whatever reacts to the new revision
    // already finds it. Signing in again with the same session still counts as an account change,
    // which several tests rely on.
    ApiBaseOverride::signIn(companyBackend_->session());
    MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  }
  // How many times each company path was asked, and with which headers last.
  int asked(const std::string& path) {
    int n = 0;
    // The path must match in full, so "/me/invitations" does not count its preview or claim
    // requests; the method is not looked at.
    for (const auto& e : companyBackend_->log()) n += e["path"] == "/business/v1" + path;
    return n;
  }
  // Runs the event loop until a load began and ended.
  void settleLoad(int organizationsBefore) {
    // Checking loading() alone could pass before the load has begun, so a new organizations
    // request must appear first: pass 0 for the first load, 1 for the second. A failed assertion
    // here leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(tolvan::testing::spinUntil(
        [&] { return asked("/organizations") > organizationsBefore && !state().loading(); }));
  }
  static nlohmann::ordered_json lastBusinessError() {
    // Stays a JSON null when no such event was recorded, and value() on null throws, so callers
    // first make sure that one was sent.
    nlohmann::ordered_json last;
    for (const auto& e : tolvan::testing::recordedEvents())
      if (e.name == "business_error_shown") last = e.properties;
    return last;
  }
  int businessErrorEvents() {
    int n = 0;
    for (const auto& e : tolvan::testing::recordedEvents()) n += e.name == "business_error_shown";
    return n;
  }

  // Declared before api, which keeps its sessions under this path, so the directory is destroyed
  // after it.
  QTemporaryDir dir;
  std::optional<ApiBaseOverride> api;
  std::shared_ptr<services::ManualStoreClock> clock =
      std::make_shared<services::ManualStoreClock>(QDateTime::fromSecsSinceEpoch(1'800'000'000));
  std::optional<std::string> lifecycle = "resumed";
  static inline TestbedBackend* companyBackend_ = nullptr;
};

TEST_F(CompanyState, StartLoadsTheFourListsAndTheLookupsReadThem) {
  signIn();
  state().start();
  settleLoad(0);
  for (const char* path : {"/organizations", "/me/invitations", "/me/vpn-grants", "/me/notifications"})
    EXPECT_EQ(asked(path), 1) << path;
  for (const auto& e : companyBackend_->log())
    EXPECT_FALSE(e["headers"].contains("idempotency-key")) << "a read carries no key";
  EXPECT_TRUE(state().loaded());
  EXPECT_TRUE(state().hasCompany());
  EXPECT_TRUE(state().entryVisible());
  EXPECT_EQ(state().pendingInvitations.value(), 1);
  EXPECT_EQ(state().unreadReplies.value(), 1);
  EXPECT_EQ(state().companyForService("204"), QString("Acme Works")) << "ids compared as text";
  EXPECT_EQ(state().organizationForService("204"), std::string("org-7"));
  // Service 201 belongs to no company grant, so the lookup gives nothing rather than an empty id.
  EXPECT_FALSE(state().organizationForService("201"));
  const auto limit = state().speedLimitForService("204");
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->downloadKbps, 2500);

  // Marking a reply read writes with a fresh v4 key and reloads.
  async::waitFor(state().markReplyRead("n-1"));
  // lastTo() gives null when no such request was logged, hence the assertion before its body is
  // read.
  const auto patch = companyBackend_->lastTo("PATCH", "/business/v1/me/notifications/n-1");
  ASSERT_FALSE(patch.is_null());
  EXPECT_EQ(nlohmann::json::parse(patch["body"].get<std::string>()), nlohmann::json({{"read", true}}));
  const QString key = QString::fromStdString(patch["headers"].value("idempotency-key", ""));
  EXPECT_EQ(QUuid::fromString(key).version(), QUuid::Random) << key.toStdString();
  EXPECT_EQ(key, key.toLower());
  EXPECT_EQ(state().unreadReplies.value(), 0);
  // One load from start() and one from the write: marking the reply read fetched the lists again.
  EXPECT_EQ(asked("/organizations"), 2);
}

TEST_F(CompanyState, TheTickRunsOnlyInFrontWithACompanyAndSignedIn) {
  signIn();
  state().start();
  settleLoad(0);
  ASSERT_TRUE(state().ticking());
  clock->advance(std::chrono::seconds(299));
  // The condition never holds, so this simply runs the event loop for 50 ms; a request sent a
  // second too early would have time to reach the log.
  tolvan::testing::spinUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(asked("/organizations"), 1);
  clock->advance(std::chrono::seconds(1));
  settleLoad(1);

  // Away from the screen: the tick passes without a request.
  lifecycle = "paused";
  // Nothing is checked right here; a request from this tick would show in the total of three at
  // the end.
  clock->advance(std::chrono::seconds(300));
  // Back in front without a company: none either.
  lifecycle = "resumed";
  companyBackend_->call("POST", "/_testbed/business",
                        {{"organizations", nlohmann::ordered_json::array()},
                         {"vpn_grants", nlohmann::ordered_json::array()}});
  // The backend's change is unknown to the state until it reads the lists again, so this load is
  // what makes hasCompany() false.
  async::waitFor(state().refresh());
  ASSERT_FALSE(state().hasCompany());
  const int before = asked("/organizations");
  clock->advance(std::chrono::seconds(300));
  tolvan::testing::spinUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(asked("/organizations"), before);
  EXPECT_EQ(asked("/organizations"), 3) << "start, one tick, the refresh by hand";
}

TEST_F(CompanyState, ResumeRefreshesOnlyWhenTheDataIsOld) {
  signIn();
  state().start();
  settleLoad(0);
  clock->advance(std::chrono::seconds(299));
  state().resumed();
  tolvan::testing::spinUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(asked("/organizations"), 1) << "299 s: nothing";
  // Using advance() for this last second would also reach the 300 s tick, and the load could then
  // come from the tick instead of resumed().
  clock->setNow(clock->now().addSecs(1));
  state().resumed();
  settleLoad(1);

  // Without a company the limit is six hours.
  const auto none = nlohmann::ordered_json::array();
  companyBackend_->call("POST", "/_testbed/business", {{"organizations", none}, {"vpn_grants", none}});
  async::waitFor(state().refresh());
  const int before = asked("/organizations");
  // With no earlier load, resuming reads at once whatever the time; otherwise the age must reach
  // 21600 s, and 21599 s is still too young.
  EXPECT_TRUE(BusinessState::resumeReads(false, std::nullopt, clock->now()));
  EXPECT_FALSE(BusinessState::resumeReads(false, clock->now(), clock->now().addSecs(21599)));
  EXPECT_TRUE(BusinessState::resumeReads(false, clock->now(), clock->now().addSecs(21600)));
  // The refresh above loaded at the clock's current time, so this puts the data's age at exactly
  // one second below six hours.
  clock->setNow(clock->now().addSecs(21599));
  state().resumed();
  tolvan::testing::spinUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(asked("/organizations"), before);
  clock->setNow(clock->now().addSecs(1));
  state().resumed();
  settleLoad(before);
}

TEST_F(CompanyState, WithoutTheCompanyApiTheEntryHidesAndTheTickStops) {
  signIn();
  state().start();
  settleLoad(0);
  companyBackend_->call("POST", "/_testbed/business", {{"unsupported", true}});
  // Two refreshes fail in the same way so that the event count below can show that the second one
  // is not reported.
  for (int i = 0; i < 2; ++i) async::waitFor(state().refresh());
  EXPECT_TRUE(state().unsupported());
  EXPECT_FALSE(state().entryVisible());
  EXPECT_FALSE(state().ticking());
  // Here the grants are dropped, unlike after a network failure or a timeout, where the old lists
  // stay.
  EXPECT_TRUE(state().vpnGrants().empty());
  EXPECT_EQ(businessErrorEvents(), 1) << "one event per account revision";
  const auto shown = lastBusinessError();
  EXPECT_EQ(shown.value("section", ""), "availability");
  EXPECT_EQ(shown.value("status", 0), 404);
  state().resumed();  // unsupported: nothing
  // A new account revision may report once more.
  signIn();
  // No refresh is called: the new revision alone makes the state load again, and the second event
  // comes from that load.
  ASSERT_TRUE(tolvan::testing::spinUntil([&] { return businessErrorEvents() == 2; }));
}

TEST_F(CompanyState, FailuresKeepTheListsAndNameTheirReason) {
  // Signed out: nothing is sent.
  async::waitFor(state().refresh());
  EXPECT_EQ(state().error(), QString("Sign in required"));
  EXPECT_EQ(asked("/organizations"), 0);

  signIn();
  async::waitFor(state().refresh());
  ASSERT_TRUE(state().loaded());
  // A refused connection: the lists stay, and it reads as a network failure.
  services::ApiDeployment::current().baseOverride = QStringList{"https://127.0.0.1:9"};
  services::ApiEndpoint::resetForTesting();
  std::exception_ptr failure;
  try {
    // The state keeps only a text for its error, so a direct request supplies the exception itself
    // for BusinessErrors to classify.
    async::waitFor(MyAPI::businessRequest("/organizations"));
  } catch (...) {
    failure = std::current_exception();
  }
  async::waitFor(state().refresh());
  services::ApiDeployment::current().baseOverride = QStringList{companyBackend_->base()};
  services::ApiEndpoint::resetForTesting();
  // A failed load clears loaded() even though an earlier one succeeded; the grants and the visible
  // entry below show that its data is still held.
  EXPECT_FALSE(state().loaded());
  EXPECT_TRUE(state().error());
  // Equal generations tie the error to the latest load, not to one before it.
  EXPECT_EQ(state().errorGeneration(), state().loadGeneration());
  EXPECT_EQ(state().vpnGrants().size(), 1u);
  EXPECT_TRUE(state().entryVisible());
  EXPECT_EQ(BusinessErrors::reason(failure), "network");
  EXPECT_EQ(BusinessErrors::textFor("network"), "business_error_network");

  const auto format = [](const char* text) {
    return std::make_exception_ptr(FormatException(text));
  };
  // Format exceptions are told apart by their text: four known messages have reasons of their own,
  // and any other, such as "policy store down", counts as "rejected". A VPN stop exception goes by
  // its code, so "timeout" joins the ordinary timeouts and "not_stopped" becomes "vpn_stop".
  const struct {
    std::exception_ptr error;
    std::string reason;
  } cases[] = {
      {format("Business API unavailable"), "unsupported"},
      {format("Account changed"), "account_changed"},
      {format("Sign in again"), "sign_in"},
      {format("Corporate API is not available on this server"), "unavailable"},
      {format("policy store down"), "rejected"},
      {std::make_exception_ptr(async::TimeoutError(std::chrono::milliseconds(1))), "timeout"},
      {std::make_exception_ptr(services::AccountSwitchVpnStopException("timeout")), "timeout"},
      {std::make_exception_ptr(services::AccountSwitchVpnStopException("not_stopped")), "vpn_stop"},
      {std::make_exception_ptr(std::runtime_error("x")), "unexpected"},
  };
  for (const auto& c : cases) EXPECT_EQ(BusinessErrors::reason(c.error), c.reason) << c.reason;
  // Index 7 is the "not_stopped" case, so a case added above it shifts this number. The returned
  // text follows the reason "vpn_stop", while the recorded event keeps the raw code "not_stopped".
  EXPECT_EQ(BusinessErrors::report(cases[7].error, "switch", "accounts"), "business_error_vpn_stop");
  const auto event = lastBusinessError();
  EXPECT_EQ(event.value("error", ""), "not_stopped");
  EXPECT_EQ(event.value("section", ""), "accounts");
}

TEST_F(CompanyState, ATimedOutAnswerLeavesTheListsAndSendsNothingAsDone) {
  // SetUp cleared the translations, and the message checks below compare real texts, so English is
  // loaded first.
  async::waitFor(Translations::instance().initialize(QString("en")));
  signIn();
  async::waitFor(state().refresh());
  ASSERT_TRUE(state().loaded());
  ASSERT_EQ(state().vpnGrants().size(), 1u);
  // One failing list out of four is enough to fail the whole load.
  companyBackend_->fault({{"route", "GET /business/v1/me/vpn-grants"}, {"status", 408}});
  async::waitFor(state().refresh());
  EXPECT_FALSE(state().loaded());
  EXPECT_TRUE(state().error());
  EXPECT_EQ(state().vpnGrants().size(), 1u) << "a timed-out list wipes nothing";

  CompanyDetailsModel acme(
      nlohmann::json::parse(R"({"id": "org-7", "name": "Acme Works", "role": "member"})"),
      MyAPI::accountRevision().value());
  companyBackend_->fault({{"route", "POST /business/v1/me/requests"}, {"status", 408}});
  acme.setText("Slow since Monday");
  async::waitFor(acme.sendNow());
  EXPECT_TRUE(acme.messageIsError());
  EXPECT_NE(acme.message(), tr("business_report_sent"));
  EXPECT_EQ(acme.text(), "Slow since Monday") << "the text stays for another try";
}

TEST_F(CompanyState, LoadsShareOneRunAndItemsMustBeAList) {
  signIn();
  // The second call comes while the first load is still running, so it must hand back the same
  // run; the single organizations request confirms it.
  const auto first = state().refreshShared();
  EXPECT_TRUE(first == state().refreshShared());
  async::waitFor(first.get());
  EXPECT_EQ(asked("/organizations"), 1);
  // A wrong type throws, while null counts as an empty list. In a mixed list only objects are
  // kept, so [1, {}, "x"] leaves one item.
  EXPECT_THROW(BusinessState::itemsOf(nlohmann::json{{"items", 3}}), FormatException);
  EXPECT_TRUE(BusinessState::itemsOf(nlohmann::json{{"items", nullptr}}).empty());
  EXPECT_EQ(BusinessState::itemsOf(nlohmann::json::parse(R"({"items": [1, {}, "x"]})")).size(), 1u);

  // The grant's own limit wins over the later places.
  const auto grant = nlohmann::json::parse(R"({
      "speed_limit": {"download_kbps": 1000}, "effective": {"download_kbps": 2000},
      "vpn": {"speed_limit": {"download_kbps": 3000},
              "data": {"effective_speed_limit": {"download_kbps": 4000}}}})");
  EXPECT_EQ(BusinessState::speedLimitOfGrant(grant)->downloadKbps, 1000);
  auto later = grant;
  // With its own limit gone and "effective" turned into a string, the search skips both and takes
  // 3000 from the vpn object, ahead of the 4000 nested in its data.
  later.erase("speed_limit");
  later["effective"] = "fast";
  EXPECT_EQ(BusinessState::speedLimitOfGrant(later)->downloadKbps, 3000);
  EXPECT_FALSE(BusinessState::speedLimitOfGrant(nlohmann::json::object()));
}

TEST_F(CompanyState, CompanyDetailsWriteToTheAdministrators) {
  async::waitFor(Translations::instance().initialize(QString("en")));
  signIn();
  async::waitFor(state().refresh());
  const auto sentBodies = [this] {
    std::vector<nlohmann::json> out;
    for (const auto& e : companyBackend_->log())
      if (e["method"] == "POST" && e["path"] == "/business/v1/me/requests")
        out.push_back(nlohmann::json::parse(e["body"].get<std::string>()));
    return out;
  };
  // A company that grants a VPN: a slow-speed report with the consent.
  const int revision = MyAPI::accountRevision().value();
  // Tied to the revision read just above; the page counts as current only while that revision
  // stands.
  CompanyDetailsModel acme(nlohmann::json::parse(R"({"id": "org-7", "name": "Acme Works", "role": "member"})"),
                           revision);
  // The page fetches its earlier requests by itself after construction, and this waits for the
  // fixture's single one.
  ASSERT_TRUE(tolvan::testing::spinUntil([&] { return acme.requests().size() == 1; }));
  EXPECT_TRUE(acme.grantsVpn());
  ASSERT_EQ(acme.grants().size(), 1);
  EXPECT_FALSE(acme.grants()[0].toMap()["speedLimit"].toString().isEmpty());
  acme.setText("   ");
  async::waitFor(acme.sendNow());
  EXPECT_TRUE(sentBodies().empty()) << "blank text sends nothing";
  acme.setText("  Slow since Monday  ");
  acme.setDiagnosticsConsent(true);
  // Starts the send without waiting for it, so that the replies call and the second send() below
  // fall inside it.
  acme.send();
  // Opening replies during the send keeps the send's result.
  async::waitFor(acme.showRepliesNow(0));
  acme.send();  // still sending: no second request
  ASSERT_TRUE(tolvan::testing::spinUntil([&] { return !acme.sending(); }));
  EXPECT_EQ(acme.replies(), QStringList({"Please open the wiki for me.", "Done, try again."}));
  ASSERT_EQ(sentBodies().size(), 1u);
  // The text was trimmed, and a company that grants a VPN gets the "slow_speed" subject along with
  // the consent.
  EXPECT_EQ(sentBodies()[0], nlohmann::json::parse(R"({"organization_id": "org-7",
      "subject": "slow_speed", "body": "Slow since Monday", "diagnostics_consent": true})"));
  EXPECT_EQ(acme.message(), tr("business_report_sent"));
  EXPECT_FALSE(acme.messageIsError());
  EXPECT_TRUE(acme.text().isEmpty());
  // The list grows from one to two because the page reads its requests again after a successful
  // send.
  ASSERT_TRUE(tolvan::testing::spinUntil([&] { return acme.requests().size() == 2; }));

  // Without a grant: a general request, never with diagnostics.
  CompanyDetailsModel globex(nlohmann::json::parse(R"({"id": "org-9", "name": "Globex", "role": "admin"})"),
                             revision);
  EXPECT_FALSE(globex.grantsVpn());
  EXPECT_EQ(globex.noVpnBody(), tr("business_company_no_vpn_admin_body"));
  // The consent is set on purpose: without a VPN grant the body sent must still say false.
  globex.setDiagnosticsConsent(true);
  globex.setText("Please add me to the VPN");
  async::waitFor(globex.sendNow());
  ASSERT_EQ(sentBodies().size(), 2u);
  EXPECT_EQ(sentBodies()[1]["subject"], "general");
  EXPECT_EQ(sentBodies()[1]["diagnostics_consent"], false);

  // An account change turns the page stale and clears it.
  signIn();
  EXPECT_FALSE(acme.current());
  EXPECT_TRUE(acme.requests().isEmpty());
  EXPECT_TRUE(acme.replies().isEmpty());
}

TEST_F(CompanyState, AConsentGivenAfterAnAccountChangeClaimsNothing) {
  signIn();
  companyBackend_->call("POST", "/_testbed/business",
                        {{"invitations", companyFixture()["business"]["invitations"]}});
  BusinessAcceptPageState invite;
  // Setting the token is enough to request the preview; 43 letters G match the fixture's Globex
  // invitation.
  invite.setToken(QString(43, 'G'));
  ASSERT_TRUE(tolvan::testing::spinUntil([&] { return invite.hasPreview(); }));
  EXPECT_EQ(invite.company(), "Globex");
  const auto preview = companyBackend_->lastTo("POST", "/business/v1/me/invitations/preview");
  EXPECT_EQ(nlohmann::json::parse(preview["body"].get<std::string>()),
            nlohmann::json({{"token", std::string(43, 'G')}}));

  // Marks which account the question was put to, so an answer given under another revision can be
  // recognised and dropped, even a yes.
  invite.consentAsked();
  signIn();  // another session while the dialog is open
  EXPECT_TRUE(invite.consentStale());
  async::waitFor(invite.consentAnsweredNow(true));
  EXPECT_EQ(asked("/me/invitations/claim"), 0);

  // The same account's consent claims with the invitation's id.
  ASSERT_TRUE(tolvan::testing::spinUntil([&] { return invite.hasPreview(); }));
  invite.consentAsked();
  async::waitFor(invite.consentAnsweredNow(true));
  const auto claim = companyBackend_->lastTo("POST", "/business/v1/me/invitations/claim");
  ASSERT_FALSE(claim.is_null());
  EXPECT_EQ(nlohmann::json::parse(claim["body"].get<std::string>()),
            nlohmann::json({{"invitation_id", "inv-1"}, {"consent", true}}));
}

TEST_F(CompanyState, TheStripRepliesAndInvitationCardsFollowTheCompanyData) {
  signIn();
  nlohmann::ordered_json invitations = companyFixture()["business"]["invitations"];
  invitations.push_back({{"id", "inv-2"},
                         {"token", std::string(43, 'H')},
                         {"organization", {{"id", "org-4"}, {"name", "Initech"}}},
                         {"data", {{"company_name", "Initech"}}}});
  companyBackend_->call("POST", "/_testbed/business", {{"invitations", invitations}});
  BusinessNoticesState notices;
  // The notices read the state's lists, which are still empty before start().
  EXPECT_FALSE(notices.hasInvitation());
  state().start();
  settleLoad(0);
  EXPECT_EQ(notices.invitationText(), "Invitation to Globex") << "the first invitation";
  const QVariantList replies = notices.replies();
  ASSERT_EQ(replies.size(), 2);
  EXPECT_EQ(replies[0].toMap().value("read"), false);
  EXPECT_EQ(replies[1].toMap().value("read"), true);
  // A closed reply is marked read, even one read before.
  async::waitFor(notices.openReplyNow(nullptr, QStringLiteral("n-2")));
  const auto mark = companyBackend_->lastTo("PATCH", "/business/v1/me/notifications/n-2");
  ASSERT_FALSE(mark.is_null());
  EXPECT_EQ(nlohmann::json::parse(mark["body"].get<std::string>()), nlohmann::json({{"read", true}}));

  // A consent given after the account changed claims nothing; the card is
  // the old account's and stays inert.
  {
    CompanyInvitationCardState card;
    card.setInvitationId(QStringLiteral("inv-1"));
    EXPECT_EQ(card.company(), "Globex");
    card.consentAsked();
    EXPECT_TRUE(card.busy());
    signIn();
    EXPECT_TRUE(card.consentStale());
    EXPECT_FALSE(card.busy()) << "an account change frees the buttons";
    async::waitFor(card.consentAnsweredNow(true));
    // Declining needs no consent, but the stale card must refuse this too: an action from the old
    // account's card may not reach the new account.
    async::waitFor(card.run("decline"));
    EXPECT_EQ(asked("/me/invitations/claim"), 0);
    EXPECT_EQ(asked("/me/invitations/inv-1/decline"), 0);
  }
  async::waitFor(state().refresh());
  // Signing in above may have begun a load of its own, so the cards are made only when nothing is
  // loading and both invitations are present.
  ASSERT_TRUE(tolvan::testing::spinUntil(
      [&] { return !state().loading() && state().invitations().size() == 2; }));
  CompanyInvitationCardState join, decline;
  join.setInvitationId(QStringLiteral("inv-1"));
  decline.setInvitationId(QStringLiteral("inv-2"));
  join.consentAsked();
  async::waitFor(join.consentAnsweredNow(true));
  const auto claim = companyBackend_->lastTo("POST", "/business/v1/me/invitations/claim");
  ASSERT_FALSE(claim.is_null());
  EXPECT_EQ(nlohmann::json::parse(claim["body"].get<std::string>()),
            nlohmann::json({{"invitation_id", "inv-1"}, {"consent", true}}));
  // Declining sends the invitation's id in the path, where the claim above carries it in the body.
  async::waitFor(decline.run("decline"));
  EXPECT_EQ(asked("/me/invitations/inv-2/decline"), 1);
  EXPECT_TRUE(state().invitations().empty()) << "both answered, the lists reloaded";
  EXPECT_FALSE(notices.hasInvitation());
  bool consented = false;
  // Consents are recorded as actions, not in the events the other tests read; one that is accepted
  // and comes from the business page must be among them.
  for (const auto& e : tolvan::testing::recordedActions())
    consented = consented || (e.name == "business_invitation_consent" &&
                              e.properties.value("via", "") == "business_page" &&
                              e.properties.value("accepted", false) == true);
  EXPECT_TRUE(consented);
}

}  // namespace
}  // namespace tolvan::app
