// The home page on a GL (Mesa's software rasteriser under an X server of the
// program's own, as a desktop without a GPU draws it), where the page keeps
// itself in a cached texture: Qt Quick's software renderer, which the other
// home tests draw with, never caches.

#include "tests/app/pages/home_screen_fixture.h"

namespace tolvan::app {
namespace {

class HomeScreenOnGL : public HomeScreen {};

// While the trial's countdown ticks, the page keeps the rest of itself in
// one cached texture and draws the countdown above it, exactly where the card
// holds its place: each step shows what the page draws without the cache.
TEST_F(HomeScreenOnGL, CountdownAboveTheCachedPageDrawsWhatThePageDraws) {
  MyVPN::driverFactory = [](vpn::VPNProtocolType) { return DriverPtr(); };
  services::MyAPI::accessToken.reset();
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {400, 720});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_NE(state, nullptr);
  state->servicesLoading_ = false;
  state->setServices({});
  const auto showRunning = [&](std::int64_t secondsLeft) {
    NopayHomeView view;
    view.stage = NopayHomeStage::running;
    view.trial.stage = NopayHomeStage::running;
    view.trial.tunnelLook = nopay::NopayTunnelLook::connected;
    view.trial.secondsLeft = secondsLeft;
    view.trial.localEnd = QDateTime::currentDateTime().addSecs(secondsLeft);
    state->nopay().setView(view);
  };
  // Still frames: two shots of a moving ring would differ anyway.
  MotionSetting::instance().setAnimationsDisabled(true);
  const auto cleanUp = qScopeGuard([&] {
    MotionSetting::instance().setAnimationsDisabled(false);
    view_.reset();
    MyVPN::resetForTesting();
  });
  // The page's first rebuilds come before the test's view.
  ASSERT_TRUE(ringSettled());
  showRunning(3600);
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("nopay-trial-card")->isVisible(); }, 5'000));
  QQuickItem* page = root();
  QQuickItem* card = find("nopay-trial-card");
  QQuickItem* title = find("nopay-trial-card-title");
  QQuickItem* lifted = find("cachedPageLifted");
  ASSERT_NE(title, nullptr);
  ASSERT_NE(lifted, nullptr);
  ASSERT_TRUE(ringSettled());
  // The cache is for a GL only: this program must draw with one.
  ASSERT_EQ(view_->rendererInterface()->graphicsApi(), QSGRendererInterface::OpenGL);
  // On a GL the countdown is above the cache from the start.
  EXPECT_TRUE(page->property("cacheStill").toBool());
  EXPECT_EQ(title->parentItem(), lifted);

  const auto liftedIs = [&](bool up) {
    const bool moved = QTest::qWaitFor(
        [&] {
          return card->property("titleLifted").toBool() == up &&
                 page->property("cacheStill").toBool() == up;
        },
        10'000);
    return moved && ringSettled();
  };
  // The window with the cache and without it, as the page stands. A GL
  // rasterises a texture's rows the other way up: an edge on a half pixel
  // may land a row over, a level or two of 255 apart.
  const auto expectSameAsUncached = [&](const char* step) {
    page->setProperty("cacheWorthIt", false);
    ASSERT_TRUE(liftedIs(false)) << step;
    EXPECT_TRUE(card->isAncestorOf(title)) << step;
    const QImage plain = view_->grabWindow();
    page->setProperty("cacheWorthIt", true);
    ASSERT_TRUE(liftedIs(true)) << step;
    EXPECT_EQ(title->parentItem(), lifted) << step;
    const QImage cached = shoot(kHomeShots, QStringLiteral("home_trial_cached_") + step);
    ASSERT_EQ(cached.size(), plain.size()) << step;
    int worst = 0, differing = 0;
    for (int y = 0; y < plain.height(); ++y)
      for (int x = 0; x < plain.width(); ++x) {
        const QRgb a = plain.pixel(x, y), b = cached.pixel(x, y);
        const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                std::abs(qBlue(a) - qBlue(b))});
        worst = std::max(worst, d);
        differing += d > 0;
      }
    EXPECT_LE(worst, 2) << step << ": " << differing << " pixels differ";
    EXPECT_LT(differing, 100) << step;
  };

  expectSameAsUncached("shown");
  // A tick changes the title above the cache.
  const QString before = title->property("text").toString();
  showRunning(3599);
  ASSERT_TRUE(QTest::qWaitFor([&] { return title->property("text").toString() != before; }, 5'000));
  expectSameAsUncached("tick");
  // What is not the countdown reaches the cached page too.
  state->connectState_ = ConnectState::connect;
  Q_EMIT state->changed();
  expectSameAsUncached("connected");
  state->connectState_ = ConnectState::disconnect;

  // The test's end: the card goes, and the cache with it.
  state->nopay().setView(NopayHomeView{});
  EXPECT_TRUE(QTest::qWaitFor([&] { return !page->property("cacheStill").toBool(); }, 5'000));
  EXPECT_TRUE(card->isAncestorOf(title));
}

}  // namespace
}  // namespace tolvan::app
