// The no-payment test in the real program under Xvfb, in the bed of
// nopay_bed.h: an account signed in without a service sees the trial's
// welcome, whose action starts the test; the pick confirms the test node,
// curl reaches the target through the trial's tunnel, the ring turns it off
// and on, a killed program restores it, and at the deadline the test ends
// by itself. A guest who signs up mid-test keeps it; one who signs in to an
// account with a VPN of its own, or signs up to one that already sees the
// test's location, is told why it stops. The program's
// "[NOPAY] home stage" lines say what the home page
// follows; each stage is kept as a screenshot. A guest's press on the ring
// runs the same test through flow A's pages.

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <algorithm>

#include "tests/e2e/trial_road_bed.h"
#include "tests/e2e/ui_layout_check.h"

namespace tolvan::test {
namespace {

const Json kGatewayHint{{"route", "gateway"}, {"currency", "USD"}, {"one", "4.99"},
                        {"pair", "7.99"},     {"trial_days", 7},   {"trial_available", true}};

// A VPN of the bed's own user.
const Json kOwnVpn{{"id", "101"},
                   {"location", "Frankfurt"},
                   {"flag", "de"},
                   {"label", "Service 101"},
                   {"service_tier", "personal"},
                   {"configuration_version", "v1-101"},
                   {"protocols", Json::array()}};

// A signed-in home is up once its services are loaded.
constexpr const char* kSignedInHome = "[Services] completed";

class TrialRoad : public TrialRoadBed {
 protected:
  TrialRoad() : TrialRoadBed(TOLVAN_ARTEFACT_DIR "/trial_road") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeTrialRoadBed("trd"));
    if (IsSkipped()) return;
    const Json singles = Json::array({{{"cid", "s-node"},
                                       {"label", "node"},
                                       {"host", kNode},
                                       {"port", sshd->port()},
                                       {"country", "de"},
                                       {"country_name", "Germany"},
                                       {"city_name", "Frankfurt"}}});
    backend->patchAccount(
        {{"services", Json::array()},
         {"trial_offers",
          {{"default", {{"eligible", true}, {"price", "4.99"}, {"months", 1}, {"days", 7}}}}},
         {"nopay_need_key", false},
         {"nopay_audience", "signed_in_no_service"},
         {"nopay_price_hint", kGatewayHint},
         {"nopay_minutes", 1},
         {"nopay_allowed_s", 60},
         {"nopay_singles", singles},
         {"nopay_entries", nullptr},
         {"nopay_pick", nullptr}});
    before = machineState();
  }

  // Waits for the home page to follow `stage` (with the ring's `look`) from
  // `from` in the output on; gives where that line starts.
  qsizetype expectStage(const std::string& stage, const std::string& look, qsizetype from,
                        int limitMs = 120000) {
    const QByteArray line =
        QByteArray::fromStdString("[NOPAY] home stage " + stage + " look " + look + "\n");
    EXPECT_TRUE(readUntil(line, from, limitMs))
        << line.toStdString() << output.mid(from).toStdString() << program.bridgeLog()
        << sshd->nodeLog();
    return output.indexOf(line, from);
  }
  // The trial's status as the program's next request would find it.
  Json statusOf(const std::string& id) const {
    const Json t = trials()[id];
    auto got = backend->request("GET", "/nopay/status", nullptr,
                                {{"X-Nopay-Trial", id + ":" + t.value("secret", "")}});
    return got.body["data"]["status"];
  }

  // From the welcome's action to a running test whose tunnel carries curl;
  // gives the trial's id.
  std::string startTheTest(const std::string& shots) {
    const auto action = ui.waitSettled("nopay-banner-action", 120000);
    EXPECT_TRUE(action) << shown() << output.toStdString();
    if (!action) return {};
    screen.shot(shots + "_welcome_offer");
    const qsizetype tapped = output.size();
    click(action);
    EXPECT_GE(expectStage("picking", "connecting", tapped, 60000), 0);
    screen.shot(shots + "_picking");
    if (expectStage("running", "connected", tapped, 180000) < 0) return {};
    sinceUp.start();
    // A test of one minute is in its last minute at once: the sheet says so over the ring.
    const auto later = ui.waitSettled("nopay-last-later", 60000);
    EXPECT_TRUE(later) << shown() << output.toStdString();
    if (!later) return {};
    screen.shot(shots + "_last_minute");
    click(later);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !ui.find("nopay-last-minute"); }, 30000));
    screen.shot(shots + "_running");
    // Home with the test's card, held to the layout check (also at the
    // lowest window, where the card must still stand above the sheet).
    expectLaidOut(ui, TOLVAN_ARTEFACT_DIR "/trial_road", shots + "_running_layout");
    fetchThroughTheTunnel(output);
    const Json all = trials();
    EXPECT_EQ(all.size(), 1u) << all.dump();
    if (all.size() != 1) return {};
    const std::string id = all.begin().key();
    EXPECT_EQ(all[id]["status"].value("state", ""), "active") << all.dump();
    EXPECT_FALSE(all[id]["confirm"].is_null()) << all.dump();
    return id;
  }
  // Waits for the test's end at its deadline: the stage leaves the active
  // ones, the target is out of reach and the computer is as it was.
  void expectTheEnd(const std::string& id, qsizetype from, const std::string& shots) {
    ASSERT_TRUE(readUntil("[NOPAY] home stage ", from, 120000)) << output.mid(from).toStdString();
    const qsizetype at = output.indexOf("[NOPAY] home stage ", from);
    const QByteArray line = output.mid(at, output.indexOf('\n', at) - at);
    EXPECT_FALSE(line.contains("running") || line.contains("vpnOff") || line.contains("picking"))
        << output.mid(from).toStdString();
    EXPECT_GE(sinceUp.elapsed(), 55000) << "ended before the test's minute";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !targetReachable(); }, 30000));
    screen.shot(shots + "_ended");
    const Json ended = statusOf(id);
    EXPECT_EQ(ended.value("state", ""), "ended") << ended.dump();
    EXPECT_EQ(ended.value("end_reason", ""), "expired") << ended.dump();
    EXPECT_TRUE(ended.value("bonus_available", false)) << ended.dump();
    // Unseen until the program says the end was seen.
    std::size_t seen = 0;
    for (const auto& e : backend->log())
      if (e.value("path", "").ends_with("/nopay/end-seen")) ++seen;
    EXPECT_EQ(ended.value("ended_unseen", false), seen == 0) << ended.dump();
    EXPECT_EQ(ended["carryover"]["locations"][0].value("group_id", ""), "7") << ended.dump();
    EXPECT_TRUE(QTest::qWaitFor([&] { return machineState() == before; }, 30000))
        << machineState() << "\n---\n"
        << before;
    EXPECT_FALSE(output.contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
  }

  // The seconds left that the trial card's title counts ("<lead>: mm:ss
  // left"), once it reads `lead`; -1 when it never does.
  int cardSecondsLeft(const QString& lead, int limitMs = 60000) {
    static const QRegularExpression clock(QStringLiteral("(\\d+):(\\d\\d)"));
    int seconds = -1;
    const bool read = QTest::qWaitFor(
        [&] {
          const auto title = ui.find("nopay-trial-card-title");
          if (!title || !title->text.startsWith(lead)) return false;
          const auto m = clock.match(title->text);
          if (!m.hasMatch()) return false;
          seconds = m.captured(1).toInt() * 60 + m.captured(2).toInt();
          return true;
        },
        limitMs);
    const auto title = ui.find("nopay-trial-card-title");
    EXPECT_TRUE(read) << "the card never read " << lead.toStdString() << "; it reads "
                      << (title ? title->text.toStdString() : "nothing") << "\n"
                      << shown() << output.toStdString();
    return read ? seconds : -1;
  }

  std::string before;
  QElapsedTimer sinceUp;
};

TEST_F(TrialRoad, TheWelcomeStartsATestWhoseTunnelTheRingTurnsOffAndOnUntilItsDeadline) {
  ASSERT_NO_FATAL_FAILURE(startAtHome(kSignedInHome));
  const std::string id = startTheTest("ring");
  ASSERT_FALSE(id.empty());
  // After the first frame the engine was built once.
  EXPECT_EQ(output.count("[NOPAY] trial engine built"), 1) << output.toStdString();

  qsizetype from = output.size();
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton")));
  // The test's tunnel goes off only once the user confirms; the question
  // says what follows: the tunnel goes off and the test's time runs on.
  const auto confirm = ui.waitSettled("nopay-stop-vpn-confirm");
  const auto question = ui.find("nopay-dialog-text");
  ASSERT_TRUE(question) << shown();
  EXPECT_FALSE(question->text.contains("lost")) << question->text.toStdString();
  EXPECT_TRUE(question->text.contains("keeps running")) << question->text.toStdString();
  screen.shot("ring_stop_question");
  ASSERT_NO_FATAL_FAILURE(click(confirm));
  ASSERT_GE(expectStage("vpnOff", "idle", from, 60000), 0);
  EXPECT_FALSE(targetReachable());
  EXPECT_EQ(statusOf(id).value("state", ""), "active") << "the test runs on with its tunnel off";
  screen.shot("ring_tunnel_off");
  from = output.size();
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton")));
  ASSERT_GE(expectStage("running", "connected", from, 60000), 0);
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  screen.shot("ring_tunnel_on");

  // The deadline ends the tunnel by itself.
  ASSERT_NO_FATAL_FAILURE(expectTheEnd(id, output.size(), "ring"));
}

// A guest's press on the home ring runs the test of flow A: the picking
// page, the running tunnel, the last-minute sheet once at 60 s or less, and
// the ended page at the deadline.
TEST_F(TrialRoad, AGuestsRingTapRunsTheTestToItsEndedPage) {
  ASSERT_NO_FATAL_FAILURE(signOutSession());
  // 90 s: the 120 s warning comes at once and must open nothing, the 60 s one half a minute in.
  backend->patchAccount({{"nopay_audience", "guest"}, {"nopay_allowed_s", 90}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  // Every control of the guest's home has a name, the free test's row too.
  ASSERT_TRUE(ui.waitSettled("nopay-start-row-title", 120000)) << shown();
  const auto names = ui.accessibleWalk(true);
  ASSERT_TRUE(names) << "the probe never walked the window";
  EXPECT_TRUE(names->unnamed.isEmpty()) << names->unnamed.join("\n").toStdString();
  ASSERT_NO_FATAL_FAILURE(ringToRunning("guest_home", "guest_picking"));
  sinceUp.start();
  EXPECT_FALSE(output.mid(ringTapped).contains("power_button_guest"));
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  screen.shot("guest_running");
  const Json all = trials();
  ASSERT_EQ(all.size(), 1u) << all.dump();
  const std::string id = all.begin().key();

  EXPECT_FALSE(ui.find("nopay-last-minute")) << "nothing at more than 60 s";
  const auto later = ui.waitSettled("nopay-last-later", 90000);
  ASSERT_TRUE(later) << shown() << output.toStdString();
  EXPECT_GE(sinceUp.elapsed(), 25000) << "the sheet opened before the last minute";
  screen.shot("guest_last_minute");
  ASSERT_NO_FATAL_FAILURE(click(later));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ui.find("nopay-last-minute"); }, 30000));

  ASSERT_TRUE(ui.waitFor("nopay-ended-page", 120000)) << shown() << output.toStdString();
  EXPECT_GE(sinceUp.elapsed(), 85000) << "ended before the test's time";
  EXPECT_FALSE(ui.find("nopay-last-minute")) << "the sheet opened once";
  screen.shot("guest_ended");
  EXPECT_EQ(statusOf(id).value("state", ""), "ended");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !targetReachable(); }, 30000));
  EXPECT_FALSE(output.contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

// The backend does not answer as the program starts, while the network
// does (the egress trace beside it answers): the guest's card says the
// test's service cannot be reached, not that there is no internet.
TEST_F(TrialRoad, ABackendSilentAtStartIsNotCalledNoInternet) {
  ASSERT_NO_FATAL_FAILURE(signOutSession());
  const std::string traceAddress = "10.236.0.61";
  TraceService trace;
  const fs::path traceDir = www.parent_path() / "trace";
  fs::create_directories(traceDir);
  ASSERT_NO_FATAL_FAILURE(
      trace.start(*ns.peer, "tva1", traceDir, ns.host->etcFolder(), {traceAddress}));
  deploymentExtra["check_trace_addresses"] = Json::array({traceAddress});
  ASSERT_NO_FATAL_FAILURE(writeDeployment());
  backend.reset();
  ASSERT_NO_FATAL_FAILURE(startAtHome("[NOPAY] home stage "));
  std::optional<UiItem> title;
  const auto titleReads = [&](const QString& text) {
    return QTest::qWaitFor(
        [&] {
          title = ui.find("nopay-trial-card-title");
          return title && title->text == text;
        },
        30000);
  };
  EXPECT_TRUE(titleReads("The test service can't be reached"))
      << (title ? title->text.toStdString() : shown()) << output.toStdString();
  // Still so once the connection check has answered.
  EXPECT_TRUE(readUntil("[NOPAY] network check online\n", 0, 30000)) << output.toStdString();
  EXPECT_TRUE(titleReads("The test service can't be reached"))
      << (title ? title->text.toStdString() : shown());
  EXPECT_FALSE(output.contains("[NOPAY] home stage offline")) << output.toStdString();
  screen.shotWhenStill("backend_silent");
  trace.stop();
}

// A guest who signs up while the test runs keeps the rest of it: the same
// trial, still running at the backend, its time left on the card (now
// worded for a signed-in user), its tunnel carrying traffic, and no ended page.
TEST_F(TrialRoad, AGuestWhoSignsUpMidTestKeepsTheRestOfIt) {
  ASSERT_NO_FATAL_FAILURE(signOutSession());
  // The bed's own user has a VPN; the account the guest makes has none.
  backend->patchAccount({{"services", Json::array({kOwnVpn})},
                         {"nopay_audience", "guest"},
                         {"nopay_minutes", 30},
                         {"nopay_allowed_s", 1800}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(ringToRunning("signup_home"));
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  const Json all = trials();
  ASSERT_EQ(all.size(), 1u) << all.dump();
  const std::string id = all.begin().key();
  const int leftBefore = cardSecondsLeft("Free test");
  ASSERT_GT(leftBefore, 1700) << shown();
  QElapsedTimer signingUp;
  signingUp.start();

  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("guestSignUp", 60000)));
  ASSERT_TRUE(ui.waitSettled("signupPage", 60000)) << shown();
  for (const auto& [field, text] :
       {std::pair{"signupEmail", "new.user@example.test"},
        std::pair{"signupPassword", "fresh-pass-1"}, std::pair{"signupConfirm", "fresh-pass-1"}}) {
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled(field)));
    ASSERT_TRUE(x.type(text));
  }
  screen.shot("signup_form");
  const qsizetype signedUp = output.size();
  ASSERT_TRUE(x.key("Return"));

  // Home again, signed in: the card counts on from where it was.
  const int leftAfter = cardSecondsLeft("Your test", 120000);
  screen.shot("signup_signed_in");
  EXPECT_FALSE(ui.find("signupPage")) << shown();
  EXPECT_FALSE(ui.find("nopay-ended-page")) << shown();
  const int spent = int(signingUp.elapsed() / 1000);
  EXPECT_GE(leftAfter, leftBefore - spent - 5) << "the test lost time at the sign-up";
  EXPECT_LE(leftAfter, leftBefore) << "the test gained time at the sign-up";
  const QByteArray since = output.mid(signedUp);
  EXPECT_FALSE(since.contains("[NOPAY] home stage ") &&
               !since.contains("[NOPAY] home stage running look connected"))
      << since.toStdString();
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  EXPECT_EQ(trials().size(), 1u) << "no second trial";
  const Json st = statusOf(id);
  EXPECT_EQ(st.value("state", ""), "active") << st.dump();
  for (const auto& e : backend->log())
    EXPECT_FALSE(e.value("path", "").ends_with("/nopay/stop")) << "the test was stopped";
  expectLaidOut(ui, TOLVAN_ARTEFACT_DIR "/trial_road", "signup_signed_in_layout");
}

// A guest whose new account already sees the test's location (an account
// made by sign-up that shares the seed's VPNs): the card offers no keep of
// a location the account has; the test stops, and the window says why.
TEST_F(TrialRoad, AGuestWhoSignsUpToAnAccountThatHasTheLocationIsOfferedNoKeep) {
  ASSERT_NO_FATAL_FAILURE(signOutSession());
  backend->patchAccount({{"services", Json::array({kOwnVpn})},
                         {"new_accounts_share_services", true},
                         {"nopay_audience", "guest"},
                         {"nopay_minutes", 30},
                         {"nopay_allowed_s", 1800}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(ringToRunning());
  const std::string id = trials().begin().key();

  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("guestSignUp", 60000)));
  ASSERT_TRUE(ui.waitSettled("signupPage", 60000)) << shown();
  for (const auto& [field, text] :
       {std::pair{"signupEmail", "sharing.user@example.test"},
        std::pair{"signupPassword", "fresh-pass-1"}, std::pair{"signupConfirm", "fresh-pass-1"}}) {
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled(field)));
    ASSERT_TRUE(x.type(text));
  }
  ASSERT_TRUE(x.key("Return"));
  // Until the card goes, it never sells the location the list now holds.
  bool keepBesideOwn = false;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const std::vector<UiItem> items = ui.items();
        // A tile of the account's list, not the test's own row.
        const auto testRow = ui.find("nopay-signed-in-rows");
        const bool own = std::any_of(items.begin(), items.end(), [&](const UiItem& item) {
          return item.name == "location-tile-title" &&
                 !(testRow && testRow->rect.contains(item.rect.center()));
        });
        const auto action = std::find_if(items.begin(), items.end(), [](const UiItem& item) {
          return item.name == "nopay-trial-card-action";
        });
        if (own && action != items.end() && action->text.contains("Keep")) keepBesideOwn = true;
        return !ui.find("nopay-trial-card-title") && !ui.find("signupPage");
      },
      120000))
      << shown() << output.toStdString();
  EXPECT_FALSE(keepBesideOwn) << "the card offered to keep a location the account has";
  ASSERT_NO_FATAL_FAILURE(expectSnackbarSaying("VPN of its own"));
  EXPECT_EQ(statusOf(id).value("state", ""), "ended");
  EXPECT_FALSE(ui.find("nopay-ended-page")) << shown();
  screen.shot("signup_shared_vpn_home");
}

// A guest who signs in mid-test to an account with a VPN of its own: the
// test stops, and the window says why in words, with no ended page that
// counts a test which never ran out.
TEST_F(TrialRoad, AGuestWhoSignsInToAnAccountWithAVpnIsToldWhyTheTestStops) {
  ASSERT_NO_FATAL_FAILURE(signOutSession());
  backend->patchAccount({{"services", Json::array({kOwnVpn})},
                         {"nopay_audience", "guest"},
                         {"nopay_minutes", 30},
                         {"nopay_allowed_s", 1800}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(ringToRunning());
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  const std::string id = trials().begin().key();

  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("guestLogin", 60000)));
  for (const auto& [field, text] :
       {std::pair{"loginEmail", "user@example.test"}, std::pair{"loginPassword", "testbed-pass"}}) {
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled(field)));
    ASSERT_TRUE(x.type(text));
  }
  const qsizetype signedIn = output.size();
  ASSERT_TRUE(x.key("Return"));

  const QByteArray said = "[SnackBar] nopay-snackbar-own_vpn: ";
  ASSERT_TRUE(readUntil(said, signedIn, 120000)) << shown() << output.toStdString();
  ASSERT_TRUE(readUntil("\n", output.indexOf(said, signedIn), 10000));
  const qsizetype text = output.indexOf(said, signedIn) + said.size();
  EXPECT_TRUE(output.mid(text, output.indexOf('\n', text) - text).contains("VPN of its own"))
      << output.mid(text).toStdString();
  // Shown in the window, not only logged.
  ASSERT_NO_FATAL_FAILURE(expectSnackbarSaying("VPN of its own"));
  screen.shot("signin_own_vpn");
  // Home leaves the test: its card goes, and no ended page comes.
  ASSERT_TRUE(ui.waitGone("nopay-trial-card-title")) << shown();
  EXPECT_FALSE(ui.find("nopay-ended-page")) << shown();
  EXPECT_EQ(statusOf(id).value("state", ""), "ended");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !targetReachable(); }, 30000));
  ASSERT_TRUE(ui.waitSettled("homePage")) << shown();
  screen.shot("signin_own_vpn_home");
  EXPECT_FALSE(ui.find("nopay-ended-page")) << shown();
}

TEST_F(TrialRoad, AKilledProgramComesBackToTheSameTestWhichStillEnds) {
  ASSERT_NO_FATAL_FAILURE(startAtHome(kSignedInHome));
  const std::string id = startTheTest("restart");
  ASSERT_FALSE(id.empty());

  // The profile that was up when the program died is spent, so the
  // restored test counts down with its tunnel off.
  running.kill();
  ASSERT_TRUE(running.waitForFinished(30000));
  ASSERT_NO_FATAL_FAILURE(startAtHome(kSignedInHome));
  ASSERT_GE(expectStage("vpnOff", "idle", 0, 60000), 0);
  screen.shot("restart_restored");
  EXPECT_FALSE(targetReachable());
  EXPECT_EQ(trials().size(), 1u) << "no second trial";
  EXPECT_EQ(statusOf(id).value("state", ""), "active");
  EXPECT_FALSE(ui.find("nopay-banner-action")) << "no second offer while the test runs";

  ASSERT_NO_FATAL_FAILURE(expectTheEnd(id, output.size(), "restart"));
}

}  // namespace
}  // namespace tolvan::test
