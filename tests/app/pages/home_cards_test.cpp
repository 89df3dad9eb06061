// The home page's cards and list pieces without a window: the autofix
// trigger's reasons and the card slot, the hold after a purchase, the
// source filter, company names from the work grants, the owner's speed
// limits on shares and the renewal of a suspended service.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>
#include <ctime>

#include "tests/app/services/support/recorded_events.h"
#include "app/features/business/business_state.h"
#include "app/features/business/vpn_source_filter.h"
#include "app/features/checkout/purchase_entry.h"
#include "app/features/renewal/service_renewal_action.h"
#include "app/localization/translations.h"
#include "app/pages/home/home_page.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/app_action_events.h"
#include "app/services/autofix_events.h"
#include "app/services/autofix_trigger.h"
#include "app/services/incoming_speed_limits.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/purchased_service_intent.h"
#include "app/services/suspended_notice_dismissals.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "testbed/backend/backend.h"
#include "tests/app/pages/pages_backend.h"
#include "tests/app/services/support/manual_telemetry_clock.h"

namespace tolvan::app {
namespace {

using models::ActiveService;
using models::Json;
using services::AutofixProtocolOutcome;
using services::AutofixTrigger;
using services::AutofixTriggerReason;
using Ms = std::chrono::milliseconds;
using Reason = std::optional<AutofixTriggerReason>;

// Parses the home account's services in the order the account lists them, and the tests rely on
// that order: all[0] is "201", an own service, and all[2] is "203", a shared one. The account is
// built from the current time on each call. The dereference presumes that every entry parses.
std::vector<ActiveService> cardsHomeServices() {
  const Json account(testbed::Backend::homeAccount(std::time(nullptr)));
  std::vector<ActiveService> out;
  for (const auto& s : account["services"]) out.push_back(*ActiveService::fromJson(s));
  return out;
}
// Builds a service from just the fields a test cares about. A caller that gives no protocols gets
// a single wireguard entry; one that does keeps its own. The fields come by value, so filling the
// gap leaves the caller's object alone.
ActiveService cardsService(Json fields) {
  if (!fields.contains("protocols"))
    fields["protocols"] = Json::array({{{"id", "wireguard"}, {"name", "wireguard"}}});
  return *ActiveService::fromJson(fields);
}
// A service the server reports as needing a fix, failed at `failedAt` (ms since the epoch).
ActiveService needsFix(const std::string& reason, std::optional<qint64> failedAt = std::nullopt) {
  // The id is "s1" because local() and the cases below record their events under that id.
  Json health{{"needs_fix", true}, {"reason", reason}};
  // Without a time the field is left out rather than sent empty. The milliseconds are kept because
  // one case sets the failure a single millisecond after what the device saw.
  if (failedAt)
    health["last_failure_at"] = QDateTime::fromMSecsSinceEpoch(*failedAt, Qt::UTC)
                                    .toString(Qt::ISODateWithMs)
                                    .toStdString();
  return cardsService({{"id", "s1"}, {"connection_health", health}});
}

// Tests the trigger on a clock that stands still until a test moves it. The trigger's state is
// static and outlives a test, so it is reset on both sides, and the clock is put in after the
// reset.
class AutofixReasons : public ::testing::Test {
 protected:
  void SetUp() override {
    AutofixTrigger::resetForTesting();
    AutofixTrigger::now = [this] { return at; };
  }
  void TearDown() override { AutofixTrigger::resetForTesting(); }
  Reason local() { return AutofixTrigger::localReason("s1"); }
  // Milliseconds since the epoch. Tests add to it to let time pass without waiting, and the
  // trigger sees the new value at its next reading of the clock.
  Ms at{1'800'000'000'000};
};

// Follows one service along a time line: stuck connects at 0, 5 and 20 s, of which the first and
// the last count, then the ten-minute limit of the one at 20 s.
TEST_F(AutofixReasons, StuckConnectsCountOncePer20SecondsWithinTenMinutes) {
  AutofixTrigger::recordStuck("wireguard", "s1");
  EXPECT_EQ(local(), AutofixTriggerReason::connectFailed) << "one failure is enough";
  at += Ms(5'000);
  AutofixTrigger::recordStuck("wireguard", "s1");
  EXPECT_EQ(AutofixTrigger::of("s1").failures.size(), 1u) << "5 s apart: one failure";
  // This attempt comes 15 s after the merged one but 20 s after the counted one. It counts, so a
  // merged attempt does not start the 20 s again.
  at += Ms(15'000);
  AutofixTrigger::recordStuck("wireguard", "s1");
  EXPECT_EQ(AutofixTrigger::of("s1").failures.size(), 2u) << "20 s after the first";
  EXPECT_EQ(AutofixTrigger::of("s1").lastProtocol, "wireguard");
  EXPECT_EQ(AutofixTrigger::of("s1").outcomes.at("wireguard").reason, "stuck");
  // The clock now stands at 620 s: the failure from 0 s is too old, while the one from 20 s is
  // exactly 600 s old and still counts. One more millisecond drops it as well.
  at += Ms(600'000);
  EXPECT_EQ(local(), AutofixTriggerReason::connectFailed) << "the second is 600 s old";
  at += Ms(1);
  EXPECT_EQ(local(), std::nullopt) << "failures age out after 600 s";

  AutofixTrigger::markOffline();
  AutofixTrigger::recordStuck("wireguard", "s2");
  at += Ms(30'000);
  AutofixTrigger::recordStuck("wireguard", "s2");
  EXPECT_TRUE(AutofixTrigger::of("s2").failures.empty()) << "offline: nothing is counted";

  // At this same moment stuck connects are not being counted, yet giving up on a tunnel still
  // gives the service a reason. A fresh configuration then takes that reason away.
  AutofixTrigger::recordGaveUp("tolvan-orvix", "s1");
  EXPECT_EQ(local(), AutofixTriggerReason::tunnelDead);
  AutofixTrigger::markFresh("s1");
  EXPECT_EQ(local(), std::nullopt);
  // The attempts are 20 s apart, so the merging of close failures cannot be what keeps the list
  // empty.
  at += Ms(20'000);
  AutofixTrigger::recordStuck("wireguard", "s1");
  at += Ms(20'000);
  AutofixTrigger::recordStuck("wireguard", "s1");
  EXPECT_TRUE(AutofixTrigger::of("s1").failures.empty()) << "a fresh configuration's grace";
}

// What one connect attempt leaves, and the records' readers.
TEST_F(AutofixReasons, ConnectResultsLeaveOutcomesAndFailures) {
  using vpn::ConnectResult;
  using vpn::ConnectResultReason;
  // The detail is longer than the 300 characters an outcome keeps, so the cut can be checked
  // below.
  const ConnectResult timeout(ConnectResultReason::timeout, std::string(400, 'x'));
  // The user's own refusals, a program without its network right and
  // superseded starts leave no trace, not even a record.
  for (const char* refused : {"VPN_PERMISSION_DENIED", "NET_ADMIN_REQUIRED: started without it"})
    AutofixTrigger::recordConnect(
        "wireguard", ConnectResult(ConnectResultReason::platformRejected, refused), "s1");
  AutofixTrigger::recordConnect("wireguard", ConnectResult::superseded, "s1");
  EXPECT_EQ(AutofixTrigger::lastProtocolFor("s1"), std::nullopt);
  // Taken before resolved(), so that a change announced for a service without a record would show
  // as a different number.
  const int revision = AutofixTrigger::revision().value();
  AutofixTrigger::resolved("s1");
  EXPECT_EQ(AutofixTrigger::revision().value(), revision) << "nothing to resolve";
  EXPECT_EQ(AutofixTrigger::lastProtocolFor("s1"), std::nullopt) << "and no record made";

  AutofixTrigger::recordConnect("wireguard", timeout, "s1");
  // A live reference: the calls below are seen through it without a new lookup, so the record has
  // to stay in place while outcomes are added to it. The references to single outcomes work the
  // same way.
  const auto& record = AutofixTrigger::of("s1");
  ASSERT_EQ(record.outcomes.count("wireguard"), 1u);
  const AutofixProtocolOutcome& failed = record.outcomes.at("wireguard");
  EXPECT_FALSE(failed.connected);
  EXPECT_EQ(failed.reason, "timeout");
  EXPECT_EQ(failed.detail.size(), 300u);
  EXPECT_EQ(local(), AutofixTriggerReason::connectFailed);
  // Cut by characters: a two-byte one across the 300th byte stays whole and
  // the report that carries the detail can still be written.
  AutofixTrigger::recordConnect(
      "tolvan-orvix",
      ConnectResult(ConnectResultReason::timeout, std::string(299, 'x') + "ёёё"), "s1");
  // The input has 299 letters and three two-byte characters. The 300-character limit keeps the
  // letters and one of the three, which makes 301 bytes.
  const AutofixProtocolOutcome& cut = record.outcomes.at("tolvan-orvix");
  EXPECT_EQ(cut.detail, std::string(299, 'x') + "ё");
  // nlohmann's dump() throws on broken UTF-8, and half of a two-byte character would be just that.
  EXPECT_NO_THROW((void)cut.toJson().dump());

  // Health recovery gives up, then a successful connect on the same protocol:
  // the outcome keeps its reason, the dead mark and the failures go.
  at += Ms(1'000);
  AutofixTrigger::recordGaveUp("tolvan-orvix", "s1");
  at += Ms(1'000);
  AutofixTrigger::recordConnect("tolvan-orvix", ConnectResult::success, "s1");
  const AutofixProtocolOutcome& up = record.outcomes.at("tolvan-orvix");
  EXPECT_TRUE(up.connected);
  // A successful connect leaves the traffic unset instead of true: being connected does not yet
  // show that data gets through.
  EXPECT_EQ(up.traffic, std::nullopt);
  EXPECT_EQ(up.reason, "tunnel_dead");
  EXPECT_FALSE(record.dead);
  // The wireguard failure is just 2 s old, so age does not explain the missing reason. Failures
  // are kept per service, and a success on one protocol also clears those of another.
  EXPECT_EQ(local(), std::nullopt);
  EXPECT_EQ(AutofixTrigger::lastProtocolFor("s1"), "tolvan-orvix");
  ASSERT_EQ(record.protocols().size(), 2u);
  EXPECT_EQ(record.protocols().front().protocol, "tolvan-orvix") << "newest first";

  // Within a fresh configuration's grace a failure updates the outcome only.
  AutofixTrigger::markFresh("s1");
  // Still within the grace, and more than 20 s after the last failure, so the failure would
  // otherwise count.
  at += Ms(30'000);
  AutofixTrigger::recordConnect("wireguard", timeout, "s1");
  EXPECT_TRUE(record.failures.empty());
  // The outcome carries the present time, which shows that it was rewritten and not left over from
  // the first timeout.
  EXPECT_EQ(record.outcomes.at("wireguard").at, at);

  // Offline, a failure changes only the protocol last used (and makes the record).
  AutofixTrigger::markOffline();
  AutofixTrigger::recordConnect("openvpn", timeout, "s2");
  EXPECT_EQ(AutofixTrigger::lastProtocolFor("s2"), "openvpn");
  EXPECT_TRUE(AutofixTrigger::of("s2").outcomes.empty());
  EXPECT_TRUE(AutofixTrigger::of("s2").failures.empty());
}

// Each case pairs what the server reports with what the device records, then asks for the reason.
// A connect failure is settled by time, a dead tunnel needs a death seen here too, and a fresh
// configuration or guest access silences the server.
TEST_F(AutofixReasons, TheCardsReasonWeighsTheServersVerdictAgainstWhatTheDeviceSaw) {
  // One minute before the clock's time. Traffic recorded at the clock's time is therefore newer
  // and outweighs this failure; the case with the failure at clock + 1 ms turns the order round,
  // and the server wins.
  const qint64 failed = at.count() - 60'000;
  struct Case {
    const char* name;
    ActiveService service;
    // What the device saw: it runs after the reset and before the reason is asked for, and does
    // nothing where the server's word stands alone.
    std::function<void()> seen;
    Reason expected;
  };
  const Case cases[] = {
      {"server connect failure, no local success", needsFix("connect_failed", failed), [] {},
       AutofixTriggerReason::server},
      {"local traffic after the server's failure", needsFix("connect_failed", failed),
       [] { AutofixTrigger::recordTraffic(true, "wireguard", "s1"); }, std::nullopt},
      {"local traffic before the server's failure", needsFix("connect_failed", at.count() + 1),
       [] { AutofixTrigger::recordTraffic(true, "wireguard", "s1"); },
       AutofixTriggerReason::server},
      {"server says closed from Russia, no death here", needsFix("closed_from_ru"), [] {},
       std::nullopt},
      {"server says tunnel dead and it died in this session", needsFix("tunnel_dead"),
       [] { AutofixTrigger::recordTraffic(false, "wireguard", "s1"); },
       AutofixTriggerReason::server},
      {"local give-up wins over a healthy server", cardsService({{"id", "s1"}}),
       [] { AutofixTrigger::recordGaveUp("wireguard", "s1"); }, AutofixTriggerReason::tunnelDead},
      {"fresh configuration silences the server", needsFix("connect_failed"),
       [] { AutofixTrigger::markFresh("s1"); }, std::nullopt},
      {"a guest service never gets the card",
       cardsService({{"id", "s1"},
                     {"access", "guest"},
                     {"connection_health", {{"needs_fix", true}, {"reason", "connect_failed"}}}}),
       [] {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The cases share the id "s1", so a record left by one would decide the next. The clock is set
    // again after each reset.
    AutofixTrigger::resetForTesting();
    AutofixTrigger::now = [this] { return at; };
    c.seen();
    EXPECT_EQ(AutofixTrigger::reasonFor(c.service), c.expected) << c.name;
  }
}

// --- The page, with reads the test answers by hand.

class HomeCards : public tolvan::testing::PagesBackend {
 protected:
  using Read = services::DataOrFailure<std::vector<ActiveService>>;
  void SetUp() override {
    tolvan::testing::PagesBackend::SetUp();
    // The cache writes to this test's temporary directory, so no list stored by another test can
    // turn up.
    services::ActiveServicesCacheService::install(
        {[p = cacheDir.path()] { return std::optional<QString>(p); }, secure});
    AutofixTrigger::resetForTesting();
    services::AutofixEvents::resetForTesting();
    ::tolvan::testing::clearRecordedEvents();
    services::PurchasedServiceIntent::instance().resetForTesting();
    BusinessState::instance().resetForTesting();
    services::IncomingSpeedLimits::instance().clear();
    MyVPN::activeServiceId.clear();
    signIn();
    // Made last, so that the page starts with the singletons cleared and an account signed in.
    page = std::make_unique<HomePageState>();
    // Each read adds a completer to replies and waits on it. The page gets its answer when the
    // test completes that entry, with a list or with a failure.
    page->probes.readActiveServices = [this](services::ScopePtr, Check) {
      auto reply = async::Completer<Read>::create();
      replies.push_back(reply);
      return answerLater(reply);
    };
  }
  void TearDown() override {
    // The page goes first, so it cannot react to the resets that follow.
    page.reset();
    AutofixTrigger::resetForTesting();
    services::PurchasedServiceIntent::instance().resetForTesting();
    BusinessState::instance().resetForTesting();
    services::IncomingSpeedLimits::instance().clear();
    MyVPN::activeServiceId.clear();
    purchaseEntryRouter() = routerBefore;
    ServiceRenewalAction::pageOpener() = openerBefore;
    ServiceRenewalAction::resetForTest();
    // Takes the cache out of use before the temporary directory is deleted along with the fixture.
    services::ActiveServicesCacheService::install({});
    tolvan::testing::PagesBackend::TearDown();
  }
  // The completer is a parameter, so the coroutine's frame holds a share of it for as long as the
  // read is open. A lambda's capture would live in the lambda and not in the frame.
  static async::Task<Read> answerLater(std::shared_ptr<async::Completer<Read>> reply) {
    co_return co_await *reply;
  }
  // Runs the event loop a fixed number of times, because one step of a chain may queue the next.
  // It waits for no particular result; tests that depend on the backend's answer use spinUntil or
  // waitFor.
  static void settle() {
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
  }
  // Plays one whole successful read. The first settle() lets the page reach the probe, which adds
  // the entry that back() then takes; the second lets the page apply the list.
  void fetch(std::vector<ActiveService> list) {
    async::detach(page->revalidateActiveServersInBackground());
    settle();
    replies.back()->complete(Read::success(std::move(list)));
    settle();
  }
  // Gives an empty string when nothing is selected, so a comparison with an id simply fails.
  std::string selectedId() const {
    return page->selectedService() ? page->selectedService()->id : "";
  }
  // Worked out from the current token at each call, so a purchase is remembered for whoever is
  // signed in at that time.
  static QString owner() { return services::MyAPI::accessTokenOwner(services::MyAPI::accessToken); }
  // Collects the properties of each report of the card, in the order recorded. ordered_json keeps
  // the order of the keys, which the comparison with an exact text needs.
  static std::vector<nlohmann::ordered_json> shownEvents() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : ::tolvan::testing::recordedActions())
      if (e.name == "autofix_card_shown") out.push_back(e.properties);
    return out;
  }
  QTemporaryDir cacheDir;
  std::unique_ptr<HomePageState> page;
  // In the order the reads began, so back() is the latest one.
  std::vector<std::shared_ptr<async::Completer<Read>>> replies;
  // Read while the fixture is being built, before a test can replace it, so TearDown has the right
  // value to restore. The same goes for the opener.
  PurchaseEntryRouter routerBefore = purchaseEntryRouter();
  ServiceRenewalAction::Presenter openerBefore = ServiceRenewalAction::pageOpener();
};

TEST_F(HomeCards, AFailingAutofixReasonTakesTheSlotBeforeTheSuspendedNotice) {
  const auto all = cardsHomeServices();
  page->setServices({all[0], all[2]});
  page->suspendedServices_ = {models::SuspendedService::fromJson(
      {{"id", "301"}, {"location_name", "Paris"}, {"restore_until", "2030-01-01T00:00:00Z"}})};
  page->setHomeError(std::nullopt);
  page->setServices({all[0], all[2]});
  ASSERT_EQ(selectedId(), "201");
  EXPECT_EQ(page->homeCard(), "suspended");

  AutofixTrigger::recordStuck("wireguard", "201");
  // The second stuck connect is recorded 30 s ahead of real time, past the 20 s in which two
  // attempts count as one.
  AutofixTrigger::now = [] { return Ms(QDateTime::currentMSecsSinceEpoch() + 30'000); };
  AutofixTrigger::recordStuck("wireguard", "201");
  EXPECT_EQ(page->homeCard(), "autofix") << "only the autofix card shows";
  EXPECT_TRUE(page->autofixCardConnect());
  NopayHomeView trial;
  trial.stage = NopayHomeStage::running;
  page->nopay().setView(trial);
  EXPECT_EQ(page->homeCard(), "trial") << "the trial's card comes before every other";
  page->nopay().setView({});
  EXPECT_EQ(page->homeCard(), "autofix");

  page->autofixCardShown();
  page->autofixCardShown();
  ASSERT_EQ(shownEvents().size(), 1u) << "once per account revision and service";
  // The event says "local" for a reason the device found itself, not the connect failure behind
  // it.
  EXPECT_EQ(shownEvents()[0].dump(), R"({"service_id":"201","reason":"local"})");
  signIn("owner-2");
  page->autofixCardShown();
  EXPECT_EQ(shownEvents().size(), 2u) << "a new account revision reports it again";

  // A shared plan's service never gets the card: the shared tier has no server fixes.
  page->clearSelectionForTest();
  page->setServices({all[2]});
  // For an own service this would be a reason, as the trigger's cases show, so the empty result
  // comes from the service being shared.
  AutofixTrigger::recordGaveUp("tolvan-orvix", "203");
  EXPECT_EQ(page->homeAutofixReason(), std::nullopt);
}

// The trigger alone would already give a reason here, since the server and the device agree that
// the tunnel is dead. The page adds two conditions, the button's state and the active service, and
// the test meets them one at a time.
TEST_F(HomeCards, ADeadTunnelCountsOnlyWhileItIsTheServicesAndStillUp) {
  ActiveService dead = cardsService(
      {{"id", "s9"}, {"connection_health", {{"needs_fix", true}, {"reason", "tunnel_dead"}}}});
  page->setServices({dead});
  AutofixTrigger::recordTraffic(false, "wireguard", "s9");
  EXPECT_EQ(page->homeAutofixReason(), std::nullopt) << "the button is off";
  page->connectState_ = ConnectState::connect;
  MyVPN::activeServiceId = "other";
  EXPECT_EQ(page->homeAutofixReason(), std::nullopt) << "another service's tunnel";
  MyVPN::activeServiceId = "s9";
  EXPECT_EQ(page->homeAutofixReason(), AutofixTriggerReason::server);
  EXPECT_FALSE(page->autofixCardConnect()) << "a traffic card, not a connect card";
  // The button and the active service stay as they were, so the reason goes because of what the
  // trigger now has on record.
  services::AutofixTrigger::recordDisconnected("s9");
  AutofixTrigger::recordTraffic(true, "wireguard", "s9");
  EXPECT_EQ(page->homeAutofixReason(), std::nullopt);
}

TEST_F(HomeCards, ABoughtServiceIsSelectedOnceListedAndTheHoldEnds) {
  const auto all = cardsHomeServices();
  auto& intent = services::PurchasedServiceIntent::instance();
  QDateTime clock = QDateTime::currentDateTimeUtc();
  // The age of the purchase is measured on this clock, which the test moves by hand. The lambda
  // refers to a local, so it is good only while the test body runs.
  intent.nowUtc = [&clock] { return clock; };
  async::waitFor(intent.remember(QStringLiteral("203"), owner()));

  // Before any successful read: 50 s after the purchase the selection holds.
  clock = clock.addSecs(50);
  page->setServices({all[0], all[1]});
  EXPECT_TRUE(page->holdForPurchase());
  clock = clock.addSecs(11);
  EXPECT_FALSE(page->holdForPurchase()) << "60 s after the purchase";
  // Back to 50 s, within the limit. The end of the hold after the next read is then due to the
  // read and not to the time.
  clock = clock.addSecs(-11);

  fetch({all[0], all[1]});
  EXPECT_EQ(selectedId(), "201") << "not listed yet";
  EXPECT_FALSE(page->holdForPurchase()) << "a successful read ends the hold";
  // The earlier read lacked "203" and ended the hold but not the wish to select it, so the service
  // is taken as soon as a list contains it.
  fetch({all[0], all[1], all[2]});
  EXPECT_EQ(selectedId(), "203") << "listed: the bought service is selected";

  // A tunnel of another service is never taken over by a purchase.
  async::waitFor(intent.remember(QStringLiteral("202"), owner()));
  MyVPN::activeServiceId = "201";
  page->onPurchasedServiceIntentChanged();
  EXPECT_NE(selectedId(), "202");
  // The refused attempt did not use up the purchase: with no tunnel active, the same call now
  // selects "202".
  MyVPN::activeServiceId.clear();
  page->onPurchasedServiceIntentChanged();
  EXPECT_EQ(selectedId(), "202");
}

TEST_F(HomeCards, AFailedReadDuringAPurchaseEndsTheHold) {
  auto& intent = services::PurchasedServiceIntent::instance();
  async::waitFor(intent.remember(QStringLiteral("203"), owner()));
  page->setServices({cardsHomeServices()[0]});
  EXPECT_TRUE(page->holdForPurchase());
  // Done step by step because fetch() can only answer with a success. The clock is left alone, so
  // the failure ends the hold well before its 60 s.
  async::detach(page->revalidateActiveServersInBackground());
  settle();
  replies.back()->complete(Read::expected(QStringLiteral("server down")));
  settle();
  EXPECT_TRUE(page->servicesFailedAfterPurchase_);
  EXPECT_FALSE(page->holdForPurchase());
}

TEST_F(HomeCards, CompanyNamesComeFromTheWorkGrants) {
  // The service carries no organisation and no company name of its own. Both can come only from
  // the grant whose service id is "c1".
  const ActiveService work = cardsService({{"id", "c1"}, {"access", "corporate"}});
  const ActiveService own = cardsService({{"id", "p1"}});
  auto& business = BusinessState::instance();
  // The company API: one grant (service ids compared as text), the other lists empty.
  answer = [](const tolvan::testing::ServerRequest& r) {
    // Checked before the wider path below, which would match this request too and answer it
    // without grants.
    if (r.path.endsWith("/business/v1/me/vpn-grants"))
      return tolvan::testing::ServerReply::json(200, nlohmann::json::parse(R"({"items": [
          {"organization_id": "org-9", "company_name": "Northwind",
           "vpn": {"data": {"service_id": "c1"}}},
          {"organization_id": "org-3", "company_name": "Idle"}, "not a grant"]})"));
    // A null in place of the list counts as no items.
    if (r.path.contains("/business/v1/"))
      return tolvan::testing::ServerReply::json(200, {{"items", nullptr}});
    return tolvan::testing::ServerReply::json(404, {{"status", "error"}});
  };
  const auto grantLoads = [this] { return requestsTo("/api/business/v1/me/vpn-grants").size(); };
  business.start();
  ASSERT_TRUE(tolvan::testing::spinUntil([&] { return business.loaded(); }));
  fetch({own, work});
  settle();
  QStringList keys, titles;
  for (const auto& g : page->serviceGroups()) {
    keys << g.toMap().value("key").toString();
    titles << g.toMap().value("title").toString();
  }
  EXPECT_EQ(keys, QStringList({"vpn-subscription-personal", "vpn-subscription-org-9"}));
  EXPECT_TRUE(titles.last().contains("Northwind")) << titles.join('|').toStdString();
  EXPECT_EQ(business.vpnGrants().size(), 2u) << "items that are not maps are dropped";

  // Counted here, after start() and the first list, so that loads caused by those do not matter.
  const auto before = grantLoads();
  // "c1" has a grant but "c2" does not, and that one gap causes a single reload. The answer still
  // lacks "c2", yet the second call asks for nothing, because the id has been seen.
  business.corporateServicesSeen({"c1", "c2"});
  ASSERT_TRUE(tolvan::testing::spinUntil([&] { return grantLoads() == before + 1; }));
  // Waits for the reload to end, so that a load still running cannot be the reason why the second
  // call sends nothing.
  ASSERT_TRUE(tolvan::testing::spinUntil([&] { return !business.loading(); }));
  business.corporateServicesSeen({"c1", "c2"});
  settle();
  EXPECT_EQ(grantLoads(), before + 1) << "covered or already seen: no refresh";
}

TEST(HomeSourceFilter, TheEffectiveSourceAndWhatPasses) {
  const auto all = cardsHomeServices();
  // Two services from a single source, the case in which there is nothing to filter by.
  const std::vector<ActiveService> own = {all[0], all[1]};
  struct Case {
    std::vector<ActiveService> services;
    std::string chosen;
    bool includeFree;
    std::string effective;
    size_t passing;
  };
  // A choice holds while the list has something from that source. A company that is gone, or
  // "personal" when all services are personal, falls back to "all". "free" holds but passes 0
  // services, since the free entry is not one of the list's services.
  const Case cases[] = {
      {all, "shared", false, "shared", 1},
      {all, "friends", false, "friends", 1},
      {all, "company:org-7", false, "company:org-7", 1},
      {all, "company:gone", false, "all", all.size()},
      {own, "personal", false, "all", 2},
      {own, "free", true, "free", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effectiveVpnSource(c.services, c.chosen, c.includeFree), c.effective) << c.chosen;
    EXPECT_EQ(filterVpnSources(c.services, c.chosen, c.includeFree).size(), c.passing) << c.chosen;
  }
  // Two own services and the free entry make 3 under "all", although the filter above counts
  // services alone.
  const auto options = vpnSourceOptions(own, true);
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0].key, "all");
  EXPECT_EQ(options[0].count, 3) << "the services and the free entry";
  EXPECT_EQ(options[2].key, "free");
  EXPECT_EQ(options[2].count, 1);
  EXPECT_TRUE(vpnSourceOptions(own, false).empty()) << "one source: no chip";
  // The reported value keeps the kind of source and drops the organisation's id.
  EXPECT_EQ(vpnSourceSettingValue("company:org-7"), "company");

  // A company VPN without its company's name is named from the company data.
  const ActiveService unnamed = cardsService({{"id", "c9"},
                                              {"access", "corporate"},
                                              {"corporate_organization_id", "org-3"},
                                              {"corporate_company_name", ""}});
  // The callback is asked by service id and gives an empty name for others, while the option's key
  // still comes from the organisation's id.
  const auto labelled = vpnSourceOptions({all[0], unnamed}, false, {},
                                         [](const std::string& id) {
                                           return id == "c9" ? QStringLiteral("Initech") : QString();
                                         });
  ASSERT_EQ(labelled.size(), 3u);
  EXPECT_EQ(labelled[2].key, "company:org-3");
  EXPECT_EQ(labelled[2].label, "VPNs from Initech");

  // The labels follow the interface's language.
  Translations::instance().setLocale("de");
  const auto german = vpnSourceOptions({all[0], unnamed}, false, {},
                                       [](const std::string&) { return QStringLiteral("Initech"); });
  // Set back before the checks: the locale is shared by the whole process, and a failed ASSERT
  // leaves the test at once. The labels were made during the call and stay German.
  Translations::instance().setLocale("en");
  ASSERT_EQ(german.size(), 3u);
  EXPECT_EQ(german[0].label, "Alle VPNs");
  EXPECT_EQ(german[2].label, "VPNs von Initech");
}

TEST_F(HomeCards, PickingASourceFiltersOnlyTheList) {
  const auto all = cardsHomeServices();
  fetch(all);
  const std::string selected = selectedId();
  page->pickVpnSource(QStringLiteral("friends"));
  ASSERT_EQ(page->serviceGroups().size(), 1);
  EXPECT_EQ(page->serviceGroups()[0].toMap().value("key"), "vpn-subscription-friend:Mira");
  // The selected service is not among those shown, so the page says so in a line of its own
  // instead of selecting another.
  EXPECT_EQ(selectedId(), selected) << "the connection stays";
  EXPECT_EQ(page->selectedOutsideFilter(), "Selected VPN · outside this filter");
  bool reported = false;
  for (const auto& e : ::tolvan::testing::recordedActions())
    reported = reported || (e.name == "setting_changed" &&
                            e.properties.value("setting", "") == "vpn_source_filter" &&
                            e.properties.value("value", "") == "friends");
  EXPECT_TRUE(reported);
  signIn("owner-2");
  // Called by hand, since this test checks the page's reaction and not how the change reaches it.
  page->onAccountChanged();
  EXPECT_EQ(page->vpnSource(), "all") << "an account change resets the filter";
}

TEST_F(HomeCards, TheOwnersSpeedLimitShowsUnderAFriendsService) {
  // Limits are divided by 1000 for display: 20'000 gives 20 and 1'234 gives 1.234, with no
  // rounding. A direction without a limit is left out, and with neither the text is "Unlimited".
  const struct {
    std::optional<std::int64_t> down, up;
    QString text;
  } texts[] = {
      {20'000, 5'000, "↓ 20 · ↑ 5 Mbit/s"},
      {1'500, std::nullopt, "↓ 1.5 Mbit/s"},
      {std::nullopt, 1'234, "↑ 1.234 Mbit/s"},
      {std::nullopt, std::nullopt, "Unlimited"},
  };
  for (const auto& t : texts) EXPECT_EQ(services::speedLimitValueText(t.down, t.up), t.text);

  const auto all = cardsHomeServices();
  page->setServices(all);
  EXPECT_TRUE(page->speedLimitLine(QStringLiteral("205")).isEmpty()) << "limits not loaded yet";
  const nlohmann::json shares(
      testbed::Backend::homeAccount(std::time(nullptr))["answers"]["shares/incoming"]);
  // The shares are captured by value, so the handler does not depend on a local of the test.
  answer = [shares](const tolvan::testing::ServerRequest& r) {
    if (r.path != "/api/shares/incoming")
      return tolvan::testing::ServerReply::json(404, {{"status", "error"}});
    return tolvan::testing::ServerReply::json(
        200, {{"status", "success"}, {"data", {{"shares", shares}}}});
  };
  async::waitFor(services::IncomingSpeedLimits::instance().refresh());
  EXPECT_EQ(page->speedLimitLine(QStringLiteral("205")), "Owner's speed limit: ↓ 20 · ↑ 5 Mbit/s");
  EXPECT_TRUE(page->speedLimitLine(QStringLiteral("201")).isEmpty()) << "an own service";
  // The same service id with 0 as the first argument finds nothing, so the id alone is not enough
  // to look up a limit.
  EXPECT_EQ(services::IncomingSpeedLimits::instance().of(0, "205"), std::nullopt);
}

// Holds the renewal page open on a completer, so the account can change between its opening and
// its closing.
TEST_F(HomeCards, RenewingASuspendedServiceReloadsOnlyForTheSameAccount) {
  std::vector<RenewalPageArgs> opened;
  auto closed = async::Completer<>::create();
  QQmlEngine engine;
  QQuickItem host;
  QQmlEngine::setContextForObject(&host, engine.rootContext());
  NavigatorState* navigator = new NavigatorState(&host);  // the host owns it
  ServiceRenewalAction::navigator() = [navigator] { return navigator; };
  // This lambda is a coroutine and its captures stay in the stored opener, so the opener must not
  // be replaced while a page is open. It refers to `closed` as a variable, and each opening waits
  // on the completer found there at that time.
  ServiceRenewalAction::pageOpener() = [&](NavigatorState* on,
                                           RenewalPageArgs args) -> async::Task<> {
    EXPECT_EQ(on, navigator);
    opened.push_back(args);
    co_await *closed;
  };
  int loads = 0;
  page->readSuspendedServices =
      [&loads](services::ScopePtr,
               Check) -> async::Task<std::optional<std::vector<models::SuspendedService>>> {
    ++loads;
    co_return std::vector<models::SuspendedService>{
        models::SuspendedService::fromJson({{"id", "301"}, {"location_name", "Paris"}})};
  };
  // Loads the list first, because a renewal is looked up in it by id.
  async::waitFor(page->retrySuspendedServices());
  ASSERT_EQ(loads, 1);
  page->renewSuspendedService(QStringLiteral("301"));
  settle();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].asPage);
  EXPECT_EQ(opened[0].serviceId, QStringLiteral("301"));
  closed->complete();
  settle();
  EXPECT_EQ(loads, 2) << "the list reloads after the renewal closes";

  auto later = async::Completer<>::create();
  // The first completer is already done and would close the second page at once. A new one keeps
  // it open until the other account has signed in.
  closed = later;
  page->renewSuspendedService(QStringLiteral("301"));
  settle();
  signIn("owner-2");
  later->complete();
  settle();
  EXPECT_EQ(loads, 2) << "another account is shown: nothing reloads";
  page->renewSuspendedService(QStringLiteral("999"));
  settle();
  // The 2 are the two renewals of "301", so the second page did open even though its closing
  // reloaded nothing.
  EXPECT_EQ(opened.size(), 2u) << "an id that is not listed opens nothing";
}

}  // namespace
}  // namespace tolvan::app
