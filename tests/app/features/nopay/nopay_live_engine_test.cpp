// The live trial engine against the testbed backend's trial API: the home
// view through offer, picking, running, tunnel off and on, the end and its
// seen mark; the start's refusals; keeping a test with nothing stored; the
// composition root's single build. The pick is scripted (connect and confirm
// for real), the tunnel is in memory. Plus the end notices' pure rules.

#include "app/features/nopay/settings/nopay_location_source.h"
#include "tests/app/features/nopay/nopay_engine_bed.h"

namespace tolvan::nopay {
// Readable failures.
void PrintTo(const NopayQuizCountry& c, std::ostream* os) {
  *os << c.code.toStdString() << " " << c.name.toStdString() << " ["
      << c.cities.join(", ").toStdString() << "]";
}

namespace {

// The bed's fixture, constants and the fakes it names.
using namespace bed;

TEST_F(Engine, TheOfferStartsATestThatRunsGoesOffComesBackAndEnds) {
  async::waitFor(engine->refresh(true));
  EXPECT_EQ(stage(), NopayHomeStage::offer);
  EXPECT_EQ(engine->view().minutes, 1);
  ASSERT_TRUE(engine->view().prices);

  pickGate = async::Completer<>::create();
  auto starting = engine->start("att-1", false);
  ASSERT_TRUE(spinUntil([&] { return picks == 1; }));
  EXPECT_EQ(stage(), NopayHomeStage::picking);
  EXPECT_EQ(engine->view().tunnelLook, NopayTunnelLook::connecting);
  // One test at a time.
  EXPECT_EQ(async::waitFor(engine->start("att-2", false)).kind, NopayStartResultKind::busy);
  pickGate->complete();
  pickGate.reset();
  const NopayStartResult result = async::waitFor(std::move(starting));
  ASSERT_EQ(result.kind, NopayStartResultKind::connected);
  EXPECT_FALSE(result.pair);
  EXPECT_EQ(stage(), NopayHomeStage::running);
  EXPECT_EQ(engine->view().tunnelLook, NopayTunnelLook::connected);
  EXPECT_TRUE(engine->ticking());
  ASSERT_TRUE(engine->view().secondsLeft);
  EXPECT_LE(*engine->view().secondsLeft, 60);

  // Off pauses the bridge's trial; the test goes on without its tunnel.
  async::waitFor(engine->turnOff());
  EXPECT_EQ(native.pauses, 1);
  EXPECT_EQ(stage(), NopayHomeStage::vpnOff);
  EXPECT_EQ(engine->view().tunnelLook, NopayTunnelLook::idle);
  const std::size_t deadlines = native.deadlines.size();
  EXPECT_TRUE(async::waitFor(engine->turnOn()));
  EXPECT_TRUE(native.active);
  EXPECT_GT(native.deadlines.size(), deadlines);
  EXPECT_EQ(stage(), NopayHomeStage::running);

  // At the deadline the test ends and its end shows, once per session.
  for (int s = 0; s < 80 && controller->state().phase != NopayPhase::ended; ++s) advance(1s);
  ASSERT_EQ(controller->state().phase, NopayPhase::ended);
  ASSERT_TRUE(spinUntil([&] { return !engine->ticking(); }));
  ASSERT_TRUE(engine->view().end);
  EXPECT_EQ(engine->view().end->reason, "expired");
  async::waitFor(engine->endSeen());
  EXPECT_FALSE(engine->view().end);
}

// A running test whose tunnel redials its node shows so, not "connected",
// and shows connected again once the bridge says it carries; the test runs
// on meanwhile. A bridge that no longer runs the tunnel (its own end,
// a pause) is no redial.
TEST_F(Engine, ARunningTestsTunnelThatRedialsItsNodeShowsReconnectingUntilItCarries) {
  async::waitFor(engine->refresh(true));
  ASSERT_EQ(async::waitFor(engine->start("att-1", false)).kind, NopayStartResultKind::connected);
  const auto look = [&] { return engine->view().tunnelLook; };
  ASSERT_EQ(look(), NopayTunnelLook::connected);

  native.carrying = false;
  native.tell(false);
  ASSERT_TRUE(spinUntil([&] { return look() == NopayTunnelLook::reconnecting; }));
  EXPECT_EQ(stage(), NopayHomeStage::running) << "the test's card and countdown stay";
  EXPECT_TRUE(engine->view().secondsLeft);

  native.carrying = true;
  native.tell(true);
  ASSERT_TRUE(spinUntil([&] { return look() == NopayTunnelLook::connected; }));

  native.carrying = false;
  native.active = false;
  native.tell(false);
  QCoreApplication::processEvents();
  EXPECT_EQ(look(), NopayTunnelLook::connected) << "the bridge's own end is no redial";
  native.active = true;
  native.tell(false);
  ASSERT_TRUE(spinUntil([&] { return look() == NopayTunnelLook::reconnecting; }));
  async::waitFor(engine->turnOff());
  native.tell(false);
  QCoreApplication::processEvents();
  EXPECT_EQ(stage(), NopayHomeStage::vpnOff);
  EXPECT_EQ(look(), NopayTunnelLook::idle);
}

// With the window in the background, a running test warns a minute before
// its end and says at the end that it ended, in the trial's texts, each
// reported as shown.
TEST_F(Engine, ARunningTestsEndNoticesShowInTheBackground) {
  ASSERT_TRUE(app::Translations::instance().useLocale("en"));
  backend->patchAccount({{"nopay_allowed_s", 90}});
  async::waitFor(engine->refresh(true));
  ASSERT_EQ(async::waitFor(engine->start("att-1", false)).kind, NopayStartResultKind::connected);
  ASSERT_TRUE(engine->notices().dueOf("warn"));
  EXPECT_EQ(engine->notices().dueOf("end_keep"), engine->view().localEnd);
  engine->notices().lifecycle(false);
  for (int s = 0; s < 120 && controller->state().phase != NopayPhase::ended; ++s) advance(1s);
  ASSERT_EQ(controller->state().phase, NopayPhase::ended);
  ASSERT_TRUE(spinUntil([&] { return posted.size() == 2; }));
  const NopayEndNoticeTexts t = nopayEndNoticeTexts(false, npPrice(*engine->view().prices->keepOne()));
  EXPECT_EQ(posted[0], (QStringList{t.warnTitle, t.warnBody, "nopay_end:warn"}));
  EXPECT_EQ(posted[1], (QStringList{t.endTitle, t.endBody, "nopay_end:end_keep"}));
  ASSERT_EQ(postedAt.size(), 2u);
  EXPECT_EQ(postedAt[1] - postedAt[0], Micros(60s)) << "the warning comes a minute before the end";
  const auto shown = sink.named("nopay_notification_shown");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].value("kind", ""), "warn");
  EXPECT_EQ(shown[1].value("kind", ""), "end_keep");
  EXPECT_FALSE(engine->notices().dueOf("end_keep")) << "nothing stays planned";
}

// Singles without a probe time of the feed go by the round trip cached for
// their region, then by the server's hint, the rest last.
TEST_F(Engine, SingleLocationsAreOfferedByTheirCachedRoundTripThenTheirHint) {
  const auto single = [](const char* cid, const char* region, std::optional<int> hint) {
    Json s = {{"cid", cid},          {"label", cid},         {"host", "198.51.100.40"},
              {"port", 22},          {"country", cid},       {"country_name", cid},
              {"city_name", cid},    {"region", region}};
    if (hint) s["rtt_hint_ms"] = *hint;
    return s;
  };
  backend->patchAccount({{"nopay_singles", Json::array({single("aa", "r-a", 30),
                                                         single("bb", "r-b", 90),
                                                         single("cc", "r-c", std::nullopt),
                                                         single("dd", "", std::nullopt)})}});
  services::LocationRttCache::resetForTest();
  ASSERT_TRUE(services::LocationRttCache::record("r-b", 10, "test"));
  ASSERT_TRUE(services::LocationRttCache::record("r-c", 20, "test"));
  async::waitFor(engine->refresh(true));
  ASSERT_EQ(async::waitFor(engine->start("att-1", false)).kind, NopayStartResultKind::connected);
  QStringList order;
  for (const NopayLocationOption& o : engine->locationOptions()) order << o.id;
  EXPECT_EQ(order, QStringList({"bb", "cc", "aa", "dd"}));
  services::LocationRttCache::resetForTest();
}

TEST_F(Engine, AStartWithoutPricesIsRefusedWithoutAskingTheServer) {
  backend->patchAccount({{"nopay_price_hint", nullptr}});
  async::waitFor(engine->refresh(true));
  const NopayStartResult r = async::waitFor(engine->start("att-1", false));
  EXPECT_EQ(r.kind, NopayStartResultKind::refused);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, NopayErrorCode::serverError);
  EXPECT_EQ(logged("POST /nopay/start"), 0);
  ASSERT_FALSE(errors("start").empty());
  EXPECT_EQ(errors("start").back().value("error_detail", ""), "no_price");
}

TEST_F(Engine, KeepingATestWithNothingStoredFailsAndSaysWhere) {
  async::waitFor(engine->refresh(true));
  EXPECT_EQ(async::waitFor(engine->keepSignedIn()), NopayKeepResult::failed);
  ASSERT_EQ(errors("extend").size(), 1u);
  EXPECT_EQ(logged("POST /nopay/extend"), 0);
}

// The other-account sheet names the account the server hinted at when it
// refused the extend of a running test.
TEST_F(Engine, AnExtendRefusedForAnotherAccountKeepsItsHintForTheSheet) {
  struct Case {
    Json hint;
    QString text;
  };
  const Case cases[] = {
      {{{"account_hint", "an***@mail.test"}},
       npTr("other_account_text_named", {{"account", "an***@mail.test"}})},
      {{{"account_hint", "an***@mail.test"}, {"account_hint_kind", "apple_private"}},
       npTr("other_account_text_named", {{"account", npTr("other_account_apple_private")}})},
      {Json::object(), npTr("other_account_text")},
  };
  async::waitFor(engine->refresh(true));
  ASSERT_EQ(async::waitFor(engine->start("att-1", false)).kind, NopayStartResultKind::connected);
  for (const Case& c : cases) {
    Json body{{"status", "error"}, {"error_code", "unauthorized"}, {"detail", "other_account"}};
    for (const auto& [k, v] : c.hint.items()) body[k] = v;
    backend->fault({{"route", "POST /nopay/extend"}, {"status", 401}, {"body", body}});
    EXPECT_EQ(async::waitFor(engine->keepSignedIn()), NopayKeepResult::otherAccount) << body.dump();
    ASSERT_TRUE(engine->otherAccountHint());
    const auto& [hint, kind] = *engine->otherAccountHint();
    EXPECT_EQ(nopayOtherAccountText(hint, kind), c.text) << body.dump();
    EXPECT_EQ(nopayOtherAccountBody(hint, kind).text, c.text);
  }
}

// The picking page's stop: a confirm cancels the running pick and the start
// ends as cancelled; a declined one changes nothing. (Its closing is the
// pages test's: here the state has no page.)
TEST_F(Engine, AConfirmedStopOnThePickingPageCancelsThePick) {
  std::vector<bool> answers{false, true};
  NopayPickingPageState::confirmStop = [&](QQuickItem*, NopayUiEvents&) -> async::Task<bool> {
    const bool answer = answers.front();
    answers.erase(answers.begin());
    co_return answer;
  };
  int pops = 0;
  NopayRoutes::pop = [&](QQuickItem*, QVariant) { ++pops; };
  async::waitFor(engine->refresh(true));
  pickGate = async::Completer<>::create();
  auto starting = engine->start("att-1", false);
  ASSERT_TRUE(spinUntil([&] { return picks == 1; }));
  NopayPickingPageState page;
  page.start(nullptr, engine.get());
  page.stop();
  ASSERT_TRUE(spinUntil([&] { return !page.stopping(); }));
  EXPECT_EQ(pops, 0);
  EXPECT_EQ(stage(), NopayHomeStage::picking);
  page.stop();
  const NopayStartResult result = async::waitFor(std::move(starting));
  EXPECT_EQ(result.kind, NopayStartResultKind::cancelled);
  EXPECT_EQ(logged("POST /nopay/stop"), 1);
  EXPECT_EQ(pops, 0);
  EXPECT_EQ(sink.count("nopay_tap"), 1);
  NopayPickingPageState::confirmStop = nullptr;
  NopayRoutes::pop = nopayPopOwnRoute;
}

TEST_F(Engine, AnOwnServiceSuppressesTheEndWhileTheStatusNamesNone) {
  async::waitFor(engine->refresh(true));
  ASSERT_EQ(async::waitFor(engine->start("att-1", false)).kind, NopayStartResultKind::connected);
  for (int s = 0; s < 80 && controller->state().phase != NopayPhase::ended; ++s) advance(1s);
  ASSERT_EQ(controller->state().phase, NopayPhase::ended);
  EXPECT_FALSE(engine->endSuppressed());
  ASSERT_TRUE(engine->view().end);
  engine->setOwnVpns(1);
  // The status names no active service: the app's own count decides.
  EXPECT_TRUE(engine->endSuppressed());
  EXPECT_FALSE(engine->view().end);
  engine->setOwnVpns(0);
  EXPECT_FALSE(engine->endSuppressed());
}

TEST_F(Engine, ASwitchRefusedAsTooSoonHoldsFurtherSwitchesForTenSeconds) {
  async::waitFor(engine->refresh(true));
  ASSERT_EQ(async::waitFor(engine->start("att-1", false)).kind, NopayStartResultKind::connected);
  backend->fault({{"route", "POST /nopay/switch"}, {"status", 429}, {"body", Json::object()}});
  NopayLocationOption option;
  option.id = "c2";
  option.countryCode = "NL";
  EXPECT_FALSE(async::waitFor(engine->switchTo(option)));
  EXPECT_EQ(logged("POST /nopay/switch"), 1);
  ASSERT_EQ(errors("switch_wait").size(), 1u);
  EXPECT_EQ(errors("switch_wait")[0].value("err_code", ""), "rate_limited");
  ASSERT_TRUE(engine->view().switchWaitS);
  EXPECT_EQ(*engine->view().switchWaitS, 10);
  EXPECT_FALSE(engine->view().switchingTo);
  // During the wait nothing is sent.
  EXPECT_FALSE(async::waitFor(engine->switchTo(option)));
  EXPECT_EQ(logged("POST /nopay/switch"), 1);
  EXPECT_EQ(errors("switch_wait").size(), 2u);
  // The view follows on the next tick of the live test's ticker.
  time.mono += Micros(std::chrono::milliseconds(9001));
  EXPECT_TRUE(spinUntil([&] { return engine->view().switchWaitS == std::optional<std::int64_t>(1); }));
  time.mono += Micros(std::chrono::milliseconds(1000));
  EXPECT_TRUE(spinUntil([&] { return !engine->view().switchWaitS; }));
  // Once it is over a switch goes out and brings the new route up.
  EXPECT_TRUE(async::waitFor(engine->switchTo(option)))
      << (errors("switch").empty() ? std::string() : errors("switch").back().dump())
      << (errors("tunnel").empty() ? std::string() : errors("tunnel").back().dump());
  EXPECT_EQ(logged("POST /nopay/switch"), 2);
  EXPECT_EQ(stage(), NopayHomeStage::running);
}

// Each kind of switch through the location source and the engine reaches
// the backend, which re-routes the running test; with none left it refuses.
TEST_F(Engine, EachSwitchKindReroutesTheRunningTestAtTheBackend) {
  const Json singles = Json::array(
      {{{"cid", "s-fra"}, {"label", "fra"}, {"host", "198.51.100.31"}, {"port", 22},
        {"country", "de"}, {"country_name", "Germany"}, {"city_name", "Frankfurt"},
        {"region", "eu-central"}},
       {{"cid", "s-ams"}, {"label", "ams"}, {"host", "198.51.100.32"}, {"port", 22},
        {"country", "nl"}, {"country_name", "Netherlands"}, {"city_name", "Amsterdam"},
        {"region", "eu-west"}}});
  backend->patchAccount({{"nopay_singles", singles}});
  async::waitFor(engine->refresh(true));
  ASSERT_EQ(async::waitFor(engine->start("att-1", false)).kind, NopayStartResultKind::connected);
  NopayLocationSource source(*engine);
  ASSERT_EQ(source.currentId(), std::optional<QString>("s-fra"));
  EXPECT_TRUE(async::waitFor(source.apply("s-ams", nullptr)));
  EXPECT_TRUE(async::waitFor(engine->setLocalDirect(true)));
  EXPECT_TRUE(async::waitFor(engine->setIpv6(true)));
  // This test's trial is the backend's newest.
  const Json trials = backend->call("GET", "/_testbed/nopay")["trials"];
  std::string id;
  for (const auto& [key, value] : trials.items())
    if (id.empty() || std::stoll(key) > std::stoll(id)) id = key;
  ASSERT_FALSE(id.empty());
  const Json trial = trials[id];
  std::vector<std::string> kinds;
  for (const Json& sw : trial["switches"]) kinds.push_back(sw.value("kind", ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"exit", "local_direct", "ipv6"}));
  EXPECT_EQ(trial["status"]["exit"].value("cid", ""), "s-ams");
  EXPECT_EQ(trial["status"].value("switches_left", -1), 1);
  EXPECT_TRUE(trial["status"].value("ru_direct", false));
  EXPECT_TRUE(trial["status"]["ipv6"].value("enabled", false));
  EXPECT_EQ(source.currentId(), std::optional<QString>("s-ams"));
  EXPECT_EQ(engine->view().switchesLeft, 1);
  EXPECT_EQ(stage(), NopayHomeStage::running);

  // The backend's own count refuses the last switch it has not got.
  backend->call("POST", "/_testbed/nopay/status", {{"status", {{"switches_left", 0}}}});
  const auto refused = backend->request(
      "POST", "/nopay/switch", {{"request_id", "r-9"}, {"kind", "exit"}, {"cid", "s-fra"}},
      {{"X-Nopay-Trial", id + ":" + trial.value("secret", "")}});
  EXPECT_EQ(refused.status, 409) << refused.body.dump();
}

TEST_F(Engine, ATestCartOlderThanSevenDaysIsNotOffered) {
  struct Case {
    std::int64_t ageMs;
    bool offered;
  } cases[] = {{6LL * 86'400'000, true}, {8LL * 86'400'000, false}};
  for (const Case& c : cases) {
    NopayTestCart cart;
    cart.account = account;
    cart.trialId = 7;
    cart.savedAtMs = clock.now().toMSecsSinceEpoch() - c.ageMs;
    cart.exit = NopayPlace{"DE", "Germany", "Frankfurt"};
    async::waitFor(NopayTestCartMemory::save(cart));
    async::waitFor(engine->forgetTestCart());
    async::waitFor(NopayTestCartMemory::save(cart));
    const auto got = async::waitFor(engine->testCart());
    EXPECT_EQ(got.has_value(), c.offered) << c.ageMs;
  }
}

TEST(NopayEndNoticeRules, PayloadsRemindersAndTrayLines) {
  struct Kind {
    const char* payload;
    std::optional<QString> kind;
  } kinds[] = {{"nopay_end:warn", QString("warn")},
               {"nopay_end:remind_1d", QString("remind_1d")},
               {"nopay_end:later", std::nullopt},
               {"nopay_endwarn", std::nullopt},
               {"warn", std::nullopt}};
  for (const Kind& k : kinds) EXPECT_EQ(NopayEndNotices::kindOf(k.payload), k.kind) << k.payload;

  const QDateTime ended(QDate(2026, 3, 1), QTime(23, 30), Qt::LocalTime);
  EXPECT_EQ(nopayReminderDue("remind_2h", ended), QDateTime(QDate(2026, 3, 2), QTime(0, 30)));
  EXPECT_EQ(nopayReminderDue("remind_1d", ended), QDateTime(QDate(2026, 3, 2), QTime(10, 0)));

  // The tray's texts are the trial's own, in the app's language.
  ASSERT_TRUE(app::Translations::instance().useLocale("en"));
  NopayHomeView v;
  v.stage = NopayHomeStage::running;
  v.tunnelLook = NopayTunnelLook::connected;
  v.exitPlace = NopayPlace{"NL", "Netherlands", "Amsterdam"};
  v.entryPlace = NopayPlace{"RU", "Russia", ""};
  v.secondsLeft = 61;
  bool off = false;
  auto lines = nopayTrayLines(v, [&] { off = true; });
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->title, "TolvanVPN ORVIX");
  ASSERT_TRUE(lines->status);
  EXPECT_TRUE(lines->status->contains("2")) << lines->status->toStdString();
  EXPECT_TRUE(lines->places.startsWith("Netherlands · Amsterdam · ")) << lines->places.toStdString();
  EXPECT_TRUE(lines->places.contains("Russia"));
  ASSERT_TRUE(lines->turnOff);
  lines->turnOff();
  EXPECT_TRUE(off);
  v.secondsLeft = 0;
  EXPECT_FALSE(nopayTrayLines(v, {})->status);
  v.stage = NopayHomeStage::returnWindow;
  lines = nopayTrayLines(v, [] {});
  ASSERT_TRUE(lines);
  EXPECT_FALSE(lines->status);
  EXPECT_FALSE(lines->turnOff);
  v.stage = NopayHomeStage::offer;
  EXPECT_FALSE(nopayTrayLines(v, {}));
}

TEST(NopayEndNoticeRules, ANoAnswerIsRecordedWithoutAskingTheSystem) {
  app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
  app::SharedPreferences::resetInstance();
  int asked = 0;
  NopayEndNotices notices([&]() -> async::Task<bool> {
    ++asked;
    co_return true;
  });
  NopayState state;
  state.trialId = 5012;
  EXPECT_FALSE(async::waitFor(notices.answered(state, false)));
  EXPECT_EQ(asked, 0);
  app::SharedPreferences* prefs = async::waitFor(app::SharedPreferences::getInstance());
  EXPECT_EQ(prefs->getString(NopayEndNotices::kAskedKey), QString("5012"));
  EXPECT_TRUE(async::waitFor(notices.answered(state, true)));
  EXPECT_EQ(asked, 1);
}

// The plan of a running test's end: the warning 60 s before it and the end
// notice at it, shown only while the app is in the background; a moved end
// plans anew, none withdraws, a moment already passed is never shown late,
// and a test that ran out before its timer says so at once.
TEST(NopayEndNoticeRules, TheEndIsPlannedAndShownOnlyInTheBackground) {
  fakes::FakeTime time;
  fakes::FakeScheduler scheduler{time};
  const QDateTime start(QDate(2026, 3, 1), QTime(12, 0), Qt::LocalTime);
  std::chrono::milliseconds passed{0};
  NopayEndNotices notices({}, [&] { return start.addMSecs(passed.count()); });
  QStringList posted;
  notices.use(&scheduler, [&](QString, QString, QString payload) -> async::Task<> {
    posted << payload;
    co_return;
  });
  notices.setTexts([] { return NopayEndNoticeTexts{"w", "wb", "e", "eb", "end_extend"}; });
  QStringList shown;
  notices.setShown([&](const QString& kind, std::chrono::milliseconds) { shown << kind; });
  const auto advance = [&](std::chrono::milliseconds by) {
    passed += by;
    scheduler.advance(by);
    QCoreApplication::processEvents();
  };

  notices.lifecycle(false);
  notices.plan(start.addSecs(300));
  EXPECT_EQ(notices.dueOf("warn"), start.addSecs(240));
  advance(239s);
  EXPECT_TRUE(posted.isEmpty());
  advance(1s);
  EXPECT_EQ(posted, QStringList{"nopay_end:warn"});
  notices.plan(start.addSecs(300));  // the same end: nothing twice
  notices.lifecycle(true);
  advance(60s);
  EXPECT_EQ(posted, QStringList{"nopay_end:warn"}) << "in front the end page tells it";
  EXPECT_EQ(shown, QStringList{"warn"});

  // An extended test plans anew; a withdrawn plan shows nothing.
  posted.clear();
  notices.lifecycle(false);
  notices.plan(start.addSecs(600));
  notices.plan(start.addSecs(700));
  advance(345s);
  EXPECT_EQ(posted, QStringList{"nopay_end:warn"});
  notices.plan(std::nullopt);
  advance(100s);
  EXPECT_EQ(posted, QStringList{"nopay_end:warn"});

  // Planned 30 s before the end: no warning shown late; ran out early: the end at once.
  posted.clear();
  notices.plan(start.addMSecs(passed.count()).addSecs(30));
  EXPECT_FALSE(notices.dueOf("warn"));
  notices.ended();
  EXPECT_EQ(posted, QStringList{"nopay_end:end_extend"});
  advance(60s);
  EXPECT_EQ(posted, QStringList{"nopay_end:end_extend"});
}

// The composition root: one build for two callers, none kept when a step fails.
struct Runtime : ::testing::Test {
  static inline std::unique_ptr<TestbedBackend> backend;
  static void SetUpTestSuite() { backend = std::make_unique<TestbedBackend>(); }
  static void TearDownTestSuite() { backend.reset(); }
  void SetUp() override {
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    NopayBoot::setSecureStoreForTesting(std::make_shared<sys::MemorySecureStore>());
    services::ClientIdentity::packageInfo = []() -> async::Task<services::PackageInfo> {
      co_return services::PackageInfo{"2.3.1", "417"};
    };
    NopayRuntime::seams.bridge = [](NopayClock&) { return std::make_unique<FakeNative>(); };
    NopayRuntime::seams.bases =
        NopayEndpoints::Fixed{"https://127.0.0.1:" + QString::number(backend->port()), {}, {}, {}};
  }
  void TearDown() override {
    // The build installed its engine and the boot's hooks for the process:
    // later cases start from the inert engine and no hooks.
    NopayRuntime::resetForTesting();
    Nopay::resetForTesting();
    NopayBoot::resetForTesting();
    NopayRuntime::seams = {};
    services::ClientIdentity::packageInfo = nullptr;
  }
};

TEST_F(Runtime, AFailedBuildKeepsTheInertEngineAndTwoCallersShareTheNextBuild) {
  NopayEngine* const off = &Nopay::engine();
  ASSERT_EQ(dynamic_cast<NopayLiveEngine*>(off), nullptr);
  EXPECT_EQ(async::waitFor(off->start("a", false)).kind, NopayStartResultKind::busy);
  EXPECT_FALSE(async::waitFor(off->turnOn()));
  EXPECT_TRUE(off->locationOptions().empty());

  const int before = NopayRuntime::builds();
  // A step after the outbox has loaded fails: nothing of that build stays.
  NopayRuntime::seams.step = [](const char* step) {
    if (std::string(step) == "picker") throw std::runtime_error("picker step");
  };
  const int changes = Nopay::changes().value();
  EXPECT_EQ(async::waitFor(NopayRuntime::ensure("en")), off);
  EXPECT_EQ(&Nopay::engine(), off);
  EXPECT_EQ(Nopay::changes().value(), changes);
  EXPECT_EQ(NopayRuntime::builds(), before + 1);

  NopayRuntime::seams.step = {};
  auto first = NopayRuntime::ensure("en");
  auto second = NopayRuntime::ensure("en");
  NopayEngine* a = async::waitFor(std::move(first));
  NopayEngine* b = async::waitFor(std::move(second));
  EXPECT_EQ(a, b);
  EXPECT_NE(dynamic_cast<NopayLiveEngine*>(a), nullptr);
  EXPECT_EQ(&Nopay::engine(), a);
  EXPECT_EQ(Nopay::changes().value(), changes + 1);
  EXPECT_EQ(NopayRuntime::builds(), before + 2);
  EXPECT_EQ(async::waitFor(NopayRuntime::ensure("en")), a);
  EXPECT_EQ(NopayRuntime::builds(), before + 2);
}

TEST_F(Engine, StageTwoResumesAnEndedFlowCTestOnceAtATime) {
  runThenEndAsFlowC();
  // The offer names flow A, so the home view holds no B/C part.
  EXPECT_FALSE(engine->view().bc);
  EXPECT_TRUE(engine->bc().view(NopayFlow::c, 1).stage2Offer);
  EXPECT_FALSE(engine->bc().view(NopayFlow::b, 1).stage2Offer);

  backend->patchAccount({{"nopay_extend_status", {{"bonus_granted", true}, {"session_no", 2}}}});
  auto first = engine->bc().resumeStage2();
  auto second = engine->bc().resumeStage2();
  EXPECT_TRUE(async::waitFor(std::move(first)));
  EXPECT_TRUE(async::waitFor(std::move(second)));
  ASSERT_EQ(sent("/nopay/connect").size(), 1u);
  EXPECT_EQ(sent("/nopay/connect")[0]["n"], 201);
  EXPECT_EQ(sent("/nopay/extend").size(), 1u);
  EXPECT_EQ(sent("/nopay/confirm").size(), 1u);
  EXPECT_TRUE(native.active);
  EXPECT_EQ(controller->state().phase, NopayPhase::active);
  EXPECT_EQ(engine->bc().view(NopayFlow::c, 1).ladderStage, 2);
  EXPECT_FALSE(engine->bc().view(NopayFlow::c, 1).stage2Offer);

  // Running: nothing to resume, nothing sent.
  backend->clearLog();
  EXPECT_TRUE(async::waitFor(engine->bc().resumeStage2()));
  EXPECT_TRUE(sent("/nopay/extend").empty());
  EXPECT_TRUE(sent("/nopay/connect").empty());

  // The run's next stage 2 counts on.
  endAsFlowC();
  EXPECT_TRUE(async::waitFor(engine->bc().resumeStage2()));
  ASSERT_EQ(sent("/nopay/connect").size(), 1u);
  EXPECT_EQ(sent("/nopay/connect")[0]["n"], 202);
}

TEST_F(Engine, FlowCMeasuresItsSpeedOncePerTrialASecondAfterItsConnect) {
  runThenEndAsFlowC();
  backend->patchAccount({{"nopay_extend_status", {{"bonus_granted", true}}}});
  // Stage 2's own checks measure once; the flow's measurement follows a second later.
  probe.mbps = 30;
  ASSERT_TRUE(async::waitFor(engine->bc().resumeStage2()));
  ASSERT_EQ(controller->state().flow, NopayFlow::c);
  const int before = probe.speeds;
  EXPECT_EQ(engine->bc().view(NopayFlow::c, 1).mbps, 30);
  probe.mbps = 48;
  scheduler.advance(900ms);
  QCoreApplication::processEvents();
  EXPECT_EQ(probe.speeds, before);
  scheduler.advance(100ms);
  ASSERT_TRUE(spinUntil([&] { return engine->bc().view(NopayFlow::c, 1).mbps == 48; }));
  EXPECT_EQ(probe.speeds, before + 1);
  const auto logged = std::find_if(sink.events.rbegin(), sink.events.rend(), [](const auto& e) {
    return e.first == "nopay_checks_result" && e.second.value("run", "") == "change";
  });
  ASSERT_NE(logged, sink.events.rend());
  EXPECT_EQ(logged->second["via"], "tunnel");
  EXPECT_EQ(logged->second["speed"]["mbps"], 48);

  // More changes of the same trial measure nothing more.
  async::waitFor(controller->refreshStatus());
  advance(3000ms);
  EXPECT_EQ(probe.speeds, before + 1);
}

TEST_F(Engine, StageTwoFailuresLeaveNoTunnelAndSayWhere) {
  runThenEndAsFlowC();
  backend->patchAccount({{"nopay_extend_status", {{"bonus_granted", true}}}});
  native.failStart = "TUNNEL_DOWN";
  EXPECT_FALSE(async::waitFor(engine->bc().resumeStage2()));
  EXPECT_TRUE(sent("/nopay/confirm").empty());
  ASSERT_EQ(errors("stage2").size(), 1u);
  EXPECT_EQ(errors("stage2")[0]["err_code"], "TUNNEL_DOWN");

  // A confirm refused once the tunnel is up: the tunnel goes down again.
  native.failStart.reset();
  // The failed connect left the server's trial connecting.
  endAsFlowC();
  backend->fault({{"route", "POST /nopay/confirm"},
                  {"status", 409},
                  {"body", {{"status", "error"}, {"error_code", "wrong_state"}}}});
  const int stops = native.stops;
  EXPECT_FALSE(async::waitFor(engine->bc().resumeStage2()));
  EXPECT_EQ(sent("/nopay/confirm").size(), 1u);
  EXPECT_FALSE(native.active);
  EXPECT_EQ(native.stops, stops + 1);
  ASSERT_EQ(errors("stage2").size(), 2u);
  EXPECT_EQ(errors("stage2")[1]["err_code"], "wrong_state");
  EXPECT_NE(controller->state().phase, NopayPhase::active);
}

TEST_F(Engine, CustomChecksAreFivePerTrialAndABadAddressIsFree) {
  async::waitFor(engine->refresh(true));
  ASSERT_EQ(async::waitFor(engine->start("att-1", false)).kind, NopayStartResultKind::connected);
  NopayBcLive& bc = engine->bc();
  EXPECT_EQ(bc.customChecksLeft(), 5);
  const NopayCheckResult bad = async::waitFor(bc.checkSite("a b.com"));
  EXPECT_EQ(bad.err, "address");
  EXPECT_EQ(bc.customChecksLeft(), 5);
  const int heads = probe.heads;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(async::waitFor(bc.checkSite("example.com")).ok);
  EXPECT_EQ(probe.heads, heads + 5);
  EXPECT_EQ(bc.customChecksLeft(), 0);
  const NopayCheckResult sixth = async::waitFor(bc.checkSite("example.com"));
  EXPECT_EQ(sixth.err, "limit");
  EXPECT_EQ(probe.heads, heads + 5);

  // The count belongs to its trial: a test under a new trial id has five again.
  const auto firstTrial = controller->state().trialId;
  endAsFlowC();
  ASSERT_EQ(async::waitFor(engine->start("att-2", false)).kind, NopayStartResultKind::connected);
  ASSERT_TRUE(controller->state().trialId);
  ASSERT_NE(controller->state().trialId, firstTrial);
  EXPECT_EQ(bc.customChecksLeft(), 5);
  EXPECT_TRUE(async::waitFor(bc.checkSite("example.com")).ok);
  EXPECT_EQ(probe.heads, heads + 6);
  EXPECT_EQ(bc.customChecksLeft(), 4);
}

// A catalogue country with one package per city: {city id, English name or none}.
Json catalogueCountry(const std::string& id, const std::string& flag, Json names,
                      const std::vector<std::pair<std::string, std::string>>& cities) {
  Json packages = Json::array();
  for (const auto& [city, cityName] : cities) {
    Json package{{"id", "p" + id + city},
                 {"location", city + ".probe.invalid"},
                 {"city_id", city},
                 {"ready", 1},
                 {"pricing", Json::array({{{"id", "pr" + id},
                                           {"price", "5.00"},
                                           {"currency", "EUR"},
                                           {"term", "1"},
                                           {"period", "month"}}})}};
    if (!cityName.empty()) package["city_names"] = Json::array({{{"lang", "ru"}, {"name", cityName}}});
    packages.push_back(package);
  }
  return {{"id", id}, {"flag", flag}, {"mobile_price_group", "standard"},
          {"names", std::move(names)}, {"packages", packages}};
}

TEST_F(Engine, QuizCountriesComeFromTheServiceList) {
  QTemporaryDir dir;
  tolvan::testing::ApiBaseOverride apiBase(
      {backend->base()}, tolvan::testing::ApiBaseOverride::memorySessions(dir.path()));
  backend->patchAccount(
      {{"answers",
        {{"packages/full-list",
          Json::array({catalogueCountry(
                           "1", " nl ",
                           Json::array({{{"lang", "en"}, {"name", "Netherlands"}},
                                        {{"lang", "ru"}, {"name", "Нидерланды"}}}),
                           {{"ams", "Амстердам"}, {"rtm", ""}}),
                       catalogueCountry("2", "xyz", Json::array(), {{"x", ""}}),
                       catalogueCountry("3", "", Json::array(), {{"y", ""}}),
                       catalogueCountry("4", "de",
                                        Json::array({{{"lang", "en"}, {"name", "Germany"}}}),
                                        {{"fra", ""}}),
                       catalogueCountry("5", "FI", Json::array(), {})})}}}});
  const std::vector<NopayQuizCountry> list = async::waitFor(NopayBcLive::countries("ru"));
  // Without a Russian catalogue name: the built-in one for the code, else the English one.
  const QString germany = QString::fromStdString(
      localization::localizedCatalogName({{"en", "Germany"}}, "ru", "de").value_or("?"));
  EXPECT_EQ(list, (std::vector<NopayQuizCountry>{{"NL", "Нидерланды", {"Амстердам", "rtm"}},
                                                 {"DE", germany, {"fra"}},
                                                 {"FI", app::tr("no_name"), {}}}));

  // A list that cannot be loaded gives no countries.
  backend->fault({{"route", "GET /packages/full-list"}, {"status", 503}});
  EXPECT_TRUE(async::waitFor(NopayBcLive::countries("ru")).empty());
  backend->patchAccount({{"answers", {{"packages/full-list", nullptr}}}});
}

TEST_F(Engine, AFlowBStartWaitsForTheQuizPlan) {
  async::waitFor(engine->refresh(true));
  auto session = std::make_shared<NopayQuizSession>();
  auto starting = engine->bc().startWithQuiz(session, "att-1", false);
  ASSERT_TRUE(spinUntil([&] { return session->measure.has_value(); }));
  ASSERT_TRUE(session->started);
  EXPECT_EQ(session->started->homeCountry, "ru");
  EXPECT_EQ(session->started->network, "unknown");
  EXPECT_EQ(session->measure->homeCountry, "ru");
  ASSERT_FALSE(session->measure->exits.empty());
  EXPECT_EQ(session->measure->exits.front().ms, 40);

  NopayQuizAnswers answers;
  answers.purpose = NopayQuizPurpose::speed;
  answers.direct = NopayQuizDirect::yes;
  session->answers = answers;
  session->submit(nopayPlanB5(answers, *session->measure).pickPlan(answers, false));
  EXPECT_EQ(async::waitFor(std::move(starting)).kind, NopayStartResultKind::connected);
  const Json connect = sent("/nopay/connect").back();
  EXPECT_EQ(connect["quiz"], answers.toJson());
  EXPECT_EQ(connect["local_direct"], true);
  EXPECT_EQ(engine->bc().answers, answers);
  EXPECT_EQ(engine->bc().view(NopayFlow::b, std::nullopt).answers, answers);
}

TEST_F(Engine, FlowBViewWithoutATrial) {
  const NopayBcView v = engine->bc().view(NopayFlow::b, std::nullopt);
  EXPECT_EQ(v.minutes, 5);
  EXPECT_EQ(v.ladderStage, 0);
  EXPECT_EQ(v.bonusMinutes, 25);
  EXPECT_FALSE(v.paused);
  EXPECT_FALSE(v.stage2Offer);
  EXPECT_FALSE(v.pauseCause);
}

}  // namespace
}  // namespace tolvan::nopay
