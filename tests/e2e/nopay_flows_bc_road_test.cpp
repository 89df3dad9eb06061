// Flows B and C of the no-payment test in the real program under Xvfb, in
// the bed of nopay_bed.h, each from a guest's tap on the home ring.
// Flow B: the quiz in place of the picking page while the picker measures
// three real servers (the node, a second sshd behind a delay line, and an
// address that never answers), the result screen with the measured plan,
// the quiz's answers in the connect, the tunnel, and flow B's ended page.
// Flow C: the picking page, then the test drive whose checks and custom
// checks reach the check sites through the tunnel, the gate at the end of
// the first segment, the sign-in that resumes the test for its second
// segment, and flow C's ended page. Each step is kept as a screenshot.
// Flow C's pages and sheets and the quiz's country sheet are also held to
// the layout check, each in a test whose clocks leave the check its time.

#include <QDir>
#include <QProcess>
#include <QRegularExpression>

#include "testbed/netns/delay_line.h"
#include "tests/e2e/trial_road_bed.h"
#include "tests/e2e/ui_layout_check.h"
#include "tests/e2e/ui_reach.h"
#include "tests/e2e/ui_road.h"

namespace tolvan::test {
namespace {

constexpr const char* kBcNodeSide = "203.0.113.201";  // the node's address toward the targets
constexpr const char* kBcSlowNode = "10.78.0.2";      // the far end of the delay line
constexpr const char* kBcSilent = "10.236.0.99";      // nobody there: the probe hears nothing
// Its greeting would come two round trips after the probe's dial, 4 s: past
// the picker's 2.5 s a try. Within a try, a loaded machine that holds the
// program's event loop while both greetings arrive times them alike, and the
// slow node could come first.
constexpr auto kBcSlowOneWay = std::chrono::milliseconds(1000);

class NopayFlowsRoad : public TrialRoadBed {
 protected:
  NopayFlowsRoad() : TrialRoadBed(TOLVAN_ARTEFACT_DIR "/nopay_bc") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeTrialRoadBed("bcr"));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(signOutSession());
    backend->patchAccount(
        {{"services", Json::array()},
         {"trial_offers",
          {{"default", {{"eligible", true}, {"price", "4.99"}, {"months", 1}, {"days", 7}}}}},
         {"nopay_price_hint",
          {{"route", "gateway"},
           {"currency", "USD"},
           {"one", "4.99"},
           {"pair", "7.99"},
           {"trial_days", 7},
           {"trial_available", true}}},
         {"nopay_need_key", false},
         {"nopay_audience", "guest"},
         {"nopay_minutes", 1},
         {"nopay_entries", nullptr},
         {"nopay_pick", nullptr},
         {"nopay_singles", Json::array({single("s-node", "de", kNode, sshd->port())})}});
  }
  void TearDown() override {
    slowSshd.reset();
    slowLine.reset();
    NopayBed::TearDown();
  }

  static Json single(const char* cid, const char* country, const std::string& host, int port) {
    static const std::map<std::string, std::pair<const char*, const char*>> places{
        {"de", {"Germany", "Frankfurt"}},
        {"nl", {"Netherlands", "Amsterdam"}},
        {"fr", {"France", "Paris"}}};
    const auto& [name, city] = places.at(country);
    return {{"cid", cid},         {"label", cid},         {"host", host},     {"port", port},
            {"country", country}, {"country_name", name}, {"city_name", city}};
  }

  void clickSettled(const char* name, int limitMs = 60000) {
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled(name, limitMs)));
  }
  // The item once its text holds `text` (or is it, when `exact`).
  std::optional<UiItem> waitText(const QString& name, const QString& text, bool exact,
                                 int limitMs = 60000) {
    std::optional<UiItem> item;
    const bool seen = QTest::qWaitFor(
        [&] {
          item = ui.find(name);
          return item && (exact ? item->text == text : item->text.contains(text));
        },
        limitMs);
    EXPECT_TRUE(seen) << name.toStdString() << " never read " << text.toStdString() << "; it reads "
                      << (item ? item->text.toStdString() : "nothing") << "\n"
                      << shown();
    return seen ? item : std::nullopt;
  }
  // The home stage `stage` from `from` in the output on.
  bool awaitStage(const std::string& stage, qsizetype from, int limitMs = 180000) {
    return readUntil(QByteArray::fromStdString("[NOPAY] home stage " + stage + " "), from, limitMs);
  }
  // The body of every request the backend logged to `path`, in order.
  std::vector<Json> bodiesTo(const std::string& path) const {
    std::vector<Json> out;
    for (const auto& e : backend->log())
      if (e.value("path", "") == "/api" + path && e.contains("body") && e["body"].is_string())
        out.push_back(Json::parse(e["body"].get<std::string>(), nullptr, false));
    return out;
  }
  // The program's output and the backend's trial calls, for a failure's message.
  std::string trace() {
    output += running.readAll();
    std::string calls;
    for (const auto& e : backend->log())
      if (e.value("path", "").find("nopay") != std::string::npos)
        calls += e.value("method", "") + " " + e.value("path", "") + "\n";
    return output.toStdString() + calls;
  }
  std::vector<std::string> trialPaths() const {
    std::vector<std::string> out;
    for (const auto& e : backend->log()) {
      const std::string path = e.value("path", "");
      if (path.starts_with("/api/nopay/") && path != "/api/nopay/status" &&
          path != "/api/nopay/heartbeat" && path != "/api/nopay/offer")
        out.push_back(path.substr(4));
    }
    return out;
  }
  // Whether the backend stored the screen event `screen` (such as "C3").
  bool screenStored(const std::string& screen) const {
    for (const Json& e : storedNamed("nopay_screen_shown"))
      if (e["props"].value("screen", "") == screen) return true;
    return false;
  }
  bool snackbarSince(const std::string& key, qsizetype from, int limitMs = 60000) {
    return readUntil(QByteArray::fromStdString("[SnackBar] nopay-snackbar-" + key), from, limitMs);
  }

  // A second test node behind the delay line, so that its greeting comes late.
  void makeSlowNode() {
    slowLine = std::make_unique<testbed::DelayLine>(
        *ns.host, *ns.peer, testbed::DelayLineOptions{.delay = kBcSlowOneWay});
    slowSshd = std::make_unique<ssh::test::NodeSshd>(
        device.PublicKey(), ssh::test::NodeSshdOptions{.program = ORVIX_NODE_PATH,
                                                       .ns = ns.peer.get(),
                                                       .listenAddress = kBcSlowNode,
                                                       .loginUser = deviceLogin()});
  }

  // The layout check and the keyboard's walk over `page` once it holds still.
  void laidOut(const QString& page, const std::string& shot) {
    ASSERT_TRUE(ui.waitSettled(page)) << shown();
    expectLaidOut(ui, TOLVAN_ARTEFACT_DIR "/nopay_bc", shot);
  }
  // Esc, from the control that has the focus, closes `page` and leaves `under`.
  void escapeCloses(const QString& page, const QString& under) {
    const std::optional<UiItem> focused = ui.focus();
    ASSERT_TRUE(focused) << "nothing has the focus on " << page.toStdString();
    ASSERT_TRUE(x.key("Escape"));
    ASSERT_TRUE(ui.waitGone(page, 30000))
        << "Esc kept " << page.toStdString() << " with the focus on " << focused->name.toStdString()
        << "; " << shown();
    EXPECT_TRUE(ui.waitFor(under, 30000)) << "Esc also closed " << under.toStdString();
  }
  // Tab gives a control of the page the focus, then Esc closes the page.
  void tabThenEscapeCloses(const QString& page, const QString& under) {
    ASSERT_TRUE(x.key("Tab"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui.focus().has_value(); }, 10000)) << shown();
    ASSERT_NO_FATAL_FAILURE(escapeCloses(page, under));
  }
  void expectFocusIn(const QString& field) { tolvan::test::expectFocusIn(ui, field); }
  // The gear of the trial's row on home, brought into view and pressed
  // until the test's server settings open.
  void openSettings() {
    const auto gear = [&]() -> std::optional<UiItem> {
      // Every row of the list has a gear of that name: the row is wheeled to.
      const auto row = wheelTo(ui, x, "nopay-trial-row", "homePage",
                               {.top = 60, .bottom = 715, .at = {200, 690}});
      if (!row) return std::nullopt;
      for (const UiItem& item : ui.items())
        if (item.name == "location-tile-trailing" && row->rect.contains(item.rect.center()) &&
            item.rect.top() > 60 && item.rect.bottom() < 715)
          return item;
      return std::nullopt;
    };
    (void)clickUntil(
        x, gear,
        [&] {
          return QTest::qWaitFor([&] { return ui.find("nopay-settings-page").has_value(); }, 5000);
        },
        5);
    ASSERT_TRUE(ui.waitSettled("nopay-settings-page")) << shown() << output.toStdString();
  }

  std::unique_ptr<testbed::DelayLine> slowLine;
  std::unique_ptr<ssh::test::NodeSshd> slowSshd;
};

// Flow B: no picking page, the quiz once the start is known, its result
// with the fastest server's real time, and its answers in the connect.
TEST_F(NopayFlowsRoad, FlowBAsksTheQuizWhileThePickerMeasuresAndConnectsByItsAnswers) {
  ASSERT_NO_FATAL_FAILURE(makeSlowNode());
  backend->patchAccount(
      {{"nopay_flow", "b"},
       {"nopay_allowed_s", 45},
       {"nopay_direct_country", {{"code", "ru"}, {"name", "Russia"}}},
       {"nopay_singles", Json::array({single("s-node", "de", kNode, sshd->port()),
                                      single("s-slow", "nl", kBcSlowNode, slowSshd->port()),
                                      single("s-silent", "fr", kBcSilent, sshd->port())})}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  const auto ring = ui.waitSettled("powerButton", 120000);
  screen.shot("b_guest_home");
  const qsizetype tapped = output.size();
  ASSERT_NO_FATAL_FAILURE(click(ring));

  ASSERT_TRUE(ui.waitFor("nopay-quiz-page", 60000)) << trace();
  EXPECT_FALSE(ui.find("nopay-picking-page"));
  ASSERT_TRUE(ui.waitSettled("nopay-q1-foreign")) << shown();
  ASSERT_NO_FATAL_FAILURE(expectLaidOut(ui, TOLVAN_ARTEFACT_DIR "/nopay_bc", "b_quiz_layout"));
  EXPECT_EQ(logged("/api/nopay/start"), 1u) << "the quiz waits for the start record";
  // Purpose, the direct country the start names, the network.
  const char* answers[] = {"nopay-q1-foreign", "nopay-q2-yes", "nopay-q3-mobile"};
  for (const char* answer : answers) {
    ASSERT_NO_FATAL_FAILURE(clickSettled(answer));
    screen.shot(std::string("b_quiz_") + answer);
  }
  if (ui.find("nopay-b5-skeleton")) screen.shot("b_result_measuring");
  // The plan's exit is the one node that answers in time.
  const auto name = waitText("nopay-b5-scheme-name", "Germany", false);
  ASSERT_TRUE(name);
  const auto ms = ui.waitFor("nopay-b5-scheme-ms");
  ASSERT_TRUE(ms);
  const QRegularExpressionMatch number = QRegularExpression(R"((\d+))").match(ms->text);
  // Its time shows as a number, which has no bound on a busy machine: the
  // name above is what tells the answer.
  ASSERT_TRUE(number.hasMatch()) << ms->text.toStdString();
  screen.shot("b_result_plan");
  output += running.readAll();
  EXPECT_FALSE(output.mid(tapped).contains("[NOPAY] home stage running"))
      << "the picker waits for the go";
  ASSERT_NO_FATAL_FAILURE(clickSettled("nopay-b5-go"));
  ASSERT_TRUE(awaitStage("running", tapped)) << output.mid(tapped).toStdString();
  QElapsedTimer sinceUp;
  sinceUp.start();

  const std::vector<Json> connects = bodiesTo("/nopay/connect");
  ASSERT_EQ(connects.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : connects[0].at("quiz").items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"purpose", "country_wanted", "ru_direct", "net",
                                            "entry", "skipped_at"}));
  EXPECT_EQ(connects[0]["quiz"].value("purpose", ""), "foreign_any");
  EXPECT_EQ(connects[0]["quiz"].value("ru_direct", ""), "yes");
  EXPECT_EQ(connects[0]["quiz"].value("net", ""), "mobile");
  EXPECT_EQ(connects[0].value("local_direct", false), true) << connects[0].dump();
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  screen.shot("b_running");

  // Flow B's own ended page, with the quiz's answers on it.
  ASSERT_TRUE(ui.waitFor("nopay-ended-b", 120000)) << output.toStdString();
  EXPECT_GE(sinceUp.elapsed(), 40000) << "ended before the test's time";
  ASSERT_TRUE(ui.waitSettled("nopay-ended-quiz"));
  screen.shot("b_ended");
  expectLaidOut(ui, TOLVAN_ARTEFACT_DIR "/nopay_bc", "b_ended_layout");
  // Connected to the planned single without a pair wanted: no connect snackbar.
  output += running.readAll();
  EXPECT_FALSE(output.mid(tapped).contains("[SnackBar] nopay-snackbar-")) << output.toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !targetReachable(); }, 30000));
  // Esc leaves the ended page as its "later" does.
  ASSERT_TRUE(x.key("Escape"));
  EXPECT_TRUE(ui.waitGone("nopay-ended-b")) << "Esc kept the ended page; " << shown();
  EXPECT_FALSE(output.contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

// Flow C: the test drive's checks through the tunnel, custom checks, the
// gate, the sign-in that grants the second segment, and the ended page.
TEST_F(NopayFlowsRoad, FlowCDrivesChecksThroughTheTunnelAndASignInResumesTheSecondSegment) {
  // The video site answers 503 (a single test still passes with one such).
  deploymentExtra["nopay_check_targets"]["video"] = checkSite(2, "/down");
  ASSERT_NO_FATAL_FAILURE(writeDeployment());
  backend->patchAccount(
      {{"nopay_flow", "c"},
       {"nopay_allowed_s", 60},
       {"nopay_extend_s", 40},
       // The bonus is no kept node: its end is shown.
       {"nopay_extend_status", {{"bonus_granted", true}, {"session_no", 2}, {"kept", false}}},
       // The second segment's connect comes with a fresh key.
       {"nopay_node_provision",
        {{"authorized_keys", sshd->dir() + "/authorized_keys"},
         {"passwd", sshd->accountsPath()},
         {"home", sshd->dir()}}}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(ringToRunning("", "c_picking"));
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));

  // The test drive after the connect; a guest in the first segment's last minute sees the strip.
  ASSERT_TRUE(ui.waitFor("nopay-c3", 60000)) << output.toStdString();
  EXPECT_TRUE(ui.waitFor("nopay-c4-strip", 30000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return screenStored("C3"); }, 120000))
      << "no C3 at the backend";
  for (const char* mark : {"nopay-c3-check-foreign-mark-ok", "nopay-c3-check-video-mark-failed",
                           "nopay-c3-check-social-mark-ok"})
    EXPECT_TRUE(ui.waitFor(mark, 60000)) << mark;
  screen.shot("c_drive_stage1");
  std::vector<std::string> peers = peersSince(0);
  ASSERT_FALSE(peers.empty());
  for (const auto& line : peers) EXPECT_EQ(peerOf(line), kBcNodeSide) << line;
  EXPECT_TRUE(std::any_of(peers.begin(), peers.end(), [](const std::string& l) {
    return l.starts_with(std::string(kCheckSites[2]) + " ") && l.ends_with(" /down");
  }));

  // Custom checks: a host with a path and no scheme goes over https and is listed by host.
  ASSERT_NO_FATAL_FAILURE(clickSettled("nopay-c3-custom"));
  ASSERT_TRUE(ui.waitSettled("nopay-custom-check"));
  // `reached`: whether a site hears the check.
  const auto checkOne = [&](const std::string& address, const char* host, const char* text,
                            bool reached = true) {
    const std::size_t seen = peersSince(0).size();
    ASSERT_NO_FATAL_FAILURE(clickSettled("nopay-custom-field"));
    ASSERT_TRUE(x.key("ctrl+a"));
    ASSERT_TRUE(x.type(QString::fromStdString(address)));
    ASSERT_NO_FATAL_FAILURE(clickSettled("nopay-custom-go"));
    ASSERT_TRUE(waitText("nopay-custom-result-0-label", host, true));
    EXPECT_TRUE(ui.find("nopay-custom-result-0-text")->text.startsWith(text))
        << ui.find("nopay-custom-result-0-text")->text.toStdString();
    const std::vector<std::string> got = peersSince(seen);
    ASSERT_EQ(got.size(), reached ? 1u : 0u);
    if (!reached) return;
    EXPECT_EQ(peerOf(got[0]), kBcNodeSide) << got[0];
    EXPECT_TRUE(got[0].ends_with(address.substr(address.find('/')))) << got[0];
  };
  ASSERT_NO_FATAL_FAILURE(
      checkOne(std::string(kCheckSites[3]) + "/status", kCheckSites[3], "opens"));
  ASSERT_NO_FATAL_FAILURE(
      checkOne(std::string(kCheckSites[4]) + "/down", kCheckSites[4], "does not open"));
  // Nobody answers there.
  ASSERT_NO_FATAL_FAILURE(checkOne("203.0.113.99/", "203.0.113.99", "does not open", false));
  screen.shot("c_custom_results");
  ASSERT_TRUE(x.key("Escape"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !ui.find("nopay-custom-check"); }, 30000));

  // The first segment runs out: the guest meets the gate, whose e-mail leads to sign-up.
  ASSERT_TRUE(ui.waitFor("nopay-c5", 120000)) << output.toStdString();
  screen.shot("c_gate");
  ASSERT_TRUE(ui.waitSettled("nopay-gate-email")) << shown();
  ASSERT_NO_FATAL_FAILURE(expectLaidOut(ui, TOLVAN_ARTEFACT_DIR "/nopay_bc", "c_gate_layout"));
  backend->clearLog();
  ASSERT_NO_FATAL_FAILURE(clickSettled("nopay-gate-email"));
  ASSERT_NO_FATAL_FAILURE(clickSettled("signupLogin"));
  ASSERT_NO_FATAL_FAILURE(clickSettled("loginEmail"));
  ASSERT_TRUE(x.type("user@example.test"));
  ASSERT_NO_FATAL_FAILURE(clickSettled("loginPassword"));
  ASSERT_TRUE(x.type("testbed-pass"));
  screen.shot("c_sign_in");
  const qsizetype tapped = output.size();
  ASSERT_TRUE(x.key("Return"));

  // Signed in: the second segment is granted and the tunnel comes back.
  ASSERT_TRUE(snackbarSince("c6_snack", tapped, 120000)) << trace() << sshd->log();
  EXPECT_EQ(trialPaths(), (std::vector<std::string>{"/nopay/end-seen", "/nopay/extend",
                                                    "/nopay/connect", "/nopay/confirm"}));
  ASSERT_TRUE(ui.waitFor("nopay-c3", 60000));
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  screen.shot("c_drive_stage2");

  // At the second segment's end a signed-in user gets flow C's ended page.
  const bool ended = ui.waitFor("nopay-ended-c", 120000).has_value();
  if (!ended) screen.shot("c_not_ended");
  ASSERT_TRUE(ended) << trace();
  screen.shot("c_ended");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !targetReachable(); }, 30000));
  EXPECT_FALSE(output.contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

// Flow C's pages and sheets, each held to the layout check, walked by the
// keyboard and closed by Esc, on a test whose clocks leave them the time:
// a messenger site that never answers holds the pick's checks, and so the
// picking page, for their long timeout; the test itself runs for 15 minutes
// until the server brings its end near, and no second segment follows it.
TEST_F(NopayFlowsRoad, FlowCsPagesAndSheetsWalkByTheKeyboardAndCloseByEscape) {
  deploymentExtra["nopay_check_targets"]["messenger"] = "https://203.0.113.99/";
  ASSERT_NO_FATAL_FAILURE(writeDeployment());
  backend->patchAccount(
      {{"nopay_flow", "c"},
       {"nopay_allowed_s", 900},
       {"nopay_minutes", 15},
       {"nopay_bonus_available", false},
       // The settings page shows each of its cards.
       {"nopay_direct_country", {{"code", "ru"}, {"name", "Russia"}}},
       {"nopay_pair_switch",
        {{"country", "ru"}, {"entry_country", "ru"}, {"entry_country_name", "Russia"}, {"home", true}}},
       {"nopay_ipv6", {{"available", true}, {"enabled", false}}},
       {"nopay_pick", {{"budget_s", 400}, {"single_budget_s", 300}, {"check_timeout_ms", 45000}}}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton", 120000)));

  // The pick holds in its checks: the picking page, then Esc minimizes it.
  ASSERT_TRUE(ui.waitFor("nopay-pick-badge-text", 90000)) << shown() << trace();
  ASSERT_NO_FATAL_FAILURE(laidOut("nopay-picking-page", "c_picking_layout"));
  ASSERT_TRUE(ui.find("nopay-pick-badge-text")) << "the pick ended during the check";
  ASSERT_NO_FATAL_FAILURE(tabThenEscapeCloses("nopay-picking-page", "powerButton"));

  // The test drive once the tunnel is up, and its custom-check sheet, whose
  // field has the keyboard as it opens.
  ASSERT_TRUE(ui.waitFor("nopay-c3", 240000)) << trace();
  ASSERT_TRUE(ui.waitFor("nopay-c3-check-foreign-mark-ok", 60000)) << shown();
  ASSERT_NO_FATAL_FAILURE(laidOut("nopay-c3", "c_drive_layout"));
  ASSERT_NO_FATAL_FAILURE(clickSettled("nopay-c3-custom"));
  ASSERT_TRUE(ui.waitSettled("nopay-custom-check")) << shown();
  ASSERT_NO_FATAL_FAILURE(expectFocusIn("nopay-custom-field"));
  ASSERT_NO_FATAL_FAILURE(laidOut("nopay-custom-check", "c_custom_layout"));
  ASSERT_NO_FATAL_FAILURE(expectInWindowAtTheSmallest("nopay-custom-go"));
  ASSERT_NO_FATAL_FAILURE(clickSettled("nopay-custom-field"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("nopay-custom-check", "nopay-c3"));
  ASSERT_NO_FATAL_FAILURE(tabThenEscapeCloses("nopay-c3", "powerButton"));

  // The test's server settings from the gear of its row on home.
  ASSERT_NO_FATAL_FAILURE(openSettings());
  ASSERT_NO_FATAL_FAILURE(laidOut("nopay-settings-page", "c_settings_layout"));
  ASSERT_NO_FATAL_FAILURE(tabThenEscapeCloses("nopay-settings-page", "powerButton"));

  // The end, brought near by the server: flow C's ended page.
  ASSERT_EQ(backend->call("POST", "/_testbed/nopay/expiry", {{"in_s", 5}}).value("moved", 0), 1)
      << trials().dump();
  ASSERT_TRUE(ui.waitFor("nopay-ended-c", 240000)) << shown() << trace();
  ASSERT_NO_FATAL_FAILURE(laidOut("nopay-ended-c", "c_ended_layout"));
  ASSERT_NO_FATAL_FAILURE(tabThenEscapeCloses("nopay-ended-c", "powerButton"));
  EXPECT_FALSE(output.contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

// The quiz's country sheet as a user opens it, from the quiz's country
// answer: laid out, its search has the keyboard once clicked, and Esc from
// it leaves the quiz.
TEST_F(NopayFlowsRoad, TheQuizsCountrySheetOpensFromItsAnswerAndEscapeLeavesTheQuiz) {
  backend->patchAccount({{"nopay_flow", "b"}, {"nopay_allowed_s", 900}, {"nopay_minutes", 15}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton", 120000)));
  ASSERT_TRUE(ui.waitFor("nopay-quiz-page", 60000)) << trace();
  ASSERT_NO_FATAL_FAILURE(clickSettled("nopay-q1-country"));
  ASSERT_TRUE(ui.waitFor("nopay-quiz-countries", 30000)) << shown();
  ASSERT_TRUE(ui.waitFor("nopay-quiz-country-DE", 60000)) << "the test's exit is listed; " << shown();
  ASSERT_TRUE(ui.waitGone("nopay-quiz-countries-loading", 30000));
  ASSERT_NO_FATAL_FAILURE(laidOut("nopay-quiz-countries", "b_country_sheet_layout"));
  ASSERT_NO_FATAL_FAILURE(expectInWindowAtTheSmallest("nopay-quiz-country-choose"));
  ASSERT_NO_FATAL_FAILURE(clickSettled("nopay-quiz-country-search"));
  ASSERT_NO_FATAL_FAILURE(expectFocusIn("nopay-quiz-country-search"));
  ASSERT_TRUE(x.type("Germ"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        std::size_t rows = 0;
        for (const UiItem& item : ui.items())
          if (item.name.startsWith("nopay-quiz-country-") && item.name.size() == 21) ++rows;
        return rows == 1 && ui.find("nopay-quiz-country-DE");
      },
      30000))
      << "the search leaves only Germany; " << shown();
  screen.shot("b_country_search");
  ASSERT_NO_FATAL_FAILURE(escapeCloses("nopay-quiz-countries", "nopay-q1-country"));
  EXPECT_TRUE(ui.find("nopay-quiz-page")) << shown();
  EXPECT_FALSE(output.contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

}  // namespace
}  // namespace tolvan::test
