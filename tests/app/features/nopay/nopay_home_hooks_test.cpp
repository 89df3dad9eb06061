// The home hooks over the live engine and the testbed backend, in an
// offscreen window with the app's navigator: the test-cart doors and the
// notice link, notice taps, the hand-over to a VPN bought in the flow's
// checkout, a sign-in to an account with a VPN of its own, the stage log of flows A and B, and a
// guest's ring under another page. The pages the keep flow pushes are answered by the test.

#include <QSignalSpy>

#include "app/features/checkout/checkout_notices.h"
#include "app/features/nopay/nopay_end_tap.h"
#include "app/features/nopay/nopay_home_hooks.h"
#include "app/services/app_lifecycle.h"
#include "app/services/my_api.h"
#include "app/utils/link_pages.h"
#include "app/widgets/snack_bars.h"
#include "tests/app/features/nopay/nopay_keep_window_bed.h"
#include "tests/app/services/support/recorded_events.h"

namespace tolvan::nopay::home_hooks {
namespace {

using app::NopayEndTap;
using app::NopayHomeHooks;
using app::NopayTestCartLink;
using app::NopayTestCartWish;
using services::MyAPI;
using tolvan::testing::ApiBaseOverride;

constexpr int kWait = 30'000;  // only a fault waits this long

using bed::Pushed;

struct Hooks : bed::KeepWindow {
  std::unique_ptr<NopayHomeHooks> hooks;
  QPointer<QQuickItem> homeItem;
  int own = 0;
  int connects = 0;
  bool hasFree = false;
  int fallbacks = 0;

  void SetUp() override {
    KeepWindow::SetUp();
    if (HasFatalFailure()) return;
    app::qelNavigatorKey().currentState()->addObserver(&NopayEndTap::routes());
    homeItem = app::qelNavigatorKey().currentState()->currentPage();
    Nopay::setEngine(engine.get());
    // The runtime is the bed's engine: the hooks build none after the first frame.
    NopayHomeHooks::afterFirstFrame = [](std::function<void()>) {};
    hooks = makeHooks();
    tolvan::testing::clearRecordedEvents();
  }
  void TearDown() override {
    hooks.reset();
    NopayHomeHooks::afterFirstFrame = nullptr;
    NopayEndTap::take();
    Nopay::resetForTesting();
    if (auto* nav = app::qelNavigatorKey().currentState()) nav->popToFirst();
    QCoreApplication::processEvents();
    // Popped pages go before the engine that made them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    KeepWindow::TearDown();
  }
  std::unique_ptr<NopayHomeHooks> makeHooks() {
    app::NopayHomeCallbacks callbacks;
    callbacks.addNewServer = []() -> async::Task<> { co_return; };
    callbacks.openSignIn = [](bool) -> async::Task<> { co_return; };
    callbacks.resetAndReload = [this]() -> async::Task<> {
      if (!MyAPI::auth()) co_return;
      const auto active = co_await MyAPI::getActiveServices();
      if (active.data) own = int(active.data->size());
    };
    callbacks.ownVpnCount = [this] { return own; };
    callbacks.connectOwn = [this]() -> async::Task<bool> { co_return ++connects > 0; };
    callbacks.hasFreeVpn = [this] { return hasFree; };
    callbacks.signedIn = [] { return MyAPI::auth(); };
    return std::make_unique<NopayHomeHooks>(
        callbacks, [] {}, [this]() -> QQuickItem* { return homeItem; });
  }
  std::function<async::Task<>()> fallback() {
    return [this]() -> async::Task<> {
      ++fallbacks;
      co_return;
    };
  }

  // A connected test; signed in unless `guest`.
  void runTest(bool guest = false) {
    if (!guest) {
      ApiBaseOverride::signIn(backend->session());
      const auto active = async::waitFor(MyAPI::getActiveServices());
      if (active.data) own = int(active.data->size());
    }
    async::waitFor(engine->refresh(!guest));
    ASSERT_EQ(async::waitFor(engine->start("att-1", false)).kind, NopayStartResultKind::connected);
    backend->clearLog();
    sink.events.clear();
  }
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
  std::vector<std::string> screens() {
    std::vector<std::string> out;
    for (const Json& e : events("nopay_screen_shown")) out.push_back(e.value("screen", ""));
    return out;
  }
  // Pays for the page's plan at the backend's order routes, as the browser would.
  void pay(const Pushed& page) {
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
  bool stoppedAs(const std::string& reason) {
    for (const Json& b : sent("/nopay/stop"))
      if (b.value("reason", "") == reason) return true;
    return false;
  }
};

// --- test-cart doors

// Each door reaches the keep flow's test cart with its own wishes; with a
// free-tier VPN at home, or with no hooks attached, the caller's form opens.
TEST_F(Hooks, TestCartDoorsReachTheKeepFlowWithTheirWishes) {
  struct Case {
    const char* name;
    bool attached;
    bool free;
    bool notice;  // through the notice link, else the home page's door
    bool shared;
    bool oneTime;
    bool taken;
  };
  const Case cases[] = {
      {"the one-time banner", true, false, false, false, true, true},
      {"a notice's trial", true, false, true, false, false, true},
      {"a notice's shared tier", true, false, true, true, false, true},
      {"a free-tier VPN at home", true, true, false, false, true, false},
      {"no attached home page", false, false, true, false, false, false},
  };
  runTest();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pushes.clear();
    fallbacks = 0;
    hasFree = c.free;
    if (c.attached) hooks->attach();
    tolvan::testing::clearRecordedEvents();
    const QString source = c.notice ? QStringLiteral("notice_test") : "trial_banner_once";
    async::Task<bool> opening = [&] {
      if (c.notice) return NopayTestCartLink::open(fallback(), c.shared, source);
      NopayTestCartWish wish;
      wish.oneTime = c.oneTime;
      return hooks->openTestCart(homeItem, fallback(), source, wish);
    }();
    if (c.taken) {
      Pushed* page = waitPush("Subscription Page", 0);
      ASSERT_NE(page, nullptr);
      const auto context = page->context();
      ASSERT_TRUE(context);
      EXPECT_EQ(context->shared, c.shared);
      EXPECT_EQ(context->oneTime, c.oneTime);
      // A notice for the trial tier asks for the card trial.
      EXPECT_EQ(context->preferTrial, c.notice && !c.shared);
      page->done->complete(QVariant());
    }
    EXPECT_EQ(async::waitFor(std::move(opening)), c.taken);
    EXPECT_EQ(fallbacks, 0) << "the caller runs its own form";
    if (!c.taken) {
      EXPECT_TRUE(pushes.empty());
    }
    hooks->detach();
  }
}

TEST_F(Hooks, DetachLeavesAnotherInstancesSlotAlone) {
  runTest();
  hooks->attach();
  std::unique_ptr<NopayHomeHooks> other = makeHooks();
  other->attach();
  hooks->detach();
  ASSERT_TRUE(NopayTestCartLink::registered()) << "the second home page's handler stays";
  auto opening = NopayTestCartLink::open(fallback(), false, QStringLiteral("notice_test"));
  Pushed* page = waitPush("Subscription Page", 0);
  ASSERT_NE(page, nullptr);
  page->done->complete(QVariant());
  EXPECT_TRUE(async::waitFor(std::move(opening)));
  other->detach();
  EXPECT_FALSE(NopayTestCartLink::registered());
}

// --- notice taps

// A "warn" tap during a running test brings the home page back and keeps the
// test; one during the subscription page leaves it open and, once it closes,
// is only taken.
TEST_F(Hooks, AWarnTapKeepsTheTestUnlessAPurchasePageIsOpen) {
  const struct {
    const char* name;
    QString over;  // the route on top of the home page at the tap
    bool keeps;
  } cases[] = {
      {"another page", QStringLiteral("Settings Page"), true},
      {"the subscription page", QStringLiteral("Subscription Page"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != cases) {
      TearDown();
      pushes.clear();
      SetUp();
    }
    runTest();
    hooks->attach();
    app::NavigatorState* nav = app::qelNavigatorKey().currentState();
    async::detach([](app::NavigatorState* nav, QString route, QUrl url) -> async::Task<> {
      // Named: g++ 12 destroys some temporaries of a co_await expression twice.
      auto pushing = nav->push(route, app::PageSpec{url, {}});
      co_await std::move(pushing);
    }(nav, c.over, bare));
    ASSERT_TRUE(QTest::qWaitFor([&] { return nav->depth() == 2; }, kWait));
    NopayEndTap::tapped(QStringLiteral("warn"));
    if (c.keeps) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return !NopayEndTap::pending().value(); }, kWait))
          << "the hooks take the tap";
      EXPECT_EQ(nav->depth(), 1) << "back on the home page";
      Pushed* page = waitPush("Subscription Page", 0);
      ASSERT_NE(page, nullptr);
      page->done->complete(QVariant());
      ASSERT_TRUE(QTest::qWaitFor([&] { return !hooks->flow().keepFlow().busy(); }, kWait));
    } else {
      EXPECT_EQ(nav->depth(), 2) << "the purchase page stays";
      EXPECT_TRUE(NopayEndTap::purchaseOpen());
      nav->popToFirst();
      ASSERT_TRUE(QTest::qWaitFor([&] { return !NopayEndTap::pending().value(); }, kWait))
          << "the hooks take the tap once home shows again";
      QCoreApplication::processEvents();
      EXPECT_TRUE(pushes.empty());
      EXPECT_FALSE(hooks->flow().keepFlow().busy());
    }
  }
}

// --- the app's lifecycle

// A hidden window tells the live engine's end notices that the app left the
// screen; its return tells them it is back and refreshes the test's status.
// Detached hooks hear nothing.
TEST_F(Hooks, TheWindowsReturnRefreshesTheTestAndTellsTheNotices) {
  runTest();
  hooks->attach();
  ValueNotifier<std::string>& state = services::AppLifecycle::instance().state();
  state.setValue("hidden");
  EXPECT_TRUE(engine->notices().backgroundSince());
  state.setValue("inactive");
  EXPECT_TRUE(engine->notices().backgroundSince()) << "a window out of focus is still away";
  backend->clearLog();
  state.setValue("resumed");
  EXPECT_FALSE(engine->notices().backgroundSince());
  EXPECT_TRUE(QTest::qWaitFor([&] { return logged("GET /nopay/status") > 0; }, kWait))
      << "the return refreshes the test";
  hooks->detach();
  state.setValue("paused");
  EXPECT_FALSE(engine->notices().backgroundSince());
  state.setValue("");
}

// A running test's countdown reaches the page once a second while the
// window is on screen; in the background the hooks still follow the engine
// (its end, its notices) but ask for no redraw, and the window's return,
// even unfocused, brings the one redraw that catches up.
TEST_F(Hooks, ABackgroundWindowIsNotRedrawnUntilItReturns) {
  fakes::ViewEngine views;
  Nopay::setEngine(&views);
  const auto running = [](std::int64_t left) {
    NopayHomeView v;
    v.stage = NopayHomeStage::running;
    v.tunnelLook = NopayTunnelLook::connected;
    v.secondsLeft = left;
    return v;
  };
  std::unique_ptr<NopayHomeHooks> own = makeHooks();
  int redraws = 0;
  own->setRedraw([&] { ++redraws; });
  own->attach();
  views.set(running(600));  // a new stage: the page rebuilds
  views.set(running(599));
  EXPECT_EQ(redraws, 1) << "a shown window follows the countdown";

  ValueNotifier<std::string>& state = services::AppLifecycle::instance().state();
  for (const char* away : {"hidden", "paused"}) {
    SCOPED_TRACE(away);
    redraws = 0;
    state.setValue(away);
    views.set(running(598));
    views.set(running(597));
    EXPECT_EQ(redraws, 0);
    EXPECT_EQ(own->view().trial.secondsLeft, 597) << "the hooks still follow the engine";
    state.setValue("inactive");
    EXPECT_EQ(redraws, 1) << "the return catches up at once";
    state.setValue("resumed");
    views.set(running(596));
    EXPECT_EQ(redraws, 2);
  }
  own->detach();
  state.setValue("");
}

// --- own VPN

// An own VPN showing up after this flow's checkout takes the test over: the
// tunnel moves to it and the test ends as paid. Without a checkout the test
// only stops for an existing customer.
TEST_F(Hooks, AnOwnVpnAfterTheFlowsCheckoutTakesTheTestOver) {
  const struct {
    const char* name;
    bool checkout;
  } cases[] = {{"after the checkout", true}, {"without a checkout", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != cases) {
      TearDown();
      pushes.clear();
      connects = 0;
      own = 0;
      SetUp();
    }
    runTest();
    hooks->attach();
    if (c.checkout) {
      auto keeping = hooks->flow().keep(homeItem);
      Pushed* page = waitPush("Subscription Page", 0);
      ASSERT_NE(page, nullptr);
      // Paid after the page closed: the home list only grows later.
      page->done->complete(QVariant());
      async::waitFor(std::move(keeping));
      ASSERT_TRUE(hooks->flow().keepFlow().checkoutOpened());
      pay(*page);
    }
    own = 1;
    async::waitFor(engine->refresh(true));
    if (c.checkout) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return stoppedAs("paid"); }, kWait));
      EXPECT_TRUE(hooks->flow().keepFlow().switched());
      EXPECT_EQ(connects, 1);
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return !sent("/nopay/stop").empty(); }, kWait));
      EXPECT_FALSE(stoppedAs("paid"));
      EXPECT_FALSE(hooks->flow().keepFlow().switched());
      EXPECT_EQ(connects, 0);
    }
  }
}

// A guest signs in mid-test to an account whose VPN the home list shows
// only after the account change's refresh: the test stops, a snackbar says
// why, and its end opens no ended page.
TEST_F(Hooks, ASignInToAnAccountWithAVpnStopsTheTestInWordsNotWithAnEndedPage) {
  runTest(true);
  hooks->attach();
  QSignalSpy said(&app::SnackBars::instance(), &app::SnackBars::shown);
  // Any view on the way that carries the end the hooks would show as the ended page.
  bool endShown = false;
  QObject watching;  // the listener goes with this case's locals
  QObject::connect(engine.get(), &NopayEngine::changed, &watching,
                   [&] { endShown = endShown || engine->view().end.has_value(); });
  ApiBaseOverride::signIn(backend->session());
  async::waitFor(hooks->refresh());
  own = 1;  // the list loaded later; the engine's next tick meets it
  ASSERT_TRUE(QTest::qWaitFor([&] { return stoppedAs("signed_in_existing"); }, kWait));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (const auto& args : said)
          if (args.at(1).toString() == QLatin1String("nopay-snackbar-own_vpn")) return true;
        return false;
      },
      kWait));
  EXPECT_FALSE(endShown);
  EXPECT_NE(app::qelNavigatorKey().currentState()->currentRoute(), app::routes::kNopayEnded);
}

// --- stage log

// Flow B logs its own screen for the offer; flow A logs A1.
TEST_F(Hooks, TheOfferStageIsLoggedOnceByTheFlowsOwnEvent) {
  const struct {
    const char* flow;
    const char* screen;
    const char* other;
  } cases[] = {{"a", "A1", "B1"}, {"b", "B1", "A1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flow);
    if (&c != cases) {
      TearDown();
      SetUp();
    }
    backend->patchAccount({{"nopay_flow", c.flow}});
    hooks->attach();
    sink.events.clear();
    async::waitFor(engine->refresh(false));
    ASSERT_EQ(engine->view().stage, NopayHomeStage::offer);
    async::waitFor(engine->refresh(false));
    const std::vector<std::string> shown = screens();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), c.screen), 1);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), c.other), 0);
  }
  backend->patchAccount({{"nopay_flow", "a"}});
}

// --- guest ring

// A guest's ring in the hidden stage checks the offer only while the home
// page's route is on top.
TEST_F(Hooks, AGuestsRingWaitsForTheHomePageToBeOnTop) {
  hooks->attach();
  app::NavigatorState* nav = app::qelNavigatorKey().currentState();
  async::detach([](app::NavigatorState* nav, QUrl url) -> async::Task<> {
    auto pushing = nav->push(QStringLiteral("Settings Page"), app::PageSpec{url, {}});
    co_await std::move(pushing);
  }(nav, bare));
  ASSERT_TRUE(QTest::qWaitFor([&] { return nav->depth() == 2; }, kWait));
  ASSERT_EQ(engine->view().stage, NopayHomeStage::hidden);
  backend->clearLog();
  async::waitFor(hooks->guestRing());
  EXPECT_TRUE(sent("/nopay/start").empty());
  EXPECT_FALSE(hooks->offerLoading());
  EXPECT_TRUE(events("nopay_tap").empty());

  nav->popToFirst();
  ASSERT_TRUE(QTest::qWaitFor([&] { return nav->depth() == 1; }, kWait));
  async::waitFor(hooks->guestRing());
  EXPECT_FALSE(sent("/nopay/start").empty()) << "the offer is checked and the test starts";
  const std::vector<Json> taps = events("nopay_tap");
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].value("target", ""), "ring");
}

}  // namespace
}  // namespace tolvan::nopay::home_hooks
