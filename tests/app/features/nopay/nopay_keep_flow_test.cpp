// The keep flow over the live engine and the testbed backend (its trial
// routes, the plan catalogue, the order routes, /services/active and the
// split intent), in an offscreen window with the app's navigator for the
// trial's sheets. The pages the flow pushes are answered by the test: it
// signs in against the backend, pays there, or goes back.

#include "tests/app/features/nopay/nopay_keep_window_bed.h"
#include "tests/app/services/support/recorded_events.h"

namespace tolvan::nopay {
namespace {

using services::MyAPI;
using tolvan::testing::ApiBaseOverride;

constexpr int kWait = 30'000;  // only a fault waits this long

using bed::Pushed;

// Drives the flow with a scripted host: connects, the list of own VPNs and the clock are under the
// case's control, while orders, intents and sign-ins go to the testbed backend. The flow's
// callbacks capture this fixture, so the flow must not outlive it.
struct Keep : bed::KeepWindow {
  std::unique_ptr<NopayKeepFlow> flow;
  // The account's own VPN count as last read from the backend. It changes when runTest or the
  // host's reload reads the active services, not at the moment of payment.
  int own = 0;
  int connects = 0;
  int connectFailures = 0;  // the first this many connects fail
  std::vector<std::pair<bool, bool>> yours;  // switched, direct
  std::vector<std::int64_t> waits;
  // A clock that moves just when the flow asks to wait, so minutes of retries pass without real
  // time.
  QDateTime freshNow = QDateTime::fromSecsSinceEpoch(1'900'000'000, Qt::UTC);

  void SetUp() override {
    KeepWindow::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function alone. Without this check
    // the lines below would go on to use an engine that may not be there.
    if (HasFatalFailure()) return;
    // Set after the base SetUp, which installs a version that does nothing and would otherwise
    // overwrite this one.
    NopayKeepPages::yours = [this](QQuickItem*, NopayEngine&, NopayOrderPlan, bool switched,
                                   bool direct) -> async::Task<> {
      yours.emplace_back(switched, direct);
      co_return;
    };
    NopayKeepHost host;
    host.addNewServer = []() -> async::Task<> { co_return; };
    // A guest has no services to read, and a request without data leaves the previous count as it
    // was.
    host.resetAndReload = [this]() -> async::Task<> {
      if (!MyAPI::auth()) co_return;
      const auto active = co_await MyAPI::getActiveServices();
      if (active.data) own = int(active.data->size());
    };
    host.ownVpnCount = [this] { return own; };
    // Counts first and compares after: with connectFailures at 2, the first and second calls
    // return false and the third returns true.
    host.connectOwn = [this]() -> async::Task<bool> { co_return ++connects > connectFailures; };
    flow = std::make_unique<NopayKeepFlow>(*engine, host);
    NopayFreshVpnTiming timing;
    timing.now = [this] { return freshNow; };
    // Records the length asked for and moves the clock by the same amount, so the flow's deadline
    // comes nearer exactly as if it had waited.
    timing.wait = [this](std::chrono::milliseconds d) -> async::Task<> {
      waits.push_back(d.count());
      freshNow = freshNow.addMSecs(d.count());
      co_return;
    };
    flow->setFreshTiming(timing);
    tolvan::testing::clearRecordedEvents();
  }
  void TearDown() override {
    // The flow holds a reference to the engine, so it has to go before the base takes the engine
    // down.
    flow.reset();
    KeepWindow::TearDown();
  }

  void signIn() { ApiBaseOverride::signIn(backend->session()); }
  // A connected test; signed in unless `guest`.
  void runTest(bool guest = false) {
    if (!guest) {
      signIn();
      const auto active = async::waitFor(MyAPI::getActiveServices());
      if (active.data) own = int(active.data->size());
    }
    // The refresh is told whether someone is signed in, so for an account the token and the
    // service count must be in place before it.
    async::waitFor(engine->refresh(!guest));
    ASSERT_EQ(async::waitFor(engine->start("att-1", false)).kind, NopayStartResultKind::connected);
    // The logs are emptied once the test is connected, so the counts in the cases cover the keep
    // alone and not the requests that started the trial.
    backend->clearLog();
    sink.events.clear();
  }
  QQuickItem* home() { return app::qelNavigatorKey().currentState()->currentPage(); }
  // Both the position and the route must match, so a wrong page in that place ends in a null
  // pointer after the wait. The pointer stays valid while further pages are pushed, because
  // push_back on a deque does not move its elements; clearing pushes ends it.
  Pushed* waitPush(const QString& route, std::size_t index) {
    const bool ok = QTest::qWaitFor(
        [&] { return pushes.size() > index && pushes[index].route == route; }, kWait);
    return ok ? &pushes[index] : nullptr;
  }
  std::vector<Json> events(const std::string& name) {
    std::vector<Json> out;
    for (const auto& [n, props] : sink.events)
      if (n == QString::fromStdString(name)) out.push_back(props);
    return out;
  }
  // A field that is missing reads as an empty string, and one matching event among all those of
  // that name is enough.
  bool logged(const std::string& name, const std::string& result, const std::string& reason) {
    for (const Json& e : events(name))
      if (e.value("result", "") == result && e.value("reason", "") == reason) return true;
    return false;
  }
  std::vector<Json> intents() {
    std::vector<Json> out;
    for (const auto& r : backend->log())
      if (r["method"] == "POST" && r["path"] == "/split-tunneling/intent")
        out.push_back(Json::parse(r["body"].get<std::string>()));
    return out;
  }
  // Pays for the page's plan at the backend's order routes, as the browser would.
  void pay(const Pushed& page) {
    // The plan comes from the context the page was given, so the order is for what the flow
    // offered. The pricing id falls back to the plain id when it is empty.
    const auto context = page.context();
    ASSERT_TRUE(context);
    const auto& pricing = context->plan.package.pricing;
    ASSERT_FALSE(pricing.empty());
    const auto order = async::waitFor(MyAPI::createOrder(
        QString::fromStdString(pricing.front().pricingId.empty() ? pricing.front().id
                                                                 : pricing.front().pricingId),
        QString::fromStdString(pricing.front().currency), QStringLiteral("card"),
        context->plan.groupId, context->plan.cityId, std::nullopt));
    ASSERT_TRUE(order.data) << "order refused";
    backend->call("POST", "/_testbed/orders/" + order.data->invoiceId + "/paid");
  }
  // Gives no value when the request fails or nothing has been stored, which keeps "unknown" apart
  // from a stored false. The answer may be wrapped in a data object or not.
  std::optional<bool> backendIntent() {
    const auto answer = backend->request(
        "GET", "/split-tunneling/intent", nullptr,
        {{"Authorization", "Bearer " + MyAPI::accessToken.value_or(QString()).toStdString()}});
    if (answer.status != 200 || !answer.body.is_object()) return std::nullopt;
    const Json& data = answer.body.contains("data") ? answer.body["data"] : answer.body;
    if (!data.is_object()) return std::nullopt;
    if (!data.contains("home_direct")) return std::nullopt;
    return data["home_direct"].get<bool>();
  }
};

// --- keep flow

TEST_F(Keep, SignedInKeepOpensThePageWithTheTestedOrderAndReturns) {
  runTest();
  // The task is held and not awaited, because it cannot finish before the page is answered:
  // awaiting it here would wait for a result that the case itself has yet to give.
  auto keeping = flow->keep(home());
  Pushed* page = waitPush("Subscription Page", 0);
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(flow->busy());
  const auto context = page->context();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->engine, engine.get());
  EXPECT_EQ(context->action, app::NopayCheckoutAction::none);
  EXPECT_EQ(page->props.value("packageId").toString().toStdString(), context->plan.package.id);
  EXPECT_EQ(flow->openCheckout(), context);
  EXPECT_TRUE(logged("nopay_keep_result", "checkout", "ok"));
  EXPECT_EQ(events("nopay_screen_shown").back().value("screen", ""), "A7");
  // Answering with an empty value is going back without paying. The result is then "returned", and
  // since no new VPN exists, nothing is connected.
  page->done->complete(QVariant());
  async::waitFor(std::move(keeping));
  EXPECT_FALSE(flow->busy());
  EXPECT_TRUE(flow->checkoutOpened());
  ASSERT_FALSE(events("nopay_checkout_result").empty());
  EXPECT_EQ(events("nopay_checkout_result").back().value("result", ""), "returned");
  EXPECT_EQ(connects, 0);
}

TEST_F(Keep, KeepDuringATestCartRunIsRefusedAsBusy) {
  runTest();
  auto cart = flow->openTestCart(home(), false, false, nullptr, false, "trial_banner", false,
                                 std::nullopt);
  Pushed* page = waitPush("Subscription Page", 0);
  ASSERT_NE(page, nullptr);
  // The cart's page is still open, so the flow is busy and this keep ends at once without pushing
  // a page. The count of pushes below stays at 1.
  async::waitFor(flow->keep(home(), true));
  // Only the keep entry logs keep results; the refusal shows the busy snackbar.
  EXPECT_TRUE(flow->preferTrial());
  ASSERT_FALSE(events("nopay_snackbar_shown").empty());
  EXPECT_EQ(events("nopay_snackbar_shown").back().value("kind", ""), "keep_busy");
  EXPECT_EQ(pushes.size(), 1u);
  page->done->complete(QVariant());
  EXPECT_TRUE(async::waitFor(std::move(cart)));
  EXPECT_FALSE(flow->busy());
  // Back on the keep entry: a keep now runs and logs its result.
  auto keeping = flow->keep(home());
  ASSERT_NE(waitPush("Subscription Page", 1), nullptr);
  EXPECT_TRUE(logged("nopay_keep_result", "checkout", "ok"));
  pushes[1].done->complete(QVariant());
  async::waitFor(std::move(keeping));
}

TEST_F(Keep, OtherAccountSheetThenSignInThenANewKeep) {
  runTest();
  // The fault applies once: the first extend is refused as belonging to another account, and a
  // later one reaches the backend's real route.
  backend->fault({{"route", "POST /nopay/extend"},
                  {"status", 401},
                  {"body",
                   {{"error_code", "unauthorized"},
                    {"detail", "other_account"},
                    {"account_hint", "a***@mail.test"}}},
                  {"times", 1}});
  auto keeping = flow->keep(home());
  tap("nopay-other-account-signin");
  Pushed* login = waitPush("Login Page", 0);
  ASSERT_NE(login, nullptr);
  signIn();
  login->done->complete(QVariant());
  Pushed* page = waitPush("Subscription Page", 1);
  // The log was emptied in runTest, so it holds the refused extend and, for an account without a
  // VPN, the one repeated after the sign-in: 2 in all. With a VPN already there the flow goes to
  // the page without repeating it, and the count is 1.
  ASSERT_NE(page, nullptr);
  int extends = 0;
  for (const auto& r : backend->log()) extends += r["path"] == "/nopay/extend";
  // A new keep after the sign-in, unless the account already has a VPN.
  EXPECT_EQ(extends, own < 1 ? 2 : 1);
  EXPECT_TRUE(logged("nopay_keep_result", "checkout", own < 1 ? "ok" : "has_service"));
  ASSERT_FALSE(events("nopay_auth_result").empty());
  EXPECT_EQ(events("nopay_auth_result").back().value("method", ""), "email_login");
  page->done->complete(QVariant());
  async::waitFor(std::move(keeping));
}

// The account is changed while the flow is suspended, once under the pushed page and once under
// the sheet. When the wait ends, the flow has to notice that its account is no longer the current
// one before it acts on the answer.
TEST_F(Keep, AnAccountChangeDuringAnyWaitEndsTheRunAsAccountChanged) {
  struct Case {
    const char* name;
    std::function<void(Keep&)> during;  // the wait the account changes in, then its end
  };
  const Case cases[] = {
      {"subscription page",
       [](Keep& k) {
         Pushed* page = k.waitPush("Subscription Page", 0);
         ASSERT_NE(page, nullptr);
         // The order is really paid before the account changes, so this also shows that a payment
         // does not make a stale run switch to the new VPN.
         k.pay(*page);
         k.signIn();  // another session: the run's scope is stale
         page->done->complete(QVariant());
       }},
      {"other-account sheet",
       [](Keep& k) {
         // The sheet must be on screen before the sign-in; otherwise the account would change
         // before the wait this case is about.
         ASSERT_TRUE(QTest::qWaitFor([&] { return k.shown("nopay-other-account-signin"); },
                                     kWait));
         k.signIn();
         k.tap("nopay-other-account-signin");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // True from the second entry on. The framework sets the fixture up once per test, so later
    // entries rebuild it by hand. The pushes are cleared as well, or waitPush would find the
    // previous entry's page at index 0.
    if (&c != cases) {
      TearDown();
      pushes.clear();
      SetUp();
    }
    runTest();
    if (std::string(c.name) == "other-account sheet")
      backend->fault({{"route", "POST /nopay/extend"},
                      {"status", 401},
                      {"body", {{"error_code", "unauthorized"}, {"detail", "other_account"}}},
                      {"times", 1}});
    auto keeping = flow->keep(home());
    c.during(*this);
    async::waitFor(std::move(keeping));
    EXPECT_TRUE(logged("nopay_keep_result", "refused", "account_changed"));
    // Nothing of the stale run acted: no result, no switch, no further page.
    EXPECT_TRUE(events("nopay_checkout_result").empty());
    EXPECT_EQ(connects, 0);
    EXPECT_FALSE(flow->switched());
    EXPECT_FALSE(flow->busy());
    // The sheet's sign-in button was tapped, yet no login page may follow, because the run was
    // already stale by then.
    for (const Pushed& p : pushes) EXPECT_NE(p.route, "Login Page");
  }
}

TEST_F(Keep, AGuestWithoutACachedCatalogueSignsInFirst) {
  runTest(true);
  ASSERT_FALSE(MyAPI::auth());
  auto keeping = flow->keep(home());
  // A guest is first shown the sign-in sheet. The order page comes second, at index 1, once the
  // login page has been answered with a session in place.
  tap("nopay-signin-login");
  Pushed* login = waitPush("Login Page", 0);
  ASSERT_NE(login, nullptr);
  signIn();
  login->done->complete(QVariant());
  Pushed* page = waitPush("Subscription Page", 1);
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->context());
  page->done->complete(QVariant());
  async::waitFor(std::move(keeping));
  // If several entries were opened by the test cart, the last one decides.
  bool signedInFirst = false;
  for (const auto& e : tolvan::testing::recordedEvents())
    if (e.name == "purchase_entry_opened" && e.properties.value("route", "") == "test_cart")
      signedInFirst = e.properties.value("signed_in_first", false);
  EXPECT_TRUE(signedInFirst);
  // The code may be under either of two names, so both are tried. At least one such error has to
  // be reported.
  std::vector<Json> missing;
  for (const Json& e : errors("checkout"))
    if (e.value("err_code", e.value("error_code", "")) == "carryover_missing") missing.push_back(e);
  EXPECT_FALSE(missing.empty());
}

TEST_F(Keep, APairWhoseEntryIsMissingFromTheCatalogueOrdersTheExitAlone) {
  NopayCatalogue catalogue = async::waitFor([]() -> async::Task<NopayCatalogue> {
    co_return *(co_await MyAPI::getFullPackageList()).data;
  }());
  ASSERT_FALSE(catalogue.empty());
  // The exit is taken from the catalogue itself, so it is sure to be found and the entry is the
  // one part that is missing. The pair builder must then hand back the single plan: one location
  // and the same package.
  const QString exit = QString::fromStdString(catalogue.front().flag).toUpper();
  const auto single = buildNopayOrderFromExit(catalogue, "", exit, "Exitland", "en");
  ASSERT_TRUE(single);
  const NopayOrderPlan plan =
      buildNopayPairFromPlaces(catalogue, "Nowhere", "ZW", "Zimbabwe", *single, "en");
  EXPECT_FALSE(plan.pair);
  EXPECT_EQ(plan.locationCount, 1);
  EXPECT_EQ(plan.package.id, single->package.id);
}

// --- split intents

TEST_F(Keep, SplitIntentsGoOneAtATimeAndEndOnTheLastChoice) {
  runTest();
  auto keeping = flow->keep(home());
  Pushed* page = waitPush("Subscription Page", 0);
  ASSERT_NE(page, nullptr);
  // Opening the page may already have sent an intent, so the bounds below count from here.
  const std::size_t before = intents().size();
  const auto context = page->context();
  // The card's switch flipped on, off and on again before any answer arrived.
  context->onHomeDirect(true);
  context->onHomeDirect(false);
  context->onHomeDirect(true);
  context->onHomeDirect(false);
  // Comparing an optional with false is not true for an empty one, so a backend without a stored
  // choice keeps the wait going and is not taken for "off".
  ASSERT_TRUE(QTest::qWaitFor([&] { return backendIntent() == false; }, kWait));
  // One went at once (the page's own or the first flip); the flips in between
  // were overtaken by the last before they were sent.
  const auto sent = intents();
  EXPECT_GE(sent.size(), before + 1);
  EXPECT_LE(sent.size(), before + 2);
  EXPECT_FALSE(sent.back()["home_direct"].get<bool>());
  // The choice stops being pending once the backend has accepted the last one.
  EXPECT_FALSE(flow->pendingSplitChoice().has_value());
  page->done->complete(QVariant());
  async::waitFor(std::move(keeping));
}

// --- switch to paid

TEST_F(Keep, AfterPaymentTheSwitchConnectsEndsTheTestAsPaidAndResendsTheIntent) {
  struct Case {
    const char* name;
    int failures;  // connects that fail before one succeeds
    bool ok;
    std::size_t waits;
  };
  // Tries every 8 s: the 19th at 144 s is the last, since 152 s would pass 150 s.
  const Case cases[] = {{"first try", 0, true, 0}, {"third try", 2, true, 2},
                        {"never", 1000, false, 18}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Besides the window and the pushes, the counters start again. connects matters most: the host
    // compares its running total with connectFailures, so a leftover count would let an early try
    // succeed.
    if (&c != cases) {
      TearDown();
      pushes.clear();
      yours.clear();
      waits.clear();
      connects = 0;
      SetUp();
    }
    // The host reads this at each connect, so it can be set after SetUp has built the flow.
    connectFailures = c.failures;
    runTest();
    auto keeping = flow->keep(home());
    Pushed* page = waitPush("Subscription Page", 0);
    ASSERT_NE(page, nullptr);
    // An intent refused before payment waits for the switch.
    backend->fault({{"route", "POST /split-tunneling/intent"}, {"status", 503}, {"times", 2}});
    page->context()->onHomeDirect(true);
    // Waiting for the choice to become pending shows that the refusal has arrived. Clearing the
    // faults earlier could let the intent through, and the switch would then have nothing to
    // resend.
    ASSERT_TRUE(QTest::qWaitFor([&] { return flow->pendingSplitChoice() == true; }, kWait));
    backend->clearFaults();
    // Paid before the page is answered, as the flow looks for the new VPN once the page has
    // closed.
    pay(*page);
    page->done->complete(QVariant());
    async::waitFor(std::move(keeping));
    // Holds for the failed case too: it says that the switch has been carried out, not that the
    // VPN connected. The outcome is in the event's ok field.
    EXPECT_TRUE(flow->switched());
    EXPECT_EQ(waits.size(), c.waits);
    for (auto w : waits) EXPECT_EQ(w, 8000);
    ASSERT_EQ(events("nopay_service_switched").size(), 1u);
    const Json switched = events("nopay_service_switched").front();
    // The default is the opposite of what is expected, so an event without the field fails here.
    EXPECT_EQ(switched.value("ok", !c.ok), c.ok);
    EXPECT_EQ(switched.contains("error_code") || switched.contains("err_code"), !c.ok);
    EXPECT_EQ(events("nopay_checkout_result").back().value("result", ""), "paid");
    ASSERT_EQ(yours.size(), 1u);
    EXPECT_EQ(yours.front().first, c.ok);
    // The test ends as paid whether or not the connect worked.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          for (const Json& b : sent("/nopay/stop"))
            if (b.value("reason", "") == "paid") return true;
          return false;
        },
        kWait));
    // The resend goes with a successful switch: the backend then holds true. When no connect
    // worked, the choice stays pending.
    if (c.ok) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return backendIntent() == true; }, kWait));
    } else {
      EXPECT_EQ(flow->pendingSplitChoice(), true);
    }
    // The error about the unsent intent is expected just in the cases that connected. The whole
    // event is searched as text, so the field that carries it does not matter.
    bool unsent = false;
    for (const Json& e : errors("checkout")) unsent = unsent || e.dump().find("split_intent_unsent") != std::string::npos;
    EXPECT_EQ(unsent, c.ok);
    // A second switch hands over nothing more.
    const int before = connects;
    // The same plan is handed over again. As the flow has already switched, there must be no
    // further connect, no second result page and no second event.
    async::waitFor(flow->switchToPaid(home(), page->context()->plan, true));
    EXPECT_EQ(connects, before);
    EXPECT_EQ(yours.size(), 1u);
    EXPECT_EQ(events("nopay_service_switched").size(), 1u);
  }
}

}  // namespace
}  // namespace tolvan::nopay
