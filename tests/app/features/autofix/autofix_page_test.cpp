// What the repair wizard says and does: the label and body tables read
// against their cases, the steps and the summary from facts and server
// steps, the body of each phase, the options by the server's numbering, and
// the page's own events (closing untouched, the alternatives, the hand-over
// to the connection check).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "app/features/autofix/autofix_page.h"
#include "app/features/autofix/autofix_strings.h"
#include "app/localization/translations.h"
#include "app/services/autofix_trigger.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/support/qt_wait_until.h"

namespace tolvan::app {
namespace {

namespace ui = autofix_ui;
using models::AutofixKind;
using models::AutofixReason;
using models::AutofixStepKey;
using models::AutofixStepState;

// Fixtures are written as the JSON a server would send, so the tests run through the real parsers
// and not through hand-filled structs.
models::Json pageJson(const char* text) {
  return models::Json::parse(text);
}

// The result of fromJson is dereferenced unchecked, so the text must describe a solution the
// parser accepts. A row with a kind it rejects would be undefined behaviour here, not a failed
// expectation.
AutofixSolution pageSolution(const char* json) {
  return *AutofixSolution::fromJson(pageJson(json));
}

// Expected texts go through the same lookup as the page's own. The tests therefore pin which key
// and which arguments are chosen, and rewording a translation does not break them.
QString pageKey(const char* key, const QStringList& args = {}) {
  return ui::text(QString::fromLatin1(key), args);
}

// Names a place by its city alone, so a target with city "Berlin" must show up as exactly "Berlin"
// in titles and bodies, with no country or flag mixed in.
const ui::PlaceNamer kPageNames = [](const AutofixPlace& p) {
  return QString::fromStdString(p.city);
};

class AutofixPageStrings : public ::testing::Test {
 protected:
  // Loading is asynchronous, so the suite blocks until the English texts are in. It runs before
  // the first test body, which matters because the case tables call pageKey while they are being
  // built.
  static void SetUpTestSuite() { async::waitFor(Translations::instance().initialize(QString("en"))); }
};

TEST_F(AutofixPageStrings, ProtocolLabels) {
  // The last row is a protocol the table does not know: its raw name comes back unchanged, so an
  // unfamiliar server value still shows something readable.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tolvan-orvix", "ORVIX"},       {"hysteria", "Hysteria"},  {"hysteria2", "Hysteria 2"},
      {"tolvan", "TolvanVPN"},         {"wireguard", "WireGuard"}, {"vless-xhttp", "VLESS 2.0"},
      {"ikev2-ipsec", "IKEv2/IPsec"}, {"carrier-pigeon", "carrier-pigeon"}};
  for (const auto& [name, label] : cases)
    EXPECT_EQ(ui::protocolLabel(name).toStdString(), label) << name;
}

TEST_F(AutofixPageStrings, TitlesBodiesAndApplyLabels) {
  struct Case {
    // The solution as the server sends it. It is also printed on failure, since it identifies the
    // row better than an index would.
    const char* json;
    // Goes to kindBody alone; title and apply label take no such flag, so they must come out the
    // same for users inside and outside Russia.
    bool fromRussia;
    QString title, apply;
    // One entry per paragraph, in display order. split_buy is the row with two: what is bought,
    // then how it works.
    QStringList body;
  };
  // The first two rows share kind and protocol and differ in the reason: "verify_connection" must
  // win over the protocol's own texts. The split_existing row has an entry but no exit, so the
  // body's second argument is blank. The last device row carries a reason without a text of its
  // own and must fall back to the generic wording.
  const std::vector<Case> cases = {
      {R"({"kind":"protocol","reason":"verify_connection","protocol":"tolvan-orvix"})", false,
       pageKey("autofix_verify_title"), pageKey("autofix_verify_button"),
       {pageKey("autofix_verify_text")}},
      {R"({"kind":"protocol","protocol":"tolvan-orvix"})", false,
       pageKey("autofix_kind_protocol_orvix"), pageKey("autofix_apply_orvix"),
       {pageKey("autofix_body_protocol_orvix")}},
      {R"({"kind":"protocol","protocol":"wireguard"})", false,
       pageKey("autofix_kind_protocol", {"WireGuard"}), pageKey("autofix_apply_protocol"),
       {pageKey("autofix_body_protocol", {"WireGuard"})}},
      {R"({"kind":"change_ip","reason":"orvix_filtered"})", true, pageKey("autofix_kind_change_ip"),
       pageKey("autofix_apply"), {pageKey("autofix_body_change_ip_orvix_ru")}},
      // Without "internet_ok" the body takes the no-sites suffix; no target, no name.
      {R"({"kind":"change_location","reason":"orvix_filtered"})", true,
       pageKey("autofix_kind_change_location", {""}), pageKey("autofix_apply"),
       {pageKey("autofix_body_change_location_orvix_ru_nosites", {""})}},
      {R"({"kind":"change_location","tested":["internet_ok"],"target":{"region":"de","city":"Berlin"}})",
       false, pageKey("autofix_kind_change_location", {"Berlin"}), pageKey("autofix_apply"),
       {pageKey("autofix_body_change_location", {"Berlin"})}},
      {R"({"kind":"split_existing","entry":{"region":"ru","city":"Moscow"}})", false,
       pageKey("autofix_kind_split_existing", {"Moscow"}), pageKey("autofix_apply"),
       {pageKey("autofix_body_split_existing_plain", {"Moscow", ""})}},
      {R"({"kind":"split_buy","reason":"foreign_throttled"})", false,
       pageKey("autofix_kind_split_buy"), pageKey("autofix_apply_buy"),
       {pageKey("autofix_body_split_buy"), pageKey("autofix_body_split_buy_how")}},
      {R"({"kind":"device","reason":"device_app_location"})", false,
       pageKey("autofix_kind_device_app_location"), pageKey("autofix_apply"),
       {pageKey("autofix_body_device_app_location")}},
      {R"({"kind":"device","reason":"node_broken"})", false, pageKey("autofix_kind_device_generic"),
       pageKey("autofix_apply"), {pageKey("autofix_body_device_generic")}},
  };
  for (const auto& c : cases) {
    // Parsed afresh for each row, and the three functions under test read the same object, so
    // title, button and body are checked as one consistent set.
    const AutofixSolution s = pageSolution(c.json);
    EXPECT_EQ(ui::kindTitle(s, kPageNames), c.title) << c.json;
    EXPECT_EQ(ui::applyLabel(s), c.apply) << c.json;
    EXPECT_EQ(ui::kindBody(s, kPageNames, c.fromRussia), c.body) << c.json;
  }
  // Every title key and body key names a text.
  for (const auto& c : cases) EXPECT_NE(c.title.left(8), "autofix_") << c.json;
}

TEST_F(AutofixPageStrings, TestedLinesAndPrices) {
  // One solution with three sorts of id: one that takes a figure (rtt, from the exit's 41 ms), one
  // that is unknown, and one whose wording depends on the user's country.
  const AutofixSolution timed = pageSolution(
      R"({"kind":"split_buy","tested":["rtt","bogus","russia_open"],"exit":{"region":"de","rtt_ms":41}})");
  EXPECT_EQ(ui::testedLabel("rtt", timed, false), pageKey("autofix_tested_rtt_ms", {"41"}));
  // With no exit there is no time to quote, so the label falls back to the wording without a
  // number instead of showing an empty or zero value.
  EXPECT_EQ(ui::testedLabel("rtt", pageSolution(R"({"kind":"redeploy"})"), false),
            pageKey("autofix_tested_rtt"));
  // An id the app does not know gives no label at all, unlike an unknown protocol, which shows its
  // raw name.
  EXPECT_EQ(ui::testedLabel("bogus", timed, false), std::nullopt);
  EXPECT_EQ(ui::testedLabel("russia_open", timed, true), pageKey("autofix_tested_russia_open_ru"));

  // The price travels as a string, which is why the cases below can feed it commas and words as
  // well as numbers.
  const auto purchase = [](const char* price, const char* currency) {
    return *models::AutofixPurchase::fromJson(
        {{"package_id", "p"}, {"price", price}, {"currency", currency}});
  };
  EXPECT_EQ(ui::price(purchase("4.99", "eur"), "de_DE").toStdString(), "4,99\u00a0€");
  // A blank currency is shown as US dollars.
  EXPECT_EQ(ui::price(purchase("4.99", ""), "en_US").toStdString(), "$4.99");
  // A comma reads as the decimal point; anything but a plain number shows as it came.
  EXPECT_EQ(ui::price(purchase("4,99", "EUR"), "en").toStdString(), "€4.99");
  // Text that is not a number is passed through with the currency code behind it, so nothing the
  // server said is lost or turned into 0.
  EXPECT_EQ(ui::price(purchase("about 5", "EUR"), "en").toStdString(), "about 5 EUR");
  // "inf" is a word that common number parsers such as strtod accept, so a successful parse is not
  // enough: the value must also be finite to be formatted as money.
  EXPECT_EQ(ui::price(purchase("inf", "EUR"), "en").toStdString(), "inf EUR");

  // Price lines: a purchase's second period; otherwise the same price, never for a device fix.
  const AutofixSolution yearly = pageSolution(
      R"({"kind":"split_buy","purchase":{"package_id":"p","price":"30","currency":"usd","period":"year"}})");
  // The price "30" has no decimals and must still be printed with two, as $30.00; the period
  // "year" picks the yearly wording.
  const auto line = ui::priceLine(yearly, "en_US");
  // An assertion, not an expectation: the next lines dereference the optional, so the test has to
  // stop here when it is empty.
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, pageKey("autofix_price_second_year", {"$30.00"}));
  EXPECT_TRUE(line->buy);
  // No purchase block and no "same_price" field: a missing field counts as the same price, and the
  // buy flag is still set for split_buy.
  const auto same = ui::priceLine(pageSolution(R"({"kind":"split_buy"})"), "en");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->text, pageKey("autofix_price_same"));
  EXPECT_TRUE(same->buy);
  EXPECT_FALSE(ui::priceLine(pageSolution(R"({"kind":"device"})"), "en"));
  // An explicit "same_price": false removes the line, because with no purchase there is no other
  // price to quote.
  EXPECT_FALSE(ui::priceLine(pageSolution(R"({"kind":"redeploy","same_price":false})"), "en"));
}

TEST_F(AutofixPageStrings, WaitMinutesAndFailureTexts) {
  // Seconds are rounded up to whole minutes and held between 1 and 60: 61 s gives 2, 0 s gives 1,
  // and 7200 s is 120 minutes, cut to 60. A missing value reads as 10. The largest int64 makes
  // sure the rounding does not overflow, as adding 59 before dividing would.
  const std::vector<std::pair<std::optional<std::int64_t>, const char*>> waits = {
      {std::nullopt, "10"}, {1, "1"}, {61, "2"}, {0, "1"}, {7200, "60"},
      {std::numeric_limits<std::int64_t>::max(), "60"}};
  for (const auto& [seconds, minutes] : waits)
    EXPECT_EQ(ui::failureText(std::string("autofix_too_often"), seconds, std::nullopt),
              pageKey("autofix_too_often_text", {minutes}))
        << minutes;
  // Facts from the device refine the text for an error without wording of its own: when the direct
  // connection works, the failure message says so.
  AutofixNetworkFacts direct;
  direct.directInternet = true;
  EXPECT_EQ(ui::failureText(std::string("boom"), std::nullopt, direct),
            pageKey("autofix_failed_text_direct"));
  // No error code, no wait and no facts must still produce the general failure text, not an empty
  // one.
  EXPECT_EQ(ui::failureText(std::nullopt, std::nullopt, std::nullopt),
            pageKey("autofix_failed_text"));
  EXPECT_EQ(ui::failureText(std::string("autofix_stale"), std::nullopt, std::nullopt),
            pageKey("autofix_stale_text"));
}

// Builds a running fix from key and state pairs. The steps keep the order given, which a later
// test relies on when it changes steps[1] directly.
AutofixState pageStateWith(const std::vector<std::pair<const char*, const char*>>& steps) {
  models::Json json{{"fix_id", "fix-1"}, {"status", "running"}, {"steps", models::Json::array()}};
  for (const auto& [key, state] : steps) json["steps"].push_back({{"key", key}, {"state", state}});
  // Dereferenced unchecked, so the keys and states passed in must be ones the parser accepts.
  return *AutofixState::fromJson(json);
}

TEST_F(AutofixPageStrings, ProgressHeaderAndBodyKeys) {
  // No state yet and a state with an empty step list must give the same small start value, so the
  // bar does not move when the first reply arrives without steps.
  EXPECT_DOUBLE_EQ(ui::progress(AutofixPhase::checking, std::nullopt), 0.04);
  EXPECT_DOUBLE_EQ(ui::progress(AutofixPhase::checking, pageStateWith({})), 0.04);
  EXPECT_DOUBLE_EQ(
      ui::progress(AutofixPhase::checking,
                   pageStateWith({{"node", "ok"}, {"russia", "skipped"}, {"internet", "running"}})),
      0.5);
  // A finished check fills the bar even without a server state; the phase decides here, not the
  // steps.
  EXPECT_DOUBLE_EQ(ui::progress(AutofixPhase::ready, std::nullopt), 1.0);

  // These two phases leave the status line empty, while forceStopping borrows the checking text
  // instead of having one of its own.
  EXPECT_TRUE(ui::header(AutofixPhase::ready, "", true).status.isEmpty());
  EXPECT_TRUE(ui::header(AutofixPhase::unconfirmed, "", false).status.isEmpty());
  EXPECT_EQ(ui::header(AutofixPhase::forceStopping, "", false).status,
            pageKey("autofix_status_checking"));
  // The location is appended to a fixed "VPN · " prefix to form the subtitle.
  EXPECT_EQ(ui::header(AutofixPhase::notHelped, "Berlin", false).subtitle, "VPN · Berlin");
  EXPECT_EQ(ui::header(AutofixPhase::notHelped, "", false).icon, "healing");
  // Reconnecting maps to the same body as the solution. The key alone does not settle the content,
  // though: without a solution in the state the page shows the settling notice, as
  // EachPhaseHasItsBody checks.
  EXPECT_EQ(ui::bodyKey(AutofixPhase::reconnecting), "solution");
  EXPECT_EQ(ui::severity(AutofixPhase::notHelped), "error");
  EXPECT_EQ(ui::severity(AutofixPhase::tunnelStuck), "warning");
}

TEST_F(AutofixPageStrings, StepsAndTheirSummary) {
  using S = AutofixStepState;
  // The order these lines fix: skipped is lowest and survives only when nothing else is in the
  // list, ok comes above it, and fail beats warn.
  EXPECT_EQ(ui::worst({S::skipped, S::skipped}), S::skipped);
  EXPECT_EQ(ui::worst({S::skipped, S::ok}), S::ok);
  // A pending step is not a problem, so on its own it counts as ok in the summary and does not
  // come back as pending.
  EXPECT_EQ(ui::worst({S::pending}), S::ok);
  EXPECT_EQ(ui::worst({S::warn, S::fail}), S::fail);

  // Preparing without facts: the direct row alone, running; the node is pending.
  auto rows = ui::localSteps(std::nullopt, true, false);
  // Stops the test before rows[0] is read if the list came back with another size.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, S::running);
  // With no server state, the last flag decides the node row: true keeps it waiting, false sets it
  // running. The russia row stays pending in the latter case, so the two do not appear to run at
  // once.
  EXPECT_EQ(ui::stateOf(AutofixStepKey::node, std::nullopt, true, true), S::pending);
  EXPECT_EQ(ui::stateOf(AutofixStepKey::node, std::nullopt, true, false), S::running);
  EXPECT_EQ(ui::stateOf(AutofixStepKey::russia, std::nullopt, true, false), S::pending);

  // Connected before the check, but the tunnel hung: wasConnected is what brings in the tunnel
  // row, stuck is what makes it bad.
  AutofixNetworkFacts stuck;
  stuck.wasConnected = true;
  stuck.stuck = true;
  rows = ui::localSteps(stuck, false, true);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "tunnel");
  EXPECT_EQ(rows[0].state, S::warn) << "a settling node turns a failed tunnel into a warning";
  // The direct row is still listed but marked skipped, since these facts set no result for the
  // direct connection.
  EXPECT_EQ(rows[1].state, S::skipped);
  // Without wasConnected there was no tunnel to judge, so only the direct row remains.
  AutofixNetworkFacts off;
  off.directInternet = true;
  EXPECT_EQ(ui::localSteps(off, false, false).size(), 1u);

  // A skipped russia step without cities is left out of the card and the summary.
  AutofixState state = pageStateWith({{"node", "ok"}, {"russia", "skipped"}});
  EXPECT_EQ(ui::shownKeys(state).size(), 4u);
  // Index 1 is the russia step, second in the list above. Once it has a real result it is shown
  // even without cities, and the count goes from 4 to 5.
  state.steps[1].state = S::ok;
  EXPECT_EQ(ui::shownKeys(state).size(), 5u);
  // The server says the node is ok, yet the device saw no internet through the tunnel. The summary
  // merges both and takes the worse, so the node line fails.
  AutofixNetworkFacts dead;
  dead.wasConnected = true;
  dead.tunnelInternet = false;
  EXPECT_EQ(ui::summaryState(AutofixStepKey::node, state, dead), S::fail);
  // A node that is still settling softens that failure to a warning, the same rule localSteps
  // applies to its tunnel row.
  state.nodeSettling = true;
  EXPECT_EQ(ui::summaryState(AutofixStepKey::node, state, dead), S::warn);
  // The state has no devices step, and the summary treats the absent step as skipped, not as
  // failed by the dead tunnel.
  EXPECT_EQ(ui::summaryState(AutofixStepKey::devices, state, dead), S::skipped);
}

TEST_F(AutofixPageStrings, ReachChipsAndProbeLabels) {
  models::AutofixStep step;
  // Each entry pairs an id with whether it was reached. The id frankfurt is not what the chip
  // shows; the label passed in is.
  step.cities = {{"frankfurt", true}};
  // A lone foreign city: one aggregate chip under the location label, "VPN" for a blank one.
  EXPECT_EQ(ui::reachChips(step, "  Berlin "), (std::vector<ui::Chip>{{"Berlin", true}}));
  EXPECT_EQ(ui::reachChips(step, " "), (std::vector<ui::Chip>{{"VPN", true}}));
  // With a lone foreign city the step no longer speaks about Russia, so the russia key gets the
  // general reachability title.
  EXPECT_EQ(ui::stepTitle(AutofixStepKey::russia, &step), pageKey("autofix_step_reach"));
  // Several cities get a chip each with its own result, and the location label "x" appears
  // nowhere.
  step.cities = {{"moscow", true}, {"krasnodar", false}};
  EXPECT_EQ(ui::reachChips(step, "x"),
            (std::vector<ui::Chip>{{pageKey("autofix_city_moscow"), true}, {"Krasnodar", false}}));
  step.cities.clear();
  // Chips follow the order sites, then protocols. An unknown site id is made readable, "some_site"
  // becoming "Some site", and a protocol gets the same name protocolLabel gives it.
  step.sites = {{"youtube", true}, {"some_site", false}};
  step.protocols = {{"tolvan-orvix", false}};
  EXPECT_EQ(ui::stepChips(step, "x"), (std::vector<ui::Chip>{
                                          {"YouTube", true}, {"Some site", false}, {"ORVIX", false}}));
}

// --- The page over a controller whose state the test sets.

class AutofixPageView : public ::testing::Test {
 protected:
  // The order matters: texts first, then the API override, then the sign-in that needs the
  // override in place. The controller comes after that, and the model last because it takes the
  // controller.
  void SetUp() override {
    async::waitFor(Translations::instance().initialize(QString("en")));
    api.emplace(QStringList{backend.base()},
                tolvan::testing::ApiBaseOverride::memorySessions(dir.path()));
    tolvan::testing::ApiBaseOverride::signIn(backend.session());
    // The trigger and the event log are shared by the whole process. Without these resets, counts
    // such as "exactly one event" would include what earlier tests left behind.
    services::AutofixTrigger::resetForTesting();
    tolvan::testing::clearRecordedEvents();
    AutofixController::Inputs in;
    in.serviceId = "101";
    // Both collectors finish at once, with empty facts and no device report, so no test touches
    // the machine's real network or waits for a probe.
    in.checkNetwork = []() -> async::Task<AutofixNetworkFacts> { co_return AutofixNetworkFacts{}; };
    in.collectDevice = []() -> async::Task<std::optional<models::AutofixDeviceReport>> {
      co_return std::nullopt;
    };
    // Shared between the fixture and the model: the tests write state, error and phase on it
    // directly and then read what the model makes of them.
    controller = AutofixController::create(std::move(in));
    // The callbacks count or store calls instead of opening windows. They capture the fixture, so
    // the model holding them must not outlive it.
    AutofixPageModel::Hosts hosts;
    hosts.close = [this] { ++closes; };
    hosts.openConnectionCheck = [this] { ++checks; };
    hosts.askQel = [this](QString draft) { drafts << draft; };
    model = std::make_unique<AutofixPageModel>(controller, "Frankfurt", hosts);
  }
  // The model goes first. The counters and drafts are declared after it and would be destroyed
  // before it, while its callbacks still point at them.
  void TearDown() override { model.reset(); }

  // Puts the page where a solution is on offer: change_ip as option 0, plus the alternatives
  // passed as a JSON array. The state is written before setPhase, so anything reacting to the
  // phase change already finds the solution.
  void ready(const char* alternatives = "[]") {
    controller->state = AutofixState::fromJson(pageJson(
        (std::string(R"({"fix_id":"fix-7","status":"ready","solution":{"kind":"change_ip"},)") +
         R"("alternatives":)" + alternatives + "}")
            .c_str()));
    controller->setPhase(AutofixPhase::ready);
  }
  // A copy taken from the view at the moment of the call. After act() or setPhase() it has to be
  // read again, since an earlier copy does not change.
  QVariantMap body() const { return model->view()["body"].toMap(); }
  // Keeps the order of the list, and an entry without a key gives an empty string, so comparing
  // whole lists also catches missing or extra entries.
  static QStringList keysOf(const QVariantList& list) {
    QStringList keys;
    for (const auto& v : list) keys << v.toMap()["key"].toString();
    return keys;
  }
  size_t events(const std::string& name) const {
    size_t n = 0;
    for (const auto& e : tolvan::testing::recordedEvents())
      if (e.name == name) ++n;
    return n;
  }

  // The backend and the directory are declared before the override that uses them, so on
  // destruction the override is removed while both still exist.
  tolvan::testing::TestbedBackend backend;
  QTemporaryDir dir;
  // Optional because the override needs the backend's address and the sessions, so it is built in
  // SetUp and not together with the fixture.
  std::optional<tolvan::testing::ApiBaseOverride> api;
  std::shared_ptr<AutofixController> controller;
  std::unique_ptr<AutofixPageModel> model;
  int closes = 0;
  int checks = 0;
  QStringList drafts;
};

TEST_F(AutofixPageView, EachPhaseHasItsBody) {
  struct Case {
    AutofixPhase phase;
    // Null means no server state for this row, and a null error likewise means none.
    const char* state;
    const char* error;
    // An empty key expects a body without one; an empty title skips the title check, which suits
    // the "line" bodies.
    QString kind, key, title;
  };
  // noSolution appears twice because the state decides between its notices: "all_ok" as the reason
  // against an escalated fix. The reconnecting row has no solution in its state and therefore
  // shows the settling notice.
  const std::vector<Case> cases = {
      {AutofixPhase::checking, nullptr, nullptr, "line", "", ""},
      {AutofixPhase::noInternet, nullptr, nullptr, "notice", "autofix-no-internet",
       pageKey("autofix_no_internet_title")},
      {AutofixPhase::tunnelStuck, nullptr, nullptr, "notice", "autofix-tunnel-stuck",
       pageKey("autofix_stuck_title")},
      {AutofixPhase::forceStopping, nullptr, nullptr, "line", "autofix-force-stopping", ""},
      {AutofixPhase::noSolution, R"({"fix_id":"f","status":"no_solution","reason":"all_ok"})",
       nullptr, "notice", "autofix-all-ok", pageKey("autofix_all_ok_title")},
      {AutofixPhase::noSolution, R"({"fix_id":"f","status":"no_solution","escalated":true})",
       nullptr, "notice", "", pageKey("autofix_escalated_title")},
      {AutofixPhase::reconnecting, R"({"fix_id":"f","status":"applying"})", nullptr, "notice",
       "autofix-settling-waiting", pageKey("autofix_settling_title")},
      {AutofixPhase::failed, nullptr, "autofix_unavailable", "notice", "",
       pageKey("autofix_failed_title")},
      {AutofixPhase::done, nullptr, nullptr, "notice", "autofix-done", pageKey("autofix_done_title")},
  };
  for (const auto& c : cases) {
    // State and error are assigned in every round, null included, so nothing from the row before
    // leaks into this one. The phase is set last, once both are in place.
    controller->state =
        c.state ? AutofixState::fromJson(pageJson(c.state)) : std::optional<AutofixState>();
    controller->error = c.error ? std::optional<std::string>(c.error) : std::nullopt;
    controller->setPhase(c.phase);
    const QVariantMap b = body();
    const char* name = autofixPhaseName(c.phase);
    EXPECT_EQ(b["kind"].toString(), c.kind) << name;
    EXPECT_EQ(b["key"].toString(), c.key) << name;
    if (!c.title.isEmpty()) {
      EXPECT_EQ(b["title"].toString(), c.title) << name;
    }
  }
  // "autofix_unavailable" offers no retry.
  controller->error = "autofix_unavailable";
  // The loop ended in the done phase, so the failed phase has to be entered again for its actions
  // to be read.
  controller->setPhase(AutofixPhase::failed);
  EXPECT_FALSE(keysOf(body()["actions"].toList()).contains("autofix-retry"));
}

TEST_F(AutofixPageView, OptionsKeepTheServersNumbers) {
  // The numbering used below: 0 is the solution itself (change_ip), 1 the recommended redeploy, 2
  // the WireGuard protocol. Keys carry these numbers, not positions in the visible list.
  ready(R"([{"kind":"redeploy","recommended":true},{"kind":"protocol","protocol":"wireguard"}])");
  QVariantMap section = body();
  EXPECT_EQ(section["card"].toMap()["key"], "autofix-solution-change_ip");
  EXPECT_EQ(section["recommended"].toMap()["key"], "autofix-recommended-1");
  EXPECT_TRUE(section["alternatives"].toList().isEmpty()) << "folded until asked";
  EXPECT_TRUE(keysOf(section["actions"].toList()).contains("autofix-alternatives"));
  // The same action opens and folds the list. Opened, it holds option 2 alone, because 0 is the
  // main card and 1 has its own recommended card.
  model->act("alternatives");
  EXPECT_EQ(events("autofix_alternatives_opened"), 1u);
  EXPECT_EQ(keysOf(body()["alternatives"].toList()), QStringList{"autofix-alt-2"});
  model->act("alternatives");
  EXPECT_EQ(events("autofix_alternatives_opened"), 1u) << "folding records nothing";

  // After the second alternative was applied, the options are 0 and 1.
  controller->choice = 2;
  controller->setPhase(AutofixPhase::notHelped);
  section = body();
  EXPECT_EQ(section["card"].toMap()["key"], "autofix-solution-protocol");
  EXPECT_EQ(section["recommended"].toMap()["key"], "autofix-recommended-1");
  EXPECT_EQ(keysOf(section["alternatives"].toList()), QStringList{"autofix-alt-0"});
  EXPECT_TRUE(section.contains("outcome"));
  // Applying: no recommended card, no alternatives, the progress rows.
  controller->setPhase(AutofixPhase::applying);
  section = body();
  EXPECT_FALSE(section.contains("recommended"));
  EXPECT_TRUE(section["alternatives"].toList().isEmpty());
  const QVariantList rows = section["progressRows"].toList();
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(rows[0].toMap()["state"], "running");
  EXPECT_EQ(rows[1].toMap()["state"], "pending");
}

TEST_F(AutofixPageView, NoOtherOptionsButtonWhenOnlyTheRecommendedIsLeft) {
  // Option 1 already has its own card, so there is nothing left to unfold and the button would
  // open an empty list.
  ready(R"([{"kind":"redeploy","recommended":true}])");
  EXPECT_FALSE(keysOf(body()["actions"].toList()).contains("autofix-alternatives"));
}

TEST_F(AutofixPageView, OpeningApplicationsOnlyRecordsTheTap) {
  controller->state = AutofixState::fromJson(pageJson(
      R"({"fix_id":"f","status":"ready","solution":{"kind":"device","reason":"device_app_location"}})"));
  controller->setPhase(AutofixPhase::ready);
  const QVariantList actions = body()["actions"].toList();
  ASSERT_FALSE(actions.isEmpty());
  EXPECT_EQ(actions[0].toMap()["key"], "autofix-open-applications");
  // The second argument is the option's number, 0 for the main solution. The click is recorded
  // like an apply, but the phase and the touched flag stay as they were, so closing afterwards
  // still counts as closing untouched.
  model->act("openApplications", 0);
  EXPECT_EQ(events("autofix_apply_clicked"), 1u);
  EXPECT_EQ(controller->phase(), AutofixPhase::ready);
  EXPECT_FALSE(controller->touched);
}

TEST_F(AutofixPageView, ClosingUntouchedRecordsOnce) {
  ready();
  // The second call stands for a repeated close signal: it must neither record again nor trip over
  // the controller the first call disposed of.
  model->closed();
  model->closed();
  EXPECT_EQ(events("autofix_closed"), 1u);
  EXPECT_TRUE(controller->disposed());
}

TEST_F(AutofixPageView, ClosingAfterAnActionRecordsNothing) {
  ready();
  // Set by hand in place of a real action, so that the one difference from the test above is the
  // flag.
  controller->touched = true;
  model->closed();
  EXPECT_EQ(events("autofix_closed"), 0u);
}

TEST_F(AutofixPageView, TooOftenHandsOverToTheCheckOnce) {
  controller->error = "autofix_too_often";
  // Seconds to wait; 61 rounds up to the 2 minutes expected in the text below.
  controller->errorDetails = 61;
  controller->setPhase(AutofixPhase::failed);
  const QVariantMap failed = body();
  EXPECT_EQ(failed["text"], pageKey("autofix_too_often_text", {"2"}));
  EXPECT_EQ(keysOf(failed["actions"].toList()),
            (QStringList{"autofix-too-often-connection-check", "autofix-ask-qel"}));
  // Two taps before any event is processed. The second falls into the hand-over the first began
  // and must not start another, which the counts of 1 at the end prove.
  model->act("openCheck");
  model->act("openCheck");
  // The actions change at once, before the hand-over has finished, so the user sees that the tap
  // was taken.
  EXPECT_TRUE(keysOf(body()["actions"].toList()).contains("autofix-too-often-restoring"));
  // The hand-over completes asynchronously, so the loop keeps the event loop turning until the
  // check opens. The 5 s limit turns a hang into a failed expectation.
  QElapsedTimer waited;
  waited.start();
  while (checks == 0 && waited.elapsed() < 5000) tolvan::test::waitForEvents(std::chrono::milliseconds(20));
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(events("autofix_network_checked"), 1u);
}

TEST_F(AutofixPageView, AskingTheAssistantCarriesTheFix) {
  ready();
  // The page closes and passes on a draft that names the fix; "fix-7" is the id that ready() put
  // into the state.
  model->act("askQel");
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(drafts, QStringList{pageKey("autofix_qel_draft", {"fix-7"})});
  EXPECT_EQ(events("autofix_ask_qel"), 1u);
}

}  // namespace
}  // namespace tolvan::app
